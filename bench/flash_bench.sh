#!/usr/bin/env bash
# The update engine's MTD writer against mtd-utils on the emulated camera:
# one boot, one SIZE_MIB image, the same devices, ROUNDS rounds alternating
# which side goes first (bench/guest/flash_bench.sh says what runs where).
#   NAND: ours (erase, write and read-back of the written range) against
#         flash_erase + nandwrite -p + nanddump of the same range | md5sum;
#   NOR:  ours against flashcp (erase, write, verify).
# Printed: each side's median and spread (min-max) in seconds, and per
# device the median and spread of the rounds' ratios ours / theirs, with
# and without the writer's own pauses (10 ms after every 512 KiB erased or
# written, timed apart inside our program). Goals: with the pauses at most
# 1.1; without them at most 1.0 on NAND and 0.8 on NOR.
#   bench/flash_bench.sh          (ARMHF=build-armhf WORK=build/device ROUNDS=5 SIZE_MIB=32)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
ARMHF=${ARMHF:-build-armhf}
WORK=${WORK:-build/device}
ROUNDS=${ROUNDS:-5}
SIZE_MIB=${SIZE_MIB:-32}
GOAL=1.1
GOAL_NAND_NO_PAUSE=1.0
GOAL_NOR_NO_PAUSE=0.8
MIN_ROUNDS=5
SCENARIO_TIMEOUT_S=3600

if [ "$ROUNDS" -lt "$MIN_ROUNDS" ]; then
  echo "flash_bench: at least $MIN_ROUNDS rounds (ROUNDS=$ROUNDS)" >&2
  exit 2
fi
tests/device/prepare.sh "$ARMHF" "$WORK" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$tmp/bench.bin"
echo "sh /data/flash_bench_guest.sh $ROUNDS /data/bench.bin" >"$tmp/flash_bench.sh"

python3 tests/device/camera.py run --work "$WORK" --profile nand --bin "$ARMHF/bin" \
  --file "/data/bench.bin=$tmp/bench.bin" --file "/data/flash_bench_guest.sh=bench/guest/flash_bench.sh" \
  --scenario "$tmp/flash_bench.sh" --timeout "$SCENARIO_TIMEOUT_S" >"$tmp/out.txt" 2>&1 || {
  grep -E "BENCH-FAILED|FAILED|status" "$tmp/out.txt" >&2
  echo "flash_bench: the guest run failed" >&2
  exit 1
}

python3 - "$tmp/out.txt" "$SIZE_MIB" "$GOAL" "$GOAL_NAND_NO_PAUSE" "$GOAL_NOR_NO_PAUSE" <<'EOF'
import collections, re, statistics, sys
text = open(sys.argv[1]).read()
mib, goal, goal_nand, goal_nor = sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
if "BENCH-DONE" not in text:
    sys.exit("flash_bench: the guest did not finish its rounds")
t = collections.defaultdict(dict)      # name -> round -> seconds
pause = collections.defaultdict(dict)  # name -> round -> (seconds, count)
for name, r, ms in re.findall(r"^TIME (\S+) (\d+) (\d+)$", text, re.M):
    t[name][int(r)] = int(ms) / 1000
for name, r, ms, n in re.findall(r"^PAUSE (\S+) (\d+) (\d+) (\d+)$", text, re.M):
    pause[name][int(r)] = (int(ms) / 1000, int(n))
rounds = sorted(t["nand-nandwrite"])
t["nand-theirs"] = {r: t["nand-flash_erase"][r] + t["nand-nandwrite"][r] + t["nand-nanddump"][r] for r in rounds}

def spread(values, unit=" s", fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(values))}{unit} ({fmt.format(min(values))}-{fmt.format(max(values))})"

print(f"{mib} MiB image, {len(rounds)} rounds alternating, one boot of the emulated camera; "
      "median (min-max) of each")
rows = [("NAND flash_erase", "nand-flash_erase"), ("NAND nandwrite -p", "nand-nandwrite"),
        ("NAND nanddump | md5sum", "nand-nanddump"), ("NAND theirs, the three", "nand-theirs"),
        ("NAND ours, file form", "nand-ours-file"), ("NAND ours, memory form", "nand-ours-mem"),
        ("NOR  flashcp", "nor-flashcp"), ("NOR  ours, file form", "nor-ours-file")]
for label, name in rows:
    line = f"  {label:24} {spread([t[name][r] for r in rounds])}"
    if name in pause:
        line += (f"   of which pauses {spread([pause[name][r][0] for r in rounds])}"
                 f" ({pause[name][rounds[0]][1]} of them)")
    print(line)

met = True
print("ratios ours / theirs, median (min-max) of the rounds' ratios:")
for label, ours, theirs, no_pause_goal in (("NAND file form", "nand-ours-file", "nand-theirs", goal_nand),
                                           ("NAND memory form", "nand-ours-mem", "nand-theirs", goal_nand),
                                           ("NOR  file form", "nor-ours-file", "nor-flashcp", goal_nor)):
    ratio = [t[ours][r] / t[theirs][r] for r in rounds]
    bare = [(t[ours][r] - pause[ours][r][0]) / t[theirs][r] for r in rounds]
    ok = statistics.median(ratio) <= goal and statistics.median(bare) <= no_pause_goal
    met &= ok
    print(f"  {label:18} {spread(ratio, '', '{:.3f}')} (goal {goal})   without our pauses "
          f"{spread(bare, '', '{:.3f}')} (goal {no_pause_goal})   {'met' if ok else 'NOT met'}")
print(f"goals {'met' if met else 'NOT met'}")
EOF
