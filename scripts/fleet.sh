#!/usr/bin/env bash
# The fleet: FLEET_SIZE cameras (default 50, as CI runs it; up to 250 and
# more on a /16: FLEET_SIZE=250 make fleet) on one bridge, each a network
# namespace with its own sandbox running the command server, the module
# simulator and the service (tests/system/cameras.sh), and camtool in a
# namespace of its own on the same bridge. Checks that:
#   discovery   every one of DISCOVER_RUNS discoveries in a row (default 20)
#               lists exactly the FLEET_SIZE cameras, each with its address,
#               MAC, serial number, model and version, within the default
#               2 s window;
#   update      `camtool update` of a package with file items to all of them
#               at once, served by camtool's own TFTP servers (one per 64
#               cameras, the cameras dealt out among them), succeeds on
#               every camera, and each camera's files are byte-identical to
#               the package's items;
#   failures    the same update with five of them given a corrupt package,
#               once as a TFTP fetch that arrives corrupt and once as a copy
#               already on the camera (--local): those five are reported
#               failed (each refused it at the digest check and wrote
#               nothing), the others succeed, and camtool exits non-zero.
# Not part of `make test` (it needs a few minutes); run it with `make fleet`.
#   scripts/fleet.sh     (BUILD=build FLEET_SIZE=50 DISCOVER_RUNS=20;
#                         CAMERAS_KEEP=1 keeps every camera's logs in BUILD/fleet.XXXXXX)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
FLEET_SIZE=${FLEET_SIZE:-50}
DISCOVER_RUNS=${DISCOVER_RUNS:-20}

if [ "${FLEET_INNER:-}" != 1 ]; then
  [ -x "$BUILD/bin/camtool" ] || { echo "fleet: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
  [ "$FLEET_SIZE" -ge 10 ] || { echo "fleet: FLEET_SIZE takes 10 or more cameras" >&2; exit 2; }
  build_dir=$(cd "$BUILD" && pwd)
  export FLEET_INNER=1 FLEET_SIZE DISCOVER_RUNS CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  start=$EPOCHREALTIME
  status=0
  tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0" || status=$?
  awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "fleet: wall time %.1f s\n", e - s }'
  exit $status
fi

# Inside the sandbox: the namespaces below are this run's own. Beyond 89
# cameras the segment is a /16 (tests/system/cameras.sh).
[ "$FLEET_SIZE" -le 89 ] || export CAMERAS_PREFIX=16
. tests/system/lib.sh
. tests/system/cameras.sh
failures=0
# mktemp: the PID inside the sandbox is the same in every run.
work=$(mktemp -d "$CAM_BINARY_DIR/fleet.XXXXXX")
cameras_setup "$work"
# Serial numbers C0DE0001...: board type 0xc0de, the one the package is for.
CAMERAS_SERIAL_FORMAT=C0DE%04d
echo "== $FLEET_SIZE cameras"
cameras_start "$FLEET_SIZE"
# Starting a camera takes a few processes and namespaces: on a loaded machine
# a large fleet needs longer than the default hang guard to come up.
cameras_wait $((FLEET_SIZE > 120 ? FLEET_SIZE : 120))
echo "   all $FLEET_SIZE answer"

# --- discovery: each run lists exactly the fleet, each camera as it is
for ((i = 1; i <= FLEET_SIZE; i++)); do
  printf '{"Address":"%s","Mac":"%s","SerialNumber":"%s","Model":"NC-%dM","Version":"V2.%d.0","Interface":"eth-a"}\n' \
    "$(camera_addr "$i")" "$(camera_mac "$i")" "$(camera_serial "$i")" "$i" "$i"
done >"$work/expected.json"
echo "== discovery, $DISCOVER_RUNS runs in a row"
good=0
for ((run = 1; run <= DISCOVER_RUNS; run++)); do
  started=$EPOCHREALTIME
  tool discover --json >"$work/run.json" 2>"$work/run.err" || fail "run $run: camtool discover failed: $(cat "$work/run.err")"
  took=$(awk -v s="$started" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
  if verdict=$(python3 - "$work/expected.json" "$work/run.json" <<'PY'
import json, sys
want = [json.loads(l) for l in open(sys.argv[1])]
got = [json.loads(l) for l in open(sys.argv[2])]
missing = [r["Address"] for r in want if r not in got]
extra = [r for r in got if r not in want]
twice = len(got) - len({json.dumps(r, sort_keys=True) for r in got})
if missing or extra or twice:
    print("%d listed, missing %s, unexpected %s, listed twice %d" % (len(got), missing, extra[:3], twice))
    sys.exit(1)
PY
  ); then
    good=$((good + 1))
  else
    fail "run $run: $verdict"
  fi
  echo "   run $run: $(wc -l <"$work/run.json") listed in $took s"
done
expect_eq "discoveries that listed exactly the fleet" "$DISCOVER_RUNS" "$good"

# --- update: one package with file items to every camera at once
mkdir -p "$work/pkg/items"
cat >"$work/pkg/manifest.json" <<'JSON'
{"BoardTypes": ["0xc0de"], "Items": [
  {"Type": 8, "Target": "/root/fw-app.bin", "Size": 1048576, "Seed": 1},
  {"Type": 8, "Target": "/root/fw-data.bin", "Size": 300001, "Seed": 2},
  {"Type": 8, "Target": "/tmp/fw-version.txt", "Text": "firmware 3.0\n"}]}
JSON
"$CAMERAS_BIN/pkgtool" build "$work/pkg/manifest.json" "$work/pkg/fw.pkg" >/dev/null
# Each item's file as the package holds it (after its leading name), to
# compare with what every camera wrote: "TARGET FILE" per line.
"$CAMERAS_BIN/pkgtool" list --json "$work/pkg/fw.pkg" >"$work/pkg/list.json"
python3 - "$work/pkg/list.json" "$work/pkg/fw.pkg" "$work/pkg/items" >"$work/pkg/items.txt" <<'PY'
import json, sys
items = json.load(open(sys.argv[1]))["Items"]
data = open(sys.argv[2], "rb").read()
for item in items:
    name = "%s/%d" % (sys.argv[3], item["Index"])
    open(name, "wb").write(data[item["ContentOffset"]:item["ContentOffset"] + item["ContentLength"]])
    print(item["Target"], name)
PY
expect_eq "items in the package" 3 "$(wc -l <"$work/pkg/items.txt")"
addresses=()
for ((i = 1; i <= FLEET_SIZE; i++)); do addresses+=("$(camera_addr "$i")"); done

# The camera's files against the package's: "same", or what differs.
camera_files() {  # camera_files NAME
  local target file
  while read -r target file; do
    camera_exec "$1" cmp -s "$target" "$file" || { echo "$target differs or is missing"; return; }
  done <"$work/pkg/items.txt"
  echo same
}
# The result table's rows: "ADDRESS RESULT", sorted by address.
results() { awk '$1 == "DEVICE" { table = 1; next } table && NF >= 3 { print $2, $3 }' "$1" | sort -V; }
seconds_since() { awk -v s="$1" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.1f", e - s }'; }

echo "== update of all $FLEET_SIZE at once, served by camtool's TFTP server ($(stat -c %s "$work/pkg/fw.pkg") bytes)"
started=$EPOCHREALTIME
status=0
tool update "$work/pkg/fw.pkg" "${addresses[@]}" >"$work/update.out" 2>&1 || status=$?
echo "   took $(seconds_since "$started") s"
expect_eq "update exit status" 0 "$status"
expect_eq "cameras reported ok" "$FLEET_SIZE" "$(results "$work/update.out" | grep -c ' ok$' || true)"
same=0
for ((i = 1; i <= FLEET_SIZE; i++)); do
  verdict=$(camera_files "cam$i")
  if [ "$verdict" = same ]; then same=$((same + 1)); else fail "cam$i: $verdict"; fi
done
expect_eq "cameras whose files are the package's" "$FLEET_SIZE" "$same"
# Served by one TFTP server per 64 cameras (camtool's kUpdateCamerasPerServer),
# each on a port of its own: "SERVERS LARGEST", the cameras of the busiest one.
per_server=64
for ((i = 1; i <= FLEET_SIZE; i++)); do
  grep -o "fetch: tftp -g -l /dev/updatefile -r 'fw.pkg' '$CAMERAS_TOOL_ADDR' [0-9]*" "$(camera_dir "cam$i")/service.log" |
    tail -n 1 | awk '{ print $NF }'
done | sort | uniq -c >"$work/ports.txt"
servers=$(((FLEET_SIZE + per_server - 1) / per_server))
expect_eq "TFTP servers and the cameras of the busiest" "$servers $(((FLEET_SIZE + servers - 1) / servers))" \
  "$(awk '{ n++; if ($1 > m) m = $1 } END { print n, m }' "$work/ports.txt")"
[ "$failures" = 0 ] || tail -n 60 "$work/update.out"

# --- five cameras of the fleet with a corrupt package, in two ways: the
# fetch from camtool's TFTP server arrives corrupt (the fixture's mark), and
# a copy already on the camera is corrupt (--local). Each time those five
# refuse it at the digest check and write nothing; the others install it.
targets=$(cut -d' ' -f1 "$work/pkg/items.txt" | tr '\n' ' ')
declare -A log_size=()
# Before each run: no item file on any camera, and where its log stands.
prepare() {
  local i
  for ((i = 1; i <= FLEET_SIZE; i++)); do
    # shellcheck disable=SC2086 # the targets are words
    camera_exec "cam$i" rm -f $targets
    log_size[$i]=$(stat -c %s "$(camera_dir "cam$i")/service.log")
  done
}
log_since() { tail -c +$((log_size[$1] + 1)) "$(camera_dir "cam$1")/service.log"; }
corrupt_copy() {  # corrupt_copy IN OUT OFFSET: IN with the byte at OFFSET XOR 0x20
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[int(sys.argv[3])] ^= 0x20
open(sys.argv[2], "wb").write(d)' "$@"
}
# check_run WHAT OUTPUT STATUS MD5 N...: cameras N... reported failed, each
# with its digest check finding MD5 (the corrupt package's) and no item
# file; every other camera ok with the package's files; camtool non-zero.
check_run() {
  local what=$1 out=$2 status=$3 md5=$4 i same=0 want=""
  shift 4
  local bad=" $* "
  [ "$status" != 0 ] || fail "$what: camtool exited 0"
  for i in "$@"; do want+="$(camera_addr "$i") failed"$'\n'; done
  expect_eq "$what: cameras reported failed" "${want%$'\n'}" "$(results "$out" | grep -v ' ok$' || true)"
  expect_eq "$what: cameras reported ok" $((FLEET_SIZE - $#)) "$(results "$out" | grep -c ' ok$' || true)"
  for ((i = 1; i <= FLEET_SIZE; i++)); do
    if [[ "$bad" == *" $i "* ]]; then
      grep -q "buf = $md5" <<<"$(log_since "$i")" || fail "$what: cam$i: its log shows no digest mismatch with $md5"
      # shellcheck disable=SC2086 # the targets are words
      camera_exec "cam$i" sh -c '! ls "$@" 2>/dev/null' sh $targets || fail "$what: cam$i wrote item files"
    else
      verdict=$(camera_files "cam$i")
      if [ "$verdict" = same ]; then same=$((same + 1)); else fail "$what: cam$i: $verdict"; fi
      if grep -q "buf = " <<<"$(log_since "$i")"; then fail "$what: cam$i logged a digest mismatch"; fi
    fi
  done
  expect_eq "$what: other cameras whose files are the package's" $((FLEET_SIZE - $#)) "$same"
  [ "$failures" = 0 ] || tail -n 60 "$out"
}
fifths() {  # fifths SHIFT: every fifth camera of the fleet, SHIFT earlier
  local k
  for k in 1 2 3 4 5; do echo $((k * FLEET_SIZE / 5 - $1)); done
}

mapfile -t bad < <(fifths 0)
corrupt_copy "$work/pkg/fw.pkg" "$work/pkg/fetched.pkg" "$CAMERAS_CORRUPT_OFFSET"
prepare
for i in "${bad[@]}"; do camera_exec "cam$i" touch "$CAMERAS_CORRUPT_MARK"; done
echo "== update of all $FLEET_SIZE at once by TFTP, the fetch corrupt on cameras ${bad[*]}"
started=$EPOCHREALTIME
status=0
tool update "$work/pkg/fw.pkg" "${addresses[@]}" >"$work/update-fetch.out" 2>&1 || status=$?
echo "   took $(seconds_since "$started") s"
check_run "corrupt fetch" "$work/update-fetch.out" "$status" "$(md5sum <"$work/pkg/fetched.pkg" | cut -d' ' -f1)" "${bad[@]}"
for i in "${bad[@]}"; do camera_exec "cam$i" rm "$CAMERAS_CORRUPT_MARK"; done

# The copy on the camera: one byte flipped inside the first item's data.
mapfile -t bad < <(fifths 1)
item_data=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["Items"][0]["ContentOffset"])' \
  "$work/pkg/list.json")
corrupt_copy "$work/pkg/fw.pkg" "$work/pkg/corrupt.pkg" $((item_data + 4096))
prepare
for ((i = 1; i <= FLEET_SIZE; i++)); do
  copy=$work/pkg/fw.pkg
  [[ " ${bad[*]} " != *" $i "* ]] || copy=$work/pkg/corrupt.pkg
  camera_exec "cam$i" cp "$copy" /tmp/fw.pkg
done
echo "== update of all $FLEET_SIZE at once from /tmp/fw.pkg on each, corrupt on cameras ${bad[*]}"
started=$EPOCHREALTIME
status=0
tool update --local /tmp/fw.pkg "$work/pkg/fw.pkg" "${addresses[@]}" >"$work/update-local.out" 2>&1 || status=$?
echo "   took $(seconds_since "$started") s"
check_run "corrupt copy" "$work/update-local.out" "$status" "$(md5sum <"$work/pkg/corrupt.pkg" | cut -d' ' -f1)" "${bad[@]}"

if [ "$failures" -ne 0 ]; then
  echo "fleet: $failures check(s) failed"
  exit 1
fi
echo "fleet: all checks passed"
