#!/usr/bin/env bash
# The check of a signed package against the same package unsigned, in the
# same run: a 256 MiB package of four items is built with pkgtool in
# /dev/shm and a copy of it signed. Then, in pairs that alternate RUNS
# times, "pkgtool verify --pubkey KEY signed.pkg" (structure, every item's
# MD5 and the signature, in one pass, as a camera with that key runs it)
# and "pkgtool verify unsigned.pkg" (structure and MD5s, as a camera
# without keys runs it). Prints the medians, the median of the pairs'
# ratios (goal: at most 1.10) and the CPU time of each, which shows the
# hash's work on the other cores.
#   bench/signature_bench.sh          (BUILD=build RUNS=7 SIZE_MIB=256)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-7}
SIZE_MIB=${SIZE_MIB:-256}
GOAL=1.10
# shellcheck source=bench/lib.sh
. bench/lib.sh

pkgtool="$BUILD/bin/pkgtool"
[ -x "$pkgtool" ] || { echo "signature_bench: $pkgtool is missing: run make build" >&2; exit 1; }
[ "$RUNS" -ge 5 ] || { echo "signature_bench: RUNS must be at least 5" >&2; exit 1; }

dir=$(mktemp -d /dev/shm/signature_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
unsigned="$dir/unsigned.pkg"
signed="$dir/signed.pkg"
bench_package "$pkgtool" "$dir" "$SIZE_MIB" "$unsigned"
cp "$unsigned" "$signed"
"$pkgtool" keygen "$dir/bench" >/dev/null
"$pkgtool" sign --key "$dir/bench.key" --version 1 "$signed" >/dev/null
signed_check=("$pkgtool" verify --pubkey "$dir/bench.pub" "$signed")
unsigned_check=("$pkgtool" verify "$unsigned")
"${signed_check[@]}" >/dev/null || { echo "signature_bench: the signed package does not verify" >&2; exit 1; }
"${unsigned_check[@]}" >/dev/null || { echo "signature_bench: the unsigned package does not verify" >&2; exit 1; }

# wall_cpu COMMAND...: "wall cpu" of one run, in seconds.
wall_cpu() {
  local start=$EPOCHREALTIME line
  line=$( { /usr/bin/time -f '%U %S' "$@" >/dev/null; } 2>&1 | tail -1)
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" -v l="$line" 'BEGIN { split(l, c, " "); printf "%.6f %.3f\n", e - s, c[1] + c[2] }'
}

"${unsigned_check[@]}" >/dev/null  # warm-up: both files in the page cache's reach
sw=() uw=() sc=() uc=() ratios=()
for ((run = 0; run < RUNS; run++)); do
  read -r a ac < <(wall_cpu "${signed_check[@]}")
  read -r b bc < <(wall_cpu "${unsigned_check[@]}")
  sw+=("$a") sc+=("$ac") uw+=("$b") uc+=("$bc")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
done
med() { printf '%s\n' "$@" | median; }
size=$(stat -c %s "$signed")
echo "Signed against unsigned package check, $SIZE_MIB MiB (4 items) in /dev/shm, $RUNS pairs alternating"
awk -v n="verify --pubkey" -v t="$(med "${sw[@]}")" -v c="$(med "${sc[@]}")" -v b="$size" \
  'BEGIN { printf "  %-16s %7.3f s wall %8.1f MB/s  %6.3f s cpu\n", n, t, b / 1e6 / t, c }'
awk -v n="verify" -v t="$(med "${uw[@]}")" -v c="$(med "${uc[@]}")" -v b="$size" \
  'BEGIN { printf "  %-16s %7.3f s wall %8.1f MB/s  %6.3f s cpu\n", n, t, b / 1e6 / t, c }'
r=$(med "${ratios[@]}")
lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
hi=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -1)
verdict=$(awk -v r="$r" -v g="$GOAL" 'BEGIN { print (r <= g) ? "met" : "NOT met" }')
printf '  wall signed / unsigned, median of the pairs: %.2f (%.2f to %.2f; goal at most %s: %s)\n' "$r" "$lo" "$hi" \
  "$GOAL" "$verdict"
