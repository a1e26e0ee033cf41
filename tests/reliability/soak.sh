#!/usr/bin/env bash
# The long soak against the simulator (./run soak):
#   soak.sh BUILD_DIR long [soak_host options, e.g. --seed 7 --sets 200000]
#   soak.sh BUILD_DIR short
# long: 100,000 sets with a seeded random script (a few silences among the
# answers), then 2,000 sets under valgrind, then 1,000 loads and unloads.
# short: what ctest runs, 3,000 sets and the loads.
set -euo pipefail
build=${1:?usage: soak.sh BUILD_DIR long|short [options]}
mode=${2:?usage: soak.sh BUILD_DIR long|short [options]}
shift 2
host=$build/tests/reliability/qbx3172_soak_host
lib=$build/platform/posix/libqbx3172.so
sim=$build/tools/qbx3172-sim
for f in "$host" "$lib" "$sim"; do
  [ -e "$f" ] || { echo "soak.sh: $f is missing (build the native preset)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qbx3172-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
common=(--lib "$lib" --sim "$sim")

case $mode in
  long)
    "$host" soak "${common[@]}" --dir "$work/soak" --sets 100000 --silences-per-100k 10 "$@"
    if command -v valgrind >/dev/null; then
      echo "soak: 2000 sets under valgrind"
      valgrind -q --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite \
        "$host" soak "${common[@]}" --dir "$work/valgrind" --sets 2000 "$@"
    else
      # A skip that CI does not take (tests/support/skip.sh).
      [ "${CI:-}" = true ] && { echo "not run: soak: valgrind is not installed; a skip fails under CI=true"; exit 1; }
      echo "skipped: soak: valgrind is not installed, its run is left out"
    fi
    "$host" load "${common[@]}" --dir "$work/load" --rounds 1000
    ;;
  short)
    "$host" soak "${common[@]}" --dir "$work/soak" --sets 3000 "$@"
    "$host" load "${common[@]}" --dir "$work/load" --rounds 1000
    ;;
  *) echo "soak.sh: mode is long or short" >&2; exit 2 ;;
esac
