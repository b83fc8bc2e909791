#!/usr/bin/env bash
# Upsert throughput of the storage writer against a bare SQLite loop; ends with the line
# "writer_vs_bare fresh=<ratio> conflict=<ratio>". Usage: bench/writer.sh [runs] (default 3).
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default)
fi
cmake --build "$build" --target storage_writer_bench
exec "$build/bench/storage_writer_bench" "${1:-3}"
