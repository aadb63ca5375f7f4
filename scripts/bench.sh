#!/usr/bin/env bash
# Runs every benchmark of bench/ (each one run, its peers in the same run)
# and writes one report, bench/REPORT.md.
#
#   bash scripts/bench.sh                  # full scale (about half an hour)
#   bash scripts/bench.sh --quick          # reduced scale (sizes x 0.1), a few minutes
#   bash scripts/bench.sh --scale 0.3 --repeat 5 --warmup 1
#
# Every argument goes to every benchmark script. The peers come from
# bench/requirements.txt; the module and the C++ benchmark binary are built
# in Release under build/bench ($OMBRIX_BENCH_BUILD_DIR to build elsewhere).
# Never run by CI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-python3}"
build="${OMBRIX_BENCH_BUILD_DIR:-$here/build/bench}"
source "$here/scripts/ccache_env.sh"

scale=1
prev=""
for a in "$@"; do
  [ "$a" = "--quick" ] && scale=0.1
  [ "$prev" = "--scale" ] && scale="$a"
  case "$a" in --scale=*) scale="${a#--scale=}" ;; esac
  prev="$a"
done

"$here/scripts/setup.sh"
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore -r "$here/bench/requirements.txt"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON -DOMBRIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${OMBRIX_BENCH_JOBS:-$(nproc)}" --target ombrix _ombrix_testing ombrix_bench
module="$(ls "$build"/ombrix*.so | head -n 1)"

records="$build/records.jsonl"
logs="$build/logs"
mkdir -p "$logs"
: > "$records"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
commit="$(git -C "$here" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
git -C "$here" diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
failed=()
for b in load_bench blueprint_bench match_bench social_bench hop_bench triangle_bench planner_bench algorithms_bench procedure_bench group_bench fused_bench expr_bench fluent_bench calc_bench save_bench export_bench timeseries_bench lookup_bench csr_bench disk_bench subgraph_bench ntriples_bench vector_bench spatial_bench column_vs_numpy code_tree_parse_bench codetree_parse_bench codetree_build_bench describe_bench wikidata_bench mcp_grep_bench mcp_workspace_bench mcp_github_bench sodir_bench sec_download_bench sec_parse_bench sec_extract_bench; do
  echo "== $b"
  if ! "$PY" "$here/bench/$b.py" --module-dir "$build" --records "$records" \
       "$@" $(case "$b" in match_bench|column_vs_numpy|code_tree_parse_bench|codetree_parse_bench) echo --bench "$build/ombrix_bench" ;; esac) \
       2>&1 | tee "$logs/$b.txt"; then
    failed+=("$b")
  fi
done

"$PY" "$here/bench/report.py" --records "$records" --out "$here/bench/REPORT.md" --scale "$scale" \
  --module "$(basename "$module") ($(basename "$build"), Release)" --run-args="${*:-defaults}" \
  --load-before "$load_before" --commit "$commit" >/dev/null
echo "wrote bench/REPORT.md (logs in $logs)"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "benchmarks that exited with an error: ${failed[*]}" >&2
  exit 1
fi
