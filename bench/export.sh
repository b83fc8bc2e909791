#!/usr/bin/env bash
# Export benchmark: the export library's CSV and JSON renderers against the bare SQLite step loop
# and the sqlite3 shell's own CSV and JSON modes, over 5,000,000 bar rows in one database file.
#
#   bench/export.sh [BUILD_DIR] [RUNS]     (defaults: build, 3)
#
# Builds what it needs (configuring build/ with the default preset when it is not configured),
# creates the database once under BUILD_DIR/bench/, and ends with the line
#   export csv_vs_sqlite3=<x> json_vs_sqlite3=<x> csv_vs_floor=<x> json_vs_floor=<x>
# (how many times faster than the sqlite3 shell; how many times slower than the step loop).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
runs="${2:-3}"
rows=5000000

if [ ! -f "$build_dir/build.ninja" ]; then
  if [ "$build_dir" = build ]; then
    cmake --preset default >/dev/null
  else
    echo "$build_dir is not configured" >&2
    exit 2
  fi
fi
cmake --build "$build_dir" --target export_bench_driver qv_export

database="$build_dir/bench/export_bench.db"
if [ ! -f "$database" ] || [ "$(sqlite3 "$database" 'SELECT count(*) FROM polygon_stock_bars' 2>/dev/null)" != "$rows" ]; then
  echo "creating $rows bar rows in $database ..."
  rm -f "$database" "$database-wal" "$database-shm"
  mkdir -p "$(dirname "$database")"
  # Prices with two decimals, VWAP with four, mostly whole volumes, 500 tickers of minute bars.
  sqlite3 "$database" <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE polygon_stock_bars (
  id INTEGER PRIMARY KEY, ticker TEXT NOT NULL, timestamp_ms INTEGER NOT NULL,
  open REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, close REAL NOT NULL,
  volume REAL NOT NULL, vwap REAL, transactions INTEGER);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1),
  p(i, base) AS (SELECT i, 10 + abs(random() % 300000) / 100.0 FROM n)
INSERT INTO polygon_stock_bars (ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions)
SELECT 'T' || (i % 500), 1700000000000 + (i / 500) * 60000,
  round(base, 2), round(base * 1.01, 2), round(base * 0.99, 2), round(base * (1 + (random() % 100) / 10000.0), 2),
  CASE WHEN i % 10 = 0 THEN abs(random() % 10000000) / 100.0 ELSE abs(random() % 10000000) END,
  round(base * (1 + (random() % 100) / 20000.0), 4), abs(random() % 5000)
FROM p;
COMMIT;
SQL
fi

python3 bench/export/compare_export.py "$build_dir/bench/export_bench_driver" "$database" "$runs"
