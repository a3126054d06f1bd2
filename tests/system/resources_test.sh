#!/usr/bin/env bash
# The service's resources over its real TCP port, as a maintenance tool sees
# them: curl for HTTP and a framed request from python3, against the real
# `update` binary, with the module simulator answering on 127.0.0.1:10009 and
# the command server running the address and route commands on a veth "eth0"
# made here. Runs inside the sandbox (its own network, mount and PID
# namespaces), so the fixed ports and paths are its own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/resources-test.XXXXXX)
mac=02:5a:00:00:00:07
serial=SIM0000000001
port=10008
failures=0
. "$(dirname "$0")/service.sh"
trap stop_started EXIT

expect_has() {  # expect_has WHAT TEXT NEEDLE
  case "$2" in *"$3"*) ;; *) fail "$1: [$3] not in [$2]" ;; esac
}
expect_lacks() {
  case "$2" in *"$3"*) fail "$1: [$3] found in [$2]" ;; *) ;; esac
}

# One HTTP request: sets $status, $headers and $body.
http() {  # http METHOD PATH [BODY [EXTRA CURL ARGS...]]
  local method=$1 path=$2 data=${3:-}
  local args=(-s -m "$HANG_GUARD_S" -X "$method" -D "$work/headers" -o "$work/body" -w '%{http_code}')
  [ -n "$data" ] && args+=(--data-binary "$data")
  status=$(curl "${args[@]}" "${@:4}" "http://127.0.0.1:$port$path") || status="curl-$?"
  headers=$(tr -d '\r' <"$work/headers" 2>/dev/null || true)
  body=$(cat "$work/body" 2>/dev/null || true)
}
json() {  # json PATH: a member of $body, "<none>" when it is missing
  python3 -c 'import json,sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("/"):
    v = v.get(k) if isinstance(v, dict) else None
print("<none>" if v is None else (json.dumps(v) if not isinstance(v, str) else v))' "$body" "$1"
}

# --- the device: eth0, its tools, the command server, the modules, the service
device_eth0 192.168.60.10/24 "$mac"
ip route add default via 192.168.60.1 dev eth0

# Every ifconfig and route the command server runs is logged, then run.
mkdir -p "$work/tools"
for tool in ifconfig route; do
  real=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool")
  printf '#!/bin/sh\necho "%s $*" >> %s\nexec %s "$@"\n' "$tool" "$work/commands" "$real" >"$work/tools/$tool"
  chmod 755 "$work/tools/$tool"
done
: >"$work/commands"
service_start --log "$work/modules.log"

# --- update resources
http GET /Update
expect_eq "resource list status" 200 "$status"
expect_eq "resource list size" 7 "$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["ResList"]))' "$body")"
expect_eq "resource list first" '{"Uri": "/Update/Discovery", "Label": "Discovery", "Describe": "Broadcast to discovery devices."}' "$(json ResList | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)[0]))')"
http get /update/
expect_eq "lower-case method and path" 200 "$status"
http POST /Update
expect_eq "POST on the list is unknown" 400 "$status"
http GET /Update/TransMode
expect_eq "transfer modes" '{"TransModeMask":138}' "$body"
http GET /Update/NoSuchThing
expect_eq "unknown resource" 400 "$status"

http POST /Update/Start '{"TransMode":4,"FilePath":"fw.bin"}'
expect_eq "passive TFTP refused" 400 "$status"
# No FTP server listens here, so the fetch fails at once; with a FileSize the
# session then stays in its size checks (about 30 s) instead of ending at the
# digest, so it still runs whenever the worker's step takes it.
http POST /Update/Start '{"TransMode":8,"FilePath":"fw.bin","FileSize":4096,"FtpServer":"127.0.0.1","UserName":"cam","Password":"ftp-pass-42"}' \
  -H "Authorization: Basic $(printf 'admin:basic-pass-42' | base64)"
expect_eq "FTP start accepted" 200 "$status"
expect_eq "start timeout" 60 "$(json Timeout)"
session=$(json Uri)
[[ "$session" =~ ^/Update/Updating/[0-9]+$ ]] || fail "session path [$session]"
http POST /Update/Start '{"TransMode":2,"FilePath":"fw.bin"}'
expect_eq "second start while one runs" 400 "$status"
http GET "$session"
# The worker's once-a-second step may take the session before this poll; the
# figures then show how far it went (still running), and its log shows that it ran.
if [ "$body" != '{"Partial":0,"Progress":0,"PartProgress":0,"Status":0}' ]; then
  grep -q "fetch: ftpget" "$work/update.out" || fail "session figures moved without a worker step: [$body]"
  expect_eq "session figures of a taken session" "Partial Progress PartProgress Status" \
    "$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(*d) if 1 <= d["Partial"] <= 3 and d["Status"] == 0 else print(d)' "$body")"
fi
http GET "${session}9"
expect_eq "a longer Id is another session" 400 "$status"
http PUT "$session" '{}'
expect_eq "PUT on the session" 400 "$status"
http DELETE "$session"
expect_eq "cancel of a running session (-103)" 400 "$status"
http GET "$session"
expect_eq "cancel asked for" -2 "$(json Status)"

# --- device resources
wait_for "identity load" grep -q /Core/Version "$work/modules.log"
http GET /Update/Discovery
expect_eq "discovery status" 200 "$status"
expect_has "discovery is for broadcast" "$headers" "SendType: Broadcast"
expect_eq "discovery serial" "$serial" "$(json SerialNumber)"
expect_eq "discovery address" 192.168.60.10 "$(json Ipv4)"
expect_eq "discovery gateway" 192.168.60.1 "$(json Gateway)"
expect_eq "discovery MAC" "$mac" "$(json Mac)"
expect_eq "discovery port" 10008 "$(json UpdatePort)"
expect_eq "discovery RTSP port" 554 "$(json RtspPort)"
expect_eq "discovery identity" IPCamera "$(json DeviceName)"

http PUT /Update/SetCustomerSN "{\"CustomerSN\":\"CSN-HTTP\",\"SerialNumber\":\"$serial\"}"
expect_eq "customer SN change" '{"CustomerSN":"CSN-HTTP","SerialNumber":"SIM0000000001"}' "$body"
expect_eq "customer SN change status" 200 "$status"
http GET /Update/Discovery
expect_eq "new customer SN in discovery" CSN-HTTP "$(json CustomerSN)"
http PUT /Update/SetMac '{"EthName":"eth0","MacAddr":"02:00:00:00:00:99","SerialNumber":"sim0000000001"}'
expect_eq "MAC change for another serial" 400 "$status"
expect_lacks "no MAC request to the modules" "$(cat "$work/modules.log")" "ModifyMac"
http PUT /Update/SetMac "{\"EthName\":\"eth0\",\"MacAddr\":\"02:00:00:00:00:99\",\"SerialNumber\":\"$serial\"}"
expect_eq "MAC change" 200 "$status"
expect_has "MAC request reached the module" "$(cat "$work/modules.log")" '"MacAddr":"02:00:00:00:00:99"'

http PUT /Update/NetConfig '{"Mac":"02:5a:00:00:00:08","Ipv4":"192.168.60.20","Netmask":"255.255.255.0"}'
expect_eq "network settings for another device" 400 "$status"
expect_eq "nothing ran" "" "$(cat "$work/commands")"
http PUT /Update/NetConfig '{"Mac":"02:5A:00:00:00:07","Ipv4":"192.168.60.20","Netmask":"255.255.255.0","Gateway":"192.168.60.2"}'
expect_eq "temporary network settings" 200 "$status"
expect_eq "commands run" "ifconfig eth0 192.168.60.20 netmask 255.255.255.0
route add default gw 192.168.60.2" "$(cat "$work/commands")"
expect_eq "address now" 192.168.60.20/24 "$(ip -4 -o addr show dev eth0 | awk '{print $4}')"
expect_eq "route now" "default via 192.168.60.2 dev eth0" "$(ip route show default | sed 's/ *$//')"
expect_eq "reply reads the new address" 192.168.60.20 "$(json Ipv4)"
expect_eq "reply reads the new gateway" 192.168.60.2 "$(json Gateway)"

http GET /Update/TransMode "" -H 'Authorization: Digest username="admin", realm="cam", nonce="n0nce-42", uri="/Update/TransMode", response="digest-resp-42", cnonce="cn0nce-42", nc=00000001, qop=auth'
expect_eq "transfer modes with a Digest header" 200 "$status"

# --- the module frame on the same port
frame() {  # frame JSON: the reply's magic, bytes 8 and 9, bytes 10 to 15 and text
  python3 - "$port" "$1" "$HANG_GUARD_S" <<'EOF'
import json, socket, struct, sys
body = sys.argv[2].encode() + b"\0"
head = b"qarn" + struct.pack("<i", len(body)) + bytes([7, 0]) + struct.pack("<HH", 0x1234, 0xBEEF) + b"\x05\x06"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=float(sys.argv[3]))
s.sendall(head + body)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
n = struct.unpack("<i", data[4:8])[0]
text = data[16:16 + n].rstrip(b"\0").decode()
print(data[:4].decode(), data[8], data[9], data[10:16].hex(), json.dumps(json.loads(text), separators=(",", ":")))
EOF
}
expect_eq "framed request" 'qarn 7 0 3412efbe0506 {"Header":{"Code":0},"Data":{"TransModeMask":138}}' \
  "$(frame '{"Header":{"Uri":"/Update/TransMode","Method":"Get"}}')"
expect_eq "framed request without a Uri: the callback declines" 'qarn 7 0 3412efbe0506 {"Header":{"Code":-6}}' \
  "$(frame '{"Header":{"Method":"Get"}}')"
expect_eq "framed request for another session" 'qarn 7 0 3412efbe0506 {"Header":{"Code":-1}}' \
  "$(frame '{"Header":{"Uri":"/Update/Updating/1","Method":"Get"}}')"

# --- what the service printed
out=$(cat "$work/update.out")
expect_has "requests are printed" "$out" "Update <{"
expect_lacks "FTP password not printed" "$out" "ftp-pass-42"
expect_lacks "Basic password not printed" "$out" "basic-pass-42"
for secret in n0nce-42 digest-resp-42 cn0nce-42; do expect_lacks "Digest field not printed" "$out" "$secret"; done
expect_has "the Digest user is printed" "$out" '"admin"' 
expect_has "refused mode logged" "$out" "nTransMode[4] not support!!!!"
expect_has "cancel tried to re-arm the watchdog (none in the sandbox)" "$out" "watchdog open failed"

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"; tail -n 40 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all resource checks passed"
