#!/usr/bin/env bash
# Crash safety under SIGKILL. The service (as a program, in a fresh working folder) ingests from
# the fake provider a Polygon tickers list with a week of 1-minute bars and an Alpha Vantage list
# with daily bars, and is killed with SIGKILL at a random moment of every round, then started
# again on the same folder. Aggregates answers are slowed down during the rounds, so that the
# ingest spans many of them and the kills land in every stage: list swaps, bar pages, state rows.
# Every third round also switches the stock bars between 1-minute and 5-minute bars, which
# rebuilds their table: the service holds the rebuild for a random moment right before it empties
# the table (a test hook), and the kill lands just before, during or after the reset. Every fourth
# round one write of the stock bars fails (another test hook, as a write that meets a locked
# database fails), so the kill may land while that run fails or while the next one resumes.
# After each restart the database must pass PRAGMA integrity_check and hold no bar twice; after
# the last round the service runs until idle (on 5-minute bars), no bar of the fake's series may
# be missing, no series of any bars table may have a hole (a bar of the fake's between its first
# and last stored bar that is not stored) and no bar of the other interval may be left ("mixed").
# Ends with the line
# "killloop rounds=<n> integrity_ok=<n> duplicates=<n> lost=<n> holes=<n> mixed=<n>".
#
# Usage: bench/killloop.sh [rounds (100)] [tickers (20)] [latest kill moment in ms (2000)]
# QV_BUILD_DIR selects another configured build folder than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib/fake_provider.sh"
build="${QV_BUILD_DIR:-$root/build}"
rounds="${1:-100}"
tickers="${2:-20}"
latest_ms="${3:-2000}"
history_ms=$((7 * 86400000))
check="$root/bench/killloop/check.py"

if [[ ! -f "$build/build.ninja" ]]; then
  (cd "$root" && cmake --preset default)
fi
cmake --build "$build" --target quorvane fake_provider >/dev/null

work="$(mktemp -d)"
fake_pid=""
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then kill -9 "$service_pid" 2>/dev/null || true; fi
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_fake_provider "$build" "$work" --tickers "$tickers"

mkdir "$work/service"
# Writes the configuration with the Polygon stock bars at $1 ("1Min" or "5Min").
write_config() {
  cat >"$work/service/quorvane-config.json" <<JSON
{"version":"1","http_port":0,"log_level":"info","static_deliver_path":"","documentation_website":"",
 "providers":[{"id":"polygon","apiKey":"test-polygon-key","plan":"premium"},
              {"id":"alphavantage","apiKey":"test-av-key","plan":"premium"}],
 "fetchers":[
  {"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,
   "metadata":{"specific_tickers":[],"maxItems":0}},
  {"type":"stockbars","provider_id":"polygon","indexes":[["timestamp_ms"]],"should_keep_updated":true,
   "metadata":{"interval":"$1","duration":$history_ms}},
  {"type":"tickerslist","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,
   "metadata":{"specific_tickers":[],"maxItems":0}},
  {"type":"stockbars","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,
   "metadata":{"exchanges":[],"interval":"1Day","duration":$((30 * 86400000))}}]}
JSON
}
interval=1Min
write_config "$interval"

# Starts the service in the background, its output in service.log; $1, when given, is how many ms
# a rebuild holds before it empties its table, $2 which stock-bars write fails.
start_service() {
  (cd "$work/service" && NO_COLOR=1 QUORVANE_POLYGON_BASE_URL="$base" \
     QUORVANE_ALPHAVANTAGE_BASE_URL="$base" QUORVANE_TEST_HOLD_BEFORE_RESET_MS="${1:-}" \
     QUORVANE_TEST_FAIL_WRITE="${2:+polygon_stock_bars:$2}" \
     exec "$build/quorvane" >"$work/service.log" 2>&1) &
  service_pid=$!
}
# Waits (up to $2 seconds) for the service's log to contain $1.
wait_for_log() {
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$work/service.log" 2>/dev/null; do
    if ((SECONDS >= deadline)) || ! kill -0 "$service_pid" 2>/dev/null; then
      echo "no \"$1\" in the service log:" >&2; tail -n 20 "$work/service.log" >&2; exit 1
    fi
    sleep 0.02
  done
}

python3 "$check" fault "$base" '{"path":"/v2/aggs","kind":"slow","delay_ms":400,"times":0}'
echo "fake provider: $base, $tickers tickers; $rounds rounds, kills within ${latest_ms}ms"

integrity_ok=0 duplicates=0 interrupted_jobs=0 rebuild_kills=0 failed_writes=0
for round in $(seq 1 "$rounds"); do
  hold_ms="" fail_write=""
  ((round % 4 == 2)) && fail_write=$((1 + RANDOM % 6))
  if ((round % 3 == 0)); then
    [[ "$interval" == 1Min ]] && interval=5Min || interval=1Min
    write_config "$interval"
    hold_ms=$((1 + RANDOM % 400))
  fi
  start_service "$hold_ms" "$fail_write"
  wait_for_log "Controller running" 60
  if ((round > 1)); then
    # The restart has opened, and so recovered, the database that the kill left behind.
    read -r integrity dups < <(python3 "$check" integrity "$work/service/quorvane-database.db" |
                               sed 's/integrity=\([^ ]*\) duplicates=\(.*\)/\1 \2/')
    [[ "$integrity" == ok ]] && integrity_ok=$((integrity_ok + 1))
    duplicates=$((duplicates + dups))
  fi
  bars_start="sourceID=stockbarspolygon update reason="
  if [[ -n "$hold_ms" ]] && wait_for_log "$bars_start" 60 &&
     grep -qF "${bars_start}ConfigChanged" "$work/service.log"; then
    # Around the reset: within the hold, or up to 300 ms after it. (Switching back to the
    # interval whose rebuild never got past its reset rebuilds nothing.)
    wait_for_log "table=polygon_stock_bars holds " 60
    sleep "$(awk -v ms=$((RANDOM % (hold_ms + 300))) 'BEGIN { printf "%.3f", ms / 1000 }')"
    rebuild_kills=$((rebuild_kills + 1))
  else
    sleep "$(awk -v ms=$((RANDOM % (latest_ms + 1))) 'BEGIN { printf "%.3f", ms / 1000 }')"
  fi
  kill -9 "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  starts=$(grep -c '\[JOB\] start' "$work/service.log" || true)
  dones=$(grep -c '\[JOB\] done' "$work/service.log" || true)
  interrupted_jobs=$((interrupted_jobs + starts - dones))
  if grep -qF 'injected failure of write' "$work/service.log"; then
    failed_writes=$((failed_writes + 1))
  fi
done

# The last restart recovers the last kill's database, then runs on 5-minute bars until a status
# line reports no running job.
python3 "$check" clear "$base"
interval=5Min
write_config "$interval"
start_service
wait_for_log "Controller running" 60
read -r integrity dups < <(python3 "$check" integrity "$work/service/quorvane-database.db" |
                           sed 's/integrity=\([^ ]*\) duplicates=\(.*\)/\1 \2/')
[[ "$integrity" == ok ]] && integrity_ok=$((integrity_ok + 1))
duplicates=$((duplicates + dups))
wait_for_log "[Heartbeat] running_jobs=0 " 300
kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[[ $status -eq 0 ]] || { echo "service ended with status $status" >&2; exit 1; }

read -r lost bars < <(python3 "$check" lost "$work/service/quorvane-database.db" "$base" "$history_ms" 5 |
                      sed 's/lost=\([^ ]*\) bars=\(.*\)/\1 \2/')
mixed=$(python3 "$check" mixed "$work/service/quorvane-database.db" 5 | sed 's/mixed=//')
holes=$(python3 "$check" holes "$work/service/quorvane-database.db" "$base" 5 | sed 's/holes=//')
echo "jobs cut short by a kill: $interrupted_jobs (around a rebuild's reset: $rebuild_kills); rounds where a write failed: $failed_writes; bars stored: $bars"
echo "killloop rounds=$rounds integrity_ok=$integrity_ok duplicates=$duplicates lost=$lost holes=$holes mixed=$mixed"
