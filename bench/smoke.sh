#!/usr/bin/env bash
# Keeps the benchmark programs working: a few hundred sets through each
# contender against the peer, no timing. Fails when a set is not accepted.
#
# Every contender runs with the open() guard preloaded (it could fall back to
# /dev/ttyS*), and fails when the guard refused it anything.
#
#   bench/smoke.sh BUILD_DIR LIBRARY OPEN_GUARD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 lib=$2 guard=$3 sets=300
[ -f "$guard" ] || { echo "FAIL: the open() guard $guard is not built"; exit 1; }
tmp=$(mktemp -d /tmp/qbx3172-bench-smoke.XXXXXX)
# The library's UUCP lock files go here, not into the machine's /run/lock.
export QBX3172_LOCK_DIR=$tmp/lock
mkdir "$QBX3172_LOCK_DIR"
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/bench/qbx3172-bench-peer" --link "$tmp/com1" >"$tmp/peer.out" 2>"$tmp/peer.err" &
peer_pid=$!
for _ in $(seq 100); do grep -q '^pty:' "$tmp/peer.out" && break; sleep 0.05; done
export QBX3172_COM1=$tmp/com1 QBX3172_COM2=$tmp/absent2 QBX3172_COM3=$tmp/absent3 QBX3172_COM4=$tmp/absent4

status=0
check() { # NAME COMMAND...
  local name=$1 out refused=$tmp/$1.refused; shift
  if out=$(LD_PRELOAD=$guard QBX3172_OPEN_GUARD_LOG=$refused "$@" --sets "$sets" --warmup 5) &&
     grep -q "^sets=$sets accepted=$sets " <<<"$out"; then
    echo "ok   $name: $out"
  else
    echo "FAIL $name: ${out:-no output}"
    status=1
  fi
  if [ -s "$refused" ]; then
    echo "FAIL $name: the open() guard refused: $(cat "$refused")"
    status=1
  fi
}
check library "$build/bench/qbx3172-bench-lib" --library "$lib" rate
check bare "$build/bench/qbx3172-bench-bare" --device "$tmp/com1"
check pyserial /usr/bin/python3 "$here/pyserial_client.py" --device "$tmp/com1"

kill "$peer_pid"; wait "$peer_pid" || true; peer_pid=
# Each contender: its sets and warm-up, plus the library's two probe frames.
want=$((3 * (sets + 5) + 2))
echo "peer: $(cat "$tmp/peer.err") (want $want frames)"
grep -q "^frames: $want answers: $want$" "$tmp/peer.err" || status=1
exit $status
