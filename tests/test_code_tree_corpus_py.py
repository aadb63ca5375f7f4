"""The code trees of the Python corpus repositories (../shared/corpus/code/)
against Python's `ast`: the entities with their labels (enums declared
through the enum module included), the imports, and the calls of the `ast`
resolver of test_code_tree_corpus, here also following a package's
re-exports (`import httpx; httpx.get()` is `httpx._api.get`, through the
package's `from ._api import *`), plus a hand-checked table.

Measured on the corpus at the time of writing: CALLS recall of the
resolver's 280 (httpx), 1,224 (click) and 1,179 (packaging) caller-callee
pairs 1.000 in all three; surplus (edges made on lines whose every call
the resolver resolves, to functions other than those it resolves, as a
share of its pairs) 0 in all three. Counted plainly the tree makes 1.8x,
0.30x and 0.58x the resolver's pairs more, as the resolver follows no
typed receivers; test_code_tree_corpus_py_calls.py measures them against
jedi. Every inheritance clause of a class has its edge."""

import ast

import pytest

from test_code_tree_build_stdlib import module_level
from test_code_tree_corpus import SUFFIX, PythonOracle, built, entities, recall_and_precision, rows

ENUM_BASES = {"Enum", "IntEnum", "StrEnum", "Flag", "IntFlag"}

# repository -> its package directory
REPOS = {"httpx": "httpx", "click": "src/click", "packaging": "src/packaging"}


class ReexportOracle(PythonOracle):
    """The `ast` resolver, where a dotted name that is no function of its
    module is followed through that module's imports: the last module-level
    import of the name decides, a star import brings in what the imported
    module's `__all__` lists (without one, every name not starting with an
    underscore)."""

    def __init__(self, root, package_dir):
        super().__init__(root, package_dir)
        self.file_of_module = {module: path for path, module in self.files}

    def _exports(self, module, name):
        path = self.file_of_module.get(module)
        if path is None:
            return False
        for s in self.trees[path].body:
            if isinstance(s, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in s.targets):
                return name in [e.value for e in s.value.elts if isinstance(e, ast.Constant)]
        return not name.startswith("_")

    def _base(self, module, path, s):
        if not s.level:
            return s.module
        base = module if path.endswith("__init__.py") else module.rpartition(".")[0]
        for _ in range(s.level - 1):
            base = base.rpartition(".")[0]
        return ".".join(x for x in (base, s.module or "") if x)

    def reach(self, dotted, hops=8, known=None):
        """The declaration of `known` (the functions, unless given) that a
        dotted name is, through the re-exports; None outside them."""
        known = self.functions if known is None else known
        if dotted in known:
            return dotted
        parts = dotted.split(".")
        k = next((k for k in range(len(parts) - 1, 0, -1) if ".".join(parts[:k]) in self.file_of_module), None)
        if k is None or hops == 0:
            return None
        module, first, rest = ".".join(parts[:k]), parts[k], parts[k + 1:]
        path = self.file_of_module[module]
        for s in reversed(list(module_level(self.trees[path].body))):
            if isinstance(s, ast.ImportFrom):
                base = self._base(module, path, s)
                for a in reversed(s.names):
                    if a.name == "*" and base and self._exports(base, first):
                        found = self.reach(".".join([base, first, *rest]), hops - 1, known)
                        if found:
                            return found
                    elif (a.asname or a.name) == first and base:
                        return self.reach(".".join([base, a.name, *rest]), hops - 1, known)
            elif isinstance(s, ast.Import):
                for a in reversed(s.names):
                    if a.asname == first:
                        return self.reach(".".join([a.name, *rest]), hops - 1, known)
        return None

    def enums(self):
        """Qualified names of the classes whose base is one of the enum
        module's, written bare or as `enum.X`."""
        out = set()

        def walk(stmts, scope):
            for s in stmts:
                if isinstance(s, ast.ClassDef):
                    q = f"{scope}.{s.name}"
                    names = {b.id if isinstance(b, ast.Name) else b.attr for b in s.bases
                             if isinstance(b, ast.Name) or (isinstance(b, ast.Attribute) and
                                                            isinstance(b.value, ast.Name) and b.value.id == "enum")}
                    if names & ENUM_BASES:
                        out.add(q)
                    walk(s.body, q)
        for path, module in self.files:
            walk(self.trees[path].body, module)
        return out


    def base_clauses(self):
        """(class, base as written, the project class it names or None) of
        every inheritance clause of a class of a module or a class body,
        enums left out (their bases are the enum machinery) and `Protocol`
        (a marker, no base)."""
        classes, out = {}, []

        def walk(stmts, scope, path):
            for s in stmts:
                if isinstance(s, ast.ClassDef):
                    q = f"{scope}.{s.name}"
                    classes[q] = (s, path)
                    walk(s.body, q, path)
        for path, module in self.files:
            walk(self.trees[path].body, module, path)
        enums = self.enums()
        for q, (node, path) in classes.items():
            if q in enums:
                continue
            module, bindings = self.module_of[path], self.bindings(path)
            for b in node.bases:
                written = ast.unparse(b)
                if written == "Protocol":
                    continue
                head, _, rest = written.partition(".")
                if head in bindings:
                    dotted = bindings[head] + ("." + rest if rest else "")
                else:
                    # A class of the same module, or of an enclosing class body.
                    scope = q.rpartition(".")[0]
                    while scope and f"{scope}.{written}" not in classes and scope != module:
                        scope = scope.rpartition(".")[0]
                    dotted = f"{scope}.{written}"
                out.append((q, written, self.reach(dotted, known=classes)))
        return out


_ORACLES = {}


def case(tmp_path_factory, name):
    g, root = built(tmp_path_factory, name)
    if name not in _ORACLES:
        _ORACLES[name] = ReexportOracle(root, REPOS[name])
    return g, _ORACLES[name]


def call_edges(g):
    return rows(g, "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, "
                   "b.qualified_name AS b, r.call_lines AS l")


def test_httpx_entities_and_their_labels_agree_with_ast(tmp_path_factory):
    g, oracle = case(tmp_path_factory, "httpx")
    files = {path for path, _ in oracle.files}
    found = [e for e in entities(g) if e["f"] in files]
    got = [(SUFFIX.sub("", e["q"]), e["f"], e["l"]) for e in found]
    recall, precision, missing, extra = recall_and_precision(got, oracle.entities)
    assert len(oracle.entities) > 500
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    assert len(got) == len(oracle.entities)
    enums = oracle.enums()
    # `class ClientState(enum.Enum)` and `class codes(IntEnum)`, and every
    # enum's methods (a classmethod of `codes`) kept as functions.
    assert {"httpx._client.ClientState", "httpx._status_codes.codes"} <= enums
    assert {e["q"] for e in found if e["label"] == "Enum"} == enums
    assert {"httpx._status_codes.codes.get_reason_phrase", "httpx._status_codes.codes.is_error"} <= {
        e["q"] for e in found if e["label"] == "Function"}


def test_httpx_imports_reach_the_imported_modules(tmp_path_factory):
    """Every absolute import of a project module (the tests' `import httpx`,
    `from httpx._utils import ...`, `from tests import ...`) has its edge,
    and no other import has one."""
    g, oracle = case(tmp_path_factory, "httpx")
    want = set().union(*(oracle.absolute_imports(path) for path, _ in oracle.files))
    got = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                             "RETURN f.path AS f, m.qualified_name AS m")}
    got = {p for p in got if p[0] in oracle.module_of}
    assert len(want) > 20
    assert want == got, (sorted(want - got)[:10], sorted(got - want)[:10])


@pytest.mark.parametrize("name", list(REPOS))
def test_calls_agree_with_the_re_export_resolver(tmp_path_factory, name):
    g, oracle = case(tmp_path_factory, name)
    sites = oracle.resolved_call_sites()
    want = {(a, b) for a, b, _ in sites}
    found = call_edges(g)
    got = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in found}
    assert len(want) > 50
    recall = len(want & got) / len(want)
    assert recall >= 0.99, sorted(want - got)[:10]
    # At a call site the resolver decides, no edge to another function.
    lines = {}
    for r in found:
        for line in r["l"].split(","):
            lines.setdefault((SUFFIX.sub("", r["a"]), int(line)), set()).add(SUFFIX.sub("", r["b"]))
    # A line decides when the resolver resolves every call on it.
    decided, open_lines = {}, set()
    for a, line, b in oracle.call_sites():
        if b is None:
            open_lines.add((a, line))
        elif b != a:
            decided.setdefault((a, line), set()).add(b)
    decided = {site: targets for site, targets in decided.items() if site not in open_lines}
    surplus = {(site, b) for site, targets in decided.items() for b in lines.get(site, set()) - targets}
    assert len(surplus) / len(want) < 0.05, sorted(surplus)[:10]


def test_httpx_calls_through_the_package_reach_the_defining_modules(tmp_path_factory):
    """The tests call the client through the package (`httpx.get(...)`,
    `httpx.Client(...)`): every such call of a package-level function that
    the package re-exports through its star imports has its edge."""
    g, oracle = case(tmp_path_factory, "httpx")
    via_package = {(a, b) for a, b, _ in oracle.resolved_call_sites()
                   if a.startswith("tests.") and not b.startswith("tests.")}
    got = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in call_edges(g)}
    assert len(via_package) > 20
    assert via_package <= got, sorted(via_package - got)[:10]


@pytest.mark.parametrize("name", list(REPOS))
def test_every_inheritance_clause_has_its_edge(tmp_path_factory, name):
    """Each base of a class gives an EXTENDS or IMPLEMENTS edge from that
    class (also where another module declares a class of its simple name),
    and a base that names a project class, through the file's imports and
    the packages' re-exports (`click.ParamType`), reaches that class."""
    g, oracle = case(tmp_path_factory, name)
    clauses = oracle.base_clauses()
    edges = {}
    for r in rows(g, "MATCH (a)-[:EXTENDS|IMPLEMENTS]->(b) WHERE a.file_path IS NOT NULL "
                     "RETURN a.qualified_name AS a, b.qualified_name AS b"):
        edges.setdefault(r["a"], set()).add(r["b"])
    assert len(clauses) > 40
    short = [(q, len(edges.get(q, ()))) for q in {c[0] for c in clauses}
             if len(edges.get(q, ())) < len({w for c, w, _ in clauses if c == q})]
    assert not sorted(short)[:10]
    declared = [(q, target) for q, _, target in clauses if target is not None]
    assert declared
    assert not [(q, t) for q, t in declared if t not in edges.get(q, ())][:10]


HAND_CHECKED = {
    "entities": [("Enum", "httpx._client.ClientState"), ("Enum", "httpx._status_codes.codes"),
                 ("Function", "httpx._status_codes.codes.get_reason_phrase"), ("Class", "httpx._client.Client"),
                 ("Function", "httpx._api.get"), ("Function", "httpx._client.Client.send")],
    "imports": [("tests/test_api.py", "httpx"), ("tests/test_utils.py", "httpx._utils"),
                ("tests/conftest.py", "tests.concurrency")],
    "calls": [
        # `import httpx; httpx.get(...)`, re-exported by `from ._api import *`.
        ("tests.test_api.test_get", "httpx._api.get"),
        ("tests.test_api.test_post", "httpx._api.post"),
        ("tests.test_api.test_stream", "httpx._api.stream"),
        ("httpx._api.get", "httpx._api.request"),
        # A classmethod of the IntEnum `codes`, called through the package.
        ("tests.test_status_codes.test_reason_phrase_for_status_code", "httpx._status_codes.codes.get_reason_phrase"),
    ],
}


def test_httpx_hand_checked_entities_and_edges(tmp_path_factory):
    g, _ = built(tmp_path_factory, "httpx")
    for label, q in HAND_CHECKED["entities"]:
        assert rows(g, f"MATCH (n:{label} {{qualified_name: '{q}'}}) RETURN n.name AS n"), (label, q)
    imports = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                                 "RETURN f.path AS f, m.qualified_name AS m")}
    assert set(HAND_CHECKED["imports"]) <= imports
    calls = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in call_edges(g)}
    assert not set(HAND_CHECKED["calls"]) - calls, sorted(set(HAND_CHECKED["calls"]) - calls)
