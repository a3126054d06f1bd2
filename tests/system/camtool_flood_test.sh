#!/usr/bin/env bash
# `camtool discover` against a host that never stops answering: on each
# discovery it sends replies without end, each naming another camera, the
# first with terminal escape sequences in its model and version (retitle,
# clear screen, carriage return). The tool must end at its --time and print
# what it sent as text, never as escapes. Then a camera and a host that
# sends it a burst of discovery requests: another host's discovery right
# after the burst lists the camera.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

work=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests/camtool-flood.$$
failures=0
peers="$(dirname "$0")/flood_peers.py"
cameras_setup "$work"

cameras_ns flood
cameras_attach flood eth0 02:5a:00:00:02:09 10.77.0.120
ip netns exec flood python3 "$peers" answer "$work/flood.ready" >"$work/flood.log" 2>&1 &
flood=$!
cameras_track $flood
wait_for "the flooding host" test -e "$work/flood.ready"

# The hang guard ends a tool that keeps reading; the time taken is shown.
start=$(date +%s%N)
status=0
timeout "$HANG_GUARD_S" ip netns exec tool "$CAMERAS_BIN/camtool" discover --time 1 >"$work/out" 2>"$work/err" ||
  status=$?
took_ms=$((($(date +%s%N) - start) / 1000000))
echo "discover --time 1 under a flood: ${took_ms} ms, status $status"
expect_eq "discover status" 0 "$status"
head -n 3 "$work/out"
rows=$(($(wc -l <"$work/out") - 1))
[ "$rows" -ge 1 ] || fail "no row for the flooding host"
grep -q "^$rows camera(s) answered" "$work/err" || fail "count line: $(head -n 2 "$work/err")"
if LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/out" "$work/err"; then
  fail "a control character reached the terminal: $(od -c "$work/out" | head)"
fi
expect_eq "the row as shown" "10.77.0.120 02:5a:00:00:00:00 FLOOD000000 ^[]0;owned^G^[[2J V1^MFAKE eth-a -" \
  "$(sed -n 2p "$work/out" | tr -s ' ')"
kill "$flood"

# --- a camera, and a host that sends it 2000 discovery requests as fast as
# it can: another host's discovery right after them lists the camera (the
# burst fills the camera's queue, not its socket's). Each try is a burst and
# a discovery; a loaded machine may hold the answer past --time, so the
# tries go on up to the hang guard.
cameras_start 1
cameras_wait
cameras_ns burst
cameras_attach burst eth0 02:5a:00:00:02:0a 10.77.0.121
listed_after_burst() {
  rm -f "$work/burst.ready" "$work/burst.ready.sent"
  ip netns exec burst python3 "$peers" ask "$work/burst.ready" "$(camera_addr 1)" 2000 >"$work/burst.log" 2>&1
  tool discover --time 2 >"$work/discover.out" 2>"$work/discover.err" || true
  grep -q "^$(camera_addr 1) " "$work/discover.out"
}
wait_for "the camera listed right after a burst of another host" listed_after_burst
expect_eq "the camera, after the burst" "$(camera_addr 1) $(camera_mac 1) $(camera_serial 1)" \
  "$(tail -n +2 "$work/discover.out" | awk '{print $1, $2, $3}')"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all flood checks passed"
