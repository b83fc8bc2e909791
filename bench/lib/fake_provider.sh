# Sourced by the benchmark scripts. start_fake_provider BUILD WORK [FLAGS...] starts
# BUILD/fake_provider on a free loopback port with FLAGS, its output in WORK/fake.out and
# WORK/fake.err, and sets fake_pid and base ("http://127.0.0.1:<port>"); the caller stops it.
# Variables assigned in front of the call (GLIBC_TUNABLES=...) reach the fake's environment;
# FAKE_NICE=<n> runs it at that nice value (all its threads), so that it stands for a provider on
# another machine rather than competing with the service for the cores.
start_fake_provider() {
  local build="$1" work="$2"
  shift 2
  local prefix=()
  [[ -n "${FAKE_NICE:-}" ]] && prefix=(nice -n "$FAKE_NICE")
  "${prefix[@]}" "$build/fake_provider" --port 0 "$@" >"$work/fake.out" 2>"$work/fake.err" &
  fake_pid=$!
  for _ in $(seq 1 200); do
    [[ -s "$work/fake.out" ]] && break
    sleep 0.05
  done
  local port
  port="$(head -n 1 "$work/fake.out")"
  [[ -n "$port" ]] || { echo "fake provider did not start" >&2; cat "$work/fake.err" >&2; exit 1; }
  base="http://127.0.0.1:$port"
}
