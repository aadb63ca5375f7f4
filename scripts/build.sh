#!/usr/bin/env bash
# Builds and installs the extension module into the current Python
# (incrementally: the CMake build tree lives under build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# OMBRIX_BUILD_TYPE picks the CMake build type (Release unless set).
"$PY" -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -q \
  -Ccmake.build-type="${OMBRIX_BUILD_TYPE:-Release}" "$here"
