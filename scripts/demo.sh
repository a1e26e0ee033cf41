#!/usr/bin/env bash
# The demo: a simulated controller on a pty as COM1, COM2 to COM4 absent; the
# host tool probes it and plays a pattern for about ten seconds while the
# simulator's panel shows the lights. Works on a terminal and into a pipe.
# usage: scripts/demo.sh BUILD_DIR [PATTERN]
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR [chase|fade|wave]}
pattern=${2:-wave}
fps=20
seconds=10
sim=$build/tools/qbx3172-sim
ctl=$build/tools/qbx3172-ctl
for tool in "$sim" "$ctl"; do
  [ -x "$tool" ] || { echo "demo: $tool is not built" >&2; exit 1; }
done
library=$(find "$build" -name libqbx3172.so -print -quit 2>/dev/null || true)
[ -n "$library" ] || { echo "demo: libqbx3172.so is not built under $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qbx3172-demo.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The simulator's panel goes to our standard output: live on a terminal,
# plain lines otherwise. Its pty line comes first.
"$sim" --link "$work/com1" --baud 38400 &
sim_pid=$!
for _ in $(seq 100); do
  [ -L "$work/com1" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulator did not start" >&2; exit 1; }
  sleep 0.05
done
[ -L "$work/com1" ] || { echo "demo: the simulator made no pty" >&2; exit 1; }

export QBX3172_COM1=$work/com1
export QBX3172_COM2=$work/absent-com2
export QBX3172_COM3=$work/absent-com3
export QBX3172_COM4=$work/absent-com4
export QBX3172_LIBRARY=$library

echo "demo: COM1 is the simulator ($QBX3172_COM1), COM2 to COM4 are absent"
echo "demo: qbx3172-ctl probe"
"$ctl" probe
echo "demo: qbx3172-ctl pattern $pattern --fps $fps --count $((fps * seconds))"
status=0
"$ctl" pattern "$pattern" --fps "$fps" --count $((fps * seconds)) || status=$?
echo "demo: qbx3172-ctl off"
"$ctl" off || status=$?

kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
echo "demo: done (status $status)"
exit "$status"
