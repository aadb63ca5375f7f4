"""The call and type edges of `build` over two standard-library packages
(idlelib and email, each its own root) against the interpreter's `ast`:
calls to uniquely named functions, EXTENDS and IMPLEMENTS of classes, and
HAS_METHOD of every class, also of classes that share a name."""

import ast
import os
import re
import subprocess
import sys
import sysconfig
import warnings
from collections import Counter, defaultdict

import pytest

import ombrix
from test_code_tree_build_stdlib import EXCLUDED, module_of
from test_code_tree_python_stdlib import Source, expected_records

ct = ombrix._ombrix_code_tree
testing = pytest.importorskip("_ombrix_testing")

STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])


class Oracle:
    """Functions with their calls, classes with bases and methods, from ast."""

    def __init__(self, root):
        name = os.path.basename(root)
        self.functions = defaultdict(list)  # qn -> [(rel, calls)]
        self.classes = defaultdict(list)  # qn -> [(rel, kind, bases)]
        self.methods = defaultdict(set)  # class qn -> method qns
        self.bindings = {}  # rel -> {local name: absolute dotted name}
        self.modules = set()
        self.module_files = {}  # module -> rel
        self.test_files = set()
        self.locals = {}  # function qn -> per record, [(local name, written type, line)]
        self.typed_attributes = {}  # class qn -> names of the attributes it writes a type for
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x not in EXCLUDED]
            for f in files:
                if not (f.endswith(".py") or f.endswith(".pyi")):
                    continue
                rel = os.path.relpath(os.path.join(d, f), root)
                text = open(os.path.join(d, f), encoding="utf-8").read()
                self._add(rel, text, module_of(name, rel))

    def reexported(self, dotted, hops=8):
        """The function a dotted name reaches through the from-imports of
        the modules it names (`pyshell.f` where pyshell has
        `from run import f` is `run.f`), or the name itself."""
        while dotted not in self.functions and hops > 0:
            module, _, name = dotted.rpartition(".")
            bound = self.bindings.get(self.module_files.get(module), {}).get(name)
            if bound is None:
                break
            dotted, hops = bound, hops - 1
        return dotted

    def _add(self, rel, text, module):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(text)
        src = Source(text)
        self.modules.add(module)
        self.module_files[module] = rel
        self.bindings[rel] = import_bindings(tree, module, rel.endswith("__init__.py"))
        for qn, records in function_locals(tree, module, src).items():
            self.locals.setdefault(qn, []).extend(records)
        base = os.path.basename(rel)
        stem = base.rsplit(".", 1)[0]
        if base.startswith("test_") or stem.endswith("_test") or "/tests/" in rel or rel.startswith("tests/"):
            self.test_files.add(rel)
        for qn, records in expected_records(tree, src, module).items():
            for kind, _line, _end, fields in records:
                if kind == "function":
                    self.functions[qn].append((rel, fields["calls"]))
                else:
                    self.classes[qn].append((rel, kind, fields.get("bases", [])))

        def walk(stmts, prefix):
            for s in stmts:
                if isinstance(s, ast.ClassDef):
                    qn = f"{prefix}.{s.name}"
                    # An enum's methods hang on it as a class's do.
                    for m in s.body:
                        if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)):
                            self.methods[qn].add(f"{qn}.{m.name}")
                    self.typed_attributes[qn] = typed_attributes(s)
                    walk(s.body, qn)

        walk(tree.body, module)


def typed_attributes(cls):
    """The attributes a class writes a value type for: in its body, an
    annotation or a call of a name; in `__init__` (the first assignment of
    each `self.x` that the body has not), an annotation, a call of a name or
    an annotated parameter."""
    def made_by_call(v):
        if not isinstance(v, ast.Call):
            return False
        f = v.func
        while isinstance(f, ast.Attribute):
            f = f.value
        return isinstance(f, ast.Name)
    typed, known = set(), set()
    for st in cls.body:
        if isinstance(st, ast.AnnAssign) and isinstance(st.target, ast.Name):
            known.add(st.target.id)
            typed.add(st.target.id)
        elif isinstance(st, ast.Assign) and len(st.targets) == 1 and isinstance(st.targets[0], ast.Name):
            known.add(st.targets[0].id)
            if made_by_call(st.value):
                typed.add(st.targets[0].id)
    init = next((st for st in cls.body if isinstance(st, (ast.FunctionDef, ast.AsyncFunctionDef))
                 and st.name == "__init__"), None)
    if init is None:
        return typed
    annotated = {a.arg for a in init.args.posonlyargs + init.args.args + init.args.kwonlyargs if a.annotation}
    sets = []
    for n in ast.walk(init):
        if isinstance(n, ast.Assign) and len(n.targets) == 1:
            sets.append((n.lineno, n.col_offset, n.targets[0], n.value, None))
        elif isinstance(n, ast.AnnAssign):
            sets.append((n.lineno, n.col_offset, n.target, n.value, n.annotation))
    for *_, target, value, annotation in sorted(sets, key=lambda x: x[:2]):
        if not (isinstance(target, ast.Attribute) and isinstance(target.value, ast.Name) and target.value.id == "self"):
            continue
        if target.attr in known:
            continue
        known.add(target.attr)
        if annotation is not None or made_by_call(value) or (isinstance(value, ast.Name) and value.id in annotated):
            typed.add(target.attr)
    return typed


def function_locals(tree, module, src):
    """qualified name -> [(local name, written type, line)] of each function
    of the module and of its class bodies, in source order: its parameters
    (the annotation, else ""; line 0), then each name its body binds, closures
    included (decorated classes, entities of their own, left out): an
    annotation as written, `callee()` for a value that is a call of a plain
    or dotted name, else "". A name declared global or nonlocal is none."""
    out = {}

    def call_type(value):
        if not isinstance(value, ast.Call):
            return ""
        f = value.func
        while isinstance(f, ast.Attribute):
            f = f.value
        return f"{src.segment(value.func)}()" if isinstance(f, ast.Name) else ""

    def names(target):
        if isinstance(target, ast.Name):
            return [target.id]
        if isinstance(target, (ast.Tuple, ast.List)):
            return [n for e in target.elts for n in names(e)]
        if isinstance(target, ast.Starred):
            return names(target.value)
        return []

    def function(fn, qn):
        bound = []  # (line, column, name, type)
        outer = set()
        stack = list(fn.body)
        while stack:
            n = stack.pop()
            if isinstance(n, ast.ClassDef) and n.decorator_list:
                continue
            at = (n.lineno, n.col_offset) if hasattr(n, "lineno") else (0, 0)
            if isinstance(n, ast.Assign):
                for i, t in enumerate(n.targets):
                    last = i == len(n.targets) - 1
                    if isinstance(t, ast.Name):
                        bound.append((*at, t.id, call_type(n.value) if last else ""))
                    else:
                        bound += [(*at, x, "") for x in names(t)]
            elif isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name):
                bound.append((*at, n.target.id, src.segment(n.annotation)))
            elif isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name):
                bound.append((*at, n.target.id, call_type(n.value)))
            elif isinstance(n, (ast.For, ast.AsyncFor, ast.comprehension)):
                where = (n.target.lineno, n.target.col_offset)
                bound += [(*where, x, "") for x in names(n.target)]
            elif isinstance(n, (ast.With, ast.AsyncWith)):
                for item in n.items:
                    v = item.optional_vars
                    if isinstance(v, ast.Name):
                        bound.append((v.lineno, v.col_offset, v.id, call_type(item.context_expr)))
                    elif v is not None:
                        bound += [(v.lineno, v.col_offset, x, "") for x in names(v)]
            elif isinstance(n, ast.NamedExpr):
                bound.append((*at, n.target.id, ""))
            elif isinstance(n, ast.ExceptHandler) and n.name:
                bound.append((*at, n.name, ""))
            elif isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                bound.append((*at, n.name, ""))
            if isinstance(n, (ast.Global, ast.Nonlocal)):
                outer |= set(n.names)
            stack.extend(ast.iter_child_nodes(n))
        a = fn.args
        params = [(p.arg, src.segment(p.annotation) or "", 0) for p in a.posonlyargs + a.args + a.kwonlyargs
                  + [x for x in (a.vararg, a.kwarg) if x] if p.arg not in ("self", "cls")]
        out.setdefault(qn, []).append(params + [(x, t, n) for n, _, x, t in sorted(bound) if x not in outer])

    def body(stmts, prefix):
        for st in stmts:
            if isinstance(st, (ast.FunctionDef, ast.AsyncFunctionDef)):
                function(st, f"{prefix}.{st.name}")
            elif isinstance(st, ast.ClassDef):
                body(st.body, f"{prefix}.{st.name}")

    body(tree.body, module)
    return out


def import_bindings(tree, module, is_package):
    """Local name -> absolute dotted name of the module-level imports."""
    package = module if is_package else module.rpartition(".")[0]
    out = {}
    stack = list(tree.body)
    while stack:
        s = stack.pop(0)
        if isinstance(s, ast.If):
            stack[:0] = s.body + s.orelse
        elif isinstance(s, ast.Try):
            stack[:0] = s.body + [x for h in s.handlers for x in h.body] + s.orelse + s.finalbody
        elif isinstance(s, ast.Import):
            for a in s.names:
                out[a.asname or a.name.split(".")[0]] = a.name if a.asname else a.name.split(".")[0]
        elif isinstance(s, ast.ImportFrom):
            base = s.module
            if s.level:
                base = package
                for _ in range(s.level - 1):
                    base = base.rpartition(".")[0]
                base = ".".join(x for x in (base, s.module or "") if x)
            for a in s.names:
                if a.name != "*" and base:
                    out[a.asname or a.name] = f"{base}.{a.name}"
    return out


def in_modules(dotted, modules):
    parts = dotted.split(".")
    return any(".".join(parts[:k]) in modules for k in range(len(parts), 0, -1))


def rows(g, query):
    return g.cypher(query).to_list()


@pytest.fixture(scope="module", params=["idlelib", "email"])
def built(request):
    root = os.path.join(STDLIB, request.param)
    return root, ct.build(root), Oracle(root)


@pytest.fixture(scope="module")
def builtins():
    return set(testing.code_tree_builtin_names())


def calls_table(g):
    return {(r["a"], r["b"]): (r["l"], r["n"]) for r in rows(
        g, "MATCH (a:Function)-[r:CALLS]->(b:Function) "
           "RETURN a.qualified_name AS a, b.qualified_name AS b, r.call_lines AS l, r.call_count AS n")}


def test_builtin_set_serves_every_language(builtins):
    assert len(builtins) == 340
    assert {"unwrap", "print", "ToString", "printf", "fatalError", "var_dump", "addEventListener"} <= builtins


def test_calls_to_unique_names(built):
    _, g, o = built
    # A Python call is compared with Python's builtin names only.
    builtins = set(ct._parser_info("python")["builtin_names"])
    by_name = defaultdict(set)
    for qn in o.functions:
        by_name[qn.rsplit(".", 1)[-1]].add(qn)
    unique = {n: next(iter(q)) for n, q in by_name.items() if len(q) == 1 and n not in builtins}
    file_of = {qn: records[0][0] for qn, records in o.functions.items()}
    methods = set().union(*o.methods.values())
    parents = defaultdict(set)
    for r in g.cypher("MATCH (a)-[:EXTENDS]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b").to_list():
        parents[r["a"]].add(r["b"])

    def lineage(cls):
        seen, todo = {cls}, [cls]
        while todo:
            for p in parents[todo.pop()] - seen:
                seen.add(p)
                todo.append(p)
        return seen

    def class_of(fn):
        return fn.rpartition(".")[0]

    want, skipped = defaultdict(set), set()
    for caller, records in o.functions.items():
        if len(records) > 1:
            continue  # same-name declarations: each is a caller of its own
        rel = records[-1][0]
        bindings = o.locals.get(caller, [[]])[-1]
        own = class_of(caller) if caller in methods else None
        for text, line in records[-1][1]:
            # The last binding of a name before the call's line decides; one
            # only after it still makes the name a local, of no type.
            local = {x: "" for x, _, _ in bindings} | {x: t for x, t, at in bindings if at < line}
            callee = unique.get(text.rsplit(".", 1)[-1])
            head, _, rest = text.partition(".")
            if not rest and head in local:
                continue  # a local or a parameter called: a closure, a callback
            written = local.get(head) if rest and "." not in rest and head not in ("self", "cls") else None
            if written and not written.endswith("()"):
                skipped.add((caller, line))  # an annotated receiver: the type rules, not these
                continue
            if own and head in ("self", "cls") and rest.count(".") == 1 and any(
                    rest.partition(".")[0] in o.typed_attributes.get(c, ()) for c in lineage(own)):
                skipped.add((caller, line))  # ... and so is an attribute the class types
                continue
            shadowed = rest and head not in ("self", "cls") and head in local
            target = None if shadowed else o.bindings[rel].get(head)
            if target is not None:
                target = o.reexported(target + ("." + rest if rest else ""))
            made = None  # the project class a local is made by
            if written:
                made_by = written[:-2]
                bound = o.bindings[rel].get(made_by.partition(".")[0])
                short = made_by.rsplit(".", 1)[-1]
                classes = {q for q in o.classes if q.rsplit(".", 1)[-1] == short}
                if bound is not None and not in_modules(bound + made_by[len(made_by.partition(".")[0]):], o.modules):
                    continue  # what an outside callee makes has no project methods
                if bound is None and "." not in made_by and short in builtins and not classes and not any(
                        file_of[q] == rel and q not in methods for q in by_name.get(short, ())):
                    continue  # ... nor what a builtin makes
                if classes:
                    # Made through an import, the class the import names.
                    absolute = bound + made_by[len(made_by.partition(".")[0]):] if bound else None
                    named = {q for q in classes if q == absolute or (not bound and (
                        q == made_by or q.endswith("." + made_by)))}
                    made = named or classes
            if target in o.functions:
                callee = target  # a name an import binds is the imported function
            elif target is not None and not in_modules(target, o.modules):
                callee = None  # ... or nothing, outside the package
            elif own and head in ("self", "cls") and rest and "." not in rest:
                # The class's own method or a base's; none of a class outside.
                if callee is not None and class_of(callee) not in lineage(own):
                    callee = None
            elif head == "super()":
                if callee is None or own is None or class_of(callee) not in lineage(own) - {own}:
                    callee = None  # the bases' method, never the class's own
            elif made is not None:
                if callee is not None and not any(class_of(callee) in lineage(c) for c in made):
                    callee = None  # a method of the class that made it
            elif callee is not None and rel not in o.test_files and file_of[callee] in o.test_files:
                callee = None  # code outside the tests does not call into them
            elif callee is not None and not rest and callee in methods:
                callee = None  # a bare call names no method
            elif (callee is not None and rest and head not in ("self", "cls") and callee not in methods
                  and file_of[callee] != rel and callee.rsplit(".", 2)[-2] != head):
                callee = None  # `text.find()` on a value is no call of another module's function
            if callee is not None and callee != caller:
                want[(caller, callee)].add(line)
    table = calls_table(g)
    got = {pair: {int(x) for x in lines.split(",")} - {n for c, n in skipped if c == pair[0]}
           for pair, (lines, _) in table.items()
           if pair[1].rsplit(".", 1)[-1] in unique and len(o.functions.get(pair[0].split("#")[0], [])) == 1}
    got = {pair: lines for pair, lines in got.items() if lines}
    want = {pair: lines - {n for c, n in skipped if c == pair[0]} for pair, lines in want.items()
            if pair[1].rsplit(".", 1)[-1] in unique}
    want = {pair: lines for pair, lines in want.items() if lines}
    assert got == want and want

    for (caller, callee), (lines, count) in table.items():
        numbers = [int(x) for x in lines.split(",")]
        assert numbers == sorted(set(numbers)) and count == len(numbers)
        # A builtin name resolves only to a method of the caller's own class
        # or one of its bases (`self.get()`), through an import
        # (`searchengine.get()`), or of a class a local is made by.
        if callee.rsplit(".", 1)[-1] in builtins:
            base = caller.split("#")[0]
            bound = o.bindings.get(file_of.get(base), {}).values()
            made = {t[:-2].rsplit(".", 1)[-1] for _, t, _ in o.locals.get(base, [[]])[-1] if t.endswith("()")}
            assert callee.rpartition(".")[0] in lineage(base.rpartition(".")[0]) or any(
                callee.split("#")[0] == t or callee.startswith(t + ".") for t in bound) or any(
                callee.rpartition(".")[0] in lineage(c) for c in o.classes if c.rsplit(".", 1)[-1] in made), (
                caller, callee)


def test_extends_and_implements_of_bare_bases(built):
    _, g, o = built
    names = Counter(qn.rsplit(".", 1)[-1] for qn, recs in o.classes.items() for _ in {r[0] for r in recs})
    by_name = defaultdict(set)
    for qn in o.classes:
        by_name[qn.rsplit(".", 1)[-1]].add(qn)
    kind_of = {qn: recs[-1][1] for qn, recs in o.classes.items()}
    extends = {(r["a"], r["b"]): r["x"] for r in rows(
        g, "MATCH (a:Class)-[:EXTENDS]->(b:Class) RETURN a.qualified_name AS a, b.qualified_name AS b, "
           "b.is_external AS x")}
    implements = {(r["a"], r["b"]) for r in rows(
        g, "MATCH (a:Class)-[:IMPLEMENTS]->(b:Protocol) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    checked = Counter()
    for qn, recs in o.classes.items():
        name = qn.rsplit(".", 1)[-1]
        if len(by_name[name]) != 1 or names[name] != 1 or recs[-1][1] != "class":
            continue
        for base in recs[-1][2]:
            if base == "Protocol":
                continue
            if base in by_name and "." not in base:
                if len(by_name[base]) != 1:
                    continue
                target = next(iter(by_name[base]))
                if kind_of[target] == "protocol":
                    assert (qn, target) in implements, (qn, base)
                    checked["implements"] += 1
                elif kind_of[target] == "class":
                    assert extends.get((qn, target)) is None and (qn, target) in extends, (qn, base)
                    checked["extends"] += 1
            elif "." not in base:
                assert extends.get((qn, base)) is True, (qn, base)
                checked["external"] += 1
    assert checked["extends"] and checked["external"], checked


def test_has_method_of_every_class(built):
    _, g, o = built
    got = defaultdict(set)
    for r in rows(g, "MATCH (c:Class)-[:HAS_METHOD]->(m:Function) WHERE c.is_external IS NULL "
                     "AND c._provisional IS NULL RETURN c.qualified_name AS c, m.qualified_name AS m"):
        got[r["c"]].add(re.sub(r"#\d+$", "", r["m"]))  # a property's setter is a second `name`
    classes = {qn for qn, recs in o.classes.items() if recs[-1][1] == "class"}
    want = {qn: o.methods[qn] for qn in classes if o.methods[qn]}
    assert {c: m for c, m in got.items() if c in classes} == want
    shared = Counter(qn.rsplit(".", 1)[-1] for qn in classes)
    assert any(shared[qn.rsplit(".", 1)[-1]] > 1 for qn in want)


PINNED = r"""
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[2])
import ombrix
g = ombrix._ombrix_code_tree.build(sys.argv[1])
print(json.dumps(sorted([r["a"], r["b"], r["l"], r["n"]] for r in g.cypher(
    "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b, "
    "r.call_lines AS l, r.call_count AS n").to_list())))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_one_cpu_gives_the_same_calls(built):
    root, g, _ = built
    if os.path.basename(root) != "idlelib":
        pytest.skip("one tree is enough")
    import json
    out = subprocess.run([sys.executable, "-c", PINNED, root, os.path.dirname(ombrix.__file__)], capture_output=True, text=True,
                         check=True).stdout
    mine = sorted([a, b, l, n] for (a, b), (l, n) in calls_table(g).items())
    assert json.loads(out) == mine
