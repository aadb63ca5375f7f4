#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build and test ombrix.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ clang libclang-rt-14-dev lld ccache cmake ninja-build git pkg-config binutils
  libmimalloc-dev libabsl-dev libzstd-dev zlib1g-dev libbz2-dev libtbb-dev libre2-dev libpcre2-dev libicu-dev
  nlohmann-json3-dev libhowardhinnant-date-dev tzdata libgeos-dev
  libgeographiclib-dev libtomlplusplus-dev libcurl4-openssl-dev libyaml-cpp-dev libzip-dev libxml2-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ripgrep  # peer of the source-search benchmark only
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --disable-pip-version-check -r "$here/requirements-dev.txt"

# tree-sitter: the runtime and grammar source distributions that CMake compiles
# into the module (fetched once into the cache), and the grammar wheels the
# module reads at run time.
TS_CACHE="${OMBRIX_TREE_SITTER_CACHE:-$here/.cache/tree-sitter}"
mkdir -p "$TS_CACHE"
# One pin at a time: the runtime is pinned twice (two versions), which one
# requirements file cannot hold.
while read -r pin hash; do
  case "$pin" in ""|\#*) continue ;; esac
  name="${pin%%==*}"; version="${pin##*==}"
  compgen -G "$TS_CACHE/${name//-/[-_]}-$version.tar.gz" >/dev/null && continue
  req="$(mktemp)"
  echo "$pin $hash" > "$req"
  "$PY" -m pip download -q --disable-pip-version-check --no-binary :all: --no-deps --no-build-isolation \
    --require-hashes -r "$req" -d "$TS_CACHE"
  rm -f "$req"
done < "$here/cmake/tree_sitter_sources.txt"
"$PY" -m pip install -q --disable-pip-version-check --no-deps --require-hashes -r "$here/scripts/tree_sitter_wheels.txt"
