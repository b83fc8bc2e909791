#!/usr/bin/env bash
# Fuzzes every fuzz target with libFuzzer (clang, ASan and UBSan: the `fuzz` preset), each for the
# given seconds, starting from its seed corpus under tests/fuzz/corpus/:
#   bench/fuzz.sh [seconds-per-target]      default 60
# New inputs the fuzzer finds stay in a temporary folder; an input that crashes a target is kept in
# build-fuzz/crashes/ (add it to the target's corpus once it is fixed). Ends with
#   fuzz targets=<n> execs=<n> crashes=<n>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
scripts/build fuzz --target fuzz_targets >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
crashes_dir=build-fuzz/crashes
mkdir -p "$crashes_dir"

targets=0 execs=0 crashes=0
for program in build-fuzz/fuzz/fuzz_*; do
  name="${program##*/fuzz_}"
  mkdir -p "$work/$name"
  log="$work/$name.log"
  status=0
  # The first folder receives what the run finds; the seeds are only read.
  "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes_dir/$name-" "$work/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1 ||
    status=$?
  ran=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  ran="${ran:-0}"
  targets=$((targets + 1))
  execs=$((execs + ran))
  if [ "$status" -ne 0 ]; then
    crashes=$((crashes + 1))
    echo "fuzz_$name: crashed (status $status); input kept in $crashes_dir/; its last lines:"
    grep -v '^#' "$log" | tail -30
  else
    echo "fuzz_$name: $ran runs, no crash"
  fi
done
echo "fuzz targets=$targets execs=$execs crashes=$crashes"
