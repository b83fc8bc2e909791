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
# The other rounds take turns at these moments (the helper check.py watches the log and sends
# the kill within a millisecond or two of the line it waits for, then a random delay):
#   index build  a new configuration over the live channel (/ws) gives the stock bars another
#                list of indexes ([["timestamp_ms"]], [["timestamp_ms"],["close"]] or []); the
#                kill lands 0-80 ms after "[IDX] creating index" / "[IDX] dropping index";
#   vacuum       POST /vacuum on the service's HTTP port (the configuration asks for port 0; the
#                port is read from /proc), killed 0-100 ms after "[VACUUM] Starting";
#   config save  a new configuration over the live channel that rebuilds nothing (the daily
#                bars' duration, or the log level while they are not configured), killed 0-25 ms
#                after it is sent, around the save (temporary file, fsync, rename);
#   table drop   a configuration without the Alpha Vantage daily bars, killed 0-20 ms after the
#                service takes it in, around the drop of their table and state row; the next
#                such round adds them back (killed at a random moment while they fill again);
#   random       any moment up to the latest kill moment.
# After every kill that followed a new configuration, quorvane-config.json must parse and hold
# exactly the old or the new configuration (compared as parsed, since the service writes its own
# layout): anything else counts as "config_torn". The state the script keeps follows the version
# the file holds, which the next start takes in. After each restart the database must pass
# PRAGMA integrity_check and hold no bar twice, and the daily bars' table must agree with the
# configuration in force: there (or absent with no stored success, so that it fills afresh) when
# the daily bars are configured, gone with their state row when they are not. After the last
# round the service runs until idle (on 5-minute bars, the first list of indexes and the daily
# bars), no bar of the fake's series may be missing (nor the daily bars of an Alpha Vantage
# symbol that has none), no series of any bars table may have a hole (a bar of the fake's
# between its first and last stored bar that is not stored) and no bar of the other interval may
# be left ("mixed"). The line before the last counts the kills of each kind of moment; the last
# is "killloop rounds=<n> integrity_ok=<n> duplicates=<n> lost=<n> holes=<n> mixed=<n>
# config_torn=<n>".
#
# With --engine postgres the service keeps its data in a throwaway PostgreSQL 15 server
# (QUORVANE_DATABASE_URL) instead of its SQLite file, and the checks read it through psql:
# "integrity" there means that the server answers after the kill, that every index of the schema
# is valid and that amcheck's bt_index_check (heapallindexed) passes on every B-tree index. A
# killed service leaves its connections, and with them its service lock, to the server, which
# ends them once it sees their sockets closed; a start that finds the database still taken is
# counted (start_refused, on the last line) and tried again.
#
# Usage: bench/killloop.sh [--engine sqlite|postgres] [rounds (200)] [tickers (20)]
#                          [latest kill moment in ms (2000)]
# QV_BUILD_DIR selects another configured build folder than build/.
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
rounds="${1:-200}"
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
service_job=""
cleanup() {
  if [[ -n "$service_pid" ]]; then kill -9 "$service_pid" 2>/dev/null || true; fi
  if [[ -n "$service_job" ]]; then wait "$service_job" 2>/dev/null || true; fi
  if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  stop_postgres_server
  rm -rf "$work"
}
trap cleanup EXIT

start_fake_provider "$build" "$work" --tickers "$tickers"
# The database the checks read: the service's SQLite file, or its PostgreSQL database.
database_url=""
db="$work/service/quorvane-database.db"
if [[ "$engine" == postgres ]]; then
  start_postgres_server "$work"
  "$pg_bin/psql" -X -q -d "$pg_url" -c "CREATE EXTENSION IF NOT EXISTS amcheck" >/dev/null
  database_url="$pg_url"
  db="postgres:$pg_url"
fi

mkdir "$work/service"
# The configuration the script keeps in force: the stock bars' interval, which list of indexes
# they carry, whether the Alpha Vantage daily bars are configured, their duration in days and the
# log level. A round that reconfigures the service learns from the file which of its two versions
# the service left behind.
index_lists=('[["timestamp_ms"]]' '[["timestamp_ms"],["close"]]' '[]')
interval=1Min indexes=0 av_bars=yes av_days=30 log_level=info
# Writes the configuration of the current state to $1.
render_config() {
  local av_fetcher=""
  [[ "$av_bars" == yes ]] && av_fetcher=",
  {\"type\":\"stockbars\",\"provider_id\":\"alphavantage\",\"indexes\":[],\"should_keep_updated\":true,
   \"metadata\":{\"exchanges\":[],\"interval\":\"1Day\",\"duration\":$((av_days * 86400000))}}"
  cat >"$1" <<JSON
{"version":"1","http_port":0,"log_level":"$log_level","static_deliver_path":"","documentation_website":"",
 "providers":[{"id":"polygon","apiKey":"test-polygon-key","plan":"premium"},
              {"id":"alphavantage","apiKey":"test-av-key","plan":"premium"}],
 "fetchers":[
  {"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,
   "metadata":{"specific_tickers":[],"maxItems":0}},
  {"type":"stockbars","provider_id":"polygon","indexes":${index_lists[$indexes]},"should_keep_updated":true,
   "metadata":{"interval":"$interval","duration":$history_ms}},
  {"type":"tickerslist","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,
   "metadata":{"specific_tickers":[],"maxItems":0}}$av_fetcher]}
JSON
}
write_config() { render_config "$work/service/quorvane-config.json"; }
write_config

# Starts the service in the background, its output in service.log; $1, when given, is how many ms
# a rebuild holds before it empties its table, $2 which stock-bars write fails. service_pid is the
# service's process, service_job a shell that waits for it and ends with its status: a kill sent
# by the checks' helper then leaves no "Killed" notice of the shell's in the output.
start_service() {
  (cd "$work/service" || exit
   NO_COLOR=1 QUORVANE_POLYGON_BASE_URL="$base" QUORVANE_DATABASE_URL="$database_url" \
     QUORVANE_ALPHAVANTAGE_BASE_URL="$base" QUORVANE_TEST_HOLD_BEFORE_RESET_MS="${1:-}" \
     QUORVANE_TEST_FAIL_WRITE="${2:+polygon_stock_bars:$2}" \
     "$build/quorvane" >"$work/service.log" 2>&1 &
   echo $! >"$work/service.pid"
   wait $!) 2>/dev/null &
  service_job=$!
  until [[ -s "$work/service.pid" ]]; do sleep 0.005; done
  service_pid="$(cat "$work/service.pid")"
  rm "$work/service.pid"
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
# Starts the service (arguments as start_service) and waits until its controller runs. A start
# refused because the database is still taken (by the killed service's session, which the
# server has not ended yet) is counted in start_refused and tried again 100 ms later.
start_until_running() {
  local deadline=$((SECONDS + 60))
  start_service "$@"
  until grep -qF "Controller running" "$work/service.log" 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null && ((SECONDS < deadline)) &&
       grep -qF "another Quorvane service already keeps" "$work/service.log"; then
      start_refused=$((start_refused + 1))
      echo "round $round: start refused: $(grep -F "already keeps" "$work/service.log")" >&2
      wait "$service_job" 2>/dev/null || true
      sleep 0.1
      start_service "$@"
      continue
    fi
    if ((SECONDS >= deadline)) || ! kill -0 "$service_pid" 2>/dev/null; then
      echo "no \"Controller running\" in the service log:" >&2; tail -n 20 "$work/service.log" >&2
      exit 1
    fi
    sleep 0.02
  done
}
# The number of lines the service has logged so far, to look only at what follows.
log_mark() { wc -l <"$work/service.log"; }
# Whether the log, after line $1, has a line matching the extended regular expression $2.
logged_after() { tail -n "+$(($1 + 1))" "$work/service.log" | grep -qE -- "$2"; }
# Sleeps a random whole number of ms from 0 to $1.
sleep_up_to() { sleep "$(awk -v ms=$((RANDOM % ($1 + 1))) 'BEGIN { printf "%.3f", ms / 1000 }')"; }
# Kills the service a random 0 to $1 ms after an action, or after the first line it logs after
# the action that matches the extended regular expression $2 (when not empty); the further
# arguments name the action (config=<port>:<file>, vacuum=<port>). Prints the line waited for;
# kills nothing when it never comes.
kill_after() {
  local max_ms="$1" pattern="$2"
  shift 2
  python3 "$check" kill "$service_pid" "$work/service.log" "$(log_mark)" "$max_ms" \
    ${pattern:+"pattern=$pattern"} "$@"
}
# Writes old.json, the configuration of the current state, and new.json, the same with the
# changes "$@" (assignments to the state variables).
render_change() {
  render_config "$work/old.json"
  (for assignment in "$@"; do eval "$assignment"; done; render_config "$work/new.json")
}
# After a kill that followed a reconfiguration: the file must hold the old or the new version
# whole; the state follows the one it holds, which the next start takes as its configuration.
take_config_version() {
  local version
  version="$(python3 "$check" config "$work/service/quorvane-config.json" "$work/old.json" "$work/new.json")"
  case "$version" in
    config=new) for assignment in "$@"; do eval "$assignment"; done; saved_new=$((saved_new + 1)) ;;
    config=old) saved_old=$((saved_old + 1)) ;;
    *) config_torn=$((config_torn + 1))
       echo "round $round: the configuration file is torn ($version) after a kill:" >&2
       cat "$work/service/quorvane-config.json" >&2 || true
       tail -n 20 "$work/service.log" >&2 ;;
  esac
}

python3 "$check" fault "$base" '{"path":"/v2/aggs","kind":"slow","delay_ms":400,"times":0}'
echo "fake provider: $base, $tickers tickers; $rounds rounds, kills within ${latest_ms}ms"

integrity_ok=0 duplicates=0 interrupted_jobs=0 rebuild_kills=0 failed_writes=0 config_torn=0
index_kills=0 index_during=0 vacuum_kills=0 vacuum_during=0 config_kills=0 drop_kills=0
drop_after=0 add_kills=0 saved_old=0 saved_new=0 table_wrong=0 plain_rounds=0 start_refused=0
round=0
# The kind of kill of the rounds that switch no interval, in turn.
kinds=(random index vacuum config table index vacuum config table)
for round in $(seq 1 "$rounds"); do
  hold_ms="" fail_write="" kind=reset
  ((round % 4 == 2)) && fail_write=$((1 + RANDOM % 6))
  if ((round % 3 == 0)); then
    [[ "$interval" == 1Min ]] && interval=5Min || interval=1Min
    hold_ms=$((1 + RANDOM % 400))
  else
    kind=${kinds[plain_rounds % ${#kinds[@]}]}
    plain_rounds=$((plain_rounds + 1))
  fi
  write_config
  start_until_running "$hold_ms" "$fail_write"
  if ((round > 1)); then
    # The restart has opened, and so recovered, the database that the kill left behind.
    read -r integrity dups < <(python3 "$check" integrity "$db" |
                               sed 's/integrity=\([^ ]*\) duplicates=\(.*\)/\1 \2/')
    [[ "$integrity" == ok ]] && integrity_ok=$((integrity_ok + 1))
    [[ "$integrity" == ok ]] || echo "round $round: integrity_check says $integrity" >&2
    duplicates=$((duplicates + dups))
    # The daily bars' table is there or gone as the configuration in force says.
    table="$(python3 "$check" table "$db" alphavantage_stock_bars \
             stockbarsalphavantage "$av_bars")"
    if [[ "$table" != table=ok ]]; then
      table_wrong=$((table_wrong + 1))
      echo "round $round: alphavantage_stock_bars with av_bars=$av_bars: $table" >&2
    fi
  fi
  if [[ "$kind" == vacuum || "$kind" == index || "$kind" == config || "$kind" == table ]]; then
    http_port="$(python3 "$check" port "$service_pid")" ||
      { tail -n 30 "$work/service.log" >&2; exit 1; }
  fi
  mark="$(log_mark)"
  bars_start="sourceID=stockbarspolygon update reason="
  change=()
  case "$kind" in
    reset)
      if wait_for_log "$bars_start" 60 && grep -qF "${bars_start}ConfigChanged" "$work/service.log"; then
        # Around the reset: within the hold, or up to 300 ms after it. (Switching back to the
        # interval whose rebuild never got past its reset rebuilds nothing.)
        wait_for_log "table=polygon_stock_bars holds " 60
        sleep_up_to $((hold_ms + 300))
        rebuild_kills=$((rebuild_kills + 1))
      else
        sleep_up_to "$latest_ms"
      fi ;;
    index)
      # Another list of indexes: the service creates or drops them on the live bars table
      # under one transaction, then saves the configuration.
      change=("indexes=$(((indexes + 1 + RANDOM % 2) % ${#index_lists[@]}))")
      render_change "${change[@]}"
      # Without a bars table yet, or with these indexes already, the kill follows the applying.
      line="$(kill_after 80 '\[IDX\] (creating|dropping) index: idx_polygon_stock_bars_|\[CFG\] applied' \
              "config=$http_port:$work/new.json")"
      [[ "$line" == *"[IDX]"* ]] && index_kills=$((index_kills + 1)) ;;
    vacuum)
      [[ -n "$(kill_after 100 '\[VACUUM\] Starting' "vacuum=$http_port")" ]] &&
        vacuum_kills=$((vacuum_kills + 1)) ;;
    config)
      # A change that rebuilds nothing: the daily bars' duration, or the log level without them.
      if [[ "$av_bars" == yes ]]; then
        change=("av_days=$((av_days == 30 ? 31 : 30))")
      else
        change=("log_level=$([[ $log_level == info ]] && echo debug || echo info)")
      fi
      render_change "${change[@]}"
      kill_after 25 "" "config=$http_port:$work/new.json" >/dev/null
      config_kills=$((config_kills + 1)) ;;
    table)
      if [[ "$av_bars" == yes ]]; then
        # Removing the daily bars drops their table and state row, then saves the file.
        change=("av_bars=no")
        render_change "${change[@]}"
        [[ -n "$(kill_after 20 '\[CFG\] received new config' "config=$http_port:$work/new.json")" ]] &&
          drop_kills=$((drop_kills + 1))
      else
        # Adding them back: the service fetches them afresh.
        change=("av_bars=yes")
        render_change "${change[@]}"
        kill_after "$latest_ms" "" "config=$http_port:$work/new.json" >/dev/null
        add_kills=$((add_kills + 1))
      fi ;;
    *) sleep_up_to "$latest_ms" ;;
  esac
  kill -9 "$service_pid" 2>/dev/null || true
  wait "$service_job" 2>/dev/null || true
  service_pid=""
  if [[ "$kind" == vacuum ]] && ! logged_after "$mark" '\[VACUUM\] Completed'; then
    vacuum_during=$((vacuum_during + 1))
  fi
  if [[ "$kind" == index ]] && logged_after "$mark" '\[IDX\] ' && ! logged_after "$mark" '\[CFG\] applied'; then
    index_during=$((index_during + 1))
  fi
  if [[ "$kind" == table && "${change[0]}" == av_bars=no ]] &&
     logged_after "$mark" 'purged stored data for stockbarsalphavantage'; then
    drop_after=$((drop_after + 1))
  fi
  ((${#change[@]} > 0)) && take_config_version "${change[@]}"
  starts=$(grep -c '\[JOB\] start' "$work/service.log" || true)
  dones=$(grep -c '\[JOB\] done' "$work/service.log" || true)
  interrupted_jobs=$((interrupted_jobs + starts - dones))
  if grep -qF 'injected failure of write' "$work/service.log"; then
    failed_writes=$((failed_writes + 1))
  fi
done

# The last restart recovers the last kill's database, then runs on 5-minute bars, with the first
# list of indexes and the daily bars, until a status line reports no running job.
python3 "$check" clear "$base"
interval=5Min indexes=0 av_bars=yes av_days=30 log_level=info
write_config
start_until_running
read -r integrity dups < <(python3 "$check" integrity "$db" |
                           sed 's/integrity=\([^ ]*\) duplicates=\(.*\)/\1 \2/')
[[ "$integrity" == ok ]] && integrity_ok=$((integrity_ok + 1))
duplicates=$((duplicates + dups))
wait_for_log "[Heartbeat] running_jobs=0 " 300
kill -INT "$service_pid"
status=0
wait "$service_job" || status=$?
service_pid=""
[[ $status -eq 0 ]] || { echo "service ended with status $status" >&2; exit 1; }

read -r lost bars < <(python3 "$check" lost "$db" "$base" "$history_ms" 5 |
                      sed 's/lost=\([^ ]*\) bars=\(.*\)/\1 \2/')
mixed=$(python3 "$check" mixed "$db" 5 | sed 's/mixed=//')
holes=$(python3 "$check" holes "$db" "$base" 5 | sed 's/holes=//')
echo "kills: index build $index_kills ($index_during before it committed), vacuum $vacuum_kills" \
     "($vacuum_during during it), config save $config_kills, table drop $drop_kills" \
     "($drop_after after the drop; $add_kills while added back), rebuild reset $rebuild_kills;" \
     "files after a reconfiguration: old $saved_old, new $saved_new; tables not as configured:" \
     "$table_wrong; jobs cut short by a kill: $interrupted_jobs; rounds where a write failed:" \
     "$failed_writes; bars stored: $bars"
last="killloop rounds=$rounds integrity_ok=$integrity_ok duplicates=$duplicates lost=$lost holes=$holes mixed=$mixed config_torn=$config_torn"
[[ "$engine" == postgres ]] && last+=" start_refused=$start_refused"
echo "$last"
