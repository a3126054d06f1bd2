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
