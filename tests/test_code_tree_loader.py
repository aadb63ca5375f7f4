"""The code-graph loader on parse records handed in directly (through the
test module): module derivation, labels by kind, the JSON and joined cells,
elements and their nesting, and the import edges of every separator."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import ombrix

testing = pytest.importorskip("_ombrix_testing")


def load(**lists):
    return testing.code_graph_from_records(json.dumps(lists))


def rows(g, q):
    return g.cypher(q).to_list()


def file(path, module="", language="python", **kw):
    return {"path": path, "filename": path.rsplit("/", 1)[-1], "module": module, "language": language, **kw}


# ---- modules ----

MODULE_CASES = [
    ("python", "pkg.sub.mod", {"pkg": "pkg", "pkg.sub": "sub", "pkg.sub.mod": "mod"}),
    ("rust", "app::db::pool", {"app": "app", "app::db": "db", "app::db::pool": "pool"}),
    ("go", "app/internal/server", {"app": "app", "app/internal": "internal", "app/internal/server": "server"}),
    ("c", "lib::x", {"lib": "lib", "lib::x": "x"}),
    ("java", "api.2024.core", {"api": "api", "api.2024.core": "core"}),
    ("python", "2024", {}),
    ("python", "a.b.", {"a": "a", "a.b": "b", "a.b.": ""}),
]


@pytest.mark.parametrize("language, module, expected", MODULE_CASES)
def test_module_derivation(language, module, expected):
    g = load(files=[file("f", module, language, is_test=True)])
    got = {r["q"]: (r["n"], r["t"], r["l"]) for r in rows(
        g, "MATCH (m:Module) WHERE m._provisional IS NULL "
           "RETURN m.qualified_name AS q, m.name AS n, m.is_test AS t, m.language AS l")}
    assert got == {q: (n, q == module, language) for q, n in expected.items()}
    # HAS_FILE still names the file's module: a module path that derives no
    # Module of its own gets a placeholder.
    placeholders = [r["id"] for r in rows(g, "MATCH (m:Module) WHERE m._provisional RETURN m.id AS id")]
    assert placeholders == ([] if module in expected else [module])
    assert rows(g, "MATCH (f:File) RETURN f.module AS m") == [{"m": module}]


def test_first_file_decides_and_last_file_is_imported():
    g = load(files=[file("a.py", "pkg.m", "python", is_test=True), file("b.py", "pkg.m", "java"),
                    file("c.py", "pkg.c", imports=["pkg.m.X", "pkg.m", "pkg.m", "pkg.c.Y", "pkg"])])
    assert rows(g, "MATCH (m:Module {qualified_name: 'pkg.m'}) RETURN m.language AS l, m.is_test AS t") == [
        {"l": "python", "t": True}]
    assert rows(g, "MATCH (:File {path: 'c.py'})-[r:IMPORTS]->(f:File) RETURN f.path AS p, r.import_count AS n") == [
        {"p": "b.py", "n": 2}]
    mods = sorted(r["m"] for r in rows(g, "MATCH (:File {path: 'c.py'})-[:IMPORTS]->(m:Module) "
                                          "RETURN m.qualified_name AS m"))
    # `pkg` is a folder of modules, not a module a file is: no edge. A Python
    # import names a module, and pkg.m.X or pkg.c.Y is none of the project's
    # (an outside module under a project package's name): no edge either.
    assert mods == ["pkg.m"]


# A Go package is a directory of files: its importers reach the Module, never
# one of its files.
@pytest.mark.parametrize("language, module, imports, known, expected, file_edges", [
    ("python", "pkg.a", ["pkg.b"], "pkg.b", "pkg.b", [{"p": "b"}]),
    ("rust", "app::a", ["app::db::Pool"], "app::db", "app::db", [{"p": "b"}]),
    ("go", "app/a", ["app/db/x"], "app/db", "app/db", []),
    ("php", "App\\A", ["App\\Db\\X"], "App\\Db", "App\\Db", [{"p": "b"}]),
    ("typescript", "src/a", ["src/db/x"], "src/db", "src/db", [{"p": "b"}]),
])
def test_import_separators(language, module, imports, known, expected, file_edges):
    g = load(files=[file("a", module, language, imports=imports), file("b", known, language)])
    assert rows(g, "MATCH (:File {path: 'a'})-[:IMPORTS]->(m:Module) RETURN m.qualified_name AS m") == [
        {"m": expected}]
    assert rows(g, "MATCH (:File {path: 'a'})-[:IMPORTS]->(f:File) RETURN f.path AS p") == file_edges


def test_c_includes_name_files_not_module_prefixes():
    # "util/x.h" is the file util/x.h below some include root, not whatever
    # file is the module "util".
    g = load(files=[file("a.c", "", "c", imports=["util/x.h"]), file("u.h", "util", "c"),
                    file("inc/util/x.h", "inc/util/x", "c")])
    assert rows(g, "MATCH (:File {path: 'a.c'})-[:IMPORTS]->(f:File) RETURN f.path AS p") == [{"p": "inc/util/x.h"}]


def test_own_module_stops_the_file_import():
    g = load(files=[file("a.py", "p.a", imports=["p.a.x"]), file("p.py", "p")])
    assert rows(g, "MATCH (:File {path: 'a.py'})-[:IMPORTS]->(f:File) RETURN f") == []


def test_submodules_and_files_without_module():
    g = load(files=[file("p/__init__.py", "p", submodules=["a", "b"]), file("loose.py", "", imports=["p"])],
             functions=[{"name": "f", "qualified_name": "f", "file_path": "loose.py"}])
    # An empty module path is a text, not a missing value, in both tables.
    assert rows(g, "MATCH (f:File {path: 'loose.py'}) RETURN f.module AS m") == [{"m": ""}]
    assert rows(g, "MATCH (f:Function) RETURN f.module AS m, f.visibility AS v") == [{"m": "", "v": ""}]
    subs = sorted(r["c"] for r in rows(g, "MATCH (:Module {qualified_name: 'p'})-[:HAS_SUBMODULE]->(c) "
                                          "RETURN c.qualified_name AS c"))
    assert subs == ["p.a", "p.b"]
    assert rows(g, "MATCH (m:Module)-[:HAS_FILE]->(f:File) RETURN f.path AS p") == [{"p": "p/__init__.py"}]
    assert rows(g, "MATCH (:File {path: 'loose.py'})-[:IMPORTS]->(m:Module) RETURN m.qualified_name AS m") == [
        {"m": "p"}]
    assert rows(g, "MATCH (:File {path: 'loose.py'})-[:IMPORTS]->(f:File) RETURN f.path AS p") == [
        {"p": "p/__init__.py"}]


# ---- labels and cells ----

def test_labels_by_kind_and_defines():
    types = [{"name": n, "qualified_name": f"m.{n}", "kind": k, "file_path": "f"} for n, k in
             [("S", "struct"), ("M", "mixin"), ("C", "class"), ("R", "record"), ("E", ""), ("U", "Struct")]]
    traits = [{"name": n, "qualified_name": f"m.{n}", "kind": k, "file_path": "f"} for n, k in
              [("T", "trait"), ("P", "protocol"), ("I", "interface"), ("A", "abstract")]]
    g = load(files=[file("f", "m")], types=types, traits=traits,
             enums=[{"name": "En", "qualified_name": "m.En", "file_path": "f", "variants": ["X", "Y"]},
                    {"name": "Em", "qualified_name": "m.Em", "file_path": "f"}],
             constants=[{"name": "K", "qualified_name": "m.K", "file_path": "f"}],
             selectors=[{"name": ".x", "qualified_name": "f::.x", "file_path": "f"}])
    got = {r["q"]: r["l"] for r in rows(g, "MATCH (:File)-[:DEFINES]->(n) RETURN n.qualified_name AS q, "
                                           "labels(n)[0] AS l")}
    assert got == {"m.S": "Struct", "m.M": "Mixin", "m.C": "Class", "m.R": "Class", "m.E": "Class",
                   "m.U": "Class", "m.T": "Trait", "m.P": "Protocol", "m.I": "Interface", "m.A": "Interface",
                   "m.En": "Enum", "m.Em": "Enum", "m.K": "Constant", "f::.x": "Selector"}
    variants = {r["q"]: r["v"] for r in rows(g, "MATCH (e:Enum) RETURN e.qualified_name AS q, e.variants AS v")}
    assert variants == {"m.En": "X, Y", "m.Em": None}
    assert rows(g, "MATCH (c:Class {qualified_name: 'm.C'}) RETURN c.module AS m, c.kind AS k") == [
        {"m": "m", "k": "class"}]


def test_function_cells():
    functions = [
        {"name": "f", "qualified_name": "m.f", "file_path": "f", "decorators": ["a", "b(1)"],
         "metadata": {"is_static": True, "is_abstract": "true", "ffi_kind": 3, "accessor": "get"},
         "parameters": [{"name": "self", "kind": 3}, {"name": "n", "type_annotation": "int", "default": "3"},
                        {"name": "rest", "kind": 1}, {"name": "kw", "kind": 2, "default": "\"q\"\n"}]},
        {"name": "g", "qualified_name": "m.g", "file_path": "elsewhere", "metadata": {"is_test": True}},
        {"name": "h", "qualified_name": "m.h", "file_path": "f"},
    ]
    g = load(files=[file("f", "m", is_test=False)], functions=functions)
    got = {r["q"]: r for r in rows(g, "MATCH (n:Function) RETURN n.qualified_name AS q, n.decorators AS d, "
                                      "n.is_static AS s, n.is_abstract AS a, n.ffi_kind AS k, n.accessor AS acc, "
                                      "n.parameters AS p, n.module AS m, n.is_test AS t")}
    f = got["m.f"]
    assert (f["d"], f["s"], f["a"], f["k"], f["acc"], f["m"], f["t"]) == ("a,b(1)", True, False, None, "get", "m",
                                                                          False)
    assert f["p"] == ('[{"name":"self","type_annotation":null,"default":null,"kind":"receiver"},'
                      '{"name":"n","type_annotation":"int","default":"3","kind":"positional"},'
                      '{"name":"rest","type_annotation":null,"default":null,"kind":"variadic"},'
                      '{"name":"kw","type_annotation":null,"default":"\\"q\\"\\n","kind":"kw_variadic"}]')
    assert [p["name"] for p in json.loads(f["p"])] == ["self", "n", "rest", "kw"]
    assert (got["m.g"]["m"], got["m.g"]["t"], got["m.g"]["p"]) == (None, True, None)
    assert (got["m.h"]["d"], got["m.h"]["t"]) == (None, False)


def test_type_fields_bases_and_flags():
    types = [{"name": "A", "qualified_name": "m.A", "kind": "struct", "file_path": "f", "bases": ["B", "C"],
              "metadata": {"is_pyclass": True, "flutter_widget": "stateless"}},
             {"name": "Z", "qualified_name": "m.Z", "kind": "struct", "file_path": "f",
              "metadata": {"is_pyclass": "true", "flutter_widget": 1}}]
    fields = [{"name": "x", "qualified_name": "m.A.x", "owner": "m.A", "visibility": "pub", "type_annotation": "int"},
              {"name": "y", "qualified_name": "m.A.y", "owner": "m.A", "visibility": "", "default": "\"a\"\tb\x01"}]
    g = load(files=[file("f", "m", "rust")], types=types, fields=fields)
    got = {r["q"]: r for r in rows(g, "MATCH (s:Struct) RETURN s.qualified_name AS q, s.fields AS f, "
                                      "s.bases AS b, s.is_pyclass AS p, s.flutter_widget AS w")}
    assert got["m.A"]["f"] == ('[{"name":"x","type":"int","visibility":"pub","default":null},'
                               '{"name":"y","type":null,"visibility":"","default":"\\"a\\"\\tb\\u0001"}]')
    assert (got["m.A"]["b"], got["m.A"]["p"], got["m.A"]["w"]) == ("B, C", True, "stateless")
    assert (got["m.Z"]["f"], got["m.Z"]["b"], got["m.Z"]["p"], got["m.Z"]["w"]) == (None, None, False, None)


@pytest.mark.parametrize("annotations, cell", [
    (None, None),
    ([], "[]"),
    ([{"kind": "TODO", "text": 'say "hi"\nnow', "line": 3}], '[{"kind":"TODO","text":"say \\"hi\\"\\nnow","line":3}]'),
])
def test_annotations_cell(annotations, cell):
    f = file("f", "m")
    if annotations is not None:
        f["annotations"] = annotations
    g = load(files=[f])
    assert rows(g, "MATCH (f:File) RETURN f.annotations AS a") == [{"a": cell}]


def test_elements_and_nesting():
    elements = [{"name": "form", "qualified_name": "p.html::form", "tag": "form", "file_path": "p.html"},
                {"name": "input", "qualified_name": "p.html::form::input", "tag": "input", "file_path": "p.html",
                 "parent": "p.html::form"}]
    g = load(files=[file("p.html", "", "html")], elements=elements)
    assert rows(g, "MATCH (a:Element)-[:HAS_CHILD]->(b:Element) RETURN a.qualified_name AS a, "
                   "b.qualified_name AS b") == [{"a": "p.html::form", "b": "p.html::form::input"}]
    assert len(rows(g, "MATCH (:File)-[:DEFINES]->(e:Element) RETURN e")) == 2
    roots = load(files=[file("p.html", "", "html")], elements=elements[:1])
    assert rows(roots, "MATCH ()-[r:HAS_CHILD]->() RETURN r") == []


def test_empty_records_give_an_empty_graph():
    g = load()
    assert rows(g, "MATCH (n) RETURN count(*) AS c") == [{"c": 0}]


# ---- route text scanning on arbitrary text ----

PIECES = ["app.", "router.", "bp.", "route", "get", "post", "api_route", "(", ")", "[", "]", "{", "}", '"', "'",
          "\\", ",", " ", "methods=", "/x", "ü", "path(", "re_path(", "url(", "include(", "home", ".as_view()"]
TEXTS = st.lists(st.sampled_from(PIECES), max_size=24).map("".join)


@settings(max_examples=300, deadline=None)
@given(decorators=st.lists(TEXTS, max_size=4), urlpatterns=TEXTS)
def test_route_scan_never_fails(decorators, urlpatterns):
    g = load(files=[file("a.py", "m")],
             functions=[{"name": "home", "qualified_name": "m.home", "file_path": "a.py", "decorators": decorators}],
             constants=[{"name": "urlpatterns", "qualified_name": "m.urlpatterns", "file_path": "a.py",
                         "value_preview": urlpatterns}])
    for r in rows(g, "MATCH (r:Route) RETURN r.id AS id, r.method AS m, r.framework AS f, r.path AS p"):
        assert r["id"] == f"{r['f']}::{r['m']}::{r['p']}"
        assert r["f"] in ("flask", "fastapi", "django") and r["m"] == r["m"].upper()
    for r in rows(g, "MATCH (r:Route)-[:HANDLES]->(f) RETURN f.qualified_name AS q"):
        assert r["q"] == "m.home"
