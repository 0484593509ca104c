#!/usr/bin/env bash
# Our server side by side with two Node peers and pgbench, in one run on this machine:
# GET /provinces/:id (random ids) and GET /provinces?limit=10 (count + page) served by our
# server, by a Fastify 5 + `postgres` peer and by an Express 5 + `pg` peer (bench/peers/, one
# worker per core under node:cluster, PEER_POOL connections each), all running the same
# statements on the same rows, and pgbench running those statements prepared with as many
# clients as wrk has connections. Before measuring, the replies of every target are compared
# byte for byte (status, Content-Type, Content-Length, body); any difference stops the run.
# Each target is measured alone, back to back; with ROUNDS=n every measurement is taken n
# times and the median is shown.
# For our servers and pgbench it also shows what one GET /provinces/:id costs: CPU time of
# the server and of PostgreSQL, and the server's context switches.
#
#   BUILD_DIR=<build dir> DURATION=10s CONNECTIONS=32 ROUNDS=3 bench/peers.sh
#
# BASELINE=<another checkout> adds its server (built in BASELINE/build, or BASELINE_BUILD) as
# a row of its own, for before/after figures from one run.
#
# Everything runs against a benchmark database of its own (BENCH_DB, default
# dealer_bench_peers), whose provinces are made afresh; the peers' packages are installed
# into bench/peers/node_modules from its lockfile, for this benchmark only.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_db="${BENCH_DB:-dealer_bench_peers}"
bench_config="${TMPDIR:-/tmp}/dealer-bench-peers-config.toml"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-1}"
rows=10000
port="${PORT:-18810}"
baseline_port=$((port + 1))
fastify_port=$((port + 2))
express_port=$((port + 3))
peers="$root/bench/peers"
work="$(mktemp -d /tmp/bench-peers.XXXXXX)"
logs="${LOG_DIR:-/tmp}"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT

# ---- build, peers, database

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j2 >/dev/null
if [ ! -d "$peers/node_modules/fastify" ] || [ "$peers/package-lock.json" -nt "$peers/node_modules/.package-lock.json" ]; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
"$root/scripts/stack" >/dev/null
prepare_bench_db
dsn_field() { sed -nE "s/(^|.* )$1=([^ ]*).*/\2/p" <<<"$bench_dsn"; }
peer_dsn="postgres://$(dsn_field user):$(dsn_field password)@$(dsn_field host):$(dsn_field port)/$(dsn_field dbname)"

# ---- targets

# Starts a server binary reading a copy of the benchmark configuration that names `port`.
# `source_root` is the checkout it was built from (its configuration path is fixed there).
start_ours() {  # name binary source_root port
  local name="$1" binary="$2" source_root="$3" port="$4" config="$work/$1.toml"
  [ -x "$binary" ] || { echo "no server at $binary" >&2; exit 1; }
  awk -v port="127.0.0.1:$port" '/^\[/ { s = $0 } s == "[app]" && /^port *=/ { $0 = "port = \"" port "\"" } { print }' \
    "$bench_config" >"$config"
  (cd "$source_root" && exec unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$config" "$source_root/config/toml/config.toml" "$binary" \
    >"$logs/bench-peers-$name.log" 2>&1) &
  pids+=($!)
}

start_peer() {  # name script port
  PEER_PORT="$3" PEER_DSN="$peer_dsn" PEER_POOL="${PEER_POOL:-8}" node "$peers/$2" >"$logs/bench-peers-$1.log" 2>&1 &
  pids+=($!)
}

wait_for() {  # name url
  for _ in $(seq 150); do
    curl -fs "$2" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "$1 did not answer $2 (see $logs/bench-peers-$1.log)" >&2
  exit 1
}

names=(ours)
declare -A url
url[ours]="http://127.0.0.1:$port"
start_ours ours "$build/server" "$root" "$port"
wait_for ours "${url[ours]}/ping"
# Migration runs after the listener starts: wait for the table.
wait_for ours "${url[ours]}/provinces?limit=1"
if [ -n "${BASELINE:-}" ]; then
  names+=(baseline)
  url[baseline]="http://127.0.0.1:$baseline_port"
  start_ours baseline "${BASELINE_BUILD:-$BASELINE/build}/server" "$BASELINE" "$baseline_port"
  wait_for baseline "${url[baseline]}/provinces?limit=1"
fi

psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE provinces RESTART IDENTITY" \
  -c "INSERT INTO provinces (prov_name, location_id, status, timezone)
      SELECT 'Province ' || g, g, 1, 'WIB' FROM generate_series(1, $rows) g" -c "ANALYZE provinces"

names+=(fastify express)
url[fastify]="http://127.0.0.1:$fastify_port"
url[express]="http://127.0.0.1:$express_port"
start_peer fastify fastify.js "$fastify_port"
start_peer express express.js "$express_port"
wait_for fastify "${url[fastify]}/provinces?limit=1"
wait_for express "${url[express]}/provinces?limit=1"

# ---- the replies must be the same bytes

# Status, the headers that describe the body, and the body.
reply() {  # base path
  local headers="$work/headers" body="$work/body"
  curl -s -D "$headers" -o "$body" "$1$2"
  tr -d '\r' <"$headers" | awk 'NR == 1 { print $2 } tolower($1) ~ /^(content-type|content-length|content-encoding):$/ { $1 = tolower($1); print }' | sort
  cat "$body"
}
grep -q "\"count\":${rows}[,}]" <<<"$(reply "${url[ours]}" "/provinces?limit=1")" ||
  { echo "our server does not read $bench_db" >&2; exit 1; }
for path in /provinces/1 "/provinces/$rows" "/provinces?limit=10" "/provinces?limit=10&page=3" /provinces/0; do
  reply "${url[ours]}" "$path" >"$work/expected"
  for name in "${names[@]:1}"; do
    if ! reply "${url[$name]}" "$path" | cmp -s - "$work/expected"; then
      echo "$name does not answer GET $path with the bytes our server sends:" >&2
      diff <(reply "${url[$name]}" "$path") "$work/expected" >&2 || true
      exit 1
    fi
  done
done
echo "replies: the same bytes from ${names[*]} (status, Content-Type, Content-Length, body)" >&2

# ---- measurements

cat >"$work/by-id.lua" <<LUA
math.randomseed(os.time())
request = function() return wrk.format("GET", "/provinces/" .. math.random(1, $rows)) end
LUA
cols='"provinces"."id", "provinces"."prov_name", "provinces"."location_id", "provinces"."status", "provinces"."timezone"'
cat >"$work/by-id.sql" <<SQL
\set id random(1, $rows)
SELECT $cols FROM "provinces" WHERE (id = :id) ORDER BY "provinces"."id" LIMIT 1;
SQL
cat >"$work/list.sql" <<SQL
SELECT count(*) FROM "provinces";
SELECT $cols FROM "provinces" ORDER BY "provinces"."id" LIMIT 10;
SQL

to_ms() {  # wrk's latency ("812.00us", "2.34ms", "1.02s") in milliseconds
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) v = substr(t, 1, length(t) - 2) / 1000
    else if (t ~ /ms$/) v = substr(t, 1, length(t) - 2)
    else if (t ~ /s$/) v = substr(t, 1, length(t) - 1) * 1000
    else v = t
    printf "%.2f", v }'
}

wrk_run() {  # url [lua]  ->  "requests/s p99-ms"
  local out
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency ${2:+-s "$2"} "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "warning: $1: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | paste -sd';')" >&2
  fi
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

pgbench_run() {  # script  ->  "transactions/s p99-ms" (p99 from a 10% sample of the transactions)
  local out
  rm -f "$work"/pgbench_log.*
  out=$(cd "$work" && pgbench -n -M prepared -c "$connections" -j 2 -T "${duration%s}" -l --sampling-rate=0.1 \
    --log-prefix=pgbench_log -f "$1" "$bench_dsn" 2>/dev/null)
  local p99
  p99=$(cat "$work"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  echo "$(awk '/^tps/ {print $3}' <<<"$out") $p99"
}

# What one request costs the machine, for our servers on the by-id route: CPU time of the
# server and of PostgreSQL (the whole cluster, its ended backends too; nothing else uses it
# meanwhile)
# and the server's context switches, from /proc before and after the run.
server_pid() {  # port
  ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2
}
cpu_ticks() {  # pids...  ->  utime + stime in clock ticks
  local pid sum=0
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$sum"
}
pg_ticks() {  # CPU of the cluster: its live processes and those the postmaster has reaped
  local postmaster
  postmaster=$(pgrep -o -x postgres)
  echo $(($(cpu_ticks $(pgrep -x postgres)) + $(awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$postmaster/stat")))
}
switches() {  # pid  ->  context switches of all its threads
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}
costs_run() {  # port url lua  ->  "requests/s p99-ms server-us switches postgres-us" per request
  local pid tick out t0 s0 p0 t1 s1 p1 total
  pid=$(server_pid "$1")
  tick=$(getconf CLK_TCK)
  t0=$(cpu_ticks "$pid"); s0=$(switches "$pid"); p0=$(pg_ticks)
  out=$(wrk_run "$2" "$3")
  t1=$(cpu_ticks "$pid"); s1=$(switches "$pid"); p1=$(pg_ticks)
  total=$(awk -v rps="${out% *}" -v d="${duration%s}" 'BEGIN { print rps * d }')
  awk -v out="$out" -v n="$total" -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v p=$((p1 - p0)) -v hz="$tick" \
    'BEGIN { printf "%s %.1f %.2f %.1f\n", out, t * 1e6 / hz / n, s / n, p * 1e6 / hz / n }'
}
pgbench_costs_run() {  # script  ->  "transactions/s p99-ms 0 0 postgres-us" per transaction
  local tick p0 p1 out
  tick=$(getconf CLK_TCK)
  p0=$(pg_ticks)
  out=$(pgbench_run "$1")
  p1=$(pg_ticks)
  awk -v out="$out" -v d="${duration%s}" -v p=$((p1 - p0)) -v hz="$tick" \
    'BEGIN { split(out, f, " "); printf "%s 0 0 %.1f\n", out, p * 1e6 / hz / (f[1] * d) }'
}
declare -A port_of=([ours]="$port" [baseline]="$baseline_port")

routes=(id list)
declare -A route_name=([id]="GET /provinces/:id" [list]="GET /provinces?limit=10")
declare -A results  # "<target> <route>" -> lines of "rps p99"
for ((round = 1; round <= rounds; round++)); do
  for route in "${routes[@]}"; do
    if [ "$route" = id ]; then
      results["pgbench $route"]+="$(pgbench_costs_run "$work/by-id.sql")"$'\n'
    else
      results["pgbench $route"]+="$(pgbench_run "$work/list.sql")"$'\n'
    fi
    for name in "${names[@]}"; do
      if [ "$route" = id ] && [ -n "${port_of[$name]:-}" ]; then
        results["$name $route"]+="$(costs_run "${port_of[$name]}" "${url[$name]}/provinces/1" "$work/by-id.lua")"$'\n'
      elif [ "$route" = id ]; then
        results["$name $route"]+="$(wrk_run "${url[$name]}/provinces/1" "$work/by-id.lua")"$'\n'
      else
        results["$name $route"]+="$(wrk_run "${url[$name]}/provinces?limit=10")"$'\n'
      fi
    done
  done
done

median() {  # column of the collected lines
  awk -v c="$1" 'NF { print $c }' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

printf '%-10s %-24s %11s %9s %11s %8s\n' target route "req/s" "p99 ms" "× pgbench" "× ours"
for route in "${routes[@]}"; do
  base_tps=$(median 1 <<<"${results["pgbench $route"]}")
  ours_rps=$(median 1 <<<"${results["ours $route"]}")
  for name in pgbench "${names[@]}"; do
    rps=$(median 1 <<<"${results["$name $route"]}")
    p99=$(median 2 <<<"${results["$name $route"]}")
    awk -v n="$name" -v r="${route_name[$route]}" -v rps="$rps" -v p99="$p99" -v b="$base_tps" -v o="$ours_rps" \
      'BEGIN { printf "%-10s %-24s %11.0f %9.2f %11.2f %8.2f\n", n, r, rps, p99, (b > 0 ? rps / b : 0), (o > 0 ? rps / o : 0) }'
  done
done
echo
printf '%-10s %-24s %14s %12s %16s\n' target "per request" "server CPU us" switches "PostgreSQL CPU us"
for name in pgbench ours baseline; do
  [ -n "${results["$name id"]:-}" ] || continue
  printf '%-10s %-24s %14s %12s %16s\n' "$name" "${route_name[id]}" \
    "$(median 3 <<<"${results["$name id"]}")" "$(median 4 <<<"${results["$name id"]}")" \
    "$(median 5 <<<"${results["$name id"]}")"
done
echo "(wrk -t2 -c$connections -d$duration; pgbench -M prepared -c$connections -j2; median of $rounds round(s); peers: $(nproc) workers, ${PEER_POOL:-8} connections each)"
