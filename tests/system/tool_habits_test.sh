#!/usr/bin/env bash
# The tools' command-line habits, as a user meets them: a mistyped command
# or option answered with the nearest one, "help NOSUCH" a mistake,
# ADDR/PREFIX where a netmask is asked, swapped arguments put in order, and
# what needs root: said in one line before anything starts when run as an
# ordinary user, a capability given with setcap doing instead of root, and
# what the kernel lets an ordinary user do (discovery through
# SO_BINDTODEVICE from Linux 5.7) done without either. Two cameras of
# tests/system/cameras.sh; runs inside the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/cameras.sh"

# Not under /tmp: each camera's sandbox puts a tmpfs of its own there.
work=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}/tests/tool-habits.$$
failures=0
cameras_setup "$work"
chmod 755 "$work"
bin=$CAMERAS_BIN
mac1=$(camera_mac 1)
printf '%s\n' '{"BoardTypes": ["0x1a2b"], "Items": [{"Type": 8, "Target": "/root/v.txt", "Text": "v"}]}' \
  >"$work/manifest.json"
"$bin/pkgtool" build "$work/manifest.json" "$work/fw.pkg" >/dev/null

# --- Mistakes, each one line with the status 2: PROGRAM ARGS | the line's text.
rows=(
  'camtool updat|camtool: unknown command "updat" (did you mean "update"?); see "camtool --help"'
  'camtool discovr --json|camtool: unknown command "discovr" (did you mean "discover"?)'
  'camtool frobnicate|camtool: unknown command "frobnicate"; see "camtool --help"'
  'camtool help nosuch|camtool: unknown command "nosuch"; see "camtool --help"'
  'camtool histroy 10.77.0.11|camtool: unknown command "histroy" (did you mean "history"?)'
  'camtool help netconfg|camtool: unknown command "netconfg" (did you mean "netconfig"?)'
  'camtool help update serve|camtool: help takes one command'
  'camtool discover --ifac=eth-a|camtool discover: unknown option "--ifac" (did you mean "--iface"?)'
  'camtool update --tiem 2 fw.pkg 10.77.0.11|camtool update: unknown option "--tiem" (did you mean "--time"?)'
  'pkgtool verfy fw.pkg|pkgtool: unknown command "verfy" (did you mean "verify"?)'
  'pkgtool help nosuch|pkgtool: unknown command "nosuch"; see "pkgtool --help"'
  'digest md4 /dev/null|digest: unknown algorithm '"'md4'"' (did you mean '"'md5'"'?)'
  'module-sim --prot=1|module-sim: unknown option "--prot" (did you mean "--port"?)'
  "camtool update 10.77.0.12 $work/fw.pkg|\"10.77.0.12\" is a camera: the package comes first (camtool update $work/fw.pkg 10.77.0.12)"
  "camtool update $mac1 10.77.0.12|\"$mac1\" is a camera; name the package first: camtool update PACKAGE DEVICE..."
  "camtool netconfig --mac $mac1 --ip 10.77.0.45/24 --netmask 255.255.0.0|--ip 10.77.0.45/24 and --netmask 255.255.0.0 disagree; give the netmask once"
  "camtool netconfig --mac $mac1 --ip 10.77.0.45/33|--ip takes ADDR or ADDR/PREFIX such as 192.168.1.64/24, not \"10.77.0.45/33\""
  "camtool netconfig --mac $mac1 --ip 10.77.0.45 --netmask /x|--netmask takes a netmask such as 255.255.255.0 or /24, not \"/x\""
  "camtool netconfig --mac $mac1 --ip 10.77.0.0/24|--ip 10.77.0.0 is the network address of 10.77.0.0/24"
  "camtool netconfig --from 10.77.0.100/31 $mac1|--netmask 255.255.255.254 leaves no room for hosts"
)
for row in "${rows[@]}"; do
  read -ra args <<<"${row%%|*}"
  text=${row#*|}
  status=0
  ip netns exec tool "$bin/${args[0]}" "${args[@]:1}" >"$work/out" 2>"$work/err" || status=$?
  expect_eq "status of [${args[*]}]" 2 "$status"
  expect_eq "one line for [${args[*]}]" 1 "$(wc -l <"$work/err")"
  grep -qF -- "$text" "$work/err" || fail "[${args[*]}]: expected [$text], got [$(cat "$work/err")]"
done
# Help for a command that exists is no mistake.
for args in "camtool help update" "camtool help help" "pkgtool help build" "camtool help"; do
  status=0
  # shellcheck disable=SC2086 # the words split on purpose
  "$bin/"$args >"$work/out" 2>"$work/err" || status=$?
  expect_eq "status of [$args]" 0 "$status"
  if [ ! -s "$work/out" ] || [ -s "$work/err" ]; then fail "[$args] prints its help on standard output only"; fi
done

# --- What needs root, in --help.
"$bin/camtool" --help >"$work/help"
for text in "netconfig --ip, --from" cap_net_raw cap_net_bind_service "nothing from Linux 5.7 on"; do
  grep -qF -- "$text" "$work/help" || fail "camtool --help names $text"
done
for command in discover show serve setsn setmac netconfig update history ui; do
  # Read whole first: grep -q leaving early would end camtool with SIGPIPE.
  grep -q '^PRIVILEGES$' <<<"$("$bin/camtool" help "$command")" || fail "camtool help $command has no PRIVILEGES"
done

cameras_start 2
cameras_wait

# --- As an ordinary user: what needs more says so in one line and starts
# nothing; discovery works without privilege where the kernel allows it.
as_user() { ip netns exec tool setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
user_error() {  # user_error TEXT PROGRAM ARGS...: status 1, one line holding TEXT
  local text=$1 status=0
  shift
  as_user "$@" >"$work/out" 2>"$work/err" || status=$?
  expect_eq "as a user, status of [$*]" 1 "$status"
  expect_eq "as a user, one line for [$*]" 1 "$(wc -l <"$work/err")"
  grep -qF -- "$text" "$work/err" || fail "as a user, [$*]: expected [$text], got [$(cat "$work/err")]"
  [ ! -s "$work/out" ] || fail "as a user, [$*] printed: $(cat "$work/out")"
}
user_error "the ARP probe of an address (a packet socket) needs root or the capability cap_net_raw" \
  "$bin/camtool" netconfig --from 10.77.0.100 --dry-run "$mac1"
user_error "sudo setcap cap_net_raw+ep $(readlink -f "$bin/camtool")" \
  "$bin/camtool" netconfig --mac "$mac1" --ip 10.77.0.45/24
user_error "UDP port 69 needs root or the capability cap_net_bind_service" \
  "$bin/camtool" serve --file "$work/fw.pkg"
read -r major minor _ < <(uname -r | tr '.-' '  ')
if [ "$major" -gt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -ge 7 ]; }; then
  status=0
  as_user "$bin/camtool" discover --time "$CAMERAS_LIST_TIME" >"$work/out" 2>"$work/err" || status=$?
  expect_eq "discover as a user: status" 0 "$status"
  expect_eq "discover as a user: cameras" 2 "$(grep -c '^10\.77\.0\.1[12] ' "$work/out" || true)"
  status=0
  as_user "$bin/camtool" netconfig "$mac1" --gateway 10.77.0.1 --time "$CAMERAS_ANSWER_TIME" >"$work/out" \
    2>"$work/err" || status=$?
  expect_eq "netconfig --gateway as a user: status ($(cat "$work/err"))" 0 "$status"
else
  user_error "a socket bound to one interface (before Linux 5.7) needs root or the capability cap_net_raw" \
    "$bin/camtool" discover
fi

# The capability instead of root: a copy of camtool given cap_net_raw plans
# a batch for an ordinary user.
cp "$bin/camtool" "$work/camtool"
setcap cap_net_raw+ep "$work/camtool"
status=0
as_user "$work/camtool" netconfig --from 10.77.0.100/24 --dry-run --time "$CAMERAS_LIST_TIME" "$mac1" \
  >"$work/out" 2>"$work/err" || status=$?
expect_eq "netconfig --dry-run with cap_net_raw: status ($(cat "$work/err"))" 0 "$status"
grep -q "^$mac1 .* 10\.77\.0\.11 .* 10\.77\.0\.100 " "$work/out" || fail "the plan: $(cat "$work/out")"

# --- ADDR/PREFIX where the netmask is asked, applied to a camera.
status=0
tool netconfig "$mac1" --ip 10.77.0.45/24 --time "$CAMERAS_ANSWER_TIME" >"$work/out" 2>"$work/err" || status=$?
expect_eq "netconfig --ip ADDR/PREFIX: status ($(cat "$work/err"))" 0 "$status"
expect_eq "camera 1's eth0 after --ip 10.77.0.45/24" 10.77.0.45/24 \
  "$(ip -n cam1 -4 -o addr show dev eth0 | awk '{print $4}')"
grep -q "address 10.77.0.45  netmask 255.255.255.0" "$work/out" || fail "what the camera reports: $(cat "$work/out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all habit checks passed"
