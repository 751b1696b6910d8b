#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     TARGET: flow_file, arguments (default: both)
#
# Each target starts from its seed corpus in fuzz/corpus/TARGET and keeps what it learns in
# build-fuzz/corpus/TARGET, so that longer runs by hand build on each other. A finding (crash,
# sanitizer report, unsound end of an invocation, timeout, memory limit) stops the target, leaves
# the input in build-fuzz/findings/ and makes this script fail. A finding is fixed, then its input
# goes into fuzz/corpus/TARGET, which the test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(flow_file arguments)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF > /dev/null
cmake --build build-fuzz -j"$(nproc 2>/dev/null || echo 2)" --target \
  "${targets[@]/%/_fuzzer}"

mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  case "$t" in
    flow_file) max_len=8192 ;;
    arguments) max_len=1024 ;;
    *) echo "unknown target: $t" >&2; exit 2 ;;
  esac
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/findings/$t.log"
  echo "fuzzing $t for ${seconds} s"
  # The inputs name results files (-o, -csv, -svg, -json) by relative paths such as "-": the
  # target runs in a scratch folder of the build, so that what it writes stays there.
  work="build-fuzz/work/$t"
  mkdir -p "$work"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 exec "$root/build-fuzz/fuzz/${t}_fuzzer" \
      -max_total_time="$seconds" -timeout=15 -rss_limit_mb=3072 -max_len="$max_len" \
      -dict="$root/fuzz/$t.dict" -print_final_stats=1 \
      -artifact_prefix="$root/build-fuzz/findings/$t-" \
      "$root/build-fuzz/corpus/$t" "$root/fuzz/corpus/$t") > "$log" 2>&1; then
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    edges_at_start=$(grep -m1 -E 'INITED' "$log" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*ft: \([0-9]*\).*corp: \([^ ]*\).*/\1 edges, \2 features, corpus \3/p')
    echo "$t: $runs executions ($rate/s), $cov (at start: ${edges_at_start:-?} edges), no finding"
  else
    status=1
    echo "$t: FINDING (log: $log)"
    grep -E 'velmora fuzz finding|runtime error|ERROR: |SUMMARY' "$log" | head -20 || true
    ls build-fuzz/findings/"$t"-* 2>/dev/null || true
  fi
done
exit $status
