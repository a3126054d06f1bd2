#!/usr/bin/env bash
# Everything the device tests boot, made before the first of them:
# the armhf tree (the service and the device programs, static, for the
# board) and, from Debian's armhf packages, the kernel, the board's device
# tree and the base initramfs (tests/device/camera.py prepare).
# Usage: prepare.sh ARMHF-TREE WORK-DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
armhf=$1 work=$2
# One build of the tree at a time: scripts/test.sh may be building it now.
mkdir -p "$armhf"
exec 9>"$armhf/.build.lock"
flock 9
if [ ! -f "$armhf/CMakeCache.txt" ]; then
  # The same tree scripts/test.sh makes and tests.
  cmake -S "$src" -B "$armhf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-armhf.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCAM_BUILD_SYSTEM_TESTS=OFF -DCAM_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$armhf" -j "${JOBS:-$(nproc)}" 2>&1 | grep -v "statically linked applications\|in function" || true
test "${PIPESTATUS[0]}" -eq 0
flock -u 9
python3 "$src/tests/device/camera.py" prepare --work "$work"
