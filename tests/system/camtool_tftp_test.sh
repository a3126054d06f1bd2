#!/usr/bin/env bash
# camtool's TFTP server against the device's own client (busybox tftp) on
# loopback: files around the block boundaries, at the block-number roll-over
# (65,535 and 65,536 blocks of 512 bytes) and of 256 MiB, with and without
# the block-size option, byte for byte; many clients at once; refusals; a
# host whose requests are never acknowledged; and, with a small client of
# the test's own that ignores one DATA, the resend.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
work=$(mktemp -d /tmp/camtool-tftp-test.XXXXXX)
port=16969
failures=0
trap 'stop_started; rm -rf "$work"' EXIT
# The test's own clients in Python wait for each packet up to the hang guard.
export HANG_GUARD_S

# serve NAME: a server for $work/NAME on 127.0.0.1:$port.
serve() {
  "$bin/camtool" serve --file "$work/$1" --address 127.0.0.1 --port $port 2>>"$work/serve.log" &
  server=$!
  pids+=("$server")
  wait_for "the server for $1" grep -q "serving on port $port" "$work/serve.log"
}
stop() { kill "$server"; wait "$server" 2>/dev/null || true; : >"$work/serve.log"; }
# fetch NAME [BLKSIZE]: busybox tftp fetches NAME and it must equal the file.
fetch() {
  local out="$work/out.$1.${2:-none}"
  if ! busybox tftp -g -r "$1" -l "$out" ${2:+-b "$2"} 127.0.0.1 $port 2>"$work/client.err"; then
    fail "fetch $1 (block size ${2:-default}): $(cat "$work/client.err")"
  elif ! cmp -s "$work/$1" "$out"; then
    fail "fetch $1 (block size ${2:-default}): content differs"
  fi
  rm -f "$out"
}

# --- sizes around the block boundaries, with and without the option
for size in 0 1 511 512 513 1467 1468 1469 65464 65465; do
  head -c $size /dev/urandom >"$work/f$size"
  serve "f$size"
  for blk in "" 512 1468 65464; do fetch "f$size" $blk; done
  stop
done

# --- block numbers roll over: 65,535 blocks end with an empty block 65,536
# (sent as block 0); 65,536 full blocks and one byte more go on to block 1.
for size in $((65535 * 512)) $((65536 * 512)) $((65536 * 512 + 1)); do
  head -c $size /dev/urandom >"$work/r$size"
  serve "r$size"
  fetch "r$size"
  stop
  rm -f "$work/r$size"
done

# --- 256 MiB, large blocks and the default block size
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big"
serve big
for blk in 65464 1468 ""; do fetch big $blk; done
stop
rm -f "$work/big"

# fetch_at_once NAME N [vary]: N busybox clients fetch NAME at once (with
# "vary", client i asks for block size 512 + 64 i); each copy must be whole.
fetch_at_once() {
  local name=$1 n=$2 i clients=()
  for i in $(seq 1 "$n"); do
    busybox tftp -g -r "$name" -l "$work/$name.$i" ${3:+-b $((512 + i * 64))} 127.0.0.1 $port \
      2>"$work/$name.$i.err" &
    clients+=($!)
  done
  for i in $(seq 1 "$n"); do
    wait "${clients[$((i - 1))]}" || fail "client $i of $n: $(cat "$work/$name.$i.err")"
    cmp -s "$work/$name" "$work/$name.$i" || fail "client $i of $n: content differs"
  done
}

# --- many clients at once, each byte-identical
head -c $((8 * 1024 * 1024 + 77)) /dev/urandom >"$work/many"
serve many
fetch_at_once many 16 vary

# --- the largest block size, many clients at once, one of them slow (it
# answers each DATA after 20 ms, far slower than the others, and holds its
# second block, with the longest time-out it can ask for, until the others
# are done): the fast ones are not held up by it and every copy is whole.
cat >"$work/slow.py" <<'PY'
import os, socket, struct, sys, time
port, name, want, blk, go = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read(), int(sys.argv[4]), sys.argv[5]
guard = int(os.environ.get("HANG_GUARD_S", "60"))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(guard)
s.sendto(b"\x00\x01" + name.encode() + b"\x00octet\x00blksize\x00" + str(blk).encode() + b"\x00timeout\x00255\x00",
         ("127.0.0.1", port))
pkt, tid = s.recvfrom(70000)
if pkt[:2] != b"\0\6" or b"timeout\x00255\x00" not in pkt: print("FAIL: no OACK: %r" % pkt[:40]); sys.exit(1)
s.sendto(b"\0\4\0\0", tid)
got, block = bytearray(), 1
while True:
    pkt, frm = s.recvfrom(70000)
    op, num = struct.unpack("!HH", pkt[:4])
    if op != 3: print("FAIL: op %d at block %d" % (op, block)); sys.exit(1)
    if num != block % 65536: continue  # a resend of the previous block
    got += pkt[4:]
    time.sleep(0.02)
    if block == 2:
        open(go + ".held", "w").close()
        end = time.monotonic() + guard
        while not os.path.exists(go) and time.monotonic() < end: time.sleep(0.01)
    s.sendto(struct.pack("!HH", 4, num), tid)
    if len(pkt) - 4 < blk: break
    block += 1
if bytes(got) != want: print("FAIL: content differs (%d of %d bytes)" % (len(got), len(want))); sys.exit(1)
PY
python3 "$work/slow.py" $port many "$work/many" 65464 "$work/slow.go" >"$work/slow.out" 2>&1 &
slow=$!
pids+=("$slow")
wait_for "the slow client's hold" test -e "$work/slow.go.held"
clients=()
for i in $(seq 1 8); do
  busybox tftp -g -r many -l "$work/big.$i" -b 65464 127.0.0.1 $port 2>"$work/big.$i.err" &
  clients+=($!)
done
for i in $(seq 1 8); do
  wait "${clients[$((i - 1))]}" || fail "client $i of 8 at block size 65464: $(cat "$work/big.$i.err")"
  cmp -s "$work/many" "$work/big.$i" || fail "client $i of 8 at block size 65464: content differs"
  rm -f "$work/big.$i"
done
kill -0 $slow 2>/dev/null || fail "the slow client ended before it was let go: $(cat "$work/slow.out")"
touch "$work/slow.go"
wait $slow || fail "the slow client: $(cat "$work/slow.out")"

# --- refusals: another name, a path, a write
for name in other ../many /etc/passwd "many/"; do
  if busybox tftp -g -r "$name" -l "$work/refused" 127.0.0.1 $port 2>"$work/client.err"; then
    fail "name [$name] was served"
  fi
  grep -q "File not found" "$work/client.err" || fail "name [$name]: $(cat "$work/client.err")"
done
if ! { busybox tftp -g -r /many -l "$work/slash" 127.0.0.1 "$port" && cmp -s "$work/many" "$work/slash"; }; then
  fail "the name with a leading / is the file"
fi
cp "$work/many" "$work/upload"
if busybox tftp -p -l "$work/upload" -r many 127.0.0.1 $port 2>"$work/client.err"; then fail "a write was accepted"; fi
grep -q "(2)" "$work/client.err" || fail "write: $(cat "$work/client.err")"
cmp -s "$work/many" "$work/upload" || fail "the served file changed"
stop

# --- a fleet's worth at once (more than 64, as many cameras fetch from one
# `camtool update`): none is refused, each copy whole
head -c $((256 * 1024 + 5)) /dev/urandom >"$work/fleet"
serve fleet
fetch_at_once fleet 100
stop
rm -f "$work"/fleet*

# --- 256 read requests from one host that never acknowledge (each asks for
# the longest time-out): that host holds at most half the slots, the rest
# are refused at once, and a camera's fetch from another address goes
# through. A request whose first packet is never acknowledged ends at its
# time-out, without resends: the server's transfer socket then refuses.
serve f513
silent_result=$(python3 - $port <<'PY'
import os, socket, sys, time
port, guard = int(sys.argv[1]), int(os.environ.get("HANG_GUARD_S", "60"))
socks, oack, refused = [], 0, 0
for i in range(256):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(guard); s.bind(("127.0.0.2", 0))
    s.sendto(b"\x00\x01f513\x00octet\x00timeout\x00255\x00", ("127.0.0.1", port))
    socks.append(s)
for s in socks:
    pkt, _ = s.recvfrom(600)
    if pkt[:2] == b"\0\6": oack += 1
    elif pkt[:4] == b"\0\5\0\0" and b"from your address" in pkt: refused += 1
# One more silent request, with a one-second time-out: count its first
# packets until its transfer is gone (a stale ACK is then refused).
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(guard); s.bind(("127.0.0.3", 0))
s.sendto(b"\x00\x01f513\x00octet\x00timeout\x001\x00", ("127.0.0.1", port))
pkt, tid = s.recvfrom(600)
s.connect(tid); s.settimeout(0.2)
sent, end = 1 if pkt[:2] == b"\0\6" else 0, time.monotonic() + guard
while time.monotonic() < end:
    try:
        s.send(b"\0\4\0\7")  # not the block in flight: ignored while the transfer lives
        if s.recv(600)[:2] == b"\0\6": sent += 1
    except socket.timeout: pass
    except ConnectionRefusedError: break
print("oack %d refused %d first-packets %d" % (oack, refused, sent))
PY
) || silent_result="no answer"
expect_eq "silent requests from one host" "oack 128 refused 128 first-packets 1" "$silent_result"
fetch f513
stop

# --- the test's own client: ignores the first copy of chosen DATA blocks
# (so the server must resend them after its time-out), checks the option
# acknowledgement, the roll-over of block numbers, a stray sender's error,
# netascii's refusal, and the content.
cat >"$work/client.py" <<'PY'
import os, socket, struct, sys
port, name, want = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
def fail(msg):
    print("FAIL:", msg); sys.exit(1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(int(os.environ.get("HANG_GUARD_S", "60")))
# netascii is refused with an error.
def rrq(*fields): return b"\x00\x01" + b"".join(f.encode() + b"\x00" for f in fields)
s.sendto(rrq(name, "netascii"), ("127.0.0.1", port))
pkt, _ = s.recvfrom(70000)
if pkt[:2] != b"\0\5": fail("netascii answered with %r" % pkt[:20])
# Block sizes outside 8..65464: the largest is granted for more; below 8 the
# option is left out (no OACK: DATA 1 of 512 bytes at once). Each probe ends
# its transfer with an ERROR.
for asked, expect in (("70000", b"\x00\x06blksize\x0065464\x00"), ("7", None)):
    p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); p.settimeout(int(os.environ.get("HANG_GUARD_S", "60")))
    p.sendto(rrq(name, "octet", "blksize", asked), ("127.0.0.1", port))
    pkt, ptid = p.recvfrom(70000)
    if expect is not None and pkt != expect: fail("blksize %s: %r" % (asked, pkt[:40]))
    if expect is None and (pkt[:4] != b"\x00\x03\x00\x01" or len(pkt) != 516): fail("blksize %s: %r" % (asked, pkt[:20]))
    p.sendto(b"\x00\x05\x00\x00done\x00", ptid)
# octet with options: OACK with blksize, tsize and timeout.
s.sendto(rrq(name, "octet", "blksize", "512", "tsize", "0", "timeout", "1", "bogus", "x"), ("127.0.0.1", port))
pkt, tid = s.recvfrom(70000)
if pkt[:2] != b"\0\6": fail("no OACK: %r" % pkt[:20])
opts = pkt[2:].split(b"\0")[:-1]
opts = dict(zip(opts[::2], opts[1::2]))
if opts != {b"blksize": b"512", b"tsize": str(len(want)).encode(), b"timeout": b"1"}: fail("OACK %r" % opts)
# A stray sender gets "unknown transfer ID"; the transfer goes on.
stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); stray.settimeout(int(os.environ.get("HANG_GUARD_S", "60")))
stray.sendto(b"\0\4\0\0", tid)
if stray.recvfrom(100)[0][:4] != b"\0\5\0\5": fail("stray sender not refused")
s.sendto(b"\0\4\0\0", tid)
drop = {3, 65536, 65537}  # one before and two after the roll-over
got, block, resent = bytearray(), 1, 0
while True:
    pkt, frm = s.recvfrom(70000)
    if frm != tid: fail("DATA from another port")
    op, num = struct.unpack("!HH", pkt[:4])
    if op != 3: fail("op %d" % op)
    if num != block % 65536:
        if num == (block - 1) % 65536: continue  # a resend of the previous block
        fail("block %d, expected %d" % (num, block % 65536))
    if block in drop:
        drop.discard(block); continue
    got += pkt[4:]
    s.sendto(struct.pack("!HH", 4, num), tid)
    if block in (3, 65536, 65537): resent += 1
    if len(pkt) - 4 < 512: break
    block += 1
if resent != 3: fail("resent blocks %d" % resent)
if bytes(got) != want: fail("content differs (%d of %d bytes)" % (len(got), len(want)))
print("blocks", block, "resent", resent)
PY
head -c $((65536 * 512 + 100)) /dev/urandom >"$work/lossy"
serve lossy
python3 "$work/client.py" $port lossy "$work/lossy" || fail "the test's client"
stop

# --- a file cut short while it is served: the client gets an error, never
# a short block that would end its copy as if whole (a block read before the
# cut may still go out).
head -c $((64 * 512)) /dev/urandom >"$work/cut"
serve cut
cut_result=$(python3 - $port "$work/cut" <<'PY'
import os, socket, struct, sys
port, path = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(int(os.environ.get("HANG_GUARD_S", "60")))
s.sendto(b"\x00\x01cut\x00octet\x00", ("127.0.0.1", port))
block, after = 1, 0
while True:
    pkt, tid = s.recvfrom(600)
    op, num = struct.unpack("!HH", pkt[:4])
    if op == 5: print("error %d %s after %d" % (num, pkt[4:-1].decode(), after)); break
    if op != 3 or num != block % 65536: print("op %d block %d" % (op, num)); break
    if len(pkt) - 4 < 512: print("short block %d" % block); break
    if block == 4: os.truncate(path, 2 * 512)
    if block > 4: after += 1
    s.sendto(struct.pack("!HH", 4, num), tid)
    block += 1
PY
) || cut_result="no answer"
case "$cut_result" in
  "error 0 The file changed on the server after "[01]) ;;
  *) fail "a file cut short while served: $cut_result" ;;
esac
stop

# --- listening on every address: each transfer answers from the address
# its request was sent to (a client takes DATA only from the server it asked)
"$bin/camtool" serve --file "$work/f513" --port $port 2>>"$work/serve.log" &
server=$!
pids+=("$server")
wait_for "the server on every address" grep -q "serving on port $port" "$work/serve.log"
for addr in 127.0.0.1 127.0.0.2 127.1.2.3; do
  from=$(python3 - "$addr" $port <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(int(os.environ.get("HANG_GUARD_S", "60")))
s.sendto(b"\x00\x01f513\x00octet\x00", (sys.argv[1], int(sys.argv[2])))
data, tid = s.recvfrom(600)
s.sendto(b"\x00\x05\x00\x00done\x00", tid)
print(tid[0] if data[:4] == b"\x00\x03\x00\x01" else "no DATA")
PY
  ) || from="no answer"
  expect_eq "DATA for a request to $addr comes from" "$addr" "$from"
  if ! { busybox tftp -g -r f513 -l "$work/any" -b 1468 "$addr" "$port" && cmp -s "$work/f513" "$work/any"; }; then
    fail "busybox tftp from $addr"
  fi
done
stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all TFTP server checks passed"
