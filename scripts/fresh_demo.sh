#!/usr/bin/env bash
# Runs `./run demo` of this source tree in a new minimal Debian root of this
# machine's own release: the demo must install all it needs on a machine that
# has none of the packages. The root is made once with debootstrap
# --variant=minbase and kept (QBX3172_FRESH_CACHE, /var/tmp/qbx3172-fresh-demo);
# each run works in a copy of it, removed afterwards. The copy is a private
# mount of its own, and what the chroot needs is mounted inside it from a
# mount namespace of the run's own: none of those mounts is seen from here,
# and all are gone with the run on every path (in a chroot too, where the
# namespace cannot make / private).
# Where it cannot be done (not root, no debootstrap, no Debian mirror), it
# says so in one line and exits 0; under CI=true it fails so.
#   scripts/fresh_demo.sh SOURCE_DIR [JOBS]
set -euo pipefail
src=$(cd "${1:?usage: fresh_demo.sh SOURCE_DIR [JOBS]}" && pwd)
jobs=${2:-$(nproc 2>/dev/null || echo 2)}

skip_status=0
. "$src/tests/support/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "fresh demo: not root (debootstrap and chroot need it)"
command -v debootstrap >/dev/null || skip "fresh demo: no debootstrap (Debian package debootstrap)"
command -v unshare >/dev/null || skip "fresh demo: no unshare (Debian package util-linux)"
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "fresh demo: no release codename in /etc/os-release"
# The first Debian mirror of apt's sources, as deb822 or one-line entries.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  tr ' ' '\n' | grep -v -e security -e '^$' | head -n 1 || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ {
    for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' \
  /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1 || true)
[ -n "$mirror" ] || skip "fresh demo: no Debian mirror in this machine's apt sources"

cache=${QBX3172_FRESH_CACHE:-/var/tmp/qbx3172-fresh-demo}
base=$cache/base-$suite
archives=$cache/archives-$suite
mkdir -p "$cache" "$archives/partial"
root=
run_pid=
log=$cache/last-$suite.log
cleanup() {
  set +e
  [ -n "$root" ] || return 0
  # Whatever still runs in the copy is ended before it goes.
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && sleep 1
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  sleep 0.2
  # Only the copy's own mount is seen from here: the run's were made in its
  # namespace. Checked all the same before anything is removed.
  grep -q " $root " /proc/mounts && umount -l "$root"
  if grep -q " $root[/ ]" /proc/mounts; then
    echo "fresh demo: mounts left under $root; not removing it" >&2
    return 0
  fi
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

{
  # One run at a time makes the root, and none copies it half made.
  flock 9
  if [ ! -f "$base/.ok" ]; then
    rm -rf --one-file-system "$base"
    echo "fresh demo: making a minimal $suite root from $mirror (once, kept in $base)"
    if ! debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$cache/debootstrap-$suite.log" 2>&1; then
      rm -rf --one-file-system "$base"
      skip "fresh demo: debootstrap of $suite from $mirror failed (see $cache/debootstrap-$suite.log)"
    fi
    touch "$base/.ok"
  fi
  root=$(mktemp -d "$cache/run-XXXXXX")
  cp -a "$base/." "$root/"
} 9>"$cache/lock"

# The source tree as it is here, without builds, packages or git's store.
mkdir -p "$root/srv/project"
tar -C "$src" --exclude=./build --exclude=./dist --exclude=./.git --exclude=__pycache__ -cf - . |
  tar -C "$root/srv/project" -xf -
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount --bind "$root" "$root"
mount --make-private "$root"
start=$(date +%s)
status=0
# proc and the devices for the chroot, and the downloaded packages kept
# between runs (only the download is saved: every package is installed anew).
timeout 1800 unshare --mount --propagation unchanged -- /bin/sh -c '
  set -e
  root=$1 archives=$2 jobs=$3
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    /bin/bash -c "cd /srv/project && ./run -j $jobs demo"
' fresh-demo "$root" "$archives" "$jobs" </dev/null >"$log" 2>&1 &
# Waited for in the background, so that a signal ends the run at once.
run_pid=$!
wait "$run_pid" || status=$?
run_pid=
seconds=$(($(date +%s) - start))
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log"
  echo "fresh demo: FAILED: ./run demo in a new $suite root exited $status after ${seconds} s (whole output in $log)"
  exit 1
fi
echo "fresh demo: ./run demo passed in a new minimal $suite root in ${seconds} s (output in $log)"
