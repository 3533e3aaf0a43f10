#!/usr/bin/env bash
# Sets up a machine and runs the whole test suite: the plain build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build (threaded tests only) and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# Safety net for the network rule: the test runs happen inside a private network
# namespace with only loopback, so no test can send a packet off this machine even
# by mistake. Tests that need multicast make their own namespace inside it.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

echo "== plain build"
bash scripts/build.sh plain
(cd build/plain && isolated ctest -j "$jobs" --timeout 300)

echo "== Debian package: hardened build and lintian"
# Errors and warnings fail the run; the informational tags the package keeps
# are explained in packaging/deb/lintian-overrides.
bash scripts/package.sh
lintian --fail-on error,warning --tag-display-limit 0 build/package/*.deb build/package/*.ddeb

echo "== address + undefined behaviour sanitizers"
bash scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 isolated ctest -j "$jobs" --timeout 600)

echo "== thread sanitizer (threaded parts)"
bash scripts/build.sh tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   isolated ctest -j "$jobs" -L threads --timeout 600 --no-tests=error)

echo "== fuzz targets (bounded)"
bash scripts/fuzz.sh
