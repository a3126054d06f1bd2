#!/usr/bin/env bash
# Requests answered during every step of an update, however long a step's
# command takes. The real `update` binary runs an update whose commands
# (stopping the modules, the TFTP fetch, the digest) each stop until the test
# lets them go; while each one is held, a tool in a network namespace of its
# own ("tool", behind the far end of the veth "eth0") sends a framed status
# poll over UDP, holds 64 TCP connections each with a whole status request,
# then asks on a 65th connection, and broadcasts discoveries: every request
# is answered while the command is still held. The session then ends as it
# would have (every step in order, the same report). A second session is
# cancelled over UDP during its fetch and ends cancelled.
# Runs inside the sandbox, so every namespace here is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/answer-test.XXXXXX)
failures=0
. "$(dirname "$0")/service.sh"
export HANG_GUARD_S

# --- the device and the tool's segment
tool_segment 192.168.71.10/24 192.168.71.2/24 02:5a:00:00:00:0b

# --- the commands, each held at its step: "at.STEP" says it runs, it goes
# on once "go.STEP" exists
mkdir -p "$work/tools" "$work/out"
hold() {  # hold NAME STEP THEN: the command NAME, held, then running THEN
  printf '#!/bin/sh\ntouch %s/at.%s\nwhile [ ! -e %s/go.%s ]; do sleep 0.02; done\n%s\n' \
    "$work" "$2" "$work" "$2" "$3" >"$work/tools/$1"
  chmod 755 "$work/tools/$1"
}
hold killall stop "exit 0"
hold tftp fetch "cp $work/fw.pkg /dev/updatefile"
hold md5sum digest "exec /usr/bin/md5sum \"\$@\""
printf '{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "%s", "Text": "firmware 3.0\\n"}]}\n' \
  "$work/out/version.txt" >"$work/manifest.json"
"$bin/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null
size=$(stat -c %s "$work/fw.pkg")
md5=$(/usr/bin/md5sum "$work/fw.pkg" | cut -d' ' -f1)
# The digest runs in the service's own shell: its PATH finds the held md5sum.
PATH="$work/tools:$PATH" service_start --set Version/SerialNumber=1A2B0042

cat >"$work/tool.py" <<'PY'
import json, os, socket, struct, sys, threading, time
work, guard = sys.argv[1], float(os.environ.get("HANG_GUARD_S", "60"))
DEV, PORT = "192.168.71.10", 10008
def framed(doc, tag):
    body = json.dumps(doc).encode() + b"\0"
    return b"qarn" + struct.pack("<ibBHH2x", len(body), 0, 0, 0, tag) + body
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"peer0")
    s.bind(("0.0.0.0", 0))
    return s
def udp_ask(dest, doc, tag):
    """One framed request; the reply's document, waiting up to the hang guard."""
    s, end = udp(), time.monotonic() + guard
    s.sendto(framed(doc, tag), (dest, PORT))
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        if data[:4] == b"qarn" and struct.unpack("<H", data[12:14])[0] == tag:
            n, ext = struct.unpack("<i", data[4:8])[0], data[9]
            return json.loads(data[16 + ext:16 + ext + n].rstrip(b"\0").decode())
    return None
def http_send(path, method="GET", body=b""):
    c = socket.create_connection((DEV, PORT), timeout=guard)
    c.sendall(("%s %s HTTP/1.1\r\nHost: camera\r\nContent-Length: %d\r\n\r\n" % (method, path, len(body))).encode() + body)
    return c
def http_read(c):
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + int(
            [l for l in data.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1]):
        part = c.recv(65536)
        if not part:
            break
        data += part
    c.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), (json.loads(body) if body else None)
def report(doc):
    d = (doc or {}).get("Data") or doc or {}
    return "%s %s %s %s" % (d.get("Partial"), d.get("Progress"), d.get("PartProgress"), d.get("Status"))
def wait_file(name):
    end = time.monotonic() + guard
    while not os.path.exists(os.path.join(work, name)):
        if time.monotonic() > end:
            print("FAIL: %s did not appear" % name); sys.exit(1)
        time.sleep(0.02)
def held(step):
    return not os.path.exists(os.path.join(work, "go." + step))

# Discoveries one after another for the whole run: the slowest answer per step.
# A discovery asked and answered within one step counts as answered while
# that step was held.
worst, answered, step_now, stop = {}, {}, ["start"], threading.Event()
def discover_loop():
    tag = 1000
    while not stop.is_set():
        tag = tag % 30000 + 1
        t0, asked_in = time.monotonic(), step_now[0]
        reply = udp_ask("255.255.255.255", {"Header": {"Uri": "/Update/Discovery", "Method": "Get"}}, tag)
        took = int((time.monotonic() - t0) * 1000)
        if reply is None or reply["Header"]["Code"] != 0: print("FAIL: discovery unanswered during", step_now[0])
        elif step_now[0] == asked_in: answered[asked_in] = answered.get(asked_in, 0) + 1
        worst[step_now[0]] = max(worst.get(step_now[0], 0), took)
        time.sleep(0.05)
def discovered_while(step):
    end = time.monotonic() + guard
    while answered.get(step, 0) == 0 and time.monotonic() < end: time.sleep(0.01)
    return answered.get(step, 0) > 0
threading.Thread(target=discover_loop, daemon=True).start()

status, doc = http_read(http_send("/Update/Start", "POST", json.dumps(
    {"TransMode": 2, "FilePath": "fw.pkg", "FileSize": int(sys.argv[2]), "Md5sum": sys.argv[3],
     "TftpServer": "192.168.71.2"}).encode()))
session = doc["Uri"]
print("start", status, session.startswith("/Update/Updating/"))
for step, partial in (("stop", 0), ("fetch", 1), ("digest", 3)):
    wait_file("at." + step)
    step_now[0] = step
    # One status poll over UDP: the receive thread answers it and goes on.
    reply = udp_ask(DEV, {"Header": {"Uri": session, "Method": "Get"}}, 7)
    print(step, "udp status", report(reply))
    # 64 connections, each holding a whole status request, then a 65th.
    held_conns = [http_send(session) for _ in range(64)]
    code, doc = http_read(http_send("/Update/TransMode"))
    print(step, "65th connection", code, doc.get("TransModeMask") if doc else None)
    print(step, "64 tcp polls", sorted(set(report(http_read(c)[1]) for c in held_conns)))
    print(step, "discovery answered", discovered_while(step))
    print(step, "still held", held(step))
    open(os.path.join(work, "go." + step), "w").close()
# The rest of the session: polled until it ends.
step_now[0] = "apply"
end = time.monotonic() + guard
while time.monotonic() < end:
    final = report(http_read(http_send(session))[1])
    if final.split()[3] != "0" or final.split()[0] == "7": break
    time.sleep(0.1)
print("ended", final)

# A second session, cancelled over UDP while its fetch is held.
for step in ("stop", "fetch", "digest"):
    for f in ("at.", "go."):
        if os.path.exists(os.path.join(work, f + step)): os.unlink(os.path.join(work, f + step))
step_now[0] = "second"
status, doc = http_read(http_send("/Update/Start", "POST", json.dumps(
    {"TransMode": 2, "FilePath": "fw.pkg", "FileSize": int(sys.argv[2]), "Md5sum": sys.argv[3],
     "TftpServer": "192.168.71.2"}).encode()))
second = doc["Uri"]
wait_file("at.stop"); open(os.path.join(work, "go.stop"), "w").close()
wait_file("at.fetch")
reply = udp_ask(DEV, {"Header": {"Uri": second, "Method": "Delete"}}, 9)
print("cancel over udp", reply["Header"]["Code"] if reply else None)
print("after the cancel", report(http_read(http_send(second))[1]))
open(os.path.join(work, "go.fetch"), "w").close()
end = time.monotonic() + guard
while time.monotonic() < end:
    final = report(http_read(http_send(second))[1])
    if final.split()[3] != "0": break
    time.sleep(0.1)
print("second ended", final)
stop.set()
print("slowest discovery answer (ms):", " ".join("%s %d" % (k, worst.get(k, -1))
                                               for k in ("stop", "fetch", "digest", "apply")))
PY
out=$(ip netns exec tool python3 "$work/tool.py" "$work" "$size" "$md5" 2>&1) || fail "the tool: $out"
echo "$out"
grep -q "^FAIL" <<<"$out" && fail "$(grep "^FAIL" <<<"$out" | head -n 3)"
expect_eq "start" "start 200 True" "$(grep '^start ' <<<"$out")"
# Each step's report: Partial, Progress, PartProgress, Status.
for step in "stop:0 0 0 0" "fetch:1 0 0 0" "digest:3 50 100 0"; do
  name=${step%%:*} report=${step#*:}
  expect_eq "$name: UDP status" "$name udp status $report" "$(grep "^$name udp" <<<"$out")"
  expect_eq "$name: 65th connection" "$name 65th connection 200 138" "$(grep "^$name 65th" <<<"$out")"
  expect_eq "$name: TCP polls" "$name 64 tcp polls ['$report']" "$(grep "^$name 64" <<<"$out")"
  expect_eq "$name: discovery answered" "$name discovery answered True" "$(grep "^$name discovery" <<<"$out")"
  expect_eq "$name: answered while held" "$name still held True" "$(grep "^$name still" <<<"$out")"
done
expect_eq "the first session's end" "ended 7 100 100 0" "$(grep '^ended' <<<"$out")"
expect_eq "the item" "firmware 3.0" "$(cat "$work/out/version.txt" 2>/dev/null)"
expect_eq "cancel answered" "cancel over udp -103" "$(grep '^cancel' <<<"$out")"
expect_eq "status after the cancel" "after the cancel 1 0 0 -2" "$(grep '^after the cancel' <<<"$out")"
expect_eq "the second session's end" "second ended 1 0 0 -2" "$(grep '^second ended' <<<"$out")"

if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"
  tail -n 40 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks of answers during an update passed"
