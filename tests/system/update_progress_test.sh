#!/usr/bin/env bash
# A 200 MiB package fetched by TFTP from in.tftpd and applied by the real
# `update` binary, its session polled over HTTP (curl) once a second: the
# progress starts at 0, never goes back, reaches 100 with a success, and the
# result stays readable after the session has ended. A package this size
# takes the TFTP block number past 65535 many times over and keeps the fetch,
# digest and apply steps running across many polls.
# Runs inside the sandbox (its own network, mount and PID namespaces).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/progress-test.XXXXXX)
# No poll waits for a step (while the worker holds the session, the view it
# published answers); a reply's deadline is only against a hang.
http_timeout_s=$HANG_GUARD_S
. "$(dirname "$0")/service.sh"
tftp_port=6969
big_size=$((200 * 1024 * 1024))
failures=0
trap 'stop_started; rm -rf "$work"' EXIT

# --- the device: an address besides loopback (in.tftpd needs one), its
# tools, the command server, the modules, the service
device_eth0 192.168.62.10/24
mkdir -p "$work/tools" "$work/tftp" "$work/out"
ln -s /bin/busybox "$work/tools/tftp"
# Serial number 1A2B...: the device's board type is 0x1a2b.
service_start --set Version/SerialNumber=1A2B0042

# --- the package: one 200 MiB file item (zeros with a random MiB every
# 16 MiB, so a misplaced block shows in the digest) and a small text item
for _ in $(seq 1 12); do
  head -c 1M /dev/urandom
  head -c 15M /dev/zero
done >"$work/big.bin"
head -c $((big_size - 12 * 16 * 1024 * 1024)) /dev/zero >>"$work/big.bin"
expect_eq "source size" "$big_size" "$(stat -c %s "$work/big.bin")"
big_md5=$(md5sum "$work/big.bin" | cut -d' ' -f1)
cat >"$work/manifest.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "$work/out/big.bin", "File": "$work/big.bin"},
  {"Type": 8, "Target": "$work/out/version.txt", "Text": "firmware 3.0\n"}]}
EOF
"$bin/pkgtool" build "$work/manifest.json" "$work/tftp/fw.pkg" >/dev/null
rm -f "$work/big.bin"  # the tmpfs holds the package, its fetched copy and the applied item
size=$(stat -c %s "$work/tftp/fw.pkg")
md5=$(md5sum "$work/tftp/fw.pkg" | cut -d' ' -f1)
[ "$size" -gt "$big_size" ] || fail "package size $size"
tftpd_start "$work/tftp" "$tftp_port"

# --- the update, polled once a second; every (Partial, Progress) is kept
http POST /Update/Start "{\"TransMode\":2,\"FilePath\":\"fw.pkg\",\"FileSize\":$size,\"Md5sum\":\"$md5\",\"TftpServer\":\"127.0.0.1\",\"TftpPort\":$tftp_port}"
# The first poll goes out at once, to see the session as it begins.
session=""
[[ "$body" =~ \"Uri\"[[:space:]]*:[[:space:]]*\"([^\"]*)\" ]] && session=${BASH_REMATCH[1]}
expect_eq "start accepted" 200 "$status"
[[ "$session" =~ ^/Update/Updating/[0-9]+$ ]] || { fail "session path [$session]"; exit 1; }
# Every (Partial, Progress) in $seen, the seconds each GET took in $waits.
follow_session "$session"
echo "progress seen (Partial:Progress), ${#seen[@]} polls: ${seen[*]}"
echo "seconds each poll waited for its reply: ${waits[*]}"
# The first report is the session accepted (0:0) or fetching (1:0): the
# worker's first step may have begun, but no poll waits for its fetch.
min_polls=3
case "${seen[0]}" in 0:0 | 1:0) ;; *) fail "first report ${seen[0]} (expected 0:0 or 1:0)" ;; esac
expect_eq "the session ended in success" "7 100 100 0" "$final"
[ "${seen[-1]}" = 7:100 ] || fail "progress never reached 100 (last ${seen[-1]})"
# A session this long is seen between its first and its last state.
[ "${#seen[@]}" -ge "$min_polls" ] || fail "only ${#seen[@]} polls for a 200 MiB update"
expect_eq "small item applied" "firmware 3.0" "$(cat "$work/out/version.txt" 2>/dev/null)"
expect_eq "big item size" "$big_size" "$(stat -c %s "$work/out/big.bin" 2>/dev/null)"
expect_eq "big item content" "$big_md5" "$(md5sum "$work/out/big.bin" 2>/dev/null | cut -d' ' -f1)"
rm -f "$work/out/big.bin" "$work/tftp/fw.pkg"
[ ! -e /dev/updatefile ] || fail "/dev/updatefile left after success"

# The result stays readable after the end, on repeated reads.
for _ in 1 2 3; do
  sleep 1
  expect_eq "result after the end" "7 100 100 0" "$(status "$session")"
done

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"; tail -n 60 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all update progress checks passed"
