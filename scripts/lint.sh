#!/usr/bin/env bash
# The code's form, checked by make test: every tracked C++ file as the
# repository's clang-format writes it (make format writes it so), and every
# tracked shell script clean under the checker, with .shellcheckrc.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
rc=0
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format-14 --dry-run --Werror "${sources[@]}" 2>/tmp/lint.$$.format; then
  echo "lint: not formatted (make format writes them):"
  grep -o '^[^:]*:[0-9]*' /tmp/lint.$$.format | sort -u | head -40
  rc=1
fi
rm -f /tmp/lint.$$.format
mapfile -t scripts < <(git ls-files '*.sh')
if ! shellcheck -x "${scripts[@]}"; then
  echo "lint: shellcheck found the above"
  rc=1
fi
[ $rc -ne 0 ] || echo "lint: ${#sources[@]} C++ files formatted, ${#scripts[@]} shell scripts clean"
exit $rc
