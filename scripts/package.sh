#!/usr/bin/env bash
# The release artefacts, in dist/: the Windows zip, one Debian package per
# install component, SHA256SUMS. Fails when the zip lacks a file, lintian
# reports an error or a warning on a package, or the OLA client's package
# does not install, upgrade, remove and purge cleanly in a fresh Debian root
# (tests/package/maintscripts_test.sh, where root can make one).
# usage: scripts/package.sh SOURCE_DIR [JOBS]
set -euo pipefail
root=${1:?usage: package.sh SOURCE_DIR [JOBS]}
jobs=${2:-2}
cd "$root"
dist=$root/dist
rm -rf "$dist"
mkdir -p "$dist"

# cpack PRESET: the packages of that preset's build, into dist/.
cpack_into_dist() {
  local build=$root/build/$1
  rm -rf "$build/cpack"
  (cd "$build" && cpack -B "$build/cpack" >/dev/null)
  find "$build/cpack" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.deb' \) -exec cp {} "$dist/" \;
}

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
echo "package: lintian ${debs[*]##*/}"
lintian --fail-on error,warning "${debs[@]}" 2> >(grep -v "running with root privileges" >&2) || {
  echo "package: lintian reports errors or warnings" >&2
  exit 1
}

echo "package: the OLA client's maintainer scripts in a fresh Debian root"
"$root/tests/package/maintscripts_test.sh" "$dist"

(cd "$dist" && sha256sum -- *.zip *.deb > SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "package: $dist holds"
ls -l "$dist"
