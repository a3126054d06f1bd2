#!/usr/bin/env bash
# The command server as the operator meets it on the camera: started from
# /root/bin/sysinit, it shows an owner-only table in `ipcs`, refuses a second
# instance, removes its table on SIGTERM, and will not start uninstalled.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
server=/root/bin/sysinit
[ -x "$server" ] || fail "$server not installed (run under tests/sandbox/sandbox.sh --bin build/bin)"

"$server" >/tmp/first.out 2>&1 &
pid=$!
# The server names itself just after making its table and semaphore.
wait_for "the server's name" grep -qx MySys_ServerSta "/proc/$pid/comm"
ipcs -m | awk '$3 == "root" && $4 == 600 && $5 == 67856' | grep -q . || fail "segment: $(ipcs -m)"
ipcs -s | awk '$3 == "root" && $4 == 600 && $5 == 1' | grep -q . || fail "semaphore: $(ipcs -s)"

if timeout "$HANG_GUARD_S" "$server" >/tmp/second.out 2>&1; then fail "a second server started"; fi
grep -q "command server already running (pid $pid)" /tmp/second.out || fail "second: $(cat /tmp/second.out)"
kill -0 "$pid" || fail "the first server did not survive the second"

kill -TERM "$pid"
wait "$pid" || fail "server exit status $?"
if ipcs -m | grep -q 67856; then fail "segment left behind: $(ipcs -m)"; fi
if ipcs -s | awk '$4 == 600' | grep -q .; then fail "semaphore left behind: $(ipcs -s)"; fi

mv "$server" /root/bin/sysinit.moved
if timeout "$HANG_GUARD_S" /root/bin/sysinit.moved >/tmp/third.out 2>&1; then fail "started without $server"; fi
grep -q "command server not installed: $server" /tmp/third.out || fail "uninstalled: $(cat /tmp/third.out)"
mv /root/bin/sysinit.moved "$server"
echo "sysinit: all checks passed"
