#!/usr/bin/env bash
# Every program of build/bin answers --version with one line: its name, the
# project's version (CMakeLists.txt) and the commit it was built from, the
# same for all. The service answers it too, and exits without starting.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
bin=${CAM_BIN_DIR:-${CAM_BINARY_DIR:-build}/bin}
src=${CAM_SOURCE_DIR:-$(dirname "$0")/../..}
work=$(mktemp -d /tmp/version_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

version=$(sed -n 's/^project(camupdate VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $src/CMakeLists.txt"

for name in update sysinit syscmd module-sim pkgtool digest camtool; do
  [ -x "$bin/$name" ] || fail "$bin/$name is missing"
done
commits=()
for program in "$bin"/*; do
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then continue; fi
  name=$(basename "$program")
  status=0
  # A program that does not know the option may start its work instead:
  # the hang guard ends it.
  timeout "$HANG_GUARD_S" "$program" --version >"$work/out" 2>"$work/err" || status=$?
  expect_eq "$name --version: status" 0 "$status"
  expect_eq "$name --version: lines" 1 "$(wc -l <"$work/out")"
  expect_eq "$name --version: standard error" "" "$(cat "$work/err")"
  line=$(cat "$work/out")
  if [[ $line =~ ^$name\ ([0-9]+\.[0-9]+\.[0-9]+)\ \(commit\ ([0-9a-f]{7,}(\+dirty)?|unknown)\)$ ]]; then
    expect_eq "$name: version" "$version" "${BASH_REMATCH[1]}"
    commits+=("${BASH_REMATCH[2]}")
  else
    fail "$name --version: [$line]"
  fi
done
commit=${commits[0]:-none}
expect_eq "one commit for every program" 1 "$(printf '%s\n' "${commits[@]}" | sort -u | wc -l)"

# The commit is the checkout's: the build rewrites it when it changes.
top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)
if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath "$src")" ]; then
  expect_eq "the checkout's commit" "$(git -C "$src" rev-parse --short=7 HEAD)" "${commit%+dirty}"
else
  expect_eq "no checkout, no commit" unknown "$commit"
fi

# The service read --version only: it logged no start-up and opened no port.
timeout "$HANG_GUARD_S" "$bin/update" --version >"$work/out" 2>&1
if grep -q "update service started" "$work/out"; then fail "update --version started the service"; fi
if ss -Hltnu | grep -q ":10008 "; then fail "port 10008 is open after update --version"; fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all version checks passed"
