#!/usr/bin/env bash
# Times the benchmark workloads with the literal model (-ref 1) and with the fast evaluation, side
# by side in one run, and prints the ratio of the median times and the peak resident memory of
# each. Needs GNU time (/usr/bin/time). Usage: bench/run.sh [repetitions]
#
# The literal model needs minutes for the whole workloads, so it is timed on a part of each (4 of
# the 100 heavy flows, 1 of them for 9999 iterations, 1 of 10 mixed runs, 20 of 1000 runs) and
# compared with the fast evaluation of the same part. The fast evaluation of the whole workload is
# shown beside it, with the literal model's time for the whole estimated as the part's time times
# the number of parts in the whole. Last come the threads, and the sensitivities (-sens 1) of the
# heavy and mixed workloads against the same jobs without them.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELMORA:-build/velmora}
reps=${1:-5}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }

heavy=(-i 1000 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1)
heavyLong=(-i 9999 -C 4 -cs 1 -ear 1 -fai 9999 -rtx 1)

# Prints "median_seconds peak_kilobytes" of _n runs of velmora with the given arguments: wall time
# from the shell's clock, peak resident memory from GNU time.
measure() {
  local n=$1
  shift
  local times=() mem=0 start end m
  for ((r = 0; r < n; r++)); do
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o /tmp/velmora-bench.$$ "$bin" "$@" >/dev/null
    end=$EPOCHREALTIME
    read -r m </tmp/velmora-bench.$$
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
    ((m > mem)) && mem=$m
  done
  rm -f /tmp/velmora-bench.$$
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')" "$mem"
}

mb() { awk -v m="$1" 'BEGIN {printf "%.1f", m / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (b > 0 ? a / b : 0)}'; }

# One workload: the part with both evaluations, then the whole with the fast one.
#   row LABEL PARTS PART_INPUT PART_OPTIONS WHOLE_INPUT WHOLE_OPTIONS
row() {
  local label=$1 parts=$2 partIn=$3 partOpts=$4 wholeIn=$5 wholeOpts=$6
  local tr mr tp mp tf mf
  # shellcheck disable=SC2086
  read -r tr mr < <(measure 1 -f "$partIn" $partOpts -ref 1)
  # shellcheck disable=SC2086
  read -r tp mp < <(measure "$reps" -f "$partIn" $partOpts)
  # shellcheck disable=SC2086
  read -r tf mf < <(measure "$reps" -f "$wholeIn" $wholeOpts)
  local whole
  whole=$(awk -v t="$tr" -v p="$parts" 'BEGIN {printf "%.0f", t * p}')
  printf '%-22s %9.2f %9.4f %8sx | %7s %9.4f %9sx | %7s %7s %7s\n' "$label" "$tr" "$tp" \
    "$(ratio "$tr" "$tp")" "$whole" "$tf" "$(ratio "$whole" "$tf")" "$(mb "$mr")" "$(mb "$mp")" \
    "$(mb "$mf")"
}

printf '%-22s %9s %9s %9s | %7s %9s %10s | %7s %7s %7s\n' "" "part" "" "" "whole" "" "" \
  "peak MB" "" ""
printf '%-22s %9s %9s %9s | %7s %9s %10s | %7s %7s %7s\n' workload "literal s" "fast s" ratio \
  "lit. s" "fast s" ratio "lit." "fast" "whole"
row "heavy" 25 bench/heavy_subset.in "${heavy[*]}" bench/heavy.in "${heavy[*]}"
row "heavy -i/-fai 9999" 100 bench/heavy_single.in "${heavyLong[*]}" bench/heavy.in "${heavyLong[*]}"
row "mixed" 10 bench/mixed.in "-r 1" bench/mixed.in "-r 10"
row "many runs" 50 bench/many_runs.in "-r 20 -mo 1" bench/many_runs.in "-r 1000 -mo 1"
echo
echo "threads, fast evaluation of the whole workloads (median of $reps):"
for workload in "heavy|bench/heavy.in|${heavy[*]}" "many runs|bench/many_runs.in|-r 1000 -mo 1" \
  "10000 runs|bench/many_runs.in|-r 10000 -mo 1"; do
  IFS='|' read -r label input opts <<<"$workload"
  for j in 1 4; do
    # shellcheck disable=SC2086
    read -r tf mf < <(measure "$reps" -f "$input" $opts -j $j)
    printf '  %-10s -j %d %9.4f s %7s MB\n' "$label" "$j" "$tf" "$(mb "$mf")"
  done
done
echo
echo "sensitivities (-sens 1, written to JSON), against the same job without them (median of $reps):"
for workload in "heavy|bench/heavy.in|${heavy[*]}" "mixed|bench/mixed.in|-r 10"; do
  IFS='|' read -r label input opts <<<"$workload"
  # shellcheck disable=SC2086
  read -r tp mp < <(measure "$reps" -f "$input" $opts -json /dev/null)
  # shellcheck disable=SC2086
  read -r ts ms < <(measure "$reps" -f "$input" $opts -json /dev/null -sens 1)
  # shellcheck disable=SC2086
  read -r tj mj < <(measure "$reps" -f "$input" $opts -json /dev/null -sens 1 -j 4)
  printf '  %-10s plain %8.4f s   -sens 1 %8.4f s (%5.1fx)   -sens 1 -j 4 %8.4f s   %7s MB\n' \
    "$label" "$tp" "$ts" "$(awk -v a="$ts" -v b="$tp" 'BEGIN {printf "%.1f", a / b}')" "$tj" \
    "$(mb "$ms")"
done
