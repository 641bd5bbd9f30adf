#!/usr/bin/env bash
# Builds the static libraries the Linux prebuild links (Release, position-independent) into a
# cache outside the work tree: zlib, jansson, nghttp2 and libcurl (HTTP and HTTPS only, over the
# static OpenSSL of Debian's libssl-dev) from Debian's source packages. zstd, liburing and libacl
# are Debian's own static archives, which are position-independent. Steps whose output is cached
# are skipped. Writes $ZYR_STATIC_CACHE/env.sh with the prefix a build needs.
set -euo pipefail
# shellcheck source=scripts/source_cache.sh
. "$(dirname "$0")/../source_cache.sh"
label="static setup"

# Raise it whenever a step below changes what it builds: every step then runs again.
recipe=1
cache=${ZYR_STATIC_CACHE:-$HOME/.cache/zyr-static}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix=$cache/prefix
jobs=${ZYR_JOBS:-2}
mkdir -p "$prefix/lib" "$prefix/include"

packages=(libssl-dev libzstd-dev liburing-dev libacl1-dev cmake ninja-build dpkg-dev debian-archive-keyring)
install_missing "${packages[@]}"

source_packages=(zlib jansson nghttp2 curl)
fetch_sources() { fetch_debian_sources "${source_packages[@]}" -- "${source_packages[@]}"; }
step sources "packages ${source_packages[*]}" fetch_sources

ssl_version=$(dpkg-query -W -f='${Version}' libssl-dev)
src_key="$(tr '\n' ' ' <"$cache/src/versions")gcc $(gcc -dumpfullversion); libssl-dev $ssl_version"
cmake_opts=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
            -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -Wno-dev)

# Debian's zlib source lacks what its CMake build lists for Windows: its own configure, out of a copy.
build_zlib() {
  local out=$cache/build/zlib
  rm -rf "$out" && mkdir -p "$cache/build" && cp -a "$cache/src/zlib" "$out"
  (cd "$out" && CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" && make -j "$jobs" install) \
    >"$cache/build-zlib.log" 2>&1
}
step zlib "$src_key" build_zlib

step jansson "$src_key" build_jansson

build_nghttp2() {
  cmake_build nghttp2 "$cache/src/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
}
step nghttp2 "$src_key" build_nghttp2

# HTTP and HTTPS only: no IDN, PSL, SSH, Brotli, LDAP or GSS-API. The CA bundle is chosen at run
# time, so none is compiled in.
build_curl() {
  cmake_build curl "$cache/src/curl" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_BROTLI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_GSSAPI=OFF \
    -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DCURL_ZSTD=ON -DZstd_LIBRARY=/usr/lib/x86_64-linux-gnu/libzstd.a
}
step curl "$src_key; $(key_of nghttp2) $(key_of zlib)" build_curl

cat >"$cache/env.sh" <<ENV
# Written by scripts/linux/setup.sh.
export ZYR_STATIC_PREFIX='$prefix'
ENV
echo "static setup: done in $SECONDS s; . $cache/env.sh"
