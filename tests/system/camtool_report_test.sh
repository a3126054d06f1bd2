#!/usr/bin/env bash
# Results an installer hands in, and one camera's whole settings: three
# cameras of the fixture, one whose fetch arrives corrupt. `update --report`
# in CSV and JSON is read back row by row against the result table it
# printed; `--retry` of that report updates only the camera that failed and
# writes a report whose rows are all ok; `show` and `discover --wide` give
# every field, checked against what each camera's module simulator holds
# (asked directly inside the camera), what its eth0 has and the newest
# session of its own History.
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camtool-report.XXXXXX")
failures=0
cameras_setup "$work"

macs=(x)
for i in 1 2 3; do
  camera_start "cam$i" "$(camera_addr $i)" "$(camera_mac $i)" "1A2B000$i" "NC-${i}M" "V2.$i.0" \
    --set "Version/CustomerSN=CUST-$i" --set-int "Network/eth0/EnableDhcp=$((i % 2))"
  macs+=("$(camera_mac $i)")
done
cameras_wait
ip -n cam2 route add default via 10.77.0.1
camera_exec cam2 touch "$CAMERAS_CORRUPT_MARK"

head -c 524288 /dev/urandom >"$work/a.bin"
cat >"$work/fw.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "/root/a.bin", "File": "$work/a.bin"}]}
EOF
"$bin/pkgtool" build "$work/fw.json" "$work/fw.pkg" >/dev/null
starts() { grep -c "Update/Start" "$work/cam$1/service.log" || true; }

# --- the table and the reports: every row of the table is a row of each
# report, field for field (time in seconds, "-" where the table has none)
table_rows() {  # the table's rows as "device|address|result|time|reason"
  awk '/^DEVICE /{ t = 1; next } t && NF { d = $1; a = $2; r = $3; tm = $4; $1 = $2 = $3 = $4 = "";
    sub(/^ +/, ""); print d "|" a "|" r "|" tm "|" $0 }' "$1"
}
report_rows() {  # REPORT: the same from a CSV or JSON report
  /usr/bin/python3 - "$1" <<'PY'
import csv, json, sys
path = sys.argv[1]
if path.endswith(".csv"):
    rows = [(r["device"], r["address"], r["result"], r["time_s"], r["reason"]) for r in csv.DictReader(open(path))]
else:
    doc = json.load(open(path))
    rows = [(c["Device"], c["Address"], c["Result"], "" if c["Time"] is None else "%.1f" % c["Time"], c["Reason"])
            for c in doc["Cameras"]]
for d, a, r, t, why in rows:
    print("|".join([d, a or "-", r, t + "s" if t else "-", why or "-"]))
PY
}
for fmt in csv json; do
  status=0
  tool update "$work/fw.pkg" "${macs[1]}" "${macs[2]}" "${macs[3]}" 02:5a:00:00:01:7e --time 5 \
    --report "$work/run.$fmt" >"$work/out.$fmt" 2>"$work/err.$fmt" || status=$?
  cat "$work/out.$fmt" "$work/err.$fmt"
  expect_eq "$fmt: status" 1 "$status"
  grep -qF "camtool update: 4 result(s) written to $work/run.$fmt" "$work/err.$fmt" || fail "$fmt: report note"
  expect_eq "$fmt: the report is the table" "$(table_rows "$work/out.$fmt")" "$(report_rows "$work/run.$fmt")"
  expect_eq "$fmt: rows" 4 "$(report_rows "$work/run.$fmt" | wc -l)"
  expect_eq "$fmt: results" "ok failed ok absent" "$(report_rows "$work/run.$fmt" | cut -d'|' -f3 | tr '\n' ' ' | sed 's/ $//')"
done
md5=$(md5sum "$work/fw.pkg" | cut -d' ' -f1)
/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["Package"] == sys.argv[2] and d["Md5sum"] == sys.argv[3], d' \
  "$work/run.json" "$work/fw.pkg" "$md5" || fail "JSON report: package and MD5"
grep -q "^device,mac,address,serial,result,time_s,reason$" "$work/run.csv" || fail "CSV header"
grep -q "^${macs[2]},${macs[2]},10.77.0.12,1A2B0002,failed,[0-9.]*,\"the package arrived with another MD5" "$work/run.csv" ||
  fail "CSV row of the failed camera"

# --- retry: only the cameras that did not end ok, the others' rows kept
camera_exec cam2 rm "$CAMERAS_CORRUPT_MARK"
before=("" "$(starts 1)" "$(starts 2)" "$(starts 3)")
status=0
tool update "$work/fw.pkg" --retry "$work/run.csv" --report "$work/final.json" --time 5 >"$work/out" 2>"$work/err" ||
  status=$?
cat "$work/out" "$work/err"
expect_eq "retry: status (the absent camera is still absent)" 1 "$status"
expect_eq "retry: camera 1 not started again" "${before[1]}" "$(starts 1)"
expect_eq "retry: camera 2 started once more" "$((before[2] + 1))" "$(starts 2)"
expect_eq "retry: camera 3 not started again" "${before[3]}" "$(starts 3)"
expect_eq "retry: its table" "${macs[2]}|10.77.0.12|ok 02:5a:00:00:01:7e|-|absent" \
  "$(table_rows "$work/out" | cut -d'|' -f1-3 | tr '\n' ' ' | sed 's/ $//')"
expect_eq "retry: the final report" "${macs[1]} ok,${macs[3]} ok,${macs[2]} ok,02:5a:00:00:01:7e absent" \
  "$(report_rows "$work/final.json" | awk -F'|' '{print $1, $3}' | paste -sd,)"
camera_exec cam2 cat /root/a.bin | cmp -s - "$work/a.bin" || fail "retry: camera 2's /root/a.bin differs from the item"
# Nothing left to retry.
head -n 1 "$work/run.csv" >"$work/allok.csv"
grep ",ok," "$work/run.csv" >>"$work/allok.csv"
status=0
tool update "$work/fw.pkg" --retry "$work/allok.csv" >"$work/out" 2>"$work/err" || status=$?
expect_eq "retry of an all-ok report: status" 0 "$status"
grep -qF "every camera in $work/allok.csv ended ok; nothing to retry" "$work/err" || fail "retry of an all-ok report"
check_error 2 "--report takes a file ending in .csv or .json" update "$work/fw.pkg" "${macs[1]}" --report "$work/r.txt"
check_error 2 "--retry takes the cameras from the report; name no DEVICE with it" \
  update "$work/fw.pkg" "${macs[1]}" --retry "$work/run.csv"
check_error 1 "cannot read the report \"$work/none.csv\"" update "$work/fw.pkg" --retry "$work/none.csv"
check_error 1 "is no report of camtool update" update "$work/fw.pkg" --retry "$work/fw.json"

# --- show and discover --wide against the module simulator and eth0
module() {  # module CAMERA URI: the module simulator's reply, asked inside the camera
  camera_exec "$1" /usr/bin/python3 - "$2" <<'PY'
import json, socket, struct, sys
body = json.dumps({"Header": {"Uri": sys.argv[1], "Method": "Get"}}).encode() + b"\0"
s = socket.create_connection(("127.0.0.1", 10009))
s.sendall(b"qarn" + struct.pack("<ibBHH2x", len(body), 0, 0, 0, 0) + body)
def take(n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise SystemExit("the module simulator closed the connection")
        data += part
    return data
head = take(16)
length, ext = struct.unpack("<i", head[4:8])[0], head[9]
print(json.dumps(json.loads(take(ext + length)[ext:].rstrip(b"\0"))["Data"]))
PY
}
discover_until 3 "$work/discover.out" --wide --time 2
cp "$work/discover.out" "$work/wide.out"
cat "$work/wide.out"
expect_eq "wide header" "ADDRESS MAC SERIAL MODEL VERSION IFACE NETMASK GATEWAY DHCP CUSTOMER SN LAST UPDATE" \
  "$(head -n 1 "$work/wide.out" | tr -s ' ')"
tool discover --wide --time 2 --csv "$work/wide.csv" 2>/dev/null
expect_eq "wide CSV header" "address,mac,serial,model,version,interface,netmask,gateway,dhcp,customer_sn,last_update" \
  "$(head -n 1 "$work/wide.csv")"
# The newest session of the camera's own History (its service, asked over
# HTTP): "RESULT|ENDED|MD5", ENDED as the tool prints local times.
newest() {
  ip netns exec tool curl -s -m "$HANG_GUARD_S" "http://$(camera_addr "$1"):10008/Update/History" |
    /usr/bin/python3 -c 'import json, sys, time
s = json.load(sys.stdin)["Sessions"][0]
print("|".join([s["Result"], time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(s["Ended"])), s["Md5sum"]]))'
}
for i in 1 2 3; do
  IFS='|' read -r last_result last_ended last_md5 <<<"$(newest $i)"
  expect_eq "camera $i's newest session" "ok $md5" "$last_result $last_md5"
  version=$(module "cam$i" /Core/Version)
  net=$(module "cam$i" /Network/NetAttr/Eth/0)
  field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
  dhcp=$([ "$(field "$net" EnableDhcp)" = 1 ] && echo on || echo off)
  gateway=$(camera_exec "cam$i" ip -4 route show default | awk '{print $3}')
  netmask=255.255.255.0
  want="address      $(camera_addr $i)
netmask      $netmask
gateway      ${gateway:--}
dhcp         $dhcp
mac          $(field "$net" MacAddr)
serial       $(field "$version" SerialNumber)
customer-sn  $(field "$version" CustomerSN)
model        $(field "$version" DeviceModel)
version      $(field "$version" Version)
last update  $last_result, $last_ended, md5 $last_md5
interface    eth-a
reached by   broadcast"
  expect_eq "show camera $i" "$want" "$(tool show "$(camera_addr $i)" --time "$CAMERAS_ANSWER_TIME")"
  row=$(awk -v m="${macs[$i]}" '$2 == m' "$work/wide.out" | tr -s ' ')
  expect_eq "wide row of camera $i" \
    "$(camera_addr $i) ${macs[$i]} 1A2B000$i NC-${i}M V2.$i.0 eth-a $netmask ${gateway:--} $dhcp CUST-$i $last_result, $last_ended" \
    "$row"
  grep -qx "$(camera_addr $i),${macs[$i]},1A2B000$i,NC-${i}M,V2.$i.0,eth-a,$netmask,$gateway,$dhcp,CUST-$i,\"$last_result, $last_ended\"" \
    "$work/wide.csv" || fail "wide CSV row of camera $i"
done
json=$(tool show "${macs[2]}" --json --time "$CAMERAS_ANSWER_TIME")
/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); l=d["LastUpdate"]; assert d["CustomerSN"] == "CUST-2" and d["Dhcp"] == "off" and d["Gateway"] == "10.77.0.1" and l["Result"] == "ok" and l["Md5sum"] == sys.argv[2] and l["Ended"] > 1600000000, d' \
  "$json" "$md5" || fail "show --json: $json"
# A camera that records no update yet: "none reported", "-", no key.
camera_start cam4 "$(camera_addr 4)" "$(camera_mac 4)" 1A2B0004 NC-4M V2.4.0
cameras_wait
expect_eq "show, no update recorded" "last update  none reported" \
  "$(tool show "$(camera_mac 4)" --time "$CAMERAS_ANSWER_TIME" | grep '^last update')"
json=$(tool show "$(camera_mac 4)" --json --time "$CAMERAS_ANSWER_TIME")
/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert "LastUpdate" not in d, d' "$json" ||
  fail "show --json with no update: $json"
check_error 2 "name one camera, by its MAC or its address" show
check_error 2 '"cam-1" names no camera' show cam-1
check_error 1 "no camera with MAC 02:5a:00:00:01:7f answered within 0.5 s" show 02:5a:00:00:01:7f --time 0.5

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all camtool report and show checks passed"
