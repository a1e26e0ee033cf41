#!/usr/bin/env bash
# Makes the sysroot of a cross build from Debian's own packages for that
# architecture: what the library, the tools, qbx3172-ola and the tests link
# against, and what qemu-user runs them with. The packages are downloaded
# with apt-get and unpacked with dpkg-deb, never installed: libola-dev
# depends on the ola daemon of its own architecture, which this machine
# cannot install beside its own.
#
#   cmake/sysroot.sh ARCH SYSROOT      ARCH: arm64 or armhf
#
# Needs ARCH among dpkg's foreign architectures and apt's lists updated for
# it (./run adds it). The .debs are kept in /var/tmp/qbx3172-sysroot/SUITE/
# ARCH/debs, so that a second run downloads nothing; the sysroot is unpacked
# again only when the set of packages changed. Beside SYSROOT, SYSROOT.dpkg
# is a dpkg database of what was unpacked (status, file lists, shlibs and
# symbols files), for dpkg-shlibdeps to find the packages that the
# programs' libraries come from.
set -euo pipefail
arch=${1:?usage: cmake/sysroot.sh ARCH SYSROOT}
sysroot=$(realpath -m "${2:?usage: cmake/sysroot.sh ARCH SYSROOT}")
case $arch in arm64 | armhf) ;; *) echo "sysroot: no sysroot for '$arch'" >&2; exit 2 ;; esac
dpkg --print-foreign-architectures | grep -qx "$arch" || {
  echo "sysroot: $arch is not one of dpkg's architectures (dpkg --add-architecture $arch; apt-get update)" >&2
  exit 1
}
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# The C++ runtime of the cross compiler's own release (12 on Debian 12).
gcc_major=$("$multiarch-g++" -dumpversion | cut -d. -f1)
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")

# What the builds link against, and python3: the tests whose interpreter
# loads the library through ctypes need one of the target's own. apt adds
# their dependencies.
wanted=(libc6-dev "libstdc++-$gcc_major-dev" libola-dev libprotobuf-dev libsystemd-dev
        libgtest-dev libgmock-dev libcli11-dev python3)

# apt as if this machine were of that architecture with nothing installed:
# the whole closure, Architecture: all packages included, from the lists
# that apt-get update fetched for it.
empty_status=$(mktemp)
trap 'rm -f "$empty_status"' EXIT
apt_as_target=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
               -o "Dir::State::status=$empty_status" -o APT::Install-Recommends=0)
closure=$(apt-get -s "${apt_as_target[@]}" install "${wanted[@]}" 2>&1) || {
  echo "sysroot: apt cannot resolve ${wanted[*]} for $arch:" >&2
  echo "$closure" | tail -n 5 >&2
  exit 1
}
# "Inst NAME (VERSION SUITE [ARCH])", at times followed by " []"
mapfile -t packages < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([^]]*\)\]).*$/\1=\2 \3/p' <<<"$closure" | sort)
inst=$(grep -c '^Inst ' <<<"$closure" || true)
[ ${#packages[@]} -gt 0 ] && [ "${#packages[@]}" -eq "$inst" ] || {
  echo "sysroot: read ${#packages[@]} of the $inst packages that apt lists for ${wanted[*]}" >&2
  exit 1
}

cache=/var/tmp/qbx3172-sysroot/$suite/$arch/debs
mkdir -p "$cache"
# apt downloads as its own user where it may write.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$cache"; fi
# apt-get download names a file NAME_VERSION_ARCH.deb, with the epoch's ":" as %3a.
deb_of() { # NAME=VERSION ARCH
  local name=${1%%=*} version=${1#*=}
  echo "$cache/${name}_${version//:/%3a}_$2.deb"
}
missing=()
for entry in "${packages[@]}"; do
  read -r pinned deb_arch <<<"$entry"
  [ -f "$(deb_of "$pinned" "$deb_arch")" ] || missing+=("$pinned")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "sysroot: downloading ${#missing[@]} of ${#packages[@]} packages for $arch into $cache"
  (cd "$cache" && apt-get download -q "${apt_as_target[@]}" "${missing[@]}" >/dev/null)
fi

stamp=$(printf '%s\n' "${packages[@]}")
if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$stamp" ]; then
  echo "sysroot: $sysroot is up to date (${#packages[@]} packages)"
  exit 0
fi
echo "sysroot: unpacking ${#packages[@]} packages into $sysroot"
rm -rf "$sysroot" "$sysroot.dpkg"
mkdir -p "$sysroot" "$sysroot.dpkg/info" "$sysroot.dpkg/updates"
db=$sysroot.dpkg
echo 1 >"$db/info/format"
: >"$db/status"
for entry in "${packages[@]}"; do
  read -r pinned deb_arch <<<"$entry"
  deb=$(deb_of "$pinned" "$deb_arch")
  dpkg-deb -x "$deb" "$sysroot"
  name=$(dpkg-deb -f "$deb" Package)
  multi=$(dpkg-deb -f "$deb" Multi-Arch)
  # dpkg names the files of a Multi-Arch: same package NAME:ARCH.
  info=$name
  [ "$multi" = same ] && info=$name:$deb_arch
  { dpkg-deb -f "$deb" Package Version Architecture Multi-Arch Source Maintainer Description
    echo "Status: install ok installed"
    echo; } >>"$db/status"
  # Each path as it lies under the sysroot, under /usr too where the
  # package ships it outside (the sysroot's /lib is /usr/lib, below).
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#^\./#/#; s#/$##; /^$/d' |
    awk -v root="$sysroot" '{ print root $0 } $0 ~ /^\/(lib|lib32|lib64|bin|sbin)\// { print root "/usr" $0 }' \
      >"$db/info/$info.list"
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  for file in shlibs symbols; do
    [ ! -f "$control/$file" ] || cp "$control/$file" "$db/info/$info.$file"
  done
  rm -rf "$control"
done
# /lib, /bin and /sbin are /usr's, as on the target: the programs' loader
# (/lib/ld-linux-*.so) is found there on Debian 12 and 13 alike.
for dir in bin sbin lib; do
  if [ -d "$sysroot/$dir" ] && [ ! -L "$sysroot/$dir" ]; then
    mkdir -p "$sysroot/usr/$dir"
    cp -a "$sysroot/$dir/." "$sysroot/usr/$dir/"
    rm -rf "$sysroot/$dir"
  fi
  ln -sfn "usr/$dir" "$sysroot/$dir"
done
# A link to an absolute path would point into this machine's own root: each
# is made relative, inside the sysroot.
find "$sysroot" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done
echo "$stamp" >"$sysroot/.packages"
echo "sysroot: $sysroot holds ${#packages[@]} packages for $arch ($suite)"
