#!/usr/bin/env bash
# Times velmora.run(flows, C=4, cs=1, r=1000) on examples/flows.in against the program's own time
# for the same job: with -json and -csv to files, and without results files (text only); each
# Python call in a fresh interpreter, with the cost of importing the module timed apart. Paired:
# the jobs take turns in every repetition. Prints the median wall times and the peak resident
# memory (GNU time, /usr/bin/time). Usage: bench/python_run.sh [repetitions]
#
# VELMORA_BUILD names the build folder (default build): its program and its Python package
# (BUILD/python). BASE_BUILD, when set, names a second build whose run() is timed beside it, so
# that two builds are compared side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMORA_BUILD:-build}
base=${BASE_BUILD:-}
reps=${1:-7}
python=${PYTHON:-/usr/bin/python3}
[ -x "$build/velmora" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }
flows=$PWD/examples/flows.in
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The call's own time is printed by the interpreter; the process's wall time and peak memory are
# measured around it.
call="import time, velmora; t = time.perf_counter(); velmora.run('$flows', C=4, cs=1, r=1000); print(time.perf_counter() - t)"
imports="import numpy, pandas"

# Appends "seconds kilobytes" of one command to the file $1, and what it prints to $1.out.
once() {
  local out=$1 start end m
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$scratch/mem" "$@" >>"$out.out"
  end=$EPOCHREALTIME
  read -r m <"$scratch/mem"
  awk -v a="$start" -v b="$end" -v m="$m" 'BEGIN {print b - a, m}' >>"$out"
}

# "median_seconds peak_megabytes" of the lines of file $1.
summary() {
  sort -g "$1" | awk '{t[NR] = $1; if ($2 > m) m = $2} END {printf "%.3f %.1f", t[int((NR + 1) / 2)], m / 1024}'
}

jobs=(files text python call imports numpy)
[ -n "$base" ] && jobs+=(base basecall)
for ((r = 0; r < reps; r++)); do
  once "$scratch/files" "$build/velmora" -f "$flows" -C 4 -cs 1 -r 1000 \
    -json "$scratch/r.json" -csv "$scratch/r.csv"
  once "$scratch/text" "$build/velmora" -f "$flows" -C 4 -cs 1 -r 1000
  once "$scratch/python" env PYTHONPATH="$build/python" "$python" -c "$call"
  once "$scratch/imports" env PYTHONPATH="$build/python" "$python" -c "import velmora"
  once "$scratch/numpy" "$python" -c "$imports"
  [ -n "$base" ] && once "$scratch/base" env PYTHONPATH="$base/python" "$python" -c "$call"
done

awk '{print $1, 0}' "$scratch/python.out" >"$scratch/call"
[ -n "$base" ] && awk '{print $1, 0}' "$scratch/base.out" >"$scratch/basecall"
printf '%-44s %9s %9s\n' "job (median of $reps)" seconds "peak MB"
label() {
  case $1 in
    files) echo "program, -json and -csv to files" ;;
    text) echo "program, text report only" ;;
    python) echo "python -c run() ($build)" ;;
    call) echo "  the run() call within it" ;;
    imports) echo "python -c 'import velmora'" ;;
    numpy) echo "python -c 'import numpy, pandas'" ;;
    base) echo "python -c run() ($base)" ;;
    basecall) echo "  the run() call within it" ;;
  esac
}
for j in "${jobs[@]}"; do
  read -r t m <<<"$(summary "$scratch/$j")"
  printf '%-44s %9s %9s\n' "$(label "$j")" "$t" "$m"
done
read -r tp _ <<<"$(summary "$scratch/call")"
read -r tf _ <<<"$(summary "$scratch/files")"
awk -v p="$tp" -v f="$tf" 'BEGIN {printf "run() call / program with files: %.2f\n", p / f}'
