#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is missing, builds the module and
# zyr-publish, then runs the demo (scripts/demo.js; its options pass through, see --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target zyr_module zyr-publish
ZYR_BUILD_DIR="$PWD/build" exec node scripts/demo.js "$@"
