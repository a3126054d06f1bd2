#!/usr/bin/env bash
# A whole firmware update as a maintenance tool drives it: a package built
# with pkgtool, served by in.tftpd, started with POST "/Update/Start" over
# HTTP (curl) on the real `update` binary, fetched by busybox tftp through the
# command server, checked, applied by the task manager, and followed by
# polling the session once a second. Then the cancels the service allows, a
# wrong digest, and the same update by FTP with a user and password.
# Runs inside the sandbox (its own network, mount and PID namespaces).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/road-test.XXXXXX)
. "$(dirname "$0")/service.sh"
tftp_port=6969
failures=0
trap stop_started EXIT

# --- the device: an address besides loopback (in.tftpd needs one), its
# tools, the command server, the modules, the service
device_eth0 192.168.61.10/24
mkdir -p "$work/tools" "$work/tftp" "$work/out"
ln -s /bin/busybox "$work/tools/tftp"
ln -s /bin/busybox "$work/tools/ftpget"
# Serial number 1A2B...: the device's board type is 0x1a2b.
service_start --set Version/SerialNumber=1A2B0042

# --- the package: three file items, 40 MiB in all, for board 0x1a2b
cat >"$work/manifest.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "$work/out/a.bin", "Size": 20971520, "Seed": 1},
  {"Type": 8, "Target": "$work/out/b.bin", "Size": 20971520, "Seed": 2},
  {"Type": 8, "Target": "$work/out/version.txt", "Text": "firmware 2.0\n"}]}
EOF
"$bin/pkgtool" build "$work/manifest.json" "$work/tftp/fw.pkg" >/dev/null
size=$(stat -c %s "$work/tftp/fw.pkg")
md5=$(md5sum "$work/tftp/fw.pkg" | cut -d' ' -f1)
tftpd_start "$work/tftp" "$tftp_port"

# --- the update, polled once a second
http POST /Update/Start "{\"TransMode\":2,\"FilePath\":\"fw.pkg\",\"FileSize\":$size,\"Md5sum\":\"${md5^^}\",\"TftpServer\":\"127.0.0.1\",\"TftpPort\":$tftp_port}"
expect_eq "start accepted" 200 "$status"
session=$(json Uri)
[[ "$session" =~ ^/Update/Updating/[0-9]+$ ]] || fail "session path [$session]"
follow_session "$session"
echo "progress seen (state:percent): ${seen[*]}"
expect_eq "the session ended in success" "7 100 100 0" "$final"
# The first GET goes out right after the start; should the main loop's
# worker step take the session first, the reply waits for that step (fetch,
# digest, task) and shows where it left the session.
case "${seen[0]}" in
  0:0 | [35]:[5-9][0-9] | 7:100) ;;
  *) fail "first report ${seen[0]}: neither before the first step (0:0) nor after it" ;;
esac
expect_eq "items applied" "firmware 2.0" "$(cat "$work/out/version.txt" 2>/dev/null)"
expect_eq "first item" 20971520 "$(stat -c %s "$work/out/a.bin" 2>/dev/null)"
[ ! -e /dev/updatefile ] || fail "/dev/updatefile left after success"
grep -q "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '127.0.0.1' $tftp_port" "$work/update.out" ||
  fail "the fetch command is not in the log"
grep -q "\[Update\]SetBoardType:1a2b" "$work/update.out" || fail "board type from the serial number"

# The result stays readable after the end; acknowledging it changes nothing.
sleep 2
expect_eq "result after the end" "7 100 100 0" "$(status "$session")"
http DELETE "$session"
expect_eq "acknowledge a finished session" 200 "$status"
expect_eq "still a success" "7 100 100 0" "$(status "$session")"

# --- a cancel right after the start: the worker still fetches, then ends
# the session at its first look at the request.
rm -rf "$work/out"/*
http POST /Update/Start "{\"TransMode\":2,\"FilePath\":\"fw.pkg\",\"FileSize\":$size,\"Md5sum\":\"$md5\",\"TftpServer\":\"127.0.0.1\",\"TftpPort\":$tftp_port}"
session=$(json Uri)
http DELETE "$session"
expect_eq "cancel of a running session (-103)" 400 "$status"
# The worker logs the cancel when it ends the session.
wait_for "the worker's cancel" grep -q "Cancel update!!!!!!!!!!!!!!" "$work/update.out"
final=$(status "$session")
case "$final" in
  "3 50 100 -2" | "5 "*" -2") ;;  # seen after the fetch, or after the step that also made the task
  *) fail "cancelled session's status: [$final]" ;;
esac
[ ! -e /dev/updatefile ] || fail "/dev/updatefile left after the cancel"
http POST /Update/Start '{"TransMode":128,"FilePath":"/none.pkg"}'
expect_eq "a new start after the cancel" 200 "$status"
# It has no digest: its first step ends it, and a start is taken again.
wait_for "the end of the session without a digest" session_ended "$(json Uri)"

# --- a package whose digest does not match: refused before the task manager
# A cancel that lands while the task is made lets it write some items first.
rm -rf "${work:?}/out/"*
http POST /Update/Start "{\"TransMode\":2,\"FilePath\":\"fw.pkg\",\"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"TftpServer\":\"127.0.0.1\",\"TftpPort\":$tftp_port}"
expect_eq "start with a wrong digest accepted" 200 "$status"
follow_session "$(json Uri)"
expect_eq "wrong digest" "3 50 100 -1" "$final"
[ ! -e /dev/updatefile ] || fail "/dev/updatefile left after a wrong digest"
[ -z "$(ls -A "$work/out")" ] || fail "a refused package was applied"

# --- the same package by FTP with a real account (a private /etc/passwd and
# /etc/shadow, seen only in this mount namespace); its password never shows.
password="r0ad pass'42"
mkdir -p "$work/ftp"
cp "$work/tftp/fw.pkg" "$work/ftp/fw.pkg"
ftp_account camroad 1501 "$password" "$work/ftp"
vsftpd_config 127.0.0.1 "$work/vsftpd.conf"
/usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
pids+=($!)
wait_for "vsftpd" bash -c "exec 3<>/dev/tcp/127.0.0.1/2121"
rm -rf "${work:?}/out/"*
start=$(python3 -c 'import json,sys
print(json.dumps({"TransMode": 8, "FilePath": "fw.pkg", "FileSize": int(sys.argv[1]), "Md5sum": sys.argv[2],
                  "FtpServer": "127.0.0.1", "FtpPort": 2121, "UserName": "camroad", "Password": sys.argv[3]}))' \
  "$size" "$md5" "$password")
# The refused session was seen ended: a start is taken at once.
http POST /Update/Start "$start"
expect_eq "FTP start accepted" 200 "$status"
follow_session "$(json Uri)"
expect_eq "FTP session ended in success" "7 100 100 0" "$final"
expect_eq "FTP items applied" "firmware 2.0" "$(cat "$work/out/version.txt" 2>/dev/null)"
grep -qF "fetch: ftpget -u 'camroad' -p *** -P 2121 '127.0.0.1' /dev/updatefile 'fw.pkg'" "$work/update.out" ||
  fail "the FTP fetch command is not in the log"
! grep -qF "r0ad pass" "$work/update.out" "$work/sysinit.out" || fail "the FTP password was printed"

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"; tail -n 60 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all update road checks passed"
