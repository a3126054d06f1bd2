#!/usr/bin/env bash
# The Debian package of the laptop tools as a user gets it: built by CPack
# from this tree, installed with dpkg -i in a throwaway root (an overlay
# over "/" whose changes go with the test, so the host's own dpkg database
# and /usr stay as they are), then camtool --version, man camtool (and a
# command's page), bash completion through bash-completion's loader, the
# tools run by an ordinary user, and dpkg -r. Runs inside the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}
work=$(mktemp -d /tmp/deb_test.XXXXXX)
failures=0
root=$work/root

# --- the package, from the installed tree of this build
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work/package"/camupdate-tools_*.deb)
version=$(sed -n 's/^project(camupdate VERSION \([0-9.]*\) .*/\1/p' "${CAM_SOURCE_DIR:?}/CMakeLists.txt")
expect_eq "the package's name and version" "camupdate-tools $version" \
  "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"

# --- a throwaway root: "/" under an overlay whose upper layer is this
# sandbox's /tmp, with its /proc, /sys and /dev.
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
for d in /proc /sys /dev; do mount --rbind "$d" "$root$d"; done
in_root() { chroot "$root" "$@"; }
host_had=$(test -e /usr/bin/camtool && echo yes || echo no)
cp "$deb" "$root/camupdate-tools.deb"

status=0
in_root dpkg -i /camupdate-tools.deb >"$work/dpkg.log" 2>&1 || status=$?
expect_eq "dpkg -i ($(tail -n 3 "$work/dpkg.log" | tr '\n' ' '))" 0 "$status"
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
expect_eq "dpkg's record" "install ok installed" "$(in_root dpkg-query -W -f '${Status}' camupdate-tools)"

# --- camtool --version: the build's own line
expect_eq "camtool --version" "$("$build/bin/camtool" --version)" "$(in_root camtool --version)"
expect_eq "pkgtool --version" "$("$build/bin/pkgtool" --version)" "$(in_root pkgtool --version)"

# --- man pages, found by man as any page is
page() { in_root env MANPAGER=cat MANWIDTH=100 man "$1" 2>&1; }
page camtool >"$work/camtool.man"
for text in "camtool - find, configure and update the cameras on this LAN" "camtool-update(1)" \
  "netconfig --ip, --from"; do
  grep -qF -- "$text" "$work/camtool.man" || fail "man camtool: no [$text] in $(head -c 600 "$work/camtool.man")"
done
page camtool-update >"$work/update.man"
grep -qF "camtool-update - install a firmware package on one or many cameras" "$work/update.man" ||
  fail "man camtool-update: $(head -c 300 "$work/update.man")"
grep -qF -- "--local PATH" "$work/update.man" || fail "man camtool-update lists no --local"
page pkgtool >"$work/pkgtool.man"
grep -qF "a whole-flash image, handed to the camera's upflash program" "$work/pkgtool.man" ||
  fail "man pkgtool lists no item types: $(head -c 300 "$work/pkgtool.man")"

# --- completion, as bash-completion sets it up in an interactive shell
# (camtool's loaded on demand, pkgtool's at start-up, ahead of the one
# bash-completion has for another system's pkgtool): "WORDS...|completions".
rows=(
  "camtool upd|update"
  "camtool net|netconfig"
  "camtool help se|serve setmac setsn"
  "camtool discover --i|--iface"
  "camtool update --f|--force --ftp"
  "camtool update --p|--pubkey"
  "camtool discover --iface l|lo"
  "pkgtool v|verify"
  "pkgtool verify --|--board --pubkey --trace"
  "pkgtool s|sign"
  "pkgtool sign --|--key --version"
  "pkgtool list --j|--json"
)
for row in "${rows[@]}"; do
  words=${row%%|*}
  # shellcheck disable=SC2016 # the inner shell expands them
  got=$(in_root bash -c '
    . /usr/share/bash-completion/bash_completion
    read -ra COMP_WORDS <<<"$1"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    # As bash does: the on-demand loader only for a command without a completion.
    complete -p "${COMP_WORDS[0]}" >/dev/null 2>&1 || _completion_loader "${COMP_WORDS[0]}"
    fn=$(complete -p "${COMP_WORDS[0]}" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" "' bash "$words" 2>&1)
  expect_eq "completion of [$words]" "${row#*|}" "$got"
done

# --- an ordinary user runs them
expect_eq "camtool --version as a user" "$("$build/bin/camtool" --version)" \
  "$(in_root setpriv --reuid=65534 --regid=65534 --clear-groups camtool --version)"

# --- and dpkg -r takes everything away again
status=0
in_root dpkg -r camupdate-tools >"$work/dpkg.log" 2>&1 || status=$?
expect_eq "dpkg -r" 0 "$status"
for f in /usr/bin/camtool /usr/bin/pkgtool /usr/share/man/man1/camtool.1.gz /usr/share/bash-completion/completions/camtool; do
  [ ! -e "$root$f" ] || fail "dpkg -r left $f"
done
expect_eq "the host's /usr/bin/camtool, as before" "$host_had" "$(test -e /usr/bin/camtool && echo yes || echo no)"

umount -R "$root"
rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
