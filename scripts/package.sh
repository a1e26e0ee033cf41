#!/usr/bin/env bash
# The release artefacts, in dist/: the Windows zip with the x86 and the x64
# DLL, one Debian package per install component for each of amd64, arm64 and
# armhf, SHA256SUMS. Fails when the zip lacks a file or holds a DLL of the
# wrong architecture, when a package is not of its architecture, when
# lintian reports an error or a warning on a package, when an arm package
# depends on what Debian's archive of its architecture lacks, or when the OLA
# client's amd64 package does not install, upgrade, remove and purge cleanly
# in a fresh Debian root (tests/package/maintscripts_test.sh, where root can
# make one).
# With --debs DIR, only the Debian packages of this machine's architecture,
# into DIR (for the tests that install them).
# usage: scripts/package.sh SOURCE_DIR [JOBS] [--debs DIR]
set -euo pipefail
usage="usage: package.sh SOURCE_DIR [JOBS] [--debs DIR]"
root=${1:?$usage}
jobs=${2:-2}
debs_only=
if [ $# -ge 3 ]; then
  [ "$3" = --debs ] && [ -n "${4:-}" ] || { echo "$usage" >&2; exit 2; }
  debs_only=$4
fi
cd "$root"
dist=${debs_only:-$root/dist}
rm -rf "$dist"
mkdir -p "$dist"

# build PRESET [CMAKE OPTIONS...]: configures and builds it.
build() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

# debs PRESET ARCH: the Debian packages of that build, with Debian's build
# flags for ARCH, into dist/.
debs() {
  local preset=$1 arch=$2 build=$root/build/$1
  flags() { DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
  build "$preset" \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)"
  rm -rf "$build/cpack"
  (cd "$build" && cpack -B "$build/cpack" >/dev/null)
  local made=("$build"/cpack/*_"$arch".deb)
  [ -f "${made[0]}" ] || { echo "package: no $arch Debian package was made" >&2; exit 1; }
  for deb in "$build"/cpack/*.deb; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
      { echo "package: ${deb##*/} is not of $arch" >&2; exit 1; }
  done
  cp "$build"/cpack/*.deb "$dist/"
}

native_arch=$(dpkg --print-architecture)
if [ -n "$debs_only" ]; then
  echo "package: the Debian packages of $native_arch, with Debian's build flags"
  debs package "$native_arch"
  exit 0
fi

echo "package: the Windows zip, x86 and x64"
for preset in package-win32 package-win64; do build "$preset"; done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/package-win32/CMakeCache.txt")
folder=qbx3172-$version-windows
stage=$root/build/windows-zip
rm -rf "$stage"
for preset in package-win32 package-win64; do
  cmake --install "$root/build/$preset" --component windows --strip --prefix "$stage/$folder" >/dev/null
done
(cd "$stage" && cmake -E tar cf "$dist/$folder.zip" --format=zip "$folder")
files=(LICENSE README-windows.txt libqbx3172.dll.a qbx3172.def qbx3172.dll qbx3172.h qbx3172.lib)
expected=$(for arch in x64 x86; do printf "$folder/$arch/%s\n" "${files[@]}"; done | sort)
actual=$(unzip -Z1 "$dist/$folder.zip" | grep -v '/$' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'package: %s holds\n%s\nnot\n%s\n' "$dist/$folder.zip" "$actual" "$expected" >&2
  exit 1
fi
# Each folder's DLL is the one its name says.
for arch in x86 x64; do
  case $arch in
    x86) image="PE32 executable (DLL)" machine="Intel 80386" ;;
    x64) image="PE32+ executable (DLL)" machine="x86-64" ;;
  esac
  kind=$(file -b "$stage/$folder/$arch/qbx3172.dll")
  [[ $kind == "$image"*"$machine"* ]] || { echo "package: $arch/qbx3172.dll is $kind" >&2; exit 1; }
done

echo "package: the Debian packages, with Debian's build flags"
debs package "$native_arch"
# The arm ones against sysroots of Debian's own packages (./run makes them).
debs package-arm64 arm64
debs package-armhf armhf
all_debs=("$dist"/*.deb)
echo "package: lintian ${all_debs[*]##*/}"
lintian --fail-on error,warning "${all_debs[@]}" 2> >(grep -v "running with root privileges" >&2) || {
  echo "package: lintian reports errors or warnings" >&2
  exit 1
}

# The arm packages cannot be installed here; apt, as if this were a fresh
# machine of their architecture, shows that Debian's archive of it has
# everything they depend on.
empty_status=$(mktemp)
for arch in arm64 armhf; do
  echo "package: the $arch packages' dependencies in Debian's $arch archive"
  apt-get -s -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" \
    -o "Dir::State::status=$empty_status" -o APT::Install-Recommends=0 \
    install "$dist"/*_"$arch".deb >"$empty_status.log" 2>&1 || {
    tail -n 15 "$empty_status.log" >&2
    echo "package: apt cannot install the $arch packages on a machine of that architecture" >&2
    exit 1
  }
done
rm -f "$empty_status" "$empty_status.log"

echo "package: the OLA client's maintainer scripts in a fresh Debian root"
# The machine's own architecture's packages: a root of another would need
# binfmt_misc to run its programs, and this machine may have none.
native=$(mktemp -d)
trap 'rm -rf "$native"' EXIT
cp "$dist"/*_"$native_arch".deb "$native/"
# 77: it could not run here, and said why.
"$root/tests/package/maintscripts_test.sh" "$native" || [ $? -eq 77 ]

(cd "$dist" && sha256sum -- *.zip *.deb > SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "package: $dist holds"
ls -l "$dist"
