#!/usr/bin/env bash
# `camtool discover` on a real L2 segment: three cameras (the real `update`
# with its module simulator, each in a network namespace of its own with an
# "eth0" on one bridge), a peer of the test's own that answers with long
# replies whose fragments interleave with another sender's (and one series
# that loses a fragment), and the tool in a namespace with two interfaces on
# the same bridge, so every camera is seen twice and must be listed once.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

# Not under /tmp: each camera's sandbox puts a tmpfs of its own there.
work=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests/camtool-discover.$$
failures=0
cameras_setup "$work"

# --- three cameras (the third with a reply long enough to be fragmented:
# about 1.8 KiB, which the service sends in two fragments)
cameras_start 2
camera_start cam3 "$(camera_addr 3)" "$(camera_mac 3)" CAMSN0003 NC-3M V2.3.0 \
  --set "Version/Copyright=Copyright $(printf 'c%.0s' $(seq 600))"

# --- the peer of the test's own: answers a discovery from 10.77.0.101 and
# .102 with replies of three fragments each, interleaved (A0 B0 A1 B1 A2 B2),
# and from .103 with a series whose middle fragment is lost; each sender
# also sends a request-flagged datagram, which is no reply.
cameras_ns peer
cameras_attach peer eth0 02:5a:00:00:02:01 10.77.0.101 10.77.0.102 10.77.0.103
cat >"$work/peer.py" <<'PY'
import json, socket, struct
PART = 1372
def sock(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((addr, 10008))
    return s
listen = sock("0.0.0.0")
senders = {a: sock(a) for a in ("10.77.0.101", "10.77.0.102", "10.77.0.103")}
def fragments(addr, n):
    reply = {"Header": {"Code": 0, "SendType": "Broadcast"},
             "Data": {"SerialNumber": "PEERSN%d" % n, "Ipv4": addr, "Mac": "02:5a:00:00:03:0%d" % n,
                      "DeviceModel": "FRAG-%d" % n, "Version": "V9.%d" % n, "Notes": "x" * 3000}}
    body = json.dumps(reply, indent="\t").encode() + b"\0"
    count = (len(body) + PART - 1) // PART
    out = []
    for i in range(count):
        part = body[i * PART:(i + 1) * PART]
        head = b"qarn" + struct.pack("<ibBHH2x", len(part), 0, 12, i | 0x8000, 0)
        out.append(head + struct.pack("<B3xIHH", 1, len(body), count, i) + part)
    return out
while True:
    data, (host, port) = listen.recvfrom(2000)
    if data[:4] != b"qarn" or b"/Update/Discovery" not in data:
        continue
    a, b, c = fragments("10.77.0.101", 1), fragments("10.77.0.102", 2), fragments("10.77.0.103", 3)
    for s in senders.values():
        s.sendto(b"qarn" + struct.pack("<ibBHH2x", 3, 0, 0, 0, 0) + b"{}\0", ("255.255.255.255", port))
    for fa, fb in zip(a, b):
        senders["10.77.0.101"].sendto(fa, ("255.255.255.255", port))
        senders["10.77.0.102"].sendto(fb, ("255.255.255.255", port))
    for i, fc in enumerate(c):
        if i != 1:
            senders["10.77.0.103"].sendto(fc, ("255.255.255.255", port))
PY
ip netns exec peer python3 "$work/peer.py" >"$work/peer.log" 2>&1 &
cameras_track $!

# --- the tool: two interfaces on the segment (the fixture's eth-a and one
# more), and one without IPv4
cameras_attach tool eth-b 02:5a:00:00:00:0b 10.77.0.251
ip -n tool link add nov4 type veth peer name nov4-peer
ip -n tool link set nov4-peer up
ip -n tool link set nov4 up

# Every camera answers with its serial number (identity loaded).
cameras_wait

# --- each camera has its own files: what one writes in /tmp the next does
# not see, and each has its own command server installed
camera_exec cam1 sh -c 'echo one >/tmp/mine'
expect_eq "cam1's own /tmp" one "$(camera_exec cam1 cat /tmp/mine)"
camera_exec cam2 test ! -e /tmp/mine || fail "cam2 sees cam1's /tmp"
camera_exec cam2 test -x /root/bin/sysinit || fail "cam2 has no /root/bin/sysinit"
expect_eq "cam2's eth0 from inside" 10.77.0.12/24 "$(camera_exec cam2 ip -4 -o addr show dev eth0 | awk '{print $4}')"

# --- the table: five cameras, each once, sorted by address
discover_until 5 "$work/discover.out" --time 1
cp "$work/discover.out" "$work/table"
cp "$work/discover.err" "$work/table.err"
cat "$work/table"
expect_eq "table rows" 6 "$(wc -l <"$work/table")"
expect_eq "header" "ADDRESS MAC SERIAL MODEL VERSION IFACE LAST UPDATE" "$(head -n 1 "$work/table" | tr -s ' ')"
rows=$(tail -n +2 "$work/table" | awk '{print $1, $2, $3, $4, $5}')
expect_eq "rows" "10.77.0.11 02:5a:00:00:01:01 CAMSN0001 NC-1M V2.1.0
10.77.0.12 02:5a:00:00:01:02 CAMSN0002 NC-2M V2.2.0
10.77.0.13 02:5a:00:00:01:03 CAMSN0003 NC-3M V2.3.0
10.77.0.101 02:5a:00:00:03:01 PEERSN1 FRAG-1 V9.1
10.77.0.102 02:5a:00:00:03:02 PEERSN2 FRAG-2 V9.2" "$rows"
expect_eq "interfaces" "" "$(tail -n +2 "$work/table" | awk '$6 != "eth-a" && $6 != "eth-b"')"
grep -q "^5 camera(s) answered" "$work/table.err" || fail "count line: $(cat "$work/table.err")"

# --- one interface: every camera seen there
discover_until 5 "$work/discover.out" --time 1 --iface eth-b --json
cp "$work/discover.out" "$work/json"
python3 - "$work/json" <<'PY' || fail "JSON lines on eth-b"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert [r["Address"] for r in rows] == ["10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.101", "10.77.0.102"], rows
assert all(r["Interface"] == "eth-b" for r in rows), rows
assert rows[0] == {"Address": "10.77.0.11", "Mac": "02:5a:00:00:01:01", "SerialNumber": "CAMSN0001",
                   "Model": "NC-1M", "Version": "V2.1.0", "Interface": "eth-b"}, rows[0]
PY

# --- the inventory for a spreadsheet
discover_until 5 "$work/cameras.csv" --time 1 --csv "$work/cameras.csv"
expect_eq "CSV header" "address,mac,serial,model,version,interface,last_update" "$(head -n 1 "$work/cameras.csv")"
expect_eq "CSV rows" 6 "$(wc -l <"$work/cameras.csv")"
grep -q '^10.77.0.12,02:5a:00:00:01:02,CAMSN0002,NC-2M,V2.2.0,eth-[ab],$' "$work/cameras.csv" ||
  fail "CSV row: $(cat "$work/cameras.csv")"

# --- mistakes, each a one-line message saying what to do
check_error 1 'no interface "nosuch" on this machine; list them with' discover --iface nosuch
check_error 1 'interface "nov4" has no IPv4 address; give it one' discover --iface nov4
check_error 2 '--time takes seconds from 0.1 to 60' discover --time soon
check_error 2 '--time takes seconds from 0.1 to 60' discover --time 61
check_error 2 'unknown option "--fast"' discover --fast
check_error 2 '--json and --csv exclude each other' discover --json --csv x.csv
check_error 2 'option --iface needs a value' discover --iface
check_error 1 'cannot write "/nonexistent/x.csv"' discover --time 0.1 --csv /nonexistent/x.csv
check_error 2 'unknown command "discovr"' discovr
check_error 2 '--mac takes a MAC address' setsn --mac 02:5a:00:00:01 --sn X
check_error 2 '--sn takes 1 to 63 printable' setsn --mac 02:5a:00:00:01:02 --sn ""
check_error 2 'its first byte must be even' setmac --mac 02:5a:00:00:01:01 --new-mac 03:00:00:00:00:01
check_error 2 'give --ip and --netmask together' netconfig --mac 02:5a:00:00:01:03 --ip 10.77.0.33
check_error 2 '--gateway takes an IPv4 address' netconfig --mac 02:5a:00:00:01:03 --gateway 10.77.0
check_error 1 'no camera with MAC 02:5a:00:00:09:09 answered' setsn --mac 02:5a:00:00:09:09 --sn X --time 0.5
# The output is taken whole before grep looks at it: with pipefail, grep -q
# leaving early would fail the pipeline by cutting the tool off (SIGPIPE).
grep -q "^SYNOPSIS" <<<"$(tool discover --help)" || fail "discover --help"
for c in serve setsn setmac netconfig; do grep -q "^    camtool $c" <<<"$(tool help $c)" || fail "help $c"; done

# --- changes to one camera named by MAC, each read back by a discovery
# (each exchange ends once the camera has answered)
out=$(tool setsn --mac 02:5A:00:00:01:02 --sn "CSN 2-new" --time "$CAMERAS_ANSWER_TIME" 2>&1) || fail "setsn: $out"
case "$out" in "now  mac 02:5a:00:00:01:02  serial CAMSN0002  customer-sn CSN 2-new  address 10.77.0.12 "*) ;;
  *) fail "setsn read back: [$out]" ;; esac
out=$(tool netconfig --mac 02:5a:00:00:01:03 --ip 10.77.0.33 --netmask 255.255.255.0 --time "$CAMERAS_ANSWER_TIME" 2>&1) ||
  fail "netconfig: $out"
case "$out" in "now  mac 02:5a:00:00:01:03  serial CAMSN0003  "*"address 10.77.0.33  netmask 255.255.255.0 "*) ;;
  *) fail "netconfig read back: [$out]" ;; esac
expect_eq "camera 3's eth0" 10.77.0.33/24 "$(ip -n cam3 -4 -o addr show dev eth0 | awk '{print $4}')"
expect_eq "camera 2's eth0 untouched" 10.77.0.12/24 "$(ip -n cam2 -4 -o addr show dev eth0 | awk '{print $4}')"
listed_at_new_address() { grep -q '"Address":"10.77.0.33","Mac":"02:5a:00:00:01:03"' <<<"$(tool discover --time 1 --json)"; }
wait_for "camera 3 listed at its new address" listed_at_new_address
# The module takes the new MAC; the camera's eth0 keeps the old one until
# its network restarts, and the tool says so.
# Its first look for the new MAC takes the whole --time; the one for the old
# MAC ends once the camera has answered.
status=0
out=$(tool setmac --mac 02:5a:00:00:01:01 --new-mac 02:5a:00:00:01:21 --time 5 2>"$work/err") || status=$?
expect_eq "setmac status" 0 "$status"
grep -q "note: the camera accepted MAC 02:5a:00:00:01:21 but still answers with 02:5a:00:00:01:01" "$work/err" ||
  fail "setmac note: $(cat "$work/err")"
# Only camera 1 passed it on to its modules (every camera heard the broadcast).
grep -q '02:5a:00:00:01:21' "$(camera_dir cam1)/modules.log" || fail "the MAC change did not reach camera 1's modules"
if grep -q '02:5a:00:00:01:21' "$(camera_dir cam2)/modules.log" "$(camera_dir cam3)/modules.log"; then
  fail "another camera took the MAC change"
fi
grep -q "camtool discover \[--iface NAME\]" <<<"$(tool help discover)" || fail "help discover"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all discovery checks passed"
