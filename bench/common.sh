# Shared by the benchmark scripts: build, start the peers and the server, parse wrk output.
# Sourced; sets $root, $base and $build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="http://127.0.0.1:8800"
build="${BUILD_DIR:-$root/build}"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-32}"

# The benchmarks write rows (provinces, sessions, users), so they use a database of their own,
# never the development one. The programs read config/toml/config.toml from a path fixed at
# build time: exec_with_bench_config runs one in a private mount namespace where a copy of
# that file naming the benchmark database is bound over it; no other process sees the copy.
bench_db="${BENCH_DB:-dealer_bench}"
bench_config="${TMPDIR:-/tmp}/dealer-bench-config.toml"
bench_dsn=""

# Creates the benchmark database when missing and writes the configuration copy; sets
# $bench_dsn. Needs PostgreSQL up (scripts/stack).
prepare_bench_db() {
  local config="$root/config/toml/config.toml" dev_dsn
  dev_dsn="$(awk '/^\[/ { s = $0 } s == "[db.postgres]" && /^dsn *=/ { sub(/^dsn *= *"/, ""); sub(/"$/, ""); print; exit }' "$config")"
  case "$dev_dsn" in
    *dbname=*) ;;
    *) echo "no dbname in the [db.postgres] dsn of $config" >&2; exit 1 ;;
  esac
  bench_dsn="$(sed -E "s/dbname=[^ ]*/dbname=$bench_db/" <<<"$dev_dsn")"
  if [ "$(psql "$dev_dsn" -qAt -c "SELECT 1 FROM pg_database WHERE datname = '$bench_db'")" != 1 ]; then
    psql "$dev_dsn" -q -v ON_ERROR_STOP=1 -c "CREATE DATABASE \"$bench_db\""
  fi
  awk -v dsn="$bench_dsn" '/^\[/ { s = $0 } s == "[db.postgres]" && /^dsn *=/ { $0 = "dsn = \"" dsn "\"" } { print }' \
    "$config" >"$bench_config"
  grep -qF "dbname=$bench_db" "$bench_config" || { echo "could not write $bench_config" >&2; exit 1; }
  unshare --mount --propagation private -- true 2>/dev/null ||
    { echo "the benchmarks need root to give the server its own configuration (unshare --mount)" >&2; exit 1; }
}

# Replaces the calling (sub)shell with `program args...` reading the benchmark configuration.
exec_with_bench_config() {
  exec unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$bench_config" "$root/config/toml/config.toml" "$@"
}

start_server() {
  # The server alone is built here; run scripts/setup once on a fresh machine. SERVER=<binary>
  # runs that one instead (another build, to compare), against the same peers and data.
  local server="${SERVER:-$build/server}"
  if [ -z "${SERVER:-}" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target server -j2 >/dev/null
  fi
  "$root/scripts/stack" >/dev/null
  prepare_bench_db
  # A benchmark may change its configuration copy first.
  if declare -F configure_bench >/dev/null; then configure_bench "$bench_config"; fi
  (cd "$root" && exec_with_bench_config "$server" >/tmp/bench-server.log 2>&1) &
  server_pid=$!
  trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    curl -fs "$base/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  exit 1
}

# CPU time (user + system, clock ticks) and context switches (voluntary and not, every thread)
# of process `pid` so far: "<ticks> <switches>".
process_counters() {
  local pid="$1"
  echo "$(awk '{print $14 + $15}' "/proc/$pid/stat")" \
    "$(cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}')"
}
# CPU time of the PostgreSQL server so far, in clock ticks: every live process, plus what the
# postmaster's ended children (backends of closed connections) used.
postgres_ticks() {
  local p
  for p in $(pgrep -x postgres); do awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat" 2>/dev/null; done |
    awk '{s += $1} END {print s + 0}'
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# Like measure, for the server started by start_server ($server_pid), and prints its cost per
# request as well: "<requests/s> <p99> <server CPU us> <switches> <PostgreSQL CPU us>".
measure_costs() {
  local url="$1" script="${2:-}" out before after pg_before pg_after requests
  read -r -a before < <(process_counters "$server_pid")
  pg_before=$(postgres_ticks)
  if [ -n "$script" ]; then
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency -s "$script" "$url")
  else
    out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$url")
  fi
  pg_after=$(postgres_ticks)
  read -r -a after < <(process_counters "$server_pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" -v p99="$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    -v n="$requests" -v t="$((after[0] - before[0]))" -v s="$((after[1] - before[1]))" -v pg="$((pg_after - pg_before))" \
    -v us="$tick_us" 'BEGIN {printf "%s %s %.0f %.2f %.0f\n", rps, p99, t * us / n, s / n, pg * us / n}'
}

# Adds a user level and the user "bench-writer" that benchmark articles are written by, when missing.
add_bench_writer() {
  psql "$bench_dsn" -qAt -v ON_ERROR_STOP=1 \
    -c "INSERT INTO user_levels (name, alias_name, level_number, is_active)
        SELECT 'Bench level', 'bench-level', 1, true WHERE NOT EXISTS (SELECT 1 FROM user_levels)" \
    -c "INSERT INTO users (username, email, fullname, user_level_id, user_role_id, status_id, is_active)
        SELECT 'bench-writer', 'bench@example.com', 'Bench Writer', 1, 1, 1, true
        WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = 'bench-writer')"
}

# The SQL statements the server started by start_server has run so far (its own counter).
statements_run() {
  curl -fs "$base/monitor?format=json" | sed -E 's/.*"statements":([0-9]+).*/\1/'
}
# The statements the server runs per request of `path`, over 50 requests made one after another
# once the requests an earlier wrk run left behind have ended (none in flight but the monitor's
# own read, which runs no statement); nothing else runs meanwhile.
statements_per_request() {
  local path="$1" count=50 before after
  until curl -fs "$base/monitor?format=json" | grep -q '"in_flight":1[,}]'; do sleep 0.2; done
  before=$(statements_run)
  for _ in $(seq "$count"); do curl -fs "$base$path" >/dev/null; done
  after=$(statements_run)
  echo "scale=1; ($after - $before) / $count" | bc -l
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

# Waits until migration (which runs after the listener starts) has made the tables named, e.g.
# wait_for_tables "users, user_levels".
wait_for_tables() {
  for _ in $(seq 100); do
    psql "$bench_dsn" -qAt -c "SELECT 1 FROM $1 LIMIT 0" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
}

# A request to the object store at `endpoint` with the development keys, its payload unsigned:
# store_request <endpoint> <method> <bucket path> [curl options...].
store_request() {
  local endpoint="$1" method="$2" path="$3"
  shift 3
  curl -fsS -o /dev/null -X "$method" --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "dealer-access-key:dealer-secret-key-for-development" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "http://$endpoint/$path" "$@"
}

# Removes every object of `bucket`, then the bucket, signed as the server signs with the
# object-store settings of $bench_config; prints how many objects were removed.
empty_bench_bucket() {
  local bucket="$1" removed=0 keys key
  store_setting() {
    awk -F'"' -v key="$1" '/^\[/ { s = $0 } s == "[objectstorage.miniostorage]" && $1 ~ "^" key " *= *$" { print $2 }' \
      "$bench_config"
  }
  store() {  # method path
    curl -fsS -X "$1" --aws-sigv4 "aws:amz:us-east-1:s3" --user "$(store_setting access-key-id):$(store_setting secret-access-key)" \
      -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
      "http://$(store_setting endpoint)/$bucket$2"
  }
  for _ in $(seq 100); do  # a listing holds at most 1,000 keys
    keys="$(store GET "" 2>/dev/null | grep -o '<Key>[^<]*</Key>' | sed -e 's/<Key>//' -e 's/<\/Key>//' || true)"
    [ -n "$keys" ] || break
    for key in $keys; do store DELETE "/$key" >/dev/null 2>&1 && removed=$((removed + 1)); done
  done
  store DELETE "" >/dev/null 2>&1 || true
  echo "$removed"
}
