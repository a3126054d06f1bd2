# shellcheck shell=bash
# $bin and $work are set by the test that sources this file.
# shellcheck disable=SC2154
# The service with its peers in the test's own sandbox, for shell tests that
# talk to it on 127.0.0.1. Sourced after lib.sh, with $bin (build/bin) and
# $work (the test's folder) set:
#   service_start [module-sim option...]
#       the command server with $work/tools first on its PATH, the module
#       simulator, then `update`; returns once each listens. Their output:
#       $work/sysinit.out, $work/module-sim.out, $work/update.out.
#   device_eth0 ADDR/PREFIX [MAC]
#                           the device's "eth0": a veth with that address,
#                           its peer "peer0" left in this namespace, both up
#   tool_segment DEV_ADDR/PREFIX TOOL_ADDR/PREFIX MAC
#                           the device's "eth0" (with MAC) and its peer "peer0"
#                           in a network namespace "tool", both up; sets the
#                           EXIT trap that ends the test's processes and
#                           deletes the namespace
#   tftpd_start DIR PORT    in.tftpd serving DIR on 127.0.0.1:PORT
#   http METHOD PATH [BODY] one request to the service: sets $status (the
#                           HTTP status) and $body; waits $http_timeout_s
#   json PATH               a member of $body ("A/B"), "<none>" when missing
#   status SESSION          "Partial Progress PartProgress Status" of a session
#                           (report: the same of the $body already read)
#   session_ended SESSION   whether the session's Status is no longer 0
#   follow_session SESSION  polls it once a second until it ends (below)
# No reply waits for a worker step (a fetch, a digest runs without the
# session lock); the hang guard is the deadline of a reply all the same.
http_timeout_s=${http_timeout_s:-$HANG_GUARD_S}

service_start() {
  mkdir -p "$work/tools"
  PATH="$work/tools:/usr/sbin:/usr/bin:/sbin:/bin" /root/bin/sysinit >"$work/sysinit.out" 2>&1 &
  pids+=($!)
  "$bin/module-sim" "$@" >"$work/module-sim.out" 2>&1 &
  pids+=($!)
  wait_for "module-sim" bash -c "exec 3<>/dev/tcp/127.0.0.1/10009"
  "$bin/update" >"$work/update.out" 2>&1 &
  pids+=($!)
  wait_for "the service's TCP port" bash -c "exec 3<>/dev/tcp/127.0.0.1/10008"
}

device_eth0() {
  ip link add eth0 ${2:+address "$2"} type veth peer name peer0
  ip addr add "$1" dev eth0
  ip link set eth0 up
  ip link set peer0 up
}

tool_segment() {  # tool_segment DEV_ADDR/PREFIX TOOL_ADDR/PREFIX MAC
  trap 'stop_started; ip netns del tool 2>/dev/null || true' EXIT
  ip link add eth0 address "$3" type veth peer name peer0
  ip addr add "$1" dev eth0
  ip link set eth0 up
  ip netns add tool
  ip link set peer0 netns tool
  ip netns exec tool ip addr add "$2" dev peer0
  ip netns exec tool ip link set peer0 up
  ip netns exec tool ip link set lo up
}

tftpd_start() {  # tftpd_start DIR PORT
  /usr/sbin/in.tftpd --listen --foreground --address "127.0.0.1:$2" --secure --user root "$1" \
    >"$work/tftpd.out" 2>&1 &
  pids+=($!)
  wait_for "in.tftpd" bash -c "grep -qi ':$(printf '%04X' "$2") ' /proc/net/udp"
}

# The reply's "Data" is the HTTP body; its code gives the status (0: 200,
# a refusal or -103: 400).
http() {  # http METHOD PATH [BODY]
  local args=(-s -m "$http_timeout_s" -X "$1" -o "$work/body" -w '%{http_code}')
  [ -n "${3:-}" ] && args+=(--data-binary "$3")
  : >"$work/body"
  status=$(curl "${args[@]}" "http://127.0.0.1:10008$2") || status="curl-$?"
  body=$(cat "$work/body" 2>/dev/null || true)
}
json() {  # json PATH
  python3 -c 'import json,sys
try:
    v = json.loads(sys.argv[1]) if sys.argv[1] else None
except ValueError:
    v = None
for k in sys.argv[2].split("/"):
    v = v.get(k) if isinstance(v, dict) else None
print("<none>" if v is None else v)' "$body" "$1"
}
report() { echo "$(json Partial) $(json Progress) $(json PartProgress) $(json Status)"; }  # of $body
status() {  # status SESSION
  http GET "$1"
  report
}
session_ended() {  # session_ended SESSION
  local s
  s=$(status "$1")
  [ "${s##* }" != 0 ]
}

# follow_session SESSION: polls the session once a second, as a tool does,
# until it ends (a Status other than 0, or Partial 7). Each report goes into
# $seen ("Partial:Progress"), the seconds its reply took into $waits, the
# last report into $final. Fails on a report that is not numbers, on
# progress outside 0..100 or going back, and on a session whose report has
# not changed for the hang guard (it hung); $final is then empty.
follow_session() {
  seen=()
  waits=()
  final=""
  local s prev="" changed=$SECONDS t0 v partial progress part result last=-1
  while :; do
    t0=$SECONDS
    http GET "$1"
    s=$(report)
    read -r partial progress part result <<<"$s"
    seen+=("$partial:$progress")
    waits+=("$((SECONDS - t0))")
    for v in "$partial" "$progress" "$part" "$result"; do
      if ! [[ "$v" =~ ^-?[0-9]+$ ]]; then
        fail "unreadable status of $1: [$s] (HTTP $status)"
        return
      fi
    done
    if [ "$progress" -lt "$last" ]; then fail "progress went back from $last to $progress"; fi
    if [ "$progress" -lt 0 ] || [ "$progress" -gt 100 ]; then fail "progress $progress out of 0..100"; fi
    last=$progress
    if [ "$result" != 0 ] || [ "$partial" = 7 ]; then
      # shellcheck disable=SC2034 # read by the caller
      final=$s
      return
    fi
    if [ "$s" != "$prev" ]; then
      prev=$s
      changed=$SECONDS
    elif [ $((SECONDS - changed)) -ge "$HANG_GUARD_S" ]; then
      fail "session $1 still at [$s] after ${HANG_GUARD_S} s"
      return
    fi
    sleep 1
  done
}
