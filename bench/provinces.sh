#!/usr/bin/env bash
# GET /provinces/:id (random ids) and GET /provinces?limit=10 through the API, against pgbench
# running the same statements on the same database with prepared statements and the same number
# of clients. Prints the ratio of API requests per second to pgbench transactions per second.
# The rows are made afresh in the benchmark database (common.sh), never the development one.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rows=10000
start_server
# Migration runs after the listener starts: wait for the table.
for _ in $(seq 100); do
  curl -fs "$base/provinces?limit=1" >/dev/null 2>&1 && break
  sleep 0.1
done
psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 -c "TRUNCATE provinces RESTART IDENTITY" \
  -c "INSERT INTO provinces (prov_name, location_id, status, timezone)
      SELECT 'Province ' || g, g, 1, 'WIB' FROM generate_series(1, $rows) g"
# The server must serve the rows just made, or it is reading another database.
listed="$(curl -fs "$base/provinces?limit=1" || true)"
grep -q "\"count\":${rows}[,}]" <<<"$listed" ||
  { echo "the server does not read $bench_db (see /tmp/bench-server.log)" >&2; exit 1; }

work="$(mktemp -d)"
cat >"$work/by-id.lua" <<LUA
math.randomseed(os.time())
request = function() return wrk.format("GET", "/provinces/" .. math.random(1, $rows)) end
LUA
cat >"$work/by-id.sql" <<SQL
\set id random(1, $rows)
SELECT "provinces"."id", "provinces"."prov_name", "provinces"."location_id", "provinces"."status", "provinces"."timezone" FROM "provinces" WHERE (id = :id) ORDER BY "provinces"."id" LIMIT 1;
SQL
cat >"$work/list.sql" <<SQL
SELECT count(*) FROM "provinces";
SELECT "provinces"."id", "provinces"."prov_name", "provinces"."location_id", "provinces"."status", "provinces"."timezone" FROM "provinces" ORDER BY "provinces"."id" LIMIT 10;
SQL
# pgbench's transactions per second and PostgreSQL's CPU microseconds per transaction.
pgbench_tps() {
  local out pg_before pg_after
  pg_before=$(postgres_ticks)
  out=$(pgbench -n -M prepared -c "$connections" -j 2 -T "${duration%s}" -f "$1" "$bench_dsn" 2>/dev/null)
  pg_after=$(postgres_ticks)
  awk -v pg="$((pg_after - pg_before))" -v us="$tick_us" '
    /^number of transactions actually processed/ {n = $NF} /^tps/ {tps = $3}
    END {printf "%s %.0f\n", tps, n ? pg * us / n : 0}' <<<"$out"
}

read -r id_rps id_p99 id_cpu id_switches id_pg < <(measure_costs "$base/provinces/1" "$work/by-id.lua")
read -r list_rps list_p99 list_cpu list_switches list_pg < <(measure_costs "$base/provinces?limit=10")
read -r id_tps id_tps_pg < <(pgbench_tps "$work/by-id.sql")
read -r list_tps list_tps_pg < <(pgbench_tps "$work/list.sql")
rm -rf "$work"

printf '%-26s %12s %10s %14s %8s\n' route "API req/s" "API p99" "pgbench tps" ratio
printf '%-26s %12s %10s %14s %8.2f\n' "GET /provinces/:id" "$id_rps" "$id_p99" "$id_tps" "$(echo "$id_rps / $id_tps" | bc -l)"
printf '%-26s %12s %10s %14s %8.2f\n' "GET /provinces?limit=10" "$list_rps" "$list_p99" "$list_tps" "$(echo "$list_rps / $list_tps" | bc -l)"
printf '\nper request                server CPU us   switches   PostgreSQL CPU us   (pgbench: PostgreSQL CPU us)\n'
printf '%-26s %13s %10s %19s   (%s)\n' "GET /provinces/:id" "$id_cpu" "$id_switches" "$id_pg" "$id_tps_pg"
printf '%-26s %13s %10s %19s   (%s)\n' "GET /provinces?limit=10" "$list_cpu" "$list_switches" "$list_pg" "$list_tps_pg"
