#!/usr/bin/env bash
# Runs the fuzz target over a working copy of the seed corpus.
#   run.sh BUILD_DIR short [libFuzzer args]   the bounded run of ctest: 60 s;
#                                             under CI=true a fixed seed and
#                                             run count over a fresh copy
#   run.sh BUILD_DIR long  [libFuzzer args]   a longer campaign (10 minutes)
# Prints executions, their rate and coverage at the end; a crash leaves its input in
# BUILD_DIR/tests/fuzz/artifacts/ and fails the run. So does a run below the
# floors: its edges, the pending-I/O paths it reached (each of them, per
# thousand executions) and its rate.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR short|long [libFuzzer args]}
mode=${2:?usage: run.sh BUILD_DIR short|long [libFuzzer args]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$build/tests/fuzz/fuzz_exports
[ -x "$fuzzer" ] || { echo "run.sh: no fuzz target at $fuzzer (build the fuzz preset)" >&2; exit 2; }

# The floors, from runs on this project's 15-core machine shared with other
# builds: 1198 to 1227 edges; each pending-I/O path's end reached 32 to
# 14,000 times per thousand executions (the rarest, a failed write or read,
# 32 and 52 at least); 11,300 inputs/s, 1,280 pinned to one core beside six
# busy loops. Each floor is well below the least seen, so that a 2-core
# machine under load passes, and a run that stopped reaching a path fails.
min_edges=1000
min_paths_per_1000=5
min_rate=500
# CI: the same inputs every run, their count fixed (about 20 s here, a few
# minutes at the rate's floor); the fresh copy keeps earlier runs' finds out.
ci_seed=1
ci_runs=200000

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
bounds=(-max_total_time="$seconds")
if [ "$mode" = short ] && [ "${CI:-}" = true ]; then
  work=$build/tests/fuzz/ci
  rm -rf "$work"
  bounds=(-seed=$ci_seed -runs=$ci_runs)
fi
mkdir -p "$work/corpus" "$build/tests/fuzz/artifacts"
cp -n "$here"/corpus/* "$work/corpus/" 2>/dev/null || true
log=$work/fuzz.log

status=0
started=$(date +%s.%N)
# -timeout: one input that runs this long is a hang; the harness itself
# aborts an export call that does not end long before.
"$fuzzer" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -print_final_stats=1 -artifact_prefix="$build/tests/fuzz/artifacts/" \
  "$@" "${bounds[@]}" "$work/corpus" >"$log" 2>&1 || status=$?
ended=$(date +%s.%N)

last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\).*/\1 edges, \2 features, corpus \3/p' <<<"$last")
# The rate over the whole run, the loading of the corpus included.
rate=$(awk -v n="${execs:-0}" -v a="$started" -v b="$ended" \
  'BEGIN { if (n > 0 && b > a) printf "%.0f", n / (b - a); else print "?" }')
echo "fuzz: $mode run ($(printf '%s ' "${bounds[@]}")): executions ${execs:-?}, coverage ${cov:-?}"
paths=$(grep -m1 '^fuzz: pending paths: ' "$log" || true)
echo "${paths:-fuzz: pending paths: none printed}"
echo "fuzz: rate ${rate} inputs/s (floor $min_rate)"
if [ $status -ne 0 ]; then
  echo "fuzz: FAILED (status $status), log $log" >&2
  grep -E 'invariant broken|ERROR: |runtime error' "$log" | head -n 5 >&2 || true
  exit $status
fi
short=()
edges=${cov%% edges*}
[ "${edges:-0}" -ge "$min_edges" ] 2>/dev/null || short+=("coverage ${edges:-?} edges, floor $min_edges")
[ -n "$paths" ] || short+=("no pending paths printed")
for count in $(grep -o '[0-9][0-9]*' <<<"${paths#*:*:}"); do
  # count per thousand executions against its floor
  awk -v c="$count" -v n="${execs:-0}" -v f="$min_paths_per_1000" 'BEGIN { exit !(n > 0 && c * 1000 >= f * n) }' ||
    short+=("a pending path reached $count times in ${execs:-?} executions, floor $min_paths_per_1000 per thousand")
done
awk -v r="$rate" -v f="$min_rate" 'BEGIN { exit !(r + 0 >= f) }' || short+=("rate $rate inputs/s, floor $min_rate")
if [ ${#short[@]} -gt 0 ]; then
  printf 'fuzz: FAILED: %s\n' "${short[@]}" >&2
  exit 1
fi
