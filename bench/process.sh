#!/usr/bin/env bash
# The whole process around the model: for the heavy workload (one run), two runs of one flow and
# the heavy workload over 20 runs at -j 1 and -j 8, the page faults (GNU time's minor faults), the
# median wall time of the whole process and, when valgrind is installed, the instructions
# (callgrind). With a second build named in VELMORA_BASE, each figure of both builds side by side
# and the ratio of the median wall times, the two builds started in turn (A B A B ...) so that a
# drift of the machine's speed touches both alike. Needs GNU time (/usr/bin/time).
#
#   bench/process.sh [repetitions]   (default 21)
#   VELMORA_BASE=/path/to/other/velmora bench/process.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELMORA:-build/velmora}
base=${VELMORA_BASE:-}
reps=${1:-21}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }
[ -z "$base" ] || [ -x "$base" ] || { echo "VELMORA_BASE is no program: $base"; exit 1; }
tmp=$(mktemp -d /tmp/velmora-bench-process-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

heavy="-f bench/heavy.in -i 1000 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1"
workloads=(
  "heavy|$heavy"
  "one flow, heavy options|-f bench/heavy_single.in -i 20 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1"
  "example flows -i 100|-f examples/flows.in -i 100"
  "heavy -r 20 -j 1|$heavy -r 20 -j 1"
  "heavy -r 20 -j 8|$heavy -r 20 -j 8"
)

# One run of program $1 with the options $2: appends "wall_seconds minor_faults" to file $3.
one() {
  local start end faults
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086
  /usr/bin/time -f "%R" -o "$tmp/time" "$1" $2 >/dev/null
  end=$EPOCHREALTIME
  read -r faults <"$tmp/time"
  awk -v a="$start" -v b="$end" -v f="$faults" 'BEGIN {print b - a, f}' >>"$3"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The instructions of one run under callgrind, or "-" without valgrind.
instructions() {
  command -v valgrind >/dev/null || { echo "-"; return; }
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" $2 2>&1 >/dev/null |
    awk '/Collected/ {print $NF}'
}

printf '%-26s %9s %8s %12s' workload "wall ms" faults instructions
[ -z "$base" ] || printf ' | %9s %8s %12s %7s' "base ms" faults instructions "ratio"
printf '\n'
for w in "${workloads[@]}"; do
  IFS='|' read -r label opts <<<"$w"
  rm -f "$tmp/a" "$tmp/b" "$tmp/pairs"
  for ((r = 0; r < reps; r++)); do
    one "$bin" "$opts" "$tmp/a"
    [ -z "$base" ] || one "$base" "$opts" "$tmp/b"
  done
  wall=$(awk '{print $1}' "$tmp/a" | median)
  faults=$(awk '{print $2}' "$tmp/a" | median)
  printf '%-26s %9.3f %8s %12s' "$label" "$(awk -v t="$wall" 'BEGIN {print t * 1000}')" \
    "$faults" "$(instructions "$bin" "$opts")"
  if [ -n "$base" ]; then
    bwall=$(awk '{print $1}' "$tmp/b" | median)
    bfaults=$(awk '{print $2}' "$tmp/b" | median)
    # The ratio of each pair's walls, then their median.
    ratio=$(paste -d' ' "$tmp/a" "$tmp/b" | awk '{print $1 / $3}' | median)
    printf ' | %9.3f %8s %12s %7.3f' "$(awk -v t="$bwall" 'BEGIN {print t * 1000}')" "$bfaults" \
      "$(instructions "$base" "$opts")" "$ratio"
  fi
  printf '\n'
done
