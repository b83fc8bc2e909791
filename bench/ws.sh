#!/usr/bin/env bash
# What a watching GUI costs the service: the real binary ingests 1-minute bars of N tickers from
# the fake provider (as bench/ingest.sh does, here through the whole service) at log level
# "trace", so every HTTP call and database write is logged and goes out on the live channel;
# rounds alternate between no client and a client (bench/ws/ws_bench_client) that stays
# connected to "/ws" and reads everything. Medians are reported. Ends with the line
#   ws ingest_with_client_vs_without=<x> log_lines_per_s=<n> dropped_clients=<n>
# (bars per second of the bars run with the client / without it; console lines per second the
# client received; how often the service dropped it over all rounds).
#
# Usage: bench/ws.sh [rounds (3)] [tickers (100)] [days of bars (10)]
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/processes.sh"
source "$root/bench/lib/fake_provider.sh"
build="${QV_BUILD_DIR:-$root/build}"
rounds="${1:-3}"
tickers="${2:-100}"
days="${3:-10}"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default >/dev/null)
fi
# The benchmark's own folder may be newer than the build folder's configuration.
if ! grep -q 'ws_bench_client' "$build/build.ninja"; then cmake -S "$root" -B "$build" >/dev/null; fi
cmake --build "$build" --target quorvane fake_provider ws_bench_client

work="$(mktemp -d)"
fake_pid="" service_pid="" client_pid=""
cleanup() {
  stop "$client_pid"
  stop "$service_pid"
  stop "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT

GLIBC_TUNABLES="glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456" \
  start_fake_provider "$build" "$work" --tickers "$tickers" --gzip off
echo "fake provider: $base, $tickers tickers; 1-minute bars of $days days; $rounds rounds"

wait_for() {  # FILE TEXT SECONDS
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    if ((SECONDS > deadline)) || ! kill -0 "$service_pid" 2>/dev/null; then
      echo "no \"$2\" in $1" >&2
      tail -n 20 "$1" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# One round; sets `result` to "<bars per second of the bars run> <rows> <seconds> <client line>".
round() {
  local with_client="$1" dir="$work/round" port
  rm -rf "$dir"
  mkdir -p "$dir"
  port="$(free_port)"
  cat >"$dir/quorvane-config.json" <<JSON
{
  "version": "1", "http_port": $port, "log_level": "trace",
  "static_deliver_path": "", "documentation_website": "",
  "providers": [{"id": "polygon", "apiKey": "test-polygon-key", "plan": "premium"}],
  "fetchers": [
    {"type": "tickerslist", "provider_id": "polygon", "indexes": [], "should_keep_updated": true,
     "metadata": {"specific_tickers": [], "maxItems": 0}},
    {"type": "stockbars", "provider_id": "polygon", "indexes": [], "should_keep_updated": true,
     "metadata": {"interval": "1Min", "duration": $((days * 86400000))}}
  ]
}
JSON
  (cd "$dir" && NO_COLOR=1 QUORVANE_POLYGON_BASE_URL="$base" exec "$build/quorvane" \
    >"$dir/service.out" 2>"$dir/service.err") &
  service_pid=$!
  wait_for "$dir/service.out" "Visit App at" 30
  if [[ "$with_client" == yes ]]; then
    "$build/bench/ws_bench_client" "$port" >"$dir/client.out" &
    client_pid=$!
  fi
  wait_for "$dir/service.out" "[JOB] done stockbarspolygon in " 600
  local client=""
  if [[ -n "$client_pid" ]]; then
    stop "$client_pid"
    client_pid=""
    client="$(cat "$dir/client.out")"
  fi
  stop "$service_pid"
  service_pid=""
  local rows
  rows="$(sqlite3 -readonly "$dir/quorvane-database.db" 'SELECT count(*) FROM polygon_stock_bars')"
  # The run's duration as the service logs it ("1m2.5s", "812.3ms", ...).
  result="$(python3 - "$rows" "$(grep -o '\[JOB\] done stockbarspolygon in [^ ]*' "$dir/service.out")" <<'PY'
import re, sys
rows, line = int(sys.argv[1]), sys.argv[2]
units = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "ns": 1e-9}
text = line.rsplit(" ", 1)[1]
seconds = sum(float(v) * units[u] for v, u in re.findall(r"([0-9.]+)(h|ms|us|µs|ns|m|s)", text))
print("%.0f %d %.3f" % (rows / seconds, rows, seconds))
PY
)"
  result="$result $client"
}

without=() with=() lines_per_s=() dropped=0
for ((r = 1; r <= rounds; r++)); do
  order=(no yes)
  if ((r % 2 == 0)); then order=(yes no); fi
  for variant in "${order[@]}"; do
    round "$variant"
    out="$result"
    echo "round $r client=$variant: bars_per_s rows seconds = $out"
    rate="${out%% *}"
    if [[ "$variant" == yes ]]; then
      with+=("$rate")
      lines="$(sed -n 's/.* log_lines=\([0-9]*\).*/\1/p' <<<"$out")"
      secs="$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$out")"
      drops="$(sed -n 's/.* dropped=\([0-9]*\).*/\1/p' <<<"$out")"
      lines_per_s+=("$(python3 -c "import sys; print(round(float(sys.argv[1]) / max(float(sys.argv[2]), 1e-9)))" "${lines:-0}" "${secs:-0}")")
      dropped=$((dropped + ${drops:-0}))
    else
      without+=("$rate")
    fi
  done
done

python3 - "${without[*]}" "${with[*]}" "${lines_per_s[*]}" "$dropped" <<'PY'
import statistics, sys
without, with_client, lines = ([float(x) for x in arg.split()] for arg in sys.argv[1:4])
mw, mc = statistics.median(without), statistics.median(with_client)
print("median bars/s: without a client %.0f, with a client %.0f" % (mw, mc))
print("ws ingest_with_client_vs_without=%.3f log_lines_per_s=%d dropped_clients=%s"
      % (mc / mw, statistics.median(lines), sys.argv[4]))
PY
