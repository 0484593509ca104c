#!/usr/bin/env bash
# Soak: the server under CONNECTIONS (256) connections for DURATION seconds (600) with a mix of
# public reads, the caller's own record and writes, and small uploads and sign-ins on
# PEER_CONNECTIONS (16) of them (bench/soak.lua), against the development peers, and one
# PostgreSQL restart half-way. Prints the statuses that
# were not 2xx, the server's resident memory (idle, early, before the restart, at the end of the
# load, idle again), its open file descriptors idle and after the load, and the rows lost: rows
# whose creation was answered with success but that are not in the table afterwards.
#
#   BUILD_DIR=<build dir> DURATION=600 CONNECTIONS=256 bench/soak.sh
#
# The database is a PostgreSQL instance of its own (port SOAK_PG_PORT, 5434), made for the run
# and removed after it, so the restart touches nothing else; the object store, the identity
# server and the mail server are the shared development peers (SKIP_STACK=1 leaves them as they
# are). The server runs with the development configuration pointed at that instance, on port
# PORT (18803), with a bucket of its own whose objects are removed afterwards. Needs root (the
# configuration copy and the instance run in ways that need it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${BUILD_DIR:-$root/build}"
duration="${DURATION:-600}"
duration="${duration%s}"
connections="${CONNECTIONS:-256}"
peer_connections="${PEER_CONNECTIONS:-16}"
port="${PORT:-18803}"
pg_port="${SOAK_PG_PORT:-5434}"
base="http://127.0.0.1:$port"
bucket="dealer-soak"
log="/tmp/bench-soak-server.log"
bench_config="${TMPDIR:-/tmp}/dealer-soak-config.toml"
pg_bin=/usr/lib/postgresql/15/bin
pg_home="/var/tmp/dealer-soak-pg-$pg_port"
dsn="host=127.0.0.1 port=$pg_port user=dealer password=dealer dbname=dealer_soak sslmode=disable"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server -j"${BUILD_JOBS:-2}" >/dev/null
[ -n "${SKIP_STACK:-}" ] || "$root/scripts/stack" >/dev/null

work="$(mktemp -d /tmp/bench-soak.XXXXXX)"
server_pid=""
as_pg() { runuser -u postgres -- "$@"; }
stop_pg() { as_pg "$pg_bin/pg_ctl" -D "$pg_home/data" -m fast -w stop >/dev/null 2>&1 || true; }
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  stop_pg
  rm -rf "$work" "$pg_home"
}
trap cleanup EXIT

# The instance: made afresh, trusted on loopback only, dropped at the end.
stop_pg
rm -rf "$pg_home"
mkdir -p "$pg_home/data" "$pg_home/run"
chown -R postgres:postgres "$pg_home"
as_pg "$pg_bin/initdb" -D "$pg_home/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
cat >>"$pg_home/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$pg_home/run'
max_connections = 100
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
as_pg "$pg_bin/pg_ctl" -D "$pg_home/data" -l "$pg_home/run/postgres.log" -w -t 60 start >/dev/null
psql_admin() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
psql_admin -c "CREATE ROLE dealer LOGIN PASSWORD 'dealer'"
psql_admin -c "CREATE DATABASE dealer_soak OWNER dealer"
sql() { psql "$dsn" -v ON_ERROR_STOP=1 -qAt -c "$1"; }

# The development configuration, pointed at the instance, its own port and bucket.
awk -v port="127.0.0.1:$port" -v dsn="$dsn" -v bucket="$bucket" '
  /^\[/ { s = $0 }
  s == "[app]" && /^port *=/ { $0 = "port = \"" port "\"" }
  s == "[db.postgres]" && /^dsn *=/ { $0 = "dsn = \"" dsn "\"" }
  s == "[logger]" && /^level *=/ { $0 = "level = \"warn\"" }
  s == "[objectstorage.miniostorage]" && /^bucket-name *=/ { $0 = "bucket-name = \"" bucket "\"" }
  { print }' "$root/config/toml/config.toml" >"$bench_config"
grep -qF "port=$pg_port" "$bench_config" || { echo "could not write $bench_config" >&2; exit 1; }
unshare --mount --propagation private -- true 2>/dev/null ||
  { echo "the soak needs root to give the server its own configuration (unshare --mount)" >&2; exit 1; }

(cd "$root" && exec_with_bench_config "$build/server" -migrate >"$log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do
  curl -fs "$base/provinces?limit=1" >/dev/null 2>&1 && break  # listening and migrated
  sleep 0.2
done
curl -fs "$base/provinces?limit=1" >/dev/null || { echo "server did not start (see $log)" >&2; exit 1; }

# The account: a user level, the first user (open while there is none) as administrator, and
# its first token. Fifty provinces for the reads to find.
suffix="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
export SOAK_USERNAME="soak$suffix" SOAK_PASSWORD="Soak-$suffix"
level_id="$(sql "INSERT INTO user_levels (name, alias_name, level_number, is_active) VALUES ('Soak', 'soak', 1, true) RETURNING id")"
post() { curl -fsS -H 'Content-Type: application/json' -d "$2" "$base$1"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][sys.argv[1]])' "$1"; }
post /users "{\"username\":\"$SOAK_USERNAME\",\"email\":\"$SOAK_USERNAME@example.com\",\"fullname\":\"Soak\",
  \"userLevelId\":$level_id,\"userRoleId\":1,\"password\":\"$SOAK_PASSWORD\"}" >/dev/null
SOAK_TOKEN="$(post /users/login "{\"username\":\"$SOAK_USERNAME\",\"password\":\"$SOAK_PASSWORD\"}" | field access_token)"
export SOAK_TOKEN
sql "INSERT INTO provinces (prov_name, location_id, status, timezone)
     SELECT 'Seed ' || n, 1, 1, 'WIB' FROM generate_series(1, 50) AS n" >/dev/null
provinces_before="$(sql "SELECT count(*) FROM provinces")"
files_before="$(sql "SELECT count(*) FROM article_files")"

kb() { awk '$1 == "VmRSS:" {print $2}' "/proc/$server_pid/status"; }
fds() { find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# "3 socket, 1 pipe, ...": what the descriptors are.
fd_kinds() {
  find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' |
    sed -E 's/^(socket|pipe|anon_inode):.*/\1/; s/^\/.*/file/' | sort | uniq -c |
    awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}'
}
sleep 2
rss_idle="$(kb)"
fds_idle="$(fds)"
fd_kinds_idle="$(fd_kinds)"

# 20 s: past the server's own 15 s limit on a peer call, so a slow peer shows as its reply.
wrk -t2 -c"$((connections - peer_connections))" -d"${duration}s" --timeout 20s --latency \
  -s "$root/bench/soak.lua" "$base" >"$work/wrk" 2>&1 &
wrk_pid=$!
SOAK_MIX=peers wrk -t1 -c"$peer_connections" -d"${duration}s" --timeout 20s --latency \
  -s "$root/bench/soak.lua" "$base" >"$work/wrk-peers" 2>&1 &
peers_pid=$!
sleep "$((duration / 10 > 0 ? duration / 10 : 1))"
rss_start="$(kb)"
sleep "$((duration / 2 - duration / 10 > 0 ? duration / 2 - duration / 10 : 1))"
rss_middle="$(kb)"
# The restart: every pooled connection goes stale at once.
restart_begin="$(date +%s.%N)"
as_pg "$pg_bin/pg_ctl" -D "$pg_home/data" -m fast -w -t 60 restart >/dev/null
restart_end="$(date +%s.%N)"
left=$((duration - duration / 2 - 3))
[ "$left" -gt 0 ] && sleep "$left"
rss_end="$(kb)"
wait "$wrk_pid" || true
wait "$peers_pid" || true
sleep 10
rss_after="$(kb)"
fds_after="$(fds)"
fd_kinds_after="$(fd_kinds)"

provinces_after="$(sql "SELECT count(*) FROM provinces")"
files_after="$(sql "SELECT count(*) FROM article_files")"
# The two runs' counts added up.
total() { awk -v key="$1" '$1 == key {n += $2} END {print n + 0}' "$work/wrk" "$work/wrk-peers"; }
created="$(total created)"
uploaded="$(total uploaded)"
signed_in="$(total signed-in)"

# The run's objects leave the bucket again, and the bucket with them.
removed="$(empty_bench_bucket "$bucket")"

printf 'load                      %s connections for %s s, PostgreSQL restarted at half time (%.1f s)\n' \
  "$connections" "$duration" "$(echo "$restart_end - $restart_begin" | bc)"
for run in wrk wrk-peers; do
  grep -E 'requests in|Requests/sec|Socket errors|Non-2xx' "$work/$run" | sed "s/^ */$run: /"
  awk -v run="$run" '$1 == "50%" || $1 == "99%" {printf "%s: latency %s %s\n", run, $1, $2}' "$work/$run"
done
awk '$1 == "status" {n[$2] += $3; all += $3}
     END {for (s in n) if (s < 200 || s > 299) printf "non-2xx                   %s x %s\n", s, n[s]
          printf "replies counted           %d\n", all}' "$work/wrk" "$work/wrk-peers"
printf 'VmRSS idle/start/middle/end/idle again  %s / %s / %s / %s / %s kB\n' \
  "$rss_idle" "$rss_start" "$rss_middle" "$rss_end" "$rss_after"
printf 'open descriptors          idle %s (%s), after the load %s (%s)\n' "$fds_idle" "$fd_kinds_idle" \
  "$fds_after" "$fd_kinds_after"
printf 'sign-ins                  %s\n' "${signed_in:-?}"
printf 'provinces                 %s created with success, %s in the table after (%s before): %s lost\n' \
  "${created:-?}" "$((provinces_after - provinces_before))" "$provinces_before" \
  "$((created - (provinces_after - provinces_before) > 0 ? created - (provinces_after - provinces_before) : 0))"
printf 'uploads                   %s stored with success, %s rows after (%s before): %s lost (%s objects removed)\n' \
  "${uploaded:-?}" "$((files_after - files_before))" "$files_before" \
  "$((uploaded - (files_after - files_before) > 0 ? uploaded - (files_after - files_before) : 0))" "$removed"
printf 'error log lines           %s\n' "$(grep -c '"level":"error"' "$log" || true)"
