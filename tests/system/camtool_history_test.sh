#!/usr/bin/env bash
# camtool and the cameras' journal of updates, against two real cameras of
# cameras.sh whose service their init starts again when it ends: the LAST
# UPDATE column, key and CSV column of `camtool discover`; `camtool history`;
# `camtool update` naming the item and the reason of a failure, a camera
# whose service restarts in the middle of the update (reported at once,
# interrupted), the next update of that camera (named as interrupted before
# it), and Ctrl-C that lands while the camera writes: "cancelled, 1 of 2
# items written". Runs inside the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
# Not under /tmp: each camera's sandbox puts a tmpfs of its own there.
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camtool-history.XXXXXX")
failures=0
cameras_setup "$work"
CAMERAS_RESPAWN=1
macs=(x)
for i in 1 2; do
  camera_start "cam$i" "$(camera_addr $i)" "$(camera_mac $i)" "1A2B000$i" "NC-${i}M" "V2.$i.0"
  macs+=("$(camera_mac $i)")
done
cameras_wait

# row FILE MAC: "RESULT REASON..." of camtool update's result table
row() { awk -v m="$2" '/^DEVICE /{ t = 1; next } t && $1 == m { $1 = ""; $2 = ""; $4 = ""; print }' "$1" | tr -s ' ' | sed 's/^ //'; }
# last_update MAC: the LAST UPDATE column of a discovery that lists both cameras
last_update() {
  discover_until 2 "$work/discover.out" --time 1
  awk -v m="$1" '$2 == m {print $NF}' "$work/discover.out"
}
# history MAC MEMBER: a member of the camera's newest session (camtool history --json)
history() {
  tool history "$1" --time "$CAMERAS_ANSWER_TIME" --json >"$work/history.json"
  python3 -c 'import json,sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print(rows[0][sys.argv[2]] if rows else "<none>")' "$work/history.json" "$2"
}
package() {  # package NAME ITEM-JSON...: pkgtool builds $work/NAME.pkg for board 0x1a2b
  local name=$1 items
  shift
  items=$(IFS=,; echo "$*")
  echo "{\"BoardTypes\": [\"0x1a2b\"], \"Items\": [$items]}" >"$work/$name.json"
  "$bin/pkgtool" build "$work/$name.json" "$work/$name.pkg" >/dev/null
}
update() {  # update OUT CAMERA... : camtool update of the package $pkg, its status in $status
  local out=$1
  shift
  status=0
  tool update "$pkg" "$@" --time "$CAMERAS_ANSWER_TIME" >"$out" 2>"$out.err" || status=$?
  cat "$out" "$out.err"
}

# --- nothing recorded yet
discover_until 2 "$work/discover.out" --time 1
expect_eq "header" "ADDRESS MAC SERIAL MODEL VERSION IFACE LAST UPDATE" "$(head -n 1 "$work/discover.out" | tr -s ' ')"
expect_eq "no update yet" "-" "$(last_update "${macs[1]}")"
discover_until 2 "$work/discover.out" --time 1 --json
cp "$work/discover.out" "$work/discover.json"
! grep -q LastUpdate "$work/discover.json" || fail "a LastUpdate key with nothing recorded"
discover_until 2 "$work/cameras.csv" --time 1 --csv "$work/cameras.csv"
expect_eq "CSV header" "address,mac,serial,model,version,interface,last_update" "$(head -n 1 "$work/cameras.csv")"
grep -q "^10.77.0.11,${macs[1]},1A2B0001,NC-1M,V2.1.0,eth-a,$" "$work/cameras.csv" || fail "CSV row: $(cat "$work/cameras.csv")"
status=0
tool history "${macs[1]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" || status=$?
expect_eq "history with nothing recorded: status" 0 "$status"
expect_eq "history with nothing recorded" "ID STARTED ENDED RESULT ITEMS MD5 REASON" "$(tr -s ' ' <"$work/out")"
expect_eq "history with nothing recorded: note" "camera ${macs[1]} has no update recorded" "$(cat "$work/err")"

# --- an update that ends well, as discovery and history report it
package ok '{"Type": 8, "Target": "/root/a.txt", "Text": "a"}' '{"Type": 8, "Target": "/root/b.txt", "Text": "b"}'
pkg=$work/ok.pkg
ok_md5=$(md5sum "$pkg" | cut -d' ' -f1)
update "$work/out" "${macs[1]}"
expect_eq "update: status" 0 "$status"
expect_eq "update: camera 1" "ok -" "$(row "$work/out" "${macs[1]}")"
expect_eq "LAST UPDATE after it" ok "$(last_update "${macs[1]}")"
expect_eq "the other camera" "-" "$(last_update "${macs[2]}")"
discover_until 2 "$work/discover.out" --time 1 --json
python3 - "$work/discover.out" "${macs[1]}" "$ok_md5" <<'PY' || fail "LastUpdate in --json: $(cat "$work/discover.out")"
import json, sys
rows = {r["Mac"]: r for r in map(json.loads, open(sys.argv[1]))}
last = rows[sys.argv[2]]["LastUpdate"]
assert last["Result"] == "ok" and last["Md5sum"] == sys.argv[3] and last["Ended"] > 1600000000, last
PY
tool history "${macs[1]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out"
cat "$work/out"
tail -n 1 "$work/out" | grep -qE "^[0-9]+ +[0-9-]+ [0-9:]+ +[0-9-]+ [0-9:]+ +ok +2/2 +$ok_md5 +-$" ||
  fail "history row: $(tail -n 1 "$work/out")"
expect_eq "history --json: items" 2 "$(history "${macs[1]}" ItemsDone)"

# --- a failure names the item and the camera's reason
package fail '{"Type": 8, "Target": "/root/c.txt", "Text": "c"}' '{"Type": 8, "Target": "/no/such/dir/x", "Text": "x"}'
pkg=$work/fail.pkg
update "$work/out" "${macs[1]}"
expect_eq "failed item: status" 1 "$status"
expect_eq "failed item: reason" \
  "failed item 2 of 2 (file /no/such/dir/x): cannot create /no/such/dir/x.update-new: No such file or directory" \
  "$(row "$work/out" "${macs[1]}")"
expect_eq "failed item: the item before it" c "$(camera_exec cam1 cat /root/c.txt)"
expect_eq "failed item: LAST UPDATE" failed "$(last_update "${macs[1]}")"

# --- the service of camera 2 is killed while it fetches a 12 MiB package
# and its init starts it again: reported at once, interrupted, nothing written
head -c 12582912 /dev/urandom >"$work/big.bin"
package big "{\"Type\": 8, \"Target\": \"/root/big.bin\", \"File\": \"$work/big.bin\"}"
pkg=$work/big.pkg
big_md5=$(md5sum "$pkg" | cut -d' ' -f1)
ip netns exec tool "$bin/camtool" update "$pkg" "${macs[2]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" &
toolpid=$!
fetching() { grep -qE "^${macs[2]} 10.77.0.12 fetching [1-9][0-9]?%$" "$work/out"; }
wait_for "camera 2's fetch" fetching
camera_exec cam2 pkill -KILL -x update
status=0
started=$SECONDS
wait "$toolpid" || status=$?
cat "$work/out" "$work/err"
echo "camtool ended $((SECONDS - started)) s after the camera's service was killed"
expect_eq "restart: status" 1 "$status"
expect_eq "restart: reason" \
  "failed the camera restarted during the update (interrupted before any item was written (fetching or checking the package)); run the update again before it reboots" \
  "$(row "$work/out" "${macs[2]}")"
expect_eq "restart: LAST UPDATE" interrupted "$(last_update "${macs[2]}")"
expect_eq "restart: history" interrupted "$(history "${macs[2]}" Result)"
expect_eq "restart: history md5" "$big_md5" "$(history "${macs[2]}" Md5sum)"

# --- the next update of camera 2 says it was interrupted, then installs
pkg=$work/ok.pkg
update "$work/out" "${macs[2]}"
expect_eq "after the restart: status" 0 "$status"
grep -qF "camtool update: camera ${macs[2]}: its last update (package MD5 $big_md5) was interrupted, see camtool history ${macs[2]}; it is updated again now" \
  "$work/out.err" || fail "no note of the interrupted update: $(cat "$work/out.err")"
expect_eq "after the restart: camera 2" "ok installed (its last update had been interrupted)" "$(row "$work/out" "${macs[2]}")"

# --- Ctrl-C while camera 1 writes its first item (a pipe that the test
# drains only once the camera has taken the cancel); the second item fails:
# the camera ends the session cancelled with 1 of its 2 items written.
camera_exec cam1 mkfifo /root/slow
package cancel '{"Type": 8, "Target": "/root/slow", "Size": 1048576, "Seed": 5}' \
  '{"Type": 8, "Target": "/no/such/dir/y", "Text": "y"}'
pkg=$work/cancel.pkg
ip netns exec tool "$bin/camtool" update "$pkg" "${macs[1]}" --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" &
toolpid=$!
writing() { [ "$(history "${macs[1]}" Result)" = running ] && [ "$(history "${macs[1]}" Items)" = 2 ]; }
wait_for "camera 1 writing its first item" writing
cancel_seen=$(grep -c "Cancel update!" "$work/cam1/service.log" || true)
kill -INT "$toolpid"
cancel_taken() { [ "$(grep -c "Cancel update!" "$work/cam1/service.log" || true)" -gt "$cancel_seen" ]; }
wait_for "camera 1 taking the cancel" cancel_taken
camera_exec cam1 cat /root/slow >/dev/null
status=0
wait "$toolpid" || status=$?
cat "$work/out" "$work/err"
expect_eq "Ctrl-C while writing: status" 130 "$status"
expect_eq "Ctrl-C while writing" "cancelled cancelled, 1 of 2 items written" "$(row "$work/out" "${macs[1]}")"
expect_eq "Ctrl-C while writing: history" cancelled "$(history "${macs[1]}" Result)"
case "$(history "${macs[1]}" Reason)" in
  "cancelled; item 2 of 2 (file /no/such/dir/y): cannot create "*) ;;
  *) fail "Ctrl-C while writing: the camera's reason [$(history "${macs[1]}" Reason)]" ;;
esac

check_error 2 'name one camera, by its MAC or its address' history
check_error 2 '"nope" names no camera' history nope
check_error 1 'no camera with MAC 02:5a:00:00:09:09 answered' history 02:5a:00:00:09:09 --time 0.5

if [ "$failures" -ne 0 ]; then
  echo "--- cam1 service.log (tail)"; tail -n 40 "$work/cam1/service.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all camtool history checks passed"
