#!/usr/bin/env bash
# Our MD5 against "openssl md5" and "md5sum" on one 256 MiB file in /dev/shm,
# in the same run: the tools are timed in turn, RUNS rounds (at least 5),
# the order reversed every other round so that a change of load falls on
# all; printed are the median times and, against each, the median and
# spread of the rounds' throughput ratios ours / theirs. The goal is at
# least openssl's throughput. "busybox md5sum", what the camera itself
# runs, is timed too when it is installed.
#   bench/md5_bench.sh            (BUILD=build RUNS=5 SIZE_MIB=256)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
GOAL=1.0

digest="$BUILD/bin/digest"
[ "$RUNS" -ge 5 ] || { echo "md5_bench: RUNS takes 5 or more rounds" >&2; exit 2; }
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

declare -a times=() ratios=()
for ((run = 0; run < RUNS; run++)); do
  declare -a took=()
  for ((k = 0; k < n; k++)); do
    i=$((run % 2 == 0 ? k : n - 1 - k))
    # shellcheck disable=SC2086  # the command words split on purpose
    took[i]=$(seconds ${commands[i]} "$file")
    times[i]+="${took[i]} "
  done
  for ((i = 1; i < n; i++)); do ratios[i]+="$(awk -v o="${took[0]}" -v t="${took[i]}" 'BEGIN { printf "%.3f", t / o }') "; done
done

echo "MD5 of a $SIZE_MIB MiB file in /dev/shm, $RUNS rounds"
for ((i = 0; i < n; i++)); do
  read -r t _ _ < <(echo "${times[i]}" | tr ' ' '\n' | grep . | stats)
  awk -v n="${names[i]}" -v t="$t" -v m="$SIZE_MIB" 'BEGIN { printf "  %-32s %7.3f s %8.1f MB/s\n", n, t, m * 1.048576 / t }'
done
status=0
for ((i = 1; i < n; i++)); do
  read -r r lo hi < <(echo "${ratios[i]}" | tr ' ' '\n' | grep . | stats)
  goal=""
  if [ "$i" = 1 ]; then
    goal="  (goal $GOAL: $(awk -v r="$r" -v g="$GOAL" 'BEGIN { print (r >= g) ? "met" : "NOT met" }'))"
    awk -v r="$r" -v g="$GOAL" 'BEGIN { exit !(r >= g) }' || status=1
  fi
  printf '  throughput ours / %-16s median %.2f (%.2f-%.2f)%s\n' "${names[i]}:" "$r" "$lo" "$hi" "$goal"
done
exit $status
