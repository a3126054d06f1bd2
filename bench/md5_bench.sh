#!/usr/bin/env bash
# Our MD5 against "openssl md5" and "md5sum" on one 256 MiB file in /dev/shm,
# in the same run: the three are timed in turn, RUNS times, and the medians
# are printed with the throughput ratios ours / theirs. The goal is at least
# 0.9 of openssl's throughput. "busybox md5sum", what the camera itself runs,
# is timed too when it is installed.
#   bench/md5_bench.sh            (BUILD=build RUNS=5 SIZE_MIB=256)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
GOAL=0.90

digest="$BUILD/bin/digest"
[ -x "$digest" ] || { echo "md5_bench: $digest is missing: run make build" >&2; exit 1; }
for tool in openssl md5sum; do
  command -v "$tool" >/dev/null || { echo "md5_bench: $tool is missing: run make deps" >&2; exit 1; }
done

file=$(mktemp /dev/shm/md5_bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$file"

names=("ours ($digest md5)" "openssl md5" "md5sum")
commands=("$digest md5" "openssl md5 -r" "md5sum")
if command -v busybox >/dev/null && busybox md5sum /dev/null >/dev/null 2>&1; then
  names+=("busybox md5sum")
  commands+=("busybox md5sum")
fi
n=${#commands[@]}

# They must all agree before their speed means anything.
for c in "${commands[@]}"; do
  sum=$($c "$file" | cut -d' ' -f1)
  ours=${ours:-$sum}
  [ "$sum" = "$ours" ] || { echo "md5_bench: $c gives $sum, ours $ours" >&2; exit 1; }
done

seconds() {  # seconds COMMAND...: wall time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

declare -a times=()
for ((run = 0; run < RUNS; run++)); do
  for ((i = 0; i < n; i++)); do
    # shellcheck disable=SC2086  # the command words split on purpose
    times[i]+="$(seconds ${commands[i]} "$file") "
  done
done

med=()
for ((i = 0; i < n; i++)); do med+=("$(echo "${times[i]% }" | median)"); done
echo "MD5 of a $SIZE_MIB MiB file in /dev/shm, median of $RUNS runs each"
for ((i = 0; i < n; i++)); do
  awk -v n="${names[i]}" -v t="${med[i]}" -v m="$SIZE_MIB" \
    'BEGIN { printf "  %-32s %7.3f s %8.1f MB/s\n", n, t, m * 1.048576 / t }'
done
r=$(awk -v o="${med[0]}" -v s="${med[1]}" 'BEGIN { printf "%.2f", s / o }')
verdict=$(awk -v r="$r" -v g="$GOAL" 'BEGIN { print (r >= g) ? "met" : "NOT met" }')
echo "  throughput ours / openssl md5:    $r (goal $GOAL: $verdict)"
for ((i = 2; i < n; i++)); do
  awk -v name="${names[i]}:" -v o="${med[0]}" -v t="${med[i]}" 'BEGIN { printf "  throughput ours / %-15s %.2f\n", name, t / o }'
done
