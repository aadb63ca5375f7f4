#!/usr/bin/env bash
# Builds and installs the extension module into the current Python
# (incrementally: the CMake build tree lives under build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
source "$here/scripts/ccache_env.sh"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# OMBRIX_BUILD_TYPE picks the CMake build type (Release unless set). pip
# runs verbose so that the build tool's progress lines ("[n/N] Building
# ...") show: a first build compiles for minutes.
"$PY" -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -v \
  -Ccmake.build-type="${OMBRIX_BUILD_TYPE:-Release}" "$here"
