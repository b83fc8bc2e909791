# Sourced by the benchmark scripts. start_postgres_server WORK starts a throwaway PostgreSQL 15
# server in WORK/pg (initdb, pg_ctl; reachable only over a Unix socket in that folder), creates
# the database "quorvane", and sets pg_url to its libpq connection string and pg_bin to the
# server's programs. Durability stays as PostgreSQL ships it (fsync and synchronous commit on),
# so figures are those of a real server. stop_postgres_server stops it. PostgreSQL refuses to run
# as root: as root the server runs as the "postgres" account (or "nobody"), through setpriv.
pg_bin=/usr/lib/postgresql/15/bin

pg_as_owner() {
  if [[ "$(id -u)" -eq 0 ]]; then
    local account=postgres
    id "$account" >/dev/null 2>&1 || account=nobody
    setpriv --reuid="$(id -u "$account")" --regid="$(id -g "$account")" --clear-groups -- "$@"
  else
    "$@"
  fi
}

start_postgres_server() {
  local work="$1"
  pg_dir="$work/pg"
  mkdir -p "$pg_dir"
  if [[ "$(id -u)" -eq 0 ]]; then
    local account=postgres
    id "$account" >/dev/null 2>&1 || account=nobody
    chown "$account" "$pg_dir"
    chmod 755 "$work"
  fi
  pg_as_owner "$pg_bin/initdb" --pgdata="$pg_dir/data" --username=qv_admin --auth=trust \
    --encoding=UTF8 --locale=C --no-instructions >"$work/initdb.log" 2>&1 ||
    { cat "$work/initdb.log" >&2; return 1; }
  cat >>"$pg_dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$pg_dir'
port = 5432
shared_buffers = 256MB
max_wal_size = 4GB
max_connections = 40
logging_collector = off
CONF
  pg_as_owner "$pg_bin/pg_ctl" start --wait --timeout=60 --pgdata="$pg_dir/data" \
    --log="$pg_dir/server.log" >/dev/null || { cat "$pg_dir/server.log" >&2; return 1; }
  "$pg_bin/psql" -X -q -h "$pg_dir" -U qv_admin -d postgres -c "CREATE DATABASE quorvane" >/dev/null
  pg_url="host=$pg_dir port=5432 dbname=quorvane user=qv_admin"
}

stop_postgres_server() {
  [[ -n "${pg_dir:-}" && -d "$pg_dir/data" ]] || return 0
  pg_as_owner "$pg_bin/pg_ctl" stop --mode=fast --wait --pgdata="$pg_dir/data" >/dev/null 2>&1 || true
}
