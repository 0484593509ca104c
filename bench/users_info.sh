#!/usr/bin/env bash
# Cost of resolving the caller: requests per second and p99 latency of GET /users/info with a
# valid bearer token (token verification, one database query, the info log line) and of a
# staff route checking the same token before its handler (GET /users/detail/:id), side by side
# with GET /ping, in one run of the server as the development configuration sets it.
#
#   BUILD_DIR=<build dir> DURATION=10s CONNECTIONS=32 bench/users_info.sh
#
# It creates one user level and one administrator on each run: the rows in the benchmark
# database (common.sh), the account in the development realm. The access rules would ask an
# administrator's token for that, so the rows are made by a first start of the server with
# [auth] enforce = false; the figures come from a second start with the configuration as it is.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${BUILD_DIR:-$root/build}"
log="/tmp/bench-users-info-server.log"
bench_config="${TMPDIR:-/tmp}/dealer-bench-users-info-config.toml"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j2 >/dev/null
"$root/scripts/stack" >/dev/null
prepare_bench_db
measured_config="$bench_config.measured"
cp "$bench_config" "$measured_config"

server_pid=""
script="$(mktemp /tmp/bench-users-info.XXXXXX.lua)"
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -f "$script" "$measured_config"' EXIT

start() {  # configuration
  bench_config="$1"
  (cd "$root" && exec_with_bench_config "$build/server" -migrate >>"$log" 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "$base/ping" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fs "$base/ping" >/dev/null || { echo "server did not start (see $log)" >&2; exit 1; }
  # Migration runs after the listener starts: wait for the users table.
  for _ in $(seq 100); do
    psql "$bench_dsn" -qAt -c 'SELECT 1 FROM users, user_levels LIMIT 0' >/dev/null 2>&1 && break
    sleep 0.1
  done
}

: >"$log"
setup_config="$bench_config.setup"
awk '/^\[/ { s = $0 } s == "[auth]" && /^enforce *=/ { $0 = "enforce = false" } { print }' "$measured_config" >"$setup_config"
start "$setup_config"

post() { curl -fsS -H 'Content-Type: application/json' -d "$2" "$base$1"; }
json_field() { python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d[sys.argv[1]])' "$1"; }

suffix="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
username="bench$suffix"
password="Bench-$suffix"
level_id=$(post /user-levels "{\"name\":\"Bench $suffix\",\"aliasName\":\"bench-$suffix\",\"levelNumber\":1,\"isActive\":true}" |
  json_field id)
user_id=$(post /users "{\"username\":\"$username\",\"email\":\"$username@example.com\",\"fullname\":\"Bench User\",
  \"userLevelId\":$level_id,\"userRoleId\":1,\"password\":\"$password\"}" | json_field id)
stop_server
rm -f "$setup_config"

start "$measured_config"
token=$(post /users/login "{\"username\":\"$username\",\"password\":\"$password\"}" | json_field access_token)

# The token must resolve to the user, or the benchmark would measure the "nobody" path.
curl -fs -H "Authorization: Bearer $token" "$base/users/info" | grep -q "\"username\":\"$username\"" ||
  { echo "GET /users/info did not resolve the benchmark user" >&2; exit 1; }
curl -fs -H "Authorization: Bearer $token" "$base/users/detail/$user_id" | grep -q "\"username\":\"$username\"" ||
  { echo "GET /users/detail/$user_id refused the benchmark user" >&2; exit 1; }
printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$script"

read -r ping_rps ping_p99 < <(measure "$base/ping")
read -r info_rps info_p99 < <(measure "$base/users/info" "$script")
read -r staff_rps staff_p99 < <(measure "$base/users/detail/$user_id" "$script")
printf '%-26s %12s %10s\n' route "requests/s" p99
printf '%-26s %12s %10s\n' "GET /ping" "$ping_rps" "$ping_p99"
printf '%-26s %12s %10s\n' "GET /users/info" "$info_rps" "$info_p99"
printf '%-26s %12s %10s\n' "GET /users/detail/:id" "$staff_rps" "$staff_p99"
awk -v a="$info_rps" -v b="$ping_rps" 'BEGIN { printf "users/info : ping = %.2f\n", a / b }'
awk -v a="$staff_rps" -v b="$ping_rps" 'BEGIN { printf "users/detail (staff) : ping = %.2f\n", a / b }'
