#!/usr/bin/env bash
# Discovery against hostile hosts, on a segment of tests/system/cameras.sh:
# RUNS runs each of `camtool discover --time 1` (its whole process, wall
# time) while a host answers the tool without end; of `camtool discover
# --time 1` right after another host sent the camera 2000 discovery
# requests as fast as it can; and of the same while that host sends without
# end (tests/system/flood_peers.py). Prints each run and the medians. The
# goals: the first ends within 1.5 s every run; the second lists the camera
# every run; the third is shown, not judged.
#   bench/flood_bench.sh      (BUILD=build RUNS=10)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
GOAL_MS=1500

[ -x "$BUILD/bin/camtool" ] || { echo "flood_bench: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
if [ "${FLOOD_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export FLOOD_BENCH_INNER=1 RUNS BUILD=$build_dir CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

. tests/system/lib.sh
. tests/system/cameras.sh
. bench/lib.sh
work=$(mktemp -d "$CAM_BINARY_DIR/flood_bench.XXXXXX")
cameras_setup "$work"
cameras_start 1
cameras_wait 120
peers=tests/system/flood_peers.py
status=0

cameras_ns answer
cameras_attach answer eth0 02:5a:00:00:02:09 10.77.0.120
echo "discover --time 1 while a host answers without end, $RUNS runs (ms, whole process)"
times=""
for ((run = 1; run <= RUNS; run++)); do
  rm -f "$work/ready"
  ip netns exec answer python3 "$peers" answer "$work/ready" >/dev/null 2>&1 &
  flood=$!
  wait_for "the answering host" test -e "$work/ready"
  start=$(date +%s%N)
  timeout 60 ip netns exec tool "$CAMERAS_BIN/camtool" discover --time 1 >/dev/null 2>&1 || status=1
  ms=$((($(date +%s%N) - start) / 1000000))
  kill "$flood"
  wait "$flood" 2>/dev/null || true
  echo "  run $run: $ms ms"
  times+="$ms "
  [ "$ms" -le "$GOAL_MS" ] || status=1
done
echo "  median $(echo "$times" | median) ms, min $(echo "$times" | tr ' ' '\n' | sort -g | grep . | head -n 1), max $(echo "$times" | tr ' ' '\n' | sort -g | tail -n 1) (goal: at most $GOAL_MS)"

cameras_ns ask
cameras_attach ask eth0 02:5a:00:00:02:0a 10.77.0.121
# listed_under WHAT ARGS...: RUNS discoveries, each right after (or, with no
# count, while) the asking host sends its requests.
listed_under() {
  local what=$1 listed_runs=0 run listed asker
  shift
  echo "discover --time 1 $what, $RUNS runs"
  for ((run = 1; run <= RUNS; run++)); do
    rm -f "$work/ready" "$work/ready.sent"
    ip netns exec ask python3 "$peers" ask "$work/ready" "$(camera_addr 1)" "$@" >/dev/null 2>&1 &
    asker=$!
    if [ $# -gt 0 ]; then wait_for "the burst" test -e "$work/ready.sent"; else wait_for "the asker" test -e "$work/ready"; fi
    listed=$(tool discover --time 1 --json 2>/dev/null | grep -c "\"Address\":\"$(camera_addr 1)\"" || true)
    kill "$asker" 2>/dev/null || true
    wait "$asker" 2>/dev/null || true
    echo "  run $run: camera listed $listed time(s)"
    [ "$listed" = 1 ] && listed_runs=$((listed_runs + 1))
  done
  echo "  the camera listed in $listed_runs of $RUNS runs${goal:+ (goal: every run)}"
  [ -z "$goal" ] || [ "$listed_runs" = "$RUNS" ] || status=1
}
goal=1 listed_under "right after another host sent the camera 2000 discovery requests" 2000
# Not a goal: a host that sends without end as fast as a core lets it fills
# the camera's socket queue itself, and the kernel drops what comes next.
goal="" listed_under "while another host sends the camera discovery requests without end"
[ "$status" = 0 ] || echo "flood_bench: a goal was missed" >&2
exit $status
