#!/usr/bin/env bash
# The service under a flood: 64 endless queries, 64 clients that never read their large answers
# and 10,000 idle connections (bench/flood/flood.py), while a probe asks /standard for one row
# every 50 ms and a WebSocket client times the runtime status on /ws. The service (as a program,
# in a fresh folder) keeps a tickers list from the fake provider and runs with its default limits.
# Ends with the line
#   flood probe_p99_ms=<x> ws_status_gap_max_s=<x> rss_peak_mb=<n> crashes=<n>
#
# Usage: bench/flood.sh [seconds (60)] [idle connections (10000)]
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/processes.sh"
source "$root/bench/lib/fake_provider.sh"
build="${QV_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
idle="${2:-10000}"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default >/dev/null)
fi
cmake --build "$build" --target quorvane fake_provider >/dev/null

# The idle connections need descriptors on the flooding side too.
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
fake_pid="" service_pid=""
cleanup() {
  stop "$service_pid"
  stop "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_fake_provider "$build" "$work" --tickers 200
port="$(free_port)"
mkdir "$work/service"
cat >"$work/service/quorvane-config.json" <<JSON
{"version":"1","http_port":$port,"log_level":"info","static_deliver_path":"","documentation_website":"",
 "providers":[{"id":"polygon","apiKey":"test-polygon-key","plan":"premium"}],
 "fetchers":[{"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,
              "metadata":{"specific_tickers":[],"maxItems":0}}]}
JSON
(cd "$work/service" && NO_COLOR=1 QUORVANE_POLYGON_BASE_URL="$base" \
   exec "$build/quorvane" >"$work/service.log" 2>&1) &
service_pid=$!
for _ in $(seq 1 200); do
  grep -qF "[JOB] done tickerslistpolygon" "$work/service.log" 2>/dev/null && break
  sleep 0.1
done
grep -qF "[JOB] done tickerslistpolygon" "$work/service.log" ||
  { echo "the service did not fill its list:" >&2; tail -n 20 "$work/service.log" >&2; exit 1; }

python3 "$root/bench/flood/flood.py" "http://127.0.0.1:$port" "$service_pid" "$seconds" "$idle" |
  tee "$work/flood.out"
echo "service log lines about refused connections: $(grep -c 'HTTP connection refused' "$work/service.log" || true)"
if kill -0 "$service_pid" 2>/dev/null; then
  kill -INT "$service_pid"
  status=0
  wait "$service_pid" || status=$?
  service_pid=""
  echo "service stopped with status $status"
fi
