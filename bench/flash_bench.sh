#!/usr/bin/env bash
# The MTD writer against mtd-utils on the emulated camera, one boot, the same
# 32 MiB image on the same device: on nandsim's 64 MiB partition (mtd2)
# `flash_erase` + `nandwrite -p` against our writer (whole partition erased
# by both), on the second SPI NOR chip (mtd5) `flashcp` against our writer
# (erasing what the image covers, as flashcp does). Each is timed as a whole
# program by `flashwrite time`, ROUNDS times in turn, and checked by reading
# the flash back; medians and ratios ours / theirs are printed. The goal is
# at most 1.1. "call" is the writer's own time inside the program, without
# loading the image into memory.
#   bench/flash_bench.sh          (ARMHF=build-armhf WORK=build/device ROUNDS=3 SIZE_MIB=32)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
ARMHF=${ARMHF:-build-armhf}
WORK=${WORK:-build/device}
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-32}
GOAL=1.10
SCENARIO_TIMEOUT_S=1800

tests/device/prepare.sh "$ARMHF" "$WORK" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$tmp/bench.bin"

cat >"$tmp/flash_bench_guest.sh" <<EOF
img=/data/bench.bin
n=\$(wc -c <\$img)
want=\$(md5sum <\$img | cut -d' ' -f1)
fail() { echo "BENCH-FAILED \$*"; exit 1; }
timed() {  # timed NAME CMD...: "TIME NAME ms" and, for our writer, "CALL NAME ms"
  name=\$1; shift
  out=\$(flashwrite time "\$@" 2>&1) || { echo "\$out" | tail -5; fail "\$name"; }
  echo "TIME \$name \$(echo "\$out" | sed -n 's/^ms=//p' | tail -1)"
  case "\$1" in flashwrite) echo "CALL \$name \$(echo "\$out" | sed -n 's/^ms=//p' | head -1)" ;; esac
}
nand_ok() {
  nanddump -q --bb=skipbad -l \$n -f /tmp/dump.bin /dev/mtd2 || fail "nanddump after \$1"
  [ "\$(md5sum </tmp/dump.bin | cut -d' ' -f1)" = "\$want" ] || fail "NAND content after \$1"
  rm -f /tmp/dump.bin
}
nor_ok() { [ "\$(head -c \$n /dev/mtd5 | md5sum | cut -d' ' -f1)" = "\$want" ] || fail "NOR content after \$1"; }
for r in \$(seq $ROUNDS); do
  timed nand-flash_erase flash_erase -q /dev/mtd2 0 0
  timed nand-nandwrite nandwrite -p -q /dev/mtd2 \$img
  nand_ok nandwrite
  timed nand-ours-file flashwrite mtd 2 \$img file
  nand_ok ours-file
  timed nand-ours-mem flashwrite mtd 2 \$img mem
  nand_ok ours-mem
  timed nor-flashcp flashcp \$img /dev/mtd5
  nor_ok flashcp
  timed nor-ours-file flashwrite mtd 5 \$img file 0 \$n
  nor_ok ours-file
done
EOF

python3 tests/device/camera.py run --work "$WORK" --profile nand --bin "$ARMHF/bin" \
  --file "/data/bench.bin=$tmp/bench.bin" --scenario "$tmp/flash_bench_guest.sh" \
  --timeout "$SCENARIO_TIMEOUT_S" >"$tmp/out.txt" 2>&1 || {
  grep -E "BENCH-FAILED|FAILED|status" "$tmp/out.txt" >&2
  echo "flash_bench: the guest run failed" >&2
  exit 1
}

python3 - "$tmp/out.txt" "$GOAL" "$SIZE_MIB" <<'EOF'
import re, statistics, sys
text, goal, mib = open(sys.argv[1]).read(), float(sys.argv[2]), sys.argv[3]
runs = {}
for kind, name, ms in re.findall(r"^(TIME|CALL) (\S+) (\d+)$", text, re.M):
    runs.setdefault((kind, name), []).append(int(ms))
med = {k: statistics.median(v) for k, v in runs.items()}
t = lambda n: med[("TIME", n)] / 1000
c = lambda n: med[("CALL", n)] / 1000
theirs_nand = t("nand-flash_erase") + t("nand-nandwrite")
rows = [
    ("NAND", "flash_erase + nandwrite -p", theirs_nand, "ours, file form", t("nand-ours-file"), c("nand-ours-file")),
    ("NAND", "flash_erase + nandwrite -p", theirs_nand, "ours, memory form", t("nand-ours-mem"), c("nand-ours-mem")),
    ("NOR", "flashcp", t("nor-flashcp"), "ours, file form", t("nor-ours-file"), c("nor-ours-file")),
]
print(f"{mib} MiB image, medians of {len(runs[('TIME', 'nand-nandwrite')])} rounds, one boot of the emulated camera")
worst = 0
for dev, peer, tp, us, to, tc in rows:
    ratio = to / tp
    worst = max(worst, ratio)
    print(f"{dev:4} {peer:27} {tp:7.2f} s | {us:18} {to:7.2f} s (call {tc:6.2f} s) | ratio {ratio:.3f} "
          f"(call {tc / tp:.3f})")
print(f"worst ratio {worst:.3f}, goal at most {goal}: {'met' if worst <= goal else 'NOT met'}")
EOF
