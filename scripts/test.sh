#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test: the C++ unit tests
# (g++, and g++ with AddressSanitizer and UndefinedBehaviorSanitizer, through
# ctest; with clang too unless CI=true or OMBRIX_SKIP_CLANG=1) and the Python
# tests (pytest, on a worker process per core).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
source "$here/scripts/ccache_env.sh"
# Paths relative to the checkout and no working directory in the hash: the
# g++ test build and the test module compile the engine with the same flags,
# so the second build takes the first one's objects from the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# Room for the g++ objects until the Python module has taken them.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# One compiler name for every g++ build: the cache keys objects by it, so
# c++ and g++ builds would not share.
export CC=gcc CXX=g++
# Line tables only in the RelWithDebInfo builds (see CMakeLists.txt): the
# stack traces of a failure keep file and line, the builds take a third less.
export OMBRIX_DEBUG_INFO="${OMBRIX_DEBUG_INFO:-lines}"
jobs="$(nproc)"
source "$here/scripts/stage.sh"

stage "Setup (system packages, Python packages, grammar sources)"
"$here/scripts/setup.sh"

# One g++ build tree for the C++ unit tests and the test-only module, so
# each engine object is compiled once; the Python module's own build tree
# (pip's) then takes the same objects from the compiler cache.
stage "C++ unit tests and the test-only extension module (g++)"
cmake -S "$here" -B "$here/build/testmod" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON -DOMBRIX_BUILD_TESTS=ON >/dev/null
cmake --build "$here/build/testmod" -j "$jobs" --target ombrix_tests _ombrix_testing
ctest --test-dir "$here/build/testmod" --output-on-failure -j "$jobs"
export OMBRIX_TEST_MODULE_DIR="$here/build/testmod"

# Built with the test builds' flags, so its objects come from the cache and
# only the link is new.
stage "Python module"
OMBRIX_BUILD_TYPE=RelWithDebInfo "$here/scripts/build.sh"

# At -Og: the sanitizer build is the largest compilation of the run, and
# -Og halves it against -O2 while the checks stay the same.
stage "C++ unit tests (g++, AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$here" -B "$here/build/cpp-san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g -DNDEBUG" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_SANITIZE=address,undefined >/dev/null
cmake --build "$here/build/cpp-san" -j "$jobs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$here/build/cpp-san" --output-on-failure -j "$jobs"

# The clang build checks that the code stays buildable for the ThreadSanitizer
# and fuzzing builds; it runs the same tests again, so CI, where the time of
# a whole extra build counts, leaves it to developers' runs.
skip_clang="${OMBRIX_SKIP_CLANG:-}"
if [ -z "$skip_clang" ]; then
  [ "${CI:-}" = "true" ] && skip_clang=1 || skip_clang=0
fi
if [ "$skip_clang" != "1" ]; then
  stage "C++ unit tests (clang)"
  cmake -S "$here" -B "$here/build/cpp-clang" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON >/dev/null
  cmake --build "$here/build/cpp-clang" -j "$jobs"
  ctest --test-dir "$here/build/cpp-clang" --output-on-failure -j "$jobs"
fi

# On one worker process per core, each test file on one worker (its module
# fixtures built once); the files marked serial read wall-clock rates and
# run alone afterwards.
stage "Python tests"
cd "$here"
"$PY" -m pytest -q -n "$jobs" --dist loadfile -m "not serial" tests
stage "Python tests (serial)"
"$PY" -m pytest -q -m serial tests
stages_total
