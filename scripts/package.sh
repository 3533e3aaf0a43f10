#!/usr/bin/env bash
# Builds the Debian package of the updater, its tools, man pages, bash
# completion and udev rule, and the package of their debug symbols:
#   build/package/quorvelle-updater_<version>_<arch>.deb (and -dbgsym_....ddeb)
#   package.sh [build dir]
# The compiler and linker flags are Debian's (dpkg-buildflags, with every
# hardening feature). Warnings are not errors here: a newer compiler must not
# break the package build (CI builds with -Werror).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
jobs=${JOBS:-2}
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS; the preprocessor flags go with them.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
# A fresh configuration, so the flags of this run are the ones used.
rm -f "$dir/CMakeCache.txt"
cmake -S . -B "$dir" -DQV_WERROR=OFF -DCMAKE_BUILD_TYPE=None >/dev/null
# Only what is installed; the tests and benchmarks stay unbuilt.
cmake --build "$dir" -j "$jobs" --target updater update-server updater-manpage
rm -f "$dir"/*.deb "$dir"/*.ddeb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/quorvelle-updater_*.deb)

# The debug symbols that cpack took out of the programs (cmake/DebugSymbols.cmake),
# as Debian ships them: a -dbgsym package that needs exactly this build.
dbg="$dir/dbgsym-root"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
arch=$(field Architecture)
mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
ln -sfn quorvelle-updater "$dbg/usr/share/doc/quorvelle-updater-dbgsym"
build_ids=$(find "$dbg/usr/lib/debug/.build-id" -name '*.debug' | sed -E 's|.*/([0-9a-f]{2})/([0-9a-f]+)\.debug$|\1\2|' |
  sort | tr '\n' ' ' | sed 's/ $//')
cat > "$dbg/DEBIAN/control" <<CONTROL
Package: quorvelle-updater-dbgsym
Source: quorvelle-updater
Version: $version
Architecture: $arch
Maintainer: $(field Maintainer)
Installed-Size: $(du -sk --exclude=DEBIAN "$dbg" | cut -f1)
Depends: quorvelle-updater (= $version)
Section: debug
Priority: optional
Description: debug symbols for quorvelle-updater
Auto-Built-Package: debug-symbols
Build-Ids: $build_ids
CONTROL
(cd "$dbg" && find usr -type f -exec md5sum {} + | sort -k 2 > DEBIAN/md5sums)
dpkg-deb --root-owner-group --build "$dbg" "$dir/quorvelle-updater-dbgsym_${version}_${arch}.ddeb" >/dev/null
ls "$deb" "$dir"/*.ddeb
