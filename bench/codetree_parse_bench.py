#!/usr/bin/env python3
"""The Python and Rust code-tree parsers against the bare tree-sitter floor.

Two corpora, parsed on 1, 2, 4, ... threads up to the processors:

  python   the .py files of the Python standard library (site-packages left
           out; --scale takes that share of them, in path order)
  rust     --files generated Rust files (structs, enums, traits, impl blocks,
           closures, macros, a cfg(test) module)

Systems:

  ombrix         ombrix._ombrix_code_tree._parse_files: reading, the skip
                 checks, parsing, the tree walk and the records, on the parser
                 pool sized by OMBRIX_PARSER_THREADS (one child process per
                 thread count)
  ombrix-floor   ts_parser_parse alone over the same texts
                 (bench/cpp/tree_sitter_bench.cpp, --bench names the binary)

The target is at least 0.5x the floor's files per second at every thread
count (ratio = floor time / ombrix time). Times are medians of --repeat runs
after --warmup; not a test: the numbers depend on the machine and its load.

    python3 bench/codetree_parse_bench.py --bench build/bench/ombrix_bench
    python3 bench/codetree_parse_bench.py --systems ombrix --quick
"""
import json
import os
import random
import subprocess
import sys
import tempfile

import _harness as H
import code_tree_parse_bench as floor_bench

BENCH = "codetree_parse"
# name, floor corpus index in tree_sitter_bench.cpp, its variable, extension
CORPORA = [("python", 0, "OMBRIX_BENCH_PY_CORPUS", ".py"), ("rust", 3, "OMBRIX_BENCH_RS_CORPUS", ".rs")]


def rust_file(rng, i):
    out = [f"use std::collections::HashMap;\nuse crate::graph::{{Node, Edge}};\n\n"
           f"/// Items of file {i}.\n#[derive(Debug, Clone)]\npub struct Item{i} {{\n"
           "    pub id: u32,\n    name: String,\n    tags: Vec<String>,\n}\n\n"
           f"pub enum Shape{i} {{ Circle {{ radius: f64 }}, Square(f64), Empty }}\n\n"
           f"pub const LIMIT_{i}: usize = {i};\n\n"
           f"pub trait Store{i} {{\n    fn get(&self, id: u32) -> Option<&Item{i}>;\n"
           "    fn len(&self) -> usize { 0 }\n}\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"impl Item{i} {{\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"    /// Method {m}.\n    pub fn method{c}_{m}(&mut self, limit: usize) -> Result<String, String> {{\n"
                       f"        let mut parts = Vec::with_capacity(limit);\n"
                       f"        for k in 0..limit {{\n            if k % {m + 2} == 0 {{ continue; }}\n"
                       f"            parts.push(format!(\"{{}}-{{}}\", k, self.name));\n        }}\n"
                       f"        let f = |s: &str| s.to_uppercase();\n"
                       f"        match parts.len() {{ 0 => Err(\"empty\".into()), n if n > LIMIT_{i} => Ok(f(&parts[0])), _ => Ok(parts.join(\",\")) }}\n"
                       "    }\n")
        out.append("}\n\n")
    out.append(f"#[cfg(test)]\nmod tests {{\n    use super::*;\n    #[test]\n    fn builds() {{ assert_eq!(LIMIT_{i}, {i}); }}\n}}\n")
    return "".join(out)


def write_corpora(tmp, files, scale):
    dirs = floor_bench.write_corpora(tmp, 0, scale)  # the standard library part
    dirs["rust"] = os.path.join(tmp, "rust")
    os.makedirs(dirs["rust"])
    rng = random.Random(7)
    for i in range(files):
        with open(os.path.join(dirs["rust"], f"f{i:05d}.rs"), "w") as f:
            f.write(rust_file(rng, i))
    return dirs


CHILD = """
import json, statistics, sys, time
sys.path[:0] = {path!r}
import ombrix
ct = ombrix._ombrix_code_tree
paths = {paths!r}
times = []
for _ in range({runs}):
    t0 = time.perf_counter()
    got = ct._parse_files({language!r}, paths, {root!r})
    times.append(time.perf_counter() - t0)
    records = sum(len(v) for v in got.values())
    del got
print(json.dumps({{"s": statistics.median(times[{warmup}:]), "records": records}}))
"""


def run_ombrix(language, root, paths, threads, args):
    path = [p for p in ([args.module_dir] if args.module_dir else []) + sys.path if p]
    code = CHILD.format(path=path, paths=paths, runs=args.warmup + args.repeat, warmup=args.warmup,
                        language=language, root=root)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=dict(os.environ, OMBRIX_PARSER_THREADS=str(threads)))
    if child.returncode != 0:
        raise SystemExit(f"ombrix {language} on {threads} threads: {child.stderr[-2000:]}")
    out = json.loads(child.stdout.strip().splitlines()[-1])
    return out["s"], out["records"]


def main():
    args = floor_bench.parse_corpus_args(__doc__, ["ombrix", "ombrix-floor"],
                                         "generated Rust files (default 4000 times --scale)")
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        dirs = write_corpora(tmp, args.files, args.scale)
        floor = {}
        if "ombrix-floor" in args.systems:
            corpora = [(name, i, var) for name, i, var, _ in CORPORA]
            floor = {k: v[0] for k, v in floor_bench.run_floor(args.bench, dirs, args, corpora).items()}
        for name, _, _, ext in CORPORA:
            paths = sorted(os.path.join(dirs[name], n) for n in os.listdir(dirs[name]) if n.endswith(ext))
            mb = sum(os.path.getsize(p) for p in paths) / 1e6
            for t in floor_bench.thread_counts():
                workload = f"{name} ({len(paths)} files, {mb:.1f} MB), {t} thread{'s' if t > 1 else ''}"
                base = floor.get((name, t))
                if base:
                    records.append(H.record(BENCH, workload, "ombrix-floor", s=base,
                                            note=f"{len(paths) / base:,.0f} files/s, {mb / base:,.1f} MB/s"))
                if "ombrix" in args.systems:
                    s, n = run_ombrix(name, dirs[name], paths, t, args)
                    ratio = f", {base / s:.2f}x the floor" if base else ""
                    records.append(H.record(BENCH, workload, "ombrix", s=s, records=n,
                                            note=f"{len(paths) / s:,.0f} files/s, {mb / s:,.1f} MB/s{ratio}"))
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
