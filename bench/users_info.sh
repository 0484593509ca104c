#!/usr/bin/env bash
# Cost of resolving the caller: requests per second and p99 latency of GET /users/info with a
# valid bearer token (local token verification, one database query, the info log line) side
# by side with GET /ping, in one run of the server as the development configuration sets it.
#
#   BUILD_DIR=<build dir> DURATION=10s CONNECTIONS=32 bench/users_info.sh
#
# It creates one user level and one user on each run: the rows in the benchmark database
# (common.sh), the account in the development realm.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${BUILD_DIR:-$root/build}"
log="/tmp/bench-users-info-server.log"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j2 >/dev/null
"$root/scripts/stack" >/dev/null
prepare_bench_db

(cd "$root" && exec_with_bench_config "$build/server" -migrate >"$log" 2>&1) &
server_pid=$!
script="$(mktemp /tmp/bench-users-info.XXXXXX.lua)"
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true; rm -f "$script"' EXIT
for _ in $(seq 100); do
  curl -fs "$base/ping" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/ping" >/dev/null || { echo "server did not start (see $log)" >&2; exit 1; }
# Migration runs after the listener starts: wait for the users table.
for _ in $(seq 100); do
  curl -fs "$base/users?limit=1" >/dev/null 2>&1 && break
  sleep 0.1
done

post() { curl -fsS -H 'Content-Type: application/json' -d "$2" "$base$1"; }
json_field() { python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d[sys.argv[1]])' "$1"; }

suffix="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
username="bench$suffix"
password="Bench-$suffix"
level_id=$(post /user-levels "{\"name\":\"Bench $suffix\",\"aliasName\":\"bench-$suffix\",\"levelNumber\":1,\"isActive\":true}" |
  json_field id)
post /users "{\"username\":\"$username\",\"email\":\"$username@example.com\",\"fullname\":\"Bench User\",
  \"userLevelId\":$level_id,\"userRoleId\":1,\"password\":\"$password\"}" >/dev/null
token=$(post /users/login "{\"username\":\"$username\",\"password\":\"$password\"}" | json_field access_token)

# The token must resolve to the user, or the benchmark would measure the "nobody" path.
curl -fs -H "Authorization: Bearer $token" "$base/users/info" | grep -q "\"username\":\"$username\"" ||
  { echo "GET /users/info did not resolve the benchmark user" >&2; exit 1; }
printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$script"

read -r ping_rps ping_p99 < <(measure "$base/ping")
read -r info_rps info_p99 < <(measure "$base/users/info" "$script")
printf '%-22s %12s %10s\n' route "requests/s" p99
printf '%-22s %12s %10s\n' "GET /ping" "$ping_rps" "$ping_p99"
printf '%-22s %12s %10s\n' "GET /users/info" "$info_rps" "$info_p99"
awk -v a="$info_rps" -v b="$ping_rps" 'BEGIN { printf "users/info : ping = %.2f\n", a / b }'
