#!/usr/bin/env bash
# Discovery of a fleet: CAMERAS cameras (default 50, tests/system/cameras.sh:
# each the real service with its command server and module simulator in
# namespaces of its own, on one bridge) and `camtool discover` in a namespace
# of its own. The time from the broadcast to the last camera's reply is taken
# from a packet capture on the tool's interface (kernel receive timestamps of
# an AF_PACKET socket: the request as it leaves, each reply as it arrives), so
# the tool's own processing does not count. RUNS discoveries; prints each
# run, the median and the spread, then the cameras' memory (RSS and PSS of
# each service, module simulator and command server). The goal: every
# camera's reply inside the tool's default 2 s window, and every camera
# listed.
#   bench/discover_bench.sh      (BUILD=build RUNS=10 CAMERAS=50)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
CAMERAS=${CAMERAS:-50}
WINDOW_MS=2000

[ -x "$BUILD/bin/camtool" ] || { echo "discover_bench: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
if [ "${DISCOVER_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export DISCOVER_BENCH_INNER=1 RUNS CAMERAS BUILD=$build_dir CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: every namespace here is the benchmark's own.
. tests/system/cameras.sh
# mktemp: the PID inside the sandbox is the same in every run.
work=$(mktemp -d "$CAM_BINARY_DIR/discover_bench.XXXXXX")
cameras_setup "$work"
cameras_start "$CAMERAS"
cameras_wait 120

# Prints "FIRST_MS LAST_MS REPLIERS" for one discovery: the first and the
# last camera's complete reply after the request, in milliseconds.
cat >"$work/capture.py" <<'PY'
import select, socket, struct, sys, time
iface, want, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
SO_TIMESTAMPNS = 35
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))  # ETH_P_ALL
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.bind((iface, 0))
open(ready, "w").close()
request, replies = None, {}
deadline = time.monotonic() + 10
while time.monotonic() < deadline and (request is None or len(replies) < want):
    if not select.select([s], [], [], 0.2)[0]:
        continue
    data, anc, _, _ = s.recvmsg(65536, 64)
    stamp = next(struct.unpack("qq", d[:16]) for l, t, d in anc if t == SO_TIMESTAMPNS)
    stamp = stamp[0] + stamp[1] / 1e9
    if len(data) < 42 or data[12:14] != b"\x08\x00" or data[23] != 17:
        continue
    ihl = (data[14] & 15) * 4
    if struct.unpack(">H", data[20:22])[0] & 0x1fff:  # a later IP fragment
        continue
    udp = 14 + ihl
    sport, dport = struct.unpack(">HH", data[udp:udp + 4])
    frame = data[udp + 8:]
    if frame[:4] != b"qarn" or len(frame) < 16:
        continue
    ext, seq = frame[9], struct.unpack("<H", frame[10:12])[0]
    if dport == 10008 and not seq & 0x8000 and b"/Update/Discovery" in frame and request is None:
        request = stamp
    elif sport == 10008 and seq & 0x8000 and request is not None:
        # A reply is complete with its only datagram or its last fragment.
        count, index = struct.unpack("<HH", frame[24:28]) if ext and len(frame) >= 28 else (1, 0)
        if index == count - 1:
            replies.setdefault(data[26:30], stamp)
if request is None or not replies:
    print("nan nan %d" % len(replies))
else:
    times = sorted(replies.values())
    print("%.1f %.1f %d" % ((times[0] - request) * 1e3, (times[-1] - request) * 1e3, len(replies)))
PY

echo "Discovery of $CAMERAS cameras, $RUNS runs (time after the broadcast, from a capture on the tool's interface)"
printf '%-5s %12s %12s %9s %7s\n' run "first ms" "last ms" repliers listed
firsts="" lasts="" status=0
for ((run = 1; run <= RUNS; run++)); do
  rm -f "$work/ready"
  ip netns exec tool python3 "$work/capture.py" eth-a "$CAMERAS" "$work/ready" >"$work/capture.out" &
  capture=$!
  for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done
  listed=$(tool discover --json 2>/dev/null | wc -l)
  wait $capture
  read -r first last repliers <"$work/capture.out"
  printf '%-5s %12s %12s %9s %7s\n' "$run" "$first" "$last" "$repliers" "$listed"
  firsts+="$first " lasts+="$last "
  [ "$repliers" = "$CAMERAS" ] && [ "$listed" = "$CAMERAS" ] || status=1
  awk -v l="$last" -v w=$WINDOW_MS 'BEGIN { exit (l == l + 0 && l < w) ? 0 : 1 }' || status=1
done
stats() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.1f ms, min %.1f, max %.1f (spread %.1f ms)\n", m, v[1], v[NR], v[NR] - v[1] }'; }
echo "last reply:  $(echo "$lasts" | stats)"
echo "first reply: $(echo "$firsts" | stats)"

cameras_memory
[ "$status" = 0 ] || echo "discover_bench: a run missed a camera or took longer than the $WINDOW_MS ms window" >&2
exit $status
