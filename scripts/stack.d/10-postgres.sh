# PostgreSQL 15: a project-owned cluster run as the postgres user, on 127.0.0.1:5433.
# Sourced by scripts/stack with $root and $state set.
pg_bin=/usr/lib/postgresql/15/bin
pg_port=5433
as_pg() { runuser -u postgres -- "$@"; }
# The server runs as postgres, which must be able to reach the cluster's directory. When the
# checkout sits below a directory closed to other users, the cluster lives in a directory of
# its own under /var/tmp instead, named after the checkout.
pg_home="$state"
if ! as_pg test -x "$state"; then
  pg_home="/var/tmp/dealer-stack-$(printf '%s' "$root" | md5sum | cut -c1-12)"
  mkdir -p "$pg_home"
  chmod 755 "$pg_home"
fi
pg_data="$pg_home/pg"
pg_run="$pg_home/pg-run"

mkdir -p "$pg_run"
chown postgres:postgres "$pg_run"
if [ ! -f "$pg_data/PG_VERSION" ]; then
  mkdir -p "$pg_data"
  chown postgres:postgres "$pg_data"
  as_pg "$pg_bin/initdb" -D "$pg_data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >/dev/null
  cat >> "$pg_data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$pg_run'
max_connections = 200
shared_buffers = 256MB
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
fi
if ! as_pg "$pg_bin/pg_ctl" -D "$pg_data" status >/dev/null 2>&1; then
  as_pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_run/postgres.log" -w -t 600 start >/dev/null
fi
psql_pg() { as_pg psql -h "$pg_run" -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
if [ "$(psql_pg -c "SELECT 1 FROM pg_roles WHERE rolname = 'dealer'")" != "1" ]; then
  psql_pg -c "CREATE ROLE dealer LOGIN CREATEDB PASSWORD 'dealer'"
fi
for db in dealer dealer_test; do
  if [ "$(psql_pg -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" != "1" ]; then
    psql_pg -c "CREATE DATABASE $db OWNER dealer"
  fi
done
echo "stack: PostgreSQL on 127.0.0.1:$pg_port"
