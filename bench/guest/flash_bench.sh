#!/bin/sh
# The guest's half of bench/flash_bench.sh, run on the emulated camera (NAND
# profile): ROUNDS rounds of the same IMAGE on the same devices, ours first
# in odd rounds and theirs first in even ones, so that a drift of the
# machine's load falls on both sides alike.
#   NAND, nandsim's 64 MiB partition mtd2, the whole partition erased by both:
#     ours: the update engine's writer (erase, write, read-back), file and
#           memory forms;
#     theirs: flash_erase, nandwrite -p, and nanddump of the same range
#           piped to md5sum.
#   NOR, the boot chip mtd4 (unused by this profile), the image's range
#   erased by both: ours (file form) against flashcp, which verifies.
# Each program is timed whole by `flashwrite time`: "TIME NAME ROUND MS";
# ours also "PAUSE NAME ROUND MS COUNT", the writer's pauses in that time.
# Every write is checked by reading the device back, outside the timing.
#   sh flash_bench.sh ROUNDS IMAGE
rounds=$1
img=$2
n=$(wc -c <"$img")
want=$(md5sum <"$img" | cut -d' ' -f1)
NAND=/dev/mtd2
NOR=/dev/mtd4

fail() {
  echo "BENCH-FAILED $*"
  exit 1
}
# value KEY: the last "KEY=VALUE" line of standard input.
value() { sed -n "s/^$1=//p" | sed -n '$p'; }

# timed NAME ROUND CMD...
timed() {
  name=$1 round=$2
  shift 2
  out=$(flashwrite time "$@" 2>&1) || {
    echo "$out"
    fail "$name"
  }
  echo "TIME $name $round $(echo "$out" | value ms)"
  case "$1" in
    flashwrite) echo "PAUSE $name $round $(echo "$out" | value pause_ms) $(echo "$out" | value pauses)" ;;
  esac
}

nand_holds() {
  [ "$(nanddump -q --bb=skipbad -l "$n" "$NAND" | md5sum | cut -d' ' -f1)" = "$want" ] ||
    fail "the NAND partition after $1"
}
nor_holds() { [ "$(head -c "$n" "$NOR" | md5sum | cut -d' ' -f1)" = "$want" ] || fail "the NOR chip after $1"; }

nand_theirs() {
  timed nand-flash_erase "$1" flash_erase -q "$NAND" 0 0
  timed nand-nandwrite "$1" nandwrite -p -q "$NAND" "$img"
  timed nand-nanddump "$1" sh -c "nanddump -q --bb=skipbad -l $n $NAND | md5sum >/tmp/theirs.md5"
  [ "$(cut -d' ' -f1 /tmp/theirs.md5)" = "$want" ] || fail "nanddump's digest after nandwrite"
}
nand_ours() {
  timed nand-ours-file "$1" flashwrite mtd 2 "$img" file
  nand_holds "ours, file form"
  timed nand-ours-mem "$1" flashwrite mtd 2 "$img" mem
  nand_holds "ours, memory form"
}
nor_theirs() {
  timed nor-flashcp "$1" flashcp "$img" "$NOR"
  nor_holds flashcp
}
nor_ours() {
  timed nor-ours-file "$1" flashwrite mtd 4 "$img" file 0 "$n"
  nor_holds "ours, file form"
}

r=1
while [ "$r" -le "$rounds" ]; do
  if [ $((r % 2)) -eq 1 ]; then
    nand_ours "$r"
    nand_theirs "$r"
    nor_ours "$r"
    nor_theirs "$r"
  else
    nand_theirs "$r"
    nand_ours "$r"
    nor_theirs "$r"
    nor_ours "$r"
  fi
  r=$((r + 1))
done
echo "BENCH-DONE"
