#!/usr/bin/env bash
# camtool's TFTP server against in.tftpd (tftpd-hpa): both serve the same
# file from /dev/shm (always in memory, so no disk and no cold page cache)
# on the same loopback address of the sandbox to the same client, busybox
# tftp (the camera's own). The figure is the client's whole-process
# throughput: bytes fetched / wall time of the busybox runs.
#
# Each run fetches the file REPS times from each server (REPS grows with the
# block size so that a run is not all noise), the two taking turns in the
# order ours, theirs, theirs, ours, ... so that a change of load on the
# machine falls on both; its ratio is in.tftpd's time / ours. Per block
# size the table shows the median throughputs, the median, lowest and
# highest ratio of RUNS runs (at least 5), and each server's CPU time (user
# and system; in.tftpd's with the child it forks per transfer) per GiB
# served. The goal is a lowest ratio of at least 1.2 at every block size.
# Both servers first serve the file once to a file compared with the original.
# Beside them, the bound (bench/tftp_floor_bench.cpp): a sender that answers
# each ACK from one buffer in memory and never sleeps, fetched between the
# two in every turn; "floor" is its median throughput and in.tftpd's time
# over its time the most any server can gain there, the rest being the
# client's (a block size where it is below the goal is the client's limit).
#   bench/tftp_bench.sh   (BUILD=build CAMTOOL=$BUILD/bin/camtool FLOOR=$BUILD/bench/tftp_floor_bench RUNS=5 SIZE_MIB=256 BLKSIZES="512 1468 65464")
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
CAMTOOL=${CAMTOOL:-$BUILD/bin/camtool}
FLOOR=${FLOOR:-$BUILD/bench/tftp_floor_bench}
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
BLKSIZES=${BLKSIZES:-512 1468 65464}
GOAL=1.2
TFTPD=/usr/sbin/in.tftpd

[ -x "$CAMTOOL" ] || { echo "tftp_bench: $CAMTOOL is missing: run make build" >&2; exit 1; }
[ -x "$FLOOR" ] || { echo "tftp_bench: $FLOOR is missing: run make build" >&2; exit 1; }
[ -x "$TFTPD" ] || { echo "tftp_bench: $TFTPD is missing: run make deps" >&2; exit 1; }
[ "$RUNS" -ge 5 ] || { echo "tftp_bench: RUNS takes 5 or more" >&2; exit 2; }
busybox --list 2>/dev/null | grep -qx tftp || { echo "tftp_bench: busybox tftp is missing: run make deps" >&2; exit 1; }

if [ "${TFTP_BENCH_INNER:-}" != 1 ]; then
  CAMTOOL=$(cd "$(dirname "$CAMTOOL")" && pwd)/$(basename "$CAMTOOL")
  FLOOR=$(cd "$(dirname "$FLOOR")" && pwd)/$(basename "$FLOOR")
  export TFTP_BENCH_INNER=1 CAMTOOL FLOOR RUNS SIZE_MIB BLKSIZES
  # An IPv4 address beside loopback: in.tftpd resolves its --address only
  # when the machine has one (getaddrinfo's AI_ADDRCONFIG ignores loopback).
  exec tests/sandbox/sandbox.sh --bin "$BUILD/bin" --eth0 10.99.0.1/24 -- bash "$0"
fi

# Inside the sandbox: a loopback and a /dev/shm of our own.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
dir=/dev/shm/tftp_bench
mkdir -p "$dir" && chmod 755 "$dir"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$dir/image.bin"
chmod 644 "$dir/image.bin"
ours_port=16969
theirs_port=16970
floor_port=16971
# Both servers start afresh for each block size, under `perf stat` when
# there is one: its task clock counts a server's CPU time with every child
# it forked (in.tftpd's per-transfer children are never waited for, so no
# other count of the parent has them).
perf=()
if command -v perf >/dev/null && perf stat -e task-clock -o /dev/null true 2>/dev/null; then perf=(perf stat -x ',' -e task-clock); fi
start_servers() {
  if [ ${#perf[@]} -gt 0 ]; then
    "${perf[@]}" -o "$dir/ours.cpu" -- "$CAMTOOL" serve --file "$dir/image.bin" --address 127.0.0.1 --port $ours_port \
      2>/dev/null &
    ours_pid=$!
    "${perf[@]}" -o "$dir/theirs.cpu" -- "$TFTPD" --listen --foreground --address 127.0.0.1:$theirs_port --secure "$dir" &
    theirs_pid=$!
  else
    "$CAMTOOL" serve --file "$dir/image.bin" --address 127.0.0.1 --port $ours_port 2>/dev/null &
    ours_pid=$!
    "$TFTPD" --listen --foreground --address 127.0.0.1:$theirs_port --secure "$dir" &
    theirs_pid=$!
  fi
  "$FLOOR" "$dir/image.bin" 127.0.0.1 $floor_port &
  floor_pid=$!
  pids+=("$ours_pid" "$theirs_pid" "$floor_pid")
  for _ in $(seq 100); do up "$ours_port" && up "$theirs_port" && up "$floor_port" && break; sleep 0.05; done
  if ! { up "$ours_port" && up "$theirs_port" && up "$floor_port"; }; then
    echo "tftp_bench: the servers did not come up" >&2
    exit 1
  fi
}
# Ends both; with perf, sets ours_cpu and theirs_cpu (seconds), else "-".
stop_servers() {
  local pid
  for pid in "$ours_pid" "$theirs_pid"; do
    # perf stat's own child is the server; perf writes its count when it ends.
    kill "$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || echo "$pid")" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  kill "$floor_pid" 2>/dev/null || true
  wait "$floor_pid" 2>/dev/null || true
  ours_cpu=- theirs_cpu=-
  if [ ${#perf[@]} -gt 0 ]; then
    ours_cpu=$(awk -F, '$3 ~ /task-clock/ { printf "%.3f", $1 / 1000 }' "$dir/ours.cpu")
    theirs_cpu=$(awk -F, '$3 ~ /task-clock/ { printf "%.3f", $1 / 1000 }' "$dir/theirs.cpu")
  fi
}

fetch() {  # fetch PORT BLKSIZE OUT
  busybox tftp -g -r image.bin -l "$3" -b "$2" 127.0.0.1 "$1"
}
# Up when each answers a request for a name it does not serve.
# (busybox removes its local file after a failure: never /dev/null here.)
up() { [[ "$(busybox tftp -g -r none -l /dev/shm/probe 127.0.0.1 "$1" 2>&1)" == *"File not found"* ]]; }
start_servers
for port in "$ours_port" "$theirs_port"; do
  fetch "$port" 1468 /dev/shm/check.bin
  cmp -s "$dir/image.bin" /dev/shm/check.bin || { echo "tftp_bench: the server on port $port sent other bytes" >&2; exit 1; }
  rm -f /dev/shm/check.bin
done

# seconds PORT BLKSIZE: wall time of one fetch.
seconds() {
  local start=$EPOCHREALTIME
  fetch "$1" "$2" /dev/null >/dev/null || { echo "tftp_bench: fetch from port $1 (block size $2) failed" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

echo "TFTP of a $SIZE_MIB MiB file to busybox tftp on loopback, $RUNS runs per block size"
printf '%-8s %5s %13s %14s %7s %7s %7s %13s %14s %11s %12s\n' blksize reps "camtool MB/s" "in.tftpd MB/s" ratio lowest \
  highest "camtool s/GiB" "in.tftpd s/GiB" "floor MB/s" "floor ratio"
status=0
for blk in $BLKSIZES; do
  reps=$((blk >= 8192 ? 8 : 1))
  ours_rates="" theirs_rates="" ratios="" floor_rates="" floor_ratios=""
  turn=0
  stop_servers
  start_servers
  for ((run = 0; run < RUNS; run++)); do
    t_ours=0 t_theirs=0 t_floor=0
    for ((rep = 0; rep < reps; rep++)); do
      if ((turn++ % 2 == 0)); then
        t_ours=$(awk -v a="$t_ours" -v b="$(seconds $ours_port "$blk")" 'BEGIN { print a + b }')
        t_floor=$(awk -v a="$t_floor" -v b="$(seconds $floor_port "$blk")" 'BEGIN { print a + b }')
        t_theirs=$(awk -v a="$t_theirs" -v b="$(seconds $theirs_port "$blk")" 'BEGIN { print a + b }')
      else
        t_theirs=$(awk -v a="$t_theirs" -v b="$(seconds $theirs_port "$blk")" 'BEGIN { print a + b }')
        t_floor=$(awk -v a="$t_floor" -v b="$(seconds $floor_port "$blk")" 'BEGIN { print a + b }')
        t_ours=$(awk -v a="$t_ours" -v b="$(seconds $ours_port "$blk")" 'BEGIN { print a + b }')
      fi
    done
    mb=$(awk -v n="$reps" -v m="$SIZE_MIB" 'BEGIN { print n * m * 1.048576 }')
    ours_rates+="$(awk -v b="$mb" -v t="$t_ours" 'BEGIN { print b / t }') "
    theirs_rates+="$(awk -v b="$mb" -v t="$t_theirs" 'BEGIN { print b / t }') "
    ratios+="$(awk -v o="$t_ours" -v t="$t_theirs" 'BEGIN { printf "%.2f", t / o }') "
    floor_rates+="$(awk -v b="$mb" -v t="$t_floor" 'BEGIN { print b / t }') "
    floor_ratios+="$(awk -v f="$t_floor" -v t="$t_theirs" 'BEGIN { printf "%.2f", t / f }') "
  done
  stop_servers
  gib=$(awk -v n="$reps" -v r="$RUNS" -v m="$SIZE_MIB" 'BEGIN { print n * r * m / 1024 }')
  ours_gib=$(awk -v c="$ours_cpu" -v g="$gib" 'BEGIN { print (c == "-") ? "-" : sprintf("%.2f", c / g) }')
  theirs_gib=$(awk -v c="$theirs_cpu" -v g="$gib" 'BEGIN { print (c == "-") ? "-" : sprintf("%.2f", c / g) }')
  read -r ours_med _ _ < <(echo "$ours_rates" | tr ' ' '\n' | grep . | stats)
  read -r theirs_med _ _ < <(echo "$theirs_rates" | tr ' ' '\n' | grep . | stats)
  read -r r_med r_min r_max < <(echo "$ratios" | tr ' ' '\n' | grep . | stats)
  read -r floor_med _ _ < <(echo "$floor_rates" | tr ' ' '\n' | grep . | stats)
  read -r fr_med _ _ < <(echo "$floor_ratios" | tr ' ' '\n' | grep . | stats)
  awk -v b="$blk" -v n="$reps" -v o="$ours_med" -v t="$theirs_med" -v m="$r_med" -v lo="$r_min" -v hi="$r_max" -v g=$GOAL \
    -v oc="$ours_gib" -v tc="$theirs_gib" -v f="$floor_med" -v fr="$fr_med" 'BEGIN {
    printf "%-8s %5d %13.1f %14.1f %7.2f %7.2f %7.2f %13s %14s %11.1f %12.2f%s\n", b, n, o, t, m, lo, hi, oc, tc, f, fr,
      (lo >= g) ? "" : "  (lowest below goal " g ")" }'
  echo "         ratio per run: $ratios  floor ratio per run: $floor_ratios"
  awk -v lo="$r_min" -v g=$GOAL 'BEGIN { exit (lo >= g) ? 0 : 1 }' || status=1
done
exit $status
