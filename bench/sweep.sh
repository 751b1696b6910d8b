#!/usr/bin/env bash
# A study of 10,000 points of examples/flows.in at -i 100 (5 cache sizes x 4 policies x 500
# seeds, -cs 1), side by side in one run: as 10,000 separate invocations, each writing its own
# CSV file (started one after another by xargs, so that no shell loop is timed), and as one
# -sweep process on one worker; then the same sweep on every core (-j 0). Prints the median of
# each figure over the repetitions, the ratio of the CPU times, and checks that the sweep's rows
# are the invocations' rows. Needs GNU time (/usr/bin/time).
#
#   bench/sweep.sh [repetitions]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${VELMORA:-build/velmora}")
reps=${1:-3}
[ -x "$bin" ] || { echo "build first: cmake -S . -B build && cmake --build build -j4"; exit 1; }
flows=$(realpath examples/flows.in)
tmp=$(mktemp -d /tmp/velmora-bench-sweep-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The points, and the same points as command lines for xargs, one invocation a line.
{
  echo "C,cp,rs"
  for c in 0 1 2 4 8; do
    for cp in 0 3 4 5; do
      for s in $(seq 1 500); do echo "$c,$cp,$s"; done
    done
  done
} >"$tmp/points.csv"
awk -F, -v flows="$flows" -v dir="$tmp/parts" 'NR > 1 {
  printf "-f %s -i 100 -cs 1 -C %s -cp %s -rs %s -csv %s/%d.csv\n", flows, $1, $2, $3, dir, NR - 2
}' "$tmp/points.csv" >"$tmp/invocations.txt"
points=$(($(wc -l <"$tmp/points.csv") - 1))

# Prints "wall user sys" seconds of one command.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$@" >/dev/null
  cat "$tmp/time"
}
separate() {
  rm -rf "$tmp/parts"
  mkdir "$tmp/parts"
  timed xargs -a "$tmp/invocations.txt" -L 1 "$bin"
}
sweep() { timed "$bin" -sweep "$tmp/points.csv" -f "$flows" -i 100 -cs 1 -csv "$tmp/sweep.csv" -j "$1"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

sw=() su=() ss=() pw=() pu=() ps=() aw=() au=() as=()
for ((r = 0; r < reps; r++)); do
  read -r w u s < <(separate)
  sw+=("$w") su+=("$u") ss+=("$s")
  read -r w u s < <(sweep 1)
  pw+=("$w") pu+=("$u") ps+=("$s")
  read -r w u s < <(sweep 0)
  aw+=("$w") au+=("$u") as+=("$s")
done

# The sweep's rows are the invocations' rows behind the point's index and values.
awk -F, -v dir="$tmp/parts" 'NR > 1 {
  n = NR - 2; f = dir "/" n ".csv"; first = 1
  while ((getline line < f) > 0) { if (!first) print n "," $0 "," line; first = 0 }
  close(f)
}' "$tmp/points.csv" >"$tmp/expected.csv"
cmp -s "$tmp/expected.csv" <(tail -n +2 "$tmp/sweep.csv") && same=yes || same=NO

# The median over the repetitions of user + sys.
cpu() {
  local -n u=$1 s=$2
  for ((k = 0; k < ${#u[@]}; k++)); do awk -v a="${u[k]}" -v b="${s[k]}" 'BEGIN {print a + b}'; done | median
}
row() {
  local -n W=$2 U=$3 S=$4
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$(printf '%s\n' "${W[@]}" | median)" \
    "$(printf '%s\n' "${U[@]}" | median)" "$(printf '%s\n' "${S[@]}" | median)" "$5"
}
cs=$(cpu su ss) cp=$(cpu pu ps) ca=$(cpu au as)
echo "$points points of examples/flows.in at -i 100 -cs 1, median of $reps, $(nproc) cores"
echo
echo "| | wall s | user s | sys s | CPU s |"
echo "|---|---|---|---|---|"
row "$points separate invocations" sw su ss "$cs"
row "one -sweep process, -j 1" pw pu ps "$cp"
row "one -sweep process, -j 0" aw au as "$ca"
echo
awk -v a="$cs" -v b="$cp" 'BEGIN {printf "CPU time, separate invocations / -sweep -j 1: %.1f\n", a / b}'
awk -v n="$points" -v a="$cs" -v b="$cp" 'BEGIN {printf "CPU per point: %.3f ms separate, %.3f ms in the sweep\n", 1000 * a / n, 1000 * b / n}'
echo "rows of the sweep equal to those of the separate invocations: $same"
