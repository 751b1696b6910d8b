#!/usr/bin/env bash
# Times what the results cost beside the run itself, the commands taking turns in every
# repetition: the heavy workload with the text report alone, with -json to a file and with -json
# to standard output (the report then left out), each sample 20 invocations one after another
# (a heavy run takes milliseconds, below GNU time's resolution), and a sweep of examples/flows.in
# at -i 100 on one worker and on eight. Prints the median wall and CPU time of each (GNU time's
# user + sys) and the ratios of the medians. Needs GNU time (/usr/bin/time).
#
#   bench/output.sh [repetitions] [sweep points]   (defaults 15 and 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${VELMORA:-build/velmora}")
reps=${1:-15}
count=${2:-100000}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }
tmp=$(mktemp -d /tmp/velmora-bench-output-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
heavy=(-f bench/heavy.in -i 1000 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1)

# Points over cache sizes, policies and seeds, _count of them.
{
  echo "C,cp,rs"
  for ((p = 0; p < count; p++)); do
    cs=(0 1 2 4 8) cps=(0 3 4 5)
    echo "${cs[p % 5]},${cps[(p / 5) % 4]},$((p / 20 + 1))"
  done
} >"$tmp/points.csv"

# Appends "wall cpu" of one run of the command to the file _1.
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$@" >/dev/null
  awk '{print $1, $2 + $3}' "$tmp/time" >>"$out"
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
col() { awk -v c="$2" '{print $c}' "$1" | median; }

# 20 invocations of the command given after it, one after another.
twenty='for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "$@" >/dev/null; done'
for ((r = 0; r < reps; r++)); do
  timed "$tmp/plain" bash -c "$twenty" _ "$bin" "${heavy[@]}"
  timed "$tmp/jsonfile" bash -c "$twenty" _ "$bin" "${heavy[@]}" -json "$tmp/out.json"
  timed "$tmp/jsonout" bash -c "$twenty" _ "$bin" "${heavy[@]}" -json -
done
sweepReps=$(((reps + 4) / 5))
for ((r = 0; r < sweepReps; r++)); do
  timed "$tmp/sweep1" "$bin" -sweep "$tmp/points.csv" -f examples/flows.in -i 100 -cs 1 \
    -csv "$tmp/one.csv" -j 1
  timed "$tmp/sweep8" "$bin" -sweep "$tmp/points.csv" -f examples/flows.in -i 100 -cs 1 \
    -csv "$tmp/eight.csv" -j 8
done
cmp -s "$tmp/one.csv" "$tmp/eight.csv" && same=yes || same=NO

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
echo "medians of $reps (sweeps: of $sweepReps), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| | wall s | CPU s |"
echo "|---|---|---|"
for k in "20 x heavy, text report|plain" "20 x heavy -json FILE|jsonfile" "20 x heavy -json -|jsonout" \
  "$count points, -j 1|sweep1" "$count points, -j 8|sweep8"; do
  IFS='|' read -r label file <<<"$k"
  printf '| %s | %s | %s |\n' "$label" "$(col "$tmp/$file" 1)" "$(col "$tmp/$file" 2)"
done
echo
echo "-json FILE / text report: wall $(ratio "$(col "$tmp/jsonfile" 1)" "$(col "$tmp/plain" 1)"), CPU $(ratio "$(col "$tmp/jsonfile" 2)" "$(col "$tmp/plain" 2)")"
echo "-json - / text report: wall $(ratio "$(col "$tmp/jsonout" 1)" "$(col "$tmp/plain" 1)"), CPU $(ratio "$(col "$tmp/jsonout" 2)" "$(col "$tmp/plain" 2)")"
echo "sweep -j 1 / -j 8 wall: $(ratio "$(col "$tmp/sweep1" 1)" "$(col "$tmp/sweep8" 1)")"
echo "sweep CPU per point at -j 1: $(awk -v c="$(col "$tmp/sweep1" 2)" -v n="$count" 'BEGIN {printf "%.4f", 1000 * c / n}') ms"
echo "rows at -j 8 equal to those at -j 1: $same"
