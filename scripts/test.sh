#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test: the C++ unit tests
# (g++, g++ with AddressSanitizer and UndefinedBehaviorSanitizer, and clang
# builds, through ctest) and the Python tests (pytest).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
# Paths relative to the checkout and no working directory in the hash: the
# g++ test build and the test module compile the engine with the same flags,
# so the second build takes the first one's objects from the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="$(nproc)"

"$here/scripts/setup.sh"

echo "== C++ unit tests (g++)"
cmake -S "$here" -B "$here/build/cpp-gcc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON >/dev/null
cmake --build "$here/build/cpp-gcc" -j "$jobs"
ctest --test-dir "$here/build/cpp-gcc" --output-on-failure -j "$jobs"

# Right after the g++ build, while its objects are still in the cache.
echo "== Test-only extension module"
cmake -S "$here" -B "$here/build/testmod" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PY")" -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON >/dev/null
cmake --build "$here/build/testmod" -j "$jobs" --target _ombrix_testing
export OMBRIX_TEST_MODULE_DIR="$here/build/testmod"

echo "== C++ unit tests (g++, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$here" -B "$here/build/cpp-san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_SANITIZE=address,undefined >/dev/null
cmake --build "$here/build/cpp-san" -j "$jobs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$here/build/cpp-san" --output-on-failure -j "$jobs"

if [ "${OMBRIX_SKIP_CLANG:-0}" != "1" ]; then
  echo "== C++ unit tests (clang)"
  cmake -S "$here" -B "$here/build/cpp-clang" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON >/dev/null
  cmake --build "$here/build/cpp-clang" -j "$jobs"
  ctest --test-dir "$here/build/cpp-clang" --output-on-failure -j "$jobs"
fi

echo "== Python module"
"$here/scripts/build.sh"

echo "== Python tests"
cd "$here"
"$PY" -m pytest -q tests
