"""The code tree of projects laid out as real ones are: source roots and the
module names under them, same-name declarations, imports that reach the
imported module, calls through import-bound names, per-language builtin
names, comment markers, long route lists and the small parser faults real
code shows (pointer prototypes, out-of-namespace class names, enum
relations, recursion flags that no parser computes)."""

import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree


def tree(tmp_path, files, name="checkout"):
    root = tmp_path / name
    for path, text in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return str(root)


def rows(g, q):
    return g.cypher(q).to_list()


def names(g, label):
    return sorted(r["q"] for r in rows(g, f"MATCH (n:{label}) RETURN n.qualified_name AS q"))


def pairs(g, rel, a="qualified_name", b="qualified_name", target=""):
    return sorted((r["a"], r["b"]) for r in rows(
        g, f"MATCH (x)-[:{rel}]->(y{target}) RETURN x.{a} AS a, y.{b} AS b"))


# ---- source roots and module names ----

PKG = {"__init__.py": "", "app.py": "class App:\n    def run(self):\n        pass\n"}


def src_package(dirname, pyproject):
    files = {f"src/{dirname}/{k}": v for k, v in PKG.items()}
    files["pyproject.toml"] = pyproject
    return files


LAYOUTS = [
    # The distribution name compared in its normalised form.
    ("capital name", src_package("mypkg", '[project]\nname = "MyPkg"\n'), "mypkg.app.App"),
    ("dashes and dots", src_package("my_pkg_x", '[project]\nname = "My-Pkg.x"\n'), "my_pkg_x.app.App"),
    # flit names the import package apart from the distribution.
    ("flit module", src_package("real", '[project]\nname = "dist"\n[tool.flit.module]\nname = "real"\n'),
     "real.app.App"),
    # `src` found by setuptools and `src/pkg` by the conventional rule: one parse.
    ("nested roots", src_package("pkg", '[project]\nname = "pkg"\n[tool.setuptools.packages.find]\n'
                                        'where = ["src"]\n'), "pkg.app.App"),
    ("top-level package", {**{f"pkg/{k}": v for k, v in PKG.items()}, "pyproject.toml": '[project]\nname = "pkg"\n'},
     "pkg.app.App"),
]


@pytest.mark.parametrize("files,want", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_python_names_are_relative_to_the_source_root(tmp_path, files, want):
    g = ct.build(tree(tmp_path, files))
    assert names(g, "Class") == [want]
    assert names(g, "Function") == [want + ".run"]
    # Every file once: a root inside another is not walked again.
    paths = [r["p"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p")]
    assert len(paths) == len(set(paths)) == 2
    assert all("checkout" not in q and ".src." not in q for q in names(g, "Module"))


# Without a manifest the folder given to the build is the source root: its
# name (the checkout's) is part of no name, unless the folder is itself the
# Python package that was asked for.
UNDECLARED = [
    ("python package", "checkout", {**{f"pkg/{k}": v for k, v in PKG.items()}}, "Class", ["pkg.app.App"]),
    ("root index.js", "checkout", {"index.js": "function main() {}\n"}, "Function", ["index.main"]),
    ("default-package Java", "checkout", {"src/test/java/FooTest.java": "class FooTest { void f() {} }\n"},
     "Class", ["FooTest"]),
    ("declared Java package", "checkout", {"src/main/java/a/b/Foo.java": "package a.b;\nclass Foo {}\n"},
     "Class", ["a.b.Foo"]),
    ("the package itself", "pkg", PKG, "Class", ["pkg.app.App"]),
]


@pytest.mark.parametrize("name,files,label,want", [c[1:] for c in UNDECLARED], ids=[c[0] for c in UNDECLARED])
def test_names_without_a_manifest_start_below_the_built_folder(tmp_path, name, files, label, want):
    g = ct.build(tree(tmp_path, files, name))
    assert names(g, label) == want


def test_rust_workspace_members_are_crates_of_their_own(tmp_path):
    files = {
        "Cargo.toml": '[package]\nname = "top"\nversion = "0.1.0"\n[workspace]\nmembers = ["crates/*"]\n',
        "src/lib.rs": "pub fn top() {}\n",
        "crates/zeta/src/lib.rs": "pub struct Zed;\n",
        "crates/alpha/src/lib.rs": "pub mod inner;\n",
        "crates/alpha/src/inner.rs": "pub fn deep() {}\n",
    }
    root = tree(tmp_path, files)
    g = ct.build(root)
    # Each crate is named as `use` reaches it: the root package by its name,
    # a member without a Cargo.toml by its folder's.
    assert names(g, "Function") == ["alpha::inner::deep", "top::top"]
    assert names(g, "Struct") == ["zeta::Zed"]
    # Members come in name order whatever the directory listing's order.
    roots = ct.read_manifest(root)["source_roots"]
    assert [r.split("/")[-2] for r in roots] == ["checkout", "alpha", "zeta"]


# ---- same-name declarations are all kept ----

SAME_NAME = [
    ("java overloads", {"p/A.java": """\
        package p;
        class A {
            void f() {}
            void f(int x) {}
            A() {}
            A(int x) {}
            void g() { f(); }
        }
        """}, {"f": 2, "A": 2}, ("g", "f")),
    ("go build-tag twins", {"go.mod": "module example.com/t\n", "x.go": "package t\n\nfunc Default() {}\n",
                            "x_nomsgpack.go": "package t\n\nfunc Default() {}\n",
                            "use.go": "package t\n\nfunc Use() { Default() }\n"}, {"Default": 2}, ("Use", "Default")),
    ("rust trait impls", {"src/lib.rs": """\
        use std::fmt;
        pub struct T;
        impl fmt::Debug for T { fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { Ok(()) } }
        impl fmt::Display for T { fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { Ok(()) } }
        """, "Cargo.toml": '[package]\nname = "t"\nversion = "0.1.0"\n'}, {"fmt": 2}, None),
    ("python property pair", {"m.py": """\
        class C:
            @property
            def x(self):
                return 1
            @x.setter
            def x(self, v):
                pass
            def use(self):
                self.x()
        """}, {"x": 2}, ("use", "x")),
]


@pytest.mark.parametrize("files,counts,call", [c[1:] for c in SAME_NAME], ids=[c[0] for c in SAME_NAME])
def test_same_name_declarations_are_all_kept(tmp_path, files, counts, call):
    g = ct.build(tree(tmp_path, files))
    got = rows(g, "MATCH (f:Function) RETURN f.name AS n, f.qualified_name AS q, f.same_name_index AS i")
    for name, n in counts.items():
        same = sorted((r for r in got if r["n"] == name), key=lambda r: r["i"] or 0)
        assert len(same) == n, (name, got)
        first = same[0]["q"]
        # The first keeps its name, the later ones say which they are.
        assert [r["i"] for r in same] == [None] + list(range(2, n + 1))
        assert [r["q"] for r in same[1:]] == [f"{first}#{i}" for i in range(2, n + 1)]
    if call is None:  # `fmt` is one of Rust's builtin call names
        return
    # A call of the name reaches every declaration of it.
    caller, callee = call
    reached = rows(g, f"MATCH (a:Function {{name: '{caller}'}})-[:CALLS]->(b:Function) RETURN b.name AS n")
    assert [r["n"] for r in reached].count(callee) == counts[callee]


def test_a_renamed_method_keeps_its_owner(tmp_path):
    g = ct.build(tree(tmp_path, {"p/A.java": SAME_NAME[0][1]["p/A.java"]}))
    owned = pairs(g, "HAS_METHOD")
    methods = [b for _, b in owned]
    assert len(methods) == len(set(methods)) == 5
    assert all(a.endswith(".A") for a, _ in owned)


# ---- imports and calls through import-bound names ----

PYPROJECT = '[project]\nname = "pkg"\n'
IMPORTING = {
    "pyproject.toml": PYPROJECT,
    "src/pkg/__init__.py": "",
    "src/pkg/m.py": "def f():\n    pass\n\ndef dumps(v):\n    pass\n\ndef close():\n    pass\n",
    "src/pkg/json.py": "def dumps(v):\n    pass\n",
    "src/pkg/sub/__init__.py": "",
    "src/pkg/sub/deep.py": """\
        from ..m import f as up
        from . import helpers

        def g():
            up()
            helpers.h()
        """,
    "src/pkg/sub/helpers.py": "def h():\n    pass\n",
    "src/pkg/use.py": """\
        import json
        import os, pkg.sub.deep
        import pkg.m as mod
        from pkg.m import f as g
        from .m import dumps
        from typing import TYPE_CHECKING
        if TYPE_CHECKING:
            from pkg.sub import helpers

        def a(o):
            g()
            mod.f()
            json.dumps(o)
            o.close()

        def helper():
            pass

        class C:
            def dumps(self, v):
                return dumps(v)

            def helper(self):
                return helper()
        """,
}


@pytest.fixture(scope="module")
def importing(tmp_path_factory):
    return ct.build(tree(tmp_path_factory.mktemp("imp"), IMPORTING))


def test_absolute_imports_reach_the_imported_module(importing):
    got = pairs(importing, "IMPORTS", "path", "qualified_name", ":Module")
    use = sorted({b for a, b in got if a == "src/pkg/use.py"})
    # `import json` names no module of the project: no edge to pkg.json.
    # `from pkg.sub import helpers` imports the submodule too.
    assert use == ["pkg.m", "pkg.sub", "pkg.sub.deep", "pkg.sub.helpers"]
    # Relative imports give no IMPORTS edge.
    assert [b for a, b in got if a == "src/pkg/sub/deep.py"] == []


CALLS = [
    ("pkg.use.a", "pkg.m.f"),           # `from pkg.m import f as g` then g(), and `import pkg.m as mod`
    ("pkg.use.C.dumps", "pkg.m.dumps"),  # a bare call of the method's own name: the imported function
    ("pkg.use.C.helper", "pkg.use.helper"),  # ... or the module-level one
    ("pkg.use.a", "pkg.m.close"),        # `close` is a builtin name of other languages, not of Python
    ("pkg.sub.deep.g", "pkg.m.f"),      # relative from-import with an alias
    ("pkg.sub.deep.g", "pkg.sub.helpers.h"),
]


def test_calls_resolve_through_import_bound_names(importing):
    got = set(pairs(importing, "CALLS"))
    assert set(CALLS) <= got
    # json.dumps is the standard library's, never the project module's.
    assert not {b for a, b in got if a == "pkg.use.a"} & {"pkg.json.dumps", "pkg.m.dumps"}
    assert not {("pkg.use.C.dumps", "pkg.use.C.dumps"), ("pkg.use.C.helper", "pkg.use.C.helper")} & got


def test_go_imports_of_the_module_path_reach_its_packages(tmp_path):
    g = ct.build(tree(tmp_path, {
        "go.mod": "module example.com/proj // the module\n\ngo 1.21\n",
        "main.go": 'package main\n\nimport (\n\t"fmt"\n\t"example.com/proj/sub"\n\t"example.com/other/sub"\n)\n\n'
                   "func main() { fmt.Println(sub.X()) }\n",
        "sub/s.go": "package sub\n\nfunc X() int { return 1 }\n",
    }))
    modules = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")}
    assert pairs(g, "IMPORTS", "path", "qualified_name", ":Module") == [("main.go", modules["sub/s.go"])]


def test_calls_from_code_do_not_reach_into_tests(tmp_path):
    g = ct.build(tree(tmp_path, {
        "pyproject.toml": PYPROJECT,
        "src/pkg/__init__.py": "",
        "src/pkg/core.py": "def run():\n    setup_thing()\n",
        "tests/test_core.py": "def setup_thing():\n    pass\n\ndef test_run():\n    run()\n",
    }))
    got = pairs(g, "CALLS")
    assert ("pkg.core.run", "test_core.setup_thing") not in got
    assert ("test_core.test_run", "pkg.core.run") in got


# ---- routes from a whole urlpatterns list ----

def test_django_routes_come_from_the_whole_list(tmp_path):
    routes = ", ".join(f'path("page{i}/", views.page{i})' for i in range(8))
    views = "".join(f"def page{i}(request):\n    pass\n\n" for i in range(8))
    g = ct.build(tree(tmp_path, {"urls.py": f"urlpatterns = [{routes}]\n", "views.py": views}))
    got = rows(g, "MATCH (r:Route) RETURN r.path AS p")
    assert sorted(r["p"] for r in got) == sorted(f"page{i}/" for i in range(8))
    preview = rows(g, "MATCH (c:Constant {name: 'urlpatterns'}) RETURN c.value_preview AS v")[0]["v"]
    assert len(preview) == 100


# ---- parser faults real code shows ----

def test_pointer_and_reference_prototypes_are_not_functions(tmp_path):
    g = ct.build(tree(tmp_path, {"t.cpp": """\
        int *make();
        int plain(int);
        struct T { int &at(int i); T *next(); int *get() { return 0; } void ok(); };
        """}))
    assert sorted(r["n"] for r in rows(g, "MATCH (f:Function) RETURN f.name AS n")) == ["get", "ok", "plain"]


def test_a_class_defined_outside_its_namespace_keeps_the_namespace(tmp_path):
    g = ct.build(tree(tmp_path, {"t.cpp": "namespace ns { class X; }\nclass ns::X { void m() {} };\n"}))
    assert "t::ns::X" in names(g, "Class")
    assert names(g, "Function") == ["t::ns::X::m"]


def test_a_dart_enum_keeps_its_interfaces(tmp_path):
    g = ct.build(tree(tmp_path, {"lib/e.dart": "abstract class I {}\nmixin M {}\n"
                                                "enum E with M implements I { a, b }\n"}))
    got = pairs(g, "IMPLEMENTS", "name", "name")
    assert ("E", "I") in got


@pytest.mark.parametrize("name,text", [
    ("a.swift", "func f() { f() }\n"),
    ("a.php", "<?php\nfunction f() { f(); }\n"),
])
def test_recursion_is_absent_where_no_parser_computes_it(tmp_path, name, text):
    g = ct.build(tree(tmp_path, {name: text}))
    assert [r["r"] for r in rows(g, "MATCH (f:Function) RETURN f.is_recursive AS r")] == [None]
