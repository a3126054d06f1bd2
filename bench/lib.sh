# shellcheck shell=bash
# Shared by the benchmark scripts (sourced; not a benchmark itself).

# median: the median of the numbers on standard input (one per line, or
# separated by blanks).
median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }

# stats: "MEDIAN LOWEST HIGHEST" of the numbers on standard input (one per
# line, or separated by blanks).
stats() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print ((n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), v[1], v[n] }'; }

# step_pause: a second and a random part of one, between two updates. The
# cameras' worker steps once a second and an update ends just after one of
# its steps: with a fixed pause every update would start at the same point
# of the step (and one that starts just after a step waits almost a second
# for the next), which favours one side; so each meets the step where it may.
step_pause() { sleep "$(printf '1.%03d' $((RANDOM % 1000)))"; }

# bench_package PKGTOOL DIR SIZE_MIB OUT: a package of SIZE_MIB MiB built with
# PKGTOOL into OUT (its manifest in DIR), four items of a quarter each:
# images for partitions 0 and 3, a named partition and a numbered one; the
# last one takes what is left.
bench_package() {
  local quarter=$(($3 * 1048576 / 4))
  cat >"$2/manifest.json" <<JSON
{"BoardTypes": ["0x3516"], "Items": [
  {"Type": 1, "Size": $quarter, "Seed": 1},
  {"Type": 2, "Size": $quarter, "Seed": 2},
  {"Type": 20, "Target": "rootfs", "Size": $quarter, "Seed": 3},
  {"Type": 21, "Partition": 6, "Size": $((quarter - 2048)), "Seed": 4}]}
JSON
  "$1" build "$2/manifest.json" "$4" >/dev/null
}

# fleet_package PKGTOOL DIR OUT: the package of the fleet check (scripts/
# fleet.sh), built with PKGTOOL into OUT (its manifest in DIR): three file
# items, 1.3 MiB, for board type 0xc0de.
fleet_package() {
  cat >"$2/fleet.json" <<'JSON'
{"BoardTypes": ["0xc0de"], "Items": [
  {"Type": 8, "Target": "/root/fw-app.bin", "Size": 1048576, "Seed": 1},
  {"Type": 8, "Target": "/root/fw-data.bin", "Size": 300001, "Seed": 2},
  {"Type": 8, "Target": "/tmp/fw-version.txt", "Text": "firmware 3.0\n"}]}
JSON
  "$1" build "$2/fleet.json" "$3" >/dev/null
}
