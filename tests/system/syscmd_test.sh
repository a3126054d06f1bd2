#!/usr/bin/env bash
# syscmd against the real command server: a command line runs through
# /root/bin/sysinit exactly as the shell reads it, a command over the
# server's time limit is reported, and without a server syscmd fails at once.
set -uo pipefail
bin=${CAM_BIN_DIR:-$CAM_BINARY_DIR/bin}
fails=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
elapsed_ms() { echo $(( $(date +%s%3N) - $1 )); }

"$bin/syscmd" >/dev/null 2>&1
check "usage error without a command line" 1 $?

t0=$(date +%s%3N)
"$bin/syscmd" 'true' >/dev/null 2>&1
check "no command server: failure" 1 $?
check "no command server: at once" 1 $(( $(elapsed_ms "$t0") < 1000 ))

/root/bin/sysinit --command-limit-ms 500 >/tmp/sysinit.log 2>&1 &
server=$!
for _ in $(seq 100); do [ -n "$(ipcs -m | awk 'NR > 3 && $1 != ""')" ] && break; sleep 0.05; done

"$bin/syscmd" 'printf "%s|%s\n" "a b" '"'"'$HOME'"'"' > /tmp/out.txt'
check "command ran to its end" 0 $?
check "the shell read the line as written" 'a b|$HOME' "$(cat /tmp/out.txt 2>/dev/null)"

"$bin/syscmd" 'echo $$ > /tmp/pid.txt'
check "run by the server, not by syscmd" 1 $(( $(cat /tmp/pid.txt) != $$ ))

t0=$(date +%s%3N)
"$bin/syscmd" 'sleep 30' >/dev/null 2>&1
check "command over the time limit: killed" 2 $?
check "command over the time limit: reported within seconds" 1 $(( $(elapsed_ms "$t0") < 5000 ))

kill -TERM "$server"
wait "$server"
check "server ends on SIGTERM" 0 $?
exit $(( fails > 0 ))
