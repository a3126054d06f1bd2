#!/usr/bin/env bash
# The resources over UDP as a maintenance tool on the LAN uses them: a tool in
# a network namespace of its own ("tool", behind the far end of the veth
# "eth0") broadcasts framed requests to 255.255.255.255:10008 and sends HTTP
# over UDP; the real `update` binary answers, with the module simulator on
# 127.0.0.1:10009 and the command server running the address commands on
# "eth0". Runs inside the sandbox, so every namespace here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/resources-udp-test.XXXXXX)
mac=02:5a:00:00:00:0b
serial=SIM0000000001
failures=0
. "$(dirname "$0")/service.sh"


# The tool: sends one datagram from port 40000 of "peer0", waits for the
# first reply (up to the hang guard: every request here is answered) and
# prints it and any other that follows it within the quiet time, one line
# each: the sender, then the reply's compact JSON (framed) or its HTTP text
# with line ends as "|". A second reply to one request comes right after
# the first; the quiet time is only for seeing one.
quiet_s=0.5
cat >"$work/tool.py" <<'EOF'
import json, socket, struct, sys, time
dest, kind, text, guard, quiet = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"peer0")
s.bind(("0.0.0.0", 40000))
if kind == "frame":
    body = text.encode() + b"\0"
    s.sendto(b"qarn" + struct.pack("<i", len(body)) + bytes(8) + body, (dest, 10008))
else:
    s.sendto(text.replace("|", "\r\n").encode(), (dest, 10008))
deadline = time.time() + guard
while True:
    s.settimeout(max(0.01, deadline - time.time()))
    try:
        data, (addr, _) = s.recvfrom(65536)
    except socket.timeout:
        break
    deadline = time.time() + quiet
    if data[:4] == b"qarn":
        n, ext = struct.unpack("<i", data[4:8])[0], data[9]
        reply = json.loads(data[16 + ext:16 + ext + n].rstrip(b"\0").decode())
        print(addr, json.dumps(reply, separators=(",", ":")))
    else:
        print(addr, data.decode(errors="replace").replace("\r\n", "|"))
EOF
tool() { ip netns exec tool python3 "$work/tool.py" "$@" "${tool_wait_s:-$HANG_GUARD_S}" "$quiet_s"; }
# A member of the one reply in $1 (sender, space, JSON).
member() {
  python3 -c 'import json,sys
v = json.loads(sys.argv[1].split(" ", 1)[1])
for k in sys.argv[2].split("/"):
    v = v.get(k) if isinstance(v, dict) else None
print("<none>" if v is None else v)' "$1" "$2"
}

# --- the device and the tool's segment
tool_segment 192.168.70.10/24 192.168.70.2/24 "$mac"

: >"$work/commands"
mkdir -p "$work/tools"
real=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v ifconfig)
printf '#!/bin/sh\necho "ifconfig $*" >> %s\nexec %s "$@"\n' "$work/commands" "$real" >"$work/tools/ifconfig"
chmod 755 "$work/tools/ifconfig"
service_start
# Up when it answers a unicast request on eth0; a request sent before its
# socket was open is lost, so each look waits a second and wait_for asks again.
udp_up() { [ -n "$(tool_wait_s=1 tool 192.168.70.10 frame '{"Header":{"Uri":"/Update/TransMode","Method":"Get"}}')" ]; }
wait_for "the UDP service" udp_up

# --- discovery by broadcast: the reply is broadcast back to the tool's port
replies=$(tool 255.255.255.255 frame '{"Header":{"Uri":"/Update/Discovery","Method":"Get"}}')
expect_eq "one discovery reply" 1 "$(printf '%s\n' "$replies" | grep -c .)"
expect_eq "discovery from the device" 192.168.70.10 "${replies%% *}"
expect_eq "discovery code" 0 "$(member "$replies" Header/Code)"
expect_eq "discovery send type" Broadcast "$(member "$replies" Header/SendType)"
expect_eq "discovery serial" "$serial" "$(member "$replies" Data/SerialNumber)"
expect_eq "discovery MAC" "$mac" "$(member "$replies" Data/Mac)"
expect_eq "discovery address" 192.168.70.10 "$(member "$replies" Data/Ipv4)"

# --- network settings by broadcast: only the device with that MAC acts
replies=$(tool 255.255.255.255 frame '{"Header":{"Uri":"/Update/NetConfig","Method":"Put"},"Data":{"Mac":"02:5a:00:00:00:0c","Ipv4":"192.168.70.30","Netmask":"255.255.255.0"}}')
expect_eq "another device's settings: refused" -1 "$(member "$replies" Header/Code)"
expect_eq "nothing ran" "" "$(cat "$work/commands")"
replies=$(tool 255.255.255.255 frame '{"Header":{"Uri":"/Update/NetConfig","Method":"Put"},"Data":{"Mac":"02:5A:00:00:00:0B","Ipv4":"192.168.70.31","Netmask":"255.255.255.0"}}')
expect_eq "settings applied" 0 "$(member "$replies" Header/Code)"
expect_eq "reply reads the new address" 192.168.70.31 "$(member "$replies" Data/Ipv4)"
expect_eq "address now" 192.168.70.31/24 "$(ip -4 -o addr show dev eth0 | awk '{print $4}')"
expect_eq "the command" "ifconfig eth0 192.168.70.31 netmask 255.255.255.0" "$(cat "$work/commands")"

# --- a change for this device's serial number, by broadcast
replies=$(tool 255.255.255.255 frame "{\"Header\":{\"Uri\":\"/Update/SetCustomerSN\",\"Method\":\"Put\"},\"Data\":{\"CustomerSN\":\"CSN-UDP\",\"SerialNumber\":\"$serial\"}}")
expect_eq "customer SN change" 0 "$(member "$replies" Header/Code)"
replies=$(tool 255.255.255.255 frame '{"Header":{"Uri":"/Update/Discovery","Method":"Get"}}')
expect_eq "new customer SN" CSN-UDP "$(member "$replies" Data/CustomerSN)"

# --- an update session, unicast, and HTTP over UDP
replies=$(tool 192.168.70.31 frame '{"Header":{"Uri":"/Update/Start","Method":"Post"},"Data":{"TransMode":128,"FilePath":"/tmp/none.bin"}}')
expect_eq "start answered to the sender" 192.168.70.31 "${replies%% *}"
session=$(member "$replies" Data/Uri)
[[ "$session" =~ ^/Update/Updating/[0-9]+$ ]] || fail "session path [$session]"
replies=$(tool 192.168.70.31 http "GET $session HTTP/1.1|Host: camera||")
# The worker may already have taken the session up and ended it (no digest).
case "$replies" in
  "192.168.70.31 HTTP/1.1 200 OK|"*'{"Partial":0,"Progress":0,"PartProgress":0,"Status":0}') ;;
  "192.168.70.31 HTTP/1.1 200 OK|"*'{"Partial":3,"Progress":0,"PartProgress":0,"Status":-1,"Reason":"the start request gave no Md5sum"}') ;;
  *) fail "session status over HTTP/UDP: [$replies]" ;;
esac
replies=$(tool 192.168.70.31 http "DELETE $session HTTP/1.1|Host: camera||")
case "$replies" in "192.168.70.31 HTTP/1.1 400 "*) ;; *) fail "cancel over HTTP/UDP: [$replies]" ;; esac

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"
  tail -n 40 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all UDP resource checks passed"
