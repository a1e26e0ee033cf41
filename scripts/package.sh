#!/usr/bin/env bash
# The release artefacts, in dist/: the Windows zip, one Debian package per
# install component, SHA256SUMS. Fails when the zip lacks a file, lintian
# reports an error or a warning on a package, or the OLA client's package
# does not install, upgrade, remove and purge cleanly in a fresh Debian root
# (tests/package/maintscripts_test.sh, where root can make one).
# With --debs DIR, only the Debian packages, into DIR (for the tests that
# install them).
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

# cpack PRESET: the packages of that preset's build, into dist/.
cpack_into_dist() {
  local build=$root/build/$1
  rm -rf "$build/cpack"
  (cd "$build" && cpack -B "$build/cpack" >/dev/null)
  find "$build/cpack" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.deb' \) -exec cp {} "$dist/" \;
}

# The Debian packages, built as Debian builds its own, into dist/.
debian_packages() {
  echo "package: the Debian packages, with Debian's build flags"
  cmake --preset package \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build --preset package -j "$jobs"
  cpack_into_dist package
  debs=("$dist"/*.deb)
  [ -f "${debs[0]}" ] || { echo "package: no Debian package was made" >&2; exit 1; }
}
if [ -n "$debs_only" ]; then
  debian_packages
  exit 0
fi

echo "package: the Windows zip"
cmake --preset package-win32 >/dev/null
cmake --build --preset package-win32 -j "$jobs"
cpack_into_dist package-win32
zips=("$dist"/*.zip)
[ -f "${zips[0]}" ] || { echo "package: no zip was made" >&2; exit 1; }
folder=$(basename "${zips[0]}" .zip)
expected=$(printf "$folder/%s\n" LICENSE README-windows.txt libqbx3172.dll.a qbx3172.def \
  qbx3172.dll qbx3172.h qbx3172.lib)
actual=$(unzip -Z1 "${zips[0]}" | grep -v '/$' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'package: %s holds\n%s\nnot\n%s\n' "${zips[0]}" "$actual" "$expected" >&2
  exit 1
fi

debian_packages
echo "package: lintian ${debs[*]##*/}"
lintian --fail-on error,warning "${debs[@]}" 2> >(grep -v "running with root privileges" >&2) || {
  echo "package: lintian reports errors or warnings" >&2
  exit 1
}

echo "package: the OLA client's maintainer scripts in a fresh Debian root"
# 77: it could not run here, and said why.
"$root/tests/package/maintscripts_test.sh" "$dist" || [ $? -eq 77 ]

(cd "$dist" && sha256sum -- *.zip *.deb > SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "package: $dist holds"
ls -l "$dist"
