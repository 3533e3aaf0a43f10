#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>.
#   build.sh [plain|asan|tsan|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
jobs=${JOBS:-$(nproc)}
case "$flavour" in
  plain) opts=() ;;
  asan)  opts=(-DQV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)  opts=(-DQV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  fuzz)  opts=(-DQV_FUZZ=ON -DQV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -DQV_WERROR=ON "${opts[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs" "${@:2}"
