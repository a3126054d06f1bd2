#!/usr/bin/env bash
# The fleet: FLEET_SIZE cameras (default 50) on one bridge, each a network
# namespace with its own sandbox running the command server, the module
# simulator and the service (tests/system/cameras.sh), and camtool in a
# namespace of its own on the same bridge. Checks that:
#   discovery   every one of DISCOVER_RUNS discoveries in a row (default 20)
#               lists exactly the FLEET_SIZE cameras, each with its address,
#               MAC, serial number, model and version, within the default
#               2 s window.
# Not part of `make test` (it needs a few minutes); run it with `make fleet`.
#   scripts/fleet.sh     (BUILD=build FLEET_SIZE=50 DISCOVER_RUNS=20)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
FLEET_SIZE=${FLEET_SIZE:-50}
DISCOVER_RUNS=${DISCOVER_RUNS:-20}

if [ "${FLEET_INNER:-}" != 1 ]; then
  [ -x "$BUILD/bin/camtool" ] || { echo "fleet: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
  build_dir=$(cd "$BUILD" && pwd)
  export FLEET_INNER=1 FLEET_SIZE DISCOVER_RUNS CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  start=$EPOCHREALTIME
  status=0
  tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0" || status=$?
  awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "fleet: wall time %.1f s\n", e - s }'
  exit $status
fi

# Inside the sandbox: the namespaces below are this run's own.
. tests/system/lib.sh
. tests/system/cameras.sh
failures=0
work=$CAM_BINARY_DIR/fleet.$$
cameras_setup "$work"
CAMERAS_SERIAL_FORMAT=C0DE%04d
echo "== $FLEET_SIZE cameras"
cameras_start "$FLEET_SIZE"
cameras_wait 120
echo "   all $FLEET_SIZE answer"

# --- discovery: each run lists exactly the fleet, each camera as it is
for ((i = 1; i <= FLEET_SIZE; i++)); do
  printf '{"Address":"%s","Mac":"%s","SerialNumber":"%s","Model":"NC-%dM","Version":"V2.%d.0","Interface":"eth-a"}\n' \
    "$(camera_addr "$i")" "$(camera_mac "$i")" "$(camera_serial "$i")" "$i" "$i"
done >"$work/expected.json"
echo "== discovery, $DISCOVER_RUNS runs in a row"
good=0
for ((run = 1; run <= DISCOVER_RUNS; run++)); do
  started=$EPOCHREALTIME
  tool discover --json >"$work/run.json" 2>"$work/run.err" || fail "run $run: camtool discover failed: $(cat "$work/run.err")"
  took=$(awk -v s="$started" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
  if verdict=$(python3 - "$work/expected.json" "$work/run.json" <<'PY'
import json, sys
want = [json.loads(l) for l in open(sys.argv[1])]
got = [json.loads(l) for l in open(sys.argv[2])]
missing = [r["Address"] for r in want if r not in got]
extra = [r for r in got if r not in want]
twice = len(got) - len({json.dumps(r, sort_keys=True) for r in got})
if missing or extra or twice:
    print("%d listed, missing %s, unexpected %s, listed twice %d" % (len(got), missing, extra[:3], twice))
    sys.exit(1)
PY
  ); then
    good=$((good + 1))
  else
    fail "run $run: $verdict"
  fi
  echo "   run $run: $(wc -l <"$work/run.json") listed in $took s"
done
expect_eq "discoveries that listed exactly the fleet" "$DISCOVER_RUNS" "$good"

if [ "$failures" -ne 0 ]; then
  echo "fleet: $failures check(s) failed"
  exit 1
fi
echo "fleet: all checks passed"
