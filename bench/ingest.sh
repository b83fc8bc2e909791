#!/usr/bin/env bash
# Ingest throughput of the stock-bars update: the fake provider (as a program) serves 1-minute
# bars of N tickers on a paid plan's lane; the service's update path stores them into a fresh
# database; in the same round the committed rows go through the StorageManager alone and through
# the writer's bare upsert loop (its ceiling), and a plain Python script does the same job against
# the same server. Rounds alternate
# between the C++ process and the Python one; medians are reported. Ends with the line
# "ingest vs_writer=<x> vs_python=<x> decode_vs_nlohmann=<x>".
#
# With --engine postgres the same update stores into a throwaway PostgreSQL 15 server through
# PgStorage instead (one COPY per page, straight into the table or, when the page meets stored
# rows, into a temporary table and a merge), and each round compares it
# with the best a client can do there: a bare COPY loop of the same committed rows, page by page,
# one transaction per page, no merge, straight into the same table created afresh (text and
# binary format; the faster one's median counts). The rounds alternate with the SQLite ingest of
# the same data. Ends with the line "ingest_pg vs_copy=<x> vs_sqlite=<x>".
#
# Usage: bench/ingest.sh [--engine sqlite|postgres] [rounds (3)] [tickers (40)] [days of bars (120)]
# QV_BUILD_DIR selects another configured build folder than build/; QV_FAKE_GZIP=on lets the fake
# gzip its answers to clients that accept it (default off: its compression costs CPU on the same
# cores that the measured path needs, and is no work of ours).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/fake_provider.sh"
source "$root/bench/lib/postgres_server.sh"
build="${QV_BUILD_DIR:-$root/build}"
engine=sqlite
if [[ "${1:-}" == --engine ]]; then
  engine="${2:?--engine needs sqlite or postgres}"
  shift 2
fi
[[ "$engine" == sqlite || "$engine" == postgres ]] ||
  { echo "unknown engine $engine: sqlite or postgres" >&2; exit 2; }
rounds="${1:-3}"
tickers="${2:-40}"
days="${3:-120}"
gzip="${QV_FAKE_GZIP:-off}"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default)
fi
targets=(fake_provider ingest_bench)
# The decode benchmark's folder may be newer than the build folder's configuration.
if ! grep -q 'kinds_decode_bench' "$build/build.ninja"; then cmake -S "$root" -B "$build" >/dev/null; fi
if grep -q 'kinds_decode_bench' "$build/build.ninja"; then targets+=(kinds_decode_bench); fi
cmake --build "$build" --target "${targets[@]}"

work="$(mktemp -d)"
fake_pid=""
cleanup() {
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  stop_postgres_server
  rm -rf "$work"
}
trap cleanup EXIT

# Each page of 50,000 bars is a fresh 5 MB body; with glibc's default thresholds it is mapped anew
# and faulted in page by page, which on this VM costs the fake three times its generation. Larger
# thresholds keep the memory between answers (the fake is not what is measured; both clients meet
# the same server).
GLIBC_TUNABLES="glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456" \
  start_fake_provider "$build" "$work" --tickers "$tickers" --gzip "$gzip"

load() { cut -d' ' -f1 /proc/loadavg; }
# CPU seconds the fake has used so far (user + system).
fake_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$fake_pid/stat"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
# "<rows per wall second>:<rows per CPU second of the measured process>" of one result line.
rates() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%s:%.0f\n", v["rows_per_s"], v["rows"] / v["cpu_seconds"] }'
}

echo "fake provider: $base, $tickers tickers, gzip $gzip; bars of $days days; $rounds rounds"

# What the fake itself can serve: the same walks with pages decoded and dropped, and the fake's
# own CPU time for them.
before="$(fake_cpu)"
fetch_line="$("$build/bench/ingest_bench" fetch-only "$base" "$work" "$days")"
after="$(fake_cpu)"
fetched="$(field rows <<<"$fetch_line")"
echo "$fetch_line load=$(load)"
python3 -c "import sys; r, c = float(sys.argv[1]), float(sys.argv[2]) - float(sys.argv[3]); \
print('fake served %.0f bars per CPU second (%.2f CPU s)' % (r / c, c))" "$fetched" "$after" "$before"

if [[ "$engine" == postgres ]]; then
  start_postgres_server "$work"
  echo "PostgreSQL: $("$pg_bin/postgres" --version), data in $pg_dir"
  pg=() writer_pg=() update_pg=() copy=() copy_binary=() sqlite=()
  pg_round() {
    local out
    out="$("$build/bench/ingest_bench" pg-round "$base" "$work" "$days" "$pg_url")"
    echo "$out" | sed "s/\$/ load=$(load)/"
    pg+=("$(grep '^ingest_pg ' <<<"$out" | rates)")
    writer_pg+=("$(grep '^writer_pg ' <<<"$out" | rates)")
    update_pg+=("$(grep '^writer_pg_update ' <<<"$out" | rates)")
    copy+=("$(grep '^copy ' <<<"$out" | rates)")
    copy_binary+=("$(grep '^copy_binary ' <<<"$out" | rates)")
  }
  sqlite_round() {
    local out
    out="$("$build/bench/ingest_bench" ingest-only "$base" "$work" "$days")"
    echo "$out load=$(load)"
    sqlite+=("$(grep '^ingest ' <<<"$out" | rates)")
  }
  for ((r = 1; r <= rounds; r++)); do
    echo "round $r"
    if ((r % 2 == 1)); then pg_round; sqlite_round; else sqlite_round; pg_round; fi
  done
  python3 - "${pg[*]}" "${writer_pg[*]}" "${update_pg[*]}" "${copy[*]}" "${copy_binary[*]}" \
            "${sqlite[*]}" <<'EOF'
import statistics, sys
series = [[float(item.split(":")[0]) for item in arg.split()] for arg in sys.argv[1:7]]
pg, writer, update, copy, binary, sqlite = series
m = {name: statistics.median(v) for name, v in
     (("pg", pg), ("writer", writer), ("update", update), ("copy", copy), ("binary", binary),
      ("sqlite", sqlite))}
print("median rows/s: ingest_pg %.0f, writer_pg alone %.0f (updating every row %.0f), copy text "
      "%.0f, copy binary %.0f, sqlite ingest %.0f"
      % (m["pg"], m["writer"], m["update"], m["copy"], m["binary"], m["sqlite"]))
best = max(m["copy"], m["binary"])
print("ingest_pg/writer alone %.3f, writer alone/best copy %.3f"
      % (m["pg"] / m["writer"], m["writer"] / best))
ratios = sorted(p / max(c, b) for p, c, b in zip(pg, copy, binary))
print("round ratios ingest_pg/best copy: min %.3f median %.3f max %.3f"
      % (ratios[0], statistics.median(ratios), ratios[-1]))
print("ingest_pg vs_copy=%.3f vs_sqlite=%.3f" % (m["pg"] / best, m["pg"] / m["sqlite"]))
EOF
  exit 0
fi

ingest=() writer=() bare=() python=()
cpp_round() {
  local out
  out="$("$build/bench/ingest_bench" round "$base" "$work" "$days")"
  echo "$out" | sed "s/\$/ load=$(load)/"
  ingest+=("$(grep '^ingest ' <<<"$out" | rates)")
  writer+=("$(grep '^writer ' <<<"$out" | rates)")
  bare+=("$(grep '^bare ' <<<"$out" | rates)")
}
python_round() {
  local out
  out="$(python3 "$root/bench/ingest/ingest_reference.py" "$base" "$work/reference.db" "$days")"
  echo "$out load=$(load)"
  python+=("$(rates <<<"$out")")
  rm -f "$work/reference.db" "$work/reference.db-wal" "$work/reference.db-shm"
}
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  if ((r % 2 == 1)); then cpp_round; python_round; else python_round; cpp_round; fi
done

decode="n/a"
if [[ -x "$build/bench/kinds_decode_bench" ]]; then
  decode_line="$("$build/bench/kinds_decode_bench" | tail -n 1)"
  echo "$decode_line"
  decode="$(sed -n 's/.*decode_vs_nlohmann=\([^ ]*\).*/\1/p' <<<"$decode_line")"
fi

python3 - "$decode" "${ingest[*]}" "${bare[*]}" "${python[*]}" "${writer[*]}" <<'EOF'
import statistics, sys
decode = sys.argv[1]
series = [[tuple(float(x) for x in item.split(":")) for item in arg.split()] for arg in sys.argv[2:6]]
ingest, bare, python, writer = ([wall for wall, _ in s] for s in series)
ingest_cpu, bare_cpu, python_cpu, _ = ([cpu for _, cpu in s] for s in series)
mi, mb, mp, mw = (statistics.median(v) for v in (ingest, bare, python, writer))
ci, cb, cp = (statistics.median(v) for v in (ingest_cpu, bare_cpu, python_cpu))
print("median rows/s: ingest %.0f, writer alone %.0f, bare loop %.0f, python %.0f"
      % (mi, mw, mb, mp))
print("ingest/writer alone %.3f, writer alone/bare loop %.3f" % (mi / mw, mw / mb))
print("median rows per CPU second of the measured process (the fake's not counted): ingest %.0f, "
      "bare loop %.0f, python %.0f; vs_writer=%.3f vs_python=%.2f" % (ci, cb, cp, ci / cb, ci / cp))
ratios = sorted(i / b for i, b in zip(ingest, bare))
print("round ratios ingest/bare: min %.3f median %.3f max %.3f"
      % (ratios[0], statistics.median(ratios), ratios[-1]))
print("ingest vs_writer=%.3f vs_python=%.2f decode_vs_nlohmann=%s" % (mi / mb, mi / mp, decode))
EOF
