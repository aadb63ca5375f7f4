#!/usr/bin/env bash
# Builds and installs the extension module into the current Python
# (incrementally: the CMake build tree lives under build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The precompiled headers: the cache may reuse an object compiled against
# one only when it ignores the header's time stamps and macro list.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# OMBRIX_BUILD_TYPE picks the CMake build type (Release unless set). pip
# runs verbose so that the build tool's progress lines ("[n/N] Building
# ...") show: a first build compiles for minutes.
"$PY" -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -v \
  -Ccmake.build-type="${OMBRIX_BUILD_TYPE:-Release}" "$here"
