#!/usr/bin/env bash
# Plain against time-partitioned bars tables on PostgreSQL: what monthly range partitions on
# timestamp_ms cost and give for the statements the service and its readers run. Both tables have
# the service's layout and primary key (ticker, timestamp_ms); the partitioned one has a partition
# per 30 days. The data: <tickers> tickers of 1-minute bars over <days> days (every minute, so
# tickers * days * 1440 rows), generated on the server.
#
# Measured, best of three where a statement is repeated:
#   load        the rows merged in (INSERT ... SELECT ... ON CONFLICT DO UPDATE, the writer's merge)
#   size        pg_total_relation_size per row (heap, primary key, TOAST)
#   chrono      one ticker's latest 1,000 bars by time range, as /chronological reads them
#   jobs        the latest bar of every ticker, as job generation asks (one seek per ticker)
#   newest      the latest bar of the whole table, as the status asks (a walk over the tickers)
#   retention   the oldest 30 days removed: DELETE on the plain table, DROP of a partition
#
# Usage: bench/postgres/partitioning.sh [tickers (200)] [days (180)]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/postgres_server.sh"
tickers="${1:-200}"
days="${2:-180}"

work="$(mktemp -d)"
cleanup() { stop_postgres_server; rm -rf "$work"; }
trap cleanup EXIT
start_postgres_server "$work"
psql_run() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -U qv_admin -d quorvane "$@"; }

day_ms=86400000
end_ms=1765000000000
start_ms=$((end_ms - days * day_ms))
rows=$((tickers * days * 1440))
echo "partitioning: $tickers tickers x $days days of minute bars = $rows rows"

columns="ticker text NOT NULL, timestamp_ms bigint NOT NULL, open double precision NOT NULL,
  high double precision NOT NULL, low double precision NOT NULL, close double precision NOT NULL,
  volume double precision NOT NULL, vwap double precision, transactions bigint"
psql_run <<SQL
CREATE TABLE plain ($columns, PRIMARY KEY (ticker, timestamp_ms));
CREATE TABLE parted ($columns, PRIMARY KEY (ticker, timestamp_ms)) PARTITION BY RANGE (timestamp_ms);
DO \$\$
DECLARE p int;
BEGIN
  FOR p IN 0..($days / 30) LOOP
    EXECUTE format('CREATE TABLE parted_%s PARTITION OF parted FOR VALUES FROM (%s) TO (%s)',
                   p, $start_ms + p::bigint * 30 * $day_ms, $start_ms + (p::bigint + 1) * 30 * $day_ms);
  END LOOP;
END \$\$;
CREATE UNLOGGED TABLE source AS
  SELECT 'T' || t AS ticker, $start_ms + m::bigint * 60000 AS timestamp_ms,
         100.0 + (m % 97) AS open, 101.0 + (m % 89) AS high, 99.0 + (m % 83) AS low,
         100.5 + (m % 79) AS close, 1000.0 + m % 1000 AS volume, 100.2 AS vwap, m % 500 AS transactions
  FROM generate_series(1, $tickers) t, generate_series(0, $days * 1440 - 1) m;
SQL

# Server-side milliseconds of one statement (psql's \timing, without the client's start).
timed() {
  local table="$1" sql="$2"
  psql_run -c '\timing on' -c "${sql//@T@/$table}" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' |
    tail -n 1 | awk '{ printf "%.1f", $1 }'
}
best_of_3() {
  local best=""
  for _ in 1 2 3; do
    local ms
    ms="$(timed "$1" "$2")"
    if [[ -z "$best" ]] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$ms"; fi
  done
  echo "$best"
}

merge="INSERT INTO @T@ SELECT * FROM source ON CONFLICT (ticker, timestamp_ms) DO UPDATE SET
  open = EXCLUDED.open, high = EXCLUDED.high, low = EXCLUDED.low, close = EXCLUDED.close,
  volume = EXCLUDED.volume, vwap = EXCLUDED.vwap, transactions = EXCLUDED.transactions"
chrono="SELECT * FROM @T@ WHERE ticker = 'T7' AND timestamp_ms BETWEEN $((end_ms - 1000 * 60000)) AND $end_ms ORDER BY timestamp_ms"
jobs="SELECT (SELECT max(timestamp_ms) FROM @T@ WHERE ticker = s) FROM unnest(ARRAY(SELECT 'T' || t FROM generate_series(1, $tickers) t)) s"
newest="WITH RECURSIVE specifiers(s) AS (SELECT (SELECT min(ticker) FROM @T@) UNION ALL SELECT (SELECT min(ticker) FROM @T@ WHERE ticker > specifiers.s) FROM specifiers WHERE specifiers.s IS NOT NULL) SELECT max((SELECT max(timestamp_ms) FROM @T@ WHERE ticker = specifiers.s)) FROM specifiers"

for table in plain parted; do
  load_ms="$(timed "$table" "$merge")"
  psql_run -c "VACUUM (ANALYZE) $table" >/dev/null
  bytes="$(psql_run -Atc "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c WHERE c.relkind = 'r' AND (c.relname = '$table' OR c.relname LIKE '${table}\_%')")"
  chrono_ms="$(best_of_3 "$table" "$chrono")"
  jobs_ms="$(best_of_3 "$table" "$jobs")"
  newest_ms="$(best_of_3 "$table" "$newest")"
  if [[ "$table" == plain ]]; then
    retention_ms="$(timed "$table" "DELETE FROM @T@ WHERE timestamp_ms < $((start_ms + 30 * day_ms))")"
  else
    retention_ms="$(timed "$table" "DROP TABLE parted_0")"
  fi
  load_rate="$(awk -v r="$rows" -v ms="$load_ms" 'BEGIN { printf "%.0f", r * 1000 / ms }')"
  echo "$table load_rows_per_s=$load_rate bytes_per_row=$((bytes / rows)) chrono_ms=$chrono_ms jobs_ms=$jobs_ms newest_ms=$newest_ms retention_ms=$retention_ms"
done
