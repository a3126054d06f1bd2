#!/usr/bin/env bash
# The demo, the installer's way: the emulated camera (an ARM board under
# qemu running the update service) on a LAN of its own, found from this
# machine with `camtool discover` and updated with `camtool update`
# (tests/device/demo.py). `make demo` has built the tools (their output in
# build.log); the camera's programs, built for ARM, and its boot files are
# made here, their output in build/device/prepare.log.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ARMHF=${ARMHF:-build-armhf}
[ -x "$BUILD/bin/camtool" ] || { echo "demo: $BUILD/bin/camtool is missing; run make build first" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "demo: the camera's LAN is a network namespace with a tap device: run it as root (sudo make demo)" >&2
  exit 1
fi
mkdir -p "$BUILD/device"
log=$BUILD/device/prepare.log
echo "building the camera's programs for ARM and its boot files (output in $log)..."
if ! bash tests/device/prepare.sh "$ARMHF" "$BUILD/device" >"$log" 2>&1; then
  tail -n 40 "$log"
  exit 1
fi
exec python3 tests/device/demo.py --work "$BUILD/device" --bin "$ARMHF/bin" --tools "$BUILD/bin"
