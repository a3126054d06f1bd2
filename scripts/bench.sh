#!/usr/bin/env bash
# Runs every benchmark script of bench/ in turn; each prints its own ratios
# against its peer. Ends non-zero if any of them failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
export BUILD=${BUILD:-build}
failed=()
for script in bench/*.sh; do
  [ -e "$script" ] || continue
  [ "$script" != bench/lib.sh ] || continue  # sourced by the others
  echo "== $script"
  bash "$script" || failed+=("$script")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
