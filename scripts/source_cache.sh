# shellcheck shell=bash
# Sourced by the setups that build static dependencies from Debian's source packages into a cache:
# scripts/windows/setup.sh and scripts/linux/setup.sh. They set `label` (for messages), `cache`,
# `recipe`, `jobs` and `cmake_opts` first.

# install_missing PACKAGES...: installs the Debian packages not installed yet.
install_missing() {
  local p missing=() as_root=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$label: installing ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# step NAME KEY FUNCTION: runs FUNCTION unless the stamp of NAME holds KEY. A key carries the recipe
# and the inputs of the step, so a changed toolchain, source or recipe rebuilds just what it affects.
step() {
  local name=$1 key="recipe $recipe; $2" fn=$3 stamp=$cache/stamps/$1
  mkdir -p "$cache/stamps"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    echo "$label: $name cached"
    return
  fi
  rm -f "$stamp"
  local start=$SECONDS
  echo "$label: $name ..."
  "$fn"
  echo "$key" >"$stamp"
  echo "$label: $name took $((SECONDS - start)) s"
}
key_of() { cat "$cache/stamps/$1"; }

# fetch_debian_sources PACKAGES... -- EXTRACTED...: downloads the source packages into $cache/src
# and unpacks EXTRACTED there, each into a folder of its name; $cache/src/versions lists them all.
# Through a private apt configuration: the system's deb lines as deb-src, with lists and archives of
# its own, the system's apt configuration untouched. The security archive is left out: its mirror
# need not carry sources, and the point releases bring its fixes.
fetch_debian_sources() {
  local packages=() extracted=() f p d
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do packages+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  extracted=("$@")
  local apt_dir=$cache/apt
  local apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/sources.list"
                  -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
                  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  # The cache may sit where apt's unprivileged download user cannot reach.
  [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
  rm -rf "$apt_dir" "$cache/src"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$cache/src"
  : >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list | grep -v -- '-security' \
      >"$apt_dir/sources.list" || true
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && awk 'BEGIN { RS = ""; ORS = "\n\n" } !/Suites:[^\n]*-security/' "$f" |
      sed 's/^Types:.*/Types: deb-src/' >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" | grep -v -- '-security' \
      >"$apt_dir/sources.list.d/$(basename "$f")" || true
  done
  apt-get "${apt_opts[@]}" update -qq
  (cd "$cache/src" && apt-get "${apt_opts[@]}" source --download-only -qq "${packages[@]}" >/dev/null)
  for p in "${extracted[@]}"; do
    d=$(ls "$cache"/src/"${p}"_*.dsc | tail -1)
    (cd "$cache/src" && dpkg-source -x --no-check "$(basename "$d")" "$p" >/dev/null)
  done
  (cd "$cache/src" && ls ./*.dsc) >"$cache/src/versions"
}

# cmake_build NAME SOURCE OPTIONS...: a fresh configure, build and install into the prefix.
cmake_build() {
  local name=$1 src=$2
  shift 2
  rm -rf "$cache/build/$name"
  cmake -S "$src" -B "$cache/build/$name" "${cmake_opts[@]}" "$@" >"$cache/build-$name.log"
  cmake --build "$cache/build/$name" --target install -j "$jobs" >>"$cache/build-$name.log"
}

# build_jansson [OPTIONS...]: jansson as a static library.
build_jansson() {
  cmake_build jansson "$cache/src/jansson" -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_BUILD_DOCS=OFF \
    -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON "$@"
}
