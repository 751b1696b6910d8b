#!/usr/bin/env bash
# Checks that two builds write the same bytes: every output (the text report on standard output,
# -o, -json, -csv, -svg, -senscsv, JSON Lines on standard output, sweeps at -j 1 and -j 4) of a
# table of option sets on the benchmark workloads and the example flow file. Each build runs in
# a directory of its own with the same relative output names and the same absolute input path,
# so that even the JSON options record must match. Prints one line per case and ends with the
# count of cases that differ (exit status 1 when any does).
#
#   bench/same_outputs.sh OTHER_BUILD [THIS_BUILD]   (THIS_BUILD: build/velmora)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/same_outputs.sh OTHER_BUILD [THIS_BUILD]"; exit 2; }
other=$(realpath "$1")
this=$(realpath "${2:-build/velmora}")
root=$(pwd)
tmp=$(mktemp -d /tmp/velmora-same-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
heavy="-i 1000 -C 4 -cs 1 -ear 1 -fai 10 -rtx 1"

# label|flow file|options (the outputs are named by the options, in the run's directory)
cases=(
  "heavy text|bench/heavy.in|$heavy"
  "heavy json csv svg -o|bench/heavy.in|$heavy -json out.json -csv out.csv -svg out.svg -o out.txt"
  "heavy json -|bench/heavy.in|$heavy -json -"
  "heavy -j 4 json|bench/heavy.in|$heavy -j 4 -json out.json -csv out.csv"
  "heavy sens|bench/heavy_subset.in|$heavy -sens 1 -json out.json -senscsv sens.csv"
  "mixed -r 10|bench/mixed.in|-r 10 -json out.json -csv out.csv -o out.txt"
  "mixed -r 10 -j 4|bench/mixed.in|-r 10 -j 4 -json out.json -csv out.csv"
  "mixed -mo 1 -sim|bench/mixed.in|-r 4 -mo 1 -sim 200 -json out.json -o out.txt"
  "mixed -ci|bench/mixed.in|-r 30 -ci 0.5 -json out.json"
  "many runs|bench/many_runs.in|-r 200 -mo 1 -json out.json -csv out.csv"
  "heavy single long|bench/heavy_single.in|-i 9999 -C 4 -cs 1 -ear 1 -fai 9999 -rtx 1 -json out.json"
  "flows policies|examples/flows.in|-i 100 -C 3 -cp 7 -cs 2 -r 3 -th 2 -cc 1 -json out.json -csv out.csv -svg out.svg"
  "flows sens sim|examples/flows.in|-i 100 -C 2 -cs 1 -sens 1 -sim 100 -json out.json -senscsv sens.csv"
  "flows ref|examples/flows.in|-i 50 -C 2 -ref 1 -json out.json -o out.txt"
)

# The points of the sweeps: cache sizes, policies and seeds.
{
  echo "C,cp,rs"
  for c in 0 2 4; do for cp in 0 3 5; do for s in 1 2 3 4 5 6; do echo "$c,$cp,$s"; done; done; done
} >"$tmp/points.csv"
sweeps=(
  "sweep csv -j 1|examples/flows.in|-i 100 -cs 1 -csv out.csv -j 1"
  "sweep csv -j 4|examples/flows.in|-i 100 -cs 1 -csv out.csv -j 4"
  "sweep json -j 4|examples/flows.in|-i 100 -cs 1 -json out.json -j 4"
)

differ=0
# compare LABEL FLOWS OPTIONS [SWEEP]
compare() {
  local label=$1 flows=$2 opts=$3 sweep=${4:-}
  local b
  for b in a b; do
    rm -rf "$tmp/$b"
    mkdir "$tmp/$b"
  done
  local bin dir
  for b in a b; do
    [ "$b" = a ] && bin=$this || bin=$other
    dir=$tmp/$b
    # shellcheck disable=SC2086
    (cd "$dir" && "$bin" ${sweep:+-sweep "$tmp/points.csv"} -f "$root/$flows" $opts \
      >stdout.txt 2>stderr.txt; echo "$?" >status.txt)
  done
  if diff -r "$tmp/a" "$tmp/b" >/dev/null; then
    printf '%-24s same (%s)\n' "$label" "$(cd "$tmp/a" && ls | tr '\n' ' ')"
  else
    printf '%-24s DIFFERENT: %s\n' "$label" "$(diff -rq "$tmp/a" "$tmp/b" | tr '\n' ' ')"
    differ=$((differ + 1))
  fi
}

for c in "${cases[@]}"; do
  IFS='|' read -r label flows opts <<<"$c"
  compare "$label" "$flows" "$opts"
done
for c in "${sweeps[@]}"; do
  IFS='|' read -r label flows opts <<<"$c"
  compare "$label" "$flows" "$opts" sweep
done
echo "cases that differ: $differ"
[ "$differ" -eq 0 ]
