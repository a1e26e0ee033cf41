#!/usr/bin/env bash
# Benchmarks of the library against a pyserial client and a bare termios
# client, on ptys, all answered by the same peer (bench_peer.cpp). A fourth
# client, the bare one making one system call for each step of the library's
# exchange (--stepwise), shows what those steps cost when each is a call.
# Then qbx3172-ola from a DMX frame into olad to its set (ola_bench.py).
#
#   bench/run.sh BUILD_DIR [--runs N] [--quick]
#
# Prints the table and writes bench/results.md and bench/results.png.
# --quick: fewer and shorter runs (a check that everything works).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR [--runs N] [--quick]}" && pwd)
shift
rate_runs=30    # short runs, many: the rate is the noisiest figure
runs=7
slow_runs=3     # runs of the figures that wait out silent lines
rate_sets=4000
paced_sets=250
adapter_sets=100
grind_sets=500
strace_sets=2000
while [ $# -gt 0 ]; do
  case $1 in
    --runs) rate_runs=$2; runs=$2; slow_runs=$2; shift 2 ;;
    --quick) rate_runs=2; runs=2; slow_runs=1; rate_sets=2000; paced_sets=50; adapter_sets=30; grind_sets=100; strace_sets=200; shift ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

peer=$build/bench/qbx3172-bench-peer
bare=$build/bench/qbx3172-bench-bare
libc=$build/bench/qbx3172-bench-lib
lib=$build/platform/posix/libqbx3172.so
sim=$build/tools/qbx3172-sim
python=/usr/bin/python3
pyclient=$here/pyserial_client.py
for f in "$peer" "$bare" "$libc" "$lib"; do
  [ -e "$f" ] || { echo "bench/run.sh: $f is missing (build the native preset)" >&2; exit 1; }
done
"$python" -c 'import serial' || { echo "bench/run.sh: python3-serial is missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/qbx3172-bench.XXXXXX)
# The library's UUCP lock files go here, not into the machine's /run/lock.
export QBX3172_LOCK_DIR=$tmp/lock
mkdir "$QBX3172_LOCK_DIR"
raw=$tmp/raw.txt
: >"$raw"
declare -A peer_pid=()
cleanup() {
  for name in "${!peer_pid[@]}"; do kill "${peer_pid[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# COM ports that do not exist; a case maps the ones it needs to a peer.
absent() { echo "$tmp/absent/com$1"; }
map_ports() { # COM1 COM2 (paths; the others absent)
  export QBX3172_COM1=$1 QBX3172_COM2=$2 QBX3172_COM3=$(absent 3) QBX3172_COM4=$(absent 4)
}

start_peer() { # NAME PEER-ARGS...; the pty is then $tmp/NAME
  start_answerer "$1" "$peer" "${@:2}"
}
start_sim() { # NAME SIM-ARGS...
  start_answerer "$1" "$sim" --no-panel "${@:2}"
}
start_answerer() { # NAME PROGRAM ARGS...
  local name=$1 program=$2; shift 2
  "$program" --link "$tmp/$name" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  peer_pid[$name]=$!
  for _ in $(seq 100); do
    grep -q '^pty:' "$tmp/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench/run.sh: peer $name did not start" >&2
  exit 1
}
stop_peer() { # NAME
  kill "${peer_pid[$1]}" 2>/dev/null || true
  wait "${peer_pid[$1]}" 2>/dev/null || true
  unset "peer_pid[$1]"
}

# Runs one contender and records its line: FIGURE CONTENDER RUN key=value...
record() { # FIGURE CONTENDER RUN COMMAND...
  local figure=$1 who=$2 run=$3 out; shift 3
  if ! out=$("$@" 2>"$tmp/client.err"); then
    echo "bench/run.sh: $who failed in $figure: $out $(cat "$tmp/client.err")" >&2
    exit 1
  fi
  echo "$figure $who $run $out" >>"$raw"
}

contenders() { # FIGURE RUN SETS DEVICE
  local figure=$1 run=$2 sets=$3 dev=$4
  map_ports "$dev" "$(absent 2)"
  record "$figure" library "$run" "$libc" --library "$lib" rate --sets "$sets"
  record "$figure" bare "$run" "$bare" --device "$dev" --sets "$sets"
  record "$figure" stepwise "$run" "$bare" --device "$dev" --sets "$sets" --stepwise
  record "$figure" pyserial "$run" "$python" "$pyclient" --device "$dev" --sets "$sets"
}

echo "bench: exchange rate, immediate R ($rate_runs runs of $rate_sets sets)"
start_peer fast
for run in $(seq "$rate_runs"); do contenders rate "$run" "$rate_sets" "$tmp/fast"; done

echo "bench: paced at 38400 baud ($runs runs of $paced_sets sets)"
start_peer paced --baud 38400
for run in $(seq "$runs"); do contenders paced "$run" "$paced_sets" "$tmp/paced"; done
stop_peer paced

if [ -x "$sim" ]; then
  # The same comparisons answered by the simulator: shows what it costs as
  # the answering side.
  echo "bench: the same against the simulator ($slow_runs runs each)"
  start_sim sim
  for run in $(seq "$slow_runs"); do contenders rate_sim "$run" "$rate_sets" "$tmp/sim"; done
  stop_peer sim
  start_sim sim_paced --baud 38400
  for run in $(seq "$slow_runs"); do contenders paced_sim "$run" "$paced_sets" "$tmp/sim_paced"; done
  stop_peer sim_paced
  # A USB adapter between the line and the host holds each answer until its
  # latency timer runs out: the driver's default 16 ms, and the 1 ms of the
  # low-latency mode that the library asks for.
  echo "bench: paced at 38400 baud through an adapter's latency timer ($runs runs each)"
  for timer in 16 1; do
    start_sim "adapter_$timer" --baud 38400 --latency-timer "$timer"
    map_ports "$tmp/adapter_$timer" "$(absent 2)"
    for run in $(seq "$runs"); do
      record "adapter_$timer" library "$run" "$libc" --library "$lib" rate --sets "$adapter_sets"
    done
    stop_peer "adapter_$timer"
  done
fi

echo "bench: a set on a silent line ($slow_runs runs)"
record rules library 1 "$libc" rules
for run in $(seq "$slow_runs"); do
  start_peer probe_only --answer-count 2 # the probe's two frames, then silence
  map_ports "$tmp/probe_only" "$(absent 2)"
  record silent_set library "$run" "$libc" --library "$lib" set
  stop_peer probe_only
done

echo "bench: probe times ($runs runs; $slow_runs with a silent port)"
start_peer silent --silent
for run in $(seq "$runs"); do
  map_ports "$tmp/fast" "$(absent 2)"
  record probe_com1 library "$run" "$libc" --library "$lib" probe
  map_ports "$(absent 1)" "$(absent 2)"
  record probe_none library "$run" "$libc" --library "$lib" probe
done
for run in $(seq "$slow_runs"); do
  map_ports "$tmp/silent" "$tmp/fast"
  record probe_silent_com2 library "$run" "$libc" --library "$lib" probe
  map_ports "$tmp/silent" "$(absent 2)"
  record probe_silent library "$run" "$libc" --library "$lib" probe
done
stop_peer silent

echo "bench: instructions per set (callgrind, $grind_sets sets)"
grind() { # WHO FUNCTION COMMAND...
  local who=$1 fn=$2 out=$tmp/callgrind.$1; shift 2
  valgrind --tool=callgrind --toggle-collect="$fn" --callgrind-out-file="$out" \
    "$@" >"$tmp/grind.$who.out" 2>"$tmp/grind.$who.err" ||
    { echo "bench/run.sh: callgrind of $who failed: $(tail -3 "$tmp/grind.$who.err")" >&2; exit 1; }
  echo "instructions $who 1 $(sed -n 's/^totals: *\([0-9]*\).*/instructions=\1/p' "$out") $(cat "$tmp/grind.$who.out")" >>"$raw"
}
map_ports "$tmp/fast" "$(absent 2)"
grind library qbx3172_set_light "$libc" --library "$lib" rate --sets "$grind_sets" --warmup 0
grind bare bare_exchange "$bare" --device "$tmp/fast" --sets "$grind_sets" --warmup 0
grind stepwise stepwise_exchange "$bare" --device "$tmp/fast" --sets "$grind_sets" --warmup 0 --stepwise

echo "bench: system calls per set (strace -c, $strace_sets and $((2 * strace_sets)) sets)"
# Two lengths, so that the difference leaves out start-up and probe.
trace() { # WHO SETS COMMAND...
  local who=$1 sets=$2; shift 2
  strace -f -c -o "$tmp/strace.$who.$sets" "$@" --sets "$sets" --warmup 0 >/dev/null 2>"$tmp/client.err" ||
    { echo "bench/run.sh: strace of $who failed: $(cat "$tmp/client.err")" >&2; exit 1; }
}
for sets in "$strace_sets" $((2 * strace_sets)); do
  trace library "$sets" "$libc" --library "$lib" rate
  trace bare "$sets" "$bare" --device "$tmp/fast"
  trace stepwise "$sets" "$bare" --device "$tmp/fast" --stepwise
  trace pyserial "$sets" "$python" "$pyclient" --device "$tmp/fast"
done
stop_peer fast

"$python" "$here/report.py" --raw "$raw" --out "$here/results.md" --plot "$here/results.png" \
  --strace-dir "$tmp" --strace-sets "$strace_sets" --commit "$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)"

# qbx3172-ola through olad, in a network namespace of its own (root: the
# namespace, and olad as its own user). Its section goes into results.md.
ola_client=$build/tools/ola/qbx3172-ola
if [ -x "$ola_client" ] && [ "$(id -u)" -eq 0 ] && command -v olad >/dev/null; then
  if [ "$rate_runs" -le 2 ]; then ola_args=(--runs 1 --seconds 3); else ola_args=(--runs 5); fi
  # The arm builds beside this one, whose code sizes guide the Pi's estimate.
  for arch in arm64 armhf; do
    arm=$(dirname "$build")/$arch
    [ ! -x "$arm/tools/ola/qbx3172-ola" ] || ola_args+=(--arm-build "$arch=$arm")
  done
  PYTHONPATH=$here/../tests/support/python \
    "$python" "$here/ola_bench.py" "$build" "${ola_args[@]}" --results "$here/results.md"
else
  echo "bench/run.sh: qbx3172-ola not benchmarked (needs the client built, root and olad)" >&2
fi
