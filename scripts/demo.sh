#!/usr/bin/env bash
# The demo: the update service started as on the camera, inside the sandbox
# (its own /tmp, /root, /dev, network and IPC), next to its command server
# and a simulator of the camera's other modules; then the same on the
# emulated camera (tests/device/demo.py), found and updated from the host.
# `make demo` has built everything and installed the packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/bin}
TURNS=${TURNS:-5}

if [ "${CAM_DEMO_INNER:-}" != 1 ]; then
  [ -x "$BIN/update" ] || { echo "demo: $BIN/update is missing; run 'make build' first" >&2; exit 1; }
  env CAM_DEMO_INNER=1 BIN="$BIN" TURNS="$TURNS" tests/sandbox/sandbox.sh --bin "$BIN" -- bash "$0"
  # Then the same programs, built for armhf, on the emulated camera
  # (CAM_DEMO_CAMERA=0 leaves it out).
  if [ "${CAM_DEMO_CAMERA:-1}" = 1 ]; then
    printf '\n\033[1m== The emulated camera: building the armhf tree and the boot files\033[0m\n'
    mkdir -p build/device
    bash tests/device/prepare.sh build-armhf build/device >build/device/prepare.log 2>&1 ||
      { cat build/device/prepare.log; exit 1; }
    exec python3 tests/device/demo.py --work build/device --bin build-armhf/bin
  fi
  exit 0
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }
show() { sed -e 's/\x1b\[[0-9;]*m//g' -e '/^$/d' -e 's/^/   | /' "$@"; }
# Voluntary context switches of a process's main thread. Once the identity
# is loaded the service's main loop blocks only in its one-second sleep, so
# this counts its turns.
turns() { awk '/^voluntary_ctxt_switches:/ {print $2}' "/proc/$1/task/$1/status"; }
started() {  # started PID NAME LOG
  sleep 0.5
  if kill -0 "$1" 2>/dev/null; then note "$2 running, pid $1"; return 0; fi
  note "$2 exited at once:"; show "$3"; return 1
}

step "1. Command server /root/bin/sysinit"
sysinit_pid=""
if [ -x /root/bin/sysinit ]; then
  /root/bin/sysinit >/tmp/sysinit.log 2>&1 &
  sysinit_pid=$!
  started "$sysinit_pid" "command server" /tmp/sysinit.log || sysinit_pid=""
else
  note "not built yet (tools/sysinit lands with the shell command runner): skipped"
fi

step "2. The camera's other modules, simulated on 127.0.0.1:10009"
sim_pid=""
if [ -x "$BIN/module-sim" ]; then
  "$BIN/module-sim" --log /tmp/module-requests.log >/tmp/module-sim.log 2>&1 &
  sim_pid=$!
  started "$sim_pid" "module simulator" /tmp/module-sim.log || sim_pid=""
else
  note "$BIN/module-sim is missing: the service will find nobody on the module port"
fi

step "3. Start-up of the update service ($BIN/update)"
"$BIN/update" >/tmp/update.log 2>&1 &
update_pid=$!
for _ in $(seq 50); do grep -q "update service started" /tmp/update.log && break; sleep 0.1; done
note "pid $update_pid; its log so far:"
show /tmp/update.log

step "4. The main loop turns once a second"
sleep 1.2  # its first pass asks the core module for the device identity
if [ -n "$sim_pid" ]; then
  note "requests the modules received (the identity is asked for until it is loaded):"
  show /tmp/module-requests.log
fi
note "counting the main thread's sleeps (voluntary context switches in /proc/$update_pid):"
start_turns=$(turns "$update_pid")
start_ms=$(date +%s%3N)
for i in $(seq "$TURNS"); do
  sleep 1
  note "after ${i} s: $(($(turns "$update_pid") - start_turns)) turn(s)"
done
elapsed_ms=$(($(date +%s%3N) - start_ms))
total=$(($(turns "$update_pid") - start_turns))
note "$total turns in $(awk -v ms="$elapsed_ms" 'BEGIN {printf "%.2f", ms / 1000}') s"

step "5. A request to the service on TCP port 10008"
note "\$ curl http://127.0.0.1:10008/Update/TransMode"
curl -s -i --max-time 5 http://127.0.0.1:10008/Update/TransMode | tr -d '\r' | sed 's/^/   | /' || note "no answer"
echo

step "6. A command through the command server"
if [ -n "$sysinit_pid" ] && [ -x "$BIN/syscmd" ]; then
  note "\$ syscmd 'echo hello from the command server, pid \$\$ > /tmp/demo.txt'"
  rc=0
  "$BIN/syscmd" 'echo hello from the command server, pid $$ > /tmp/demo.txt' || rc=$?
  note "exit status $rc; /tmp/demo.txt holds: $(cat /tmp/demo.txt 2>/dev/null)"
else
  note "needs the command server and its client syscmd: skipped until they land"
fi

step "7. Stopping"
kill -TERM "$update_pid"
wait "$update_pid" 2>/dev/null || true
note "update service stopped (it has no orderly shutdown: it is simply killed)"
for pid in $sim_pid $sysinit_pid; do
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done
[ -z "$sim_pid" ] || note "module simulator stopped"
[ -z "$sysinit_pid" ] || note "command server stopped"
if kill -0 "$update_pid" 2>/dev/null; then echo "demo: the service is still running" >&2; exit 1; fi
printf '\nDemo done.\n'
