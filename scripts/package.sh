#!/usr/bin/env bash
# Builds the prebuilt binaries (Linux here, statically linked but for glibc; Windows x64 with the
# cross-build), packs the npm package into dist/, and puts setwell and zyr-publish of each platform
# into an archive of their own beside it. `--no-windows` packs the Linux binaries only: a quick local check, not a package to publish.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=1
for arg in "$@"; do
  case "$arg" in
    --no-windows) windows=0 ;;
    *) echo "usage: $0 [--no-windows]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

version=$(node -p "require('./package.json').version")
stage=build-prebuild
out=dist
rm -rf prebuilds earlier/prebuilds "$out"
mkdir -p "$out"

# place PLATFORM BUILD_DIR STRIP EXE_SUFFIX ARCHIVER: the stripped modules into the package's
# prebuilds, the stripped tools into their own archive.
place() {
  local platform=$1 build=$2 strip=$3 exe=$4 archiver=$5
  mkdir -p "prebuilds/$platform" "earlier/prebuilds/$platform"
  "$strip" --strip-unneeded -o "prebuilds/$platform/zyr-data-patcher.napi.node" \
    "$build/module/ZyrDataPatcher.node"
  "$strip" --strip-unneeded -o "earlier/prebuilds/$platform/zyr-data-patcher-earlier.napi.node" \
    "$build/module-earlier/ZyrDataPatcher.node"
  local name="zyr-data-patcher-tools-$version-$platform"
  local tools="$stage/$name"
  rm -rf "$tools" && mkdir -p "$tools"
  "$strip" -o "$tools/setwell$exe" "$build/setwell/setwell$exe"
  "$strip" -o "$tools/zyr-publish$exe" "$build/tools/zyr-publish$exe"
  case "$archiver" in
    tar) tar -C "$stage" -czf "$out/$name.tar.gz" "$name" ;;
    zip) (cd "$stage" && zip -qr "../$out/$name.zip" "$name") ;;
  esac
}

# The Linux binaries link every library but glibc in (scripts/linux/setup.sh caches them).
bash scripts/linux/setup.sh
# shellcheck source=/dev/null
. "${ZYR_STATIC_CACHE:-$HOME/.cache/zyr-static}/env.sh"
# Fresh: libraries found in an earlier configure may be the shared ones.
cmake --fresh -S . -B "$stage/linux-x64" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYR_BUILD_TESTS=OFF \
  -DZYR_BUILD_BENCH=OFF -DZYR_STATIC_PREFIX="$ZYR_STATIC_PREFIX" >/dev/null
cmake --build "$stage/linux-x64" -j "${ZYR_JOBS:-$(nproc)}" \
  --target zyr_module zyr_earlier_module setwell zyr-publish
place linux-x64 "$stage/linux-x64" strip "" tar

if [ "$windows" -eq 1 ]; then
  ZYR_WIN_BUILD_DIR="$stage/win32-x64" bash scripts/windows/build.sh -DCMAKE_BUILD_TYPE=Release \
    -DZYR_BUILD_TESTS=OFF
  place win32-x64 "$stage/win32-x64" x86_64-w64-mingw32-strip .exe zip
fi

npm pack --silent --pack-destination "$out" >/dev/null
echo "package: $(cd "$out" && ls -l --block-size=K -- * | awk '{print $5, $NF}' | paste -sd ' ')"
for f in prebuilds/*/*.node earlier/prebuilds/*/*.node; do
  echo "  $f $(stat -c %s "$f") bytes"
done
