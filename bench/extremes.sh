#!/usr/bin/env bash
# Times inputs at the far ends of what the program accepts, which once took minutes or gigabytes:
# the largest count of MAC retransmissions on a hop whose MAC acknowledgements are nearly always
# lost (and with rates outside [0, 1]), and gigabytes of blanks from a pipe before a valid flow
# file. Prints the median wall time of each and the peak resident memory. Needs GNU time
# (/usr/bin/time). Usage: bench/extremes.sh [repetitions] [gigabytes of blanks]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELMORA:-build/velmora}
reps=${1:-5}
gigabytes=${2:-3}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints "median_seconds peak_kilobytes" of _n runs of the command that follows.
measure() {
  local n=$1
  shift
  local times=() mem=0 t m
  for ((r = 0; r < n; r++)); do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null
    read -r t m <"$tmp/time"
    times+=("$t")
    ((m > mem)) && mem=$m
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')" "$mem"
}

echo "-rtx 2147483647 -i 2, one hop with per_data 0.5 (median of $reps):"
printf '  %-22s %12s %12s %10s\n' "MAC ack error rate" "fast s" "literal s" "peak MB"
for mack in 0.999999 0.9999999999999999 1.5 nan; do
  printf '1\n0 4 2 1\n10000 0.5 0.5 0.5 0.5 %s 0.5\n' "$mack" >"$tmp/mac.in"
  read -r tf mf < <(measure "$reps" "$bin" -f "$tmp/mac.in" -rtx 2147483647 -i 2)
  read -r tr mr < <(measure "$reps" "$bin" -f "$tmp/mac.in" -rtx 2147483647 -i 2 -ref 1)
  printf '  %-22s %12s %12s %10s\n' "$mack" "$tf" "$tr" "$(awk -v m="$mf" -v n="$mr" 'BEGIN {printf "%.1f", (m > n ? m : n) / 1024}')"
done

echo
echo "$gigabytes GB of blanks from a pipe before examples/flows.in (one run, GNU time -v):"
{ head -c "$((gigabytes * 1000000000))" /dev/zero | tr '\0' ' '; cat examples/flows.in; } |
  /usr/bin/time -v "$bin" -f /dev/stdin -i 3 2>"$tmp/verbose" >"$tmp/out"
awk -F': ' '/Elapsed \(wall clock\)/ {print "  wall " $2} /Maximum resident/ {printf "  peak %.1f MB\n", $2 / 1024}' "$tmp/verbose"
head -2 "$tmp/out" | sed 's/^/  /'
