#!/usr/bin/env bash
# Updates that must fail, against the real service (local-file mode 128, the
# package built with pkgtool): a file item whose filesystem fills up halfway
# (a small tmpfs), a target folder that does not exist, an archive that is
# not gzip, a whole-flash image whose "upflash" exits 1, and a 2 GiB sparse
# type-20 package whose name length is its data length. Each ends with
# Status -1, History "failed" with the item and the reason, the old files
# whole; the 2 GiB one is refused before anything is allocated for it. A
# poll of a session that was never started is refused. Runs in the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/faults-test.XXXXXX)
. "$(dirname "$0")/service.sh"
failures=0
trap 'stop_started; umount "$work/small" 2>/dev/null || true' EXIT

# A stand-in for the camera's flash program that fails, on the command
# server's PATH (service_start puts $work/tools first).
mkdir -p "$work/tools" "$work/out" "$work/small"
printf '#!/bin/sh\necho "upflash $*" >>%s\nexit 1\n' "$work/upflash.log" >"$work/tools/upflash"
chmod 755 "$work/tools/upflash"
service_start --set Version/SerialNumber=1A2B0042
update_pid=${pids[-1]}

# The newest session of GET /Update/History, one member.
newest() {  # newest MEMBER
  http GET /Update/History
  python3 -c 'import json,sys
try:
    print(json.loads(sys.argv[1])["Sessions"][0][sys.argv[2]])
except (ValueError, KeyError, IndexError, TypeError):
    print("<none>")' "$body" "$1"
}
# Builds the manifest $1 into $2 and runs it as a local-file update to its
# end: $final, $session.
run_local() {  # run_local MANIFEST PACKAGE
  "$bin/pkgtool" build "$1" "$2" >/dev/null
  local md5
  md5=$(md5sum "$2" | cut -d' ' -f1)
  http POST /Update/Start "{\"TransMode\":128,\"FilePath\":\"$2\",\"Md5sum\":\"$md5\"}"
  session=$(json Uri)
  follow_session "$session"
  pkg_md5=$md5
}
# expect_failed WHAT REASON-PREFIX: the session ended failed, and History says so with that reason.
expect_failed() {
  case "$final" in "5 "*" -1" | "4 "*" -1") ;; *) fail "$1: session ended [$final], expected Status -1" ;; esac
  expect_eq "$1: History result" failed "$(newest Result)"
  expect_eq "$1: History Md5sum" "$pkg_md5" "$(newest Md5sum)"
  local reason
  reason=$(newest Reason)
  case "$reason" in "$2"*) ;; *) fail "$1: History reason [$reason], expected [$2...]" ;; esac
  [ "$(newest Ended)" -ge "$(newest Started)" ] 2>/dev/null || fail "$1: Ended before Started"
}

# --- a poll of a session that was never started: refused, not "running"
http GET /Update/Updating/1
expect_eq "poll with no session since start-up" 400 "$status"
http GET /Update/History
expect_eq "History with nothing recorded" '{"Sessions":[]}' "$body"

# --- the filesystem fills up in the middle of a file item
mount -t tmpfs -o size=256k tmpfs "$work/small"
head -c 100000 /dev/urandom >"$work/small/app.bin"
old_md5=$(md5sum "$work/small/app.bin" | cut -d' ' -f1)
cat >"$work/full.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "$work/out/first.txt", "Text": "first\n"},
  {"Type": 8, "Target": "$work/small/app.bin", "Size": 400000, "Seed": 7},
  {"Type": 8, "Target": "$work/out/after.txt", "Text": "after\n"}]}
EOF
run_local "$work/full.json" "$work/full.pkg"
expect_failed "full filesystem" "item 2 of 3 (file $work/small/app.bin): writing $work/small/app.bin.update-new failed after "
expect_eq "full filesystem: old file whole" "$old_md5" "$(md5sum "$work/small/app.bin" | cut -d' ' -f1)"
[ ! -e "$work/small/app.bin.update-new" ] || fail "full filesystem: the temporary was left"
expect_eq "full filesystem: the item before it" "first" "$(cat "$work/out/first.txt")"
[ ! -e "$work/out/after.txt" ] || fail "full filesystem: an item after the failed one was applied"
expect_eq "full filesystem: items done" 1 "$(newest ItemsDone)"
expect_eq "full filesystem: items" 3 "$(newest Items)"
case "$(newest Reason)" in *"No space left on device") ;; *) fail "full filesystem: reason [$(newest Reason)]" ;; esac

# --- a target folder that does not exist
cat >"$work/nodir.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "$work/no/such/folder/f", "Text": "x"}]}
EOF
run_local "$work/nodir.json" "$work/nodir.pkg"
expect_failed "missing folder" "item 1 of 1 (file $work/no/such/folder/f): cannot create "

# --- an archive item that is not gzip: nothing of it is run or extracted
printf 'plain text, no archive\n' >"$work/notgz"
cat >"$work/notgz.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 9, "File": "$work/notgz"}]}
EOF
run_local "$work/notgz.json" "$work/notgz.pkg"
expect_failed "archive not gzip" "item 1 of 1 (archive): the archive is not a readable tar.gz"
[ ! -e "$work/tarfileupdate.tar.gz" ] || fail "archive not gzip: the stored archive was left"
! grep -q "tar -xvzf" "$work/update.out" || fail "archive not gzip: an extraction was run"

# --- a whole-flash image whose upflash exits 1
cat >"$work/flash.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 22, "Size": 50000, "Seed": 3}]}
EOF
run_local "$work/flash.json" "$work/flash.pkg"
expect_failed "upflash exits 1" "item 1 of 1 (whole flash): upflash exited with status 1"
expect_eq "upflash ran once" "upflash /dev/update.flash" "$(cat "$work/upflash.log")"

# --- 2 GiB type-20 package: its name length is its data length (sparse,
# digest-absent items); refused at validation by the service and pkgtool alike
cat >"$work/huge.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 20, "Target": "kernel", "NoDigest": 1,
  "DataLength": "0x80000000", "NameLength": "0x80000000"}]}
EOF
"$bin/pkgtool" build "$work/huge.json" "$work/huge.pkg" >/dev/null
truncate -s $((0x80000000 + $(stat -c %s "$work/huge.pkg"))) "$work/huge.pkg"
if "$bin/pkgtool" verify "$work/huge.pkg" >"$work/verify.out" 2>&1; then fail "pkgtool verify took the 2 GiB package"; fi
grep -q "leading-name length at offset 0x[0-9a-f]*: 2147483648, above 256" "$work/verify.out" ||
  fail "pkgtool verify: $(cat "$work/verify.out")"
hwm_before=$(awk '/VmHWM/ {print $2}' "/proc/$update_pid/status")
huge_md5=$(md5sum "$work/huge.pkg" | cut -d' ' -f1)
http POST /Update/Start "{\"TransMode\":128,\"FilePath\":\"$work/huge.pkg\",\"Md5sum\":\"$huge_md5\"}"
follow_session "$(json Uri)"
pkg_md5=$huge_md5
expect_eq "2 GiB package refused before its task" "4 0 0 -1" "$final"
expect_failed "2 GiB package" "package refused: item 0, leading-name length at offset 0x"
hwm_after=$(awk '/VmHWM/ {print $2}' "/proc/$update_pid/status")
echo "service peak RSS (VmHWM): ${hwm_before} KiB before the 2 GiB package, ${hwm_after} KiB after"
[ "${hwm_after:-0}" -lt $((hwm_before + 8192)) ] || fail "the 2 GiB package grew the service from $hwm_before to $hwm_after KiB"

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"; tail -n 60 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all update fault checks passed"
