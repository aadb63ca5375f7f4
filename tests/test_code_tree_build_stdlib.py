"""`build` over two standard-library packages (idlelib and email, each its
own project root) against `os.walk` and the interpreter's `ast`: the File,
Module and entity nodes with their properties, and the structural edges."""

import ast
import json
import os
import re
import sysconfig
import warnings

import pytest

import ombrix
from test_code_tree_python_stdlib import Source, base_texts, expected_records, parameters

ct = ombrix._ombrix_code_tree

STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])
EXCLUDED = {"env", "venv", "target", "_build", "__pycache__", "node_modules", "site-packages"}


def line_count(raw):
    return raw.count(b"\n") + (1 if raw and not raw.endswith(b"\n") else 0)


def is_test(rel):
    name = rel.rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0]
    return (len(name) >= 5 and name.startswith("test_")) or (len(stem) >= 5 and stem.endswith("_test")) \
        or "/tests/" in rel or rel.startswith("tests/")


def module_of(root_name, rel):
    parts = rel.rsplit(".", 1)[0].split("/")
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([root_name, *parts])


class Oracle:
    """What the graph of one package should hold, from os.walk and ast."""

    def __init__(self, root):
        self.root = root
        name = os.path.basename(root)
        self.files = {}  # rel -> (loc, is_test, module)
        self.labels = {"Function": {}, "Class": {}, "Enum": {}, "Protocol": {}, "Constant": {}}
        self.defines = set()
        self.imports = {}  # rel -> [import text]
        self.submodules = set()
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x not in EXCLUDED]
            for f in files:
                if not (f.endswith(".py") or f.endswith(".pyi")) or f.startswith(".") and f.count(".") == 1:
                    continue
                path = os.path.join(d, f)
                rel = os.path.relpath(path, root)
                raw = open(path, "rb").read()
                self.files[rel] = (line_count(raw), is_test(rel), module_of(name, rel))
                self._entities(rel, raw.decode("utf-8"), module_of(name, rel))
                if f == "__init__.py":
                    for entry in os.listdir(d):
                        full = os.path.join(d, entry)
                        stem, _, ext = entry.rpartition(".")
                        if os.path.isfile(full) and ext in ("py", "pyi") and stem and stem != "__init__":
                            self.submodules.add((module_of(name, rel), f"{module_of(name, rel)}.{stem}"))
                        elif os.path.isdir(full) and os.path.isfile(os.path.join(full, "__init__.py")):
                            self.submodules.add((module_of(name, rel), f"{module_of(name, rel)}.{entry}"))
        self.modules = set()
        for _, _, m in self.files.values():
            parts = m.split(".")
            self.modules |= {".".join(parts[:k]) for k in range(1, len(parts) + 1)}

    def _entities(self, rel, text, module):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(text)
        src = Source(text)
        nodes = {}
        for n in ast.walk(tree):
            if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                nodes[(n.lineno, n.name)] = n
        kinds = {"function": "Function", "class": "Class", "enum": "Enum", "protocol": "Protocol"}
        for qn, records in expected_records(tree, src, module).items():
            for kind, line, _end, fields in records:
                label = kinds[kind]
                node = nodes[(line, qn.rsplit(".", 1)[-1])] if (line, qn.rsplit(".", 1)[-1]) in nodes else None
                extra = {}
                if label == "Function":
                    extra["parameters"] = parameters(node, src)
                if label == "Class":
                    extra["bases"] = base_texts(node, src)
                # Every definition of a name is kept (the later ones renamed).
                self.labels[label].setdefault(qn, []).append((rel, line, extra))
                self.defines.add((rel, label, qn))
        self.imports[rel] = []
        for s in module_level(tree.body):
            # The parser records every module an import statement names
            # and the module of an absolute from-import, also under a
            # module-level if or try.
            # `from pkg import sub` names the module pkg.sub where sub is one.
            if isinstance(s, ast.Import):
                self.imports[rel] += [a.name for a in s.names]
            elif isinstance(s, ast.ImportFrom) and s.level == 0:
                self.imports[rel].append(s.module)
                self.imports[rel] += [f"{s.module}.{a.name}" for a in s.names if a.name != "*"]
        for s in tree.body:
            if isinstance(s, (ast.Assign, ast.AnnAssign)):
                target = s.targets[0] if isinstance(s, ast.Assign) else s.target
                if isinstance(target, ast.Name) and (
                        (len(target.id) >= 2 and target.id[0].isupper() and target.id.isascii()
                         and all(c.isupper() or c.isdigit() or c == "_" for c in target.id))
                        or target.id == "urlpatterns"):
                    self.labels["Constant"].setdefault(f"{module}.{target.id}", []).append((rel, s.lineno, {}))
                    self.defines.add((rel, "Constant", f"{module}.{target.id}"))

    def module_named(self, imp, known):
        """The module an import names: one of `known` by that very name (a
        module the project does not hold is an outside one, whatever
        package of the project its name starts with)."""
        return imp if imp in known else None


def module_level(body):
    """Module-level statements, those under an `if` or `try` included, in order."""
    for s in body:
        yield s
        if isinstance(s, ast.If):
            yield from module_level(s.body + s.orelse)
        elif isinstance(s, ast.Try):
            yield from module_level(s.body + [x for h in s.handlers for x in h.body] + s.orelse + s.finalbody)


SAME_NAME = re.compile(r"#\d+$")


def by_base_name(pairs):
    """base qualified name -> sorted places, and -> the names given."""
    places, names = {}, {}
    for q, place in pairs:
        base = SAME_NAME.sub("", q)
        places.setdefault(base, []).append(place)
        names.setdefault(base, set()).add(q)
    return {k: sorted(v) for k, v in places.items()}, names


# The oracle reads the Python files; other pages of a package (idlelib's
# help.html) are the other parsers' concern.
PYTHON_FILES = "WHERE f.language = 'python'"


def rows(g, query):
    return g.cypher(query).to_list()


@pytest.fixture(scope="module", params=["idlelib", "email"])
def built(request):
    root = os.path.join(STDLIB, request.param)
    return ct.build(root), Oracle(root)


def test_file_nodes(built):
    g, o = built
    got = {r["p"]: (r["loc"], r["t"], r["m"]) for r in
           rows(g, f"MATCH (f:File) {PYTHON_FILES} RETURN f.path AS p, f.loc AS loc, f.is_test AS t, f.module AS m")}
    assert got == o.files
    assert any(t for _, t, _ in o.files.values()) == (os.path.basename(o.root) == "idlelib")


def test_module_nodes_for_every_prefix(built):
    g, o = built
    # idlelib's help.html is a module of its own path, not a Python one.
    got = {r["q"]: r["n"] for r in rows(g, "MATCH (m:Module) WHERE m.language = 'python' "
                                           "RETURN m.qualified_name AS q, m.name AS n")}
    assert set(got) == o.modules
    assert all(q.rsplit(".", 1)[-1] == n for q, n in got.items())


@pytest.mark.parametrize("label", ["Function", "Class", "Enum", "Protocol", "Constant"])
def test_entity_nodes(built, label):
    g, o = built
    got, names = by_base_name((r["q"], (r["f"], r["l"])) for r in
                              rows(g, f"MATCH (n:{label}) WHERE n.is_external IS NULL "
                                      f"RETURN n.qualified_name AS q, n.file_path AS f, n.line_number AS l"))
    want = {qn: sorted((rel, line) for rel, line, _ in recs) for qn, recs in o.labels[label].items()}
    assert got == want
    # The first of a name keeps it, the n-th is "<name>#n".
    assert all(names[q] == {q} | {f"{q}#{i}" for i in range(2, len(p) + 1)} for q, p in got.items())
    if label in ("Function", "Class"):
        assert want or label != "Function"


def test_parameters_and_bases(built):
    g, o = built
    def record(label, r):
        recs = o.labels[label][SAME_NAME.sub("", r["q"])]
        return next(x for x in recs if (x[0], x[1]) == (r["f"], r["l"]))

    for r in rows(g, "MATCH (n:Function) RETURN n.qualified_name AS q, n.parameters AS p, n.file_path AS f, "
                     "n.line_number AS l"):
        params = json.loads(r["p"]) if r["p"] is not None else []
        assert all(list(p) == ["name", "type_annotation", "default", "kind"] for p in params)
        mine = [(p["name"], p["kind"], p["type_annotation"], p["default"]) for p in params
                if p["kind"] != "receiver" and p["name"] not in ("self", "cls")]
        assert mine == record("Function", r)[2]["parameters"], r["q"]
    for r in rows(g, "MATCH (n:Class) WHERE n.is_external IS NULL RETURN n.qualified_name AS q, n.bases AS b, "
                     "n.file_path AS f, n.line_number AS l"):
        want = record("Class", r)[2]["bases"]
        assert r["b"] == (", ".join(want) if want else None), r["q"]


def test_has_file_and_has_submodule(built):
    g, o = built
    has_file = {(r["m"], r["f"]) for r in
                rows(g, f"MATCH (m:Module)-[:HAS_FILE]->(f:File) {PYTHON_FILES} RETURN m.qualified_name AS m, f.path AS f")}
    assert has_file == {(m, rel) for rel, (_, _, m) in o.files.items()}
    sub = {(r["a"], r["b"]) for r in rows(
        g, "MATCH (a:Module)-[:HAS_SUBMODULE]->(b:Module) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    assert sub == o.submodules and sub


def test_defines_per_label(built):
    g, o = built
    got = {(r["f"], r["l"], r["q"]) for r in rows(
        g, f"MATCH (f:File)-[:DEFINES]->(n) {PYTHON_FILES} RETURN f.path AS f, labels(n)[0] AS l, n.qualified_name AS q")}
    assert {(f, label, SAME_NAME.sub("", q)) for f, label, q in got} == o.defines


def test_imports_to_modules_and_files(built):
    g, o = built
    to_module = sorted((r["f"], r["m"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m"))
    file_modules = {m for _, _, m in o.files.values()}
    want = sorted((rel, p) for rel, imps in o.imports.items() for imp in imps
                  if (p := o.module_named(imp, file_modules)) is not None)
    # Two imports of one module are two rows of one pair: one edge.
    assert sorted(set(to_module)) == sorted(set(want)) and want
    file_of = {m: rel for rel, (_, _, m) in sorted(o.files.items())}
    counts = {}
    for rel, imps in o.imports.items():
        for imp in imps:
            p = o.module_named(imp, file_of)
            if p is not None and file_of[p] != rel:
                counts[(rel, file_of[p])] = counts.get((rel, file_of[p]), 0) + 1
    got = {(r["a"], r["b"]): r["n"] for r in rows(
        g, "MATCH (a:File)-[r:IMPORTS]->(b:File) RETURN a.path AS a, b.path AS b, r.import_count AS n")}
    assert got == counts and counts
