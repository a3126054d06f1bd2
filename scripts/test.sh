#!/usr/bin/env bash
# Runs every test tier. Each tree is configured on first use and rebuilt
# incrementally after. The main tree runs last so that the run ends with
# CTest's summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=()
started=$(date +%s)

tree() {  # tree NAME LABEL CMAKE-ARGS...
  local name=$1 label=$2; shift 2
  echo "== $name: configure and build"
  if ! cmake -S . -B "build-$name" -G Ninja "$@" >"build-$name.configure.log" 2>&1; then
    cat "build-$name.configure.log"; failed+=("$name (configure)"); return
  fi
  if ! cmake --build "build-$name" -j "$JOBS"; then failed+=("$name (build)"); return; fi
  echo "== $name: tests labelled $label"
  if ! ctest --test-dir "build-$name" -L "$label" -j "$JOBS" --output-on-failure --timeout 600; then
    failed+=("$name")
  fi
}

# Sanitizer trees: -O1 with line tables only keeps reports readable and
# compiles a quarter faster than -O2 -g (the budget is 20 minutes on 2 cores).
san_flags="-O1 -gline-tables-only -DNDEBUG"
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCAM_BUILD_SYSTEM_TESTS=OFF -DCAM_BUILD_BENCH=OFF
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$san_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$san_flags")
tree asan unit "${clang[@]}" -DCAM_SANITIZE="address;undefined"
tree tsan unit "${clang[@]}" -DCAM_SANITIZE=thread
if [ -f fuzz/CMakeLists.txt ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  tree fuzz fuzz "${clang[@]}" -DCAM_BUILD_UNIT_TESTS=OFF -DCAM_FUZZ=ON -DCAM_SANITIZE="address;undefined;fuzzer-no-link"
fi
if [ -f cmake/toolchain-armhf.cmake ]; then
  tree armhf unit -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release -DCAM_BUILD_SYSTEM_TESTS=OFF -DCAM_BUILD_BENCH=OFF
fi

echo "== main: every test"
cmake --build build -j "$JOBS" || failed+=("main (build)")
if [ ${#failed[@]} -gt 0 ]; then echo "== FAILED tiers: ${failed[*]}"; fi
echo "== elapsed before the main tests: $(( $(date +%s) - started )) s"
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 1200
rc=$?
[ ${#failed[@]} -eq 0 ] || rc=1
exit $rc
