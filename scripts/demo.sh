#!/usr/bin/env bash
# The demo: the update service started as on the camera, inside the sandbox
# (its own /tmp, /root, /dev and network), next to its command server.
# `make demo` has built everything and installed the packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/bin}
TURNS=${TURNS:-5}

if [ "${CAM_DEMO_INNER:-}" != 1 ]; then
  [ -x "$BIN/update" ] || { echo "demo: $BIN/update is missing; run 'make build' first" >&2; exit 1; }
  exec env CAM_DEMO_INNER=1 BIN="$BIN" TURNS="$TURNS" tests/sandbox/sandbox.sh --bin "$BIN" -- bash "$0"
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }

# Voluntary context switches of a process's main thread. The service's main
# loop blocks only in its one-second sleep, so this counts its turns.
turns() { awk '/^voluntary_ctxt_switches:/ {print $2}' "/proc/$1/task/$1/status"; }

sysinit_pid=""
step "1. Command server /root/bin/sysinit"
if [ -x /root/bin/sysinit ]; then
  /root/bin/sysinit >/tmp/sysinit.log 2>&1 &
  sysinit_pid=$!
  sleep 0.5
  if kill -0 "$sysinit_pid" 2>/dev/null; then note "running, pid $sysinit_pid"; else note "it exited:"; cat /tmp/sysinit.log; sysinit_pid=""; fi
else
  note "not built yet (tools/sysinit lands with the shell command runner): skipped"
fi

step "2. Start-up of the update service ($BIN/update)"
"$BIN/update" >/tmp/update.log 2>&1 &
update_pid=$!
for _ in $(seq 50); do grep -q "update service started" /tmp/update.log && break; sleep 0.1; done
note "pid $update_pid; its log so far:"
sed -e 's/\x1b\[[0-9;]*m//g' -e '/^$/d' -e 's/^/   | /' /tmp/update.log

step "3. The main loop turns once a second"
note "counting the main thread's sleeps (voluntary context switches in /proc/$update_pid)"
start_turns=$(turns "$update_pid")
start_ms=$(date +%s%3N)
for i in $(seq "$TURNS"); do
  sleep 1
  now_turns=$(turns "$update_pid")
  note "after ${i} s: $((now_turns - start_turns)) turn(s)"
done
elapsed_ms=$(( $(date +%s%3N) - start_ms ))
total=$(( $(turns "$update_pid") - start_turns ))
note "$total turns in $(awk -v ms="$elapsed_ms" 'BEGIN {printf "%.2f", ms / 1000}') s (nothing listens on the module port 127.0.0.1:10009 here)"

step "4. A command through the command server"
if [ -n "$sysinit_pid" ] && [ -x "$BIN/syscmd" ]; then
  "$BIN/syscmd" "echo hello from the command server > /tmp/demo.txt"
  note "/tmp/demo.txt now holds: $(cat /tmp/demo.txt)"
else
  note "needs the command server and a client of it: skipped until they land"
fi

step "5. Stopping"
kill -TERM "$update_pid"
wait "$update_pid" 2>/dev/null || true
note "update service stopped (it has no orderly shutdown: it is simply killed)"
if [ -n "$sysinit_pid" ]; then
  kill -TERM "$sysinit_pid"
  wait "$sysinit_pid" 2>/dev/null || true
  note "command server stopped"
fi
if kill -0 "$update_pid" 2>/dev/null; then echo "demo: the service is still running" >&2; exit 1; fi
printf '\nDemo done.\n'
