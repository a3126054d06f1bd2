#!/usr/bin/env bash
# The package check against md5sum of the same file, in the same run: a
# 256 MiB package of four items is built with pkgtool in /dev/shm, then
# "pkgtool verify" (the service's whole validation, every item's MD5
# included), "md5sum", and the whole check as the update worker runs it
# (md5sum of the package first, then the validation) are timed in turn,
# RUNS times each. Prints the medians, the ratios of the times to md5sum
# (goals: verify at most 1.10, one pass over the bytes; the whole check at
# most 2.20) and the peak memory of each.
#   bench/package_bench.sh            (BUILD=build RUNS=5 SIZE_MIB=256)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
GOAL=1.10
GOAL_WHOLE=2.20
# shellcheck source=bench/lib.sh
. bench/lib.sh

pkgtool="$BUILD/bin/pkgtool"
[ -x "$pkgtool" ] || { echo "package_bench: $pkgtool is missing: run make build" >&2; exit 1; }
command -v md5sum >/dev/null || { echo "package_bench: md5sum is missing" >&2; exit 1; }

dir=$(mktemp -d /dev/shm/package_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
pkg="$dir/bench.pkg"
bench_package "$pkgtool" "$dir" "$SIZE_MIB" "$pkg"
"$pkgtool" verify "$pkg" >/dev/null || { echo "package_bench: the package does not verify" >&2; exit 1; }

seconds() {  # seconds COMMAND...: wall time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}
peak_kib() {  # peak_kib COMMAND...: maximum resident set of one run
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
  else
    echo "?"
  fi
}

# The worker's order: the digest of the whole file, then the container.
whole_check() { md5sum "$1" >/dev/null && "$pkgtool" verify "$1" >/dev/null; }

names=("pkgtool verify" "md5sum" "md5sum + verify")
commands=("$pkgtool verify" "md5sum" "whole_check")
declare -a times=()
for ((run = 0; run < RUNS; run++)); do
  for i in 0 1 2; do
    # shellcheck disable=SC2086  # the command words split on purpose
    times[i]+="$(seconds ${commands[i]} "$pkg") "
  done
done
med=()
for i in 0 1 2; do med+=("$(echo "${times[i]% }" | median)"); done

size=$(stat -c %s "$pkg")
echo "Package check of a $SIZE_MIB MiB package (4 items) in /dev/shm, median of $RUNS runs each"
for i in 0 1 2; do
  kib="?"
  # shellcheck disable=SC2086
  [ $i -lt 2 ] && kib=$(peak_kib ${commands[i]} "$pkg")
  awk -v n="${names[i]}" -v t="${med[i]}" -v b="$size" -v k="$kib" \
    'BEGIN { printf "  %-16s %7.3f s %8.1f MB/s  peak %s KiB\n", n, t, b / 1e6 / t, k }'
done
r=$(awk -v o="${med[0]}" -v s="${med[1]}" 'BEGIN { printf "%.2f", o / s }')
verdict=$(awk -v r="$r" -v g="$GOAL" 'BEGIN { print (r <= g) ? "met" : "NOT met" }')
echo "  time pkgtool verify / md5sum: $r (goal at most $GOAL: $verdict)"
r2=$(awk -v o="${med[2]}" -v s="${med[1]}" 'BEGIN { printf "%.2f", o / s }')
verdict2=$(awk -v r="$r2" -v g="$GOAL_WHOLE" 'BEGIN { print (r <= g) ? "met" : "NOT met" }')
echo "  time md5sum + verify / md5sum: $r2 (goal at most $GOAL_WHOLE: $verdict2)"
