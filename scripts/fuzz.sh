#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# over its seed corpus and its kept crash cases.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-45}
shopt -s nullglob
targets=(tests/fuzz/fuzz_*.cpp)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
# Only the fuzz targets and what they link: the other builds compile the rest.
fuzz_targets=()
for src in "${targets[@]}"; do fuzz_targets+=(--target "$(basename "$src" .cpp)"); done
bash scripts/build.sh fuzz "${fuzz_targets[@]}"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1 "build/fuzz/tests/fuzz/$name" -max_total_time="$secs" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -5
  rm -rf "$work"
done
