#!/usr/bin/env bash
# scripts/soak.sh [N]: `make test` N times (default 10), each in a fresh clone
# of HEAD, two at a time, so each run has the other's load. Prints each run's
# status, time and failed tests; the whole output of a failed run is kept.
#   SOAK_AT_ONCE  runs at the same time (2)
#   SOAK_DIR      where the clones and logs go (build-soak/<date>)
#   JOBS          passed to each run's make test
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
runs=${1:-10}
at_once=${SOAK_AT_ONCE:-2}
case $runs in '' | *[!0-9]*) echo "soak: N must be a number of runs, not '$runs'" >&2; exit 2 ;; esac
[ "$runs" -ge 1 ] || { echo "soak: N must be at least 1" >&2; exit 2; }
dir=${SOAK_DIR:-$PWD/build-soak/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$dir"
head=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "soak: the work tree has changes that are not committed; the runs test HEAD ($head) without them"
fi
# The packages once, before the clones race for the package manager.
bash scripts/deps.sh
echo "soak: $runs runs of make test at $head, $at_once at a time, in $dir"

# run I: one clone, one make test; leaves "STATUS SECONDS" in run-I.result.
run() {
  local i=$1 clone="$dir/run-$1" start rc
  start=$(date +%s)
  git clone -q --no-local . "$clone" && git -C "$clone" checkout -q "$head" &&
    make -C "$clone" test >"$dir/run-$i.log" 2>&1
  rc=$?
  echo "$rc $(($(date +%s) - start))" >"$dir/run-$i.result"
  # A failed run keeps its tiers' logs beside its output; a green one only its output.
  if [ $rc -ne 0 ]; then
    mkdir -p "$dir/run-$i.logs"
    cp "$clone"/build*.log "$dir/run-$i.logs/" 2>/dev/null
  fi
  rm -rf "$clone"
}

# failed_tests I: the tests CTest listed as failed, with the tier they ran in.
failed_tests() {
  awk '/^== [a-z]+: tests/ { tier = $2; sub(":", "", tier) }
       /The following tests FAILED:/ { listing = 1; next }
       listing && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print (tier ? tier ": " : "") $0; next }
       { listing = 0 }' "$dir/run-$1.log" | sort -u | paste -sd ';' -
}

green=0
next=1
active=()
report() {  # report I
  local rc secs tests
  read -r rc secs <"$dir/run-$1.result"
  if [ "$rc" = 0 ]; then
    green=$((green + 1))
    printf 'run %2d: green  %4d s\n' "$1" "$secs"
  else
    tests=$(failed_tests "$1")
    printf 'run %2d: FAILED %4d s  %s  (output %s)\n' "$1" "$secs" "${tests:-see the output}" "$dir/run-$1.log"
  fi
}
while [ $next -le "$runs" ] || [ ${#active[@]} -gt 0 ]; do
  while [ $next -le "$runs" ] && [ ${#active[@]} -lt "$at_once" ]; do
    run "$next" &
    active+=("$next")
    next=$((next + 1))
  done
  still=()
  for i in "${active[@]}"; do
    if [ -f "$dir/run-$i.result" ]; then report "$i"; else still+=("$i"); fi
  done
  active=("${still[@]}")
  sleep 2
done
wait
echo "soak: $green of $runs green"
[ "$green" -eq "$runs" ]
