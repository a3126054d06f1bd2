#!/usr/bin/env bash
# Runs a command as if on the camera, without touching this machine:
#   private mount namespace: tmpfs over /tmp, /root, /var, /run and a fresh /dev
#     (null, zero, full, random, urandom, tty, ptmx, pts, shm), so the
#     service's fixed paths ("/tmp/modules/...", "/root/bin/...",
#     "/dev/updatefile") are the sandbox's own;
#   private network namespace: its own "lo" (up); with --eth0, a veth pair whose
#     inner end is "eth0" (ADDR/PREFIX, gateway GW) and outer end stays in the
#     peer "peer0" stays inside too (tests may put it on a bridge); with
#     --keep-net, the caller's network namespace instead, left as it is (for
#     one device of many on a segment: ip netns exec NS sandbox.sh --keep-net);
#   private PID namespace: killall reaches only the sandbox's processes, and
#     every process left over dies with the command;
#   private IPC namespace: the command table ("/root/bin/sysinit" keys) and
#     any other System V object are the sandbox's own;
#   a private "/usr/etc/cfgfiles/" (the camera's settings storage, where the
#     service keeps its journal), empty at the start.
#   with --root, a throwaway root file system: an overlay over "/" whose upper
#     layer is a tmpfs, with "/update/" and "/usr/etc/cfgfiles/" made in it,
#     and the masked directories above and /proc, /sys bound in; COMMAND runs
#     chrooted into it, so archives unpacked over "/" and package scripts
#     change only the overlay, which goes with the sandbox. A checkout
#     kept visible under a masked directory is read-only there, so nothing
#     in the root reaches it; --bind DIR (repeatable) shares DIR with the
#     caller read-write instead, at the same path (the logs of a camera);
#   with --tty, COMMAND reads the caller's standard input (an interactive
#     shell); otherwise, as a command started in the background, nothing.
# With CAM_BIN_DIR set (or --bin DIR), the command server found there is
# installed as /root/bin/sysinit. With CAM_EMULATOR set (a cross build run
# under qemu-arm-static, with no binfmt handler on the host), CAM_BIN_DIR is
# replaced by a folder of wrappers that start each program through it, so
# tests and scripts start the programs the same way on either build.
#
# Usage: sandbox.sh [--bin DIR] [--keep-net | --eth0 ADDR/PREFIX [--gw GW]] [--root [--bind DIR]...] [--tty]
#                   -- COMMAND [ARG...]
set -euo pipefail

usage="usage: sandbox.sh [--bin DIR] [--keep-net | --eth0 ADDR/PREFIX [--gw GW]] [--root [--bind DIR]...] [--tty] -- COMMAND..."
bin_dir=${CAM_BIN_DIR:-}
eth0=""
gw=""
keep_net=""
root=""
binds=()
tty=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin_dir=$2; shift 2 ;;
    --eth0) eth0=$2; shift 2 ;;
    --gw) gw=$2; shift 2 ;;
    --keep-net) keep_net=1; shift ;;
    --root) root=1; shift ;;
    --bind) binds+=("$(cd "$2" && pwd)"); shift 2 ;;
    --tty) tty=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
if [ -n "$keep_net" ] && [ -n "$eth0" ]; then echo "sandbox.sh: --keep-net and --eth0 exclude each other" >&2; exit 2; fi

if [ "${CAM_SANDBOX_INNER:-}" != 1 ]; then
  if [ -n "$bin_dir" ] && [ -d "$bin_dir" ]; then bin_dir=$(cd "$bin_dir" && pwd); fi
  export CAM_SANDBOX_INNER=1 CAM_BIN_DIR="$bin_dir" CAM_SANDBOX_ETH0="$eth0" CAM_SANDBOX_GW="$gw"
  export CAM_SANDBOX_KEEP_NET="$keep_net" CAM_SANDBOX_ROOT="$root" CAM_SANDBOX_TTY="$tty"
  CAM_SANDBOX_BINDS=$(printf '%s\n' "${binds[@]}")
  export CAM_SANDBOX_BINDS
  net=(--net)
  [ -z "$keep_net" ] || net=()
  exec unshare --mount "${net[@]}" --pid --ipc --fork --mount-proc --propagation private "$0" -- "$@"
fi

# Inside: new mount, net, PID and IPC namespaces; we are PID 1.
masked=(/tmp /root /var /run /dev)
# A checkout under a masked directory (a CI clone in /tmp) must stay
# visible: park it on a private tmpfs at /mnt and bind it back afterwards.
project=$(cd "$(dirname "$0")/../.." && pwd)
keep=()
for p in "$project" "$PWD" ${CAM_BIN_DIR:+"$(dirname "$CAM_BIN_DIR")"}; do
  for m in "${masked[@]}"; do
    case "$p/" in "$m"/*) keep+=("$p") ;; esac
  done
done
if [ ${#keep[@]} -gt 0 ]; then
  mount -t tmpfs tmpfs /mnt
  i=0
  for p in "${keep[@]}"; do mkdir -p "/mnt/keep$i"; mount --bind "$p" "/mnt/keep$i"; i=$((i + 1)); done
fi
for d in /tmp /root /var /run; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
chmod 1777 /tmp
mkdir -p /var/tmp /var/run /run/netns && chmod 1777 /var/tmp

# A fresh /dev: the service creates and removes its own files there.
mount -t tmpfs -o mode=0755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir -p /dev/pts /dev/shm /dev/mqueue
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t mqueue mqueue /dev/mqueue 2>/dev/null || true
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

i=0
for p in "${keep[@]}"; do mkdir -p "$p"; mount --bind "/mnt/keep$i" "$p"; i=$((i + 1)); done
cd "$PWD" 2>/dev/null || true

# The caller's network namespace (--keep-net) is left as the caller made it.
[ -n "${CAM_SANDBOX_KEEP_NET:-}" ] || ip link set lo up
if [ -n "${CAM_SANDBOX_ETH0:-}" ]; then
  ip link add eth0 type veth peer name peer0
  ip addr add "$CAM_SANDBOX_ETH0" dev eth0
  ip link set eth0 up
  ip link set peer0 up
  if [ -n "${CAM_SANDBOX_GW:-}" ]; then ip route add default via "$CAM_SANDBOX_GW" dev eth0 onlink; fi
fi

# The camera's settings storage ("/usr/etc/cfgfiles/", where the service
# keeps its journal) is the sandbox's own: a tmpfs over "/usr/etc" when this
# machine has one, else an overlay over "/usr" whose writes stay in memory.
# (With --root the throwaway root has its own.)
if [ -z "${CAM_SANDBOX_ROOT:-}" ]; then
  if [ -d /usr/etc ]; then
    mount -t tmpfs -o mode=0755 tmpfs /usr/etc
  else
    mkdir -p /run/cam-usr
    mount -t tmpfs tmpfs /run/cam-usr
    mkdir -p /run/cam-usr/upper /run/cam-usr/work
    mount -t overlay overlay -o lowerdir=/usr,upperdir=/run/cam-usr/upper,workdir=/run/cam-usr/work /usr
  fi
  mkdir -p /usr/etc/cfgfiles
fi

mkdir -p /root/bin /tmp/modules
if [ -n "${CAM_EMULATOR:-}" ] && [ -n "${CAM_BIN_DIR:-}" ] && [ -d "$CAM_BIN_DIR" ]; then
  mkdir -p /run/cam-bin
  for prog in "$CAM_BIN_DIR"/*; do
    if ! [ -f "$prog" ] || ! [ -x "$prog" ]; then continue; fi
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$CAM_EMULATOR" "$prog" >"/run/cam-bin/${prog##*/}"
    chmod 755 "/run/cam-bin/${prog##*/}"
  done
  export CAM_BIN_DIR=/run/cam-bin
fi
if [ -n "${CAM_BIN_DIR:-}" ] && [ -x "$CAM_BIN_DIR/sysinit" ]; then
  cp "$CAM_BIN_DIR/sysinit" /root/bin/sysinit
fi

run=()
if [ -n "${CAM_SANDBOX_ROOT:-}" ]; then
  # /mnt is already a private tmpfs when a checkout had to be kept.
  mountpoint -q /mnt || mount -t tmpfs tmpfs /mnt
  base=/mnt/cam-root
  mkdir -p "$base/upper" "$base/work" "$base/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/merged"
  for d in /proc /sys /dev /tmp /root /var /run; do mount --rbind "$d" "$base/merged$d"; done
  for p in "${keep[@]}"; do mount -o remount,bind,ro "$base/merged$p"; done
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    mkdir -p "$base/merged$p"
    mount --rbind "$p" "$base/merged$p"
  done <<<"${CAM_SANDBOX_BINDS:-}"
  mkdir -p "$base/merged/update" "$base/merged/usr/etc/cfgfiles"
  run=(chroot "$base/merged" env -C "$PWD")
fi

tty=${CAM_SANDBOX_TTY:-}
unset CAM_SANDBOX_INNER CAM_SANDBOX_ETH0 CAM_SANDBOX_GW CAM_SANDBOX_KEEP_NET CAM_SANDBOX_ROOT CAM_SANDBOX_BINDS
unset CAM_SANDBOX_TTY
# Not exec: as PID 1 of the namespace we would not reap orphans or forward
# the exit status of a command killed by a signal the same way. A command
# started with & reads /dev/null unless its input is named, and ignores
# Ctrl-C (SIGINT, SIGQUIT) unless told otherwise: an interactive one needs both.
if [ -n "$tty" ]; then
  "${run[@]}" env --default-signal=INT,QUIT "$@" <&0 &
else
  "${run[@]}" "$@" &
fi
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT
wait $child
