#!/usr/bin/env bash
# Start-up and idle memory: how long after the server is launched it first answers GET /ping and
# first answers from the database (GET /provinces?limit=1), and its resident memory idle after
# start, and idle again after DURATION of load on GET /provinces/:id. ROUNDS starts (5) give the
# median time. Runs against the benchmark database (common.sh), never the development one.
#
#   BUILD_DIR=<build dir> ROUNDS=5 DURATION=10s bench/start.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rounds="${ROUNDS:-5}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j2 >/dev/null
"$root/scripts/stack" >/dev/null
prepare_bench_db

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds from `since` until `url` first answers 200 (gives up after 10 s).
first_answer() {
  local url="$1" since="$2"
  for _ in $(seq 2000); do
    curl -fs -o /dev/null "$url" 2>/dev/null && { echo $(($(now_ms) - since)); return 0; }
    sleep 0.005
  done
  echo "no answer from $url within 10 s" >&2
  return 1
}
rss_kb() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

ping_ms=() db_ms=()
for round in $(seq "$rounds"); do
  started="$(now_ms)"
  (cd "$root" && exec_with_bench_config "$build/server" >/tmp/bench-start-server.log 2>&1) &
  server_pid=$!
  trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true' EXIT
  ping_ms+=("$(first_answer "$base/ping" "$started")")
  db_ms+=("$(first_answer "$base/provinces?limit=1" "$started")")
  if [ "$round" -lt "$rounds" ]; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
done

sleep 2
rss_start="$(rss_kb "$server_pid")"
wrk -t2 -c"$connections" -d"$duration" "$base/provinces/1" >/dev/null
sleep 2
rss_after="$(rss_kb "$server_pid")"

printf 'first answer to GET /ping                %s ms (median of %s starts: %s)\n' \
  "$(printf '%s\n' "${ping_ms[@]}" | median)" "$rounds" "${ping_ms[*]}"
printf 'first answer from the database           %s ms (median of %s starts: %s)\n' \
  "$(printf '%s\n' "${db_ms[@]}" | median)" "$rounds" "${db_ms[*]}"
printf 'VmRSS idle after start / after %s load   %s / %s kB\n' "$duration" "$rss_start" "$rss_after"
