#!/usr/bin/env bash
# Runs every test tier: the main tree's unit, system and device tests; the
# unit tests under ASan+UBSan, under TSan and on armhf under qemu-arm; the
# short fuzz runs. Each tree is configured on first use and rebuilt
# incrementally after.
#
# Most tests wait on sockets, timers and the emulated camera rather than
# compute, so the tiers overlap: the trees build one after another at the
# lowest CPU priority (tests keep their timing, builds take what the tests
# leave idle), and each tree's tests start once it is built, at most
# TIERS_AT_ONCE tiers at a time with JOBS tests each. A tier's output goes
# to its log (build-NAME.test.log) and is shown when the tier ends; the main
# tree's is shown last, so the run ends with CTest's summary line.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
JOBS=${JOBS:-$(nproc)}
TIERS_AT_ONCE=2
BUILD_NICE=19
POLL_INTERVAL_S=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=()
started=$(date +%s)

# Sanitizer trees: -O1 with line tables only keeps reports readable and
# compiles a quarter faster than -O2 -g (the budget is 20 minutes on 2 cores).
san_flags="-O1 -gline-tables-only -DNDEBUG"
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCAM_BUILD_SYSTEM_TESTS=OFF -DCAM_BUILD_BENCH=OFF
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$san_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$san_flags")

# The trees besides the main one, in build order: armhf first, because the
# main tree's device tier runs its programs.
trees=()
if [ -f cmake/toolchain-armhf.cmake ]; then trees+=(armhf); fi
trees+=(asan tsan)
if [ -f fuzz/CMakeLists.txt ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then trees+=(fuzz); fi

tree_args() {  # the CMake arguments of tree $1, in the array args
  case $1 in
    asan) args=("${clang[@]}" -DCAM_SANITIZE="address;undefined") ;;
    tsan) args=("${clang[@]}" -DCAM_SANITIZE=thread) ;;
    fuzz) args=("${clang[@]}" -DCAM_BUILD_UNIT_TESTS=OFF -DCAM_FUZZ=ON -DCAM_SANITIZE="address;undefined;fuzzer-no-link") ;;
    armhf) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release -DCAM_BUILD_SYSTEM_TESTS=OFF
                 -DCAM_BUILD_BENCH=OFF) ;;
  esac
}
tree_label() { case $1 in fuzz) echo fuzz ;; *) echo unit ;; esac; }
tree_dir() { if [ "$1" = main ]; then echo build; else echo "build-$1"; fi; }
elapsed() { echo $(($(date +%s) - started)); }

# status FILE CMD...: runs CMD and leaves its exit status in FILE, whole.
status() {
  local file=$1 rc
  shift
  "$@"
  rc=$?
  echo $rc >"$file.new" && mv "$file.new" "$file"
}

# build_tree NAME: configures and builds, output in build-NAME.configure.log
# and build-NAME.build.log; status 2 when the configure failed. One build of
# a tree at a time: the device tier's preparation builds the armhf tree too.
build_tree() {
  local dir
  dir=$(tree_dir "$1")
  tree_args "$1"
  mkdir -p "$dir"
  (
    flock 9
    cmake -S . -B "$dir" -G Ninja "${args[@]}" >"$dir.configure.log" 2>&1 || exit 2
    nice -n "$BUILD_NICE" cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1
  ) 9>"$dir/.build.lock"
}
# start_build NAME: build_tree in the background, status in build-NAME.build.rc.
start_build() {
  local dir
  dir=$(tree_dir "$1")
  rm -f "$dir.build.rc"
  echo "== $1: configure and build, started at $(elapsed) s (log $dir.build.log)"
  status "$dir.build.rc" build_tree "$1" &
}

# start_tests NAME: the tree's tests in the background, output in
# build-NAME.test.log, status in build-NAME.test.rc.
start_tests() {
  local name=$1 dir label
  dir=$(tree_dir "$1")
  label=()
  [ "$name" = main ] || label=(-L "$(tree_label "$name")")
  rm -f "$dir.test.rc"
  echo "== $name: tests${label:+ labelled ${label[1]}}, started at $(elapsed) s (log $dir.test.log)"
  # Each test carries its own time-out (cmake/cam.cmake).
  status "$dir.test.rc" ctest --test-dir "$dir" "${label[@]}" -j "$JOBS" --output-on-failure \
    >"$dir.test.log" 2>&1 &
}

# finish_tests NAME: shows the tier's log and records a failure.
finish_tests() {
  local name=$1 dir
  dir=$(tree_dir "$1")
  echo "== $name: tests labelled $(tree_label "$name"), ended at $(elapsed) s"
  cat "$dir.test.log"
  [ "$(cat "$dir.test.rc")" = 0 ] || failed+=("$name")
}

echo "== lint: formatting and shell scripts"
bash scripts/lint.sh || failed+=("lint")

echo "== main: build"
cmake --build build -j "$JOBS" || failed+=("main (build)")

queued=(main)     # built, tests not started
running=()        # tests running
main_done=0
to_build=("${trees[@]}")
building=""

while :; do
  # A finished build queues its tests; the next build starts.
  if [ -n "$building" ] && [ -f "$(tree_dir "$building").build.rc" ]; then
    dir=$(tree_dir "$building")
    case $(cat "$dir.build.rc") in
      0) echo "== $building: built at $(elapsed) s"; queued+=("$building") ;;
      2) cat "$dir.configure.log"; failed+=("$building (configure)") ;;
      *) cat "$dir.build.log"; failed+=("$building (build)") ;;
    esac
    building=""
  fi
  if [ -z "$building" ] && [ ${#to_build[@]} -gt 0 ]; then
    building=${to_build[0]}
    to_build=("${to_build[@]:1}")
    start_build "$building"
  fi
  # Finished tiers; then start queued ones while there is room.
  still=()
  for t in "${running[@]}"; do
    if [ -f "$(tree_dir "$t").test.rc" ]; then
      if [ "$t" = main ]; then main_done=1; else finish_tests "$t"; fi
    else
      still+=("$t")
    fi
  done
  running=("${still[@]}")
  while [ ${#queued[@]} -gt 0 ] && [ ${#running[@]} -lt $TIERS_AT_ONCE ]; do
    start_tests "${queued[0]}"
    running+=("${queued[0]}")
    queued=("${queued[@]:1}")
  done
  if [ -z "$building" ] && [ ${#to_build[@]} -eq 0 ] && [ ${#queued[@]} -eq 0 ] && [ ${#running[@]} -eq 0 ]; then
    break
  fi
  sleep "$POLL_INTERVAL_S"
done
wait

[ $main_done = 1 ] && [ "$(cat build.test.rc)" = 0 ] || failed+=(main)
if [ ${#failed[@]} -gt 0 ]; then echo "== FAILED tiers: ${failed[*]}"; fi
echo "== main: every test, ended at $(elapsed) s"
cat build.test.log
[ ${#failed[@]} -eq 0 ]
