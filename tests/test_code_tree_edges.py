"""The edge phases of the code-graph loader: through `build` on small Python
and Rust trees, and through parse records handed in as JSON for relations
and label mixes no parser on hand produces (type relations, placeholders,
call narrowing, type usage, references, decorators, bindings, procedures)."""

import json
import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree
testing = pytest.importorskip("_ombrix_testing")


def rows(g, q):
    return g.cypher(q).to_list()


def edges(g, rel, extra=""):
    return sorted(tuple(r.values()) for r in rows(
        g, f"MATCH (a)-[r:{rel}]->(b) RETURN labels(a)[0] AS la, a.qualified_name AS a, labels(b)[0] AS lb, "
           f"b.qualified_name AS b{extra}"))


def tree(tmp_path, files):
    root = tmp_path / "proj"
    for name, text in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return str(root)


def load(**lists):
    return testing.code_graph_from_records(json.dumps(lists))


def fn(qn, file="a.py", **kw):
    sep = "::" if "::" in qn else "."
    return {"name": qn.rsplit(sep, 1)[-1], "qualified_name": qn, "file_path": file, **kw}


# ---- a Rust extension module ----

RUST = {
    "src/lib.rs": """\
        use std::fmt;
        use pyo3::prelude::*;

        pub const LIMIT: u32 = 10;

        pub struct Point { x: i32 }

        impl fmt::Display for Point {
            fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { write!(f, "{}", self.x) }
        }

        pub trait Shape {
            fn area(&self) -> f64;
        }

        pub struct Circle { r: f64 }

        impl Shape for Circle {
            fn area(&self) -> f64 { helper(self.r) }
        }

        impl Circle {
            pub fn grow(&self) -> u32 { LIMIT + 1 }
        }

        fn helper(x: f64) -> f64 { x * 2.0 }

        fn apply(f: fn(f64) -> f64) -> f64 { f(1.0) }

        fn run() -> f64 { apply(helper) }

        #[pyclass]
        pub struct Graph { n: u32 }

        #[pymethods]
        impl Graph {
            fn add_node(&mut self) -> u32 { self.n }
        }

        #[pyfunction(name = "fast_sum")]
        fn sum_impl(a: u32) -> u32 { a }

        #[pymodule]
        fn ext(m: &PyModule) -> PyResult<()> { Ok(()) }
        """,
    "py/graph.py": """\
        class Graph:
            def add_node(self):
                pass
        """,
}

SECOND_GRAPH = """\
    use pyo3::prelude::*;

    #[pymethods]
    impl Graph {
        fn add_node(&mut self) -> u32 { 0 }
    }
    """


@pytest.fixture(scope="module")
def rust_graph(tmp_path_factory):
    return ct.build(tree(tmp_path_factory.mktemp("rust"), RUST))


def test_rust_type_relations(rust_graph):
    g = rust_graph
    assert rows(g, "MATCH (t:Trait {qualified_name: 'Display'}) RETURN t.is_external AS x, t.name AS n") == [
        {"x": True, "n": "Display"}]
    assert edges(g, "IMPLEMENTS") == [("Struct", "crate::src::Circle", "Trait", "crate::src::Shape"),
                                      ("Struct", "crate::src::Point", "Trait", "Display")]
    # Graph is both a Rust struct and a Python class: each keeps its methods.
    assert edges(g, "HAS_METHOD") == [
        ("Class", "py.graph.Graph", "Function", "py.graph.Graph.add_node"),
        ("Struct", "crate::src::Circle", "Function", "crate::src::Circle::area"),
        ("Struct", "crate::src::Circle", "Function", "crate::src::Circle::grow"),
        ("Struct", "crate::src::Graph", "Function", "crate::src::Graph::add_node"),
        ("Struct", "crate::src::Point", "Function", "crate::src::Point::fmt"),
        ("Trait", "crate::src::Shape", "Function", "crate::src::Shape::area")]


def test_rust_references_and_calls(rust_graph):
    g = rust_graph
    assert edges(g, "REFERENCES", ", r.line AS line") == [
        ("Function", "crate::src::Circle::grow", "Constant", "crate::src::LIMIT", 23)]
    assert edges(g, "REFERENCES_FN", ", r.line AS line") == [
        ("Function", "crate::src::run", "Function", "crate::src::helper", 30)]
    assert edges(g, "CALLS", ", r.call_lines AS l") == [
        ("Function", "crate::src::Circle::area", "Function", "crate::src::helper", "19"),
        ("Function", "crate::src::run", "Function", "crate::src::apply", "30")]


def test_rust_exposes_and_binds(rust_graph):
    g = rust_graph
    assert edges(g, "EXPOSES", ", r.py_name AS py") == [
        ("Function", "crate::src::ext", "Function", "crate::src::sum_impl", "fast_sum"),
        ("Function", "crate::src::ext", "Struct", "crate::src::Graph", "Graph")]
    assert edges(g, "BINDS") == [("Function", "py.graph.Graph.add_node", "Function",
                                  "crate::src::Graph::add_node")]


def test_second_rust_candidate_removes_the_binding(tmp_path):
    g = ct.build(tree(tmp_path, {**RUST, "src/other.rs": SECOND_GRAPH}))
    assert edges(g, "BINDS") == []


# ---- a Python tree ----

PYTHON = {
    "mod.py": """\
        from typing import List, Protocol


        class T:
            pass


        class User:
            def merge(self, other: "User") -> "User":
                return self


        class UserProfile(User):
            pass


        class Greeter(Protocol):
            def greet(self) -> str: ...


        class English(Greeter, Unknown):
            def greet(self) -> str:
                return "hi"


        def make(p: UserProfile, n: int) -> int:
            return 1


        def load(x: List[User]):
            pass


        def other(u: MyUser, t: T, i: User_id):
            pass


        def defaults(u=User()) -> int:
            return 0


        def new_user() -> User:
            return User()


        def route(path):
            return path


        @route("/items")
        def items():
            pass


        @cached
        def uses_cache():
            pass


        def first():
            '''Run it.

            @procedure shortest
            '''


        def second():
            '''@procedure shortest'''
        """,
    "cache_a.py": "def cached(f):\n    return f\n",
    "cache_b.py": "def cached(f):\n    return f\n",
}


@pytest.fixture(scope="module")
def python_graph(tmp_path_factory):
    return ct.build(tree(tmp_path_factory.mktemp("py"), PYTHON))


def test_python_type_usage(python_graph):
    got = {(r["f"].rsplit(".", 1)[-1], r["t"].rsplit(".", 1)[-1]): r["p"] for r in rows(
        python_graph, "MATCH (f:Function)-[r:USES_TYPE]->(t) RETURN f.qualified_name AS f, "
                      "t.qualified_name AS t, r.position AS p")}
    # UserProfile hides the User inside it; MyUser, User_id and the
    # one-letter T match nothing.
    assert got == {("merge", "User"): "both", ("make", "UserProfile"): "parameter", ("load", "User"): "parameter",
                   ("new_user", "User"): "return", ("defaults", "User"): "signature"}


def test_python_classes(python_graph):
    g = python_graph
    assert edges(g, "EXTENDS", ", b.is_external AS x") == [
        ("Class", "mod.English", "Class", "Unknown", True),
        ("Class", "mod.UserProfile", "Class", "mod.User", None)]
    assert edges(g, "IMPLEMENTS") == [("Class", "mod.English", "Protocol", "mod.Greeter")]
    assert edges(g, "HAS_METHOD") == [
        ("Class", "mod.English", "Function", "mod.English.greet"),
        ("Class", "mod.User", "Function", "mod.User.merge"),
        ("Protocol", "mod.Greeter", "Function", "mod.Greeter.greet")]


def test_python_decorators(python_graph):
    assert edges(python_graph, "DECORATES", ", r.decorator_name AS d") == [
        ("Function", "mod.route", "Function", "mod.items", 'route("/items")')]


def test_python_procedures(python_graph):
    g = python_graph
    assert rows(g, "MATCH (p:Procedure) RETURN p.qualified_name AS q, p.name AS n") == [
        {"q": "shortest", "n": "shortest"}]
    assert edges(g, "IMPLEMENTED_BY") == [("Procedure", "shortest", "Function", "mod.first"),
                                          ("Procedure", "shortest", "Function", "mod.second")]


# ---- Go named types ----

def test_go_named_types_keep_their_methods(tmp_path):
    # `type Dir int` and `type Handler func()` are recorded as type
    # constants: their methods hang on those nodes, beside a struct's, and
    # no placeholder of the same name appears.
    g = ct.build(tree(tmp_path, {"go.mod": "module example.com/m\n", "m.go": """\
        package m

        type Dir int
        type Handler func(int)
        type Box struct{ n int }
        type Alias = Box

        func (d Dir) String() string { return "" }
        func (d *Dir) Set(v int) { *d = Dir(v) }
        func (h Handler) Serve() { h(1) }
        func (b *Box) Len() int { return b.n }
        """}))
    m = "example.com/m"
    assert edges(g, "HAS_METHOD") == [("Constant", f"{m}.Dir", "Function", f"{m}.Dir.Set"),
                                      ("Constant", f"{m}.Dir", "Function", f"{m}.Dir.String"),
                                      ("Constant", f"{m}.Handler", "Function", f"{m}.Handler.Serve"),
                                      ("Struct", f"{m}.Box", "Function", f"{m}.Box.Len")]
    assert rows(g, "MATCH (n) WHERE n.name IN ['Dir', 'Handler'] RETURN labels(n)[0] AS l, n.kind AS k") == [
        {"l": "Constant", "k": "type_alias"}] * 2


# ---- owners when packages or modules reuse a type name ----

SAME_NAME_CASES = [
    # Go: each package's own `Dir` owns its methods, also when one is a
    # named non-struct type and the other package's is a struct.
    ("go_packages", {
        "go.mod": "module example.com/m\n",
        "a/dir.go": """\
            package a

            type Dir int

            func (d Dir) String() string { return "" }
            """,
        "b/dir.go": """\
            package b

            type Dir struct{ n int }

            func (d *Dir) Len() int { return d.n }
            """},
     {"HAS_METHOD": [("Constant", "example.com/m/a.Dir", "Function", "example.com/m/a.Dir.String"),
                     ("Struct", "example.com/m/b.Dir", "Function", "example.com/m/b.Dir.Len")]}),
    # Rust: two `Error` structs; impls in their own module, in a module
    # that imports one of them (plain, grouped, through `super`) and a
    # marker impl without methods.
    ("rust_modules", {
        "Cargo.toml": '[package]\nname = "m"\nversion = "0.1.0"\n',
        "src/lib.rs": "pub mod error;\npub mod ser;\npub mod de;\npub trait Describe { fn describe(&self) -> u8; }\n",
        "src/error.rs": """\
            pub struct Error { msg: String }
            impl crate::Describe for Error { fn describe(&self) -> u8 { 1 } }
            """,
        "src/ser.rs": """\
            pub struct Error { code: i32 }
            impl Error { pub fn code(&self) -> i32 { self.code } }
            unsafe impl Send for Error {}
            pub mod inner {
                use super::Error;
                impl Error { pub fn inner(&self) {} }
            }
            """,
        "src/de.rs": """\
            use crate::{error::{Error, self}, Describe};
            impl Error { pub fn new() -> Self { Error { msg: String::new() } } }
            impl Clone for Error { fn clone(&self) -> Self { Error::new() } }
            unsafe impl Sync for Error {}
            """},
     {"HAS_METHOD": [
      ("Struct", "crate::error::Error", "Function", "crate::de::Error::clone"),
      ("Struct", "crate::error::Error", "Function", "crate::de::Error::new"),
      ("Struct", "crate::error::Error", "Function", "crate::error::Error::describe"),
      ("Struct", "crate::ser::Error", "Function", "crate::ser::Error::code"),
      ("Struct", "crate::ser::Error", "Function", "crate::ser::inner::Error::inner"),
      ("Trait", "crate::Describe", "Function", "crate::Describe::describe")],
      "IMPLEMENTS": [
      ("Struct", "crate::error::Error", "Trait", "Clone"), ("Struct", "crate::error::Error", "Trait", "Sync"),
      ("Struct", "crate::error::Error", "Trait", "crate::Describe"), ("Struct", "crate::ser::Error", "Trait", "Send")]}),
    # Java and C#: the relations of a class start from that class, also when
    # a class of another package or an enclosing class bears its name.
    ("java_classes", {
        "p/A.java": "package p;\npublic class A { static class Node implements Runnable { public void run() {} } }\n",
        "q/Node.java": "package q;\npublic class Node extends Thread implements Comparable<Node> {\n"
                       "    public int compareTo(Node o) { return 0; }\n}\n",
        "q/Shape.java": "package q;\npublic interface Shape {}\n"},
     {"HAS_METHOD": [("Class", "p.A.Node", "Function", "p.A.Node.run"),
                     ("Class", "q.Node", "Function", "q.Node.compareTo")],
      "IMPLEMENTS": [("Class", "p.A.Node", "Interface", "Runnable"), ("Class", "q.Node", "Interface", "Comparable")],
      "EXTENDS": [("Class", "q.Node", "Class", "Thread")]}),
    ("csharp_classes", {
        "A.cs": "namespace P { public class Base {} public interface I {} public class Node : Base {} }\n",
        "B.cs": "namespace Q { public class Node : P.I { public void Go() {} } }\n"},
     {"HAS_METHOD": [("Class", "Q.Node", "Function", "Q.Node.Go")],
      "IMPLEMENTS": [("Class", "Q.Node", "Interface", "P.I")], "EXTENDS": [("Class", "P.Node", "Class", "P.Base")]}),
]


@pytest.mark.parametrize("files, want", [c[1:] for c in SAME_NAME_CASES], ids=[c[0] for c in SAME_NAME_CASES])
def test_owner_is_the_type_of_the_methods_own_module(tmp_path, files, want):
    g = ct.build(tree(tmp_path, files))
    for rel in ("HAS_METHOD", "IMPLEMENTS", "EXTENDS"):
        assert (rel, edges(g, rel)) == (rel, want.get(rel, []))


def test_outside_type_is_one_placeholder(tmp_path):
    # `impl Index for usize` in two modules: usize is one placeholder, the
    # start of its IMPLEMENTS edges and the owner of its methods.
    g = ct.build(tree(tmp_path, {
        "Cargo.toml": '[package]\nname = "m"\nversion = "0.1.0"\n',
        "src/lib.rs": "pub mod index;\npub mod read;\npub struct Value;\n",
        "src/index.rs": """\
            pub trait Index { fn at(&self) -> u8; }
            impl Index for usize { fn at(&self) -> u8 { 0 } }
            impl Index for str { fn at(&self) -> u8 { 1 } }
            """,
        "src/read.rs": "pub trait Sealed { fn seal(&self); }\nimpl Sealed for usize { fn seal(&self) {} }\n"}))
    assert [e for e in edges(g, "HAS_METHOD") if e[0] != "Trait"] == [
        ("Struct", "str", "Function", "crate::index::str::at"),
        ("Struct", "usize", "Function", "crate::index::usize::at"),
        ("Struct", "usize", "Function", "crate::read::usize::seal")]
    assert edges(g, "IMPLEMENTS") == [("Struct", "str", "Trait", "crate::index::Index"),
                                      ("Struct", "usize", "Trait", "crate::index::Index"),
                                      ("Struct", "usize", "Trait", "crate::read::Sealed")]
    assert rows(g, "MATCH (n) WHERE n.file_path IS NULL AND labels(n)[0] IN ['Struct', 'Trait'] RETURN labels(n)[0] AS l, "
                   "n.qualified_name AS q ORDER BY q") == [{"l": "Struct", "q": "str"}, {"l": "Struct", "q": "usize"}]


# ---- type relations and placeholders from records ----

def typ(qn, kind="class", file="a.py"):
    return {"name": qn.rsplit(".", 1)[-1].rsplit("::", 1)[-1], "qualified_name": qn, "kind": kind,
            "file_path": file}


def impl(type_name, kind, target=None, methods=()):
    return {"type_name": type_name, "kind": kind, "target": target, "methods": list(methods)}


LABEL_CASES = [
    # Swift-like: protocols but no traits; the outside target is made by the
    # connection load under Protocol, not as a stub.
    ("no_trait_nodes", dict(types=[typ("m.A")], traits=[typ("m.P", "protocol")],
                            impls=[impl("A", "implements", "Outside")]),
     [("Class", "m.A", "Protocol", "Outside")], [], {"Protocol": {"Outside": None}}),
    # Only structs: base placeholders are Struct, EXTENDS between Structs.
    ("only_structs", dict(types=[typ("m::S", "struct")], impls=[impl("S", "extends", "Base")]),
     [], [("Struct", "m::S", "Struct", "Base")], {"Struct": {"Base": True}}),
    # Neither Class nor Struct: no base-type placeholders, no EXTENDS; the
    # base of an interface is interface inheritance.
    ("no_class_labels", dict(traits=[typ("m.I", "interface")], impls=[impl("I", "extends", "Base")]),
     [("Interface", "m.I", "Interface", "Base")], [], {"Interface": {"Base": None}}),
    # Java-like: an interface extending an outside one gets no class
    # placeholder of its own, so the class implementing it reaches it.
    ("interface_extends_outside_interface",
     dict(types=[typ("p.Impl")], traits=[typ("p.Ext", "interface")],
          impls=[impl("Impl", "implements", "Ext"), impl("Ext", "extends", "Callable")]),
     [("Class", "p.Impl", "Interface", "p.Ext"), ("Interface", "p.Ext", "Interface", "Callable")], [],
     {"Interface": {"Callable": None}}),
    # Class and Struct sources, Interface and Trait targets, and the first
    # entry per stub key.
    ("four_groups", dict(types=[typ("m.C"), typ("m::S", "struct")],
                         traits=[typ("m.I", "interface"), typ("m::T", "trait")],
                         impls=[impl("C", "implements", "I"), impl("C", "implements", "T"),
                                impl("S", "implements", "I"), impl("S", "implements", "T"),
                                impl("S", "implements", "fmt::Display")]),
     [("Class", "m.C", "Interface", "m.I"), ("Class", "m.C", "Trait", "m::T"),
      ("Struct", "m::S", "Interface", "m.I"), ("Struct", "m::S", "Trait", "fmt::Display"),
      ("Struct", "m::S", "Trait", "m::T")], [], {"Trait": {"fmt::Display": True}}),
    # A trait named like the implementing struct itself (`impl de::Error for
    # Error`) lies outside the tree: a placeholder of its own, and the struct
    # keeps its edges.
    ("outside_trait_named_like_the_type", dict(types=[typ("m::Error", "struct")], traits=[typ("m::T", "trait")],
                                               impls=[impl("Error", "implements", "Error"),
                                                      impl("Error", "implements", "Display")]),
     [("Struct", "m::Error", "Trait", "Display"), ("Struct", "m::Error", "Trait", "Error")], [],
     {"Trait": {"Display": True, "Error": True}}),
    # An extends target that resolves to an interface implements it.
    ("extends_an_interface", dict(types=[typ("m.C")], traits=[typ("m.P", "protocol")],
                                  impls=[impl("C", "extends", "P")]),
     [("Class", "m.C", "Protocol", "m.P")], [], {}),
]


@pytest.mark.parametrize("lists, implements, extends, placeholders",
                         [c[1:] for c in LABEL_CASES], ids=[c[0] for c in LABEL_CASES])
def test_type_relation_labels(lists, implements, extends, placeholders):
    g = load(**lists)
    assert edges(g, "IMPLEMENTS") == implements
    assert edges(g, "EXTENDS") == extends
    known = {t["qualified_name"] for t in lists.get("types", []) + lists.get("traits", [])}
    got = {}
    for r in rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL OR n._provisional "
                     "RETURN labels(n)[0] AS l, n.id AS id, n.is_external AS x"):
        if r["id"] not in known and r["l"] != "File":
            got.setdefault(r["l"], {})[r["id"]] = r["x"]
    assert got == placeholders


def test_placeholder_leaves_a_parsed_node_unchanged():
    # The child is named as written (no type of that simple name), its stub
    # key is the parsed qualified name: "skip" keeps the parsed node.
    g = load(types=[typ("m.Base")], impls=[impl("m.Base", "extends", "Root")])
    assert rows(g, "MATCH (c:Class) RETURN c.qualified_name AS q, c.is_external AS x ORDER BY q") == [
        {"q": "Root", "x": True}, {"q": "m.Base", "x": None}]


def test_methods_stay_on_their_class_when_names_repeat():
    # Two classes called Node: each keeps its own method; an impl block of a
    # Rust type in another module still finds its struct by simple name.
    g = load(types=[typ("a.Node"), typ("b.Node"), typ("db::Pool", "struct")],
             functions=[fn("a.Node.run"), fn("b.Node.run"), fn("other::Pool::get", "x.rs")],
             impls=[impl("a.Node", "inherent", methods=["a.Node.run"]),
                    impl("b.Node", "inherent", methods=["b.Node.run"]),
                    impl("Pool", "inherent", methods=["other::Pool::get"])])
    assert edges(g, "HAS_METHOD") == [("Class", "a.Node", "Function", "a.Node.run"),
                                      ("Class", "b.Node", "Function", "b.Node.run"),
                                      ("Struct", "db::Pool", "Function", "other::Pool::get")]


def test_stub_nodes_in_byte_order_and_builds_repeat():
    lists = dict(types=[typ("m.C")], traits=[typ("m::T", "trait")],
                 impls=[impl("C", "extends", "zeta"), impl("C", "extends", "Alpha"),
                        impl("C", "implements", "b::Y"), impl("C", "implements", "a::X")])
    order = "MATCH (n) WHERE n.is_external RETURN labels(n)[0] AS l, n.qualified_name AS q"
    first = load(**lists)
    assert [tuple(r.values()) for r in rows(first, order)] == [
        ("Trait", "a::X"), ("Trait", "b::Y"), ("Class", "Alpha"), ("Class", "zeta")]
    again = load(**lists)
    for q in (order, "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b"):
        assert rows(first, q) == rows(again, q)


# ---- calls from records ----

def calls_of(g):
    return {(r["a"], r["b"]): (r["l"], r["n"]) for r in rows(
        g, "MATCH (a)-[r:CALLS]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b, "
           "r.call_lines AS l, r.call_count AS n")}


CALL_CASES = [
    ("unique_anywhere", [fn("x.f", calls=[["tidy", 3]]), fn("y::z::tidy", "b.rs")], {("x.f", "y::z::tidy"): "3"}),
    ("recursion", [fn("x.f", calls=[["f", 3]])], {}),
    ("same_owner", [fn("m.Repo.load", calls=[["self.save", 7]]), fn("m.Repo.save"), fn("m.Cache.save")],
     {("m.Repo.load", "m.Repo.save"): "7"}),
    ("owner_hint", [fn("x.f", calls=[["Cache.save", 2]]), fn("m.Repo.save"), fn("m.Cache.save")],
     {("x.f", "m.Cache.save"): "2"}),
    # The receiver's classes win over the caller's own: its class's method
    # is no candidate once the hint has narrowed to Cache.
    ("hint_outside_own_owner", [fn("m.Repo.load", calls=[["Cache.save", 2]]), fn("m.Repo.save"),
                                fn("m.Cache.save"), fn("n.Cache.save", "b.py")],
     {("m.Repo.load", "m.Cache.save"): "2"}),
    # Inside the hint's classes the caller's own owner decides before the file.
    ("own_owner_inside_hint", [fn("m.Repo.load", calls=[["Repo.save", 4]]), fn("m.Repo.save", "b.py"),
                               fn("n.Repo.save"), fn("x.Cache.save")],
     {("m.Repo.load", "m.Repo.save"): "4"}),
    ("six_candidates", [fn("x.f", calls=[["run", 1]])] + [fn(f"o{i}.K{i}.run", f"f{i}.py") for i in range(6)], {}),
    ("five_candidates", [fn("x.f", calls=[["run", 1]])] + [fn(f"o{i}.K{i}.run", f"f{i}.py") for i in range(5)],
     {("x.f", f"o{i}.K{i}.run"): "1" for i in range(5)}),
    ("builtin_of_another_language", [fn("x.f", calls=[["unwrap", 1], ["x.print", 2]]), fn("y.unwrap"),
                                     fn("y.print")], {}),
    ("lines_sorted_distinct", [fn("x.f", calls=[["g", 40], ["g", 12], ["g", 40]]), fn("x.g")],
     {("x.f", "x.g"): "12,40"}),
    ("same_file", [fn("x.f", "a.py", calls=[["g", 1]]), fn("p.g", "b.py"), fn("q.g", "a.py")],
     {("x.f", "q.g"): "1"}),
    ("path_calls_are_whole_names", [fn("x.f", calls=[["Config::new", 1]]), fn("a::Config::new", "a.rs")], {}),
]


@pytest.mark.parametrize("functions, want", [c[1:] for c in CALL_CASES], ids=[c[0] for c in CALL_CASES])
def test_call_narrowing(functions, want):
    got = calls_of(load(functions=functions))
    assert {k: l for k, (l, _) in got.items()} == want
    assert all(n == len(l.split(",")) for l, n in got.values())


def meth(qn, file="a.py", **kw):
    return fn(qn, file, is_method=True, **kw)


def param(name, type_annotation=None):
    return {"name": name, "type_annotation": type_annotation}


# A web framework's `route` on three routers: only what the receiver is known
# to be picks one; a receiver of unknown type picks none.
ROUTERS = [meth("m.Router.route", "r.py"), meth("m.Group.route", "g.py"), meth("m.Set.route", "s.py")]
ROUTER_TYPES = [typ("m.Router"), typ("m.Group"), typ("m.Set"), typ("m.Base"), typ("m.Sub")]

RECEIVER_CASES = [
    ("unknown_receiver_of_a_shared_name", [fn("x.f", calls=[["app.route", 3]])] + ROUTERS, [], {}),
    ("unknown_receiver_of_a_unique_name", [fn("x.f", calls=[["app.mount", 3]]), meth("m.Router.mount")], [],
     {("x.f", "m.Router.mount"): "3"}),
    # An untyped parameter is a value of unknown type, whatever its name.
    ("untyped_parameter", [fn("x.f", calls=[["Router.route", 3]], parameters=[param("Router")])] + ROUTERS, [], {}),
    ("typed_parameter", [fn("x.f", calls=[["r.route", 3]], parameters=[param("r", "Optional[m.Group]")])] + ROUTERS,
     [], {("x.f", "m.Group.route"): "3"}),
    ("go_pointer_receiver", [meth("m.Router.serve", calls=[["r.route", 2]], parameters=[
        {"name": "r", "type_annotation": "*Router", "kind": 3}])] + ROUTERS, [], {("m.Router.serve", "m.Router.route"): "2"}),
    ("typed_local_shadows_the_parameter", [fn("x.f", calls=[["r.route", 3]], parameters=[param("r", "Group")],
                                              local_types=[["r", "Set"]])] + ROUTERS, [], {("x.f", "m.Set.route"): "3"}),
    # A type outside the project has none of the project's methods.
    ("outside_type", [fn("x.f", calls=[["s.route", 3], ["s.mount", 4]], parameters=[param("s", "set[int]")]),
                      meth("m.Router.mount")] + ROUTERS, [], {}),
    # The type does not declare the method: its nearest base that does.
    ("typed_receiver_reaches_the_base", [fn("x.f", calls=[["s.route", 3]], parameters=[param("s", "Sub")]),
                                         meth("m.Base.route", "b.py"), meth("m.Sub.other")] + ROUTERS,
     [impl("Sub", "extends", "Base")], {("x.f", "m.Base.route"): "3"}),
    ("self_reaches_the_base", [meth("m.Sub.run", calls=[["self.route", 5]]), meth("m.Base.route", "b.py")] + ROUTERS,
     [impl("Sub", "extends", "Base")], {("m.Sub.run", "m.Base.route"): "5"}),
    # A bare call in a method of a language whose methods see their class's
    # names: the class's, else its base's.
    ("bare_call_reaches_the_base", [meth("m.Sub.run", "a.java", calls=[["route", 5]]), meth("m.Base.route", "b.java"),
                                    meth("m.Router.route", "r.java")], [impl("Sub", "extends", "Base")],
     {("m.Sub.run", "m.Base.route"): "5"}),
    # A receiver naming a type: that type's function (a static call).
    ("receiver_names_a_type", [fn("x.f", calls=[["Group.route", 3]])] + ROUTERS, [], {("x.f", "m.Group.route"): "3"}),
]


@pytest.mark.parametrize("functions, impls, want", [c[1:] for c in RECEIVER_CASES],
                         ids=[c[0] for c in RECEIVER_CASES])
def test_receivers_decide_the_method(functions, impls, want):
    got = calls_of(load(functions=functions, types=ROUTER_TYPES, impls=impls))
    assert {k: l for k, (l, _) in got.items()} == want


def test_a_package_receiver_reaches_the_imported_package():
    """`sub.New()` in Go: the function of the imported package, not the
    other packages' functions of that name; the module path's major version
    is no part of the package's name."""
    g = load(files=[{"path": "main.go", "module": "example.com/p", "imports": ["example.com/p/sub", "example.com/cli/v3"]}],
             functions=[fn("example.com/p.run", "main.go", calls=[["sub.New", 4], ["cli.Run", 5]]),
                        fn("example.com/p/sub.New", "sub/s.go"), fn("example.com/p/other.New", "other/o.go"),
                        fn("example.com/cli/v3.Run", "v/r.go"), fn("example.com/p/other.Run", "other/o.go")])
    assert calls_of(g) == {("example.com/p.run", "example.com/p/sub.New"): ("4", 1),
                           ("example.com/p.run", "example.com/cli/v3.Run"): ("5", 1)}


def test_imports_narrow_calls():
    g = load(files=[{"path": "a.py", "module": "app", "imports": ["lib.good"]}],
             functions=[fn("app.f", calls=[["g", 5]]), fn("lib.good.g", "b.py"), fn("lib.bad.g", "c.py")])
    assert calls_of(g) == {("app.f", "lib.good.g"): ("5", 1)}


# ---- references, decorators, exposures, procedures from records ----

def test_references_once_per_target():
    g = load(functions=[fn("m.f", references=[["LIMIT", 3], ["LIMIT", 5]], references_fn=[["g", 9], ["g", 3],
                                                                                         ["f", 1]]),
                        fn("m.g", decorators=["utils.g"]), fn("m.h", decorators=["a::b::g(1)", "g"])],
             constants=[{"name": "LIMIT", "qualified_name": "a.LIMIT", "file_path": "a.py"},
                        {"name": "LIMIT", "qualified_name": "b.LIMIT", "file_path": "b.py"}])
    assert edges(g, "REFERENCES", ", r.line AS l") == [("Function", "m.f", "Constant", "a.LIMIT", 3),
                                                       ("Function", "m.f", "Constant", "b.LIMIT", 3)]
    assert edges(g, "REFERENCES_FN", ", r.line AS l") == [("Function", "m.f", "Function", "m.g", 9)]
    # m.g decorating itself gives nothing; the second decorator of m.h adds
    # no second row for the same target.
    assert edges(g, "DECORATES", ", r.decorator_name AS d") == [("Function", "m.g", "Function", "m.h",
                                                                  "a::b::g(1)")]


def test_exposures_by_target_label():
    mod = {"is_pymodule": True, "ffi_kind": "pyo3"}
    g = load(functions=[fn("c::m1", "l.rs", metadata=mod), fn("c::m2", "l.rs", metadata=mod),
                        fn("c::f", "l.rs", metadata={"ffi_kind": "pyo3", "py_name": 7}),
                        fn("c::g", "l.rs", metadata={"ffi_kind": "extern_c"}),
                        fn("c::K::m", "l.rs", is_method=True, metadata={"ffi_kind": "pyo3"})],
             types=[dict(typ("c::K", "class", "l.rs"), metadata={"is_pyclass": True, "py_name": "Kay"}),
                    dict(typ("c::J", "struct", "l.rs"), metadata={"is_pyclass": "yes"})])
    assert edges(g, "EXPOSES", ", r.py_name AS p") == [
        ("Function", "c::m1", "Function", "c::f", "f"), ("Function", "c::m1", "Struct", "c::K", "Kay"),
        ("Function", "c::m2", "Function", "c::f", "f"), ("Function", "c::m2", "Struct", "c::K", "Kay")]


def test_procedures_in_byte_order_with_duplicates_kept():
    g = load(functions=[fn("m.f", procedures=["zeta", "Alpha", "zeta"]), fn("m.g", procedures=["Alpha"])])
    assert [r["q"] for r in rows(g, "MATCH (p:Procedure) RETURN p.qualified_name AS q")] == ["Alpha", "zeta"]
    # The repeated row of one pair is one edge in the graph.
    assert edges(g, "IMPLEMENTED_BY") == [("Procedure", "Alpha", "Function", "m.f"),
                                          ("Procedure", "Alpha", "Function", "m.g"),
                                          ("Procedure", "zeta", "Function", "m.f")]
    assert load(functions=[fn("m.f")]).cypher("MATCH (p:Procedure) RETURN count(p) AS n").to_list() == [{"n": 0}]


def test_verbose_lines(monkeypatch, capfd):
    monkeypatch.setenv("OMBRIX_CODE_TREE_VERBOSE", "")
    load()
    err = capfd.readouterr().err.splitlines()
    calls = [l for l in err if l.startswith("[calls]")]
    assert [l.split(":")[0] for l in calls] == ["[calls]     lookup build", "[calls]     match loop",
                                                "[calls]     output build"]
    assert "(0 entries)" in calls[1]
    assert len([l for l in err if l.startswith("[timing]   ")]) == 14


# ---- receivers through the parsers: typed parameters and locals ----

RECEIVER_TREES = {
    "go": ({"go.mod": "module example.com/proj\n",
            "sub/s.go": """\
                package sub

                type Router struct{}

                func (r *Router) Handle(p string) {}

                type Other struct{}

                func (o *Other) Handle(p string) {}

                func New() *Router { return &Router{} }
                """,
            "main.go": """\
                package main

                import "example.com/proj/sub"

                func run(r *sub.Router, x interface{}) {
                \tr.Handle("a")
                \to := &sub.Other{}
                \to.Handle("b")
                \tvar k sub.Router
                \tk.Handle("c")
                \ty := sub.New()
                \ty.Handle("d")
                }
                """},
           {("example.com/proj.run", "example.com/proj/sub.Router.Handle"): "6,10",
            ("example.com/proj.run", "example.com/proj/sub.Other.Handle"): "8",
            ("example.com/proj.run", "example.com/proj/sub.New"): "11"}),
    "java": ({"src/main/java/p/A.java": """\
                package p;
                class Base { void save() {} }
                class A extends Base {
                  void save() {}
                  void run(B b) {
                    b.save();
                    Base q = new A();
                    q.save();
                    var c = new B();
                    c.save();
                    unknown.save();
                    this.save();
                  }
                }
                class B extends Base { void load() { save(); } }
                """},
             {("p.A.run", "p.Base.save"): "6,8,10", ("p.A.run", "p.A.save"): "12", ("p.B.load", "p.Base.save"): "15"}),
    "typescript": ({"a.ts": """\
                      export class Store { put(x: number) {} }
                      export class Queue { put(x: number) {} }
                      export function f(s: Store, z) {
                        s.put(1);
                        const q: Queue = make();
                        q.put(2);
                        let n = new Store();
                        n.put(3);
                        z.put(4);
                      }
                      """},
                   {("a.f", "a.Store.put"): "4,8", ("a.f", "a.Queue.put"): "6"}),
    "cpp": ({"include/lib/app.hpp": """\
               namespace lib {
               class Base { public: void run() {} };
               class App : public Base {
                public:
                 void put() {}
                 void go() { this->put(); run(); }
               };
               class Other { public: void put() {} };
               }
               """,
             "src/main.cpp": """\
               #include "lib/app.hpp"
               void use(lib::App& a, lib::Other* o) {
                 a.put();
                 o->put();
                 lib::App b;
                 b.run();
                 auto c = a;
                 c.put();
               }
               """},
            {("lib::App::go", "lib::App::put"): "6", ("lib::App::go", "lib::Base::run"): "6",
             ("src/main::use", "lib::App::put"): "3", ("src/main::use", "lib::Other::put"): "4",
             ("src/main::use", "lib::Base::run"): "6"}),
    "csharp": ({"A.cs": """\
                  namespace P {
                    class Store { public void Put() {} }
                    class Queue { public void Put() {} }
                    class U {
                      void Run(Store s, object z) {
                        s.Put();
                        Queue q = Make();
                        q.Put();
                        var n = new Store();
                        n.Put();
                        z.Put();
                      }
                    }
                  }
                  """},
               {("P.U.Run", "P.Store.Put"): "6,10", ("P.U.Run", "P.Queue.Put"): "8"}),
    # Swift records no parameter types: `b.load()` is of unknown type.
    "swift": ({"Sources/Foo/S.swift": """\
                 class Base { func save() {} }
                 class A: Base {
                   func load() {}
                   func run(b: B) {
                     self.save()
                     self.load()
                     b.load()
                   }
                 }
                 class B { func load() {} }
                 """},
              {("Foo.A.run", "Foo.Base.save"): "5", ("Foo.A.run", "Foo.A.load"): "6"}),
}


@pytest.mark.parametrize("language", list(RECEIVER_TREES))
def test_typed_receivers_reach_their_class(tmp_path, language):
    """Parameters, receivers and locals of a written type reach that type's
    method (or its base's); `y := sub.New()`, `auto c`, an untyped `z` and
    an unknown name are of unknown type and reach none of the methods that
    share the name."""
    files, want = RECEIVER_TREES[language]
    got = calls_of(ct.build(tree(tmp_path, files)))
    assert {k: l for k, (l, _) in got.items()} == want
