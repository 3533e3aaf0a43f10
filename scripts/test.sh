#!/usr/bin/env bash
# Sets up a machine and runs the whole test suite: the plain build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build (threaded tests only) and the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== plain build"
bash scripts/build.sh plain
(cd build/plain && ctest -j "$jobs" --timeout 300)

echo "== address + undefined behaviour sanitizers"
bash scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j "$jobs" --timeout 600)

echo "== thread sanitizer (threaded parts)"
bash scripts/build.sh tsan
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest -j "$jobs" -L threads --timeout 600 --no-tests=ignore)

echo "== fuzz targets (bounded)"
bash scripts/fuzz.sh
