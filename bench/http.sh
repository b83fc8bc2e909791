#!/usr/bin/env bash
# HTTP benchmark of the service's read paths, over loopback against the real binary:
#  (a) a 5,000,000-row stock-bars table read whole through POST /query as CSV and as JSON with curl
#      (to /dev/null), against the export library's own in-process time for the same query, best
#      of RUNS each; and how much the service's resident memory grows while it answers them;
#  (b) the latest 100 bars of one series from GET /chronological/ under 64 connections with wrk
#      (-t2 -c64 -d20s --latency), against a plain Python standard-library server
#      (bench/http/chrono_reference.py) answering the same request with the same JSON bytes.
#
#   bench/http.sh [RUNS (3)]
#   bench/http.sh --engine postgres [RUNS (3)]   (a) only, on PostgreSQL: bench/http/pg_query.sh
#
# QV_BUILD_DIR selects another configured build folder than build/. The table is generated once,
# straight into SQLite with the service's own schema, under BUILD/bench/http-service/, and reused. Ends with
#   http query_csv_vs_library=<x> query_json_vs_library=<x> rss_growth_mb=<n> chrono_rps_vs_python=<x> chrono_p99_ms=<x>
# (HTTP time / library time; peak resident growth of the service during (a); requests per second
# of the service / of the Python server; the service's 99th-percentile latency).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${1:-}" == --engine ]]; then
  case "${2:-}" in
    postgres) shift 2; exec "$root/bench/http/pg_query.sh" "$@" ;;
    sqlite) shift 2 ;;
    *) echo "unknown engine: ${2:-} (sqlite or postgres)" >&2; exit 2 ;;
  esac
fi
source "$root/bench/lib/processes.sh"
build="${QV_BUILD_DIR:-$root/build}"
runs="${1:-3}"
rows=5000000
tickers=500
wrk_seconds="${QV_WRK_SECONDS:-20}"

if ! command -v wrk >/dev/null; then
  sudo=""
  if [[ "$(id -u)" -ne 0 ]]; then sudo="sudo"; fi
  echo "Installing: wrk"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi
if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default >/dev/null)
fi
# The benchmark's own folder may be newer than the build folder's configuration.
if ! grep -q 'http_bench_driver' "$build/build.ninja"; then cmake -S "$root" -B "$build" >/dev/null; fi
cmake --build "$build" --target quorvane http_bench_driver

driver="$build/bench/http_bench_driver"
folder="$build/bench/http-service"
database="$folder/quorvane-database.db"
mkdir -p "$folder"

table_rows() { sqlite3 -readonly "$database" 'SELECT count(*) FROM polygon_stock_bars' 2>/dev/null || true; }
if [[ "$(table_rows)" != "$rows" ]]; then
  echo "creating $rows bar rows of $tickers tickers in $database ..."
  rm -f "$database" "$database-wal" "$database-shm"
  "$driver" make-db "$database" "$rows" "$tickers" >/dev/null
fi
last_ms="$(sqlite3 -readonly "$database" "SELECT max(timestamp_ms) FROM polygon_stock_bars WHERE ticker = 'T7'")"

work="$(mktemp -d)"
service_pid="" python_pid=""
cleanup() {
  stop "$service_pid"
  stop "$python_pid"
  rm -rf "$work"
}
trap cleanup EXIT
port="$(free_port)"
# A valid configuration whose provider answers nothing (a closed loopback port): the bars fetcher
# is registered, so the endpoints serve its table, but no run ever reaches the provider and writes.
cat >"$folder/quorvane-config.json" <<JSON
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
(cd "$folder" && NO_COLOR=1 QUORVANE_POLYGON_BASE_URL=http://127.0.0.1:9 \
  exec "$build/quorvane" >"$work/service.out" 2>"$work/service.err") &
service_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 1 600); do
  curl -s -o /dev/null "$url/app/" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.err" >&2; exit 1; }
  sleep 0.05
done
curl -s -o /dev/null "$url/app/" || { echo "the service does not answer on $url" >&2; exit 1; }

echo "service pid $service_pid on $url; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"

# --- (a) the whole table through /query ------------------------------------------------------
# The query carries its own LIMIT, so the service runs exactly this text (no row cap wrapper).
sql="SELECT * FROM polygon_stock_bars LIMIT $rows"
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$service_pid/status"; }
best() { sort -g | head -n 1; }

# "<seconds> <bytes> <status>" of one POST /query.
query_over_http() {
  curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' \
    -H 'Content-Type: application/json' \
    --data "{\"format\":\"$1\",\"sql\":\"$sql\"}" "$url/query"
}

rss_before="$(status_kb VmRSS)"
# VmHWM restarts from the current resident size, so its value afterwards is the peak of (a).
hwm_reset=1
echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || hwm_reset=0
# Sampled as well, for kernels that refuse the reset.
(peak=0; while kill -0 "$service_pid" 2>/dev/null && [[ ! -f "$work/stop-sampling" ]]; do
   now="$(status_kb VmRSS)"; (( ${now:-0} > peak )) && peak="$now"; echo "$peak" >"$work/rss-peak"
   sleep 0.02
 done) &
sampler=$!

# CPU seconds the service has used so far (user + system).
service_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$service_pid/stat"; }

declare -A http_best library_best
for format in csv json; do
  http_times=() library_times=() service_cpus=() library_cpus=()
  library_bytes=""
  for _ in $(seq 1 "$runs"); do
    cpu_before="$(service_cpu)"
    read -r seconds bytes status < <(query_over_http "$format")
    service_cpus+=("$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) - float(sys.argv[2])))' "$(service_cpu)" "$cpu_before")")
    [[ "$status" == 200 ]] || { echo "/query $format answered $status" >&2; exit 1; }
    http_times+=("$seconds")
    read -r lib_seconds library_bytes lib_cpu < <("$driver" library "$format" "$database" "$sql")
    library_times+=("$lib_seconds")
    library_cpus+=("$lib_cpu")
    [[ "$bytes" == "$library_bytes" ]] ||
      { echo "/query $format sent $bytes bytes, the library renders $library_bytes" >&2; exit 1; }
  done
  http_best[$format]="$(printf '%s\n' "${http_times[@]}" | best)"
  library_best[$format]="$(printf '%s\n' "${library_times[@]}" | best)"
  echo "query $format: http ${http_times[*]} s (service CPU ${service_cpus[*]} s);" \
       "library ${library_times[*]} s (CPU ${library_cpus[*]} s); $library_bytes bytes"
done
touch "$work/stop-sampling"
wait "$sampler" 2>/dev/null || true
if (( hwm_reset )); then peak_kb="$(status_kb VmHWM)"; else peak_kb="$(cat "$work/rss-peak")"; fi
rss_growth_mb=$(( (peak_kb - rss_before) / 1024 ))
(( rss_growth_mb < 0 )) && rss_growth_mb=0
echo "service resident: ${rss_before} kB before, peak ${peak_kb} kB during the answers" \
     "($( ((hwm_reset)) && echo VmHWM || echo sampled))"

# --- (b) one series under load ---------------------------------------------------------------
(cd "$work" && exec python3 "$root/bench/http/chrono_reference.py" "$database" >python.out 2>python.err) &
python_pid=$!
for _ in $(seq 1 200); do [[ -s "$work/python.out" ]] && break; sleep 0.05; done
python_url="http://127.0.0.1:$(head -n 1 "$work/python.out")"

from_ms=$(( last_ms - 99 * 60000 ))
series="/chronological/stockbarspolygon/T7?format=json&from_when=$from_ms&to_when=$last_ms"
curl -sf "$url$series" >"$work/service.json"
curl -sf "$python_url$series" >"$work/python.json"
cmp -s "$work/service.json" "$work/python.json" ||
  { echo "the Python server's answer differs from the service's" >&2; exit 1; }
count="$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/service.json")"
echo "series request: $count rows, $(stat -c %s "$work/service.json") bytes, same bytes from both"

# "<requests per second> <p99 in ms>" of one wrk run; fails on errors or non-2xx answers.
load_test() {
  local out
  out="$(wrk -t2 -c64 -d"${wrk_seconds}s" --latency "$1$series")"
  echo "$out" | sed 's/^/    /' >&2
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw error answers" >&2; exit 1; fi
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : (unit == "m") ? v * 60000 : v
    }
    END { printf "%s %.2f\n", rps, p99 }' <<<"$out"
}
echo "wrk on the service:"
read -r service_rps service_p99 < <(load_test "$url")
echo "wrk on the Python server:"
read -r python_rps python_p99 < <(load_test "$python_url")
echo "chronological: service $service_rps req/s p99 $service_p99 ms;" \
     "python $python_rps req/s p99 $python_p99 ms"

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
echo "http query_csv_vs_library=$(ratio "${http_best[csv]}" "${library_best[csv]}")" \
     "query_json_vs_library=$(ratio "${http_best[json]}" "${library_best[json]}")" \
     "rss_growth_mb=$rss_growth_mb" \
     "chrono_rps_vs_python=$(ratio "$service_rps" "$python_rps")" \
     "chrono_p99_ms=$service_p99"
