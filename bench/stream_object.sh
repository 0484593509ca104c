#!/usr/bin/env bash
# Streams stored objects through a viewer-style route (store -> server -> client) and reports
# throughput and the serving process's peak resident memory (VmHWM) for a 1 MiB and a 50 MiB
# object, each measured in a fresh process. The peak must not grow with the object's size.
# "store MB/s" reads the object straight from the store with the same client, as the baseline
# for one client through the route.
# Environment: BUILD_DIR (default build), RUNS sequential downloads (5), DURATION of the wrk run
# (5s), CONNECTIONS for wrk (4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs="${RUNS:-5}"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-4}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stream_object_bench -j2 >/dev/null
"$root/scripts/stack" >/dev/null
bench="$build/bench/stream_object_bench"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# measure <object name> <bytes>:
# prints "<MiB> <store MB/s> <seq MB/s> <wrk MB/s> <idle VmHWM kB> <peak VmHWM kB>"
measure() {
  local name="$1" bytes="$2" direct
  "$bench" put "$name" "$bytes" 2>/dev/null
  direct="$("$bench" get "$name" "$runs" 2>/dev/null)"
  "$bench" serve >"$work/port" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port url idle start end seq_rate wrk_out wrk_rate peak
  port="$(head -n 1 "$work/port")"
  url="http://127.0.0.1:$port/viewer/$name"
  curl -fsS -o /dev/null "$url"  # warm-up
  idle="$(hwm_kb "$server_pid")"
  start="$(date +%s.%N)"
  for _ in $(seq "$runs"); do
    got="$(curl -fsS -o /dev/null -w '%{size_download}' "$url")"
    [ "$got" = "$bytes" ] || { echo "short download: $got of $bytes bytes" >&2; exit 1; }
  done
  end="$(date +%s.%N)"
  seq_rate="$(awk -v b="$bytes" -v n="$runs" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b * n / (e - s) / 1e6}')"
  wrk_out="$(wrk -t2 -c"$connections" -d"$duration" --timeout 30s "$url")"
  wrk_rate="$(awk '/^Transfer\/sec:/ {v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
    f = (u == "GB") ? 1024 * 1024 * 1024 : (u == "MB") ? 1024 * 1024 : (u == "KB") ? 1024 : 1;
    printf "%.1f", v * f / 1e6}' <<<"$wrk_out")"
  peak="$(hwm_kb "$server_pid")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  : >"$work/port"
  echo "$((bytes / 1048576)) $direct $seq_rate $wrk_rate $idle $peak"
}

read -r s_mib s_direct s_seq s_wrk s_idle s_peak < <(measure bench/stream-1MiB.bin $((1024 * 1024)))
read -r l_mib l_direct l_seq l_wrk l_idle l_peak < <(measure bench/stream-50MiB.bin $((50 * 1024 * 1024)))

row() { printf '%-8s %11s %15s %18s %15s %15s\n' "$@"; }
row object "store MB/s" "1 client MB/s" "$connections clients MB/s" "VmHWM idle kB" "VmHWM peak kB"
row "${s_mib} MiB" "$s_direct" "$s_seq" "$s_wrk" "$s_idle" "$s_peak"
row "${l_mib} MiB" "$l_direct" "$l_seq" "$l_wrk" "$l_idle" "$l_peak"
awk -v a="$l_peak" -v b="$s_peak" -v r="$l_seq" -v d="$l_direct" 'BEGIN {
  printf "peak memory, 50 MiB object / 1 MiB object: %.2f\n", a / b
  printf "50 MiB throughput, 1 client through the route / straight from the store: %.2f\n", r / d }'
