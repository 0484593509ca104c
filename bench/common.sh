# Shared by the benchmark scripts: build, start the peers and the server, parse wrk output.
# Sourced; sets $root and $base.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="http://127.0.0.1:8800"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-32}"

start_server() {
  # The server alone is built here; run scripts/setup once on a fresh machine.
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" --target server -j2 >/dev/null
  "$root/scripts/stack" >/dev/null
  (cd "$root" && exec "$root/build/server" >/tmp/bench-server.log 2>&1) &
  server_pid=$!
  trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    curl -fs "$base/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  exit 1
}

# Runs wrk and prints "<requests/s> <p99>" for one URL (optionally with a Lua script).
measure() {
  local url="$1" script="${2:-}"
  local out
  if [ -n "$script" ]; then
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency -s "$script" "$url")
  else
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$url")
  fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
