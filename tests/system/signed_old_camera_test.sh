#!/usr/bin/env bash
# A camera that does not know signatures takes a signed package unchanged:
# the container validation as it stood before the signature item (taken
# from git at kOldValidation and compiled here, with today's digests and
# memory under it) accepts a package signed by pkgtool, digests included,
# and hands its signature item to the application as one more item of a
# type it does not know, which the application skips. Changing one byte of
# that package (its MD5 made right again) is still accepted there: only a
# camera with a key tells.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
src=${CAM_SOURCE_DIR:?CAM_SOURCE_DIR not set}
build=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}
# The last commit whose validation knew nothing of signatures.
kOldValidation=30eab7acda3b1192af735c3b3d32701a8bc55efb
work=$(mktemp -d /tmp/signed-old.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/old/update"
for f in package.h package.cpp; do
  git -C "$src" show "$kOldValidation:update/$f" >"$work/old/update/$f" ||
    { echo "FAIL: update/$f of $kOldValidation is not in this checkout's history"; exit 1; }
done
grep -q "SignatureCheck\|pSignature" "$work/old/update/package.h" && fail "the old header already knows signatures"
g++ -std=c++17 -O1 -I "$work/old" -I "$src" "$work/old/update/package.cpp" "$src/tests/support/old_validation.cpp" \
  "$build/message/libcam_message.a" "$build/common/libcam_common.a" -lpthread -o "$work/old_validation"

cd "$work"
"$bin/pkgtool" keygen A >/dev/null
cat >manifest.json <<'JSON'
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "/tmp/app.bin", "Size": 70000, "Seed": 3},
  {"Type": 21, "Partition": 2, "Size": 4096, "NoDigest": 1},
  {"Type": 8, "Target": "/tmp/version.txt", "Text": "firmware 4\n"}]}
JSON
"$bin/pkgtool" build manifest.json signed.pkg >/dev/null
"$bin/pkgtool" sign --key A.key --version 4 signed.pkg >/dev/null
"$bin/pkgtool" verify --pubkey A.pub signed.pkg >/dev/null || fail "the signed package does not verify with its key"

out=$("$work/old_validation" signed.pkg) || fail "the old validation refused the signed package: $out"
expect_eq "old validation: every item walked, the signature last as type 100" \
  "item 0 type 8 length 70013|item 1 type 21 length 4096|item 2 type 8 length 28|item 3 type 100 length 88|valid" \
  "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"

python3 "$src/tests/support/pkgedit.py" data signed.pkg changed.pkg
out=$("$work/old_validation" changed.pkg) || fail "the old validation refused the changed package: $out"
expect_eq "a changed byte with its MD5 made right passes there" valid "$(tail -1 <<<"$out")"
if "$bin/pkgtool" verify --pubkey A.pub changed.pkg >/dev/null 2>&1; then
  fail "today's check with the key accepts the changed package"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all old camera checks passed"
