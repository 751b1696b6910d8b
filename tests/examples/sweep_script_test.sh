#!/usr/bin/env bash
# examples/sweep.sh on this machine, as a new user would try it: lists separated by blanks or
# line ends, the one-process run against the slices of a job array run one by one and merged,
# a merge with missing slices, velmora's error lines reaching the user, a task resumed, and a
# task stopped while it runs.
#
#   tests/examples/sweep_script_test.sh VELMORA SOURCE_DIR
set -euo pipefail
export VELMORA
VELMORA=$(realpath "$1")
sweep=$(realpath "$2")/examples/sweep.sh
tmp=$(mktemp -d /tmp/velmora-sweep-script-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { [ "$1" == "$2" ] || fail "$3: got '$1', expected '$2'"; }

# Lists on several lines, as $(seq ...) writes them.
expect_eq "$(SEEDS="$(seq 1 50)" "$sweep" count)" 1500 "count with SEEDS=\$(seq 1 50)"
expect_eq "$(CACHES=$'0\n4' POLICIES=$'0 3\n5' SEEDS="1" "$sweep" count)" 6 "count over lines"
expect_eq "$(SEEDS="$(seq 1 50)" "$sweep" tasks)" 100 "tasks of 1500 points"
expect_eq "$(SEEDS="1 2" CACHES=0 POLICIES=0 "$sweep" tasks)" 2 "tasks of 2 points"
if TASKS=1001 "$sweep" tasks 2>/dev/null; then fail "TASKS=1001 was accepted"; fi

# The one-process run and the same grid as seven slices, merged.
SEEDS=$(seq 1 5)
export CACHES="0 4" POLICIES="0 3 5" SEEDS ITER=20
OUT=here "$sweep" 2>/dev/null || fail "the one-process run failed"
expect_eq "$(head -n 1 here/sweep.csv | cut -d, -f1-5)" "point,C,cp,rs,run" "the table's header"
expect_eq "$(($(wc -l <here/sweep.csv) - 1))" $((30 * 6)) "rows of 30 points of 6 flows"
expect_eq "$(OUT=array TASKS=7 "$sweep" points 2>/dev/null)" 7 "tasks printed by points"
for n in 0 1 2 3 4 5 6; do OUT=array TASKS=7 "$sweep" task "$n" || fail "task $n failed"; done
OUT=array TASKS=7 "$sweep" merge 2>/dev/null || fail "merge failed"
cmp here/sweep.csv array/sweep.csv || fail "the merged table is not the one-process table"
cmp here/sweep_mean.csv array/sweep_mean.csv || fail "the merged means are not the one-process means"

# Without gnuplot the means are there and the script says why there is no plot.
mkdir nognuplot
for f in /usr/local/bin/* /usr/bin/* /bin/*; do
  name=$(basename "$f")
  [[ $name == gnuplot* ]] || [ -e "nognuplot/$name" ] || ln -s "$f" "nognuplot/$name"
done
rm -f array/sweep.png array/sweep_mean.csv
message=$(PATH=$PWD/nognuplot OUT=array TASKS=7 "$sweep" merge 2>&1) || fail "merge without gnuplot failed"
[[ $message == *"no plot: gnuplot is not installed (Debian package gnuplot-nox)"* ]] ||
  fail "merge without gnuplot did not say so: $message"
cmp here/sweep_mean.csv array/sweep_mean.csv || fail "the means without gnuplot differ"
[ ! -e array/sweep.png ] || fail "a plot without gnuplot"

# Missing slices: named by task index, status 1, no table.
rm array/parts/part_2.csv array/parts/part_6.csv array/sweep.csv
status=0
message=$(OUT=array TASKS=7 "$sweep" merge 2>&1) || status=$?
expect_eq "$status" 1 "merge with missing slices"
[[ $message == *"2 of 7 tasks have no slice in array/parts: 2,6"* ]] ||
  fail "merge did not name the missing tasks: $message"
[[ $message == *"--array=2,6"* ]] || fail "merge did not give the array to run again: $message"
[ ! -e array/sweep.csv ] || fail "merge with missing slices wrote a table"

# velmora's error lines reach the user, on the one machine and in a task.
status=0
message=$(OPTIONS="-cs 5" OUT=bad "$sweep" 2>&1) || status=$?
[[ $message == *"Error: invalid Cache Sharing value =5"* ]] || fail "no error line: $message"
expect_eq "$status" 1 "a refused sweep"
status=0
message=$(OPTIONS="-cs 5" OUT=bad "$sweep" points 2>&1) || status=$?
[[ $message == *"Error: invalid Cache Sharing value =5"* ]] || fail "no error line: $message"
expect_eq "$status" 1 "a refused points step"
status=0
message=$(FLOWS=/nonexistent OUT=array TASKS=7 "$sweep" task 0 2>&1) || status=$?
expect_eq "$message" "Error: unable to open file /nonexistent" "a task's error line"
expect_eq "$status" 2 "a task's status"

# A task run again after it stopped: it resumes from the points its partial slice holds (here
# its provenance, header and first 10 rows, the last point's rows cut short) and writes the slice that
# ran through; run again over its complete slice, it leaves it as it is.
head -n 12 array/parts/part_3.csv >array/parts/part_3.csv.partial
cp array/parts/part_3.csv whole_part_3.csv
rm array/parts/part_3.csv
OUT=array TASKS=7 "$sweep" task 3 || fail "the resumed task failed"
cmp whole_part_3.csv array/parts/part_3.csv || fail "the resumed slice is not the whole slice"
[ ! -e array/parts/part_3.csv.partial ] || fail "the resumed task left its partial slice"
OUT=array TASKS=7 "$sweep" task 3 || fail "the task over its complete slice failed"
cmp <(tail -n +2 whole_part_3.csv) <(tail -n +2 array/parts/part_3.csv) ||
  fail "the task over its complete slice changed it"

# A task stopped while it runs: its partial slice, no complete one, no process.
SEEDS=$(seq 1 4000)
export SEEDS ITER=2000
OUT=stop TASKS=1 "$sweep" points >/dev/null 2>&1
OUT=stop TASKS=1 "$sweep" task 0 &
pid=$!
for ((k = 0; k < 300; k++)); do
  [ -e stop/parts/part_0.csv.partial ] && break
  sleep 0.1
done
[ -e stop/parts/part_0.csv.partial ] || fail "the task to stop did not start"
kill -TERM "$pid"
wait "$pid" || true
left=$(ls -A stop/parts)
expect_eq "$left" "part_0.csv.partial" "files left by a stopped task"
if kill -0 "$pid" 2>/dev/null; then fail "the stopped task is still running"; fi
if pgrep -f "$tmp/stop/points.csv" >/dev/null || pgrep -f "stop/points.csv" >/dev/null; then
  fail "the stopped task left a process"
fi

((failures == 0)) || exit 1
echo "sweep.sh: all checks passed"
