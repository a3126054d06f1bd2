# shellcheck shell=bash
# Shared by the shell system tests: a failure count and two checks. Each test
# sets failures=0 and ends with its own verdict.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # expect_eq WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}
# The one deadline a shell test waits with (tests/support/deadline.h holds the
# same): only a hang reaches it, so it is far longer than any event takes.
HANG_GUARD_S=${HANG_GUARD_S:-60}
wait_for() {  # wait_for WHAT COMMAND...: until COMMAND succeeds; at the hang guard the test ends
  local deadline=$((SECONDS + HANG_GUARD_S))
  until "${@:2}" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "FAIL: $1 did not come up within ${HANG_GUARD_S} s"
      exit 1
    fi
    sleep 0.05
  done
}
# Processes a test starts in the background go into pids (pids+=($!));
# stop_started, from the test's EXIT trap, ends them and waits for them.
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
# ftp_account USER ID PASSWORD DIR: a local account (uid and gid ID) whose
# home is DIR and owns it, added to private copies of /etc/passwd and
# /etc/shadow bind-mounted over the originals, so only this mount namespace
# sees it; the copies go in DIR's parent, which must be the test's own.
ftp_account() {
  local user=$1 id=$2 password=$3 dir=$4 parent
  parent=$(dirname "$dir")
  mkdir -p "$dir" /var/run/vsftpd/empty
  chmod 755 "$parent"
  chown -R "$id:$id" "$dir"
  cp /etc/passwd "$parent/passwd"
  cp /etc/shadow "$parent/shadow"
  echo "$user:x:$id:$id::$dir:/bin/sh" >>"$parent/passwd"
  echo "$user:$(printf '%s\n' "$password" | openssl passwd -6 -stdin):19000:0:99999:7:::" >>"$parent/shadow"
  mount --bind "$parent/passwd" /etc/passwd
  mount --bind "$parent/shadow" /etc/shadow
}
# vsftpd_config ADDR FILE: the configuration of a standalone vsftpd on
# ADDR:2121 for local accounts, read-only, passive ports 30000-30100.
vsftpd_config() {
  printf '%s\n' listen=YES "listen_address=$1" listen_port=2121 background=NO anonymous_enable=NO \
    local_enable=YES write_enable=NO pasv_enable=YES pasv_min_port=30000 pasv_max_port=30100 \
    "pasv_address=$1" seccomp_sandbox=NO secure_chroot_dir=/var/run/vsftpd/empty pam_service_name=vsftpd \
    xferlog_enable=NO >"$2"
}
