#!/usr/bin/env bash
# The /query benchmark of bench/http.sh on a PostgreSQL database: a 5,000,000-row stock-bars table
# (the service's own PostgreSQL layout) read whole through POST /query as CSV and as JSON with curl
# (to /dev/null), against psql's own "\copy (query) to '/dev/null' csv header" of the same query
# on the same server, best of RUNS each; and how much the service's resident memory grows while it
# answers them. A throwaway server (bench/lib/postgres_server.sh) holds the table for the run.
#
#   bench/http.sh --engine postgres [RUNS (3)]
#
# Ends with
#   http_pg query_csv_vs_psql=<x> query_json_vs_psql=<x> rss_growth_mb=<n>
# (the service's time for CSV and for JSON / psql's time for CSV; peak resident growth).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/processes.sh"
source "$root/bench/lib/postgres_server.sh"
build="${QV_BUILD_DIR:-$root/build}"
runs="${1:-3}"
rows=5000000
tickers=500

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default >/dev/null)
fi
cmake --build "$build" --target quorvane

work="$(mktemp -d)"
service_pid=""
cleanup() {
  stop "$service_pid"
  stop_postgres_server
  rm -rf "$work"
}
trap cleanup EXIT
start_postgres_server "$work"
psql_run() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -d "$pg_url" "$@"; }

echo "creating $rows bar rows of $tickers tickers ..."
# Prices with two decimals, VWAP with four, mostly whole volumes: minute bars of 500 tickers.
psql_run <<SQL
CREATE TABLE polygon_stock_bars (
  ticker text NOT NULL, timestamp_ms bigint NOT NULL, open double precision NOT NULL,
  high double precision NOT NULL, low double precision NOT NULL, close double precision NOT NULL,
  volume double precision NOT NULL, vwap double precision, transactions bigint,
  CONSTRAINT polygon_stock_bars_pkey PRIMARY KEY (ticker, timestamp_ms));
SELECT setseed(0.42) \\g /dev/null
INSERT INTO polygon_stock_bars
SELECT 'T' || (i % $tickers), 1700000000000 + (i / $tickers) * 60000,
  round(base, 2), round(base * 1.01, 2), round(base * 0.99, 2),
  round(base * (1 + (random()::numeric - 0.5) / 50), 2),
  CASE WHEN i % 10 = 0 THEN floor(random() * 1e9) / 100 ELSE floor(random() * 1e7) END,
  round(base * (1 + (random()::numeric - 0.5) / 100), 4), floor(random() * 5000)
FROM (SELECT i, (10 + floor(random() * 300000) / 100)::numeric AS base
      FROM generate_series(0, $rows - 1) i) s;
VACUUM ANALYZE polygon_stock_bars;
SQL

port="$(free_port)"
mkdir "$work/service"
# As in bench/http.sh: a provider that answers nothing, so that no run writes.
cat >"$work/service/quorvane-config.json" <<JSON
{
  "version": "1", "http_port": $port, "log_level": "info",
  "static_deliver_path": "", "documentation_website": "",
  "providers": [{"id": "polygon", "apiKey": "unused", "plan": "premium"}],
  "fetchers": [
    {"type": "tickerslist", "provider_id": "polygon", "indexes": [], "should_keep_updated": false,
     "metadata": {"specific_tickers": ["T7"], "maxItems": 0}},
    {"type": "stockbars", "provider_id": "polygon", "indexes": [], "should_keep_updated": false,
     "metadata": {"interval": "1Min", "duration": 2592000000}}
  ]
}
JSON
(cd "$work/service" && NO_COLOR=1 QUORVANE_POLYGON_BASE_URL=http://127.0.0.1:9 \
  QUORVANE_DATABASE_URL="$pg_url" exec "$build/quorvane" >"$work/service.out" 2>"$work/service.err") &
service_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 1 600); do
  curl -s -o /dev/null "$url/app/" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.err" "$work/service.out" >&2; exit 1; }
  sleep 0.05
done
echo "service pid $service_pid on $url; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"

sql="SELECT * FROM polygon_stock_bars LIMIT $rows"
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$service_pid/status"; }
best() { sort -g | head -n 1; }
query_over_http() {
  curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' \
    --data "{\"format\":\"$1\",\"sql\":\"$sql\"}" "$url/query"
}
psql_copy() {
  local t0 t1
  t0=$(date +%s%N)
  psql_run -c "\\copy ($sql) to '/dev/null' csv header"
  t1=$(date +%s%N)
  python3 -c 'import sys; print("%.3f" % ((int(sys.argv[2]) - int(sys.argv[1])) / 1e9))' "$t0" "$t1"
}

rss_before="$(status_kb VmRSS)"
echo 5 >"/proc/$service_pid/clear_refs"
declare -A http_best
psql_times=()
for format in csv json; do
  times=()
  for _ in $(seq 1 "$runs"); do
    read -r seconds bytes status < <(query_over_http "$format")
    [[ "$status" == 200 ]] || { echo "/query $format answered $status" >&2; exit 1; }
    times+=("$seconds")
    psql_times+=("$(psql_copy)")
  done
  http_best[$format]="$(printf '%s\n' "${times[@]}" | best)"
  echo "query $format: http ${times[*]} s; $bytes bytes"
done
psql_best="$(printf '%s\n' "${psql_times[@]}" | best)"
echo "psql \\copy csv: ${psql_times[*]} s"
peak_kb="$(status_kb VmHWM)"
rss_growth_mb=$(( (peak_kb - rss_before) / 1024 ))
(( rss_growth_mb < 0 )) && rss_growth_mb=0
echo "service resident: ${rss_before} kB before, peak ${peak_kb} kB during the answers"

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
echo "http_pg query_csv_vs_psql=$(ratio "${http_best[csv]}" "$psql_best")" \
     "query_json_vs_psql=$(ratio "${http_best[json]}" "$psql_best")" \
     "rss_growth_mb=$rss_growth_mb"
