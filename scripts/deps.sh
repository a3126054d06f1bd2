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
  device-tree-compiler time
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

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  echo "deps: installing ${missing[*]:-(armhf architecture only)}"
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    # The packaged tftpd-hpa/vsftpd services must not start on the host;
    # tests run their own instances on loopback or in namespaces.
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
    $SUDO rm -f /usr/sbin/policy-rc.d
  fi
fi
