#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build and test ombrix.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ clang libclang-rt-14-dev lld ccache cmake ninja-build git pkg-config binutils
  libmimalloc-dev libabsl-dev libzstd-dev zlib1g-dev libtbb-dev libre2-dev libpcre2-dev libicu-dev
  nlohmann-json3-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  libgeos-dev libgeographiclib-dev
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
