#!/usr/bin/env bash
# A parameter sweep: cache sizes x cache policies x seeds. The grid's points go to one points
# file, and velmora -sweep evaluates them all, in one process on every core of this machine or
# as the tasks of a Slurm job array, each task a contiguous slice of the points. Then one table
# of all rows and the mean CF per cache size and policy with its 95% confidence interval, drawn
# by plot_sweep.gp.
#
#   examples/sweep.sh            write the points, evaluate them here, aggregate and plot
#   examples/sweep.sh count      print the number of grid points
#   examples/sweep.sh points     write OUT/points.csv, check every point, print the number of tasks
#   examples/sweep.sh tasks      print the number of tasks of a job array
#   examples/sweep.sh task N     evaluate slice N (0 .. tasks-1) into OUT/parts/, one array task;
#                                a task stopped before its end resumes where it stopped
#   examples/sweep.sh merge      join the slices, aggregate, and plot if gnuplot is there; remove
#                                the array tasks' empty slurm-JOB_TASK.out files in OUT
#
# Settings come from the environment (defaults in brackets). Every list may be separated by
# blanks or new lines, so SEEDS="$(seq 1 50)" is fifty seeds.
#   VELMORA   the program [build/velmora beside this folder]
#   FLOWS     the flow file [examples/flows.in]
#   CACHES    cache sizes, -C ["0 1 2 4 8 16"]
#   POLICIES  cache policies, -cp ["0 3 4 5 6"]
#   SEEDS     random seeds, -rs ["1 2 3 4 5 6 7 8"]
#   ITER      recovery iterations, -i [100]
#   RUNS      runs per point, -r [1]
#   OPTIONS   further options for every point ["-cs 1"]
#   OUT       output folder [sweep]
#   JOBS      worker processes on this machine, velmora's -j [0: one per core]
#   TASKS     tasks of a job array [the number of points, at most 100]; at most 1000
#   PLOT      the plot's file name in OUT; .png, .pdf or .svg gives its format [sweep.png]
#
# In OUT: points.csv holds the grid (columns C, cp, rs), sweep.csv every row under one header
# (the velmora columns behind point, C, cp and rs), sweep_mean.csv one row per cache size and
# policy, and the plot (PLOT), captioned with the flow file and the options of the sweep; a job
# array's tasks write parts/part_<task>.csv, each starting with a comment line of its provenance
# (and parts/part_<task>.csv.partial while a task runs, or after it was stopped).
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
JOBS=${JOBS:-0}
PLOT=${PLOT:-sweep.png}

die() {
  echo "sweep.sh: $*" >&2
  exit 2
}

# A list of words separated by blanks, tabs or new lines.
words() {
  local -n into=$1
  read -r -d '' -a into <<<"$2" || true
  ((${#into[@]} > 0)) || die "the list of $3 is empty"
}
caches=() policies=() seeds=()
words caches "$CACHES" "cache sizes (CACHES)"
words policies "$POLICIES" "cache policies (POLICIES)"
words seeds "$SEEDS" "seeds (SEEDS)"
# The flow file may hold blanks: it is its own word.
options=()
read -r -d '' -a options <<<"$OPTIONS" || true
options+=(-f "$FLOWS" -i "$ITER" -r "$RUNS")
points=$((${#caches[@]} * ${#policies[@]} * ${#seeds[@]}))

TASKS=${TASKS:-$((points < 100 ? points : 100))}
if ! [[ $TASKS =~ ^[0-9]+$ ]] || ((TASKS < 1 || TASKS > 1000)); then
  die "TASKS must be 1 to 1000 (a job array of at most 1000 tasks), not '$TASKS'"
fi
((TASKS <= points)) || TASKS=$points

# The grid, one point per row: seeds vary fastest, then policies, then cache sizes.
write_points() {
  mkdir -p "$OUT"
  local tmp="$OUT/points.csv.tmp.$$"
  {
    echo "C,cp,rs"
    for c in "${caches[@]}"; do
      for cp in "${policies[@]}"; do
        for s in "${seeds[@]}"; do echo "$c,$cp,$s"; done
      done
    done
  } >"$tmp"
  mv "$tmp" "$OUT/points.csv"
}

# velmora over the points file with every point's options; its error lines go to standard
# error, so that they reach the user also where standard output is read by a script.
velmora_sweep() {
  "$VELMORA" -sweep "$OUT/points.csv" "${options[@]}" "$@"
}

# Checks every point (and the options) without evaluating any: the slice 0:0.
check_points() {
  local check="$OUT/.check.$$.csv"
  velmora_sweep -points 0:0 -csv "$check" >&2 || {
    local status=$?
    rm -f "$check"
    echo "sweep.sh: velmora refused the sweep (status $status)" >&2
    exit 1
  }
  rm -f "$check"
}

# Slice N of the points: rows N * points / TASKS up to (N + 1) * points / TASKS.
slice() { echo "$(($1 * points / TASKS)):$((($1 + 1) * points / TASKS))"; }

run_task() {
  local n=$1
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n >= TASKS)); then die "no task $n (there are $TASKS)"; fi
  [ -f "$OUT/points.csv" ] || die "no $OUT/points.csv: run 'sweep.sh points' first"
  local rows
  rows=$(($(wc -l <"$OUT/points.csv") - 1))
  ((rows == points)) || die "$OUT/points.csv holds $rows points, the grid $points: run 'sweep.sh points' again"
  mkdir -p "$OUT/parts"
  # velmora writes the part under its partial name, part_N.csv.partial, and renames it when it
  # is complete; a task that is stopped (cancelled, its time limit) leaves the points it finished
  # there, and the task run again resumes from them (-resume 1), after checking by the part's
  # provenance (-csvprov 1) that the program, the files and the options are the same. exec
  # leaves no shell behind that a stop would not reach.
  exec "$VELMORA" -sweep "$OUT/points.csv" "${options[@]}" -points "$(slice "$n")" \
    -j "${SLURM_CPUS_PER_TASK:-1}" -csvprov 1 -resume 1 -csv "$OUT/parts/part_$n.csv"
}

# The CF of a run is the mean over its flows; each cache size and policy gets the mean of its
# runs (all seeds), the sample standard deviation and Student's t 95% interval of the mean.
aggregate() {
  local merged="$OUT/sweep.csv"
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
      run = $col["point"] SUBSEP $col["run"]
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
    local caption
    caption="flows $(basename "$FLOWS"); -C $(IFS=,; echo "${caches[*]}");"
    caption+=" -cp $(IFS=,; echo "${policies[*]}"); -rs $(IFS=,; echo "${seeds[*]}");"
    caption+=" -i $ITER -r $RUNS $OPTIONS"
    caption=${caption//\'/}
    gnuplot -e "datafile='$OUT/sweep_mean.csv'; outfile='$OUT/$PLOT'; caption='$caption'" \
      "$here/plot_sweep.gp"
    echo "sweep.sh: plot in $OUT/$PLOT" >&2
  else
    echo "sweep.sh: no plot: gnuplot is not installed (Debian package gnuplot-nox)" >&2
  fi
}

# The slices of all tasks, in task order, under the first slice's header, without their
# provenance lines; the merged table is the one that a single process over all points writes.
merge() {
  local missing=() n
  for ((n = 0; n < TASKS; n++)); do
    [ -f "$OUT/parts/part_$n.csv" ] || missing+=("$n")
  done
  if ((${#missing[@]} > 0)); then
    local list
    list=$(IFS=,; echo "${missing[*]}")
    echo "sweep.sh: ${#missing[@]} of $TASKS tasks have no slice in $OUT/parts: $list" >&2
    echo "sweep.sh: run them again (sbatch --array=$list ...), then merge again" >&2
    exit 1
  fi
  local merged="$OUT/sweep.csv" tmp="$OUT/sweep.csv.tmp.$$"
  trap 'rm -f "$tmp"' EXIT
  {
    tail -n +2 "$OUT/parts/part_0.csv"
    for ((n = 1; n < TASKS; n++)); do tail -n +3 "$OUT/parts/part_$n.csv"; done
  } >"$tmp"
  mv "$tmp" "$merged"
  trap - EXIT
  # Slurm opens every array task's output file (slurm-JOB_TASK.out), most of which stay empty:
  # those go, the ones that hold a message stay.
  find "$OUT" -maxdepth 1 -name 'slurm-*_*.out' -type f -empty -delete
  aggregate
}

# All points here: one velmora process on JOBS workers. A stop of the script stops velmora too,
# which then leaves no results file behind.
run_here() {
  [ -x "$VELMORA" ] || die "no program at $VELMORA (set VELMORA)"
  write_points
  velmora_sweep -j "$JOBS" -csv "$OUT/sweep.csv" &
  local pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid"; exit 143' TERM INT HUP
  local status=0
  wait "$pid" || status=$?
  trap - TERM INT HUP
  if ((status != 0)); then
    echo "sweep.sh: velmora ended with status $status" >&2
    exit 1
  fi
  aggregate
}

case "${1:-all}" in
  count) echo "$points" ;;
  tasks) echo "$TASKS" ;;
  points)
    [ -x "$VELMORA" ] || die "no program at $VELMORA (set VELMORA)"
    write_points
    check_points
    rm -rf "$OUT/parts"
    mkdir -p "$OUT/parts"
    echo "$TASKS"
    ;;
  task) run_task "${2:?usage: sweep.sh task N}" ;;
  merge) merge ;;
  all) run_here ;;
  *)
    echo "usage: sweep.sh [count | points | tasks | task N | merge]" >&2
    exit 2
    ;;
esac
