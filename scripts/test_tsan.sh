#!/usr/bin/env bash
# Builds the C++ unit tests with ThreadSanitizer (clang) into build/cpp-tsan
# and runs them: the concurrent Cypher reads, the worker-pool steps of the
# matcher and of the executor and the parallel column-pack load among them.
# Not part of CI (slow). Arguments go to the test binary, e.g.
#   scripts/test_tsan.sh --gtest_filter='CypherConcurrency.*'
#
# oneTBB's scheduler is not instrumented, so in this build tbb::parallel_for
# runs on std::thread (cmake/tsan/oneapi/tbb/parallel_for.h).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
jobs="${OMBRIX_JOBS:-$(nproc)}"
build="$here/build/cpp-tsan"

# -O1 with line tables only: the build is slow enough as it is.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_SANITIZE=thread >/dev/null
cmake --build "$build" -j "$jobs" --target ombrix_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export OMBRIX_TEST_DATA="$here/tests/cpp/data"
"$build/ombrix_tests" --gtest_brief=1 "$@"
