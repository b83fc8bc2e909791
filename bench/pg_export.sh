#!/usr/bin/env bash
# PostgreSQL export benchmark: the service's export of the bar table as JSON and CSV, through
# COPY in binary and in text format and through single-row mode, against psql's own
# "\copy (query) to '/dev/null' csv header", on a throwaway PostgreSQL 15 cluster.
#
#   bench/pg_export.sh [BUILD_DIR] [RUNS] [ROWS]     (defaults: build, 3, 1000000)
#
# Builds what it needs, makes the cluster under BUILD_DIR/bench/pg_export (kept, with its rows,
# for the next run), starts it on a Unix socket only, and stops it at the end. As root the
# server runs as the "postgres" account, as PostgreSQL requires.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
runs="${2:-3}"
rows="${3:-1000000}"
bin=/usr/lib/postgresql/15/bin

if [ ! -f "$build_dir/build.ninja" ]; then
  if [ "$build_dir" = build ]; then
    cmake --preset default >/dev/null
  else
    echo "$build_dir is not configured" >&2
    exit 2
  fi
fi
cmake --build "$build_dir" --target pg_export_bench_driver

cluster="$(realpath "$build_dir")/bench/pg_export"
as_server=()
if [ "$(id -u)" = 0 ]; then as_server=(runuser -u postgres --); fi
if [ ! -f "$cluster/data/PG_VERSION" ]; then
  mkdir -p "$cluster"
  [ "$(id -u)" = 0 ] && chown postgres: "$cluster"
  "${as_server[@]}" "$bin/initdb" --pgdata="$cluster/data" --username=qv_bench --auth=trust \
    --encoding=UTF8 --locale=C >/dev/null
  cat >>"$cluster/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$cluster'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 256MB
max_wal_size = 4GB
CONF
fi
"${as_server[@]}" "$bin/pg_ctl" start --wait --pgdata="$cluster/data" --log="$cluster/server.log" \
  >/dev/null
trap '"${as_server[@]}" "$bin/pg_ctl" stop --mode=fast --wait --pgdata="$cluster/data" >/dev/null' EXIT
conninfo="host=$cluster dbname=postgres user=qv_bench"

have="$(psql -X -A -t -d "$conninfo" -c 'SELECT count(*) FROM polygon_stock_bars' 2>/dev/null || echo 0)"
if [ "$have" != "$rows" ]; then
  echo "creating $rows bar rows ..."
  # Prices with two decimals, VWAP with four, mostly whole volumes, 500 tickers of minute bars.
  psql -X -q -v ON_ERROR_STOP=1 -d "$conninfo" <<SQL
DROP TABLE IF EXISTS polygon_stock_bars;
CREATE TABLE polygon_stock_bars (
  ticker text NOT NULL, timestamp_ms bigint NOT NULL, open double precision NOT NULL,
  high double precision NOT NULL, low double precision NOT NULL, close double precision NOT NULL,
  volume double precision NOT NULL, vwap double precision, transactions bigint,
  PRIMARY KEY (ticker, timestamp_ms));
SELECT setseed(0.42) \\g /dev/null
INSERT INTO polygon_stock_bars
SELECT 'T' || (i % 500), 1700000000000 + (i / 500) * 60000,
  round(base, 2), round(base * 1.01, 2), round(base * 0.99, 2),
  round(base * (1 + (random()::numeric - 0.5) / 50), 2),
  CASE WHEN i % 10 = 0 THEN floor(random() * 1e9) / 100 ELSE floor(random() * 1e7) END,
  round(base * (1 + (random()::numeric - 0.5) / 100), 4), floor(random() * 5000)
FROM (SELECT i, (10 + floor(random() * 300000) / 100)::numeric AS base
      FROM generate_series(0, $rows - 1) i) s;
VACUUM ANALYZE polygon_stock_bars;
SQL
fi

python3 bench/export/compare_pg_export.py "$build_dir/bench/pg_export_bench_driver" "$conninfo" \
  "$runs"
