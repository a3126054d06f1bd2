#!/usr/bin/env bash
# Requests per second of the real service against busybox httpd, in one run
# on loopback inside the sandbox: wrk with 50 connections, each request on a
# connection of its own ("Connection: close"), GET "/Update/TransMode". Ours
# is the "update" binary with its command server and module simulator, as on
# the camera; busybox httpd serves a file holding the same body.
#
# Twice: with the service's standard output on a pipe, then on a terminal
# (a pseudo-terminal that `script` reads), since every request is printed.
# Each time RUNS pairs (at least 5), the two servers taking turns in the
# order ours, theirs, theirs, ours, ... so that a change of load falls on
# both; a pair's ratio is ours / busybox. Printed: every pair, the median
# and the spread of the rates and of the ratios, and each server's CPU time
# (user and system, with busybox's per-connection children) per 1000
# requests. The goal: a median ratio of at least 2.5 in both modes.
# Last, the terminal's own ceiling: `cat` writing the service's request
# print, over and over (PRINTS times), into the same `script` setup, as
# prints per second and the CPU time it takes the writer and `script`.
# wrk runs 4 threads: with 2 it takes two whole cores itself near 40,000
# requests/s on this kind of machine, and then measures itself.
#   bench/tcp_bench.sh            (BUILD=build RUNS=5 DURATION=5 CONNECTIONS=50 THREADS=4 PRINTS=200000)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-4}
PRINTS=${PRINTS:-200000}
GOAL=2.5
URI=/Update/TransMode

[ -x "$BUILD/bin/update" ] || { echo "tcp_bench: $BUILD/bin/update is missing: run make build" >&2; exit 1; }
for tool in wrk busybox curl script; do
  command -v "$tool" >/dev/null || { echo "tcp_bench: $tool is missing: run make deps" >&2; exit 1; }
done
[ "$RUNS" -ge 5 ] || { echo "tcp_bench: RUNS takes 5 or more pairs" >&2; exit 2; }

if [ "${TCP_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export TCP_BENCH_INNER=1 BUILD=$build_dir RUNS DURATION CONNECTIONS THREADS PRINTS
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: a loopback of our own, nothing else listening.
. tests/system/lib.sh
bin=$BUILD/bin
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
PATH="/usr/sbin:/usr/bin:/sbin:/bin" /root/bin/sysinit >"$work/sysinit.out" 2>&1 &
pids+=($!)
"$bin/module-sim" >"$work/module-sim.out" 2>&1 &
pids+=($!)
wait_for "module-sim" bash -c "exec 3<>/dev/tcp/127.0.0.1/10009"

# CPU seconds of a process so far: user and system, with its reaped children.
cpu() { awk '{ printf "%.2f\n", ($14 + $15 + $16 + $17) / 100 }' "/proc/$1/stat"; }
# The first process named NAME below PID (itself included).
find_below() {  # find_below PID NAME
  local pid queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$2" ] || { echo "$pid"; return 0; }
    # shellcheck disable=SC2207 # PIDs are words
    queue+=($(cat /proc/"$pid"/task/*/children 2>/dev/null))
  done
  return 1
}
service_pid=""
start_service() {  # start_service pipe|terminal [FILE]: on a pipe, its output kept in FILE when given
  if [ "$1" = pipe ]; then
    "$bin/update" > >(cat >"${2:-/dev/null}") 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
  else
    script -qfec "$bin/update" /dev/null >/dev/null 2>&1 &
    pids+=($!)
    wait_for "the service under script" find_below $! update
    service_pid=$(find_below $! update)
  fi
  wait_for "the service's TCP port" bash -c "exec 3<>/dev/tcp/127.0.0.1/10008"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:10008$URI")" = 200 ] ||
    { echo "tcp_bench: the service does not answer $URI with 200" >&2; exit 1; }
}
stop_service() {
  kill "$service_pid"
  wait_for "the service to end" bash -c "! exec 3<>/dev/tcp/127.0.0.1/10008" 2>/dev/null
}

start_service pipe "$work/console.out"
body=$(curl -s "http://127.0.0.1:10008$URI")
stop_service
# The request print of that GET, as the service wrote it: from "Update <" to "> ".
print=$(awk '/^Update </ { on = 1 } on { print } on && /> $/ { exit }' "$work/console.out")
[ -n "$print" ] || { echo "tcp_bench: no request print in the service's output" >&2; exit 1; }
www=$(mktemp -d)
mkdir -p "$www/Update"
printf '%s' "$body" >"$www$URI"
busybox httpd -f -p 127.0.0.1:8080 -h "$www" &
busybox_pid=$!
pids+=("$busybox_pid")
wait_for "busybox httpd" curl -s -o /dev/null "http://127.0.0.1:8080$URI"
[ "$(curl -s "http://127.0.0.1:8080$URI")" = "$body" ] || { echo "tcp_bench: busybox serves another body" >&2; exit 1; }

# One wrk run against PORT, whose server is PID: "RATE REQUESTS CPU_SECONDS".
measure() {  # measure PORT PID
  local out before after
  before=$(cpu "$2")
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" -H 'Connection: close' "http://127.0.0.1:$1$URI")
  after=$(cpu "$2")
  if grep -q 'Non-2xx' <<<"$out"; then echo "tcp_bench: port $1 gave errors" >&2; echo "$out" >&2; exit 1; fi
  awk -v b="$before" -v a="$after" '/^Requests\/sec:/ { r = $2 } / requests in / { n = $1 } END { print r, n, a - b }' <<<"$out"
}

echo "GET $URI, ${#body}-byte body, wrk -t $THREADS -c $CONNECTIONS -d ${DURATION}s -H 'Connection: close', $RUNS pairs"
status=0
for mode in pipe terminal; do
  start_service "$mode"
  ours="" theirs="" ratios="" ours_cpu="" theirs_cpu=""
  for ((run = 0; run < RUNS; run++)); do
    if ((run % 2 == 0)); then
      read -r o_rate o_n o_cpu < <(measure 10008 "$service_pid")
      read -r t_rate t_n t_cpu < <(measure 8080 "$busybox_pid")
    else
      read -r t_rate t_n t_cpu < <(measure 8080 "$busybox_pid")
      read -r o_rate o_n o_cpu < <(measure 10008 "$service_pid")
    fi
    ratio=$(awk -v o="$o_rate" -v t="$t_rate" 'BEGIN { printf "%.2f", o / t }')
    ours+="$o_rate " theirs+="$t_rate " ratios+="$ratio "
    ours_cpu+="$(awk -v c="$o_cpu" -v n="$o_n" 'BEGIN { printf "%.3f", c * 1000 / n }') "
    theirs_cpu+="$(awk -v c="$t_cpu" -v n="$t_n" 'BEGIN { printf "%.3f", c * 1000 / n }') "
    printf '  %-8s pair %d: ours %8.0f/s (%5.2f CPU s), busybox %8.0f/s (%5.2f CPU s), ratio %s\n' "$mode" \
      $((run + 1)) "$o_rate" "$o_cpu" "$t_rate" "$t_cpu" "$ratio"
  done
  stop_service
  read -r o_med o_lo o_hi < <(echo "$ours" | tr ' ' '\n' | grep . | stats)
  read -r t_med t_lo t_hi < <(echo "$theirs" | tr ' ' '\n' | grep . | stats)
  read -r r_med r_lo r_hi < <(echo "$ratios" | tr ' ' '\n' | grep . | stats)
  read -r oc_med _ _ < <(echo "$ours_cpu" | tr ' ' '\n' | grep . | stats)
  read -r tc_med _ _ < <(echo "$theirs_cpu" | tr ' ' '\n' | grep . | stats)
  printf '%-8s ours (update)  %8.0f requests/s (%.0f-%.0f), %.3f CPU s per 1000 requests\n' "$mode" "$o_med" "$o_lo" \
    "$o_hi" "$oc_med"
  printf '%-8s busybox httpd  %8.0f requests/s (%.0f-%.0f), %.3f CPU s per 1000 requests\n' "$mode" "$t_med" "$t_lo" \
    "$t_hi" "$tc_med"
  printf '%-8s ratio ours / busybox: median %.2f, lowest %.2f, highest %.2f (goal: median at least %s)\n' "$mode" \
    "$r_med" "$r_lo" "$r_hi" "$GOAL"
  awk -v r="$r_med" -v g="$GOAL" 'BEGIN { exit !(r >= g) }' || status=1
  [ "$mode" = pipe ] || terminal_busybox=$t_med
done

# The terminal alone: the same prints written as fast as cat writes them
# (128 KiB at a time) through a pseudo-terminal that `script` reads.
for ((i = 0; i < PRINTS; i++)); do printf '%s\n' "$print"; done >"$work/prints.txt"
read -r p_wall p_cpu < <({ /usr/bin/time -f '%e %U %S' script -qfec "cat $work/prints.txt" /dev/null >/dev/null; } 2>&1 |
  awk 'END { print $1, $2 + $3 }')
awk -v n="$PRINTS" -v b="${#print}" -v w="$p_wall" -v c="$p_cpu" -v t="$terminal_busybox" -v g="$GOAL" 'BEGIN {
  printf "terminal alone: %d prints of %d bytes through script in %.2f s: %.0f prints/s, %.1f CPU s (cat and script)\n", n, b + 1, w, n / w, c
  printf "terminal alone: %.1f CPU us per print; the goal needs %.0f prints/s (%s x busybox)\n", c * 1e6 / n, g * t, g }'
exit $status
