#!/usr/bin/env python3
"""A whole code-tree `build` of the Python standard library, a generated tree
and the real repositories of the shared corpus.

The standard library of the running interpreter is built as one project root
(site-packages and __pycache__ are left out by the walk itself); --scale
below 1 copies that share of its .py files, in path order, into a temporary
tree of the same name. The repositories (../shared/corpus/code/ beside the
checkout: Python, Go, Java, Rust, JavaScript, TypeScript, C and C++) are built as
they are, with their manifests; one that is absent is skipped with a line on
standard error.

Systems, each in a child process of its own per thread count (its peak
resident memory is that child's):

  ombrix         ombrix._ombrix_code_tree.build: walk, parse, dedup and the
                 graph load, on the parser pool sized by OMBRIX_PARSER_THREADS;
                 the per-phase seconds of the last run come from its
                 "[timing]" lines
  ombrix-parse   ombrix._ombrix_code_tree._parse_files over the files the
                 build parses, with its module roots: the parse rate of
                 bench/codetree_parse_bench.py
  tree-sitter    the bare parse of the same files with tree-sitter's own
                 Python binding (texts read before, no tree walk); a language
                 whose grammar wheel is not installed is left out, and the
                 note says how many files that leaves out
  python-ast     a plain-Python builder: os.walk, ast.parse and a networkx
                 graph of the same nodes (files, modules, functions, classes,
                 constants), DEFINES and IMPORTS (one thread; the standard
                 library and the generated tree only)

  calls-python   a plain-Python reference of the call matcher over the
                 records _parse_files gives for the same files, every
                 same-name declaration kept as the build keeps it: the names
                 imports bind (read with Python's ast), the caller's own
                 class, each language's own builtin names, a method's bare
                 call of its own name, the five narrowing steps, no call from
                 code outside the tests into a test file; compared with the
                 build's three "[calls]" lines, and its rows with the build's
                 CALLS table (callers in files ast cannot read are left out)

Corpora: the standard library, a generated tree of 20,000 Python files whose
classes share a few method names, so that most calls need the narrowing
steps, and the repositories; --corpora picks some.

Targets: the build within 2x the bare tree-sitter parse's time at one
thread; at least 0.6x the parse rate, and 10x the plain-Python builder on 8
cores; the edge phases (3 and 6 to 14) together at most half the parse
time; the call matcher at least 30x the reference on 8 cores. Not a test:
the numbers depend on the machine and its load.

    python3 bench/codetree_build_bench.py --module-dir build/testmod
    python3 bench/codetree_build_bench.py --quick --systems ombrix,ombrix-parse
    python3 bench/codetree_build_bench.py --threads 1 --systems tree-sitter,ombrix --corpora click,ky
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
SYSTEMS = ["ombrix", "ombrix-parse", "tree-sitter", "python-ast", "calls-python"]
CORPORA = ["stdlib", "generated"]
# The real repositories of the shared corpus (its README says what each is).
CORPUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "shared", "corpus", "code")
REPOSITORIES = ["click", "packaging", "cobra", "javapoet", "json", "commander.js", "ky", "cJSON", "CLI11"]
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
    """The tree of a corpus; None for a repository of the shared corpus that
    is absent."""
    if name == "stdlib":
        return corpus(tmp, args.scale)
    if name == "generated":
        return generated(tmp, max(100, int(20000 * min(args.scale, 1.0))))
    if name not in REPOSITORIES:
        raise SystemExit(f"unknown corpus {name!r}")
    root = os.path.realpath(os.path.join(CORPUS, name))
    return root if os.path.isdir(root) else None


# ---------------------------------------------------------------- the files of a build

def build_roots(root):
    """The directories a build walks, as it picks them: the manifest's source
    and test roots (each existing one once, none that lies inside another),
    else the whole tree; module names are formed below each."""
    import ombrix
    manifest = ombrix._ombrix_code_tree.read_manifest(root)
    dirs = []
    if manifest and manifest.get("source_roots"):
        for d in manifest["source_roots"] + manifest.get("test_roots", []):
            real = os.path.realpath(d)
            if os.path.isdir(d) and real not in (r for _, r in dirs):
                dirs.append((d, real))
        dirs = [(d, r) for d, r in dirs
                if not any(o != r and r.startswith(o.rstrip("/") + "/") for _, o in dirs)]
    return [d for d, _ in dirs] or [root]


def build_files(root, graph):
    """[(absolute path, language, module root)] of the files the build `graph`
    parsed, in its order: the order of its parse, of which same-name entities
    get their "#n" suffix."""
    roots = sorted(build_roots(root), key=len, reverse=True)
    out = []
    for r in graph.cypher("MATCH (f:File) RETURN f.path AS p, f.language AS l").to_list():
        path = os.path.join(root, r["p"])
        module_root = next((d for d in roots if path.startswith(d.rstrip("/") + "/")), root)
        out.append((path, r["l"], module_root))
    return out


def parse_like_build(files, root):
    """The records _parse_files gives for a build's files: one call per run of
    files of one module root and language, in the build's order."""
    import ombrix
    ct = ombrix._ombrix_code_tree
    got = {}
    i = 0
    while i < len(files):
        j = i
        while j < len(files) and files[j][1:] == files[i][1:]:
            j += 1
        part = ct._parse_files(files[i][1], [f[0] for f in files[i:j]], root, module_root=files[i][2])
        for k, v in part.items():
            got.setdefault(k, []).extend(v)
        i = j
    return got


# ---------------------------------------------------------------- the call matcher in plain Python

def same_name_entities(records):
    """Every declaration of a qualified name kept, as the build keeps them: one
    seen twice at one place keeps its last record, the n-th distinct one is
    renamed "<name>#n"."""
    last = {}
    for i, r in enumerate(records):
        last[(r["qualified_name"], r["file_path"], r["line_number"])] = i
    kept = [dict(records[i]) for i in sorted(last.values())]
    seen = {}
    for r in kept:
        q = r["qualified_name"]
        n = seen[q] = seen.get(q, 0) + 1
        if n == 1:
            continue
        name = f"{q}#{n}"
        while name in seen:
            n += 1
            name = f"{q}#{n}"
        seen[name] = 1
        r["qualified_name"] = name
    return kept


def python_bindings(path, module):
    """The names a Python file's module-level imports bind (also those under
    a module-level if or try), each to the absolute dotted name it stands for,
    relative from-imports resolved against the file's package; in source
    order, so the last binding of a name wins. From Python's ast; None when
    ast cannot read the file."""
    import ast
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(open(path, "rb").read())
    except (SyntaxError, ValueError):
        return None
    is_init = os.path.basename(path) in ("__init__.py", "__init__.pyi")
    out = []

    def base_of(node):
        if node.level == 0:
            return node.module
        base = module
        for _ in range(node.level - 1 + (0 if is_init else 1)):
            if "." in base:
                base = base.rsplit(".", 1)[0]
            elif base:
                base = ""
            else:
                return None
        if node.module:
            base = f"{base}.{node.module}" if base else node.module
        return base or None

    def visit(body):
        for s in body:
            if isinstance(s, ast.Import):
                for a in s.names:
                    if a.asname:
                        out.append((a.asname, a.name))
                    else:
                        top = a.name.split(".")[0]
                        out.append((top, top))
            elif isinstance(s, ast.ImportFrom):
                base = base_of(s)
                if base:
                    out.extend((a.asname or a.name, f"{base}.{a.name}") for a in s.names if a.name != "*")
            elif isinstance(s, ast.If):
                visit(s.body)
                visit(s.orelse)
            elif isinstance(s, (ast.Try, getattr(ast, "TryStar", ast.Try))):
                visit(s.body)
                for h in s.handlers:
                    visit(h.body)
                visit(s.orelse)
                visit(s.finalbody)
    visit(tree.body)
    return out


def call_rows_python(functions, files, builtins, bindings, callers=None):
    """The call matcher, rule by rule as the build runs it, over `callers`
    (default: every function) with the tables of all functions. `builtins`:
    language -> its builtin names (a call is compared with its own file's
    language's list); `bindings`: file path -> the names its imports bind."""
    seps = ("::", ".", "/")

    def split_owner(q):
        for sep in seps:
            if sep in q:
                return q.rsplit(sep, 1)[0], sep
        return None

    def short(o):
        for sep in seps:
            if sep in o:
                return o.rsplit(sep, 1)[1]
        return o

    def family(q):
        return 0 if "::" in q else 1 if "/" in q else 2

    def base(q):
        head, hash_, n = q.rpartition("#")
        return head if hash_ and n.isdigit() else q

    by_name, by_qualified, owner_of, owner_name_of, file_of = {}, {}, {}, {}, {}
    is_method = {}
    for f in functions:
        q = f["qualified_name"]
        by_name.setdefault(f["name"], []).append(q)
        by_qualified.setdefault(base(q), []).append(q)
        file_of[q] = f["file_path"]
        is_method[q] = f["is_method"]
        o = split_owner(q)
        if o is not None:
            owner_of[q] = o[0]
            owner_name_of[q] = short(o[0])
    imports_of = {f["path"]: f["imports"] for f in files if f["imports"]}
    language_of = {f["path"]: f["language"] for f in files}
    test_files = {f["path"] for f in files if f["is_test"]}
    modules = {f["module"] for f in files if f["module"]}
    every_builtin = set().union(*builtins.values())

    def in_project(dotted):
        while True:
            if dotted in modules:
                return True
            if "." not in dotted:
                return False
            dotted = dotted.rsplit(".", 1)[0]

    def under_import(c, imps):
        return any(m and len(m) < len(c) and c.startswith(m) and c[len(m):].startswith((".", "::")) for m in imps)

    def narrow(cands, keep):
        kept = [c for c in cands if keep(c)]
        return kept or cands

    lines = {}
    for f in functions if callers is None else callers:
        q, path = f["qualified_name"], f["file_path"]
        own, own_name, imps = owner_of.get(q), owner_name_of.get(q), imports_of.get(path)
        binds = bindings.get(path)
        names = builtins.get(language_of.get(path), every_builtin)
        in_test = path in test_files
        scope = split_owner(base(q)) if f["is_method"] else None

        def reachable(c):
            return in_test or file_of[c] not in test_files

        def add(c, line):
            lines.setdefault((q, c), []).append(line)

        for text, line in f["calls"]:
            receiver, dot, name = text.rpartition(".")
            receiver = receiver if dot else None
            # A name an import binds is the imported entity, or nothing
            # outside the project.
            if binds:
                head = text.split(".", 1)[0]
                bound = next((t for local, t in reversed(binds) if local == head), None)
                if bound is not None:
                    target = bound + text[len(head):]
                    if target in by_qualified:
                        for c in by_qualified[target]:
                            if c != q:
                                add(c, line)
                        continue
                    if not in_project(target):
                        continue
            # self./cls./this. (and a bare call in a method) reach the
            # caller's own class's method first.
            if (receiver is None or receiver in ("self", "cls", "this")) and scope:
                mine = [c for c in by_qualified.get(scope[0] + scope[1] + name, ()) if c != q]
                for c in mine:
                    add(c, line)
                if mine:
                    continue
            if name in names:
                continue
            cands = by_name.get(name)
            if cands is None:
                continue
            if len(cands) == 1:
                if cands[0] != q and reachable(cands[0]):
                    add(cands[0], line)
                continue
            # A method's bare call of its own name: the module-level or
            # imported function of that name.
            if receiver is None and f["is_method"] and name == f["name"]:
                funcs = [c for c in cands if not is_method[c] and reachable(c)]
                if funcs:
                    if len(funcs) >= 2 and imps:
                        funcs = narrow(funcs, lambda c: under_import(c, imps))
                    if len(funcs) >= 2:
                        funcs = narrow(funcs, lambda c: file_of[c] == path)
                    if len(funcs) <= 5:
                        for c in funcs:
                            add(c, line)
                    continue
            hint = receiver if receiver is not None else own_name
            hinted = False
            if hint is not None:
                group = [c for c in cands if owner_name_of.get(c) == hint]
                if group:
                    cands, hinted = group, True
            if len(cands) >= 2 and own is not None and (not hinted or own_name == hint):
                cands = narrow(cands, lambda c: owner_of.get(c) == own)
            cands = [c for c in cands if reachable(c)]
            if len(cands) >= 2 and imps:
                cands = narrow(cands, lambda c: under_import(c, imps))
            if len(cands) >= 2:
                cands = narrow(cands, lambda c: file_of[c] == path)
            if len(cands) >= 2:
                cands = narrow(cands, lambda c: family(c) == family(q))
            if len(cands) <= 5:
                for c in cands:
                    if c != q:
                        add(c, line)
    out = []
    for pair in sorted(lines):
        ls = sorted(set(lines[pair]))
        out.append([pair[0], pair[1], ",".join(map(str, ls)), len(ls)])
    return out


def worker_calls_python(root, args):
    import time
    import ombrix
    ct = ombrix._ombrix_code_tree
    with open(os.environ["OMBRIX_BENCH_FILES"]) as f:
        files_of_build = json.load(f)
    got = parse_like_build(files_of_build, root)
    functions = same_name_entities(got["functions"])
    files = list({f["path"]: f for f in got["files"]}.values())
    builtins = {lang: set(ct._parser_info(lang)["builtin_names"]) for lang in {f["language"] for f in files}}
    bindings, unread = {}, set()
    for f in files:
        if f["language"] == "python":
            b = python_bindings(os.path.join(root, f["path"]), f["module"])
            if b is None:
                unread.add(f["path"])  # ast cannot read it: its callers are left out
            elif b:
                bindings[f["path"]] = b
    # Every k-th caller, so that a large tree stays within minutes; the time
    # is scaled by k.
    k = max(1, len(functions) // REFERENCE_CALLERS)
    callers = [f for f in functions[::k] if f["file_path"] not in unread]
    times = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        rows = call_rows_python(functions, files, builtins, bindings, callers)
        times.append((time.perf_counter() - t0) * len(functions) / max(1, len(callers)))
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


def worker_files(root):
    """Builds once and writes the build's files (build_files) as JSON."""
    import ombrix
    g = ombrix._ombrix_code_tree.build(root)
    with open(os.environ["OMBRIX_BENCH_FILES"], "w") as f:
        json.dump(build_files(root, g), f)
    H.emit({"files": g.cypher("MATCH (f:File) RETURN count(*) AS c").to_list()[0]["c"]})


def worker_ombrix(root, args, parse_only):
    import time
    pin_to_threads()
    import ombrix
    ct = ombrix._ombrix_code_tree
    with open(os.environ["OMBRIX_BENCH_FILES"]) as f:
        files = json.load(f)
    times, nodes = [], None
    for i in range(args.warmup + args.repeat):
        t0 = time.perf_counter()
        if parse_only:
            got = parse_like_build(files, root)
            nodes = sum(len(v) for v in got.values())
        else:
            g = ct.build(root, verbose=i == args.warmup + args.repeat - 1)
            nodes = g.cypher("MATCH (n) RETURN count(*) AS c").to_list()[0]["c"]
        times.append(time.perf_counter() - t0)
    times = sorted(times[args.warmup:])
    out = {"s": times[len(times) // 2], "files": len(files), "count": nodes}
    if not parse_only:
        rows = sorted([r["a"], r["b"], r["l"], r["n"]] for r in g.cypher(
            "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b, "
            "r.call_lines AS l, r.call_count AS n").to_list())
        with open(os.environ["OMBRIX_BENCH_ROWS"], "w") as f:
            json.dump({"rows": rows}, f)
    H.emit(out)


def tree_sitter_language(language, path):
    """The py-tree-sitter language of the grammar the build parses a file of
    `language` with; None when its wheel is not installed."""
    import importlib
    import tree_sitter
    if language == "typescript":
        wheel, entry = "tree_sitter_typescript", "language_tsx" if path.endswith(".tsx") else "language_typescript"
    else:
        wheel = {"csharp": "tree_sitter_c_sharp", "dart": "tree_sitter_dart_orchard"}.get(
            language, f"tree_sitter_{language}")
        entry = "language_php" if language == "php" else "language"
    try:
        return tree_sitter.Language(getattr(importlib.import_module(wheel), entry)())
    except ImportError:
        return None


def worker_tree_sitter(args):
    """The bare parse of the build's files with tree-sitter's own Python
    binding (texts read before, no tree walk), on OMBRIX_PARSER_THREADS
    threads, one Parser per grammar and thread."""
    import threading
    from concurrent.futures import ThreadPoolExecutor
    import tree_sitter
    with open(os.environ["OMBRIX_BENCH_FILES"]) as f:
        files = json.load(f)
    languages, work, left_out = {}, [], 0
    for path, language, _ in files:
        key = (language, path.endswith(".tsx"))
        if key not in languages:
            languages[key] = tree_sitter_language(language, path)
        if languages[key] is None:
            left_out += 1
            continue
        with open(path, "rb") as f:
            work.append((key, f.read()))
    local = threading.local()

    def parse(item):
        parsers = local.__dict__.setdefault("parsers", {})
        p = parsers.get(item[0]) or parsers.setdefault(item[0], tree_sitter.Parser(languages[item[0]]))
        return p.parse(item[1]).root_node.has_error

    threads = int(os.environ.get("OMBRIX_PARSER_THREADS", "1"))

    def once():
        if threads == 1:
            return sum(map(parse, work))
        with ThreadPoolExecutor(threads) as pool:
            return sum(pool.map(parse, work, chunksize=8))

    s, errors = H.measure(once, args)
    H.emit({"s": s, "files": len(work), "left_out": left_out, "error_trees": errors,
            "mb": sum(len(t) for _, t in work) / 1e6})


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


def run(system, root, threads, args, rows_file=None, files_file=None):
    cmd = [sys.executable, os.path.abspath(__file__), *args.argv, "--worker", system, "--root", root]
    env = H.module_env(args.module_dir)
    env["OMBRIX_BENCH_ROWS"] = rows_file or os.devnull
    env["OMBRIX_BENCH_FILES"] = files_file or os.devnull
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
    ap.add_argument("--corpora", default=",".join(CORPORA + REPOSITORIES),
                    help=f"comma-separated: {', '.join(CORPORA + REPOSITORIES)}")
    ap.add_argument("--threads", help="comma-separated thread counts (default 1, 2, 4, ... up to the processors)")
    args = H.parse(ap)
    if args.worker:
        if args.worker == "files":
            worker_files(args.root)
        elif args.worker == "python-ast":
            worker_python(args.root, args)
        elif args.worker == "calls-python":
            worker_calls_python(args.root, args)
        elif args.worker == "tree-sitter":
            worker_tree_sitter(args)
        else:
            worker_ombrix(args.root, args, args.worker == "ombrix-parse")
        return 0
    args.thread_counts = [int(t) for t in args.threads.split(",")] if args.threads else thread_counts()
    records = []
    for name in args.corpora.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            root = corpus_root(tmp, name, args)
            if root is None:
                print(f"{name}: skipped, {os.path.join(CORPUS, name)} is absent", file=sys.stderr)
                continue
            records += run_corpus(root, args, tmp, python_only=name in CORPORA)
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


def run_corpus(root, args, tmp, python_only):
    records = []
    plain = reference = None
    label = os.path.basename(root)
    files_file = os.path.join(tmp, "build_files.json")
    out, why, child = run("files", root, os.cpu_count() or 1, args, files_file=files_file)
    if why:
        return [H.record(BENCH, label, "ombrix", error=why)]
    if "python-ast" in args.systems and python_only:
        out, why, child = run("python-ast", root, 1, args)
        plain = out["s"] if out else None
        records.append(H.record(BENCH, f"{label}, 1 thread", "python-ast",
                                s=plain, peak_mb=child.peak_mb, error=why,
                                note=out and f"{out['files'] / out['s']:,.0f} files/s, {out['count']} nodes"))
    reference_rows = os.path.join(tmp, "reference_rows.json")
    build_rows = os.path.join(tmp, "build_rows.json")
    if "calls-python" in args.systems:
        reference, why, child = run("calls-python", root, 1, args, reference_rows, files_file)
        records.append(H.record(BENCH, f"{label} call matcher, 1 thread", "calls-python",
                                s=reference and reference["s"], peak_mb=child.peak_mb, error=why,
                                note=reference and f"{reference['rows']} CALLS rows of every "
                                                   f"{reference['sampled']}th caller, time scaled"))
    for t in args.thread_counts:
        workload = f"{label}, {t} thread{'s' if t > 1 else ''}"
        parse_s = bare_s = None
        if "tree-sitter" in args.systems:
            out, why, child = run("tree-sitter", root, t, args, files_file=files_file)
            bare_s = out and out["s"]
            records.append(H.record(BENCH, workload, "tree-sitter", s=bare_s, peak_mb=child.peak_mb, error=why,
                                    note=out and f"{out['files'] / out['s']:,.0f} files/s, {out['mb']:.1f} MB"
                                                 + (f", {out['left_out']} files without a grammar wheel left out"
                                                    if out["left_out"] else "")))
        if "ombrix-parse" in args.systems:
            out, why, child = run("ombrix-parse", root, t, args, files_file=files_file)
            parse_s = out and out["s"]
            records.append(H.record(BENCH, workload, "ombrix-parse", s=parse_s, peak_mb=child.peak_mb,
                                    error=why, note=out and f"{out['files'] / out['s']:,.0f} files/s"))
        if "ombrix" not in args.systems:
            continue
        out, why, child = run("ombrix", root, t, args, build_rows, files_file)
        note = None
        if out:
            note = f"{out['files'] / out['s']:,.0f} files/s, {out['count']} nodes"
            if bare_s:
                note += f", {out['s'] / bare_s:.2f}x the bare tree-sitter parse's time"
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
                got = [r for r in json.load(f)["rows"] if r[0] in callers]
            agree = got == ref["rows"]
            if not agree:
                print(f"{workload}: call rows differ: {len(got)} built, {len(ref['rows'])} in the reference; "
                      f"only built {[r for r in got if r not in ref['rows']][:5]}; "
                      f"only in the reference {[r for r in ref['rows'] if r not in got][:5]}", file=sys.stderr)
            records.append(H.record(BENCH, f"{label} call matcher, {t} thread"
                                           f"{'s' if t > 1 else ''}", "ombrix", s=matcher, agree=agree,
                                    note=f"{reference['s'] / matcher:.1f}x calls-python" if matcher >= 0.0005
                                    else "the build's matcher under a millisecond"))
    return records
def argparse_suppress():
    import argparse
    return argparse.SUPPRESS


if __name__ == "__main__":
    sys.exit(main())
