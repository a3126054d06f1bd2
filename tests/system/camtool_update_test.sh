#!/usr/bin/env bash
# `camtool update` against real cameras: three of them (the real `update`
# with its command server and module simulator, each in a network namespace
# of its own on one bridge and in a sandbox of its own, so every camera has
# its own /root, /dev and /tmp), the tool in a fourth namespace. A package of
# file items built with pkgtool goes to all three; each camera's files are
# read back from inside its own mount namespace. Then: a broken package
# refused before any camera is touched, a board type the package is not for
# (refused, then --force), a camera whose fetch arrives corrupt (failed while
# the other succeeds), FTP from a real vsftpd, a file already on the camera,
# Ctrl-C during an update, the progress bars seen through tmux, cameras on
# two segments that the tool reaches through two interfaces, a camera that
# stops answering and one in another subnet.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
# Not under /tmp: each camera's sandbox puts a tmpfs of its own there. Not
# named after $$ either, which is the same in every sandbox.
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camtool-update.XXXXXX")
failures=0
cameras_setup "$work"
cleanup() {
  tmux kill-session -t upd 2>/dev/null || true
  cameras_cleanup
}
trap cleanup EXIT

# --- three cameras. Board types from the serial numbers: 0x1a2b, 0x1a2b and
# 0x3c4d; camera 3's own board type file says 0x1a2b (its serial number does
# not tell its board). Their tftp is the fixture's: busybox's, with the
# fetch corrupted on a camera that holds the fixture's mark.
serials=(x 1A2B0001 1A2B0002 3C4D0003)
macs=(x)
for i in 1 2 3; do
  camera_start "cam$i" "$(camera_addr $i)" "$(camera_mac $i)" "${serials[$i]}" "NC-${i}M" "V2.$i.0"
  macs+=("$(camera_mac $i)")
done
cameras_wait
camera_exec cam3 sh -c "echo '#1a2b#' >/dev/boardtype.txt"

cam_file() { camera_exec "cam$1" cat "$2" 2>/dev/null; }
cam_rm() { camera_exec "cam$1" rm -f "$2"; }
check_applied() {  # check_applied WHAT N...: the items on each camera, byte for byte
  local what=$1 i
  shift
  for i in "$@"; do
    cam_file "$i" /root/a.bin | cmp -s - "$work/a.bin" || fail "$what: camera $i's /root/a.bin differs from the item"
    expect_eq "$what: camera $i's version file" "firmware 3.1" "$(cam_file "$i" /root/version.txt)"
    cam_rm "$i" /root/a.bin
    cam_rm "$i" /root/version.txt
  done
}
# row FILE MAC: "RESULT REASON..." of the result table
row() { awk -v m="$2" '/^DEVICE /{ t = 1; next } t && $1 == m { $1 = ""; $2 = ""; $4 = ""; print }' "$1" | tr -s ' ' | sed 's/^ //'; }

# --- the package: a 1 MiB file and a text, for board 0x1a2b
head -c 1048576 /dev/urandom >"$work/a.bin"
cat >"$work/manifest.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "/root/a.bin", "File": "$work/a.bin"},
  {"Type": 8, "Target": "/root/version.txt", "Text": "firmware 3.1"}]}
EOF
"$bin/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null
# Signed: cameras without keys take it as it is; --pubkey runs check it.
(cd "$work" && "$bin/pkgtool" keygen signer >/dev/null && "$bin/pkgtool" keygen other >/dev/null)
"$bin/pkgtool" sign --key "$work/signer.key" "$work/fw.pkg" >/dev/null

# --- peers of the test's own that answer the discovery as a camera ADDR MAC
# does, and then: "gone" accepts the start and closes its port (a camera
# that stops answering); "busy" refuses the start as the service does while
# a session runs (code -1, HTTP 400); "far" sits in another subnet on the
# same segment, so its discovery reply (a broadcast) comes in but no
# connection can be made to it; "paced" answers its first 3 polls with the
# fetch still running and the next 8 with the package written, then ends
# the session, and prints when each poll came. Their runs go on in the
# background while the rest of the test runs; they are judged at the end.
cat >"$work/peer.py" <<'PY'
import json, socket, struct, sys, threading, time
addr, mac, mode = sys.argv[1], sys.argv[2], sys.argv[3]
def udp_socket(local):  # replies leave from port 10008 of the peer's own address
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((local, 10008))
    return s
udp, sender = udp_socket("0.0.0.0"), udp_socket(addr)
def discovery():
    reply = {"Header": {"Code": 0, "SendType": "Broadcast"},
             "Data": {"SerialNumber": "1A2B0099", "Ipv4": addr, "Mac": mac}}
    body = json.dumps(reply).encode() + b"\0"
    while True:
        data, (host, port) = udp.recvfrom(2000)
        if data[:4] == b"qarn" and b"/Update/Discovery" in data:
            sender.sendto(b"qarn" + struct.pack("<ibBHH2x", len(body), 0, 0, 0x8000, 0) + body, ("255.255.255.255", port))
threading.Thread(target=discovery, daemon=True).start()
tcp = socket.socket()
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((addr, 10008))
tcp.listen(4)
def head(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    return request
def answer(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    conn.close()
if mode == "paced":
    polls = 0
    while True:
        conn, _ = tcp.accept()
        if b"/Update/Start" in head(conn).split(b"\r\n")[0]:
            answer(conn, b'{"Timeout":60,"Uri":"/Update/Updating/4243"}')
            continue
        polls += 1
        partial = 1 if polls <= 3 else 5 if polls <= 11 else 7
        print("poll %.3f %d" % (time.monotonic(), partial), flush=True)
        answer(conn, b'{"Partial":%d,"Progress":%d,"Status":0}' % (partial, 0 if partial == 1 else 100))
conn, _ = tcp.accept()
request = head(conn)
if mode == "busy":
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
else:
    body = b'{"Timeout":60,"Uri":"/Update/Updating/4242"}'
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
conn.close()
tcp.close()
time.sleep(300)
PY
declare -A peer_tool=()
for peer in "gone 10.77.0.99 02:5a:00:00:02:09" "busy 10.77.0.98 02:5a:00:00:02:08" "far 10.88.0.5 02:5a:00:00:02:0a" \
  "paced 10.77.0.97 02:5a:00:00:02:07"; do
  read -r name addr mac <<<"$peer"
  cameras_ns "$name"
  cameras_attach "$name" eth0 "$mac" "$addr"
  setsid ip netns exec "$name" python3 "$work/peer.py" "$addr" "$mac" "$name" >"$work/$name.log" 2>&1 &
  cameras_track $!
  wait_for "peer $name" ip netns exec "$name" grep -qi ':2718 ' /proc/net/tcp  # port 10008
  tool update "$work/fw.pkg" "$mac" --time "$CAMERAS_ANSWER_TIME" >"$work/$name.out" 2>&1 &
  peer_tool[$name]=$!
done

# --- mistakes: one line each, nothing sent
cp "$work/fw.pkg" "$work/broken.pkg"
# Byte 200, inside item 0's random data, inverted: never the same byte again.
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(200); b = f.read(1)[0]; f.seek(200); f.write(bytes([b ^ 0xff]))' \
  "$work/broken.pkg"
check_error 1 "is not a valid package (item 0" update "$work/broken.pkg" "${macs[1]}" 10.77.0.12
grep -qF "rebuild it with pkgtool build" "$work/err" || fail "broken package: what to do: $(cat "$work/err")"
check_error 1 'cannot read the package "'"$work"'/none.pkg" (No such file' update "$work/none.pkg" "${macs[1]}"
check_error 2 '"cam-1" is neither a MAC address' update "$work/fw.pkg" cam-1
check_error 2 "name at least one camera" update "$work/fw.pkg"
check_error 2 "--ftp and --local exclude each other" update "$work/fw.pkg" "${macs[1]}" --ftp ftp://h/x --local /x
check_error 2 "--ftp takes a URL such as" update "$work/fw.pkg" "${macs[1]}" --ftp http://h/x
check_error 2 "the --ftp URL names no file" update "$work/fw.pkg" "${macs[1]}" --ftp ftp://10.77.0.250/
check_error 2 "the port in the --ftp URL must be 1 to 65535" update "$work/fw.pkg" "${macs[1]}" --ftp ftp://h:0/x
check_error 2 'the FTP user "inst" needs a password: set it in CAMTOOL_FTP_PASSWORD' \
  update "$work/fw.pkg" "${macs[1]}" --ftp ftp://inst@10.77.0.250/fw.pkg
check_error 2 "--local takes the absolute path" update "$work/fw.pkg" "${macs[1]}" --local fw.pkg
# --pubkey: a package not signed by that key goes to no camera.
"$bin/pkgtool" build "$work/manifest.json" "$work/unsigned.pkg" >/dev/null
python3 "$CAM_SOURCE_DIR/tests/support/pkgedit.py" data "$work/fw.pkg" "$work/changed.pkg"
check_error 1 "is not signed by the key in $work/signer.pub (unsigned: " \
  update "$work/unsigned.pkg" "${macs[1]}" --pubkey "$work/signer.pub"
check_error 1 "(unknown key: " update "$work/fw.pkg" "${macs[1]}" --pubkey "$work/other.pub"
check_error 1 "(bad signature: " update "$work/changed.pkg" "${macs[1]}" --pubkey "$work/signer.pub"
check_error 1 "--pubkey $work/none.pub: cannot read it" update "$work/fw.pkg" "${macs[1]}" --pubkey "$work/none.pub"
# A camera that does not answer: named, failed, and the run says so.
status=0
tool update "$work/fw.pkg" 02:5a:00:00:01:7f --time 0.5 >"$work/out" 2>"$work/err" || status=$?
expect_eq "unknown camera: status" 1 "$status"
grep -qF "camera 02:5a:00:00:01:7f did not answer the discovery on any interface; check that it is powered" \
  "$work/err" || fail "unknown camera message: $(cat "$work/err")"
expect_eq "unknown camera: table" "absent no answer to the discovery: check power, cable and that it is on this LAN" \
  "$(row "$work/out" 02:5a:00:00:01:7f)"
for i in 1 2 3; do
  if grep -q "Update/Start" "$work/cam$i/service.log"; then fail "camera $i was sent a start by a refused run"; fi
done
grep -q "^SYNOPSIS" <<<"$(tool update --help)" || fail "update --help"
grep -q "CAMTOOL_FTP_PASSWORD" <<<"$(tool help update)" || fail "help update"

# --- all three, not on a terminal: camera 3's board type is refused, the
# other two are updated; one line per camera and change. The discovery ends
# once the three have answered, not at the end of its --time.
status=0
started=$SECONDS
tool update "$work/fw.pkg" "${macs[1]}" 10.77.0.12 "${macs[3]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" ||
  status=$?
[ $((SECONDS - started)) -lt "$CAMERAS_ANSWER_TIME" ] || fail "the discovery waited its whole --time"
cat "$work/out" "$work/err"
expect_eq "refused board type: status" 1 "$status"
grep -qF "camera 02:5a:00:00:01:03 (serial 3C4D0003, board type 0x3c4d) is not one the package is for (board types 0x1a2b); not updated; use --force" \
  "$work/err" || fail "board type refusal message"
expect_eq "camera 1" "ok -" "$(row "$work/out" "${macs[1]}")"
expect_eq "camera 2" "ok -" "$(row "$work/out" "${macs[2]}")"
expect_eq "camera 3" "refused board type 0x3c4d not in the package (0x1a2b); --force overrides" \
  "$(row "$work/out" "${macs[3]}")"
check_applied "first update" 1 2
expect_eq "camera 3 untouched" "" "$(cam_file 3 /root/version.txt)"
if grep -q "Update/Start" "$work/cam3/service.log"; then fail "camera 3 was sent a start"; fi
for i in 1 2; do
  lines=$(grep "^${macs[$i]} " "$work/out" | grep -v " ok " || true)
  expect_eq "camera $i: no line repeated" "" "$(uniq -d <<<"$lines")"
  grep -q "^${macs[$i]} 10.77.0.1$i accepted 0% session /Update/Updating/[0-9]*$" <<<"$lines" ||
    fail "camera $i: accepted line"
  expect_eq "camera $i: last line" "${macs[$i]} 10.77.0.1$i done 100%" "$(tail -n 1 <<<"$lines")"
  grep -q "^${macs[$i]} 10.77.0.1$i writing [0-9]*%$" <<<"$lines" || fail "camera $i: writing line"
  grep -qF "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '10.77.0.250' " "$work/cam$i/service.log" ||
    fail "camera $i fetched from the tool's own address"
done

# --- the same three on a terminal (tmux), with --force: every camera
# succeeds (camera 3 by its own board type file); the bars are captured
# while they move and after the end.
export TERM=xterm
tmux new-session -d -s upd -x 200 -y 20 \
  "ip netns exec tool $bin/camtool update $work/fw.pkg ${macs[1]} ${macs[2]} ${macs[3]} --force --pubkey $work/signer.pub --time $CAMERAS_ANSWER_TIME; echo EXIT=\$?; sleep 60"
first=""
during=""
end=$((SECONDS + HANG_GUARD_S))
while [ "$SECONDS" -lt "$end" ]; do
  pane=$(tmux capture-pane -p -t upd)
  if grep -q "EXIT=" <<<"$pane"; then break; fi
  # The last capture in which a bar still moves.
  if grep -qE '\] +[0-9]+% (accepted|fetching|fetched|checking|verifying|writing)$' <<<"$pane"; then
    [ -n "$first" ] || first=$pane
    during=$pane
  fi
  sleep 0.1
done
after=$(tmux capture-pane -p -t upd)
echo "--- tmux pane, first capture with a bar in progress"
echo "$first"
echo "--- tmux pane, last capture with a bar in progress"
echo "$during"
echo "--- tmux pane after the update"
echo "$after"
[ -n "$during" ] || fail "no capture showed a bar in progress"
grep -q "EXIT=0" <<<"$after" || fail "terminal run: not every camera succeeded"
for i in 1 2 3; do
  grep -qE "^${macs[$i]}  10.77.0.1$i +\[#+\] 100% done$" <<<"$after" || fail "camera $i: final bar"
  # Redrawn in place: one bar line per camera, however many redraws.
  expect_eq "camera $i: bar lines" 1 "$(grep -cE "^${macs[$i]}  10.77.0.1$i +\[" <<<"$after")"
  grep -qE "^${macs[$i]} +10.77.0.1$i +ok " <<<"$after" || fail "camera $i: table row"
done
grep -q "note: camera 02:5a:00:00:01:03 (serial 3C4D0003, board type 0x3c4d) is not in the package's board types (0x1a2b); started anyway (--force)" <<<"$after" ||
  fail "--force note"
check_applied "terminal update" 1 2 3
tmux kill-session -t upd
# A screen with fewer rows than cameras: the bars that fit, and one line for the rest.
tmux new-session -d -s upd -x 120 -y 4 \
  "ip netns exec tool $bin/camtool update $work/fw.pkg ${macs[1]} ${macs[2]} ${macs[3]} --force --time $CAMERAS_ANSWER_TIME; echo EXIT=\$?; sleep 60"
update_ended() { grep -q "EXIT=" <<<"$(tmux capture-pane -p -t upd)"; }
wait_for "the update on a short screen" update_ended
short=$(tmux capture-pane -p -S -50 -t upd)
echo "--- tmux pane of 4 rows, with its history, after the update"
echo "$short"
grep -q "EXIT=0" <<<"$short" || fail "short screen: not every camera succeeded"
grep -qE "^  \.\.\. 2 more: 0 running, 2 done, 0 failed or cancelled$" <<<"$short" || fail "short screen: summary line"
expect_eq "short screen: bar lines at the end" 1 "$(grep -cE "^02:5a:00:00:01:0[123]  10.77.0.1[123] +\[" <<<"$short")"
check_applied "short screen" 1 2 3
tmux kill-session -t upd

# --- camera 2's fetch arrives corrupt: it fails, camera 1 succeeds
camera_exec cam2 touch "$CAMERAS_CORRUPT_MARK"
status=0
tool update "$work/fw.pkg" "${macs[1]}" "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" || status=$?
camera_exec cam2 rm "$CAMERAS_CORRUPT_MARK"
cat "$work/out"
expect_eq "corrupt fetch: status" 1 "$status"
expect_eq "corrupt fetch: camera 1" "ok -" "$(row "$work/out" "${macs[1]}")"
# The tool's reading of where it failed, then the camera's own reason.
case "$(row "$work/out" "${macs[2]}")" in
  "failed the package arrived with another MD5 (corrupted on the way, or another file); the camera says: the package's MD5 "*" is not the Md5sum "*) ;;
  *) fail "corrupt fetch: camera 2: $(row "$work/out" "${macs[2]}")" ;;
esac
grep -q "^${macs[2]} 10.77.0.12 failed " "$work/out" || fail "camera 2's failed line"
check_applied "corrupt fetch" 1
expect_eq "camera 2 not written" "" "$(cam_file 2 /root/version.txt)"

# --- FTP: a real vsftpd with an account; the password comes from the
# environment and shows nowhere.
password="upd pass'7"
mkdir -p "$work/ftp"
cp "$work/fw.pkg" "$work/ftp/fw.pkg"
ftp_account camupd 1502 "$password" "$work/ftp"
vsftpd_config 10.77.0.250 "$work/vsftpd.conf"
setsid ip netns exec tool /usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
cameras_track $!
wait_for "vsftpd" ip netns exec tool bash -c "exec 3<>/dev/tcp/10.77.0.250/2121"
status=0
CAMTOOL_FTP_PASSWORD=$password tool update "$work/fw.pkg" "${macs[1]}" --time "$CAMERAS_ANSWER_TIME" \
  --ftp "ftp://camupd@10.77.0.250:2121/fw.pkg" >"$work/out" 2>"$work/err" || status=$?
cat "$work/out" "$work/err"
expect_eq "FTP: status" 0 "$status"
expect_eq "FTP: camera 1" "ok -" "$(row "$work/out" "${macs[1]}")"
check_applied "FTP" 1
grep -qF "fetch: ftpget -u 'camupd' -p *** -P 2121 '10.77.0.250' /dev/updatefile 'fw.pkg'" "$work/cam1/service.log" ||
  fail "camera 1 did not fetch by FTP"
# The password in the URL instead, escaped (blank and quote), and an escaped
# path: taken as the account's, with a note that the URL is visible to others.
status=0
tool update "$work/fw.pkg" "${macs[1]}" --time "$CAMERAS_ANSWER_TIME" --ftp "ftp://camupd:upd%20pass%277@10.77.0.250:2121/f%77.pkg" \
  >"$work/out" 2>>"$work/err" || status=$?
expect_eq "FTP, password in the URL: status" 0 "$status"
check_applied "FTP, password in the URL" 1
grep -qF "note: a password in the URL can be seen by other users of this machine; give only the user and set CAMTOOL_FTP_PASSWORD instead" \
  "$work/err" || fail "no note about the password in the URL"
! grep -qF "upd pass" "$work/out" "$work/err" "$work/cam1/service.log" "$work/cam1/sysinit.log" || fail "the FTP password was printed"

# --- a package already on the camera, and a path where it is not
camera_exec cam2 cp "$work/fw.pkg" /root/fw.pkg
status=0
# Named twice (by address and by MAC): one session, one row.
tool update "$work/fw.pkg" 10.77.0.12 "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" --local /root/fw.pkg >"$work/out" 2>&1 ||
  status=$?
expect_eq "local: status" 0 "$status"
expect_eq "local: camera 2" "ok -" "$(row "$work/out" "${macs[2]}")"
grep -qF "note: 10.77.0.12 and ${macs[2]} are the same camera (${macs[2]}); it is updated once" "$work/out" ||
  fail "camera named twice: no note"
expect_eq "camera named twice: one row" 1 "$(grep -c "^${macs[2]}  " "$work/out")"
check_applied "local file" 2
status=0
tool update "$work/fw.pkg" 10.77.0.12 --time "$CAMERAS_ANSWER_TIME" --local /root/none.pkg >"$work/out" 2>&1 || status=$?
expect_eq "local, no such file: status" 1 "$status"
case "$(row "$work/out" "${macs[2]}")" in
  "failed the file on the camera is not this package (MD5 differs, or it is missing); the camera says: "*) ;;
  *) fail "local, no such file: $(row "$work/out" "${macs[2]}")" ;;
esac

# --- a camera with an update key refuses a package its key did not sign, and
# the table gives the camera's reason (from its History); what it signed installs.
keys=/usr/etc/cfgfiles/update-keys
camera_exec cam2 sh -c "mkdir -p $keys && cp '$work/signer.pub' $keys/signer.pub && chmod 644 $keys/signer.pub"
for case in "unsigned unsigned" "changed bad signature"; do
  read -r pkg why <<<"$case"
  status=0
  tool update "$work/$pkg.pkg" "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>&1 || status=$?
  echo "key on the camera, $pkg: $(row "$work/out" "${macs[2]}")"
  expect_eq "key on the camera, $pkg: status" 1 "$status"
  case "$(row "$work/out" "${macs[2]}")" in
    "failed "*"the camera says: $why") ;;
    *) fail "key on the camera, $pkg: $(row "$work/out" "${macs[2]}")" ;;
  esac
  [ -z "$(cam_file 2 /root/version.txt)" ] || fail "key on the camera, $pkg: an item was written"
done
tool update "$work/fw.pkg" "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>&1 || fail "key on the camera, signed: $(cat "$work/out")"
expect_eq "key on the camera, signed" "ok -" "$(row "$work/out" "${macs[2]}")"
check_applied "key on the camera, signed" 2
camera_exec cam2 rm -rf "$keys" /usr/etc/cfgfiles/update-signed-version

# --- Ctrl-C: a 12 MiB package (its fetch takes a few seconds); the tool
# cancels both sessions and follows them to their end, which the cameras
# reach only after the fetch. A cancel that reaches a camera during its
# fetch (its worker does not hold the session across it) ends the session
# right after the fetch, before any item is written; one that comes as the
# fetch ends (a fast fetch, a slow tool) is seen after the task was made,
# which then writes the whole package first. Either way the tool says so,
# from the camera's History, and the camera's file agrees.
head -c 12582912 /dev/urandom >"$work/big.bin"
cat >"$work/big.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "/root/big.bin", "File": "$work/big.bin"}]}
EOF
"$bin/pkgtool" build "$work/big.json" "$work/big.pkg" >/dev/null
ip netns exec tool "$bin/camtool" update "$work/big.pkg" "${macs[1]}" "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" \
  >"$work/out" 2>"$work/err" &
toolpid=$!
# The signal comes while both cameras fetch (camtool's TFTP server sees how far).
fetching() { grep -qE "^${macs[$1]} 10.77.0.1$1 fetching ([1-9]|[1-4][0-9])%$" "$work/out"; }
end=$((SECONDS + HANG_GUARD_S))
while [ "$SECONDS" -lt "$end" ]; do
  fetching 1 && fetching 2 && break
  sleep 0.05
done
kill -INT "$toolpid"
status=0
wait "$toolpid" || status=$?
cat "$work/out" "$work/err"
expect_eq "Ctrl-C: status" 130 "$status"
for i in 1 2; do fetching $i || fail "camera $i: no fetch progress"; done
for i in 1 2; do
  result=$(row "$work/out" "${macs[$i]}")
  case "$result" in
    "cancelled cancelled before any item was written")
      if cam_file "$i" /root/big.bin | cmp -s - "$work/big.bin"; then fail "Ctrl-C: camera $i wrote the item"; fi ;;
    "ok installed before the cancel")
      cam_file "$i" /root/big.bin | cmp -s - "$work/big.bin" || fail "Ctrl-C: camera $i's /root/big.bin is not the item" ;;
    *) fail "Ctrl-C: camera $i: $result" ;;
  esac
  # (The "accepted" line may come twice: the stage shown can fall back to it.)
  session=$(awk -v m="${macs[$i]}" '$1 == m && $(NF - 1) == "session" { s = $NF } END { print s }' "$work/out")
  # Past the fetch with Status -2: the camera's worker has ended the session.
  reply=$(ip netns exec tool curl -s -m "$HANG_GUARD_S" "http://10.77.0.1$i:10008$session")
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["Status"] == -2 and d["Partial"] >= 3, d' "$reply" ||
    fail "camera $i's session after Ctrl-C: $reply"
done

# --- cameras on two segments: camera 3 moves to a second bridge and subnet,
# which the tool reaches through a second interface. Each camera is served
# from, and told, the address of the tool's interface on its own segment.
ip link add br-upd2 type bridge
ip link set br-upd2 up
ip link set v-cam3-eth0 master br-upd2
ip -n cam3 addr flush dev eth0
ip -n cam3 addr add 10.79.0.13/24 dev eth0
cameras_attach tool eth-b 02:5a:00:00:00:0b 10.79.0.250
ip link set v-tool-eth-b master br-upd2
before=$(wc -l <"$work/cam1/service.log")
status=0
tool update "$work/fw.pkg" "${macs[1]}" 10.79.0.13 --force --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" ||
  status=$?
cat "$work/out"
expect_eq "two segments: status" 0 "$status"
expect_eq "two segments: camera 3" "ok -" "$(row "$work/out" "${macs[3]}")"
check_applied "two segments" 1 3
grep -qF "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '10.79.0.250' " "$work/cam3/service.log" ||
  fail "camera 3 was not served on its own segment"
grep -qF "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '10.77.0.250' " <<<"$(tail -n +"$((before + 1))" "$work/cam1/service.log")" ||
  fail "camera 1 was not served on its segment"
# Named to one interface, a camera on the other segment does not answer.
status=0
tool update "$work/fw.pkg" 10.79.0.13 --iface eth-a --time 0.5 >"$work/out" 2>"$work/err" || status=$?
expect_eq "camera on another interface: status" 1 "$status"
grep -qF "camera 10.79.0.13 did not answer the discovery on interface eth-a; check" "$work/err" ||
  fail "camera on another interface: $(cat "$work/err")"
ip link del br-upd2

# --- the peers' runs, from the start of the test
for name in gone busy far; do
  status=0
  wait "${peer_tool[$name]}" || status=$?
  cat "$work/$name.out"
  expect_eq "peer $name: status" 1 "$status"
done
expect_eq "stopped answering" \
  "failed stopped answering (10 polls in a row: port 10008: Connection refused); check its power and network" \
  "$(row "$work/gone.out" 02:5a:00:00:02:09)"
expect_eq "refused start" "failed the camera refused to start (already updating? it answered 400)" \
  "$(row "$work/busy.out" 02:5a:00:00:02:08)"
expect_eq "another subnet" \
  "failed no connection for the start (cannot connect to port 10008: Network is unreachable); a camera in another subnet needs an address in this one (camtool netconfig)" \
  "$(row "$work/far.out" 02:5a:00:00:02:0a)"
# The session polled once a second while the fetch runs, and once the
# package is there a poll every quarter second until the end: at most one
# per 0.15 s (not a flood), and a median gap far below the second.
status=0
wait "${peer_tool[paced]}" || status=$?
cat "$work/paced.out"
expect_eq "paced peer: status" 0 "$status"
expect_eq "paced peer" "ok -" "$(row "$work/paced.out" 02:5a:00:00:02:07)"
expect_eq "paced peer: polls" "3 8 1" "$(awk '$1 == "poll" { n[$3]++ } END { print n[1] + 0, n[5] + 0, n[7] + 0 }' "$work/paced.log")"
pace=$(python3 - "$work/paced.log" <<'PY'
import statistics, sys
polls = [(float(t), int(p)) for _, t, p in (l.split() for l in open(sys.argv[1]) if l.startswith("poll "))]
slow = [b[0] - a[0] for a, b in zip(polls, polls[1:]) if a[1] == 1]
fast = [b[0] - a[0] for a, b in zip(polls, polls[1:]) if a[1] != 1]
print("slow" if min(slow) >= 0.8 else "fast %.3f" % min(slow),
      "bounded" if min(fast) >= 0.15 else "flood %.3f" % min(fast),
      "quick" if statistics.median(fast) <= 0.6 else "slow %.3f" % statistics.median(fast))
PY
)
expect_eq "paced peer: gaps while fetching, least gap after, median gap after" "slow bounded quick" "$pace"

if [ "$failures" -ne 0 ]; then
  echo "--- cam1.log (tail)"; tail -n 40 "$work/cam1/service.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all camtool update checks passed"
