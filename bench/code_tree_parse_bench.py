#!/usr/bin/env python3
"""The floor of the code-tree parsers: bare tree-sitter parsing.

Three corpora, parsed whole (no file reading, no tree walk) on 1, 2, 4, ...
threads up to the processors:

  python   the .py files of the Python standard library (site-packages left
           out; --scale takes that share of them, in path order)
  ts       --files generated TypeScript files (classes, interfaces, generics,
           arrow functions)
  go       --files generated Go files (structs, methods, interfaces, closures)

Systems:

  ombrix-floor    ts_parser_parse of the runtime and grammars compiled into
                  the module (bench/cpp/tree_sitter_bench.cpp, one parser per
                  thread, files handed out one at a time); the typescript
                  grammar is the module's, from its wheel
  py-tree-sitter  the Python binding with the same grammar versions, one
                  Parser per thread of a ThreadPoolExecutor

A run agrees when both find the same number of trees holding an error node.
Times are medians of --repeat runs after --warmup; rates are files per
second. Not a test: the numbers depend on the machine and on its load.

    python3 bench/code_tree_parse_bench.py --bench build/bench/ombrix_bench
    python3 bench/code_tree_parse_bench.py --bench ... --quick
"""
import json
import os
import random
import shutil
import sys
import sysconfig
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import _harness as H

BENCH = "code_tree_parse"
CORPORA = [("python", "OMBRIX_BENCH_PY_CORPUS", ".py"), ("ts", "OMBRIX_BENCH_TS_CORPUS", ".ts"),
           ("go", "OMBRIX_BENCH_GO_CORPUS", ".go")]


def thread_counts():
    n = os.cpu_count() or 1
    out, t = [], 1
    while t < n:
        out.append(t)
        t *= 2
    return out + [n]


def ts_file(rng, i):
    out = [f"import {{ helper{i % 7} }} from './lib{i % 11}';\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"export interface Shape{i}_{c}<T> {{ id: number; name: string; data?: T[] }}\n")
        out.append(f"export class Model{i}_{c}<T extends object> implements Shape{i}_{c}<T> {{\n"
                   "  id = 0;\n  name = '';\n  private cache: Map<string, T> = new Map();\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"  async method{m}(arg: T, limit: number = {m}): Promise<T | undefined> {{\n"
                       f"    for (let k = 0; k < limit; k++) {{ if (k % {m + 2} === 0) continue; }}\n"
                       f"    const v = this.cache.get(`key${{limit}}`) ?? arg;\n"
                       f"    return [v].map((x) => ({{ ...x }})).filter(Boolean)[0] as T;\n  }}\n")
        out.append("}\n")
    out.append(f"export const run{i} = (xs: number[]): number => xs.reduce((a, b) => a + b, 0);\n")
    return "".join(out)


def go_file(rng, i):
    out = [f"package pkg{i % 13}\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"type Item{i}_{c} struct {{\n\tID   int\n\tName string\n\tTags []string\n}}\n\n")
        out.append(f"type Store{i}_{c} interface {{\n\tGet(id int) (*Item{i}_{c}, error)\n}}\n\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"func (it *Item{i}_{c}) Method{m}(limit int) (string, error) {{\n"
                       f"\tparts := make([]string, 0, limit)\n"
                       f"\tfor k := 0; k < limit; k++ {{\n\t\tif k%{m + 2} == 0 {{\n\t\t\tcontinue\n\t\t}}\n"
                       f"\t\tparts = append(parts, fmt.Sprintf(\"%d-%s\", k, it.Name))\n\t}}\n"
                       f"\tf := func(s string) string {{ return strings.ToUpper(s) }}\n"
                       f"\treturn f(strings.Join(parts, \",\")), nil\n}}\n\n")
    return "".join(out)


def write_corpora(tmp, files, scale):
    dirs = {}
    stdlib = sysconfig.get_paths()["stdlib"]
    found = []
    for d, subdirs, names in os.walk(stdlib):
        subdirs[:] = sorted(s for s in subdirs if s != "site-packages")
        found += [os.path.join(d, n) for n in names if n.endswith(".py")]
    found.sort()
    take = found[:max(1, int(round(len(found) * min(1.0, scale))))]
    dirs["python"] = os.path.join(tmp, "python")
    for k, src in enumerate(take):
        dst = os.path.join(dirs["python"], f"{k:05d}_{os.path.basename(src)}")
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(src, dst)
    rng = random.Random(5)
    for name, make, ext in (("ts", ts_file, ".ts"), ("go", go_file, ".go")):
        dirs[name] = os.path.join(tmp, name)
        os.makedirs(dirs[name])
        for i in range(files):
            with open(os.path.join(dirs[name], f"f{i:05d}{ext}"), "w") as f:
                f.write(make(rng, i))
    return dirs


def read_corpus(d, ext):
    texts = []
    for n in sorted(os.listdir(d)):
        if n.endswith(ext):
            with open(os.path.join(d, n), "rb") as f:
                texts.append(f.read())
    return texts


def run_floor(binary, dirs, args, corpora=None, threads=None):
    """{(corpus, threads): (seconds, error trees)} from the C++ benchmark.
    `corpora`: (name, index in the binary, variable) of the corpora to run,
    by default this script's own; `threads`: that thread count alone, by
    default every one."""
    corpora = corpora or [(name, i, var) for i, (name, var, _) in enumerate(CORPORA)]
    env = dict(os.environ, **{var: dirs[name] for name, _, var in corpora})
    # Only the corpora asked for (the binary knows more).
    names = "|".join(str(i) for _, i, _ in corpora)
    by_index = {i: name for name, i, _ in corpora}
    counts = f"threads:{threads}/" if threads else ""
    runs = benchmark_runs(binary, f"^BM_TreeSitterParse/corpus:({names})/{counts}", env, args)
    out = {}
    for (corpus, threads), (secs, last) in runs.items():
        out[(by_index[corpus], threads)] = (secs, int(last["error_trees"]))
    return out


def benchmark_runs(binary, pattern, env, args):
    """{(corpus index, threads or None): (median seconds after the warm-up, last
    run's record)} of the Google Benchmark runs of the binary that `pattern`
    selects, --warmup plus --repeat repetitions each."""
    cmd = [binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
           f"--benchmark_repetitions={args.warmup + args.repeat}"]
    child = H.run_command(cmd, env=env)
    if child.failure():
        raise SystemExit(f"{binary}: {child.failure()}")
    runs = {}
    for b in json.loads(child.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if "error_message" in b:
            raise SystemExit(f"{b['name']}: {b['error_message']}")
        parts = dict(p.split(":") for p in b["name"].split("/")[1:] if p.startswith(("corpus:", "threads:")))
        key = (int(parts["corpus"]), int(parts["threads"]) if "threads" in parts else None)
        secs = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"] / 1e9
        runs.setdefault(key, []).append((b.get("repetition_index", 0), secs, b))
    out = {}
    for key, rs in runs.items():
        rs.sort(key=lambda r: r[0])
        timed = [s for _, s, _ in rs[args.warmup:]] or [s for _, s, _ in rs]
        out[key] = (H.statistics.median(timed), rs[-1][2])
    return out


def py_languages():
    import tree_sitter
    import tree_sitter_go
    import tree_sitter_python
    import tree_sitter_typescript
    return {"python": tree_sitter.Language(tree_sitter_python.language()),
            "ts": tree_sitter.Language(tree_sitter_typescript.language_typescript()),
            "go": tree_sitter.Language(tree_sitter_go.language())}


def run_py_tree_sitter(language, texts, threads, args):
    import tree_sitter
    local = threading.local()

    def parse(text):
        p = getattr(local, "parser", None)
        if p is None:
            p = local.parser = tree_sitter.Parser(language)
        return p.parse(text).root_node.has_error

    def once():
        with ThreadPoolExecutor(threads) as pool:
            return sum(pool.map(parse, texts, chunksize=8))

    return H.measure(once, args)


def parse_corpus_args(doc, systems, files_help, corpora=None):
    """The arguments every parser benchmark takes: generated file count and the floor binary
    (and, given the corpus names, --corpora to run only some of them)."""
    ap = H.parser(doc, systems=systems, repeat=3)
    ap.add_argument("--files", type=int, help=files_help)
    if corpora:
        ap.add_argument("--corpora", default=",".join(corpora),
                        help=f"comma-separated subset of {', '.join(corpora)}")
    ap.add_argument("--bench", default=os.environ.get("OMBRIX_BENCH"),
                    help="the ombrix_bench binary (default: $OMBRIX_BENCH)")
    ap.add_argument("--threads", help="comma-separated thread counts (default 1, 2, 4, ... up to the processors)")
    args = H.parse(ap)
    args.thread_counts = [int(t) for t in args.threads.split(",")] if args.threads else thread_counts()
    args.files = H.scaled(args, args.files, 4000)
    if corpora:
        args.corpora = [c.strip() for c in args.corpora.split(",") if c.strip()]
        unknown = [c for c in args.corpora if c not in corpora]
        if unknown:
            ap.error(f"unknown corpora: {', '.join(unknown)}")
    if {"ombrix-floor", "ombrix-engine"} & set(args.systems) and not args.bench:
        ap.error("--bench names the ombrix_bench binary (build it with -DOMBRIX_BUILD_BENCH=ON)")
    return args


def main():
    args = parse_corpus_args(__doc__, ["ombrix-floor", "py-tree-sitter"],
                             "generated files per corpus (default 4000 times --scale)")
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        dirs = write_corpora(tmp, args.files, args.scale)
        texts = {name: read_corpus(dirs[name], ext) for name, _, ext in CORPORA}
        floor = run_floor(args.bench, dirs, args) if "ombrix-floor" in args.systems else {}
        langs = py_languages() if "py-tree-sitter" in args.systems else {}
        for name, _, _ in CORPORA:
            n = len(texts[name])
            mb = sum(len(t) for t in texts[name]) / 1e6
            for t in args.thread_counts:
                workload = f"{name} ({n} files, {mb:.1f} MB), {t} thread{'s' if t > 1 else ''}"
                base = floor.get((name, t))
                if base:
                    records.append(H.record(BENCH, workload, "ombrix-floor", s=base[0],
                                            note=f"{n / base[0]:,.0f} files/s", files_per_s=n / base[0]))
                if langs:
                    s, errors = run_py_tree_sitter(langs[name], texts[name], t, args)
                    records.append(H.record(BENCH, workload, "py-tree-sitter", s=s,
                                            agree=(errors == base[1]) if base else None,
                                            note=f"{n / s:,.0f} files/s", files_per_s=n / s))
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
