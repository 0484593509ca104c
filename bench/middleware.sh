#!/usr/bin/env bash
# Cost of the global middleware chain: requests per second of GET /ping and of an unknown
# route (404 envelope) with every member on (CSRF, compression, recovery, profiling, monitor,
# CORS, a limiter too generous to refuse) and with every member off, and their ratio; also
# every member but sessions and CSRF, which alone reach the database.
#
# The server reads its configuration from a path fixed at build time, so this uses
# middleware_bench_server (bench/middleware_server.cpp): the same application with the
# development configuration and the chain switched from its command line. With CSRF on, wrk
# sends the cookies of one session fetched first, as a returning browser does; each request
# then reads and saves that session in PostgreSQL, in the benchmark database (common.sh).
#
#   BUILD_DIR=<build dir> DURATION=10s CONNECTIONS=32 bench/middleware.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${BUILD_DIR:-$root/build}"
port="${PORT:-18800}"
base="http://127.0.0.1:$port"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target middleware_bench_server -j2 >/dev/null
"$root/scripts/stack" >/dev/null
prepare_bench_db

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

start_chain() {  # on|off
  (cd "$root" && exec_with_bench_config "$build/bench/middleware_bench_server" "$1" "127.0.0.1:$port" -migrate \
    >"/tmp/middleware-bench-$1.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "$base/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start (see /tmp/middleware-bench-$1.log)" >&2
  exit 1
}

rps() {  # url [header]
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t2 -c"$connections" -d"$duration" -H "$2" -H "Accept-Encoding: gzip" "$1")
  else
    out=$(wrk -t2 -c"$connections" -d"$duration" -H "Accept-Encoding: gzip" "$1")
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

start_chain on
cookie="Cookie: $(curl -fs -D - -o /dev/null "$base/csrf-token" | tr -d '\r' |
  sed -nE 's/^[Ss]et-[Cc]ookie: ([^;]*).*/\1/p' | paste -sd';' | sed 's/;/; /g')"
on_ping=$(rps "$base/ping" "$cookie")
on_miss=$(rps "$base/no-such-route" "$cookie")
stop_server

start_chain nocsrf
mem_ping=$(rps "$base/ping")
mem_miss=$(rps "$base/no-such-route")
stop_server

start_chain off
off_ping=$(rps "$base/ping")
off_miss=$(rps "$base/no-such-route")
stop_server

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-20s %13s %13s %8s %17s %8s\n' route "all on" "all off" "on/off" "all but CSRF" "/off"
for r in ping miss; do
  if [ $r = ping ]; then name="GET /ping"; a=$on_ping; b=$off_ping; c=$mem_ping
  else name="GET /no-such-route"; a=$on_miss; b=$off_miss; c=$mem_miss; fi
  printf '%-20s %13s %13s %8s %17s %8s\n' "$name" "$a" "$b" "$(ratio "$a" "$b")" "$c" "$(ratio "$c" "$b")"
done
echo "(requests per second, wrk -t2 -c$connections -d$duration, Accept-Encoding: gzip)"
