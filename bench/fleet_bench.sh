#!/usr/bin/env bash
# What a fleet update costs by its size: one fleet of the largest of SIZES
# (default "1 50 250") cameras (tests/system/cameras.sh: each the real
# service with its command server and module simulator in namespaces of its
# own, on one bridge; a /16 beyond 89), and `camtool update` of the first N
# of them at once for each N of SIZES, with camtool's own TFTP server and
# the fleet check's package (1.3 MiB of file items). RUNS rounds (at least
# 5), each updating every size once, in the order of SIZES and reversed
# every other round, so that a change of load falls on all of them; each
# update after a pause of a second and a random part of one, so that it
# meets the cameras' once-a-second worker at a random point of its step.
#
# Per size: the wall time, camtool's CPU time (user + system) and its peak
# RSS, as median and spread; per larger size the ratio of its time to the
# one-camera time of the same round, as median and spread (goals: 50 : 1 at
# most 1.3, 250 : 1 at most 2.0); then the memory of every camera at the
# largest size. Every update must end ok on every camera it names. With
# CAMERAS_TFTP_BLKSIZE=1468 the cameras fetch in blocks of that size rather
# than the device's 512 bytes: the difference is what the lock-step of small
# blocks costs.
#   bench/fleet_bench.sh    (BUILD=build RUNS=5 SIZES="1 50 250" CAMERAS_TFTP_BLKSIZE=)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
SIZES=${SIZES:-1 50 250}

[ -x "$BUILD/bin/camtool" ] || { echo "fleet_bench: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
[ "$RUNS" -ge 5 ] || { echo "fleet_bench: RUNS takes 5 or more rounds" >&2; exit 2; }
if [ "${FLEET_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export FLEET_BENCH_INNER=1 RUNS SIZES CAMERAS_TFTP_BLKSIZE=${CAMERAS_TFTP_BLKSIZE:-} BUILD=$build_dir CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: every namespace here is the benchmark's own. Serial
# numbers C0DE...: board type 0xc0de, the package's.
read -ra sizes <<<"$SIZES"
largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n 1)
[ "$largest" -le 89 ] || export CAMERAS_PREFIX=16
. tests/system/lib.sh
CAMERAS_SERIAL_FORMAT=C0DE%04d
. tests/system/cameras.sh
work=$(mktemp -d "$CAM_BINARY_DIR/fleet_bench.XXXXXX")
cameras_setup "$work"
cameras_start "$largest"
cameras_wait $((largest > 120 ? largest : 120))

fleet_package "$BUILD/bin/pkgtool" "$work" "$work/fw.pkg"
addresses=()
for ((i = 1; i <= largest; i++)); do addresses+=("$(camera_addr "$i")"); done

# One update of the first N cameras, checked: sets wall, cpu and rss (KiB).
update() {  # update N
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" ip netns exec tool "$CAMERAS_BIN/camtool" update "$work/fw.pkg" \
    "${addresses[@]:0:$1}" >"$work/out" 2>&1 || status=$?
  local ok
  ok=$(awk '$1 == "DEVICE" { t = 1; next } t && $3 == "ok" { n++ } END { print n + 0 }' "$work/out")
  if [ "$status" != 0 ] || [ "$ok" != "$1" ]; then
    tail -n 20 "$work/out" >&2
    echo "fleet_bench: the update of $1 cameras ended $status with $ok ok" >&2
    exit 1
  fi
  read -r wall cpu rss < <(awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time")
}

echo "fleet_bench: $largest cameras, package of $(stat -c %s "$work/fw.pkg") bytes, sizes ${sizes[*]}, $RUNS rounds," \
  "TFTP blocks of ${CAMERAS_TFTP_BLKSIZE:-512} bytes"
declare -A walls=() cpus=() rsss=() ratios=()
for ((run = 0; run < RUNS; run++)); do
  order=("${sizes[@]}")
  if ((run % 2 == 1)); then mapfile -t order < <(printf '%s\n' "${sizes[@]}" | tac); fi
  declare -A took=()
  line="round $((run + 1)):"
  for n in "${order[@]}"; do
    step_pause
    update "$n"
    took[$n]=$wall
    walls[$n]+="$wall " cpus[$n]+="$cpu " rsss[$n]+="$rss "
    line+=" $n: ${wall} s (CPU ${cpu} s)"
  done
  for n in "${sizes[@]}"; do
    [ "$n" != 1 ] || continue
    ratios[$n]+="$(awk -v a="${took[$n]}" -v b="${took[1]}" 'BEGIN { printf "%.2f", a / b }') "
  done
  echo "$line"
done
status=0
for n in "${sizes[@]}"; do
  read -r w_med w_lo w_hi < <(echo "${walls[$n]}" | tr ' ' '\n' | grep . | stats)
  read -r c_med c_lo c_hi < <(echo "${cpus[$n]}" | tr ' ' '\n' | grep . | stats)
  read -r r_med _ r_hi < <(echo "${rsss[$n]}" | tr ' ' '\n' | grep . | stats)
  printf '%4d cameras: %6.2f s (%.2f-%.2f), camtool CPU %5.2f s (%.2f-%.2f), camtool RSS %d KiB (at most %d)' "$n" \
    "$w_med" "$w_lo" "$w_hi" "$c_med" "$c_lo" "$c_hi" "$r_med" "$r_hi"
  if [ "$n" != 1 ]; then
    goal=2.0
    if ((n <= 50)); then goal=1.3; fi
    read -r q_med q_lo q_hi < <(echo "${ratios[$n]}" | tr ' ' '\n' | grep . | stats)
    printf ', %d : 1 median %.2f (%.2f-%.2f; goal at most %s)' "$n" "$q_med" "$q_lo" "$q_hi" "$goal"
    awk -v r="$q_med" -v g="$goal" 'BEGIN { exit !(r <= g) }' || status=1
  fi
  echo
done
cameras_memory
exit $status
