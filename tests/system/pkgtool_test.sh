#!/usr/bin/env bash
# pkgtool against the real shell tools: what it builds is cut apart again
# with dd, digested with md5sum and unpacked with tar; its errors are one line
# each with the documented exit status.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
bin=${CAM_BIN_DIR:-${CAM_BINARY_DIR:-build}/bin}
pkgtool="$bin/pkgtool"
work=$(mktemp -d /tmp/pkgtool_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

run() {  # run CMD...: sets out, err, rc
  out=$("$@" 2>"$work/stderr")
  rc=$?
  err=$(cat "$work/stderr")
}

# ---- Usage ----
run "$pkgtool" --help
expect_eq "--help status" 0 "$rc"
case "$out" in "Usage: pkgtool build MANIFEST OUT"*) ;; *) fail "--help prints the usage: $out" ;; esac
for args in "" "frobnicate" "build onlyone" "list" "verify a b" "list --board 1 x" "verify --board" \
  "verify --board 0x100000000 x" "list --bogus x"; do
  # shellcheck disable=SC2086  # the words split on purpose
  run "$pkgtool" $args
  expect_eq "'$args' status" 2 "$rc"
  expect_eq "'$args' writes nothing to stdout" "" "$out"
  [ -n "$err" ] || fail "'$args' says why on stderr"
done
run "$pkgtool" verify --board 0x100000000 x
expect_eq "--board bound" "pkgtool: --board '0x100000000' is not a 32-bit number" "$err"

# ---- A real package, cut apart again ----
mkdir -p "$work/src/root/etc" "$work/src/dev"
head -c 200000 /dev/urandom >"$work/src/kernel.img"
head -c 70001 /dev/urandom >"$work/src/logo.bmp"
head -c 4096 /dev/urandom >"$work/src/flash.bin"
echo "hello from the archive" >"$work/src/root/etc/motd"
tar -czf "$work/src/app.tar.gz" -C "$work/src/root" etc
cat >"$work/src/manifest.json" <<'EOF'
{
  "BoardTypes": ["0x3516", 13592],
  "ClearConfig": 1,
  "Items": [
    {"Type": 1, "File": "kernel.img"},
    {"Type": 8, "Target": "/usr/etc/logo.bmp", "File": "logo.bmp"},
    {"Type": 9, "File": "app.tar.gz"},
    {"Type": 20, "Target": "uboot", "Text": "u-boot image"},
    {"Type": 21, "Partition": 4, "Size": 65536, "NoDigest": 1},
    {"Type": 22, "File": "flash.bin"}
  ]
}
EOF
pkg="$work/good.pkg"
run "$pkgtool" build "$work/src/manifest.json" "$pkg"
expect_eq "build status" 0 "$rc"
expect_eq "build line" "$pkg: 6 items, $(stat -c %s "$pkg") bytes" "$out"
run "$pkgtool" verify "$pkg"
expect_eq "verify status" 0 "$rc"
expect_eq "verify item lines" 6 "$(grep -c '^item [0-5] ok: ' <<<"$out")"
expect_eq "verify names the target" 1 "$(grep -c 'type 8 (file), 70019 bytes, md5 matches, target /usr/etc/logo.bmp$' <<<"$out")"
expect_eq "verify summary" "$pkg: valid, 6 items, $((200000 + 70019 + $(stat -c %s "$work/src/app.tar.gz") + 18 + 65536 + 4096)) bytes of item data" "$(tail -1 <<<"$out")"
run "$pkgtool" verify --board 13592 "$pkg"
expect_eq "verify --board in the table" 0 "$rc"

run "$pkgtool" list --json "$pkg"
expect_eq "list --json status" 0 "$rc"
echo "$out" >"$work/list.json"
# One line per item: offset, data offset, data length, digest flag, md5, target.
python3 - "$work/list.json" >"$work/items" <<'EOF' || fail "list --json is not the expected JSON"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["BoardTypes"] == ["0x3516", "0x3518"], d["BoardTypes"]
assert d["ClearConfig"] == 1 and d["TypeMark"] == 1 and d["Error"] is None
for i in d["Items"]:
    assert i["DataOffset"] == i["Offset"] + 56 and i["End"] == i["DataOffset"] + i["DataLength"]
    print(i["Index"], i["Type"], i["DataOffset"], i["DataLength"], int(i["Digest"]), i["Md5"], i["NameLength"], i["Target"] or "-")
EOF
expect_eq "items listed" 6 "$(wc -l <"$work/items")"
expect_eq "package size" "$(stat -c %s "$pkg")" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["Size"])' "$work/list.json")"
while read -r index type data len digest md5 namelen target; do
  tail -c +$((data + 1)) "$pkg" | head -c "$len" >"$work/item$index"
  if [ "$digest" = 1 ]; then
    expect_eq "item $index md5 against md5sum" "$md5" "$(md5sum <"$work/item$index" | cut -d' ' -f1)"
  fi
  tail -c +$((namelen + 1)) "$work/item$index" >"$work/content$index"
  case "$type" in
    1) cmp -s "$work/content$index" "$work/src/kernel.img" || fail "type 1 content" ;;
    8) cmp -s "$work/content$index" "$work/src/logo.bmp" || fail "type 8 content"
       expect_eq "type 8 name part" "/usr/etc/logo.bmp" "$(head -c "$namelen" "$work/item$index" | tr -d '\0')"
       expect_eq "type 8 name NUL" 18 "$namelen" ;;
    9) if ! { mkdir -p "$work/untar" && tar -xzf "$work/content$index" -C "$work/untar"; }; then fail "type 9 is a tar.gz"; fi
       expect_eq "archive content" "hello from the archive" "$(cat "$work/untar/etc/motd" 2>/dev/null)" ;;
    20) expect_eq "type 20 target" uboot "$target"
        expect_eq "type 20 content" "u-boot image" "$(cat "$work/content$index")" ;;
    21) expect_eq "type 21 no digest" 0 "$digest"
        expect_eq "type 21 partition" 4 "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["Items"][4]["Partition"])' "$work/list.json")" ;;
    22) cmp -s "$work/content$index" "$work/src/flash.bin" || fail "type 22 content" ;;
  esac
done <"$work/items"

run "$pkgtool" list "$pkg"
expect_eq "list status" 0 "$rc"
expect_eq "list header" "package $pkg: $(stat -c %s "$pkg") bytes, type mark 0x1, clear config 1, 6 items" "$(head -1 <<<"$out")"
expect_eq "list board types" "board types: 0x3516 0x3518" "$(sed -n 2p <<<"$out")"
expect_eq "list rows" 6 "$(grep -c '^[0-5] ' <<<"$out")"

# ---- list checks the structure, verify the digests too ----
sed 's/"Text": "u-boot image"/"Text": "u-boot image", "Md5": "00000000000000000000000000000000"/' \
  "$work/src/manifest.json" >"$work/src/bad_md5.json"
run "$pkgtool" build "$work/src/bad_md5.json" "$work/bad.pkg"
expect_eq "bad md5 build" 0 "$rc"
run "$pkgtool" list "$work/bad.pkg"
expect_eq "list ignores digests" 0 "$rc"
run "$pkgtool" verify "$work/bad.pkg"
expect_eq "verify refuses" 1 "$rc"
expect_eq "verify prints no item line before the refusal" "" "$out"
case "$err" in "pkgtool: $work/bad.pkg: item 3, MD5 at offset 0x"*": 00000000000000000000000000000000, but the data gives "*) ;;
  *) fail "verify error line: $err" ;; esac
expect_eq "one error line" 1 "$(wc -l <<<"$err")"
head -c 1000 "$pkg" >"$work/cut.pkg"
run "$pkgtool" list --json "$work/cut.pkg"
expect_eq "list of a cut package" 1 "$rc"
python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["Items"] == [] and d["Error"].startswith("item 0, data length"), d' \
  <<<"$out" || fail "list --json of a cut package: $out"
run "$pkgtool" verify --trace "$work/cut.pkg"
expect_eq "the service's own message with --trace" 1 "$(grep -c '^\[ERR\.CreateTaskFile\.[0-9]*\]Updata package \[0\] ends at 200124 beyond file size 1000' <<<"$out")"

# ---- list: the content's own length and MD5, as md5sum of the source file ----
run "$pkgtool" list "$pkg"
for row in "0 kernel.img" "1 logo.bmp" "2 app.tar.gz" "5 flash.bin"; do
  read -r index file <<<"$row"
  want="$(stat -c %s "$work/src/$file") $(md5sum <"$work/src/$file" | cut -d' ' -f1)"
  grep -qE "^$index .* ${want% *} +${want#* }( |\$)" <<<"$out" ||
    fail "list: item $index shows the content's $want (md5sum $file): $(grep "^$index " <<<"$out")"
  expect_eq "list --json: item $index ContentLength ContentMd5" "$want" \
    "$(python3 -c 'import json,sys; i=json.load(open(sys.argv[1]))["Items"][int(sys.argv[2])]; print(i["ContentLength"], i["ContentMd5"])' \
      "$work/list.json" "$index")"
done
# The container's figures for an item with a leading name cover the name too.
expect_eq "list: item 1 container length" 70019 "$(awk '$1 == 1 { print $5 }' <<<"$out")"

# ---- Warnings: the package is built, and one line says what the camera will do ----
# Each row: a manifest's items, then the warning (after "pkgtool: MANIFEST: warning: "); "" for none.
warn_rows=(
  '[]|the camera refuses this package: header, item count at offset 0x1c: 0, expected 1 to 32'
  '[{"Type": 20, "Target": "factory", "Text": "x"}]|Items[0]: the camera never writes the partition "factory"; the item does nothing'
  '[{"Type": 20, "Target": "FACTORY", "Text": "x"}]|Items[0]: the camera never writes the partition "FACTORY"; the item does nothing'
  '[{"Type": 8, "Target": "etc/motd", "Text": "x"}]|Items[0]: target "etc/motd" is not an absolute path: the camera writes it relative to the service'"'"'s working folder'
  '[{"Type": 3, "Text": "x"}]|Items[0]: type 3 does nothing on the camera, which skips it (see "pkgtool --help")'
  '[{"Type": 1, "Text": "x"}, {"Type": 99, "Size": 10}]|Items[1]: type 99 does nothing on the camera, which skips it (see "pkgtool --help")'
  '[{"Type": 1, "Text": "x", "Md5": "00000000000000000000000000000000"}]|Items[0].Md5 is not the MD5 of its data: the camera refuses the package'
  '[{"Type": 8, "Target": "/etc/motd", "Text": "x"}, {"Type": 20, "Target": "kernel", "Text": "k"}]|'
)
for row in "${warn_rows[@]}"; do
  items=${row%%|*}
  warning=${row#*|}
  printf '{"BoardTypes": [1], "Items": %s}' "$items" >"$work/src/warn.json"
  rm -f "$work/warn.pkg"
  run "$pkgtool" build "$work/src/warn.json" "$work/warn.pkg"
  expect_eq "warning for $items: status" 0 "$rc"
  [ -s "$work/warn.pkg" ] || fail "warning for $items: no package built"
  if [ -n "$warning" ]; then
    expect_eq "warning for $items" "pkgtool: $work/src/warn.json: warning: $warning" "$err"
  else
    expect_eq "no warning for $items" "" "$err"
  fi
done
# The first row's package is refused by verify, as the warning said.
printf '{"BoardTypes": [1], "Items": []}' >"$work/src/warn.json"
run "$pkgtool" build "$work/src/warn.json" "$work/warn.pkg"
run "$pkgtool" verify "$work/warn.pkg"
expect_eq "verify refuses the package without items" 1 "$rc"

# ---- The item types, in --help ----
run "$pkgtool" --help
for type in "1, 2, 4, 5" 8 9 20 21 22 others; do
  grep -q "^  $type  " <<<"$out" || fail "--help lists item type $type"
done

# ---- Build errors: one line, status 1, no package left behind ----
check_build_error() {  # check_build_error NAME MANIFEST-TEXT EXPECTED-STDERR-AFTER-PREFIX
  printf '%s' "$2" >"$work/src/err.json"
  rm -f "$work/err.pkg"
  run "$pkgtool" build "$work/src/err.json" "$work/err.pkg"
  expect_eq "$1 status" 1 "$rc"
  expect_eq "$1 message" "pkgtool: $work/src/err.json: $3" "$err"
  [ ! -e "$work/err.pkg" ] || fail "$1 left a package behind"
}
# A manifest that is not JSON: the line and column where the parse stopped.
check_build_error "not JSON" '{"BoardTypes": [1], "Items": [' \
  "not JSON: line 1, column 31: the text ends inside a value (a bracket or a quote not closed?)"
check_build_error "comma missing" $'{"BoardTypes": [1],\n "Items": [\n  {"Type": 1}\n  {"Type": 8}]}' \
  "not JSON: line 4, column 3: unexpected '{'"
check_build_error "comma too many" $'{"BoardTypes": [1],\n\t"Items": [{"Type": 1},]}' \
  "not JSON: line 2, column 24: unexpected ']'"
check_build_error "name not quoted" $'{\n  BoardTypes: [1]}' "not JSON: line 2, column 3: unexpected 'B'"
check_build_error "after the value" $'{"BoardTypes": [1], "Items": []}\n}' "not JSON: line 2, column 1: unexpected '}'"
check_build_error "a byte that is no character" $'{"BoardTypes": [1], \xff}' "not JSON: line 1, column 21: unexpected byte 0xff"
check_build_error "unknown key" '{"BoardTypes": [1], "Items": [], "Colour": 1}' 'unknown key "Colour"'
check_build_error "item key" '{"BoardTypes": [1], "Items": [{"Type": 1, "Fiel": "x"}]}' 'Items[0]: unknown key "Fiel"'
check_build_error "no type" '{"BoardTypes": [1], "Items": [{"Text": "x"}]}' 'Items[0] has no "Type"'
check_build_error "type 8 target" '{"BoardTypes": [1], "Items": [{"Type": 8, "Text": "x"}]}' 'Items[0]: type 8 needs a "Target"'
check_build_error "type 1 target" '{"BoardTypes": [1], "Items": [{"Type": 1, "Target": "x"}]}' 'Items[0]: type 1 carries no "Target"'
check_build_error "type 21 partition" '{"BoardTypes": [1], "Items": [{"Type": 21}]}' 'Items[0]: type 21 needs a "Partition" from 1'
check_build_error "two sources" '{"BoardTypes": [1], "Items": [{"Type": 1, "Text": "x", "Size": 3}]}' 'Items[0]: give one of File, Text and Size'
check_build_error "negative" '{"BoardTypes": [-1], "Items": []}' 'BoardTypes[0] is not a 32-bit unsigned number'
check_build_error "too big" '{"BoardTypes": ["0x100000000"], "Items": []}' 'BoardTypes[0] is not a 32-bit unsigned number'
check_build_error "bad md5" '{"BoardTypes": [1], "Items": [{"Type": 1, "Md5": "abc"}]}' 'Items[0].Md5 is not 32 hexadecimal digits'
check_build_error "missing file" '{"BoardTypes": [1], "Items": [{"Type": 1, "File": "nope.img"}]}' \
  "Items[0].File $work/src/nope.img: No such file or directory"
check_build_error "no items array" '{"BoardTypes": [1]}' '"Items" must be an array of items'

# A failed build leaves the package of the same name as it was.
cp "$pkg" "$work/keep.pkg"
printf '%s' '{"BoardTypes": [1], "Items": [{"Type": 1, "File": "kernel.img"}, {"Type": 1, "File": "gone"}]}' \
  >"$work/src/half.json"
run "$pkgtool" build "$work/src/half.json" "$work/keep.pkg"
expect_eq "half build status" 1 "$rc"
cmp -s "$pkg" "$work/keep.pkg" || fail "a failed build changed the existing package"
[ ! -e "$work/keep.pkg.partial" ] || fail "a failed build left its partial file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "pkgtool: all checks passed"
