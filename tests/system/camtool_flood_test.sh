#!/usr/bin/env bash
# `camtool discover` against a host that never stops answering: on each
# discovery it sends replies without end, each naming another camera, the
# first with terminal escape sequences in its model and version (retitle,
# clear screen, carriage return). The tool must end at its --time and print
# what it sent as text, never as escapes. Then a camera
# and a host that sends it discovery requests without end: another host's
# discovery still lists the camera.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

work=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests/camtool-flood.$$
failures=0
cameras_setup "$work"

cameras_ns flood
cameras_attach flood eth0 02:5a:00:00:02:09 10.77.0.120
cat >"$work/flood.py" <<'PY'
import json, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 10008))
def reply(n, model, version):
    body = json.dumps({"Header": {"Code": 0, "SendType": "Broadcast"},
                       "Data": {"SerialNumber": "FLOOD%06d" % n, "Ipv4": "10.77.0.120",
                                "Mac": "02:5a:%02x:%02x:%02x:%02x" % (n >> 24 & 255, n >> 16 & 255, n >> 8 & 255, n & 255),
                                "DeviceModel": model, "Version": version}}).encode() + b"\0"
    return b"qarn" + struct.pack("<ibBHH2x", len(body), 0, 0, 0x8000, 0) + body
open(sys.argv[1], "w").close()
data, (host, port) = s.recvfrom(2000)
s.sendto(reply(0, "\x1b]0;owned\x07\x1b[2J", "V1\rFAKE"), (host, port))
n = 1
while True:  # until the test ends it
    s.sendto(reply(n, "FAKE", "V0"), (host, port))
    n += 1
PY
ip netns exec flood python3 "$work/flood.py" "$work/flood.ready" >"$work/flood.log" 2>&1 &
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

# --- a camera, and a host that keeps asking it for a discovery as fast as
# it can: its budget of answers runs out, and the tool is answered
cameras_start 1
cameras_wait
cameras_ns burst
cameras_attach burst eth0 02:5a:00:00:02:0a 10.77.0.121
cat >"$work/burst.py" <<'PY'
import socket, sys
body = b'{"Header":{"Uri":"/Update/Discovery","Method":"Get"}}\0'
request = b"qarn" + len(body).to_bytes(4, "little") + bytes(8) + body
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 10008))
open(sys.argv[2], "w").close()
while True:  # until the test ends it
    try:
        s.send(request)
    except OSError:
        pass
PY
ip netns exec burst python3 "$work/burst.py" "$(camera_addr 1)" "$work/burst.ready" >"$work/burst.log" 2>&1 &
cameras_track $!
wait_for "the bursting host" test -e "$work/burst.ready"
discover_until 1 "$work/discover.out" --time 2
expect_eq "the camera, under the burst" "$(camera_addr 1) $(camera_mac 1) $(camera_serial 1)" \
  "$(tail -n +2 "$work/discover.out" | awk '{print $1, $2, $3}')"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all flood checks passed"
