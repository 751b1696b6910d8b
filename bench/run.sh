#!/usr/bin/env bash
# Times the three benchmark workloads with the literal model (-ref 1) and with the fast
# evaluation, side by side in one run, and prints the ratio of the median times and the peak
# resident memory of each. Needs GNU time (/usr/bin/time). Usage: bench/run.sh [repetitions]
#
# The literal model needs minutes for the whole heavy workload and the 1000-run workload, so it
# is timed on a part of them (marked "part" below) and compared with the fast evaluation of the
# same part; the fast evaluation of the whole workload is shown beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELMORA:-build/velmora}
reps=${1:-5}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }

heavy=(-i 1000 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1)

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

row() {
  local label=$1 input=$2 refReps=$3
  shift 3
  read -r tr mr < <(measure "$refReps" -f "$input" "$@" -ref 1)
  read -r tf mf < <(measure "$reps" -f "$input" "$@")
  printf '%-34s %10.2f %10.4f %9.0fx %8.1f %8.1f\n' "$label" "$tr" "$tf" \
    "$(awk -v a="$tr" -v b="$tf" 'BEGIN {print (b > 0 ? a / b : 0)}')" \
    "$(awk -v m="$mr" 'BEGIN {print m / 1024}')" "$(awk -v m="$mf" 'BEGIN {print m / 1024}')"
}

printf '%-34s %10s %10s %10s %8s %8s\n' workload "literal s" "fast s" ratio "lit MB" "fast MB"
row "heavy, part: 4 of 100 flows" bench/heavy_subset.in 1 "${heavy[@]}"
row "mixed, part: 1 of 10 runs" bench/mixed.in 1 -r 1
row "many runs, part: 20 of 1000 runs" bench/many_runs.in 1 -r 20 -mo 1
echo
echo "fast evaluation of the whole workloads (median of $reps):"
for workload in "heavy|bench/heavy.in|${heavy[*]}" "mixed|bench/mixed.in|-r 10" \
  "many runs|bench/many_runs.in|-r 1000 -mo 1" "heavy -j 4|bench/heavy.in|${heavy[*]} -j 4"; do
  IFS='|' read -r label input opts <<<"$workload"
  # shellcheck disable=SC2086
  read -r tf mf < <(measure "$reps" -f "$input" $opts)
  printf '  %-16s %8.4f s %8.1f MB\n' "$label" "$tf" "$(awk -v m="$mf" 'BEGIN {print m / 1024}')"
done
