# Shared by the shell system tests: a failure count and two checks. Each test
# sets failures=0 and ends with its own verdict.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # expect_eq WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}
wait_for() {  # wait_for WHAT COMMAND...: up to 10 s, else the test ends
  for _ in $(seq 1 200); do "${@:2}" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "FAIL: $1 did not come up"
  exit 1
}
# Processes a test starts in the background go into pids (pids+=($!));
# stop_started, from the test's EXIT trap, ends them and waits for them.
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
