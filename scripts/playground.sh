#!/usr/bin/env bash
# make playground [CAMERAS=N]: a place to try camtool by hand. N simulated
# cameras (default 3, at most 89) on one bridge, each the real service with
# its command server and module simulator in namespaces of its own and a
# throwaway root (tests/system/cameras.sh), and a shell in the tool's
# namespace where camtool reaches them, until that shell ends. Nothing a
# package writes reaches this machine; the cameras, their namespaces and
# their files go when the shell ends.
#   scripts/playground.sh     (BUILD=build CAMERAS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
CAMERAS=${CAMERAS:-3}
# The cameras' board type: the first four characters of their serial numbers.
PLAYGROUND_SERIALS=1A2B%04d
PLAYGROUND_BOARD=0x1a2b

if [ "${PLAYGROUND_INNER:-}" != 1 ]; then
  [ -x "$BUILD/bin/camtool" ] || { echo "playground: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
  case $CAMERAS in
    '' | *[!0-9]*) echo "playground: CAMERAS takes a number of cameras, 1 to 89" >&2; exit 2 ;;
  esac
  if [ "$CAMERAS" -lt 1 ] || [ "$CAMERAS" -gt 89 ]; then
    echo "playground: CAMERAS takes a number of cameras, 1 to 89" >&2
    exit 2
  fi
  build_dir=$(cd "$BUILD" && pwd)
  export PLAYGROUND_INNER=1 CAMERAS CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --tty --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: the bridge, the namespaces and the cameras are this
# run's own.
. tests/system/lib.sh
. tests/system/cameras.sh
work=$(mktemp -d "$CAM_BINARY_DIR/playground.XXXXXX")
cameras_setup "$work"
CAMERAS_SERIAL_FORMAT=$PLAYGROUND_SERIALS
echo "playground: starting $CAMERAS camera(s)..."
cameras_start "$CAMERAS"
cameras_wait

# A package to try: a file under /etc and a 1 MiB application, for the
# cameras' board type. The manifest is there to change and rebuild.
cat >"$work/manifest.json" <<EOF
{"BoardTypes": ["$PLAYGROUND_BOARD"], "Items": [
  {"Type": 8, "Target": "/etc/fw-version.txt", "Text": "firmware 2.1\n"},
  {"Type": 8, "Target": "/root/app.bin", "Size": 1048576}]}
EOF
"$CAMERAS_BIN/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null

# The shell: camtool, pkgtool and `camera NAME CMD...` (a command inside a
# camera, under its own root) at hand.
{
  echo "PATH=$(printf %q "$CAMERAS_BIN"):\$PATH"
  declare -p CAMERAS_PID
  declare -f camera_exec
  echo 'camera() { camera_exec "$@"; }'
  echo "PS1='playground\$ '"
  echo "cd $(printf %q "$work")"
} >"$work/rc"
first=$(camera_addr 1)
last=$(camera_addr "$CAMERAS")
try() { printf '  %-44s %s\n' "$1" "$2"; }
echo
echo "Playground: $CAMERAS camera(s) at $first..$last on a LAN of their own. This shell"
echo "is on it too (interface eth-a, $CAMERAS_TOOL_ADDR), with camtool and pkgtool. Try:"
echo
try "camtool discover" "the cameras that answer"
try "camtool update fw.pkg $first" "install fw.pkg (manifest.json beside it)"
try "camtool history $first" "how its updates ended, as it recorded them"
try "camera cam1 cat /etc/fw-version.txt" "a command inside camera 1"
try "camtool help" "every command"
echo
echo "What a package writes stays in the camera. Ctrl-C stops a command; exit (or"
echo "Ctrl-D) ends the playground and removes the cameras."
echo
# The shell's own status is its last command's; ending it is no failure.
ip netns exec tool bash --rcfile "$work/rc" -i || true
echo "playground: removing the cameras"
