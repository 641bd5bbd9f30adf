#!/usr/bin/env bash
# The Windows pass: cross-builds the module, setwell, zyr-publish and the Windows suites
# (scripts/windows/build.sh), then runs under Wine:
#   - the C++ suites of tests/windows.cmake, through CTest with Wine as the emulator;
#   - the script-side suites below, under the Windows node.exe;
#   - tests/wine: zyr-patch on the Windows node installs and patches a published build from an
#     nginx on this machine, checked from Linux, and again through the fault server's cut
#     downloads; both modules loaded, and an install, in node.exe renamed as a launcher; the
#     module's two functions on a table of cases.
# Needs the Linux build (ZYR_BUILD_DIR, default build) for the publisher that makes those builds.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

# The script-side suites that need no Linux program beside the module.
node_suites=(installer_construction installer_run installer_threads)

bash scripts/windows/setup.sh
# shellcheck source=/dev/null
. "${ZYR_WIN_CACHE:-$HOME/.cache/zyr-win}/env.sh"
build_dir=${ZYR_WIN_BUILD_DIR:-build-win}

# A wineserver that stays up: each program then starts in a fraction of a second instead of
# seconds (the build lists each suite's cases under Wine too). Stopped at the end if started here.
started_server=0
if wineserver -p </dev/null >/dev/null 2>&1; then started_server=1; fi
stop_server() { if [ "$started_server" -eq 1 ]; then wineserver -k || true; fi; }
trap stop_server EXIT
# Wine's own services (services.exe, explorer, rpcss, ...) start with the first program and keep
# its standard streams: started here, they hold none that a test runner waits to see closed.
WINEDEBUG=-all wine wineboot </dev/null >/dev/null 2>&1

ZYR_WIN_BUILD_DIR=$build_dir bash scripts/windows/build.sh
(cd "$build_dir" && ctest --output-on-failure -j 2)

# node.exe refuses pipes as its standard streams under Wine: its output goes through a file.
win_root="Z:$(pwd | tr / '\\')"
out=$(mktemp)
failed=0
for suite in "${node_suites[@]}"; do
  if ! ZYR_BUILD_DIR="$win_root\\$build_dir" wine "$ZYR_NODE_EXE" --test "tests/node/$suite.test.js" \
      </dev/null >"$out" 2>&1; then
    failed=1
  fi
  cat "$out"
done
rm -f "$out"
[ "$failed" -eq 0 ] || { echo "windows pass: a script-side suite failed under Wine" >&2; exit 1; }

ZYR_WIN_BUILD_DIR="$(pwd)/$build_dir" ZYR_BUILD_DIR="${ZYR_BUILD_DIR:-build}" node --test tests/wine/
echo "windows pass: $((SECONDS - start)) s"
