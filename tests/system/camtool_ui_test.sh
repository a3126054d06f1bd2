#!/usr/bin/env bash
# `camtool ui` in a real browser: headless Chromium driven by Selenium
# (tests/system/camtool_ui_browser.py) against four cameras of the fixture
# and a fifth that comes and goes. The page lists every camera, sorts and
# filters them, marks the one that appears and goes; a batch-address plan is
# shown, applied and read back from inside each camera; three cameras are
# updated (bars at 100 %, rows ok, files byte for byte) while the fourth,
# whose fetch arrives corrupt, fails; the list then shows each camera's
# last update (sorted and filtered on it); a broken package is refused
# before anything is sent; an update is cancelled during its fetch; the
# exports match the page. Then the server's doors: no token, a wrong token and a
# change from a foreign Origin are refused (403), the token is in no log,
# and --listen on another address warns. Screenshots of each step stay in
# $CAM_BINARY_DIR/tests/camtool-ui-screens.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camtool-ui.XXXXXX")
shots=$CAM_BINARY_DIR/tests/camtool-ui-screens
rm -rf "$shots" && mkdir -p "$shots"
failures=0
cameras_setup "$work"
# A slow link: on a camera that holds /root/slow-fetch, the fetch starts that
# many seconds late (the fixture's tftp does the rest), so a cancel lands
# while it runs however fast this machine is.
mv "$work/tools/tftp" "$work/tools/tftp.fixture"
cat >"$work/tools/tftp" <<EOF
#!/bin/sh
[ -e /root/slow-fetch ] && sleep "\$(cat /root/slow-fetch)"
exec $(printf %q "$work/tools/tftp.fixture") "\$@"
EOF
chmod +x "$work/tools/tftp"
ui_pid=""
cleanup() {
  [ -z "$ui_pid" ] || kill -INT "$ui_pid" 2>/dev/null || true
  cameras_cleanup
}
trap cleanup EXIT

# --- four cameras for board 0x1a2b, and a fifth whose link is down until the
# page is watching
macs=(x)
for i in 1 2 3 4; do
  camera_start "cam$i" "$(camera_addr $i)" "$(camera_mac $i)" "1A2B000$i" "NC-${i}M" "V2.$i.0"
  macs+=("$(camera_mac $i)")
done
cameras_wait
camera_start cam5 "$(camera_addr 5)" "$(camera_mac 5)" 1A2B0005 NC-5M V2.5.0
ip link set v-cam5-eth0 down
# Camera 4's fetches arrive corrupt; cameras 1 and 2 fetch over the slow link.
camera_exec cam4 touch "$CAMERAS_CORRUPT_MARK"
for i in 1 2; do camera_exec "cam$i" sh -c 'echo 3 >/root/slow-fetch'; done

# --- packages: a good one, the same with one byte of an item changed, and a
# 12 MiB one whose fetch lasts long enough to be cancelled
head -c 1048576 /dev/urandom >"$work/a.bin"
cat >"$work/fw.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "/root/a.bin", "File": "$work/a.bin"},
  {"Type": 8, "Target": "/root/version.txt", "Text": "firmware 3.1"}]}
EOF
"$bin/pkgtool" build "$work/fw.json" "$work/fw.pkg" >/dev/null
cp "$work/fw.pkg" "$work/broken.pkg"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(200); b = f.read(1)[0]; f.seek(200); f.write(bytes([b ^ 0xff]))' \
  "$work/broken.pkg"
head -c 12582912 /dev/urandom >"$work/big.bin"
cat >"$work/big.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "/root/big.bin", "File": "$work/big.bin"}]}
EOF
"$bin/pkgtool" build "$work/big.json" "$work/big.pkg" >/dev/null

# --- the server, in the tool's namespace, on a free loopback port
# (with a host list of one address where no camera is, which the page names)
ip netns exec tool "$bin/camtool" ui --listen 127.0.0.1:0 --hosts 10.77.0.99 >"$work/ui.out" 2>"$work/ui.err" &
ui_pid=$!
cameras_track "$ui_pid"
wait_for "the page's address" test -s "$work/ui.out"
url=$(head -n 1 "$work/ui.out")
echo "camtool ui printed: ${url%%token=*}token=..."
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{48}$ ]] || fail "first line is the address with a token: $url"
base=${url%%/\?token=*}
token=${url##*token=}
port=${base##*:}

# --- the page in the browser
status=0
ip netns exec tool env HOME="$work" /usr/bin/python3 "$(dirname "$0")/camtool_ui_browser.py" \
  --url "$url" --shots "$shots" --work "$work" --guard "$HANG_GUARD_S" --root-net "/proc/$$/ns/net" \
  --macs "${macs[1]},${macs[2]},${macs[3]},${macs[4]},$(camera_mac 5)" \
  --package "$work/fw.pkg" --broken "$work/broken.pkg" --big "$work/big.pkg" || status=$?
expect_eq "the browser's checks" 0 "$status"
ls "$shots"

# --- what the page did, seen from inside the cameras
for i in 1 2 3; do
  expect_eq "camera $i's address after the plan" "10.77.0.$((149 + i))/24" \
    "$(camera_exec "cam$i" ip -4 -o addr show dev eth0 | awk '{print $4}')"
done
expect_eq "camera 4 kept its address" "10.77.0.14/24" "$(camera_exec cam4 ip -4 -o addr show dev eth0 | awk '{print $4}')"
for i in 1 2 3; do
  camera_exec "cam$i" cat /root/a.bin | cmp -s - "$work/a.bin" || fail "camera $i's /root/a.bin differs from the item"
  expect_eq "camera $i's version file" "firmware 3.1" "$(camera_exec "cam$i" cat /root/version.txt)"
done
camera_exec cam4 test ! -e /root/version.txt || fail "camera 4 (corrupt fetch) was written"
# Cancelled: no item written; installed before the cancel: the whole item.
for i in 1 2; do
  if camera_exec "cam$i" test -e /root/big.bin; then
    camera_exec "cam$i" cat /root/big.bin | cmp -s - "$work/big.bin" ||
      fail "camera $i's /root/big.bin (installed before the cancel) differs from the item"
  fi
done
if grep -q "Update/Start" "$work/cam5/service.log"; then fail "camera 5 was sent a start"; fi
grep -q '"MacAddr":"02:5a:00:00:10:04"' "$work/cam4/modules.log" || fail "camera 4's network module got no MAC change"
show=$(tool show "${macs[2]}" --time "$CAMERAS_ANSWER_TIME")
grep -qx "customer-sn  SITE-A-002" <<<"$show" || fail "camera 2's customer serial number: $show"

# --- the doors: token and Origin
code() { ip netns exec tool curl -s -o /dev/null -w '%{http_code}' -m "$HANG_GUARD_S" "$@"; }
cookie="Cookie: camtool_token_$port=$token"
expect_eq "no token" 403 "$(code "$base/")"
expect_eq "no token, API" 403 "$(code "$base/api/state")"
expect_eq "wrong token" 403 "$(code "$base/?token=0123456789abcdef0123456789abcdef0123456789abcdef")"
expect_eq "wrong token in the cookie" 403 "$(code -H "Cookie: camtool_token_$port=nope" "$base/api/state")"
expect_eq "the token" 200 "$(code -H "$cookie" "$base/api/state")"
expect_eq "the token moves into a cookie" 303 "$(code "$url")"
expect_eq "POST from a foreign Origin" 403 "$(code -X POST -H "$cookie" -H "Origin: http://evil.example" "$base/api/refresh")"
expect_eq "POST from a look-alike Origin" 403 \
  "$(code -X POST -H "$cookie" -H "Origin: http://127.0.0.1:$((port + 1))" "$base/api/refresh")"
expect_eq "POST without an Origin" 403 "$(code -X POST -H "$cookie" "$base/api/refresh")"
expect_eq "POST without the token, own Origin" 403 "$(code -X POST -H "Origin: $base" "$base/api/cancel")"
expect_eq "POST with the token, own Origin" 200 "$(code -X POST -H "$cookie" -H "Origin: $base" "$base/api/refresh")"
body=$(ip netns exec tool curl -s -m "$HANG_GUARD_S" -X POST -H "Origin: http://evil.example" -H "$cookie" "$base/api/refresh")
grep -qF "a change must come from camtool's own page" <<<"$body" || fail "403 says why: $body"
kill -INT "$ui_pid"
status=0
wait "$ui_pid" || status=$?
ui_pid=""
expect_eq "camtool ui after Ctrl-C" 0 "$status"
cat "$work/ui.err"
expect_eq "output: the address only" 1 "$(wc -l <"$work/ui.out")"
if grep -rqF "$token" "$work/ui.err" "$work"/cam*/*.log; then fail "the token went into a log"; fi

# --- --listen on another address warns; mistakes are one line
ip netns exec tool "$bin/camtool" ui --listen 10.77.0.250:0 >"$work/ui2.out" 2>"$work/ui2.err" &
ui_pid=$!
wait_for "the second server's address" test -s "$work/ui2.out"
wait_for "the warning" grep -q "warning" "$work/ui2.err"
grep -qF "anyone who can reach 10.77.0.250:" "$work/ui2.err" || fail "no warning for a non-loopback address: $(cat "$work/ui2.err")"
grep -qF "holds the token can change and update cameras" "$work/ui2.err" || fail "warning wording"
kill -INT "$ui_pid"
wait "$ui_pid" || true
ui_pid=""
check_error 2 "--listen takes ADDR:PORT with an IPv4 address" ui --listen nohost:1
check_error 2 "--listen takes a TCP port from 1 to 65535" ui --listen 127.0.0.1:70000
check_error 2 '--hosts: "x.y" is no address' ui --hosts x.y
grep -q "^SECURITY" <<<"$(tool ui --help)" || fail "ui --help"

if [ "$failures" -ne 0 ]; then
  echo "--- camtool ui's output"; cat "$work/ui.err"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all camtool ui checks passed"
