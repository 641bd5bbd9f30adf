#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test: C++ (CTest) and script side
# (node --test), first in a normal build, then the npm package (scripts/package.sh, tests/package),
# then for Windows x64 under Wine (scripts/windows/test.sh), then in an AddressSanitizer +
# UndefinedBehaviorSanitizer build. `--no-windows` and `--no-sanitize`
# skip those passes.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=1
windows=1
for arg in "$@"; do
  case "$arg" in
    --no-sanitize) sanitize=0 ;;
    --no-windows) windows=0 ;;
    *) echo "usage: $0 [--no-windows] [--no-sanitize]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

jobs=$(nproc)

# build_and_test DIR [cmake options...]
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

build_and_test build
# The Worker suite also runs its faults on a newer Node major.
bash scripts/fetch-node.sh >/dev/null
ZYR_BUILD_DIR=build node --test tests/node/

# The npm package as a launcher installs it (tests/package also takes the ES-module and typing
# checks).
if [ "$windows" -eq 1 ]; then
  bash scripts/package.sh
  node --test tests/package/
else
  bash scripts/package.sh --no-windows
  ZYR_PACKAGE_PLATFORMS=linux-x64 node --test tests/package/
fi

if [ "$windows" -eq 1 ]; then
  # The Wine pass loads the Windows modules the package ships in a launcher of another name.
  ZYR_BUILD_DIR=build ZYR_WIN_PREBUILDS="$(pwd)" bash scripts/windows/test.sh
fi

if [ "$sanitize" -eq 1 ]; then
  build_and_test build-sanitize -DZYR_SANITIZE=ON -DZYR_BUILD_BENCH=OFF
  # Node itself is not instrumented: the sanitizer runtime must be loaded first. V8 keeps memory
  # until exit on purpose, so leak reports would only be noise.
  ZYR_BUILD_DIR=build-sanitize \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    node --test tests/node/
fi
