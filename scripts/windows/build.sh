#!/usr/bin/env bash
# Cross-builds the module, setwell, zyr-publish and the C++ tests for Windows x64 into build-win
# (or $ZYR_WIN_BUILD_DIR). The dependencies come from scripts/windows/setup.sh's cache.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/windows/setup.sh
# shellcheck source=/dev/null
. "${ZYR_WIN_CACHE:-$HOME/.cache/zyr-win}/env.sh"

build_dir=${ZYR_WIN_BUILD_DIR:-build-win}
start=$SECONDS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DZYR_WIN_PREFIX="$ZYR_WIN_PREFIX" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYR_BUILD_BENCH=OFF "$@"
cmake --build "$build_dir" -j2
echo "windows build: $build_dir in $((SECONDS - start)) s"
