#!/usr/bin/env bash
# A parameter sweep: cache sizes x cache policies x seeds, one velmora invocation per grid point,
# each writing its CSV rows (-csv); then one table of all rows and the mean CF per cache size and
# policy with its 95% confidence interval, drawn by plot_sweep.gp.
#
#   examples/sweep.sh              run every grid point here with GNU parallel, then merge
#   examples/sweep.sh count        print the number of grid points
#   examples/sweep.sh task N       run grid point N (0 .. count-1) only, e.g. one job array task
#   examples/sweep.sh merge        merge the points' rows, aggregate, and plot if gnuplot is there
#
# Settings come from the environment (defaults in brackets):
#   VELMORA   the program [build/velmora beside this folder]
#   FLOWS     the flow file [examples/flows.in]
#   CACHES    cache sizes, -C ["0 1 2 4 8 16"]
#   POLICIES  cache policies, -cp ["0 3 4 5 6"]
#   SEEDS     random seeds, -rs ["1 2 3 4 5 6 7 8"]
#   ITER      recovery iterations, -i [100]
#   RUNS      runs per invocation, -r [1]
#   OPTIONS   further options for every invocation ["-cs 1"]
#   OUT       output folder [sweep]
#   JOBS      parallel invocations at once, GNU parallel's -j [100%: one per core]
#   PLOT      the plot's file name in OUT; .png, .pdf or .svg gives its format [sweep.png]
#
# In OUT: parts/ holds one CSV per grid point, sweep.csv all rows under one header (the velmora
# columns after C, cp and seed), sweep_mean.csv one row per cache size and policy, and the plot
# (PLOT), captioned with the flow file and the options of the sweep.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
VELMORA=${VELMORA:-$here/../build/velmora}
FLOWS=${FLOWS:-$here/flows.in}
CACHES=${CACHES:-"0 1 2 4 8 16"}
POLICIES=${POLICIES:-"0 3 4 5 6"}
SEEDS=${SEEDS:-"1 2 3 4 5 6 7 8"}
ITER=${ITER:-100}
RUNS=${RUNS:-1}
OPTIONS=${OPTIONS:-"-cs 1"}
OUT=${OUT:-sweep}
JOBS=${JOBS:-100%}
PLOT=${PLOT:-sweep.png}

# The tasks that GNU parallel starts read the same settings.
export VELMORA FLOWS CACHES POLICIES SEEDS ITER RUNS OPTIONS OUT

read -r -a caches <<<"$CACHES"
read -r -a policies <<<"$POLICIES"
read -r -a seeds <<<"$SEEDS"
points=$((${#caches[@]} * ${#policies[@]} * ${#seeds[@]}))

part_name() { echo "$OUT/parts/C$1_cp$2_rs$3.csv"; }

# Grid point N: seeds vary fastest, then policies, then cache sizes.
run_task() {
  local n=$1
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n >= points)); then
    echo "sweep.sh: no grid point $n (there are $points)" >&2
    exit 2
  fi
  local ns=${#seeds[@]} np=${#policies[@]}
  local seed=${seeds[$((n % ns))]}
  local cp=${policies[$((n / ns % np))]}
  local c=${caches[$((n / ns / np))]}
  local part tmp
  part=$(part_name "$c" "$cp" "$seed")
  tmp="$part.tmp.$$"
  mkdir -p "$OUT/parts"
  # The text report is not needed; the CSV rows get the grid point's parameters in front. The
  # part appears only when complete, so a task that was stopped leaves nothing to merge.
  # shellcheck disable=SC2086  # OPTIONS holds several words
  "$VELMORA" -f "$FLOWS" -C "$c" -cp "$cp" -rs "$seed" -i "$ITER" -r "$RUNS" $OPTIONS \
    -csv "$tmp" >/dev/null
  [ -s "$tmp" ] || { echo "sweep.sh: velmora wrote no rows for point $n" >&2; exit 1; }
  awk -v p="$c,$cp,$seed" 'NR == 1 { print "C,cp,seed," $0; next } { print p "," $0 }' "$tmp" \
    >"$part"
  rm -f "$tmp"
}

merge() {
  local merged="$OUT/sweep.csv" missing=0 first=1
  : >"$merged.tmp"
  for c in "${caches[@]}"; do
    for cp in "${policies[@]}"; do
      for seed in "${seeds[@]}"; do
        local part
        part=$(part_name "$c" "$cp" "$seed")
        if [ ! -s "$part" ]; then
          echo "sweep.sh: missing $part" >&2
          missing=$((missing + 1))
          continue
        fi
        if ((first)); then cat "$part"; first=0; else tail -n +2 "$part"; fi
      done
    done
  done >>"$merged.tmp"
  mv "$merged.tmp" "$merged"
  if ((missing > 0)); then
    echo "sweep.sh: $missing of $points grid points missing; run their tasks again" >&2
    exit 1
  fi

  # The CF of a run is the mean over its flows; each cache size and policy gets the mean of its
  # runs (all seeds), the sample standard deviation and Student's t 95% interval of the mean.
  awk -F, '
    function t975(df,   z, z3, z5, z7) {
      if (df <= 30) return T[df]
      z = 1.959963984540054; z3 = z * z * z; z5 = z3 * z * z; z7 = z5 * z * z
      return z + (z3 + z) / (4 * df) + (5 * z5 + 16 * z3 + 3 * z) / (96 * df * df) \
               + (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * df * df * df)
    }
    BEGIN {
      split("12.7062047 4.3026527 3.1824463 2.7764451 2.5705818 2.4469119 2.3646243 " \
            "2.3060041 2.2621572 2.2281389 2.2009852 2.1788128 2.1603687 2.1447867 " \
            "2.1314495 2.1199053 2.1098156 2.1009220 2.0930240 2.0859634 2.0796138 " \
            "2.0738731 2.0686576 2.0638986 2.0595386 2.0555294 2.0518305 2.0484071 " \
            "2.0452296 2.0422725", T, " ")
    }
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    {
      run = $col["C"] SUBSEP $col["cp"] SUBSEP $col["seed"] SUBSEP $col["run"]
      if (!(run in sum)) { order[++nruns] = run; point[run] = $col["cp"] SUBSEP $col["C"] }
      sum[run] += $col["CF"]; flows[run]++
    }
    END {
      for (k = 1; k <= nruns; k++) {
        r = order[k]; p = point[r]; cf[r] = sum[r] / flows[r]
        if (!(p in n)) pts[++npts] = p
        n[p]++; s[p] += cf[r]
      }
      for (k = 1; k <= nruns; k++) {
        r = order[k]; p = point[r]
        ss[p] += (cf[r] - s[p] / n[p]) ^ 2
      }
      print "cp,C,runs,CF_mean,CF_sd,ci_low,ci_high"
      for (k = 1; k <= npts; k++) {
        p = pts[k]; m = s[p] / n[p]; sd = 0; h = 0
        if (n[p] > 1) {
          sd = sqrt(ss[p] / (n[p] - 1))
          h = t975(n[p] - 1) * sd / sqrt(n[p])
        }
        split(p, key, SUBSEP)
        printf "%s,%s,%d,%.10g,%.10g,%.10g,%.10g\n", key[1], key[2], n[p], m, sd, m - h, m + h
      }
    }' "$merged" | { read -r header; echo "$header"; sort -t, -k1,1n -k2,2n; } >"$OUT/sweep_mean.csv"

  echo "sweep.sh: $(($(wc -l <"$merged") - 1)) rows in $merged, means in $OUT/sweep_mean.csv" >&2
  if command -v gnuplot >/dev/null; then
    # Single quotes would end gnuplot's strings; the caption goes without them.
    local caption="flows $(basename "$FLOWS"); -C ${CACHES// /,}; -cp ${POLICIES// /,};"
    caption+=" -rs ${SEEDS// /,}; -i $ITER -r $RUNS $OPTIONS"
    caption=${caption//\'/}
    gnuplot -e "datafile='$OUT/sweep_mean.csv'; outfile='$OUT/$PLOT'; caption='$caption'" \
      "$here/plot_sweep.gp"
    echo "sweep.sh: plot in $OUT/$PLOT" >&2
  fi
}

case "${1:-all}" in
  count) echo "$points" ;;
  task) run_task "${2:?usage: sweep.sh task N}" ;;
  merge) merge ;;
  all)
    [ -x "$VELMORA" ] || { echo "sweep.sh: no program at $VELMORA (set VELMORA)" >&2; exit 2; }
    mkdir -p "$OUT/parts"
    # Each job is this script's own task mode, so that a job array runs exactly the same work.
    seq 0 $((points - 1)) | parallel --will-cite --halt now,fail=1 -j "$JOBS" "$0" task {}
    merge
    ;;
  *)
    echo "usage: sweep.sh [count | task N | merge]" >&2
    exit 2
    ;;
esac
