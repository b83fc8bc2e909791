#!/usr/bin/env bash
# A provider fault storm over the real service. The service runs one fetcher of every data kind
# against the fake provider, which breaks a share of all requests with faults drawn at random
# (429 with and without Retry-After, 5xx and gateway pages, resets, stalls, slow, truncated and
# malformed bodies, Alpha Vantage's rate-limit notices, repeated next-page links), while clients
# read /query, /chronological/, /standard/ and the live channel in a loop and a configuration
# change arrives every minute. When the time is up the storm ends, every fetcher must finish, and
# every table is compared with the fake's deterministic data (bench/storm/storm.py says how).
# Ends with the line
# "storm minutes=<n> requests=<n> faults=<n> crashes=<n> rss_first_min_mb=<n> rss_end_mb=<n>
#  rows_missing=<n> rows_duplicate=<n> rows_wrong=<n> integrity_ok=<0|1>".
#
# Usage: bench/storm.sh [minutes (10)] [share of requests broken (0.2)] [seed (1)] [tickers (16)]
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/fake_provider.sh"
build="${QV_BUILD_DIR:-$root/build}"
minutes="${1:-10}"
share="${2:-0.2}"
seed="${3:-1}"
tickers="${4:-16}"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default)
fi
cmake --build "$build" --target quorvane fake_provider >/dev/null

work="$(mktemp -d)"
fake_pid=""
cleanup() {
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  if [[ -z "${QV_KEEP_WORK:-}" ]]; then rm -rf "$work"; else echo "working folder kept: $work"; fi
}
trap cleanup EXIT

start_fake_provider "$build" "$work" --tickers "$tickers"
echo "fake provider: $base, $tickers tickers; storm of $minutes min breaking $share of the requests (seed $seed)"
python3 "$root/bench/storm/storm.py" "$build" "$base" "$work" "$minutes" "$share" "$seed"
