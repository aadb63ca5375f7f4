#!/usr/bin/env bash
# Builds both extension modules (ombrix and the test-only _ombrix_testing)
# with AddressSanitizer and UndefinedBehaviorSanitizer into build/san and runs
# the Python tests against them: the whole suite, or the pytest arguments
# given (e.g. tests/test_load.py).
#
# The modules are built with g++ and load into the stock python3 with the
# sanitizer runtime preloaded. Leak detection is off: the interpreter keeps
# objects alive until exit by design. Any report fails the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
source "$here/scripts/ccache_env.sh"
jobs="${OMBRIX_JOBS:-$(nproc)}"
build="$here/build/san"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON -DOMBRIX_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target ombrix _ombrix_testing

# Reports go to files, one per process: pytest's capture loses what a dying
# process wrote, and some tests swallow a child's standard error.
reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
# The shared C++ runtime is preloaded too: the sanitizer looks up the real
# __cxa_throw when it starts, and python3 itself does not link the C++
# runtime, so an exception thrown in a shared library loaded later (the tz
# library on an unknown zone) would abort in the sanitizer's interceptor.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# Lets the few tests that cannot work under the sanitizer skip themselves.
export OMBRIX_SANITIZED=1
export OMBRIX_TEST_MODULE_DIR="$build"
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
cd "$here"
if [ "$#" -eq 0 ]; then set -- tests; fi
status=0
"$PY" -m pytest -q "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports"
  cat "$reports"/*
  exit 1
fi
exit "$status"
