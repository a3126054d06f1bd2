#!/usr/bin/env bash
# A fleet update: CAMERAS cameras (default 3, tests/system/cameras.sh: each
# the real service with its command server and module simulator in
# namespaces of its own, on one bridge) updated at once with a package of
# SIZE_MIB (default 8) of file items, RUNS times:
#   camtool   `camtool update PACKAGE MAC...` (its own TFTP server, polls once
#             a second), timed from the command's start to its exit;
#   by hand   the peer: in.tftpd (tftpd-hpa) serving the same file, and per
#             camera one curl POST "/Update/Start" and curl polls once a
#             second until the session ends, all cameras at once.
# RUNS pairs (at least 5), the two taking turns in the order camtool, by
# hand, by hand, camtool, ... so that a change of load falls on both. Prints
# each pair, the median and spread of both times and of the ratio by hand /
# camtool (goal: a median of at least 1.0, camtool as fast as driving the
# cameras by hand; both wait for the cameras' once-a-second worker and
# polls), and camtool's CPU time. camtool runs with its default discovery
# window, which ends as soon as every camera named has answered.
#   bench/update_bench.sh     (BUILD=build RUNS=5 CAMERAS=3 SIZE_MIB=8)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
CAMERAS=${CAMERAS:-3}
SIZE_MIB=${SIZE_MIB:-8}
# A hand-driven session that has not ended by then has failed.
POLL_LIMIT_S=300

[ -x "$BUILD/bin/camtool" ] || { echo "update_bench: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
[ "$RUNS" -ge 5 ] || { echo "update_bench: RUNS takes 5 or more pairs" >&2; exit 2; }
[ -x /usr/sbin/in.tftpd ] || { echo "update_bench: in.tftpd is missing: run scripts/deps.sh" >&2; exit 1; }
if [ "${UPDATE_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export UPDATE_BENCH_INNER=1 RUNS CAMERAS SIZE_MIB BUILD=$build_dir CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: every namespace here is the benchmark's own. Serial
# numbers 1A2B...: board type 0x1a2b, the package's.
. tests/system/lib.sh
CAMERAS_SERIAL_FORMAT=1A2B%04d
. tests/system/cameras.sh
work=$CAM_BINARY_DIR/update_bench.$$
cameras_setup "$work"
cameras_start "$CAMERAS"
cameras_wait 120

head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$work/app.bin"
cat >"$work/fw.json" <<EOF
{"BoardTypes": ["0x1a2b"], "Items": [
  {"Type": 8, "Target": "/root/app.bin", "File": "$work/app.bin"},
  {"Type": 8, "Target": "/root/version.txt", "Text": "bench\n"}]}
EOF
mkdir -p "$work/tftp"
"$BUILD/bin/pkgtool" build "$work/fw.json" "$work/tftp/fw.pkg" >/dev/null
size=$(stat -c %s "$work/tftp/fw.pkg")
md5=$(md5sum "$work/tftp/fw.pkg" | cut -d' ' -f1)
macs=()
for ((i = 1; i <= CAMERAS; i++)); do macs+=("$(camera_mac "$i")"); done

# The peer's server, in the tool's namespace on its address.
ip netns exec tool /usr/sbin/in.tftpd --listen --foreground --address "$CAMERAS_TOOL_ADDR:6969" --secure --user root \
  "$work/tftp" >"$work/tftpd.log" 2>&1 &
cameras_track $!
wait_for "in.tftpd" ip netns exec tool bash -c "grep -qi ':1B39 ' /proc/net/udp"

by_hand_one() {  # by_hand_one ADDR: one camera's session, to its end; 0 on success
  local addr=$1 uri reply
  uri=$(ip netns exec tool curl -s -m 30 -X POST --data-binary \
    "{\"TransMode\":2,\"FilePath\":\"fw.pkg\",\"FileSize\":$size,\"Md5sum\":\"$md5\",\"TftpServer\":\"$CAMERAS_TOOL_ADDR\",\"TftpPort\":6969}" \
    "http://$addr:10008/Update/Start" | grep -o '"/Update/Updating/[0-9]*"' | tr -d '"') || return 1
  for ((n = 0; n < POLL_LIMIT_S; n++)); do
    sleep 1
    reply=$(ip netns exec tool curl -s -m 700 "http://$addr:10008$uri") || continue
    case "$reply" in
      *'"Partial":7'*'"Status":0'*) return 0 ;;
      *'"Status":-'*) return 1 ;;
    esac
  done
  return 1
}
by_hand() {
  local pids=() pid status=0
  for ((i = 1; i <= CAMERAS; i++)); do
    by_hand_one "$(camera_addr "$i")" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return $status
}
applied() {  # every camera holds the item, byte for byte; then it is removed
  for ((i = 1; i <= CAMERAS; i++)); do
    camera_exec "cam$i" cat /root/app.bin | cmp -s - "$work/app.bin" || return 1
    camera_exec "cam$i" rm -f /root/app.bin /root/version.txt
  done
}

# One camtool update, checked: sets t_wall and t_cpu.
with_camtool() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" ip netns exec tool "$CAMERAS_BIN/camtool" update "$work/tftp/fw.pkg" \
    "${macs[@]}" >"$work/out" 2>&1 || { cat "$work/out"; echo "update_bench: camtool failed" >&2; exit 1; }
  applied || { echo "update_bench: a camera's file differs after camtool" >&2; exit 1; }
  read -r t_wall t_cpu < <(awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time")
}
# One update by hand, checked: sets h_wall.
with_hands() {
  local start=$EPOCHREALTIME
  by_hand || { echo "update_bench: the hand-driven update failed" >&2; exit 1; }
  h_wall=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", e - s }')
  applied || { echo "update_bench: a camera's file differs after the hand-driven update" >&2; exit 1; }
}

echo "update_bench: $CAMERAS cameras, package of $size bytes, $RUNS pairs"
tools="" hands="" ratios="" cpus=""
for ((run = 0; run < RUNS; run++)); do
  if ((run % 2 == 0)); then
    with_camtool
    step_pause
    with_hands
  else
    with_hands
    step_pause
    with_camtool
  fi
  step_pause
  ratio=$(awk -v h="$h_wall" -v t="$t_wall" 'BEGIN { printf "%.2f", h / t }')
  tools+="$t_wall " hands+="$h_wall " ratios+="$ratio " cpus+="$t_cpu "
  printf 'pair %d: camtool %.2f s (CPU %.2f s), by hand %.2f s, ratio %s\n' $((run + 1)) "$t_wall" "$t_cpu" "$h_wall" "$ratio"
done
read -r t_med t_lo t_hi < <(echo "$tools" | tr ' ' '\n' | grep . | stats)
read -r h_med h_lo h_hi < <(echo "$hands" | tr ' ' '\n' | grep . | stats)
read -r r_med r_lo r_hi < <(echo "$ratios" | tr ' ' '\n' | grep . | stats)
read -r c_med _ _ < <(echo "$cpus" | tr ' ' '\n' | grep . | stats)
printf 'camtool %.2f s (%.2f-%.2f, CPU %.2f s), by hand %.2f s (%.2f-%.2f)\n' "$t_med" "$t_lo" "$t_hi" "$c_med" "$h_med" \
  "$h_lo" "$h_hi"
printf 'ratio by hand / camtool: median %.2f, lowest %.2f, highest %.2f (goal: median at least 1.0)\n' "$r_med" "$r_lo" \
  "$r_hi"
awk -v r="$r_med" 'BEGIN { exit !(r >= 1.0) }'
