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
#   tftpd_start DIR PORT    in.tftpd serving DIR on 127.0.0.1:PORT
#   http METHOD PATH [BODY] one request to the service: sets $status (the
#                           HTTP status) and $body; waits $http_timeout_s
#   json PATH               a member of $body ("A/B"), "<none>" when missing
#   status SESSION          "Partial Progress PartProgress Status" of a session
http_timeout_s=${http_timeout_s:-30}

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
status() {  # status SESSION
  http GET "$1"
  echo "$(json Partial) $(json Progress) $(json PartProgress) $(json Status)"
}
