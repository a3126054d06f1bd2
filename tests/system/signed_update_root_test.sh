#!/usr/bin/env bash
# Signed packages against the real service, one table of cases: local-file
# sessions (mode 128) over HTTP, each followed to its end. Without a key the
# camera installs unsigned and signed packages alike (and says once per
# session that it did not check); with key A in "/usr/etc/cfgfiles/update-keys/"
# only a package signed by A installs: unsigned, another key's, and A's
# package changed with every MD5 made right again are refused with their
# reason, in the session's status and in its History record, and write
# nothing; an older version is refused until
# "allow-downgrade" exists; a package that empties the settings folder
# leaves the keys and the version record. Runs in the sandbox's throwaway root (--root),
# where "/usr/etc/cfgfiles/" is the test's own.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

bin=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
src=${CAM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d /tmp/signed-test.XXXXXX)
. "$(dirname "$0")/service.sh"
pkgedit=(python3 "$src/tests/support/pkgedit.py")
keys=/usr/etc/cfgfiles/update-keys
record=/usr/etc/cfgfiles/update-signed-version
failures=0
trap stop_started EXIT

[ -d /usr/etc/cfgfiles ] || { echo "FAIL: no /usr/etc/cfgfiles: run through tests/sandbox/sandbox.sh --root"; exit 1; }
rm -rf "$keys" "$record"
mkdir -p "$work/out" "$work/pkg"
# Serial number 1A2B...: the device's board type is 0x1a2b, the table's first.
service_start --set Version/SerialNumber=1A2B0042

# --- keys and packages: two items into $work/out, two board types (the
# second is the one a change may touch without the board check noticing)
cd "$work/pkg"
"$bin/pkgtool" keygen A >/dev/null
"$bin/pkgtool" keygen B >/dev/null
cat >manifest.json <<EOF
{"BoardTypes": ["0x1a2b", "0x3516"], "Items": [
  {"Type": 8, "Target": "$work/out/app.bin", "Size": 300000, "Seed": 5},
  {"Type": 8, "Target": "$work/out/version.txt", "Text": "firmware 7\n"}]}
EOF
"$bin/pkgtool" build manifest.json unsigned.pkg >/dev/null
for signed in A:7 B:7 A:3; do
  cp unsigned.pkg "${signed/:/}.pkg"
  "$bin/pkgtool" sign --key "${signed%:*}.key" --version "${signed#*:}" "${signed/:/}.pkg" >/dev/null
done
for change in data board add remove move double; do
  extra=()
  if [ "$change" = add ]; then extra=("$work/out/added.txt"); fi
  "${pkgedit[@]}" "$change" A7.pkg "A7-$change.pkg" "${extra[@]}"
  # Every MD5 right: only the signature can tell.
  "$bin/pkgtool" verify "A7-$change.pkg" >/dev/null || fail "A7-$change.pkg is not a valid package without its signature"
done

# run_session PACKAGE: one local-file session to its end; $final its status,
# $reason its reason ("<none>" without one).
run_session() {
  rm -rf "${work:?}/out/"*
  local md5
  md5=$(md5sum "$1" | cut -d' ' -f1)
  http POST /Update/Start "{\"TransMode\":128,\"FilePath\":\"$1\",\"Md5sum\":\"$md5\"}"
  expect_eq "start of $1" 200 "$status"
  follow_session "$(json Uri)"
  reason=$(json Reason)
}

# newest_history: "RESULT|REASON" of the newest session in GET /Update/History.
newest_history() {
  http GET /Update/History
  python3 -c 'import json,sys
try:
    s = json.loads(sys.argv[1])["Sessions"][0]
    print("%s|%s" % (s["Result"], s["Reason"]))
except (ValueError, KeyError, IndexError, TypeError):
    print("<none>")' "$body"
}

# check_case NAME PACKAGE EXPECTED: EXPECTED is "ok" or the refusal's reason.
table=()
check_case() {
  local name=$1 pkg=$2 expected=$3 version_before got history
  version_before=$(cat "$record" 2>/dev/null || echo none)
  run_session "$work/pkg/$pkg"
  if [ "$final" = "7 100 100 0" ]; then got=ok; else got=$reason; fi
  history=$(newest_history)
  table+=("$(printf '%-22s %-26s %-14s %-14s %s' "$name" "$pkg" "$expected" "$got" "$history")")
  expect_eq "$name: result" "$expected" "$got"
  if [ "$expected" = ok ]; then
    expect_eq "$name: History" "ok|" "$history"
  else
    expect_eq "$name: History" "failed|$expected" "$history"
  fi
  if [ "$expected" = ok ]; then
    expect_eq "$name: file item" "firmware 7" "$(cat "$work/out/version.txt" 2>/dev/null)"
    expect_eq "$name: large item" 300000 "$(stat -c %s "$work/out/app.bin" 2>/dev/null || echo missing)"
  else
    case "$final" in *" -1") ;; *) fail "$name: session status [$final], expected a failure" ;; esac
    expect_eq "$name: nothing written" "" "$(ls -A "$work/out")"
    expect_eq "$name: version record unchanged" "$version_before" "$(cat "$record" 2>/dev/null || echo none)"
  fi
}

# --- no key: nothing changes, and the log says so once per session
not_checked() { grep -c "package not checked for a signature: no key in $keys/" "$work/update.out" || true; }
check_case "no key, unsigned" unsigned.pkg ok
check_case "no key, signed" A7.pkg ok
expect_eq "one 'not checked' line per session" 2 "$(not_checked)"
[ ! -e "$record" ] || fail "a version was recorded though no key checked it"

# --- key A installed
mkdir -p "$keys"
cp "$work/pkg/A.pub" "$keys/A.pub"
chmod 644 "$keys/A.pub"
check_case "A, signed by A" A7.pkg ok
expect_eq "version recorded" 7 "$(cat "$record" 2>/dev/null)"
check_case "A, unsigned" unsigned.pkg unsigned
check_case "A, signed by B" B7.pkg "unknown key"
check_case "A, item data changed" A7-data.pkg "bad signature"
check_case "A, board type changed" A7-board.pkg "bad signature"
check_case "A, item added" A7-add.pkg "bad signature"
check_case "A, item removed" A7-remove.pkg "bad signature"
check_case "A, signature moved" A7-move.pkg "bad signature"
check_case "A, signature doubled" A7-double.pkg "bad signature"
check_case "A, older version" A3.pkg "older version"
touch "$keys/allow-downgrade"
check_case "A, older, allowed" A3.pkg ok
expect_eq "the highest version stays recorded" 7 "$(cat "$record" 2>/dev/null)"
rm "$keys/allow-downgrade"
check_case "A, older again" A3.pkg "older version"
expect_eq "no 'not checked' line once a key is there" 2 "$(not_checked)"
grep -q "package refused: bad signature (the signature item is not the last item)" "$work/update.out" ||
  fail "the log does not say why a moved signature is refused"

# --- a key file others could have written is no key: refused and logged
chmod 666 "$keys/A.pub"
check_case "A writable by others" A7.pkg "unknown key"
grep -q "update key $keys/A.pub refused: writable by others" "$work/update.out" ||
  fail "the refused key file is not in the log"
chmod 644 "$keys/A.pub"
check_case "A again" A7.pkg ok

# --- a package that empties the settings folder keeps the update trust
sed 's/"Items"/"ClearConfig": 1, "Items"/' manifest.json >clear.json
"$bin/pkgtool" build clear.json A8-clear.pkg >/dev/null
"$bin/pkgtool" sign --key A.key --version 8 A8-clear.pkg >/dev/null
mkdir -p /usr/etc/cfgfiles/sub
echo a >/usr/etc/cfgfiles/a.cfg
echo b >/usr/etc/cfgfiles/sub/b.cfg
check_case "A, clearing settings" A8-clear.pkg ok
# The journal is written again as the session ends.
expect_eq "settings emptied but for the keys, the record and the journal" \
  "update-keys update-signed-version update_journal.json" \
  "$(find /usr/etc/cfgfiles -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//')"
expect_eq "the key stays" "$(cat "$work/pkg/A.pub")" "$(cat "$keys/A.pub" 2>/dev/null)"
expect_eq "the version recorded after the clear" 8 "$(cat "$record" 2>/dev/null)"
check_case "A, 7 after 8" A7.pkg "older version"

echo "case                   package                    expected       status         History"
printf '%s\n' "${table[@]}"
if [ "$failures" -ne 0 ]; then
  echo "--- update.out (tail)"
  tail -n 80 "$work/update.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all signed update checks passed"
