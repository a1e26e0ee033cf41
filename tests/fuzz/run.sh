#!/usr/bin/env bash
# Runs the fuzz target over a working copy of the seed corpus.
#   run.sh BUILD_DIR short [libFuzzer args]   the bounded run of ctest
#   run.sh BUILD_DIR long  [libFuzzer args]   a longer campaign (10 minutes)
# Prints executions, their rate and coverage at the end; a crash leaves its input in
# BUILD_DIR/tests/fuzz/artifacts/ and fails the run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR short|long [libFuzzer args]}
mode=${2:?usage: run.sh BUILD_DIR short|long [libFuzzer args]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$build/tests/fuzz/fuzz_exports
[ -x "$fuzzer" ] || { echo "run.sh: no fuzz target at $fuzzer (build the fuzz preset)" >&2; exit 2; }

case $mode in
  short) seconds=60 ;;
  long) seconds=600 ;;
  *) echo "run.sh: mode is short or long" >&2; exit 2 ;;
esac

# A -max_total_time among the arguments wins.
for a in "$@"; do
  case $a in -max_total_time=*) seconds=${a#-max_total_time=} ;; esac
done

work=$build/tests/fuzz/$mode
mkdir -p "$work/corpus" "$build/tests/fuzz/artifacts"
cp -n "$here"/corpus/* "$work/corpus/" 2>/dev/null || true
log=$work/fuzz.log

status=0
started=$(date +%s.%N)
# -timeout: one input that runs this long is a hang; the harness itself
# aborts an export call that does not end long before.
"$fuzzer" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -print_final_stats=1 -artifact_prefix="$build/tests/fuzz/artifacts/" \
  "$@" -max_total_time="$seconds" "$work/corpus" >"$log" 2>&1 || status=$?
ended=$(date +%s.%N)

last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\).*/\1 edges, \2 features, corpus \3/p' <<<"$last")
# The rate over the whole run, the loading of the corpus included.
rate=$(awk -v n="${execs:-0}" -v a="$started" -v b="$ended" \
  'BEGIN { if (n > 0 && b > a) printf "%.0f", n / (b - a); else print "?" }')
echo "fuzz: $mode run of ${seconds}s: executions ${execs:-?}, coverage ${cov:-?}"
echo "fuzz: rate ${rate} inputs/s"
if [ $status -ne 0 ]; then
  echo "fuzz: FAILED (status $status), log $log" >&2
  grep -E 'invariant broken|ERROR: |runtime error' "$log" | head -n 5 >&2 || true
fi
exit $status
