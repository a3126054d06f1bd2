#!/usr/bin/env bash
# Our JSON parse + compact print against Python's json module (its C
# accelerator) on the same 1 MiB document of discovery-like records, in the
# same run: PAIRS pairs (at least 5) of one process each, the two taking
# turns in the order ours, Python, Python, ours, ... so that a change of
# load falls on both; each process times ROUNDS rounds and gives their
# median. Printed: the median time of each side and, per step, the median
# and spread of the pairs' ratios ours / Python (below 1: ours is faster).
#   bench/json_bench.sh            (BUILD=build PAIRS=5 ROUNDS=6 SIZE_KIB=1024)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
export LC_ALL=C
BUILD=${BUILD:-build}
PAIRS=${PAIRS:-5}
ROUNDS=${ROUNDS:-6}
SIZE_KIB=${SIZE_KIB:-1024}

bench="$BUILD/bench/json_bench"
[ -x "$bench" ] || { echo "json_bench: $bench is missing: run make build" >&2; exit 1; }
command -v python3 >/dev/null || { echo "json_bench: python3 is missing: run make deps" >&2; exit 1; }
[ "$PAIRS" -ge 5 ] || { echo "json_bench: PAIRS takes 5 or more" >&2; exit 2; }

doc=$(mktemp /dev/shm/json_bench.XXXXXX)
python=$(mktemp /dev/shm/json_bench_py.XXXXXX)
trap 'rm -f "$doc" "$python"' EXIT

# The document: records shaped like the service's replies (names, texts with
# escapes and non-ASCII, 32-bit integers, doubles with a fraction, nested
# arrays and objects), compact, until it reaches SIZE_KIB.
python3 - "$doc" "$SIZE_KIB" <<'PY'
import json, random, sys
rng = random.Random(10008)
records, size = [], 0
while size < int(sys.argv[2]) * 1024:
    n = len(records)
    rec = {
        "Header": {"Uri": "/Update/Discovery", "Method": "Get", "Code": 0, "SendType": "Broadcast"},
        "Data": {
            "DeviceName": f"Camera-{n}", "SerialNo": f"SN{rng.randrange(10**9):09d}",
            "MacInfo": [{"EthName": f"eth{i}", "MacAddr": ":".join(f"{rng.randrange(256):02x}" for _ in range(6))}
                        for i in range(2)],
            "Ports": {"Http": 80, "Rtsp": 554, "Onvif": 8000 + n % 100, "Update": 10008},
            "Progress": rng.randrange(10000) / 64, "Online": rng.random() < 0.5, "Parent": None,
            "Note": "caf\u00e9 \"quoted\" \\ path/\u4e2d\n", "Ids": [rng.randrange(-2**31, 2**31) for _ in range(8)],
        },
    }
    size += len(json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()) + 1
    records.append(rec)
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(records, f, separators=(",", ":"), ensure_ascii=False)
PY

cat >"$python" <<'PY'
import json, json.decoder, json.encoder, sys, time
assert json.decoder.c_scanstring is not None and json.encoder.c_make_encoder is not None, "no C accelerator"
text = open(sys.argv[1], encoding="utf-8").read()
def median(a):
    a = sorted(a); n = len(a)
    return a[n // 2] if n % 2 else (a[n // 2 - 1] + a[n // 2]) / 2
parse, dump, both = [], [], []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter(); v = json.loads(text)
    t1 = time.perf_counter(); s = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    t2 = time.perf_counter(); del v, s
    t3 = time.perf_counter()
    parse.append(t1 - t0); dump.append(t2 - t1); both.append(t3 - t0)
print(f"parse {median(parse):.6f}\nprint {median(dump):.6f}\nboth {median(both):.6f}")
PY
field() { echo "$1" | awk -v k="$2" '$1 == k { print $2 }'; }
declare -A ours_t=() theirs_t=() ratios=()
for ((pair = 0; pair < PAIRS; pair++)); do
  if ((pair % 2 == 0)); then
    ours=$("$bench" "$doc" "$ROUNDS")
    theirs=$(python3 "$python" "$doc" "$ROUNDS")
  else
    theirs=$(python3 "$python" "$doc" "$ROUNDS")
    ours=$("$bench" "$doc" "$ROUNDS")
  fi
  for k in parse print both; do
    o=$(field "$ours" "$k") p=$(field "$theirs" "$k")
    ours_t[$k]+="$o " theirs_t[$k]+="$p "
    ratios[$k]+="$(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.3f", o / p }') "
  done
done
bytes=$(echo "$ours" | awk '$1 == "bytes" { print $2 }')
echo "JSON parse + compact print of a $((bytes / 1024)) KiB document, $PAIRS pairs of $ROUNDS rounds each"
for k in parse print both; do
  read -r o _ _ < <(echo "${ours_t[$k]}" | tr ' ' '\n' | grep . | stats)
  read -r p _ _ < <(echo "${theirs_t[$k]}" | tr ' ' '\n' | grep . | stats)
  read -r r lo hi < <(echo "${ratios[$k]}" | tr ' ' '\n' | grep . | stats)
  awk -v k="$k" -v o="$o" -v p="$p" -v b="$bytes" -v r="$r" -v lo="$lo" -v hi="$hi" 'BEGIN {
    printf "  %-6s ours %8.3f ms %7.1f MB/s   python json %8.3f ms %7.1f MB/s   time ours / python: %.2f (%.2f-%.2f)\n",
      k, o * 1e3, b / o / 1e6, p * 1e3, b / p / 1e6, r, lo, hi }'
done
