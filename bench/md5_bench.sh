#!/usr/bin/env bash
# Our MD5 against "openssl md5" and "md5sum" on one 256 MiB file in /dev/shm,
# in the same run: the three are timed in turn, RUNS times, and the medians
# are printed with the throughput ratios ours / theirs. The goal is at least
# 0.9 of openssl's throughput.
#   bench/md5_bench.sh            (BUILD=build RUNS=5 SIZE_MIB=256)
set -euo pipefail
cd "$(dirname "$0")/.."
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

# The three must agree before their speed means anything.
sums=()
for c in "${commands[@]}"; do sums+=("$($c "$file" | cut -d' ' -f1)"); done
if [ "${sums[0]}" != "${sums[1]}" ] || [ "${sums[0]}" != "${sums[2]}" ]; then
  echo "md5_bench: the digests differ: ${sums[*]}" >&2
  exit 1
fi

seconds() {  # seconds COMMAND...: wall time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a times=("" "" "")
for ((run = 0; run < RUNS; run++)); do
  for i in 0 1 2; do
    # shellcheck disable=SC2086  # the command words split on purpose
    times[i]+="$(seconds ${commands[i]} "$file") "
  done
done

med=()
for i in 0 1 2; do med+=("$(echo "${times[i]% }" | median)"); done
echo "MD5 of a $SIZE_MIB MiB file in /dev/shm, median of $RUNS runs each"
for i in 0 1 2; do
  awk -v n="${names[i]}" -v t="${med[i]}" -v m="$SIZE_MIB" \
    'BEGIN { printf "  %-32s %7.3f s %8.1f MB/s\n", n, t, m * 1.048576 / t }'
done
awk -v o="${med[0]}" -v s="${med[1]}" -v c="${med[2]}" -v g="$GOAL" 'BEGIN {
  r = s / o
  printf "  throughput ours / openssl md5: %.2f (goal %.2f: %s)\n", r, g, (r >= g) ? "met" : "NOT met"
  printf "  throughput ours / md5sum:      %.2f\n", c / o
}'
