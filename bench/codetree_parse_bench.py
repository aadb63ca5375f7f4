#!/usr/bin/env python3
"""The code-tree parsers against the bare tree-sitter floor.

Corpora, parsed on 1, 2, 4, ... threads up to the processors:

  python      the .py files of the Python standard library (site-packages
              left out; --scale takes that share of them, in path order)
  rust        --files generated Rust files (structs, enums, traits, impl
              blocks, closures, macros, a cfg(test) module)
  typescript  --files generated TypeScript files (classes, interfaces,
              generics, arrow functions)
  tsx         --files generated TSX files (typed props, function and class
              components returning JSX with nested elements, attributes,
              fragments and mapped children, hooks); no floor row
  javascript  --files generated JavaScript files (classes, fields, arrow
              functions, closures, JSDoc)
  go          --files generated Go files (structs, methods, interfaces,
              closures)
  c           the system's .h headers under /usr/include (what the setup
              script's -dev packages install; --scale takes that share of
              the first 2000, in path order)
  cpp         the system's C++ headers there (.hpp, .hh, .hxx; all of them)
  java        --files generated Java files (a package, imports, a class with
              fields, constants, generic methods, lambdas, an interface, an
              enum)
  csharp      --files generated C# files (a namespace, usings, a class with
              properties, constants, methods, LINQ lambdas, an interface, an
              enum)
  swift       --files generated Swift files (imports, a struct, a class with
              methods and closures, an extension, a protocol, an enum)
  dart        --files generated Dart files (imports, constants, a widget and
              its state, constructors, accessors, a mixin, an enum)
  php         --files generated PHP files (a namespace, uses, a class with
              attributes, constants and methods, a trait, an interface)
  css         the .css files under /usr/share/doc (the documentation the
              system's packages install)
  html        the .html files there (--scale takes that share of the first
              2000, in path order)

Systems:

  ombrix         ombrix._ombrix_code_tree._parse_files: reading, the skip
                 checks, parsing, the tree walk and the records, on the parser
                 pool sized by OMBRIX_PARSER_THREADS (one child process per
                 thread count)
  ombrix-engine  LanguageParser::parse_files in C++ over the same files: all
                 of the above but the conversion of the records to Python
                 (BM_ParseFiles of the --bench binary, one run per thread
                 count; its records come from the C allocator, the module's
                 from mimalloc)
  ombrix-floor   ts_parser_parse alone over the same texts
                 (bench/cpp/tree_sitter_bench.cpp, --bench names the binary),
                 run just before ombrix's row of the same corpus and thread
                 count, so that the two share the machine's load of the moment
  py-tree-sitter the Python binding with the same grammar versions, parse
                 only, one Parser per thread (a corpus whose grammar wheel is
                 not installed is left out), in a child process of its own

ombrix and py-tree-sitter each run in a child per corpus and thread count,
and their rows give that child's peak resident memory.

The target is at least 0.5x the floor's files per second at every thread
count for Python and Rust, 0.7x for TypeScript, JavaScript and Go (ratio =
floor time / ombrix time). Times are medians of --repeat runs
after --warmup; not a test: the numbers depend on the machine and its load.

    python3 bench/codetree_parse_bench.py --bench build/bench/ombrix_bench
    python3 bench/codetree_parse_bench.py --systems ombrix --quick
    python3 bench/codetree_parse_bench.py --bench ... --corpora typescript,javascript,go
"""
import json
import os
import random
import shutil
import sys
import tempfile

import _harness as H
import code_tree_parse_bench as floor_bench

BENCH = "codetree_parse"
# name, floor corpus index in tree_sitter_bench.cpp, its variable, extension
CORPORA = [("python", 0, "OMBRIX_BENCH_PY_CORPUS", ".py"), ("rust", 3, "OMBRIX_BENCH_RS_CORPUS", ".rs"),
           ("typescript", 1, "OMBRIX_BENCH_TS_CORPUS", ".ts"), ("javascript", 8, "OMBRIX_BENCH_JS_CORPUS", ".js"),
           ("go", 2, "OMBRIX_BENCH_GO_CORPUS", ".go")]
CORPORA += [("c", 4, "OMBRIX_BENCH_C_CORPUS", ".h"), ("cpp", 5, "OMBRIX_BENCH_CPP_CORPUS", ".hpp"),
            ("java", 6, "OMBRIX_BENCH_JAVA_CORPUS", ".java"), ("csharp", 7, "OMBRIX_BENCH_CS_CORPUS", ".cs")]
CORPORA += [("swift", 9, "OMBRIX_BENCH_SWIFT_CORPUS", ".swift"), ("dart", 10, "OMBRIX_BENCH_DART_CORPUS", ".dart"),
            ("css", 11, "OMBRIX_BENCH_CSS_CORPUS", ".css"), ("php", 12, "OMBRIX_BENCH_PHP_CORPUS", ".php"),
            ("html", 13, "OMBRIX_BENCH_HTML_CORPUS", ".html")]
# No floor corpus of the C++ benchmark reads TSX files.
CORPORA += [("tsx", None, None, ".tsx")]
DOCS = "/usr/share/doc"
SYSTEM_HEADERS = "/usr/include"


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


def java_file(rng, i):
    out = [f"package com.acme.gen{i % 13};\n\nimport java.util.List;\nimport java.util.ArrayList;\n"
           "import static java.util.Collections.sort;\n\n"
           f"/** Items of file {i}. */\npublic class Item{i} extends Base implements Comparable<Item{i}> {{\n"
           f"    public static final int LIMIT = {i};\n    private final List<String> tags = new ArrayList<>();\n"
           "    protected int id;\n\n"]
    for m in range(rng.randint(4, 12)):
        out.append(f"    /** Method {m}. */\n    @Override\n    public <T> List<T> method{m}(T arg, int limit) {{\n"
                   "        List<T> parts = new ArrayList<>(limit);\n"
                   f"        for (int k = 0; k < limit; k++) {{\n            if (k % {m + 2} == 0) {{ continue; }}\n"
                   "            parts.add(arg);\n        }\n"
                   "        tags.forEach(t -> System.out.println(t.trim()));\n"
                   "        return parts.isEmpty() ? null : this.helper(parts);\n    }\n\n")
    out.append(f"    public int compareTo(Item{i} o) {{ return Integer.compare(id, o.id); }}\n"
               "    interface Visitor { void visit(Item o); }\n"
               "    enum Kind { SMALL, LARGE }\n}\n")
    return "".join(out)


def csharp_file(rng, i):
    out = [f"using System;\nusing System.Linq;\nusing System.Collections.Generic;\n\n"
           f"namespace Acme.Gen{i % 13}\n{{\n    /// <summary>Items of file {i}.</summary>\n"
           f"    public sealed class Item{i} : Base, IComparable<Item{i}>\n    {{\n"
           f"        public const int Limit = {i};\n        private readonly List<string> _tags = new List<string>();\n"
           "        public string Name { get; set; }\n\n"]
    for m in range(rng.randint(4, 12)):
        out.append(f"        /// <summary>Method {m}.</summary>\n"
                   f"        public async Task<List<T>> Method{m}<T>(T arg, int limit = {m})\n        {{\n"
                   "            var parts = new List<T>(limit);\n"
                   f"            for (var k = 0; k < limit; k++) {{ if (k % {m + 2} == 0) continue; parts.Add(arg); }}\n"
                   "            foreach (var t in _tags.Where(x => x.Length > 0)) { Console.WriteLine(t); }\n"
                   "            return await this.Helper(parts);\n        }\n\n")
    out.append(f"        public int CompareTo(Item{i} o) => Name.CompareTo(o.Name);\n    }}\n\n"
               "    public interface IVisitor { void Visit(object o); }\n"
               "    public enum Kind { Small, Large }\n}\n")
    return "".join(out)


def swift_file(rng, i):
    out = [f"import Foundation\nimport UIKit.UIView\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"public struct Point{i}_{c} {{\n    var x: Double\n    func norm() -> Double {{ sqrt(x * x) }}\n}}\n"
                   f"class Store{i}_{c}: Base {{\n    private var items: [String: Int] = [:]\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"    public func method{m}(_ key: String, limit: Int = {m}) -> Int? {{\n"
                       f"        for k in 0..<limit {{ if k % {m + 2} == 0 {{ continue }} }}\n"
                       f"        let v = items[key] ?? helper{m % 3}(key)\n"
                       f"        return [v].map {{ $0 + 1 }}.filter {{ $0 > 0 }}.first\n    }}\n")
        out.append("}\n")
    out.append(f"extension Array where Element == Int {{ func sum{i}() -> Int {{ reduce(0, +) }} }}\n"
               f"public protocol Loader{i} {{ func load() throws -> Data }}\n"
               f"enum Kind{i} {{ case small, large; func name() -> String {{ String(describing: self) }} }}\n")
    return "".join(out)


def dart_file(rng, i):
    out = [f"import 'package:app/src/util{i % 7}.dart';\nimport 'package:flutter/material.dart';\n\n"
           f"const limit{i} = {i}, other{i} = 2;\ntypedef Callback{i} = void Function(int);\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"/// Page {c} of file {i}.\nclass Page{i}_{c} extends StatefulWidget {{\n"
                   f"  const Page{i}_{c}({{super.key}});\n  @override\n  State<Page{i}_{c}> createState() => _S{c}();\n}}\n"
                   f"class _S{c} extends State<Page{i}_{c}> with Helper implements Base {{\n  int count = 0, step = {c};\n"
                   f"  _S{c}.named(this.count);\n  int get size => count;\n  set size(int v) {{ count = v; }}\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"  Future<int> method{m}(int arg, [int limit = {m}]) async {{\n"
                       f"    for (var k = 0; k < limit; k++) {{ if (k % {m + 2} == 0) continue; }}\n"
                       f"    final v = helper(arg) ?? limit;\n"
                       f"    return [v].map((x) => x + 1).where((x) => x > 0).first;\n  }}\n")
        out.append("  @override\n  Widget build(BuildContext context) => const Text('x');\n}\n\n")
    out.append(f"mixin Helper {{ int helper(int x) => x; }}\nenum Kind{i} {{ small, large }}\n")
    return "".join(out)


def php_file(rng, i):
    out = [f"<?php\nnamespace App\\Gen{i % 13};\n\nuse App\\Support\\Helper;\nuse Psr\\Log\\LoggerInterface as Log;\n\n"
           f"const VERSION_{i} = {i};\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"/**\n * Repository {c} of file {i}.\n */\n"
                   f"class Repo{i}_{c} extends Base{c % 3} implements \\JsonSerializable, Countable {{\n"
                   f"    const TABLE = 'table_{c}';\n    private array $items = [];\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"    #[Route('/m{m}', methods: ['GET'])]\n"
                       f"    public function method{m}(int $arg, int $limit = {m}): ?int {{\n"
                       f"        for ($k = 0; $k < $limit; $k++) {{ if ($k % {m + 2} === 0) continue; }}\n"
                       f"        $v = $this->repo->find($arg)->save() ?? Helper::wrap($arg);\n"
                       f"        return array_map(fn($x) => $x + 1, [$v])[0];\n    }}\n")
        out.append("}\n\n")
    out.append(f"trait Loggable{i} {{ public function log(string $m): void {{ error_log($m); }} }}\n"
               f"interface Shape{i} {{ public function area(): float; }}\n"
               f"function helper{i}($x) {{ return strlen((string) $x); }}\n")
    return "".join(out)


def system_headers(extensions, limit):
    found = []
    for d, subdirs, names in os.walk(SYSTEM_HEADERS):
        subdirs.sort()
        found += sorted(os.path.join(d, n) for n in names if n.endswith(extensions))
    return found[:limit]


def doc_files(extension, limit):
    found = []
    for d, subdirs, names in os.walk(DOCS):
        subdirs.sort()
        found += sorted(os.path.join(d, n) for n in names if n.endswith(extension))
    return found[:limit]


def copy_as(paths, dst_dir, ext):
    os.makedirs(dst_dir)
    for k, src in enumerate(paths):
        stem = os.path.splitext(os.path.basename(src))[0]
        shutil.copyfile(src, os.path.join(dst_dir, f"{k:05d}_{stem}{ext}"))


def js_file(rng, i):
    out = [f"import {{ helper{i % 7} }} from './lib{i % 11}';\nimport fs from 'fs';\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"/**\n * Model {c} of file {i}.\n */\nexport class Model{i}_{c} extends Base{c % 3} {{\n"
                   "  id = 0;\n  name = '';\n  #cache = new Map();\n")
        for m in range(rng.randint(3, 8)):
            out.append(f"  async method{m}(arg, limit = {m}, ...rest) {{\n"
                       f"    for (let k = 0; k < limit; k++) {{ if (k % {m + 2} === 0) continue; }}\n"
                       f"    const v = this.#cache.get(`key${{limit}}`) ?? arg;\n"
                       f"    console.log(v, rest.length);\n"
                       f"    return [v].map((x) => ({{ ...x }})).filter(Boolean)[0];\n  }}\n")
        out.append("}\n\n")
    out.append(f"export const run{i} = (xs) => xs.reduce((a, b) => a + b, 0);\n"
               f"export function load{i}(path) {{\n  try {{ return fs.readFileSync(path, 'utf8'); }}\n"
               "  catch (e) { return helper(e) ? null : ''; }\n}\n")
    return "".join(out)


def tsx_file(rng, i):
    out = [f"import React, {{ useState, useEffect }} from 'react';\nimport {{ Card{i % 5} }} from './card{i % 5}';\n\n"]
    for c in range(rng.randint(2, 5)):
        out.append(f"export interface Props{i}_{c} {{ title: string; items: Array<{{ id: number; label: string }}>;"
                   f" onPick?: (id: number) => void }}\n\n"
                   f"export function List{i}_{c}({{ title, items, onPick }}: Props{i}_{c}): JSX.Element {{\n"
                   f"  const [open, setOpen] = useState<boolean>(false);\n"
                   f"  useEffect(() => {{ document.title = `${{title}} {c}`; }}, [title]);\n"
                   f"  return (\n    <section className=\"list-{c}\" data-open={{open}}>\n"
                   f"      <h2 onClick={{() => setOpen(!open)}}>{{title}}</h2>\n"
                   f"      {{open && (<>\n        <ul>\n"
                   f"          {{items.map((it) => <li key={{it.id}} onClick={{() => onPick?.(it.id)}}>"
                   f"<Card{i % 5} label={{it.label}} /></li>)}}\n"
                   f"        </ul>\n      </>)}}\n    </section>\n  );\n}}\n\n")
        out.append(f"export class Panel{i}_{c} extends React.Component<Props{i}_{c}, {{ n: number }}> {{\n"
                   f"  state = {{ n: 0 }};\n")
        for m in range(rng.randint(2, 5)):
            out.append(f"  handle{m} = (e: React.MouseEvent<HTMLButtonElement>): void => "
                       f"{{ this.setState({{ n: this.state.n + {m} }}); }};\n")
        out.append("  render() {\n    return <div>{this.props.items.length > 0 ? "
                   "<List title={this.props.title} items={this.props.items} /> : <p>none</p>}</div>;\n  }\n}\n\n")
    return "".join(out)


def write_corpora(tmp, files, scale):
    # The standard library part, and the generated TypeScript and Go files.
    dirs = floor_bench.write_corpora(tmp, files, scale)
    dirs["typescript"] = dirs.pop("ts")
    rng = random.Random(7)
    copy_as(system_headers((".h",), max(1, int(round(2000 * min(1.0, scale))))), os.path.join(tmp, "c"), ".h")
    copy_as(system_headers((".hpp", ".hh", ".hxx"), None), os.path.join(tmp, "cpp"), ".hpp")
    dirs["c"], dirs["cpp"] = os.path.join(tmp, "c"), os.path.join(tmp, "cpp")
    copy_as(doc_files(".css", None), os.path.join(tmp, "css"), ".css")
    copy_as(doc_files(".html", max(1, int(round(2000 * min(1.0, scale))))), os.path.join(tmp, "html"), ".html")
    dirs["css"], dirs["html"] = os.path.join(tmp, "css"), os.path.join(tmp, "html")
    for name, make, ext in (("rust", rust_file, ".rs"), ("javascript", js_file, ".js"),
                            ("java", java_file, ".java"), ("csharp", csharp_file, ".cs"),
                            ("swift", swift_file, ".swift"), ("dart", dart_file, ".dart"), ("php", php_file, ".php"),
                            ("tsx", tsx_file, ".tsx")):
        dirs[name] = os.path.join(tmp, name)
        os.makedirs(dirs[name])
        for i in range(files):
            with open(os.path.join(dirs[name], f"f{i:05d}{ext}"), "w") as f:
                f.write(make(rng, i))
    return dirs


# The grammar wheel and its entry point of a corpus, where they are not
# tree_sitter_<name>.language.
WHEELS = {"typescript": ("tree_sitter_typescript", "language_typescript"),
          "tsx": ("tree_sitter_typescript", "language_tsx"),
          "php": ("tree_sitter_php", "language_php"),
          "csharp": ("tree_sitter_c_sharp", "language"),
          "dart": ("tree_sitter_dart_orchard", "language")}


def has_wheel(name):
    import importlib.util
    return importlib.util.find_spec(WHEELS.get(name, (f"tree_sitter_{name}",))[0]) is not None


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

# The same texts parsed by tree-sitter's own binding, one Parser per thread.
TS_CHILD = """
import importlib, json, sys, types
sys.path.insert(0, {bench!r})
import tree_sitter
import code_tree_parse_bench as floor_bench
wheel, entry = {wheel!r}
language = tree_sitter.Language(getattr(importlib.import_module(wheel), entry)())
texts = []
for p in {paths!r}:
    with open(p, "rb") as f:
        texts.append(f.read())
s, errors = floor_bench.run_py_tree_sitter(language, texts, {threads},
                                           types.SimpleNamespace(warmup={warmup}, repeat={repeat}))
print(json.dumps({{"s": s, "error_trees": errors}}))
"""


def run_child(code, env, what):
    """Runs a child script (through a file: with every path in it, a
    full-scale corpus is longer than the kernel allows for one argument);
    its last JSON line and its peak resident memory."""
    with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
        script.write(code)
        script.flush()
        child = H.run_command([sys.executable, script.name], env=env)
    if child.failure():
        raise SystemExit(f"{what}: {child.stderr[-2000:]}")
    return child.lines()[-1], child.peak_mb


def run_ombrix(language, root, paths, threads, args):
    path = [p for p in ([args.module_dir] if args.module_dir else []) + sys.path if p]
    code = CHILD.format(path=path, paths=paths, runs=args.warmup + args.repeat, warmup=args.warmup,
                        language="typescript" if language == "tsx" else language, root=root)
    out, peak = run_child(code, dict(os.environ, OMBRIX_PARSER_THREADS=str(threads)),
                          f"ombrix {language} on {threads} threads")
    return out["s"], out["records"], peak


def run_py_tree_sitter(name, paths, threads, args):
    code = TS_CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)),
                           wheel=WHEELS.get(name, (f"tree_sitter_{name}", "language")), paths=paths,
                           repeat=args.repeat, warmup=args.warmup, threads=threads)
    out, peak = run_child(code, dict(os.environ), f"py-tree-sitter {name} on {threads} threads")
    return out["s"], peak


def run_engine(binary, dirs, corpora, threads, args):
    """{corpus: seconds} of BM_ParseFiles on a pool of `threads` workers."""
    env = dict(os.environ, OMBRIX_PARSER_THREADS=str(threads), **{var: dirs[name] for name, _, var, _ in corpora})
    names = "|".join(str(i) for _, i, _, _ in corpora)
    by_index = {i: name for name, i, _, _ in corpora}
    runs = floor_bench.benchmark_runs(binary, f"^BM_ParseFiles/corpus:({names})/", env, args)
    return {by_index[corpus]: secs for (corpus, _), (secs, _) in runs.items()}


def main():
    args = floor_bench.parse_corpus_args(__doc__, ["ombrix", "ombrix-engine", "ombrix-floor", "py-tree-sitter"],
                                         "generated files per corpus (default 4000 times --scale)",
                                         corpora=[name for name, _, _, _ in CORPORA])
    corpora = [c for c in CORPORA if c[0] in args.corpora]
    floor_corpora = [c for c in corpora if c[1] is not None]
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        dirs = write_corpora(tmp, args.files, args.scale)
        def floor_time(name, index, var, threads):
            # Run just before ombrix's own row, so that a change of the
            # machine's load over the minutes of a full run moves both.
            if "ombrix-floor" not in args.systems or index is None:
                return None
            runs = floor_bench.run_floor(args.bench, dirs, args, [(name, index, var)], threads)
            return runs[(name, threads)][0]

        engine = {}
        if "ombrix-engine" in args.systems:
            for t in args.thread_counts:
                for name, s in run_engine(args.bench, dirs, floor_corpora, t, args).items():
                    engine[(name, t)] = s
        for name, index, var, ext in corpora:
            paths = sorted(os.path.join(dirs[name], n) for n in os.listdir(dirs[name]) if n.endswith(ext))
            mb = sum(os.path.getsize(p) for p in paths) / 1e6
            lang = "py-tree-sitter" in args.systems and has_wheel(name)
            for t in args.thread_counts:
                workload = f"{name} ({len(paths)} files, {mb:.1f} MB), {t} thread{'s' if t > 1 else ''}"
                base = floor_time(name, index, var, t)
                if base:
                    records.append(H.record(BENCH, workload, "ombrix-floor", s=base,
                                            note=f"{len(paths) / base:,.0f} files/s, {mb / base:,.1f} MB/s"))
                if "ombrix" in args.systems:
                    s, n, peak = run_ombrix(name, dirs[name], paths, t, args)
                    ratio = f", {base / s:.2f}x the floor" if base else ""
                    records.append(H.record(BENCH, workload, "ombrix", s=s, records=n, peak_mb=peak,
                                            note=f"{len(paths) / s:,.0f} files/s, {mb / s:,.1f} MB/s{ratio}"))
                if (name, t) in engine:
                    s = engine[(name, t)]
                    ratio = f", {base / s:.2f}x the floor" if base else ""
                    records.append(H.record(BENCH, workload, "ombrix-engine", s=s,
                                            note=f"{len(paths) / s:,.0f} files/s, {mb / s:,.1f} MB/s{ratio}"))
                if lang:
                    s, peak = run_py_tree_sitter(name, paths, t, args)
                    records.append(H.record(BENCH, workload, "py-tree-sitter", s=s, peak_mb=peak,
                                            note=f"{len(paths) / s:,.0f} files/s, {mb / s:,.1f} MB/s"))
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
