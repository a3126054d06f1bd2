#!/usr/bin/env bash
# Every option of every tool that takes a value takes it as --name=VALUE as
# well as --name VALUE: each row gives the value after "=" and expects the
# message that shows the option got it (or, where nothing shows a stored
# value, that the option was taken as one). The separate form is what the
# other tool tests use throughout.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
bin=${CAM_BIN_DIR:-${CAM_BINARY_DIR:-build}/bin}
work=$(mktemp -d /tmp/options_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# An interface with an address, so that a discovery can go out (to nobody).
ip link add eth-opt type veth peer name eth-optp
ip addr add 10.98.0.1/24 dev eth-opt
ip link set eth-opt up
ip link set eth-optp up

head -c 4096 /dev/urandom >"$work/fw.bin"
printf '%s\n' '{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "/root/v.txt", "Text": "v"}]}' \
  >"$work/manifest.json"
"$bin/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null || fail "the test package"
mac=02:5a:00:00:01:01
only=()
for _ in $(seq 17); do only+=(--only=/Uri); done

# check STATUS TEXT PROGRAM ARGS...: the status, one line on standard error holding TEXT.
check() {
  local want=$1 text=$2 status=0
  shift 2
  timeout "$HANG_GUARD_S" "$bin/$1" "${@:2}" >"$work/out" 2>"$work/err" || status=$?
  expect_eq "status of [$*]" "$want" "$status"
  expect_eq "one line for [$*]" 1 "$(wc -l <"$work/err")"
  grep -qF -- "$text" "$work/err" || fail "message for [$*]: $(cat "$work/err")"
}

check 1 'no interface "nosuch" on this machine' camtool discover --iface=nosuch
check 2 '--time takes seconds from 0.1 to 60' camtool discover --time=61
check 1 'cannot write "/nonexistent/x.csv"' camtool discover --time=0.1 --csv=/nonexistent/x.csv
check 1 "cannot serve \"$work/none.bin\"" camtool serve --file="$work/none.bin"
check 1 'the name served must be 1 to 255 characters' camtool serve --file="$work/fw.bin" --name=/
check 1 'no interface "nosuch" on this machine' camtool serve --file="$work/fw.bin" --iface=nosuch
check 2 'not "10.98.0"' camtool serve --file="$work/fw.bin" --address=10.98.0
check 2 '--port takes a UDP port from 1 to 65535' camtool serve --file="$work/fw.bin" --port=65536
check 2 '--mac takes a MAC address' camtool setsn --mac=02:5a:00:00:01 --sn=X
check 2 '--sn takes 1 to 63 printable' camtool setsn --mac=$mac --sn=
check 1 'no interface "nosuch" on this machine' camtool setsn --mac=$mac --sn=X --iface=nosuch
check 2 '--time takes seconds from 0.1 to 60' camtool setsn --mac=$mac --sn=X --time=0
check 2 'its first byte must be even' camtool setmac --mac=$mac --new-mac=03:00:00:00:00:01
check 2 '--eth takes an interface name' camtool setmac --mac=$mac --new-mac=02:5a:00:00:01:30 --eth=a/b
check 1 'no interface "nosuch" on this machine' camtool setmac --mac=$mac --new-mac=02:5a:00:00:01:30 --iface=nosuch
check 2 '--time takes seconds from 0.1 to 60' camtool setmac --mac=$mac --new-mac=02:5a:00:00:01:30 --time=x
check 2 '--ip takes an IPv4 address' camtool netconfig --mac=$mac --ip=10.98.0 --netmask=255.255.255.0
check 2 'not "255.0.255.0"' camtool netconfig --mac=$mac --ip=10.98.0.40 --netmask=255.0.255.0
check 2 '--gateway takes an IPv4 address' camtool netconfig --mac=$mac --gateway=10.98.0
check 2 'not "10.98.0.300"' camtool netconfig --from=10.98.0.300 $mac
check 1 'no interface "nosuch" on this machine' camtool netconfig --mac=$mac --gateway=10.98.0.1 --iface=nosuch
check 2 '--time takes seconds from 0.1 to 60' camtool netconfig --mac=$mac --gateway=10.98.0.1 --time=99
check 1 'no interface "nosuch" on this machine' camtool update "$work/fw.pkg" $mac --iface=nosuch
check 2 '--ftp takes a URL such as' camtool update "$work/fw.pkg" $mac --ftp=http://h/x
check 2 '--local takes the absolute path' camtool update "$work/fw.pkg" $mac --local=fw.pkg
check 2 '--time takes seconds from 0.1 to 60' camtool update "$work/fw.pkg" $mac --time=0
check 2 "pkgtool: --board '0x100000000' is not a 32-bit number" pkgtool verify --board=0x100000000 "$work/fw.pkg"
check 1 "module-sim: $work/none.json: cannot read" module-sim --identity="$work/none.json"
check 2 'module-sim: --set: bad value "novalue"' module-sim --set=novalue
check 2 'module-sim: --set-int: bad value "novalue"' module-sim --set-int=novalue
check 1 'module-sim: 10.98.0: not an IPv4 address' module-sim --address=10.98.0
check 2 'module-sim: --port: bad value "65536"' module-sim --port=65536
check 1 'module-sim: /nonexistent/requests.log: No such file' module-sim --log=/nonexistent/requests.log
check 2 'module-sim: --only: bad value "/Uri"' module-sim "${only[@]}"
check 2 'module-sim: --code: bad value "x"' module-sim --code=x
check 2 'module-sim: --delay: bad value "-1"' module-sim --delay=-1
check 2 'module-sim: --drip: bad value "soon"' module-sim --drip=soon
check 2 'module-sim: --close-early: bad value "never"' module-sim --close-early=never
# The limit itself shows only when a command overruns it (syscmd_test.sh).
check 2 'sysinit: unexpected argument "extra"' sysinit --command-limit-ms=500 extra

# A flag takes no value, and an abbreviation is no option.
check 2 'option --json takes no value' camtool discover --json=yes
check 2 'unknown option "--ifa"' camtool discover --ifa=eth-opt

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all option checks passed"
