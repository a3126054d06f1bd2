#!/usr/bin/env bash
# Long fuzz runs: builds the fuzz tree (clang, libFuzzer, ASan+UBSan) and runs
# every fuzz/*_fuzz target it holds for FUZZ_SECONDS each (default 600), one
# after the other, starting from its seeds in fuzz/corpus/<name>/. New inputs
# collect in build-fuzz/fuzz-corpus/<name>/, findings in
# build-fuzz/fuzz-findings/. Ends non-zero if any target found something.
#   FUZZ_SECONDS=600 scripts/fuzz.sh [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
FUZZ_SECONDS=${FUZZ_SECONDS:-600}
JOBS=${JOBS:-$(nproc)}
tree=build-fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$tree" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCAM_BUILD_SYSTEM_TESTS=OFF -DCAM_BUILD_BENCH=OFF -DCAM_FUZZ=ON \
  -DCAM_SANITIZE="address;undefined;fuzzer-no-link" >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }
cmake --build "$tree" -j "$JOBS" || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$tree"/fuzz/*_fuzz; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $tree/fuzz"; exit 1; }

failed=()
for name in "${targets[@]}"; do
  corpus=${name%_fuzz}
  work="$tree/fuzz-corpus/$corpus"
  findings="$tree/fuzz-findings/$corpus"
  mkdir -p "$work" "$findings"
  seeds=()
  [ -d "fuzz/corpus/$corpus" ] && seeds=("fuzz/corpus/$corpus")
  echo "== $name: $FUZZ_SECONDS s"
  log="$tree/fuzz-$corpus.log"
  "$tree/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done ' "$log" | sed 's/^/   /'
  if [ $rc -ne 0 ]; then
    failed+=("$name")
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed 's/^/   /'
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzz: findings in ${failed[*]} (see $tree/fuzz-findings/)"
  exit 1
fi
echo "== fuzz: nothing found"
