#!/usr/bin/env bash
# Builds the Debian package of the updater, its tools, man page, bash
# completion and udev rule:  build/package/quorvelle-updater_<version>_<arch>.deb
#   package.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
jobs=${JOBS:-2}
cmake -S . -B "$dir" -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what is installed; the tests and benchmarks stay unbuilt.
cmake --build "$dir" -j "$jobs" --target updater update-server updater-manpage
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
