# shellcheck shell=bash
# A segment of real cameras for shell tests, sourced by a test that runs as
# root inside the sandbox (every namespace and link made here is the test's
# own and goes when it ends):
#   bridge "br-cam"; camera NAME = network namespace NAME with "eth0" on the
#   bridge, and in it a sandbox of its own (mount, PID and IPC namespaces, so
#   "/root/bin/sysinit", "/dev/updatefile" and ports 10008/10009 are its own)
#   running the command server, `module-sim` with the camera's identity and
#   the service `update`; namespace "tool" with "eth-a" 10.77.0.250/24 on the
#   bridge, where `camtool` runs (/16 with CAMERAS_PREFIX=16). Each camera's
#   root is a throwaway overlay over "/" (the sandbox's --root): what a
#   package writes (a file under /etc, an archive over /) stays in the camera
#   and goes with it; only DIR is shared with the host.
#
# Usage:
#   . "$(dirname "$0")/cameras.sh"
#   cameras_setup DIR            # DIR: logs and files, not under /tmp (each camera
#                                # mounts a tmpfs of its own there); sets an EXIT trap
#   cameras_start N              # cam1..camN with the default identities below, in parallel
#   camera_start NAME ADDR MAC SERIAL MODEL VERSION [module-sim option...]
#                                # one camera (e.g. --set Version/Copyright=...);
#                                # returns at once
#   cameras_wait [SECONDS]       # until every started camera answers a discovery
#                                # with its serial number (default: the hang guard), else exit 1
#   discover_until N ROWS ARGS...  # `tool discover ARGS` again until the file ROWS
#                                # (its output DIR/discover.out, or its --csv file)
#                                # lists N cameras or more (up to the hang guard)
#   tool COMMAND...              # camtool in namespace "tool", e.g. tool discover --json
#   camera_exec NAME CMD...      # CMD inside the camera (its files, processes, network)
#   camera_dir NAME              # its folder: service.log sysinit.log sim.log modules.log
#   cameras_memory               # RSS and PSS of the cameras' processes, per program and per camera
#   cameras_ns NS / cameras_attach NS IFNAME MAC ADDR...   # more namespaces and links
#   cameras_track PID            # a process of the test's own, ended at cleanup
#   check_error STATUS TEXT ARGS...  # `tool ARGS` exits STATUS with one line on
#                                # standard error that holds TEXT (DIR/out, DIR/err)
# Default identity of camera I (1..CAMERAS_MAX): address 10.77.0.(10+I)/24,
# and with CAMERAS_PREFIX=16 (set before sourcing; a fleet beyond 89) the
# cameras past the 89th at 10.77.1.1 onwards, 254 to a third byte, all on
# 10.77.0.0/16; MAC 02:5a:00:00:<1 + I / 256>:<I % 256> in hex, serial printf "$CAMERAS_SERIAL_FORMAT" I
# (default CAMSN%04d), model NC-<I>M, version V2.<I>.0. The camera's own
# tftp and ftpget are busybox's, as on the device; on a camera that holds the
# file $CAMERAS_CORRUPT_MARK ("camera_exec NAME touch ...") a TFTP fetch
# arrives with the byte at $CAMERAS_CORRUPT_OFFSET changed (XOR 0x20).
# With CAMERAS_TFTP_BLKSIZE=N (set before cameras_setup) the cameras' tftp
# asks for blocks of N bytes instead of the 512 of the device's fetch, to
# show what the lock-step of small blocks costs a large fleet.
# CAMERAS_KEEP=1 keeps DIR. With CAMERAS_RESPAWN=1 when a camera starts, its
# service is started again whenever it ends, as the camera's init respawns
# it: "camera_exec NAME pkill -KILL -x update" then stands for a power cut
# of the service alone (its settings storage, "/usr/etc/cfgfiles/", stays).

CAMERAS_BRIDGE=br-cam
CAMERAS_SUBNET=10.77.0
# The prefix length of every address on the bridge: 24, or 16 for a large fleet.
CAMERAS_PREFIX=${CAMERAS_PREFIX:-24}
# Camera addresses in 10.77.0 stop below .100, which tests keep for peers of
# their own; on a /16 the further cameras go on in 10.77.1 and up.
CAMERAS_LOW=89
CAMERAS_MAX=$CAMERAS_LOW
[ "$CAMERAS_PREFIX" != 16 ] || CAMERAS_MAX=1000
CAMERAS_TOOL_ADDR=$CAMERAS_SUBNET.250
CAMERAS_SERIAL_FORMAT=${CAMERAS_SERIAL_FORMAT:-CAMSN%04d}
CAMERAS_CORRUPT_MARK=/root/corrupt-fetch
CAMERAS_CORRUPT_OFFSET=1000
# How long cleanup waits for the cameras to end on SIGTERM before SIGKILL.
CAMERAS_STOP_SECONDS=5
# The --time of a command that ends as soon as the cameras it names have
# answered: the tool's longest, so that only a hang reaches it.
# shellcheck disable=SC2034 # for the tests that source this file
CAMERAS_ANSWER_TIME=60
# The --time of a command that takes in every camera's answer (a batch plan
# looks at all of them): the whole window is waited, so it is short, but
# long against how late a loaded machine holds a camera's answer.
# shellcheck disable=SC2034 # for the tests that source this file
CAMERAS_LIST_TIME=5
CAMERAS_BIN=${CAM_BIN_DIR:?CAM_BIN_DIR not set}
CAMERAS_SANDBOX=${CAM_SOURCE_DIR:?CAM_SOURCE_DIR not set}/tests/sandbox/sandbox.sh
CAMERAS_WORK=""
CAMERAS_PIDS=()
CAMERAS_NAMESPACES=()
CAMERAS_SERIALS=()
declare -A CAMERAS_PID=()

camera_addr() {
  if [ "$1" -le "$CAMERAS_LOW" ]; then
    echo "$CAMERAS_SUBNET.$((10 + $1))"
  else
    echo "10.77.$((1 + ($1 - CAMERAS_LOW - 1) / 254)).$((1 + ($1 - CAMERAS_LOW - 1) % 254))"
  fi
}
camera_mac() { printf '02:5a:00:00:%02x:%02x\n' $((1 + $1 / 256)) $(($1 % 256)); }
# shellcheck disable=SC2059 # the format is the point
camera_serial() { printf "$CAMERAS_SERIAL_FORMAT\n" "$1"; }
camera_dir() { echo "$CAMERAS_WORK/$1"; }
tool() { ip netns exec tool "$CAMERAS_BIN/camtool" "$@"; }

cameras_ns() {  # cameras_ns NAME: a namespace with lo up, deleted at cleanup
  ip netns add "$1"
  CAMERAS_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}
cameras_attach() {  # cameras_attach NS IFNAME MAC ADDR...: a veth from the bridge into NS
  local name=$1 ifname=$2 mac=$3 addr
  shift 3
  ip link add "v-$name-$ifname" type veth peer name "$ifname" netns "$name"
  ip link set "v-$name-$ifname" master "$CAMERAS_BRIDGE" up
  ip -n "$name" link set "$ifname" address "$mac" up
  for addr in "$@"; do ip -n "$name" addr add "$addr/$CAMERAS_PREFIX" dev "$ifname"; done
}
cameras_track() { CAMERAS_PIDS+=("$1"); }
check_error() {  # check_error STATUS TEXT ARGS...
  local want=$1 text=$2 status=0
  shift 2
  tool "$@" >"$CAMERAS_WORK/out" 2>"$CAMERAS_WORK/err" || status=$?
  expect_eq "status of [$*]" "$want" "$status"
  expect_eq "one line for [$*]" 1 "$(wc -l <"$CAMERAS_WORK/err")"
  grep -qF -- "$text" "$CAMERAS_WORK/err" || fail "message for [$*]: $(cat "$CAMERAS_WORK/err")"
}

cameras_setup() {  # cameras_setup DIR
  CAMERAS_WORK=$1
  rm -rf "$CAMERAS_WORK" && mkdir -p "$CAMERAS_WORK/tools"
  # The device's own transfer clients, found by the command server's shell.
  # tftp: busybox's, whose fetch arrives corrupt on a camera with the mark.
  cat >"$CAMERAS_WORK/tools/tftp" <<TFTP
#!/bin/sh
busybox tftp ${CAMERAS_TFTP_BLKSIZE:+-b $CAMERAS_TFTP_BLKSIZE} "\$@" || exit \$?
[ -e $CAMERAS_CORRUPT_MARK ] || exit 0
prev=""
for arg; do [ "\$prev" = -l ] && file=\$arg; prev=\$arg; done
byte=\$(dd if="\$file" bs=1 skip=$CAMERAS_CORRUPT_OFFSET count=1 2>/dev/null | od -An -tu1)
printf "\\\\\$(printf %03o \$((byte ^ 0x20)))" | dd of="\$file" bs=1 seek=$CAMERAS_CORRUPT_OFFSET conv=notrunc 2>/dev/null
TFTP
  chmod +x "$CAMERAS_WORK/tools/tftp"
  ln -s "$(command -v busybox)" "$CAMERAS_WORK/tools/ftpget"
  trap cameras_cleanup EXIT
  ip link add "$CAMERAS_BRIDGE" type bridge
  ip link set "$CAMERAS_BRIDGE" up
  cameras_ns tool
  cameras_attach tool eth-a 02:5a:00:00:00:0a "$CAMERAS_TOOL_ADDR"
}

camera_start() {  # camera_start NAME ADDR MAC SERIAL MODEL VERSION [module-sim option...]
  local name=$1 addr=$2 mac=$3 serial=$4 model=$5 version=$6
  shift 6
  local dir="$CAMERAS_WORK/$name"
  mkdir -p "$dir"
  cameras_ns "$name"
  cameras_attach "$name" eth0 "$mac" "$addr"
  local sim=("$CAMERAS_BIN/module-sim" --set "Version/SerialNumber=$serial" --set "Version/DeviceModel=$model"
    --set "Version/Version=$version" --set "Network/eth0/MacAddr=$mac" --set "Network/eth0/IpAddrV4=$addr"
    --log "$dir/modules.log" "$@")
  {
    echo "export PATH=$(printf %q "$CAMERAS_WORK/tools"):\$PATH"
    echo "/root/bin/sysinit >$(printf %q "$dir/sysinit.log") 2>&1 &"
    echo "$(printf '%q ' "${sim[@]}") >$(printf %q "$dir/sim.log") 2>&1 &"
    if [ -n "${CAMERAS_RESPAWN:-}" ]; then
      echo "while :; do $(printf %q "$CAMERAS_BIN/update") >>$(printf %q "$dir/service.log") 2>&1; done"
    else
      echo "exec $(printf %q "$CAMERAS_BIN/update") >$(printf %q "$dir/service.log") 2>&1"
    fi
  } >"$dir/run.sh"
  # setsid: one process group per camera, so cleanup reaches all of it.
  setsid ip netns exec "$name" "$CAMERAS_SANDBOX" --keep-net --root --bind "$CAMERAS_WORK" --bin "$CAMERAS_BIN" \
    -- bash "$dir/run.sh" >"$dir/sandbox.log" 2>&1 &
  CAMERAS_PIDS+=($!)
  CAMERAS_PID[$name]=$!
  CAMERAS_SERIALS+=("$serial")
}

cameras_start() {  # cameras_start N: cam1..camN with the default identities
  local i
  [ "$1" -le "$CAMERAS_MAX" ] || { echo "cameras_start: at most $CAMERAS_MAX cameras" >&2; exit 1; }
  for ((i = 1; i <= $1; i++)); do
    camera_start "cam$i" "$(camera_addr "$i")" "$(camera_mac "$i")" "$(camera_serial "$i")" "NC-${i}M" "V2.$i.0"
  done
}

# The serial numbers of the started cameras that answered one discovery
# (none yet is no error, also under "set -o pipefail").
cameras_answered() {
  { tool discover --json --time 0.5 2>/dev/null || true; } | { grep -o '"SerialNumber":"[^"]*"' || true; } |
    cut -d'"' -f4 | sort -u |
    comm -12 - <(printf '%s\n' "${CAMERAS_SERIALS[@]}" | sort -u)
}

cameras_wait() {  # cameras_wait [SECONDS]
  local limit=${1:-${HANG_GUARD_S:-60}} want answered name
  want=$(printf '%s\n' "${CAMERAS_SERIALS[@]}" | sort -u | wc -l)
  local end=$((SECONDS + limit))
  while :; do
    answered=$(cameras_answered | wc -l)
    [ "$answered" -lt "$want" ] || return 0
    for name in "${!CAMERAS_PID[@]}"; do
      kill -0 "${CAMERAS_PID[$name]}" 2>/dev/null && continue
      echo "FAIL: camera $name ended; its logs:"
      tail -n 5 "$CAMERAS_WORK/$name"/*.log
      exit 1
    done
    if [ "$SECONDS" -ge "$end" ]; then
      echo "FAIL: $answered of $want cameras answered within $limit s; missing:"
      comm -13 <(cameras_answered) <(printf '%s\n' "${CAMERAS_SERIALS[@]}" | sort -u)
      exit 1
    fi
  done
}

# A discovery collects replies for its --time, and a loaded machine can hold
# a camera's answer past that: the next discovery hears it.
discover_until() {  # discover_until N ROWS ARGS...
  local want=$1 rows=$2 listed end=$((SECONDS + ${HANG_GUARD_S:-60}))
  shift 2
  while :; do
    tool discover "$@" >"$CAMERAS_WORK/discover.out" 2>"$CAMERAS_WORK/discover.err" || true
    # Rows start with an address (table, CSV) or "{" (JSON); headers do not.
    listed=$(grep -cE '^([0-9]|\{)' "$rows" 2>/dev/null || true)
    [ "${listed:-0}" -lt "$want" ] || return 0
    if [ "$SECONDS" -ge "$end" ]; then
      echo "FAIL: discover $* listed ${listed:-0} of $want cameras until the hang guard"
      exit 1
    fi
  done
}

# Memory of the started cameras' processes (every process of this sandbox's
# PID namespace that is one of the three programs): RSS, and PSS, which
# shares the pages the processes have in common (the libraries) among them.
cameras_memory() {
  local pid prog
  for pid in /proc/[0-9]*; do
    prog=$(tr '\0' '\n' <"$pid/cmdline" 2>/dev/null | head -n 1) || continue
    case "$prog" in */update | */module-sim | /root/bin/sysinit) ;; *) continue ;; esac
    echo "${prog##*/} $(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r, p }' "$pid/smaps_rollup" 2>/dev/null)"
  done | awk -v n="${#CAMERAS_SERIALS[@]}" '$3 != "" { rss[$1] += $2; pss[$1] += $3; count[$1]++; r += $2; p += $3 } END {
    for (k in rss) printf "memory: %-10s %3d processes, each %5.0f KiB RSS, %5.0f KiB PSS on average\n", k, count[k], rss[k] / count[k], pss[k] / count[k]
    printf "memory: %d cameras, each %.0f KiB RSS, %.0f KiB PSS; all %.1f MiB RSS, %.1f MiB PSS\n", n, r / n, p / n, r / 1024, p / 1024 }'
}

camera_exec() {  # camera_exec NAME CMD...: CMD in the camera's sandbox, under its root
  local pid=${CAMERAS_PID[$1]:?no camera $1} inner camera
  shift
  # The sandbox's first process, the one that made its namespaces, and the
  # camera it runs in the camera's root.
  inner=$(cut -d' ' -f1 "/proc/$pid/task/$pid/children" 2>/dev/null)
  camera=${inner:+$(cut -d' ' -f1 "/proc/$inner/task/$inner/children" 2>/dev/null)}
  [ -n "$camera" ] || { echo "camera_exec: the camera has no sandbox running" >&2; return 1; }
  nsenter --target "$camera" --mount --pid --net --root --wd -- "$@"
}

cameras_cleanup() {
  local pid ns left
  for pid in "${CAMERAS_PIDS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for ((left = CAMERAS_STOP_SECONDS * 10; left > 0; left--)); do
    for pid in "${CAMERAS_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && break; done
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  for pid in "${CAMERAS_PIDS[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${CAMERAS_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ip link del "$CAMERAS_BRIDGE" 2>/dev/null || true
  [ -n "${CAMERAS_KEEP:-}" ] || [ -z "$CAMERAS_WORK" ] || rm -rf "$CAMERAS_WORK"
}
