#!/usr/bin/env bash
# What a package writes stays in the camera: each camera of
# tests/system/cameras.sh has a throwaway root (an overlay over "/"), so a
# file item aimed at /etc or at the checkout, and an archive unpacked over /,
# are there inside the camera and nowhere on the host; a second camera does
# not see the first one's. Runs inside the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

bin=$CAMERAS_BIN
mkdir -p "${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests"
# Not under /tmp (each camera has its own) and not after $$ (the same in every sandbox).
work=$(mktemp -d "$CAM_BINARY_DIR/tests/camera-root.XXXXXX")
failures=0
stem=camupdate-root-test-$(basename "$work")
etc_file=/etc/$stem.txt
archive_file=/etc/$stem-archive.txt
# In the checkout, but outside the cameras' shared folder.
checkout_file=${CAM_SOURCE_DIR:?}/$stem.txt
cleanup() {
  # Only a failure of what is tested leaves these; they go all the same.
  rm -f "$etc_file" "$archive_file" "$checkout_file"
  cameras_cleanup
}
cameras_setup "$work"
trap cleanup EXIT
CAMERAS_SERIAL_FORMAT=1A2B%04d
cameras_start 2
cameras_wait

mkdir -p "$work/root/etc"
echo "from the archive" >"$work/root/etc/$stem-archive.txt"
tar -czf "$work/app.tar.gz" -C "$work/root" etc
cat >"$work/manifest.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "$etc_file", "Text": "under /etc\n"},
  {"Type": 8, "Target": "$checkout_file", "Text": "in the checkout\n"},
  {"Type": 9, "File": "$work/app.tar.gz"}]}
EOF
"$bin/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null
status=0
tool update "$work/fw.pkg" "$(camera_mac 1)" --time "$CAMERAS_ANSWER_TIME" >"$work/update.out" 2>&1 || status=$?
expect_eq "update of camera 1 ($(tail -n 3 "$work/update.out" | tr '\n' ' '))" 0 "$status"

expect_eq "camera 1's $etc_file" "under /etc" "$(camera_exec cam1 cat "$etc_file" 2>&1)"
expect_eq "camera 1's $archive_file" "from the archive" "$(camera_exec cam1 cat "$archive_file" 2>&1)"
for path in "$etc_file" "$archive_file" "$checkout_file"; do
  [ ! -e "$path" ] || fail "the package wrote $path on the host"
  if camera_exec cam2 test -e "$path"; then fail "camera 2 sees camera 1's $path"; fi
done
# The checkout is the camera's only as a copy (or read-only, when it sits
# under a folder the sandbox masks): either way the host's stays as it was.
if camera_exec cam1 test -e "$checkout_file"; then
  expect_eq "camera 1's copy of $checkout_file" "in the checkout" "$(camera_exec cam1 cat "$checkout_file")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all camera root checks passed"
