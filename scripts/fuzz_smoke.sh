#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and gives each a short run: the
# committed seeds and crash inputs replayed, then a few thousand mutations.
# Any crash, leak, timeout or failed invariant fails the run. Arguments name
# the targets to run (default: all), e.g.
#   scripts/fuzz_smoke.sh disk_dir_fuzz sodir_fuzz
# OMBRIX_FUZZ_RUNS sets the mutations per target (default 2000); OMBRIX_JOBS
# the build's parallel jobs. Not part of CI (the sanitized build is slow);
# long runs are described in tests/fuzz/README.md.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/ccache_env.sh"
jobs="${OMBRIX_JOBS:-$(nproc)}"
runs="${OMBRIX_FUZZ_RUNS:-2000}"
build="$here/build/fuzz"

if [ "${OMBRIX_FUZZ_NO_BUILD:-}" != "1" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
    -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
  cmake --build "$build" -j "$jobs"
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in "$here"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for t in "${targets[@]}"; do
  corpus="$scratch/corpus-$t"
  mkdir -p "$corpus" "$scratch/art-$t"
  cp "$here/tests/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  if "$build/$t" -runs="$runs" -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
       -artifact_prefix="$scratch/art-$t/" "$corpus" >"$scratch/$t.log" 2>&1; then
    echo "ok    $t ($(grep -o 'Done [0-9]* runs' "$scratch/$t.log" | tail -1))"
  else
    echo "FAIL  $t"
    tail -n 40 "$scratch/$t.log"
    for a in "$scratch/art-$t/"*; do [ -e "$a" ] && cp "$a" "$here/build/fuzz-artifact-$t-$(basename "$a")"; done
    status=1
  fi
done
exit "$status"
