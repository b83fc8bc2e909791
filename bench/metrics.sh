#!/usr/bin/env bash
# What monitoring costs: the real service ingests minute bars of N tickers from the fake provider
# into a fresh database, in rounds that alternate between no scraper and a scraper that reads
# "/metrics" 1,000 times (or more) spread over the ingest. Reports the scrape latencies and the
# ingest rate with scrapes against without (medians).
# Ends with the line "metrics scrape_p99_ms=<x> ingest_with_scrapes_vs_without=<x>".
#
# Usage: bench/metrics.sh [rounds (3)] [tickers (40)] [days of bars (120)]
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/fake_provider.sh"
build="${QV_BUILD_DIR:-$root/build}"
rounds="${1:-3}"
tickers="${2:-40}"
days="${3:-120}"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default)
fi
cmake --build "$build" --target quorvane fake_provider >/dev/null

work="$(mktemp -d)"
fake_pid=""
cleanup() {
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The fake stands for a provider on another machine: it yields the cores to the service.
FAKE_NICE=19 GLIBC_TUNABLES="glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456" \
  start_fake_provider "$build" "$work" --tickers "$tickers"
echo "fake provider: $base, $tickers tickers; minute bars of $days days; $rounds rounds each way"
python3 "$root/bench/metrics/scrape.py" "$build" "$base" "$work" "$rounds" "$days"
