#!/usr/bin/env bash
# The cameras' lock-step TFTP by itself: the fleet bench's package (1.3 MiB)
# fetched by the cameras' own client, busybox tftp with its 512-byte blocks
# (each block asked for once the one before has come), from every camera of
# a fleet of CAMERAS (default 250; tests/system/cameras.sh, each camera's
# service running but idle) at once, against one camera's fetch alone. The
# servers: `camtool serve` (one process, and SERVERS of them with the
# cameras dealt out among them, as `camtool update` takes one server per 64
# cameras) and in.tftpd (tftpd-hpa, a process per transfer). RUNS rounds (at
# least 5), the cases taking turns in an order reversed every other round.
#
# Per case: the time until every fetch has ended (the clients wait for one
# signal and start together) and the median fetch, as median and spread,
# and the ratio of the fleet's time to one camera's fetch. Every fetched
# file is compared with the package. No goal: it says how much of a fleet
# update is the lock-step of small blocks, which the camera's fetch command
# fixes.
#   bench/fetch_bench.sh    (BUILD=build RUNS=5 CAMERAS=250 SERVERS=4)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
CAMERAS=${CAMERAS:-250}
SERVERS=${SERVERS:-4}
TFTPD=/usr/sbin/in.tftpd

[ -x "$BUILD/bin/camtool" ] || { echo "fetch_bench: $BUILD/bin/camtool is missing: run make build" >&2; exit 1; }
[ -x "$TFTPD" ] || { echo "fetch_bench: $TFTPD is missing: run make deps" >&2; exit 1; }
[ "$RUNS" -ge 5 ] || { echo "fetch_bench: RUNS takes 5 or more rounds" >&2; exit 2; }
[ "$SERVERS" -ge 2 ] || { echo "fetch_bench: SERVERS takes 2 or more" >&2; exit 2; }
if [ "${FETCH_BENCH_INNER:-}" != 1 ]; then
  build_dir=$(cd "$BUILD" && pwd)
  export FETCH_BENCH_INNER=1 RUNS CAMERAS SERVERS BUILD=$build_dir CAM_SOURCE_DIR=$PWD CAM_BINARY_DIR=$build_dir
  exec tests/sandbox/sandbox.sh --bin "$build_dir/bin" -- bash "$0"
fi

# Inside the sandbox: every namespace here is the benchmark's own.
[ "$CAMERAS" -le 89 ] || export CAMERAS_PREFIX=16
. tests/system/lib.sh
. tests/system/cameras.sh
work=$(mktemp -d "$CAM_BINARY_DIR/fetch_bench.XXXXXX")
cameras_setup "$work"
cameras_start "$CAMERAS"
cameras_wait $((CAMERAS > 120 ? CAMERAS : 120))

mkdir -p "$work/srv"
fleet_package "$BUILD/bin/pkgtool" "$work" "$work/srv/fw.pkg"
# camtool serve on ports 7001..7000+SERVERS, in.tftpd on 6969: the tool's address.
for ((s = 1; s <= SERVERS; s++)); do
  ip netns exec tool "$CAMERAS_BIN/camtool" serve --file "$work/srv/fw.pkg" --address "$CAMERAS_TOOL_ADDR" \
    --port $((7000 + s)) >"$work/serve.$s.log" 2>&1 &
  cameras_track $!
done
ip netns exec tool "$TFTPD" --listen --foreground --address "$CAMERAS_TOOL_ADDR:6969" --secure --user root \
  "$work/srv" >"$work/tftpd.log" 2>&1 &
cameras_track $!
for port in 6969 $(seq 7001 $((7000 + SERVERS))); do
  wait_for "a server on port $port" ip netns exec tool grep -qi ":$(printf %04X "$port") " /proc/net/udp
done

# fetch N PORTS...: cameras 1..N fetch at once, camera I from the (I-1 mod
# count)th port; sets all (seconds until every fetch ended) and each (the
# median fetch).
fetch() {
  local n=$1 i pids=() go=$work/go
  shift
  local ports=("$@")
  rm -f "$go" "$work"/took.* "$work"/got.*
  for ((i = 1; i <= n; i++)); do
    ip netns exec "cam$i" sh -c "while [ ! -e $go ]; do sleep 0.005; done; s=\$(date +%s.%N)
      busybox tftp -g -l $work/got.$i -r fw.pkg $CAMERAS_TOOL_ADDR ${ports[$(((i - 1) % ${#ports[@]}))]}
      echo \$s \$(date +%s.%N) >$work/took.$i" &
    pids+=($!)
  done
  sleep 1  # every client waiting
  local start=$EPOCHREALTIME
  touch "$go"
  wait "${pids[@]}"
  all=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f", e - s }')
  for ((i = 1; i <= n; i++)); do
    cmp -s "$work/got.$i" "$work/srv/fw.pkg" || { echo "fetch_bench: camera $i's fetch differs" >&2; exit 1; }
  done
  each=$(cat "$work"/took.* | awk '{ printf "%.3f\n", $2 - $1 }' | median)
}

camtool_ports=()
for ((s = 1; s <= SERVERS; s++)); do camtool_ports+=($((7000 + s))); done
cases=("one" "fleet-1" "fleet-$SERVERS" "fleet-tftpd")
run_case() {
  case $1 in
    one) fetch 1 7001 ;;
    fleet-1) fetch "$CAMERAS" 7001 ;;
    fleet-tftpd) fetch "$CAMERAS" 6969 ;;
    *) fetch "$CAMERAS" "${camtool_ports[@]}" ;;
  esac
}
echo "fetch_bench: $CAMERAS cameras, package of $(stat -c %s "$work/srv/fw.pkg") bytes in 512-byte blocks, $RUNS rounds"
declare -A alls=() eachs=()
for ((run = 0; run < RUNS; run++)); do
  order=("${cases[@]}")
  if ((run % 2 == 1)); then mapfile -t order < <(printf '%s\n' "${cases[@]}" | tac); fi
  line="round $((run + 1)):"
  for c in "${order[@]}"; do
    run_case "$c"
    alls[$c]+="$all " eachs[$c]+="$each "
    line+=" $c $all s"
  done
  echo "$line"
done
read -r one _ _ < <(echo "${alls[one]}" | stats)
for c in "${cases[@]}"; do
  read -r a_med a_lo a_hi < <(echo "${alls[$c]}" | stats)
  read -r e_med _ _ < <(echo "${eachs[$c]}" | stats)
  label=$c
  case $c in
    one) label="one camera, camtool serve" ;;
    fleet-1) label="$CAMERAS cameras, 1 camtool serve" ;;
    fleet-tftpd) label="$CAMERAS cameras, in.tftpd" ;;
    *) label="$CAMERAS cameras, $SERVERS camtool serve" ;;
  esac
  printf '%-30s all done %6.3f s (%.3f-%.3f), median fetch %.3f s, %5.1f times one camera alone\n' "$label" \
    "$a_med" "$a_lo" "$a_hi" "$e_med" "$(awk -v a="$a_med" -v o="$one" 'BEGIN { print a / o }')"
done
