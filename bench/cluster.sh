#!/usr/bin/env bash
# The goals of running several processes, measured on scripts/cluster (two servers behind nginx,
# sharing the stack's Redis, on the development database):
#   limit     the limiter at max 50 per window lets exactly 50 requests pass across both
#             processes; the rest are 429 with Retry-After
#   progress  an upload started in another process reports its progress through both servers
#   restart   a rolling restart under wrk (64 connections through nginx) fails no request;
#             p99 with and without the restart
#   job       the due-article job publishes a due article once with both processes running
#   scale     two processes serve GET /provinces/:id through nginx at >= 0.9 x one process's rate
#
#   bench/cluster.sh [goal...]     (default: all; DURATION for each wrk run, default 20s)
# CLUSTER_STACK is passed on to scripts/cluster. The cluster is left stopped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cluster="$root/scripts/cluster"
duration="${DURATION:-20s}"
https="https://127.0.0.1:8443"
nginx_site="$root/.stack/cluster/nginx/dealer.conf"
goals=("$@")
[ ${#goals[@]} -gt 0 ] || goals=(limit progress restart job scale)

store() { redis-cli -h 127.0.0.1 -p 6390 -n 0 "$@"; }
sql() { PGPASSWORD=dealer psql -h 127.0.0.1 -p 5433 -U dealer -d dealer -qAt -v ON_ERROR_STOP=1 -c "$1"; }
forget() { store --scan --pattern "$1" | xargs -r redis-cli -h 127.0.0.1 -p 6390 -n 0 DEL >/dev/null; }

# Starts the cluster afresh with these settings (see CLUSTER_SET in scripts/cluster); the access
# rules are off so the reads need no token.
cluster_with() {
  "$cluster" stop >/dev/null
  CLUSTER_SET="auth enforce false; $1" "$cluster" start >/dev/null
}

# wrk through nginx; prints "<requests/s> <p99> <failed>" (failed: non-2xx replies and socket errors).
load() {
  local out
  out="$(wrk -t2 -c64 -d"$duration" --latency "$1")"
  awk '
    /Requests\/sec/ { rate = $2 }
    /^ *99%/ { p99 = $2 }
    /Non-2xx/ { failed += $5 }
    /Socket errors/ { gsub(/,/, ""); failed += $4 + $6 + $8 + $10 }
    END { printf "%s %s %d\n", rate, p99, failed }' <<<"$out"
}

# CPU seconds (user + system) the processes matching `pgrep -f` pattern have used so far.
cpu_seconds() {
  local pid total=0 ticks
  for pid in $(pgrep -f "$1"); do
    ticks="$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + ticks))
  done
  echo "scale=4; $total / $(getconf CLK_TCK)" | bc
}

province_id() {
  local id
  id="$(sql "SELECT id FROM provinces WHERE prov_name = 'Cluster bench' LIMIT 1")"
  [ -n "$id" ] || id="$(sql "INSERT INTO provinces (prov_name, status) VALUES ('Cluster bench', 1) RETURNING id")"
  echo "$id"
}

goal_limit() {
  cluster_with "middleware.limiter enable true; middleware.limiter max 50; middleware.limiter expiration_seconds 60"
  forget 'dealer:limit:*'
  local passed=0 refused=0 without_retry=0 i head code
  for i in $(seq 1 120); do
    head="$(curl -s -o /dev/null -D - "http://127.0.0.1:$((8801 + i % 2))/ping" | tr -d '\r')"
    code="$(awk 'NR == 1 { print $2 }' <<<"$head")"
    if [ "$code" = 200 ]; then
      passed=$((passed + 1))
    else
      refused=$((refused + 1))
      grep -qi '^retry-after: [0-9]' <<<"$head" || without_retry=$((without_retry + 1))
    fi
  done
  echo "limit: 120 requests alternating between the two processes: $passed passed, $refused refused" \
    "($without_retry without Retry-After); goal: exactly 50 passed"
}

goal_progress() {
  cluster_with "middleware.limiter enable false"
  cmake --build "$build" --target progress_across_bench -j2 >/dev/null
  forget 'dealer:upload:*'
  "$build/bench/progress_across_bench" "$root/.stack/cluster/server1.toml" $((256 * 1024 * 1024)) &
  local pid=$! id="" seen=() last_8801="" last_8802=""
  for _ in $(seq 1 200); do
    id="$(store --scan --pattern 'dealer:upload:*' | head -1)"
    [ -n "$id" ] && break
    sleep 0.05
  done
  id="${id#dealer:upload:}"
  [ -n "$id" ] || { echo "progress: no upload appeared"; kill "$pid" 2>/dev/null; return 1; }
  while :; do
    local running=1 port answer
    kill -0 "$pid" 2>/dev/null || running=0
    for port in 8801 8802; do
      answer="$(curl -s "http://127.0.0.1:$port/article-files/upload-status/$id" | grep -o '[0-9]*%' || true)"
      local last_var="last_$port"
      [ "$answer" = "${!last_var}" ] || seen+=("$port:$answer")
      printf -v "$last_var" '%s' "$answer"
    done
    [ "$running" = 1 ] || break
    sleep 0.05
  done
  wait "$pid"
  echo "progress: upload $id (256 MiB, started in a third process), as each server reported it" \
    "(port:percent, each server's changes): ${seen[*]}; goal: both servers report it, ending at 100%"
}

goal_restart() {
  cluster_with "middleware.limiter enable false"
  local id base during
  id="$(province_id)"
  base="$(load "$https/provinces/$id")"
  (
    sleep 4
    "$cluster" restart-one 1 >/dev/null
    sleep 3
    "$cluster" restart-one 2 >/dev/null
  ) &
  local restarts=$!
  during="$(load "$https/provinces/$id")"
  wait "$restarts"
  read -r base_rate base_p99 base_failed <<<"$base"
  read -r rate p99 failed <<<"$during"
  echo "restart: without restart $base_rate req/s, p99 $base_p99, $base_failed failed;" \
    "with both servers restarted in turn $rate req/s, p99 $p99, $failed failed; goal: 0 failed"
}

goal_job() {
  cluster_with "middleware.limiter enable false; scheduler publish-due true"
  sql "CREATE TABLE IF NOT EXISTS cluster_bench_published (article_id int4);
       CREATE OR REPLACE FUNCTION cluster_bench_note() RETURNS trigger LANGUAGE plpgsql AS
         \$\$ BEGIN INSERT INTO cluster_bench_published VALUES (NEW.id); RETURN NEW; END \$\$;
       DROP TRIGGER IF EXISTS cluster_bench_note ON articles;
       CREATE TRIGGER cluster_bench_note AFTER UPDATE OF is_publish ON articles FOR EACH ROW
         EXECUTE FUNCTION cluster_bench_note();
       TRUNCATE cluster_bench_published"
  local slug="cluster-bench-due-$$" published=""
  sql "INSERT INTO articles (title, slug, status_id, is_active, is_publish, publish_schedule)
       VALUES ('Cluster bench', '$slug', 1, true, false, now() - interval '1 minute')"
  for _ in $(seq 1 150); do  # the job runs every minute
    published="$(sql "SELECT is_publish FROM articles WHERE slug = '$slug'")"
    [ "$published" = t ] && break
    sleep 1
  done
  sleep 65  # one more tick of each process
  local updates
  updates="$(sql "SELECT count(*) FROM cluster_bench_published")"
  sql "DROP TRIGGER cluster_bench_note ON articles; DROP FUNCTION cluster_bench_note(); DROP TABLE cluster_bench_published;
       DELETE FROM articles WHERE slug = '$slug'"
  echo "job: the due article published: $published; statements that published it: $updates; goal: 1"
}

goal_scale() {
  cluster_with "middleware.limiter enable false"
  local id one two
  id="$(province_id)"
  # One process: nginx's second upstream marked down.
  sed -i 's/server 127.0.0.1:8802 max_fails=0;/server 127.0.0.1:8802 max_fails=0 down;/' "$nginx_site"
  kill -HUP "$(cat "$root/.stack/cluster/nginx/nginx.pid")"
  sleep 1
  one="$(load "$https/provinces/$id")"
  sed -i 's/ max_fails=0 down;/ max_fails=0;/' "$nginx_site"
  kill -HUP "$(cat "$root/.stack/cluster/nginx/nginx.pid")"
  sleep 1
  # Where the CPU goes per request, for the estimate at more cores.
  local parts=("$root/build/server" "nginx" "postgres") before=() after=() i
  for i in "${!parts[@]}"; do before[i]="$(cpu_seconds "${parts[i]}")"; done
  two="$(load "$https/provinces/$id")"
  for i in "${!parts[@]}"; do after[i]="$(cpu_seconds "${parts[i]}")"; done
  read -r one_rate _ _ <<<"$one"
  read -r two_rate _ _ <<<"$two"
  echo "scale: GET /provinces/$id through nginx: one process $one_rate req/s, two $two_rate req/s," \
    "ratio $(echo "scale=2; $two_rate / $one_rate" | bc); goal: >= 0.9"
  local seconds="${duration%s}" per=""
  for i in "${!parts[@]}"; do
    per+=" ${parts[i]##*/} $(echo "scale=1; (${after[i]} - ${before[i]}) * 1000000 / ($two_rate * $seconds)" | bc) us;"
  done
  echo "scale: CPU per request with two processes:$per"
}

for goal in "${goals[@]}"; do
  "goal_$goal"
done
"$cluster" stop >/dev/null
