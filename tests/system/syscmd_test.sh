#!/usr/bin/env bash
# syscmd against the real command server: a command line runs through
# /root/bin/sysinit exactly as the shell reads it, a command over the
# server's time limit is reported, a shell that cannot start is a failure,
# and without a server syscmd fails at once.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
bin=${CAM_BIN_DIR:-$CAM_BINARY_DIR/bin}
fails=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
# syscmd under the hang guard: a client that waited for an answer (720 s)
# would be cut at the guard with status 124.
syscmd() { timeout "$HANG_GUARD_S" "$bin/syscmd" "$@"; }

syscmd >/dev/null 2>&1
check "usage error without a command line" 1 $?

syscmd 'true' >/dev/null 2>&1
check "no command server: failure at once" 1 $?

/root/bin/sysinit --command-limit-ms 500 >/tmp/sysinit.log 2>&1 &
server=$!
# It takes its name once its table and semaphore are both made.
wait_for "the command server" grep -qx MySys_ServerSta "/proc/$server/comm"

# The single quotes are the point: the shell of the server must expand nothing.
# shellcheck disable=SC2016
syscmd 'printf "%s|%s\n" "a b" '"'"'$HOME'"'"' > /tmp/out.txt'
check "command ran to its end" 0 $?
# shellcheck disable=SC2016
check "the shell read the line as written" 'a b|$HOME' "$(cat /tmp/out.txt 2>/dev/null)"

syscmd 'echo $$ > /tmp/pid.txt'
check "run by the server, not by syscmd" 1 $(( $(cat /tmp/pid.txt) != $$ ))

# Killed at its 500 ms limit: a command that ran its 30 s would give 0.
syscmd 'sleep 30' >/dev/null 2>&1
check "command over the time limit: killed and reported" 2 $?

# No shell to start (a file that cannot be run in its place): reported as a
# failure, never as a command that ran.
mount --bind /dev/null /bin/sh
syscmd 'echo ran > /tmp/ran.txt' >/dev/null 2>&1
rc=$?
umount /bin/sh
check "shell not started: failure" 1 $rc
check "shell not started: nothing ran" "" "$(cat /tmp/ran.txt 2>/dev/null)"
check "shell not started: logged" 1 "$(grep -c '/bin/sh not started' /tmp/sysinit.log)"

kill -TERM "$server"
wait "$server"
check "server ends on SIGTERM" 0 $?
exit $(( fails > 0 ))
