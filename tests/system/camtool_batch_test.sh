#!/usr/bin/env bash
# Batch addressing and the tool's user mistakes on a real L2 segment: four
# cameras (the real `update` with its module simulator, each in a network
# namespace with an "eth0" on one bridge), a plain host without a camera
# that holds an address in the range, and the tool in a namespace of its own
# (one interface on the segment, one without IPv4, one that is down).
# Runs inside the sandbox: every namespace and link here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

# Not under /tmp: each camera's sandbox puts a tmpfs of its own there.
work=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests/camtool-batch.$$
failures=0
cameras_setup "$work"
eth0_of() { ip -n "$1" -4 -o addr show dev eth0 | awk '{print $4}' | paste -sd' '; }

# Cameras 1-3 (at .11-.13) are the ones to address; camera 4 is not listed
# and holds 10.77.0.21, the plain host 10.77.0.22: both inside the range.
declare -A mac
for i in 1 2 3 4; do mac[$i]=$(camera_mac "$i"); done
cameras_start 3
camera_start cam4 10.77.0.21 "${mac[4]}" "$(camera_serial 4)" NC-4M V2.4.0
cameras_ns host
cameras_attach host eth0 02:5a:00:00:06:01 10.77.0.22
ip -n tool link add nov4 type veth peer name nov4-peer
ip -n tool link set nov4-peer up
ip -n tool link set nov4 up
ip -n tool link add down0 type veth peer name down0-peer
ip -n tool addr add 10.79.0.1/24 dev down0
cameras_wait

# --- the batch: camera 2 named by its address; .21 (camera 4) and .22 (the
# plain host) are skipped, and so is nothing else.
status=0
tool netconfig --from 10.77.0.20 --time "$CAMERAS_LIST_TIME" "${mac[1]}" 10.77.0.12 "${mac[3]^^}" >"$work/batch" \
  2>"$work/batch.err" || status=$?
cat "$work/batch" "$work/batch.err"
expect_eq "batch status" 0 "$status"
expect_eq "batch table" "MAC SERIAL OLD ADDRESS NEW ADDRESS RESULT
${mac[1]} CAMSN0001 10.77.0.11 10.77.0.20 ok
${mac[2]} CAMSN0002 10.77.0.12 10.77.0.23 ok
${mac[3]} CAMSN0003 10.77.0.13 10.77.0.24 ok" "$(tr -s ' ' <"$work/batch")"
expect_eq "batch notes" "camtool netconfig: skipping 10.77.0.21: camera ${mac[4]} (CAMSN0004) has it
camtool netconfig: skipping 10.77.0.22: the host with MAC 02:5a:00:00:06:01 answers for it" "$(cat "$work/batch.err")"
for pair in 1:10.77.0.20 2:10.77.0.23 3:10.77.0.24 4:10.77.0.21; do
  expect_eq "camera ${pair%%:*}'s eth0" "${pair#*:}/24" "$(eth0_of "cam${pair%%:*}")"
done
expect_eq "the host's eth0" 10.77.0.22/24 "$(eth0_of host)"
discover_until 4 "$work/discover.out" --json --time 1
cp "$work/discover.out" "$work/after.json"
python3 - "$work/after.json" "${mac[@]}" <<'PY' || fail "discovery after the batch: $(cat "$work/after.json")"
import json, sys
rows = {r["Mac"]: r["Address"] for r in map(json.loads, open(sys.argv[1]))}
want = dict(zip(sorted(sys.argv[2:]), ["10.77.0.20", "10.77.0.23", "10.77.0.24", "10.77.0.21"]))
assert rows == want, (rows, want)
PY

# --- plans only (--dry-run changes nothing). The same batch again keeps
# every address: listed cameras' own addresses stay theirs. The network
# address, the gateway and this machine's own address are skipped.
plan() {  # plan NAME EXPECTED-NEW-ADDRESSES EXPECTED-NOTES ARGS...
  local name=$1 want=$2 notes=$3 status=0
  shift 3
  tool netconfig --dry-run --time "$CAMERAS_LIST_TIME" "$@" >"$work/plan" 2>"$work/plan.err" || status=$?
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: new addresses" "$want" "$(tail -n +2 "$work/plan" | awk '{print $4 "/" $5}' | paste -sd' ')"
  expect_eq "$name: notes" "$notes" "$(sed 's/^camtool netconfig: skipping //' "$work/plan.err" | paste -sd'|')"
}
plan "again" "10.77.0.20/planned 10.77.0.23/planned 10.77.0.24/planned" \
  "10.77.0.21: camera ${mac[4]} (CAMSN0004) has it|10.77.0.22: the host with MAC 02:5a:00:00:06:01 answers for it" \
  --from 10.77.0.20 "${mac[1]}" "${mac[2]}" "${mac[3]}"
plan "network and gateway" "10.77.0.2/planned" "10.77.0.1: it is the gateway's" \
  --from 10.77.0.0 --gateway 10.77.0.1 "${mac[1]}"
plan "own address" "10.77.0.251/planned 10.77.0.252/planned" "10.77.0.250: it is this machine's own" \
  --from 10.77.0.250 10.77.0.20 10.77.0.24

# --- mistakes, each a one-line message saying what to do; nothing changes.
# Where the cameras named must be found, the discovery has $CAMERAS_LIST_TIME s;
# where none is to be found, half a second.
m1=${mac[1]}
t=$CAMERAS_LIST_TIME
a=$CAMERAS_ANSWER_TIME
head -c 1000 /dev/urandom >"$work/fw.bin"
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  check_error "$want" "$text" $args
done <<EOF
1|not enough free addresses for 3 camera(s): 2 of the 2 from 10.77.0.253 to 10.77.0.254, the end of 10.77.0.0/24; start lower|netconfig --from 10.77.0.253 --time $t $m1 ${mac[2]} ${mac[3]}
1|not enough free addresses for 2 camera(s): 1 of the 4 from 10.77.0.19 to 10.77.0.22, the end of 10.77.0.16/29|netconfig --from 10.77.0.19 --netmask 255.255.255.248 --time $t ${mac[2]} ${mac[3]}
1|10.77.0.255 is the broadcast address of 10.77.0.0/24; start lower with --from|netconfig --from 10.77.0.255 --time $t $m1
1|no camera with MAC 02:5a:00:00:09:09 answered within $t.0 s|netconfig --from 10.77.0.30 --time $t $m1 02:5a:00:00:09:09
1|no camera with address 10.77.0.99 answered within 0.5 s|netconfig --from 10.77.0.30 --time 0.5 10.77.0.99
1|camera $m1 is listed twice ("$m1" and "10.77.0.20"); name each camera once|netconfig --from 10.77.0.30 --time $t $m1 10.77.0.20
1|no interface of this machine is in the subnet of 10.90.0.5; give the cameras' netmask with --netmask|netconfig --from 10.90.0.5 --time $t $m1
1|address 10.77.0.22 is in use (the host with MAC 02:5a:00:00:06:01 answers for it); pick a free one|netconfig --mac $m1 --ip 10.77.0.22 --netmask 255.255.255.0 --time $a
1|address 10.77.0.21 is in use (the host with MAC ${mac[4]} answers for it)|netconfig --mac $m1 --ip 10.77.0.21 --netmask 255.255.255.0 --time $a
1|address 10.77.0.250 is in use (this machine has it)|netconfig --mac $m1 --ip 10.77.0.250 --netmask 255.255.255.0 --time $a
1|no camera with MAC 02:5a:00:00:09:09 answered|netconfig --mac 02:5a:00:00:09:09 --ip 10.77.0.40 --netmask 255.255.255.0 --time 0.5
2|--from takes an IPv4 address such as 192.168.1.64, not "10.77.0.300"|netconfig --from 10.77.0.300 $m1
2|--netmask takes a netmask such as 255.255.255.0 (ones, then zeros), not "255.0.255.0"|netconfig --from 10.77.0.20 --netmask 255.0.255.0 $m1
2|--netmask 255.255.255.254 leaves no room for hosts|netconfig --from 10.77.0.20 --netmask 255.255.255.254 $m1
2|--gateway 10.79.0.1 is outside 10.77.0.0/24; give the router of that subnet|netconfig --from 10.77.0.20 --netmask 255.255.255.0 --gateway 10.79.0.1 $m1
2|list the cameras after --from ADDRESS, by MAC or address|netconfig --from 10.77.0.20
2|give --ip and --netmask, --gateway, or both|netconfig $m1
2|name one camera, or give --from ADDRESS to address several|netconfig --ip 10.77.0.40 --netmask 255.255.255.0 $m1 ${mac[2]}
2|name the camera once: with --mac MAC or as DEVICE|setsn --sn X --mac $m1 10.77.0.20
2|name the camera with --mac MAC, or as DEVICE: its MAC or address|setmac --new-mac 02:5a:00:00:01:30
2|"cam-1" names no camera; give its MAC|setsn --sn X cam-1
1|no camera with address 10.77.0.99 answered within 0.5 s|setsn --sn X --time 0.5 10.77.0.99
2|"zz:zz" names no camera; give its MAC (02:5a:00:00:01:0b) or its address (192.168.1.64)|netconfig --from 10.77.0.20 zz:zz
2|--from takes the cameras as a list; leave out --mac and --ip|netconfig --from 10.77.0.20 --mac $m1 ${mac[2]}
2|--from never takes an address in use; leave out --force|netconfig --from 10.77.0.20 --force $m1
2|--dry-run goes with --from|netconfig --mac $m1 --ip 10.77.0.40 --netmask 255.255.255.0 --dry-run
2|--ip 10.77.0.255 is the broadcast address of 10.77.0.0/24; give a host address in between|netconfig --mac $m1 --ip 10.77.0.255 --netmask 255.255.255.0
2|--ip 10.77.0.0 is the network address of 10.77.0.0/24|netconfig --mac $m1 --ip 10.77.0.0 --netmask 255.255.255.0
2|--ip 224.0.0.5 is no address a camera can have (zero, loopback or multicast)|netconfig --mac $m1 --ip 224.0.0.5 --netmask 255.255.255.0
2|--gateway 10.77.0.40 is the camera's own address; give the router's|netconfig --mac $m1 --ip 10.77.0.40 --netmask 255.255.255.0 --gateway 10.77.0.40
2|--mac takes a MAC address such as 02:5a:00:00:01:0b|netconfig --mac 02:5a:00:00:01 --ip 10.77.0.40 --netmask 255.255.255.0
2|--new-mac, such as 02:5a:00:00:01:0c|setmac --mac $m1 --new-mac 02-5a-00-00-01
2|--address takes an IPv4 address of this machine such as 192.168.1.10, not "10.77.0"|serve --file $work/fw.bin --address 10.77.0
1|cannot serve "$work/none.bin": No such file or directory; name a file you can read with --file|serve --file $work/none.bin
1|cannot serve "/dev/null": not a regular file|serve --file /dev/null
1|cannot listen on 10.77.0.77 port 6969 (Cannot assign requested address); give an address of this machine|serve --file $work/fw.bin --address 10.77.0.77 --port 6969
EOF
# --iface naming no interface, one without IPv4 and one that is down, for
# every command that takes it.
for cmd in "discover" "setsn --mac $m1 --sn X" "setmac --mac $m1 --new-mac 02:5a:00:00:05:21" \
  "netconfig --mac $m1 --gateway 10.77.0.1" "netconfig --from 10.77.0.30 $m1" "serve --file $work/fw.bin"; do
  # shellcheck disable=SC2086
  check_error 1 'no interface "nosuch" on this machine; list them with "ip -br addr"' $cmd --iface nosuch
  # shellcheck disable=SC2086
  check_error 1 'interface "nov4" has no IPv4 address; give it one' $cmd --iface nov4
  # shellcheck disable=SC2086
  check_error 1 'interface "down0" is down; bring it up (ip link set down0 up)' $cmd --iface down0
done
# shellcheck disable=SC2046
check_error 2 "at most 256 cameras in one run; split the list" netconfig --from 10.77.0.20 \
  $(for i in $(seq 1 257); do printf '02:5a:00:00:%02x:%02x ' $((i / 256)) $((i % 256)); done)
expect_eq "nothing changed by the mistakes" "10.77.0.20/24 10.77.0.23/24 10.77.0.24/24" \
  "$(eth0_of cam1) $(eth0_of cam2) $(eth0_of cam3)"

# --- a camera that takes the change but keeps its address: its module
# stores permanent settings without applying them to eth0 until a restart.
# Its row says so and the status is 1.
status=0
tool netconfig --from 10.77.0.30 --permanent --time "$CAMERAS_LIST_TIME" "${mac[3]}" >"$work/perm" 2>&1 || status=$?
expect_eq "failed batch status" 1 "$status"
grep -qF "${mac[3]}  CAMSN0003         10.77.0.24       10.77.0.30       failed: the camera accepted the settings but reports address 10.77.0.24" "$work/perm" ||
  fail "failed row: $(cat "$work/perm")"
expect_eq "camera 3 kept its address" 10.77.0.24/24 "$(eth0_of cam3)"

# --- --force sets an address that another camera answers for; that
# address then names no single camera. A free one passes the probe without
# --force, and the camera can then be named by it.
out=$(tool netconfig --mac "$m1" --ip 10.77.0.21 --netmask 255.255.255.0 --force --time "$a" 2>&1) || fail "--force: $out"
expect_eq "camera 1 with --force" 10.77.0.21/24 "$(eth0_of cam1)"
check_error 1 "2 cameras answer with address 10.77.0.21 (MAC $m1, ${mac[4]}); name each by its MAC" \
  setsn --sn X --time "$t" 10.77.0.21
out=$(tool netconfig --mac "$m1" --ip 10.77.0.40 --netmask 255.255.255.0 --time "$a" 2>&1) || fail "free address: $out"
expect_eq "camera 1 at a free address" 10.77.0.40/24 "$(eth0_of cam1)"
out=$(tool setsn --sn BY-ADDRESS 10.77.0.40 --time "$t" 2>&1) || fail "setsn by address: $out"
case "$out" in "now  mac $m1  serial CAMSN0001  customer-sn BY-ADDRESS  address 10.77.0.40 "*) ;;
  *) fail "setsn by address read back: [$out]" ;; esac

grep -q "^    camtool netconfig --from ADDR" <<<"$(tool netconfig --help)" || fail "netconfig --help"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all batch addressing checks passed"
