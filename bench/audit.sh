#!/usr/bin/env bash
# Cost of the audit trail: requests per second and p99 of GET /ping and GET /provinces/:id
# (random ids over 10,000 rows) with the trail off and on, in one run, and their ratio; with it
# on, the rows the trail stored against the requests wrk completed, and the rows it dropped or
# failed to write (from the monitor page). The server is the real one, started twice from copies
# of the benchmark configuration (common.sh) that differ only in
# [middleware.audittrails] enable, on a port of their own.
#
#   BUILD_DIR=<build dir> DURATION=10s CONNECTIONS=32 PORT=18819 bench/audit.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
port="${PORT:-18819}"
base="http://127.0.0.1:$port"
rows=10000

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j2 >/dev/null
"$root/scripts/stack" >/dev/null
prepare_bench_db

work="$(mktemp -d)"
cp "$bench_config" "$work/base.toml"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

start_trail() {  # on|off
  local enable=false
  [ "$1" = on ] && enable=true
  awk -v port="127.0.0.1:$port" -v enable="$enable" '
    /^\[/ { s = tolower($0) }
    s == "[app]" && /^port *=/ { $0 = "port = \"" port "\"" }
    s == "[middleware.audittrails]" && /^enable *=/ { $0 = "enable = " enable }
    { print }' "$work/base.toml" >"$bench_config"
  grep -q "^enable = $enable" "$bench_config" || { echo "could not switch the trail in $bench_config" >&2; exit 1; }
  (cd "$root" && exec_with_bench_config "$build/server" >"/tmp/audit-bench-$1.log" 2>&1) &
  server_pid=$!
  # Migration runs after the listener starts: wait for the table.
  for _ in $(seq 200); do
    curl -fs "$base/provinces?limit=1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start (see /tmp/audit-bench-$1.log)" >&2
  exit 1
}

# "<requests/s> <p99> <requests completed>" of one wrk run.
run_wrk() {  # url [lua script]
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency -s "$2" "$1")
  else
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$1")
  fi
  awk '/Requests\/sec/ { rps = $2 } $1 == "99%" { p99 = $2 } / requests in / { n = $1 } END { print rps, p99, n }' <<<"$out"
}

# The trail's counters from the monitor page: "<recorded> <dropped> <failed> <queued>".
trail_counters() {
  curl -fs "$base/monitor?format=json" |
    sed -nE 's/.*"audit_trail":\{"recorded":([0-9]+),"dropped":([0-9]+),"failed":([0-9]+),"queued":([0-9]+)\}.*/\1 \2 \3 \4/p'
}

cat >"$work/by-id.lua" <<LUA
math.randomseed(os.time())
request = function() return wrk.format("GET", "/provinces/" .. math.random(1, $rows)) end
LUA

declare -A rps p99 sent
for trail in off on; do
  start_trail "$trail"
  if [ "$trail" = off ]; then
    psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE provinces RESTART IDENTITY" \
      -c "INSERT INTO provinces (prov_name, location_id, status, timezone)
          SELECT 'Province ' || g, g, 1, 'WIB' FROM generate_series(1, $rows) g"
  fi
  psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE audit_trails RESTART IDENTITY"
  read -r rps[id,$trail] p99[id,$trail] sent[id,$trail] < <(run_wrk "$base/provinces/1" "$work/by-id.lua")
  read -r rps[ping,$trail] p99[ping,$trail] sent[ping,$trail] < <(run_wrk "$base/ping")
  if [ "$trail" = on ]; then
    counters=""
    for _ in $(seq 100); do  # until the writer has caught up
      counters="$(trail_counters)"
      [ "${counters##* }" = 0 ] && break
      sleep 0.1
    done
    read -r recorded dropped failed queued <<<"$counters"
    stored_ping=$(psql "$bench_dsn" -qAt -c "SELECT count(*) FROM audit_trails WHERE path = '/ping'")
    stored_id=$(psql "$bench_dsn" -qAt -c "SELECT count(*) FROM audit_trails WHERE path LIKE '/provinces/%'")
  fi
  stop_server
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-22s %12s %10s %12s %10s %8s\n' route "off req/s" "off p99" "on req/s" "on p99" "on/off"
printf '%-22s %12s %10s %12s %10s %8s\n' "GET /ping" "${rps[ping,off]}" "${p99[ping,off]}" \
  "${rps[ping,on]}" "${p99[ping,on]}" "$(ratio "${rps[ping,on]}" "${rps[ping,off]}")"
printf '%-22s %12s %10s %12s %10s %8s\n' "GET /provinces/:id" "${rps[id,off]}" "${p99[id,off]}" \
  "${rps[id,on]}" "${p99[id,on]}" "$(ratio "${rps[id,on]}" "${rps[id,off]}")"
echo
echo "trail on: requests completed (wrk) / rows stored"
printf '  %-20s %10s / %s\n' "GET /ping" "${sent[ping,on]}" "$stored_ping"
printf '  %-20s %10s / %s\n' "GET /provinces/:id" "${sent[id,on]}" "$stored_id"
echo "  writer: recorded $recorded, dropped $dropped, failed $failed, queued $queued"
echo "(wrk -t2 -c$connections -d$duration; rows include requests still in flight when wrk stopped counting)"
