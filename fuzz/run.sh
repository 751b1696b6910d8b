#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them for a bounded time, all at once, one
# process per target.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# TARGET: flow_file, arguments (the whole program on a flow file, on a command line),
# flow_reader, options (the flow file reader alone, the option parser alone), differential (the
# fast evaluation against the literal model); default: all five. Each target starts from its seed
# corpus in fuzz/corpus/TARGET and keeps what it learns in build-fuzz/corpus/TARGET, so that
# longer runs by hand build on each other. A finding (crash, sanitizer report, unsound end of an
# invocation, disagreement of the two evaluations, timeout, memory limit) stops the target, leaves
# the input in build-fuzz/findings/ and makes this script fail. A finding is fixed, then its input
# goes into fuzz/corpus/TARGET, which the test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(flow_file arguments flow_reader options differential)

for t in "${targets[@]}"; do
  case "$t" in
    flow_file | arguments | flow_reader | options | differential) ;;
    *) echo "unknown target: $t" >&2; exit 2 ;;
  esac
done

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF > /dev/null
cmake --build build-fuzz -j"$(nproc 2>/dev/null || echo 2)" --target \
  "${targets[@]/%/_fuzzer}"

mkdir -p build-fuzz/findings

# Runs target $1 for the given time; its output goes to build-fuzz/findings/TARGET.log.
run_target() {
  local t=$1 max_len dict asan=detect_leaks=1
  local quick=quarantine_size_mb=16:max_malloc_fill_size=0:malloc_context_size=0
  case "$t" in
    flow_file) max_len=8192 dict=flow_file ;;
    arguments) max_len=1024 dict=arguments ;;
    # The parts alone run many thousand inputs a second: a smaller quarantine of freed memory,
    # no filling of new allocations and no stack kept per allocation keep the sanitizers' share
    # of that small (a finding's input replayed without these options shows the full report).
    flow_reader) max_len=2048 dict=flow_reader asan=$asan:$quick ;;
    options) max_len=1024 dict=arguments asan=$asan:$quick ;;
    differential) max_len=2048 dict=flow_file ;;
  esac
  mkdir -p "build-fuzz/corpus/$t"
  # The inputs name results files (-o, -csv, -svg, -json) by relative paths such as "-": the
  # target runs in a scratch folder of the build, so that what it writes stays there.
  local work="build-fuzz/work/$t"
  mkdir -p "$work"
  (cd "$work" && ASAN_OPTIONS=$asan exec "$root/build-fuzz/fuzz/${t}_fuzzer" \
    -max_total_time="$seconds" -timeout=15 -rss_limit_mb=3072 -max_len="$max_len" \
    -dict="$root/fuzz/$dict.dict" -print_final_stats=1 \
    -artifact_prefix="$root/build-fuzz/findings/$t-" \
    "$root/build-fuzz/corpus/$t" "$root/fuzz/corpus/$t") > "build-fuzz/findings/$t.log" 2>&1
}

echo "fuzzing ${targets[*]} for ${seconds} s, at once"
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done

status=0
for k in "${!targets[@]}"; do
  t=${targets[$k]}
  log="build-fuzz/findings/$t.log"
  if wait "${pids[$k]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    edges_at_start=$(grep -m1 -E 'INITED' "$log" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*ft: \([0-9]*\).*corp: \([^ ]*\).*/\1 edges, \2 features, corpus \3/p')
    echo "$t: $runs inputs ($rate/s), $cov (at start: ${edges_at_start:-?} edges), no finding"
  else
    status=1
    echo "$t: FINDING (log: $log)"
    grep -E 'velmora fuzz finding|runtime error|ERROR: |SUMMARY' -A4 "$log" | grep -v '^    #' |
      head -20 || true
    ls build-fuzz/findings/"$t"-* 2>/dev/null || true
  fi
done
exit $status
