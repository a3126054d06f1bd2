#!/usr/bin/env bash
# camtool's TFTP server against in.tftpd (tftpd-hpa) serving the same
# 256 MiB file from /dev/shm to the same client, busybox tftp (the camera's
# own), on loopback inside the sandbox. For each block size the two servers
# alternate, RUNS times each; the medians give the throughput ratio
# ours / in.tftpd. The goal is at least 1.0. Both first serve the file once
# to a file that is compared with the original.
#   bench/tftp_bench.sh      (BUILD=build RUNS=3 SIZE_MIB=256 BLKSIZES="512 1468 65464")
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-256}
BLKSIZES=${BLKSIZES:-512 1468 65464}
GOAL=1.0
TFTPD=/usr/sbin/in.tftpd

camtool="$BUILD/bin/camtool"
[ -x "$camtool" ] || { echo "tftp_bench: $camtool is missing: run make build" >&2; exit 1; }
[ -x "$TFTPD" ] || { echo "tftp_bench: $TFTPD is missing: run make deps" >&2; exit 1; }
busybox --list 2>/dev/null | grep -qx tftp || { echo "tftp_bench: busybox tftp is missing: run make deps" >&2; exit 1; }

if [ "${TFTP_BENCH_INNER:-}" != 1 ]; then
  export TFTP_BENCH_INNER=1 BUILD RUNS SIZE_MIB BLKSIZES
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
"$camtool" serve --file "$dir/image.bin" --address 127.0.0.1 --port $ours_port 2>/dev/null &
pids+=($!)
"$TFTPD" --listen --foreground --address 127.0.0.1:$theirs_port --secure "$dir" &
pids+=($!)

fetch() {  # fetch PORT BLKSIZE OUT
  busybox tftp -g -r image.bin -l "$3" -b "$2" 127.0.0.1 "$1"
}
# fetches REPS PORT BLKSIZE: REPS fetches in a row, so that one timing of a
# large block size (a fraction of a second per fetch) is not all noise.
fetches() {
  local i
  for ((i = 0; i < $1; i++)); do fetch "$2" "$3" /dev/null || return 1; done
}
# Up when each answers a request for a name it does not serve.
# (busybox removes its local file after a failure: never /dev/null here.)
up() { [[ "$(busybox tftp -g -r none -l /dev/shm/probe 127.0.0.1 "$1" 2>&1)" == *"File not found"* ]]; }
for _ in $(seq 100); do up $ours_port && up $theirs_port && break; sleep 0.05; done
up $ours_port && up $theirs_port || { echo "tftp_bench: the servers did not come up" >&2; exit 1; }
for port in $ours_port $theirs_port; do
  fetch $port 1468 /dev/shm/check.bin
  cmp -s "$dir/image.bin" /dev/shm/check.bin || { echo "tftp_bench: the server on port $port sent other bytes" >&2; exit 1; }
  rm -f /dev/shm/check.bin
done

seconds() {  # seconds COMMAND...: wall time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null || { echo "tftp_bench: $* failed" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "TFTP of a $SIZE_MIB MiB file to busybox tftp on loopback, median of $RUNS runs each"
printf '%-8s %14s %14s %8s\n' blksize "camtool MB/s" "in.tftpd MB/s" ratio
status=0
for blk in $BLKSIZES; do
  ours="" theirs=""
  reps=$((blk >= 8192 ? 8 : 1))
  for ((run = 0; run < RUNS; run++)); do
    ours+="$(seconds fetches $reps $ours_port "$blk") " || exit 1
    theirs+="$(seconds fetches $reps $theirs_port "$blk") " || exit 1
  done
  t_ours=$(echo "${ours% }" | median)
  t_theirs=$(echo "${theirs% }" | median)
  awk -v b="$blk" -v n="$reps" -v o="$t_ours" -v t="$t_theirs" -v m="$SIZE_MIB" -v g=$GOAL 'BEGIN {
    r = t / o; printf "%-8s %14.1f %14.1f %8.2f%s\n", b, n * m * 1.048576 / o, n * m * 1.048576 / t, r, (r >= g) ? "" : "  (below goal " g ")" }'
  awk -v o="$t_ours" -v t="$t_theirs" -v g=$GOAL 'BEGIN { exit (t / o >= g) ? 0 : 1 }' || status=1
done
exit $status
