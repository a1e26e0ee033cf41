#!/usr/bin/env bash
# qbx3172-ola's package in a fresh minimal Debian root of this machine's own
# release, where no systemd runs (a chroot, a container): install, upgrade,
# remove and purge with dpkg. The maintainer scripts leave systemd alone
# there; deb-systemd-helper makes and removes the enable links itself. It
# checks the links, the administrator's options across an upgrade, and that
# the purge leaves the root as it was before the install. What the scripts
# ask of a running systemd is checked under a real one, in the systemd guest
# (guest.service.Package); this is the fast check in front of it.
# policy-rc.d lets no other package's service start.
#
#   tests/package/maintscripts_test.sh DIST_DIR
# Needs root and debootstrap; without them it says why in one line and exits
# 77 (skipped), or 1 under CI=true (tests/support/skip.sh).
set -euo pipefail
dist=$(cd "${1:?usage: maintscripts_test.sh DIST_DIR}" && pwd)
. "$(dirname "$0")/../support/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "it needs root (dpkg in a chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "no release codename in /etc/os-release"
shopt -s nullglob
lib=("$dist"/libqbx3172-1_*.deb)
ola=("$dist"/qbx3172-ola_*.deb)
[ ${#lib[@]} -eq 1 ] && [ ${#ola[@]} -eq 1 ] || skip "no single libqbx3172-1 and qbx3172-ola package in $dist"

# The minimal root, made once and shared with ../shared/fresh-root.
cache=/var/tmp/qbx3172-fresh
base=$cache/base-$suite
if [ -d "$base" ] && [ ! -f "$base/.ok" ]; then
  echo "maintscripts: waiting for $base to be finished"
  for _ in $(seq 600); do [ -f "$base/.ok" ] && break; sleep 1; done
fi
if [ ! -f "$base/.ok" ]; then
  # Either kind of source may be missing (a fresh root has only the one-line
  # list): an empty answer, not the end of the script.
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1 || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
  mkdir -p "$cache"
  rm -rf --one-file-system "$base"
  echo "maintscripts: making a minimal $suite root (once)"
  debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$cache/debootstrap-$suite.log" 2>&1 ||
    { echo "maintscripts: debootstrap failed, see $cache/debootstrap-$suite.log" >&2; exit 1; }
  touch "$base/.ok"
fi

root=$(mktemp -d "$cache/maintscripts-XXXX")
cleanup() {
  umount "$root/dev" "$root/proc" 2>/dev/null || true
  # never delete through a mount that is still there: /dev is the machine's own
  if grep -q " $root/" /proc/mounts; then
    echo "maintscripts: mounts left under $root; not removing it" >&2
    return
  fi
  rm -rf --one-file-system "$root" "$root.repack"
  rm -f "$root.apt.log" "$root.dpkg.log"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cp -a "$base/." "$root/"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
fail() { echo "maintscripts: FAIL: $*" >&2; exit 1; }

# No service of any other package starts here.
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
case "$1" in qbx3172-ola*) exit 0 ;; esac
exit 101
EOF
chmod 755 "$root/usr/sbin/policy-rc.d"
# dpkg in the root; its output shown only when it fails.
run_dpkg() {
  in_root dpkg "$@" >"$root.dpkg.log" 2>&1 || { cat "$root.dpkg.log" >&2; fail "$step: dpkg $*"; }
}
enabled() { systemctl --root="$root" is-enabled "$1" 2>/dev/null || true; }

# What is on the root, to compare after the purge: paths, types, link targets.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt -o -path ./srv \
      -o \( -path './var/lib/dpkg/*' -a ! -path './var/lib/dpkg/info*' \) \) -prune -o \
      -printf '%p %y %l\n' | sort)
}

# The packages' dependencies from Debian's archive first, so that afterwards
# only the two packages come and go.
step="installing the dependencies"
mkdir -p "$root/srv/debs"
cp "${lib[0]}" "${ola[0]}" "$root/srv/debs/"
deps=$(for d in "${lib[@]}" "${ola[@]}"; do dpkg-deb -f "$d" Depends; echo ,; done |
  tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^libqbx3172-1\b' | grep -v '^$' | paste -sd, -)
# The root reaches Debian's mirror as this machine does; without it, skipped.
in_root apt-get update -q >"$root.apt.log" 2>&1 && ! grep -q '^[WE]: ' "$root.apt.log" ||
  skip "the fresh root cannot update from Debian's mirror ($(grep -m1 '^[WE]: ' "$root.apt.log"))"
in_root apt-get satisfy -y -q --no-install-recommends "$deps" >>"$root.apt.log" 2>&1 ||
  { tail -n 20 "$root.apt.log" >&2; fail "apt-get satisfy $deps"; }
rm -f "$root.apt.log"
before=$(snapshot)

step="install"
run_dpkg -i "/srv/debs/${lib[0]##*/}" "/srv/debs/${ola[0]##*/}"
[ "$(enabled qbx3172-ola.service)" = enabled ] || fail "qbx3172-ola.service is not enabled after install"
[ -L "$root/etc/systemd/system/multi-user.target.wants/qbx3172-ola.service" ] || fail "no enable link"
echo "maintscripts: install enables qbx3172-ola.service"

# The administrator runs two controllers as instances of the template, and
# edits the single unit's options.
mkdir -p "$root/etc/qbx3172-ola"
echo 'QBX3172_OLA_OPTIONS="--universe 1 --start 1 --port /dev/ttyUSB0"' >"$root/etc/qbx3172-ola/front.conf"
echo 'QBX3172_OLA_OPTIONS="--universe 1 --start 44 --port /dev/ttyUSB1"' >"$root/etc/qbx3172-ola/back.conf"
systemctl --root="$root" enable qbx3172-ola@front.service qbx3172-ola@back.service >/dev/null 2>&1
[ "$(enabled qbx3172-ola@front.service)" = enabled ] || fail "the instance could not be enabled"
echo '# kept' >>"$root/etc/default/qbx3172-ola"

step="upgrade"
version=$(dpkg-deb -f "${ola[0]}" Version)
# The same package under later versions, each its own .deb.
repack() { # SUFFIX
  local work=$root.repack
  rm -rf "$work"
  dpkg-deb -R "${ola[0]}" "$work"
  sed -i "s/^Version: .*/Version: $version+$1/" "$work/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work" "$root/srv/debs/next$1.deb" >/dev/null
  rm -rf "$work"
}
upgrade_to() { # SUFFIX
  repack "$1"
  run_dpkg -i --force-confold "/srv/debs/next$1.deb"
  [ "$(in_root dpkg-query -W -f '${Version}' qbx3172-ola)" = "$version+$1" ] || fail "not upgraded"
}
upgrade_to 1
[ "$(enabled qbx3172-ola.service)" = enabled ] || fail "qbx3172-ola.service is not enabled after the upgrade"
[ "$(enabled qbx3172-ola@front.service)" = enabled ] || fail "the upgrade disabled an instance"
grep -q '^# kept' "$root/etc/default/qbx3172-ola" || fail "the upgrade lost the administrator's options"
echo "maintscripts: upgrade keeps the enable links and the options"

# The single unit disabled, as for two controllers: an upgrade leaves it so.
step="upgrade with the single unit disabled"
systemctl --root="$root" disable qbx3172-ola.service >/dev/null 2>&1
upgrade_to 2
[ "$(enabled qbx3172-ola.service)" = disabled ] || fail "the upgrade enabled the single unit again"
echo "maintscripts: an upgrade leaves a disabled single unit disabled"

step="remove"
run_dpkg -r qbx3172-ola
[ ! -e "$root/usr/bin/qbx3172-ola" ] || fail "the client is still there after remove"
[ -f "$root/etc/default/qbx3172-ola" ] || fail "remove took the options file"
echo "maintscripts: remove keeps the options"

step="purge"
run_dpkg -P qbx3172-ola libqbx3172-1
dangling=$(cd "$root" && find etc -xtype l)
[ -z "$dangling" ] || fail "purge left dangling links: $dangling"
after=$(snapshot)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "purge left the root different from before the install"
fi
echo "maintscripts: purge leaves the root as it was before the install"
echo "maintscripts: ok"
