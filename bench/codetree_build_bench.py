#!/usr/bin/env python3
"""A whole code-tree `build` of the Python standard library.

The corpus is the standard library of the running interpreter, built as one
project root (site-packages and __pycache__ are left out by the walk itself);
--scale below 1 copies that share of its .py files, in path order, into a
temporary tree of the same name.

Systems, each in a child process of its own per thread count (its peak
resident memory is that child's):

  ombrix         ombrix._ombrix_code_tree.build: walk, parse, dedup and the
                 graph load, on the parser pool sized by OMBRIX_PARSER_THREADS;
                 the per-phase seconds of the last run come from its
                 "[timing]" lines
  ombrix-parse   ombrix._ombrix_code_tree._parse_files over the same files:
                 the parse rate of bench/codetree_parse_bench.py
  python-ast     a plain-Python builder: os.walk, ast.parse and a networkx
                 graph of the same nodes (files, modules, functions, classes,
                 constants), DEFINES and IMPORTS (one thread)

  calls-python   a plain-Python reference of the call matcher (lookup tables,
                 the five narrowing steps, grouping and sorted lines) over the
                 records _parse_files gives for the same files, duplicates
                 removed as the build does; compared with the build's three
                 "[calls]" lines, and its rows with the build's CALLS table

Corpora: the standard library, and (unless --corpora says otherwise) a
generated tree of 20,000 Python files whose classes share a few method names,
so that most calls need the narrowing steps.

Targets: build at least 0.6x the parse rate, and 10x the plain-Python
builder on 8 cores; the edge phases (3 and 6 to 14) together at most half
the parse time; the call matcher at least 30x the reference on 8 cores. Not a
test: the numbers depend on the machine and its load.

    python3 bench/codetree_build_bench.py --module-dir build/testmod
    python3 bench/codetree_build_bench.py --quick --systems ombrix,ombrix-parse
"""
import json
import os
import re
import shutil
import sys
import sysconfig
import tempfile

import _harness as H
from code_tree_parse_bench import thread_counts

BENCH = "codetree_build"
SYSTEMS = ["ombrix", "ombrix-parse", "python-ast", "calls-python"]
CORPORA = ["stdlib", "generated"]
EDGE_PHASES = {"type_edges build+external stubs", "calls", "implements+extends+has_method", "uses_type",
               "references", "references_fn", "decorates", "ffi_exposes", "pyo3_binds", "procedures"}
REFERENCE_CALLERS = 400
METHODS = ["run", "save", "load", "get", "close", "update", "render", "parse"]
EXCLUDED = {"env", "venv", "target", "_build", "__pycache__", "node_modules", "site-packages"}


def source_files(root):
    out = []
    for d, dirs, names in os.walk(root):
        dirs[:] = sorted(x for x in dirs if not x.startswith(".") and x not in EXCLUDED)
        out += [os.path.join(d, n) for n in sorted(names) if n.endswith((".py", ".pyi")) and n not in (".py", ".pyi")]
    return out


def corpus(tmp, scale):
    stdlib = os.path.realpath(sysconfig.get_paths()["stdlib"])
    if scale >= 1:
        return stdlib
    files = source_files(stdlib)
    take = files[:max(1, int(round(len(files) * scale)))]
    root = os.path.join(tmp, os.path.basename(stdlib))
    for src in take:
        dst = os.path.join(root, os.path.relpath(src, stdlib))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(src, dst)
    return root


def generated(tmp, files=20000):
    """A package tree of `files` modules, 100 per directory; every module has
    two classes with methods of the same few names, calling each other
    through self, through a class name and bare."""
    root = os.path.join(tmp, "generated")
    for i in range(files):
        d = os.path.join(root, f"pkg{i // 100}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
            open(os.path.join(d, "__init__.py"), "w").close()
        j = (i * 7 + 3) % files
        lines = [f"from pkg{j // 100}.m{j} import Model{j}", ""]
        for k in ("Model", "View"):
            lines.append(f"class {k}{i}:")
            for n, m in enumerate(METHODS):
                other = METHODS[(n + 1) % len(METHODS)]
                lines += [f"    def {m}(self, x: 'Model{i}') -> 'View{i}':",
                          f"        self.{other}(x)",
                          f"        Model{j}.{m}(x)",
                          f"        helper_{i % 500}(x)",
                          f"        return {m}(x)", ""]
        lines += [f"def helper_{i % 500}_{i}(x):", "    return x", ""]
        with open(os.path.join(d, f"m{i}.py"), "w") as f:
            f.write("\n".join(lines))
    return root


def corpus_root(tmp, name, args):
    if name == "stdlib":
        return corpus(tmp, args.scale)
    return generated(tmp, max(100, int(20000 * min(args.scale, 1.0))))


# ---------------------------------------------------------------- the call matcher in plain Python

def call_rows_python(functions, files, builtins, callers=None):
    """The call matcher, step by step as the build runs it; over `callers`
    (default: every function) with the tables of all functions."""
    seps = ("::", ".", "/")

    def owner(q):
        for sep in seps:
            if sep in q:
                return q.rsplit(sep, 1)[0]
        return None

    def short(o):
        for sep in seps:
            if sep in o:
                return o.rsplit(sep, 1)[1]
        return o

    def family(q):
        return 0 if "::" in q else 1 if "/" in q else 2

    by_name, owner_of, owner_name_of, file_of = {}, {}, {}, {}
    for f in functions:
        q = f["qualified_name"]
        by_name.setdefault(f["name"], []).append(q)
        file_of[q] = f["file_path"]
        o = owner(q)
        if o is not None:
            owner_of[q] = o
            owner_name_of[q] = short(o)
    imports_of = {f["path"]: f["imports"] for f in files if f["imports"]}

    def narrow(cands, keep):
        kept = [c for c in cands if keep(c)]
        return kept or cands

    lines = {}
    for f in functions if callers is None else callers:
        q, path = f["qualified_name"], f["file_path"]
        fam, own, own_name, imps = family(q), owner_of.get(q), owner_name_of.get(q), imports_of.get(path)
        for text, line in f["calls"]:
            receiver, _, name = text.rpartition(".")
            if name in builtins:
                continue
            cands = by_name.get(name)
            if cands is None:
                continue
            if len(cands) == 1:
                if cands[0] != q:
                    lines.setdefault((q, cands[0]), []).append(line)
                continue
            hint = receiver if "." in text else own_name
            if hint is not None:
                cands = narrow(cands, lambda c: owner_name_of.get(c) == hint)
            if len(cands) >= 2 and own is not None:
                cands = narrow(cands, lambda c: owner_of.get(c) == own)
            if len(cands) >= 2 and imps:
                cands = narrow(cands, lambda c: any(
                    m and len(m) < len(c) and c.startswith(m) and c[len(m):].startswith((".", "::")) for m in imps))
            if len(cands) >= 2:
                cands = narrow(cands, lambda c: file_of.get(c) == path)
            if len(cands) >= 2:
                cands = narrow(cands, lambda c: family(c) == fam)
            if len(cands) <= 5:
                for c in cands:
                    if c != q:
                        lines.setdefault((q, c), []).append(line)
    out = []
    for pair in sorted(lines):
        ls = sorted(set(lines[pair]))
        out.append([pair[0], pair[1], ",".join(map(str, ls)), len(ls)])
    return out


def keep_last(records, key):
    seen = {}
    for r in records:
        seen.pop(r[key], None)
        seen[r[key]] = r
    return list(seen.values())


def worker_calls_python(root, args):
    import time
    import ombrix
    import _ombrix_testing
    got = ombrix._ombrix_code_tree._parse_files("python", source_files(root), root)
    functions, files = keep_last(got["functions"], "qualified_name"), keep_last(got["files"], "path")
    builtins = set(_ombrix_testing.code_tree_builtin_names())
    # Every k-th caller, so that a large tree stays within minutes; the time
    # is scaled by k.
    k = max(1, len(functions) // REFERENCE_CALLERS)
    callers = functions[::k]
    times = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        rows = call_rows_python(functions, files, builtins, callers)
        times.append((time.perf_counter() - t0) * len(functions) / len(callers))
    times.sort()
    with open(os.environ["OMBRIX_BENCH_ROWS"], "w") as f:
        json.dump({"callers": sorted({c["qualified_name"] for c in callers}), "rows": rows}, f)
    H.emit({"s": times[len(times) // 2], "rows": len(rows), "sampled": k})


# ---------------------------------------------------------------- workers

def pin_to_threads():
    """Keeps a child on as many CPUs as its thread count, so that the
    process-wide worker pool (call matcher, type usage) is sized like the
    parser pool."""
    t = int(os.environ.get("OMBRIX_PARSER_THREADS", "0"))
    if t > 0 and hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, cpus[:t])


def worker_ombrix(root, args, parse_only):
    import time
    pin_to_threads()
    import ombrix
    ct = ombrix._ombrix_code_tree
    paths = source_files(root)
    times, nodes = [], None
    for i in range(args.warmup + args.repeat):
        t0 = time.perf_counter()
        if parse_only:
            got = ct._parse_files("python", paths, root)
            nodes = sum(len(v) for v in got.values())
        else:
            g = ct.build(root, verbose=i == args.warmup + args.repeat - 1)
            nodes = g.cypher("MATCH (n) RETURN count(*) AS c").to_list()[0]["c"]
        times.append(time.perf_counter() - t0)
    times = sorted(times[args.warmup:])
    out = {"s": times[len(times) // 2], "files": len(paths), "count": nodes}
    if not parse_only:
        rows = sorted([r["a"], r["b"], r["l"], r["n"]] for r in g.cypher(
            "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b, "
            "r.call_lines AS l, r.call_count AS n").to_list())
        with open(os.environ["OMBRIX_BENCH_ROWS"], "w") as f:
            json.dump({"rows": rows}, f)
    H.emit(out)


def worker_python(root, args):
    import ast
    import time
    import warnings
    import networkx as nx

    def build():
        g = nx.MultiDiGraph()
        name = os.path.basename(root)
        files = {}
        for path in source_files(root):
            rel = os.path.relpath(path, root)
            parts = rel.rsplit(".", 1)[0].split("/")
            if parts[-1] == "__init__":
                parts.pop()
            module = ".".join([name, *parts])
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    tree = ast.parse(open(path, "rb").read())
            except (SyntaxError, ValueError):
                tree = ast.Module(body=[], type_ignores=[])
            files[rel] = (module, tree)
            g.add_node(("File", rel))
            segs = module.split(".")
            for k in range(1, len(segs) + 1):
                g.add_node(("Module", ".".join(segs[:k])))

            def visit(body, prefix):
                for s in body:
                    if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        g.add_edge(("File", rel), ("Function", f"{prefix}.{s.name}"), key="DEFINES")
                    elif isinstance(s, ast.ClassDef):
                        g.add_edge(("File", rel), ("Class", f"{prefix}.{s.name}"), key="DEFINES")
                        visit(s.body, f"{prefix}.{s.name}")
            visit(tree.body, module)
            for s in tree.body:
                if isinstance(s, ast.Assign) and isinstance(s.targets[0], ast.Name) and s.targets[0].id.isupper():
                    g.add_edge(("File", rel), ("Constant", f"{module}.{s.targets[0].id}"), key="DEFINES")
        file_of = {m: rel for rel, (m, _) in files.items()}
        for rel, (_, tree) in files.items():
            for s in tree.body:
                imp = s.names[0].name if isinstance(s, ast.Import) else \
                    s.module if isinstance(s, ast.ImportFrom) and s.level == 0 else None
                if imp is None:
                    continue
                parts = imp.split(".")
                for k in range(len(parts), 0, -1):
                    p = ".".join(parts[:k])
                    if g.has_node(("Module", p)):
                        g.add_edge(("File", rel), ("Module", p), key="IMPORTS")
                        break
                for k in range(len(parts), 0, -1):
                    p = ".".join(parts[:k])
                    if p in file_of:
                        if file_of[p] != rel:
                            e = (("File", rel), ("File", file_of[p]))
                            if g.has_edge(*e, key="IMPORTS"):
                                g.edges[e[0], e[1], "IMPORTS"]["import_count"] += 1
                            else:
                                g.add_edge(*e, key="IMPORTS", import_count=1)
                        break
        return g

    times = []
    for i in range(args.repeat):
        t0 = time.perf_counter()
        g = build()
        times.append(time.perf_counter() - t0)
    times.sort()
    H.emit({"s": times[len(times) // 2], "files": sum(1 for n in g if n[0] == "File"), "count": g.number_of_nodes()})


# ---------------------------------------------------------------- parent

PHASE = re.compile(r"^\[timing\] {1,3}(.+): (\d+\.\d+)s(?: \(.*\))?$")
CALLS = re.compile(r"^\[calls\] {5}(lookup build|match loop|output build): +(\d+\.\d+)s")


def call_seconds(stderr):
    """The seconds of the build's call matcher: its three "[calls]" lines."""
    out = {}
    for line in stderr.splitlines():
        m = CALLS.match(line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


def phases(stderr):
    out = {}
    for line in stderr.splitlines():
        m = PHASE.match(line)
        if not m:
            continue
        label, s = m.groups()
        if label.startswith("parse "):
            continue  # the per-language lines repeat the parse total
        out[label] = float(s)
    return out


def run(system, root, threads, args, rows_file=None):
    cmd = [sys.executable, os.path.abspath(__file__), *args.argv, "--worker", system, "--root", root]
    env = H.module_env(args.module_dir)
    env["OMBRIX_BENCH_ROWS"] = rows_file or os.devnull
    env["OMBRIX_PARSER_THREADS"] = str(threads)
    env["OMBRIX_CODE_TREE_VERBOSE"] = "1"
    child = H.run_command(cmd, env=env)
    why = child.failure()
    if why:
        return None, why, child
    return child.lines()[-1], None, child


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--root", help=argparse_suppress())
    ap.add_argument("--corpora", default=",".join(CORPORA), help="comma-separated: stdlib, generated")
    args = H.parse(ap)
    if args.worker:
        if args.worker == "python-ast":
            worker_python(args.root, args)
        elif args.worker == "calls-python":
            worker_calls_python(args.root, args)
        else:
            worker_ombrix(args.root, args, args.worker == "ombrix-parse")
        return 0
    records = []
    for name in args.corpora.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            records += run_corpus(corpus_root(tmp, name, args), args, tmp)
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


def run_corpus(root, args, tmp):
    records = []
    plain = reference = None
    if "python-ast" in args.systems:
        out, why, child = run("python-ast", root, 1, args)
        plain = out["s"] if out else None
        records.append(H.record(BENCH, f"{os.path.basename(root)}, 1 thread", "python-ast",
                                s=plain, peak_mb=child.peak_mb, error=why,
                                note=out and f"{out['files'] / out['s']:,.0f} files/s, {out['count']} nodes"))
    reference_rows = os.path.join(tmp, "reference_rows.json")
    build_rows = os.path.join(tmp, "build_rows.json")
    if "calls-python" in args.systems:
        reference, why, child = run("calls-python", root, 1, args, reference_rows)
        records.append(H.record(BENCH, f"{os.path.basename(root)} call matcher, 1 thread", "calls-python",
                                s=reference and reference["s"], peak_mb=child.peak_mb, error=why,
                                note=reference and f"{reference['rows']} CALLS rows of every "
                                                   f"{reference['sampled']}th caller, time scaled"))
    for t in thread_counts():
        workload = f"{os.path.basename(root)}, {t} thread{'s' if t > 1 else ''}"
        parse_s = None
        if "ombrix-parse" in args.systems:
            out, why, child = run("ombrix-parse", root, t, args)
            parse_s = out and out["s"]
            records.append(H.record(BENCH, workload, "ombrix-parse", s=parse_s, peak_mb=child.peak_mb,
                                    error=why, note=out and f"{out['files'] / out['s']:,.0f} files/s"))
        if "ombrix" not in args.systems:
            continue
        out, why, child = run("ombrix", root, t, args, build_rows)
        note = None
        if out:
            note = f"{out['files'] / out['s']:,.0f} files/s, {out['count']} nodes"
            if parse_s:
                note += f", {parse_s / out['s']:.2f}x the parse rate"
            if plain:
                note += f", {plain / out['s']:.1f}x python-ast"
            p = phases(child.stderr)
            edge_s = sum(v for k, v in p.items() if k in EDGE_PHASES)
            if p.get("parse"):
                note += f"; edge phases {edge_s:.3f}s = {edge_s / p['parse']:.2f}x the parse"
            note += "; " + ", ".join(f"{k} {v:.3f}s" for k, v in p.items() if v >= 0.0005)
        records.append(H.record(BENCH, workload, "ombrix", s=out and out["s"], peak_mb=child.peak_mb, error=why,
                                note=note))
        if out and reference:
            matcher = sum(call_seconds(child.stderr).values())
            with open(reference_rows) as f:
                ref = json.load(f)
            with open(build_rows) as f:
                callers = set(ref["callers"])
                agree = [r for r in json.load(f)["rows"] if r[0] in callers] == ref["rows"]
            records.append(H.record(BENCH, f"{os.path.basename(root)} call matcher, {t} thread"
                                           f"{'s' if t > 1 else ''}", "ombrix", s=matcher, agree=agree,
                                    note=f"{reference['s'] / max(matcher, 1e-9):.1f}x calls-python"))
    return records


def argparse_suppress():
    import argparse
    return argparse.SUPPRESS


if __name__ == "__main__":
    sys.exit(main())
