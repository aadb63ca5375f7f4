#!/usr/bin/env bash
# ThreadSanitizer over the engine's parallel code, in one build (g++, -O1,
# build/tsan) of the engine, the C++ unit tests and both extension modules:
#
#   scripts/test_tsan.sh             # both stages below
#   scripts/test_tsan.sh cpp [ARGS]  # the C++ unit tests (ARGS go to the binary,
#                                    # e.g. --gtest_filter='CypherConcurrency.*')
#   scripts/test_tsan.sh py [ARGS]   # the Python tests of the parallel code
#                                    # (ARGS replace the default test files)
#
# The C++ stage runs the concurrent Cypher reads, the worker-pool steps, the
# parallel column-pack load, the parallel type-connectivity pass and the rest
# of the unit tests. The Python stage loads the sanitized modules into the
# stock interpreter with the g++ ThreadSanitizer runtime preloaded and runs
# the tests that drive the disk CSR builds and their chunked sorts (both
# algorithms, forced into many chunks), the type-connectivity pass, the
# N-Triples decode and parse pipeline, the code-tree parser pool, the
# concurrent fetches of the HTTP clients (SEC, GitHub issue details) against
# their local test servers, and the debounced watcher.
#
# oneTBB's scheduler is not instrumented, so in this build tbb::parallel_for,
# parallel_reduce and parallel_sort run on std::thread (cmake/tsan/); the
# parser pool keeps its own oneTBB arena, whose hand-over the pool announces
# to the sanitizer (src/common/thread_handoff.h). Reports go to files, one per
# process; any report fails the run. Suppressions: scripts/tsan.supp (each
# with the reason it is no race). Not part of CI (slow).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The interpreter itself, not a launcher script in front of it.
PY="$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')"
source "$here/scripts/ccache_env.sh"
jobs="${OMBRIX_JOBS:-$(nproc)}"
build="$here/build/tsan"

stage=all
case "${1:-}" in
  cpp | py) stage="$1" && shift ;;
  "") ;;
  *) echo "usage: $0 [cpp|py] [arguments]" >&2 && exit 2 ;;
esac

# -O1 with line tables only: the build is slow enough as it is.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DPython_EXECUTABLE="$PY" \
  -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON -DOMBRIX_BUILD_TESTS=ON \
  -DOMBRIX_SANITIZE=thread >/dev/null
targets=()
[ "$stage" = py ] || targets+=(ombrix_tests)
[ "$stage" = cpp ] || targets+=(ombrix _ombrix_testing)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
# die_after_fork=0: tests start child processes from a process that already
# has threads (the child execs at once, or is itself a sanitized python3).
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:die_after_fork=0:history_size=4:suppressions=$here/scripts/tsan.supp:log_path=$reports/tsan"
status=0

if [ "$stage" != py ]; then
  echo "== C++ unit tests"
  OMBRIX_TEST_DATA="$here/tests/cpp/data" "$build/ombrix_tests" --gtest_brief=1 "$@" || status=$?
fi

if [ "$stage" != cpp ]; then
  echo "== Python tests"
  pytest_args=("$@")
  if [ "${#pytest_args[@]}" -eq 0 ]; then
    pytest_args=(
      tests/test_disk_graph.py tests/test_disk_segments.py tests/test_disk_files.py tests/test_disk_integration.py
      tests/test_algorithms_on_disk.py
      tests/test_ntriples_load.py tests/test_wikidata_dump.py tests/test_input_limits.py
      tests/test_code_tree_parsers.py tests/test_code_tree_build.py tests/test_code_tree_loader.py
      tests/test_code_tree_typescript.py tests/test_code_tree_repo.py
      tests/test_sec_client.py tests/test_sec_client_retries.py tests/test_sec_batches.py tests/test_sec_fetch_raw.py
      tests/test_sec_extract_jobs.py
      tests/test_mcp_github_fetch.py tests/test_mcp_github_transport.py
      tests/test_mcp_watch.py
      tests/test_cypher_entry.py
    )
  fi
  (
    cd "$here"
    # The shared C++ runtime comes from the system here (a sanitized module
    # does not carry its own copy), after the sanitizer runtime.
    export LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)"
    # Lets the few tests that cannot work under a sanitizer skip themselves.
    export OMBRIX_SANITIZED=1
    export OMBRIX_TEST_MODULE_DIR="$build"
    export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
    # A temporary directory of its own: a run takes long enough for other
    # pytest sessions of the same user to clear the shared one under it.
    rm -rf "$build/pytest-tmp"
    "$PY" -m pytest -q -p no:cacheprovider --basetemp="$build/pytest-tmp" "${pytest_args[@]}"
  ) || status=$?
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "== ThreadSanitizer reports"
  cat "$reports"/*
  exit 1
fi
exit "$status"
