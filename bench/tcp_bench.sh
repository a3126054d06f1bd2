#!/usr/bin/env bash
# Requests per second of the TCP request server against busybox httpd, in
# one run on loopback inside the sandbox: wrk with 50 connections, each
# request on a connection of its own ("Connection: close"). Our side is
# bench/tcp_reply_bench answering GET "/Update/TransMode" with the service's
# own small reply, fixed, so the server alone is measured; and the real
# "update" binary, when it answers that resource with 200. busybox httpd
# serves a file holding the same body.
# The runs alternate, RUNS times each, and the medians give the ratio
# ours / busybox. The goal is at least 1.0.
#   bench/tcp_bench.sh            (BUILD=build RUNS=3 DURATION=5 CONNECTIONS=50)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
BUILD=${BUILD:-build}
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-50}
GOAL=1.0
URI=/Update/TransMode

server="$BUILD/bench/tcp_reply_bench"
[ -x "$server" ] || { echo "tcp_bench: $server is missing: run make build" >&2; exit 1; }
for tool in wrk busybox curl; do
  command -v "$tool" >/dev/null || { echo "tcp_bench: $tool is missing: run make deps" >&2; exit 1; }
done

if [ "${TCP_BENCH_INNER:-}" != 1 ]; then
  export TCP_BENCH_INNER=1 BUILD RUNS DURATION CONNECTIONS
  exec tests/sandbox/sandbox.sh --bin "$BUILD/bin" -- bash "$0"
fi

# Inside the sandbox: a loopback of our own, nothing else listening.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
wait_port() {  # wait_port PORT: until something answers there
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$URI" && return 0
    sleep 0.05
  done
  echo "tcp_bench: nothing answers on port $1" >&2
  return 1
}

# Our servers take port 10008 in turn: start_ours PROGRAM starts one and
# waits for it, stop_ours ends it.
ours_pid=""
start_ours() {
  "$1" >"/tmp/$(basename "$1").log" 2>&1 &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_port 10008
}
stop_ours() {
  kill "$ours_pid"
  wait "$ours_pid" 2>/dev/null || true
}

names=("ours (tcp_reply_bench)" "busybox httpd")
programs=("$server" "")
urls=("http://127.0.0.1:10008$URI" "http://127.0.0.1:8080$URI")
# The real service too, once its resources answer this request.
if [ -x "$BUILD/bin/update" ]; then
  start_ours "$BUILD/bin/update"
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:10008$URI")" = 200 ]; then
    names+=("ours (update)")
    programs+=("$BUILD/bin/update")
    urls+=("http://127.0.0.1:10008$URI")
    body=$(curl -s "http://127.0.0.1:10008$URI")
  fi
  stop_ours
fi
start_ours "$server"
body=${body:-$(curl -s "http://127.0.0.1:10008$URI")}
stop_ours
www=$(mktemp -d)
mkdir -p "$www/Update"
printf '%s' "$body" >"$www$URI"
busybox httpd -f -p 127.0.0.1:8080 -h "$www" &
pids+=($!)
wait_port 8080
[ "$(curl -s "http://127.0.0.1:8080$URI")" = "$body" ] || { echo "tcp_bench: busybox serves another body" >&2; exit 1; }
n=${#names[@]}

rate() {  # rate URL: requests per second of one wrk run, failing on errors
  local out
  out=$(wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" -H 'Connection: close' "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "tcp_bench: $1 gave error replies" >&2; echo "$out" >&2; return 1; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a rates=()
for ((run = 0; run < RUNS; run++)); do
  for ((i = 0; i < n; i++)); do
    if [ -n "${programs[i]}" ]; then start_ours "${programs[i]}"; fi
    rates[i]+="$(rate "${urls[i]}") "
    if [ -n "${programs[i]}" ]; then stop_ours; fi
  done
done
med=()
for ((i = 0; i < n; i++)); do med+=("$(echo "${rates[i]% }" | median)"); done
echo "GET $URI, ${#body}-byte body, wrk -t 2 -c $CONNECTIONS -d ${DURATION}s -H 'Connection: close', median of $RUNS runs"
for ((i = 0; i < n; i++)); do
  printf '  %-24s %10.0f requests/s   (runs: %s)\n' "${names[i]}" "${med[i]}" "${rates[i]% }"
done
status=0
for ((i = 0; i < n; i++)); do
  [ -n "${programs[i]}" ] || continue
  r=$(awk -v o="${med[i]}" -v b="${med[1]}" 'BEGIN { printf "%.2f", o / b }')
  echo "  ratio ${names[i]} / busybox httpd: $r (goal at least $GOAL)"
  awk -v r="$r" -v g="$GOAL" 'BEGIN { exit !(r >= g) }' || status=1
done
exit $status
