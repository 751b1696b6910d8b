#!/usr/bin/env bash
# The Slurm recipe of docs/studies.md on a real Slurm cluster of one node, started here: munged,
# slurmctld and slurmd with a configuration of their own in a temporary folder, on free ports.
# The recipe's commands run as the documentation gives them, on a small sweep of several tasks;
# the merged table must equal the one that a single -sweep process writes, byte for byte. Then
# a task that is cancelled while it runs must leave no file and no process behind. Skipped
# (status 77) only where the daemons cannot be installed or started.
#
#   tests/examples/slurm_sweep_test.sh VELMORA SOURCE_DIR
set -euo pipefail
velmora=$(realpath "$1")
source_dir=$(realpath "$2")

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons of this test run as root"
if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "installing slurm-wlm and munge"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends slurm-wlm munge \
    >/dev/null 2>&1 || skip "slurm-wlm and munge could not be installed"
fi

tmp=$(mktemp -d /tmp/velmora-slurm-XXXXXX)
daemons=()
# Stops the daemons that this test started, by their process ids, then removes the folder.
cleanup() {
  local pid k
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do
    for ((k = 0; k < 50; k++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Whether a TCP port is taken on this machine.
port_taken() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -qi "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
  local p
  for ((;;)); do
    p=$((20000 + RANDOM % 20000))
    port_taken "$p" || { echo "$p"; return; }
  done
}

# Reads a daemon's process id from its pid file, once it is there.
pid_of() {
  local k
  for ((k = 0; k < 100; k++)); do
    if [ -s "$1" ]; then cat "$1"; return 0; fi
    sleep 0.1
  done
  return 1
}

# munge with a key and a socket of its own.
head -c 1024 /dev/urandom >"$tmp/munge.key"
chmod 400 "$tmp/munge.key"
munged --force --socket="$tmp/munge.socket" --key-file="$tmp/munge.key" \
  --log-file="$tmp/munged.log" --pid-file="$tmp/munged.pid" --seed-file="$tmp/munged.seed" \
  >/dev/null 2>&1 || skip "munged does not start: $(tail -n 3 "$tmp/munged.log" 2>/dev/null)"
daemons+=("$(pid_of "$tmp/munged.pid")") || skip "munged wrote no pid file"

host=$(hostname -s)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/out"
cat >"$tmp/slurm.conf" <<CONF
ClusterName=velmora-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$tmp/munge.socket
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$tmp/slurm.conf

slurmctld -i >/dev/null 2>&1 || skip "slurmctld does not start: $(tail -n 3 "$tmp/slurmctld.log" 2>/dev/null)"
daemons+=("$(pid_of "$tmp/slurmctld.pid")") || skip "slurmctld wrote no pid file"
slurmd >/dev/null 2>&1 || skip "slurmd does not start: $(tail -n 3 "$tmp/slurmd.log" 2>/dev/null)"
daemons+=("$(pid_of "$tmp/slurmd.pid")") || skip "slurmd wrote no pid file"

# The node takes jobs once slurmd has registered.
ready=0
for ((k = 0; k < 100; k++)); do
  state=$(sinfo -h -N -o %T 2>/dev/null | head -n 1)
  case "$state" in idle*) ready=1; break ;; esac
  sleep 0.2
done
((ready)) || skip "the node does not come up (state '$state'): $(tail -n 3 "$tmp/slurmd.log")"

# Waits until the cluster holds no job, at most _1 seconds.
wait_for_jobs() {
  local k
  for ((k = 0; k < $1 * 5; k++)); do
    [ -z "$(squeue -h -o %i 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  return 1
}

# The recipe: the settings of a small sweep of several tasks, then the commands of the block
# in docs/studies.md that names this test above it, exactly as written there.
recipe=$(awk '/<!-- not run: needs a Slurm cluster; tests\/examples\/slurm_sweep_test.sh/ { on = 1; next } on && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit } inside { print }' "$source_dir/docs/studies.md")
[ -n "$recipe" ] || fail "no Slurm recipe in docs/studies.md"
SEEDS=$(seq 1 4)
export CACHES="0 2 8" POLICIES="0 3" SEEDS ITER=50 TASKS=5 OUT=$tmp/out
export VELMORA=$velmora
cd "$source_dir"
echo "recipe:"
echo "$recipe"
bash -euo pipefail -c "$recipe" || fail "the recipe failed"
wait_for_jobs 120 || fail "the jobs did not finish: $(squeue)"
[ -f "$OUT/sweep.csv" ] || fail "the merge job wrote no table: $(cat "$OUT"/slurm-* 2>/dev/null)"
for ((n = 0; n < TASKS; n++)); do
  [ -f "$OUT/parts/part_$n.csv" ] || fail "task $n wrote no slice"
done
# The tasks wrote nothing to their output files, which the merge removed; the merge's own
# holds its summary.
empty=$(find "$OUT" -name 'slurm-*.out' -empty)
[ -z "$empty" ] || fail "empty output files left: $empty"
compgen -G "$OUT/slurm-merge-*.out" >/dev/null || fail "the merge job's output file is gone"

# The same sweep in one process.
OUT=$tmp/here examples/sweep.sh 2>/dev/null || fail "the one-process sweep failed"
cmp "$tmp/here/sweep.csv" "$OUT/sweep.csv" || fail "the merged table is not the one-process table"
echo "the merged table of $TASKS tasks equals the one-process table ($(wc -l <"$OUT/sweep.csv") lines)"

# A task that is cancelled while it runs: a sweep long enough to be stopped half way. It leaves
# the rows it finished in its partial slice, which the task run again resumes from
# (tests/examples/sweep_script_test.sh checks that), and no process.
SEEDS=$(seq 1 3000)
export SEEDS ITER=2000 TASKS=1 OUT=$tmp/stopped
examples/sweep.sh points >/dev/null
jid=$(sbatch --parsable --output="$OUT/slurm-%j.out" --wrap 'examples/sweep.sh task 0')
for ((k = 0; k < 300; k++)); do
  [ "$(wc -l <"$OUT/parts/part_0.csv.partial" 2>/dev/null || echo 0)" -gt 20 ] && break
  sleep 0.1
done
[ -e "$OUT/parts/part_0.csv.partial" ] || fail "the task to stop did not start its slice"
scancel "$jid"
wait_for_jobs 60 || fail "the cancelled task did not end"
left=$(ls -A "$OUT/parts")
[ "$left" == "part_0.csv.partial" ] || fail "the cancelled task left '$left', not its partial slice"
if pgrep -f "$OUT/points.csv" >/dev/null; then fail "the cancelled task left a process running"; fi
kept=$(($(wc -l <"$OUT/parts/part_0.csv.partial") - 2))
((kept > 0)) || fail "the cancelled task kept no rows"
echo "a cancelled task leaves its partial slice ($kept rows) and no process"
