#!/usr/bin/env bash
# Cameras behind a router: two bridges joined by a router namespace
# (forwarding on), two cameras on the tool's segment and two on the far one.
# A broadcast finds only the near ones; discover --hosts (an address, a
# range, a CIDR block, a file, the CSV that discover --csv writes) finds the
# far ones by unicast and names each address that does not answer; show,
# setsn, update and history reach a far camera through the router, update
# without --hosts reports it absent, and the page of camtool ui --hosts
# lists the far cameras.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camtool-routed.XXXXXX")
failures=0
cameras_setup "$work"
cleanup() {
  cameras_cleanup
  ip link del br-far 2>/dev/null || true
}
trap cleanup EXIT

# --- the far segment and the router between the two
ip link add br-far type bridge
ip link set br-far up
cameras_ns router
cameras_attach router r-near 02:5a:00:00:00:f1 10.77.0.1
cameras_attach router r-far 02:5a:00:00:00:f2 10.78.0.1
ip link set v-router-r-far master br-far
ip netns exec router sysctl -qw net.ipv4.ip_forward=1
ip -n tool route add 10.78.0.0/24 via 10.77.0.1

# --- two cameras near, two far (each far one routed through 10.78.0.1)
for i in 1 2; do camera_start "cam$i" "$(camera_addr $i)" "$(camera_mac $i)" "1A2B000$i" "NC-${i}M" "V2.$i.0"; done
far_macs=(x 02:5a:00:00:02:05 02:5a:00:00:02:06)
for i in 1 2; do
  camera_start "far$i" "10.78.0.$((4 + i))" "${far_macs[$i]}" "1A2B010$i" "NC-F${i}" "V3.$i.0"
  ip link set "v-far$i-eth0" master br-far
  ip -n "far$i" route add default via 10.78.0.1
done
# Until the far ones answer by unicast (cameras_wait broadcasts, which cannot reach them).
far_answer() { tool discover --time 1 --hosts 10.78.0.5,10.78.0.6 --json 2>/dev/null | grep -c '"SerialNumber":"1A2B010' | grep -qx 2; }
wait_for "the far cameras" far_answer
discover_until 2 "$work/discover.out" --time 1

# --- broadcast alone: the near cameras only
tool discover --time 2 >"$work/bcast.out" 2>"$work/bcast.err"
cat "$work/bcast.out"
for mac in "$(camera_mac 1)" "$(camera_mac 2)"; do grep -q " $mac " "$work/bcast.out" || fail "broadcast: $mac missing"; done
for mac in "${far_macs[1]}" "${far_macs[2]}"; do
  if grep -q " $mac " "$work/bcast.out"; then fail "a broadcast reached $mac behind the router"; fi
done

# --- a CIDR block: the far cameras found, every other address named once
status=0
tool discover --time 2 --hosts 10.78.0.0/28 >"$work/cidr.out" 2>"$work/cidr.err" || status=$?
cat "$work/cidr.out" "$work/cidr.err"
expect_eq "CIDR: status" 0 "$status"
for i in 1 2; do
  grep -qE "^10\.78\.0\.$((4 + i)) +${far_macs[$i]} +1A2B010$i +NC-F$i +V3\.$i\.0 +eth-a +-$" "$work/cidr.out" ||
    fail "CIDR: far camera $i's row"
done
for mac in "$(camera_mac 1)" "$(camera_mac 2)"; do grep -q " $mac " "$work/cidr.out" || fail "CIDR: near $mac missing"; done
expect_eq "CIDR: a line per address that did not answer" 12 "$(grep -c '^camtool discover: 10\.78\.0\.[0-9]* did not answer (' "$work/cidr.err")"
grep -qx "camtool discover: 10.78.0.1 did not answer (connection refused: no update service at that address)" \
  "$work/cidr.err" || fail "the router's own address: $(grep '10.78.0.1 ' "$work/cidr.err")"
for a in 5 6; do
  if grep -q "10.78.0.$a did not answer" "$work/cidr.err"; then fail "CIDR: 10.78.0.$a reported missing"; fi
done
grep -q "^4 camera(s) answered" "$work/cidr.err" || fail "CIDR: count line"

# --- a range, the CSV that discover writes, and a list file with comments
tool discover --time 2 --hosts 10.78.0.5-6 --csv "$work/far.csv" 2>/dev/null
expect_eq "range: CSV rows" 5 "$(wc -l <"$work/far.csv")"
tool discover --time 2 --hosts "$work/far.csv" --json >"$work/fromcsv.json" 2>"$work/fromcsv.err"
expect_eq "from the CSV: far cameras" 2 "$(grep -c '"SerialNumber":"1A2B010' "$work/fromcsv.json")"
expect_eq "from the CSV: every address answered" "" "$(grep 'did not answer' "$work/fromcsv.err" || true)"
printf '# the far segment\n10.78.0.5   # far1\n10.78.0.6, 10.78.0.9\n' >"$work/hosts.txt"
tool discover --time 2 --hosts "$work/hosts.txt" --json >"$work/fromlist.json" 2>"$work/fromlist.err"
expect_eq "from a list: far cameras" 2 "$(grep -c '"SerialNumber":"1A2B010' "$work/fromlist.json")"
expect_eq "from a list: the address without a camera" 1 "$(grep -c '^camtool discover: 10\.78\.0\.9 did not answer' "$work/fromlist.err")"

# --- mistakes in the list: one line each, nothing sent
check_error 2 '--hosts: "10.78.0.300" is no address (10.78.0.5), range (10.78.0.5-20), CIDR block (10.78.0.0/24) or file' \
  discover --hosts 10.78.0.300
check_error 2 '--hosts: the range "10.78.0.9-5" ends before it starts' discover --hosts 10.78.0.9-5
check_error 2 '--hosts: "10.0.0.0/16" holds more than 4096 addresses' discover --hosts 10.0.0.0/16
check_error 2 '--hosts: "10.78.0.0/33" has no prefix of 0 to 32' discover --hosts 10.78.0.0/33
check_error 2 "--hosts: \"nope\" is no address" update "$work/far.csv" "${far_macs[1]}" --hosts nope

# --- show and setsn through the router
show=$(tool show "${far_macs[2]}" --hosts 10.78.0.6 --time "$CAMERAS_ANSWER_TIME")
echo "$show"
grep -qx "address      10.78.0.6" <<<"$show" || fail "show: address"
grep -qx "gateway      10.78.0.1" <<<"$show" || fail "show: gateway"
grep -qx "reached by   unicast (--hosts)" <<<"$show" || fail "show: reached by"
check_error 1 "no camera with MAC ${far_macs[2]} answered" show "${far_macs[2]}" --time 0.5
status=0
tool setsn "${far_macs[2]}" --sn FAR-SN-2 --hosts 10.78.0.6 --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" ||
  status=$?
cat "$work/out" "$work/err"
expect_eq "setsn through the router: status" 0 "$status"
grep -q "^now  mac ${far_macs[2]}  serial 1A2B0102  customer-sn FAR-SN-2  address 10.78.0.6 " "$work/out" ||
  fail "setsn through the router: read back"

# --- update of a far camera: absent without the list, ok with it
head -c 262144 /dev/urandom >"$work/a.bin"
cat >"$work/fw.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "/root/a.bin", "File": "$work/a.bin"},
  {"Type": 8, "Target": "/root/version.txt", "Text": "firmware 3.2"}]}
EOF
"$bin/pkgtool" build "$work/fw.json" "$work/fw.pkg" >/dev/null
status=0
tool update "$work/fw.pkg" "${far_macs[1]}" --time 1 >"$work/out" 2>"$work/err" || status=$?
expect_eq "far camera without --hosts: status" 1 "$status"
grep -qE "^${far_macs[1]} +- +absent " "$work/out" || fail "far camera without --hosts: $(cat "$work/out")"
status=0
tool update "$work/fw.pkg" "${far_macs[1]}" "$(camera_mac 1)" --hosts 10.78.0.5 --time "$CAMERAS_ANSWER_TIME" \
  >"$work/out" 2>"$work/err" || status=$?
cat "$work/out" "$work/err"
expect_eq "update through the router: status" 0 "$status"
grep -qE "^${far_macs[1]} +10\.78\.0\.5 +ok " "$work/out" || fail "update through the router: far row"
grep -qE "^$(camera_mac 1) +10\.77\.0\.11 +ok " "$work/out" || fail "update through the router: near row"
camera_exec far1 cat /root/a.bin | cmp -s - "$work/a.bin" || fail "far camera's /root/a.bin differs from the item"
expect_eq "far camera's version file" "firmware 3.2" "$(camera_exec far1 cat /root/version.txt)"
grep -qF "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '10.77.0.250' " "$work/far1/service.log" ||
  fail "the far camera fetched from the tool's address through its gateway"
# Its journal through the router: history and the LAST UPDATE column.
md5=$(md5sum "$work/fw.pkg" | cut -d' ' -f1)
tool history "${far_macs[1]}" --hosts 10.78.0.5 --time "$CAMERAS_ANSWER_TIME" >"$work/out"
cat "$work/out"
tail -n 1 "$work/out" | grep -qE "^[0-9]+ +[0-9-]+ [0-9:]+ +[0-9-]+ [0-9:]+ +ok +2/2 +$md5 +-$" ||
  fail "history through the router: $(tail -n 1 "$work/out")"
tool discover --time 2 --hosts 10.78.0.5-6 >"$work/out" 2>/dev/null
expect_eq "LAST UPDATE of the far cameras" "ok -" \
  "$(awk -v a="${far_macs[1]}" -v b="${far_macs[2]}" '$2 == a {x = $NF} $2 == b {y = $NF} END {print x, y}' "$work/out")"

# --- the page's list through the router: camtool ui --hosts (its state, as
# the page reads it) lists the far cameras as found by unicast, far1 with
# its last update, and counts the 60 other addresses of the block (listing
# the first kUiMaxMisses, 32; the router's own, refused at once, among them).
ip netns exec tool "$bin/camtool" ui --listen 127.0.0.1:0 --hosts 10.78.0.0/26 >"$work/ui.out" 2>"$work/ui.err" &
ui_pid=$!
cameras_track "$ui_pid"
wait_for "the page's address" test -s "$work/ui.out"
url=$(head -n 1 "$work/ui.out")
page_lists_far() {
  ip netns exec tool curl -s -m "$HANG_GUARD_S" -H "X-Camtool-Token: ${url##*token=}" "${url%%/\?token=*}/api/state" |
    /usr/bin/python3 -c 'import json, sys
s = json.load(sys.stdin)
d = {x["mac"]: x for x in s["devices"]}
far1, far2 = (d.get(m, {}) for m in sys.argv[1:3])
assert far1.get("via") == "unicast" and far1.get("address") == "10.78.0.5" and far1.get("lastResult") == "ok", far1
assert far2.get("via") == "unicast" and far2.get("lastResult") == "", far2
assert s["hostMissCount"] == 60 and len(s["hostMisses"]) == 32, (s["hostMissCount"], s["hostMisses"])
assert "10.78.0.1: connection refused: no update service at that address" in s["hostMisses"], s["hostMisses"]' \
    "${far_macs[1]}" "${far_macs[2]}"
}
deadline=$((SECONDS + HANG_GUARD_S))
until page_lists_far 2>"$work/page.err"; do
  if [ $SECONDS -ge $deadline ]; then
    fail "the page's list through the router: $(tail -n 1 "$work/page.err")"
    break
  fi
  sleep 0.2
done
kill -INT "$ui_pid"
status=0
wait "$ui_pid" || status=$?
expect_eq "camtool ui after Ctrl-C" 0 "$status"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all routed camtool checks passed"
