#!/usr/bin/env bash
# pkgtool keygen, sign and verify --pubkey as a firmware engineer uses
# them: key files with their modes, never overwritten; a package signed in
# place and written whole, signed again with its signature replaced; every
# refusal one line with the documented exit status and the package as it
# was; list showing the signature item.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
bin=${CAM_BIN_DIR:-${CAM_BINARY_DIR:-build}/bin}
pkgtool="$bin/pkgtool"
src=${CAM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d /tmp/pkgtool_sign_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
cd "$work" || exit 1

run() {  # run CMD...: sets out, err, rc; everything printed also goes to printed.log
  out=$("$@" 2>"$work/stderr")
  rc=$?
  err=$(cat "$work/stderr")
  printf '%s\n%s\n' "$out" "$err" >>"$work/printed.log"
}
md5() { md5sum "$1" | cut -d' ' -f1; }
# unchanged WHAT FILE MD5: FILE still has that MD5 and no .partial is left beside it
unchanged() {
  expect_eq "$1: package unchanged" "$3" "$(md5 "$2")"
  [ ! -e "$2.partial" ] || fail "$1: $2.partial left behind"
}

# ---- keygen ----
run "$pkgtool" keygen K
expect_eq "keygen status" 0 "$rc"
expect_eq "keygen modes" "600 644" "$(stat -c %a K.key) $(stat -c %a K.pub)"
keyid=$(sed -n 's/^K.pub: public key, key id \([0-9a-f]\{16\}\): .*/\1/p' <<<"$out")
[ -n "$keyid" ] || fail "keygen names the key id: $out"
grep -q "^ed25519 [0-9a-f]\{64\}$" K.pub || fail "K.pub is one line of ed25519 and 64 hex digits"
seed=$(cut -d' ' -f2 K.key)
key_md5=$(md5 K.key)
run "$pkgtool" keygen K
expect_eq "keygen over an existing key: status" 1 "$rc"
expect_eq "keygen over an existing key" "pkgtool: K.key exists: keygen never replaces a key; give another NAME" "$err"
expect_eq "the old key stays" "$key_md5" "$(md5 K.key)"
run "$pkgtool" keygen "$work/none/K"
expect_eq "keygen into a missing folder" 1 "$rc"
"$pkgtool" keygen L >/dev/null

# ---- sign ----
cat >manifest.json <<'EOF'
{"BoardTypes": ["0x3516"], "Items": [
  {"Type": 1, "Size": 70000, "Seed": 1},
  {"Type": 8, "Target": "/usr/etc/v.txt", "Text": "v5\n"}]}
EOF
"$pkgtool" build manifest.json p.pkg >/dev/null
chmod 640 p.pkg
run "$pkgtool" sign --key K.key --version 5 p.pkg
expect_eq "sign status" 0 "$rc"
expect_eq "sign line" "p.pkg: signed by key id $keyid, version 5, 3 items, $(stat -c %s p.pkg) bytes" "$out"
expect_eq "the package keeps its mode" 640 "$(stat -c %a p.pkg)"
unchanged "after signing" p.pkg "$(md5 p.pkg)"
run "$pkgtool" verify --pubkey K.pub p.pkg
expect_eq "verify --pubkey status" 0 "$rc"
grep -qx "item 2 ok: offset 0x[0-9a-f]*, type 100 (signature), 88 bytes, no digest, key id $keyid, version 5" <<<"$out" ||
  fail "verify lists the signature item: $out"
expect_eq "verify --pubkey names key and version" "signature ok: key id $keyid (K.pub), version 5" \
  "$(grep '^signature ok' <<<"$out")"
run "$pkgtool" verify p.pkg
expect_eq "verify without a key still passes" 0 "$rc"
if grep -q "^signature ok" <<<"$out"; then fail "verify without --pubkey claims a checked signature"; fi

# Signed again: the signature is replaced, the version kept unless given.
run "$pkgtool" sign --key K.key p.pkg
expect_eq "signed again" "p.pkg: signed by key id $keyid, version 5, 3 items, $(stat -c %s p.pkg) bytes" "$out"
run "$pkgtool" sign --key L.key --version 9 p.pkg
expect_eq "signed by L" 0 "$rc"
run "$pkgtool" verify --pubkey K.pub p.pkg
expect_eq "K no longer verifies: status" 1 "$rc"
expect_eq "K no longer verifies" "pkgtool: p.pkg: signature: unknown key (signed by a key that is not trusted here)" \
  "$(head -1 <<<"$err")"
grep -q "^pkgtool: p.pkg: signed by key id [0-9a-f]\{16\}; K.pub is key id $keyid$" <<<"$err" ||
  fail "the key ids of an unknown key: $err"
run "$pkgtool" verify --pubkey L.pub p.pkg
expect_eq "L verifies, version 9" 1 "$(grep -c '^signature ok: key id [0-9a-f]* (L.pub), version 9$' <<<"$out")"

# ---- list ----
run "$pkgtool" list p.pkg
grep -qE "^2 +0x[0-9a-f]+ 100 +signature +88 .*key id [0-9a-f]{16}, version 9$" <<<"$out" ||
  fail "list shows the signature item: $out"
run "$pkgtool" list --json p.pkg
python3 -c 'import json, sys
d = json.loads(sys.argv[1])
s = d["Signature"]
assert s["Item"] == 2 and s["Last"] and s["Version"] == 9 and len(s["KeyId"]) == 16 and s["Error"] is None, s
assert d["Items"][2]["Action"] == "signature"' "$out" || fail "list --json Signature: $out"

# ---- refusals: one line, the package as it was ----
good=$(md5 p.pkg)
chmod 644 K.key
run "$pkgtool" sign --key K.key p.pkg
expect_eq "a secret key others can read: status" 1 "$rc"
expect_eq "a secret key others can read" \
  "pkgtool: K.key can be read by others (mode 644): a secret key must be yours alone (chmod 600 K.key)" "$err"
unchanged "secret key refused" p.pkg "$good"
chmod 600 K.key
install -m 600 K.pub public-as-secret.key
run "$pkgtool" sign --key public-as-secret.key p.pkg
expect_eq "a public key to sign with: status" 1 "$rc"
grep -q "public-as-secret.key: not a secret key file of pkgtool keygen" <<<"$err" || fail "a public key to sign with: $err"
cp p.pkg broken.pkg
printf '\xff' | dd of=broken.pkg bs=1 seek=200 conv=notrunc status=none
broken=$(md5 broken.pkg)
run "$pkgtool" sign --key K.key broken.pkg
expect_eq "a broken package: status" 1 "$rc"
grep -q "^pkgtool: broken.pkg: not signed, the package is refused: item 0, MD5 at offset" <<<"$err" ||
  fail "a broken package: $err"
unchanged "broken package" broken.pkg "$broken"
python3 "$src/tests/support/pkgedit.py" move p.pkg moved.pkg
moved=$(md5 moved.pkg)
run "$pkgtool" sign --key K.key moved.pkg
expect_eq "a signature that is not last: status" 1 "$rc"
expect_eq "a signature that is not last" \
  "pkgtool: moved.pkg: item 0 is a signature item but not the last item: rebuild the package" "$err"
unchanged "misplaced signature" moved.pkg "$moved"
python3 -c 'import json
print(json.dumps({"BoardTypes": [1], "Items": [{"Type": 3, "Text": str(i)} for i in range(32)]}))' >full.json
"$pkgtool" build full.json full.pkg >/dev/null
full=$(md5 full.pkg)
run "$pkgtool" sign --key K.key full.pkg
expect_eq "32 items: status" 1 "$rc"
expect_eq "32 items" "pkgtool: full.pkg: 32 items, the most a package holds: there is no room for the signature item" "$err"
unchanged "full package" full.pkg "$full"
run "$pkgtool" sign --key K.key none.pkg
expect_eq "no package: status" 1 "$rc"
expect_eq "no package" "pkgtool: none.pkg: no such file" "$err"
run "$pkgtool" verify --pubkey none.pub p.pkg
expect_eq "no public key: status" 1 "$rc"
grep -q "^pkgtool: none.pub: cannot read it" <<<"$err" || fail "no public key: $err"

# ---- usage ----
for args in "sign p.pkg" "sign --key K.key" "sign --key K.key --version -1 p.pkg" \
  "sign --key K.key --version 18446744073709551616 p.pkg" "keygen" "keygen a b" "verify --pubkey"; do
  # shellcheck disable=SC2086  # the words split on purpose
  run "$pkgtool" $args
  expect_eq "'$args' status" 2 "$rc"
  expect_eq "'$args' writes nothing to stdout" "" "$out"
done
run "$pkgtool" sign --key K.key --version 18446744073709551615 p.pkg
expect_eq "the largest version" 0 "$rc"
expect_eq "package of the last run intact" 0 "$("$pkgtool" verify --pubkey K.pub p.pkg >/dev/null; echo $?)"

# The secret never shows.
[ -n "$seed" ] || fail "no secret read from K.key"
if grep -qF "$seed" "$work/printed.log"; then fail "the secret key was printed"; fi
run "$pkgtool" --help
grep -q "pkgtool sign --key NAME.key \[--version N\] PKG" <<<"$out" || fail "--help names sign"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all pkgtool sign checks passed"
