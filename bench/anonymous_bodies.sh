#!/usr/bin/env bash
# Bodies sent by callers the route refuses: CONNECTIONS (60) clients at once each send a body of
# SIZE_MB (9.9) MB to POST /provinces (a staff route) without a token, as fast as they can and
# without waiting for "100 Continue". Reports the statuses they got and the server's peak
# resident memory (VmHWM) growth over its idle level, against the bodies' total size: the caller
# is refused from the request head, so the bodies are never held.
#
#   BUILD_DIR=<build dir> CONNECTIONS=60 SIZE_MB=9.9 bench/anonymous_bodies.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
connections="${CONNECTIONS:-60}"
size_mb="${SIZE_MB:-9.9}"
start_server

work="$(mktemp -d /tmp/bench-anonymous.XXXXXX)"
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
bytes="$(awk -v m="$size_mb" 'BEGIN {printf "%d", m * 1024 * 1024}')"
head -c "$bytes" /dev/zero | tr '\0' ' ' >"$work/body"
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

idle="$(kb "$server_pid" VmHWM)"
senders=()
for i in $(seq "$connections"); do
  curl -s -o /dev/null -w '%{http_code}\n' -H "Expect:" -H "Content-Type: application/json" \
    --data-binary "@$work/body" "$base/provinces" >"$work/status.$i" 2>/dev/null &
  senders+=($!)
done
wait "${senders[@]}" || true
peak="$(kb "$server_pid" VmHWM)"

printf 'bodies                              %s x %s MB = %.0f MB\n' "$connections" "$size_mb" \
  "$(awk -v n="$connections" -v b="$bytes" 'BEGIN {print n * b / 1e6}')"
printf 'statuses                            %s\n' "$(cat "$work"/status.* | sort | uniq -c | awk '{printf "%s x %s  ", $1, $2}')"
printf 'VmHWM idle / after                  %s / %s kB\n' "$idle" "$peak"
awk -v i="$idle" -v p="$peak" -v n="$connections" -v b="$bytes" 'BEGIN {
  printf "peak growth                         %.1f MB = %.3f x the bodies sent\n", (p - i) * 1024 / 1e6, (p - i) * 1024 / (n * b) }'
