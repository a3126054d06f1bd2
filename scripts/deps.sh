#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Only what is missing is installed, so a second run costs a dpkg query.
set -euo pipefail

host_pkgs=(
  cmake ninja-build make g++ clang-14 libclang-rt-14-dev llvm-14 clang-format-14 shellcheck
  libgtest-dev libgmock-dev libbenchmark-dev
  busybox-static tftpd-hpa vsftpd curl wrk openssl python3
  iproute2 net-tools util-linux procps psmisc kmod cpio fdisk tmux
  mtd-utils g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm
  device-tree-compiler time libsodium-dev libsodium-dev:armhf
  chromium chromium-driver python3-selenium
  help2man man-db bash-completion dpkg-dev libcap2-bin
)

missing=()
for p in "${host_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  need_update=1
fi

# apt's own output goes to DEPS_LOG (its tail shown when it fails), so that a
# first `make demo` shows one line here and not hundreds.
DEPS_LOG=${DEPS_LOG:-deps.log}
install_missing() {
  $SUDO apt-get update -qq || return
  [ ${#missing[@]} -gt 0 ] || return 0
  # The packaged tftpd-hpa/vsftpd services must not start on the host;
  # tests run their own instances on loopback or in namespaces.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null || return
  $SUDO chmod +x /usr/sbin/policy-rc.d || return
  local status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  $SUDO rm -f /usr/sbin/policy-rc.d
  return "$status"
}

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  echo "deps: installing ${missing[*]:-(armhf architecture only)} (output in $DEPS_LOG)..."
  status=0
  install_missing >"$DEPS_LOG" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$DEPS_LOG" >&2
    echo "deps: apt-get failed (status $status); its whole output is in $DEPS_LOG" >&2
    exit "$status"
  fi
fi
