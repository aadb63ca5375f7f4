"""The Rust parser: functions and their binding marks, calls and references,
structs, enums, traits, impl blocks, constants, modules and test code."""

import textwrap

import pytest

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="geo.rs"):
    return parse_source(tmp_path, "rust", textwrap.dedent(text), name)


def fn(tmp_path, text, name=None):
    got = parse(tmp_path, text)
    return got["functions"][0] if name is None else by_name(got["functions"], name)


METADATA_CASES = [
    ("#[pyfunction]\nfn load(path: &str) {}", "pub(py)",
     {"is_pymethod": True, "is_ffi": True, "ffi_kind": "pyo3"}),
    ('#[pyfunction(name = "load_graph")]\npub fn load() {}', "pub",
     {"is_pymethod": True, "is_ffi": True, "ffi_kind": "pyo3", "py_name": "load_graph"}),
    ('#[no_mangle]\npub extern "C" fn graph_init() {}', "pub",
     {"is_pymethod": False, "is_ffi": True, "ffi_kind": "extern_c"}),
    ("#[pymodule]\nfn engine() {}", "private",
     {"is_pymethod": False, "is_pymodule": True, "is_ffi": True, "ffi_kind": "pyo3"}),
    ("#[test]\nfn it_parses() {}", "private", {"is_pymethod": False, "is_test": True}),
    # Code only the tests' build compiles is test code; a build that also
    # compiles without the tests is not.
    ("#[cfg(test)]\nfn only_cfg() {}", "private", {"is_pymethod": False, "is_test": True}),
    ('#[cfg(all(feature = "x", test))]\nfn only_cfg() {}', "private", {"is_pymethod": False, "is_test": True}),
    ('#[cfg(any(test, feature = "x"))]\nfn also_cfg() {}', "private", {"is_pymethod": False}),
    ("#[cfg(not(test))]\nfn not_cfg() {}", "private", {"is_pymethod": False}),
    ("#[tokio::test]\nasync fn t() {}", "private", {"is_pymethod": False, "is_test": True}),
    ("pub(in crate::parsers) fn v() {}", "pub(crate)", {"is_pymethod": False}),
    ("pub(super) fn v() {}", "pub", {"is_pymethod": False}),
]


@pytest.mark.parametrize("source,visibility,metadata", METADATA_CASES)
def test_binding_and_test_marks(tmp_path, source, visibility, metadata):
    f = fn(tmp_path, source + "\n")
    assert (f["visibility"], f["metadata"]) == (visibility, metadata)


def test_pymethods_block(tmp_path):
    got = parse(tmp_path, """\
        #[pyclass(module = "graphs", name = "Graph")]
        struct GraphImpl { inner: Inner, pub(crate) size: usize }
        #[pymethods]
        impl GraphImpl {
            fn size(&self) -> usize { self.size }
            pub fn add(&mut self, n: u32) -> u32 { n }
        }
    """)
    t = got["types"][0]
    assert (t["visibility"], t["metadata"]) == ("pub(py)", {"is_pyclass": True, "py_name": "Graph"})
    assert [(f["qualified_name"], f["visibility"], f["type_annotation"]) for f in got["fields"]] == [
        ("crate::geo::GraphImpl::inner", "private", "Inner"), ("crate::geo::GraphImpl::size", "pub(crate)", "usize")]
    size = by_name(got["functions"], "size")
    assert size["visibility"] == "pub(py)" and size["metadata"]["is_pymethod"] is True
    assert [(p["name"], p["kind"], p["type_annotation"]) for p in size["parameters"]] == [
        ("self", "receiver", "&GraphImpl")]
    assert size["param_count"] == 0
    add = by_name(got["functions"], "add")
    assert add["signature"] == "pub fn add (&mut self, n: u32) -> u32"
    assert add["parameters"][0]["type_annotation"] == "&mut GraphImpl" and add["param_count"] == 1


def test_function_record(tmp_path):
    f = fn(tmp_path, """\
        /// First.
        ///
        /// Third.
        /// @procedure find_paths
        #[inline]
        async fn fetch<T: Clone>(_: u32, (a, b): (u8, u8), rest: Vec<u8>, mut m: &str) -> Result<u8> {
            let f = |x| compute(x);
            for i in 0..MAX_SIZE { if MAX_SIZE > 1 { fetch(); } }
            fn helper() { inner(); }
            println!("{} {}", total(x), format!("{}", hidden(y)));
            vec![a(1), b(2)];
            ::std::mem::swap(a, b); Vec::new(); Self::build(); parse::<u32>(s);
            self.flush(); self.graph.nodes(); items.iter().count(); (self.callback)(x);
            Some(x); run(Self::handle_event, rows, config::DEFAULT_PORT, Color::Red, q);
            x?;
        }
    """)
    assert f["name"] == "fetch" and f["is_async"] and f["is_recursive"]
    assert f["docstring"] == "First.\n\nThird.\n@procedure find_paths"
    assert f["procedures"] == ["find_paths"]
    assert f["type_parameters"] == "T: Clone" and f["return_type"] == "Result<u8>"
    assert [(p["name"], p["type_annotation"]) for p in f["parameters"]] == [("rest", "Vec<u8>"), ("m", "&str")]
    assert [c for c, _ in f["calls"]] == [
        "compute", "fetch", "total", "hidden", "a", "b", "mem.swap", "Vec.new", "build", "parse", "flush", "graph.nodes",
        "iter().count", "items.iter", "Some", "run"]
    assert ("compute", 7) in f["calls"] and ("a", 11) in f["calls"]
    assert f["references"] == [("DEFAULT_PORT", 14), ("MAX_SIZE", 8)]
    assert f["references_fn"] == [("handle_event", 14), ("rows", 14)]
    # for, if, and the `?`
    assert (f["branch_count"], f["max_nesting"]) == (3, 2)


COMPLEXITY_CASES = [
    ("match x { 1 => a, 2 => b, 3 => c, _ => d }", (4, 1)),
    ("match x { 1 => if y { a } else { b }, 2 => b, 3 => c, _ => d }", (5, 2)),
    ("while let Some(x) = it.next() { loop { break; } }", (2, 2)),
    ("let c = || { if a { b } };", (1, 1)),
    ("fn inner() { if a {} }", (0, 0)),
]


@pytest.mark.parametrize("body,expected", COMPLEXITY_CASES)
def test_complexity(tmp_path, body, expected):
    f = fn(tmp_path, "fn f() { %s }\n" % body, "f")
    assert (f["branch_count"], f["max_nesting"]) == expected


IMPL_CASES = [
    ("impl Graph { fn new() -> Self { Graph } }", ("Graph", "inherent", None), ["crate::geo::Graph::new"]),
    ("impl<T: Clone> fmt::Display for Wrapper<T> { fn fmt(&self) {} }", ("Wrapper", "implements", "Display"),
     ["crate::geo::Wrapper::fmt"]),
    # The block belongs to the referent or the primitive, never to the trait.
    ("impl Display for &Node { fn fmt(&self) {} }", ("Node", "implements", "Display"), ["crate::geo::Node::fmt"]),
    ("impl<'a> Write for &'a mut x::Buf<T> { fn w() {} }", ("Buf", "implements", "Write"), ["crate::geo::Buf::w"]),
    ("impl Marker for *const &Raw { fn m() {} }", ("Raw", "implements", "Marker"), ["crate::geo::Raw::m"]),
    ("impl Sealed for str { fn s() {} }", ("str", "implements", "Sealed"), ["crate::geo::str::s"]),
    ("impl<T: Tr> Tr for Box<T> { fn t() {} }", ("Box", "implements", "Tr"), ["crate::geo::Box::t"]),
    ("impl Default for crate::x::T { fn d() {} }", ("T", "implements", "Default"), ["crate::geo::T::d"]),
    # A blanket implementation has no type of its own: the trait keeps it.
    ("impl<'a, R: Read + ?Sized> Read for &'a mut R { fn r() {} }", ("Read", "inherent", None),
     ["crate::geo::Read::r"]),
    ("impl<T> Show for T where T: Debug { fn s() {} }", ("Show", "inherent", None), ["crate::geo::Show::s"]),
    ("impl Trait for (A, B) { fn f() {} }", ("Trait", "inherent", None), ["crate::geo::Trait::f"]),
    ("impl [u8] { fn f(&self) {} }", None, []),
    ("impl Empty {}", ("Empty", "inherent", None), []),
]


@pytest.mark.parametrize("source,impl,methods", IMPL_CASES)
def test_impl_forms(tmp_path, source, impl, methods):
    got = parse(tmp_path, source + "\n")
    assert [f["qualified_name"] for f in got["functions"]] == methods
    if impl is None:
        assert got["impls"] == []
    else:
        (i,) = got["impls"]
        assert (i["type_name"], i["kind"], i["target"]) == impl
        assert [m["qualified_name"] for m in i["methods"]] == methods


def test_trait_groups(tmp_path):
    got = parse(tmp_path, """\
        /** Shapes.
         * With area. */
        pub trait Shape<T> { fn area(&self) -> f64; fn name(&self) -> String { self.id() } }
        trait Marker { type Item; const N: usize; }
    """)
    assert [(t["name"], t["kind"], t["qualified_name"], t["docstring"], t["type_parameters"]) for t in got["traits"]] \
        == [("Shape", "trait", "crate::geo::Shape", "Shapes.\nWith area.", "T"),
            ("Marker", "trait", "crate::geo::Marker", None, None)]
    area = by_name(got["functions"], "area")
    assert area["qualified_name"] == "crate::geo::Shape::area" and area["is_method"]
    assert area["parameters"][0]["type_annotation"] == "&Shape"
    assert (area["calls"], area["branch_count"], area["max_nesting"]) == ([], None, None)
    assert area["signature"].endswith(";") and area["return_type"] == "f64"
    (group,) = got["impls"]
    assert (group["type_name"], group["kind"], group["target"]) == ("crate::geo::Shape", "inherent", None)
    assert [m["name"] for m in group["methods"]] == ["area", "name"]


def test_variant_details(tmp_path):
    got = parse(tmp_path, """\
        enum Shape { Circle { radius: f64, pub name: String }, Square(pub f64, u8), Empty, A = 1 }
        enum Never {}
    """)
    shape, never = got["enums"]
    assert shape["variants"] == ["Circle", "Square", "Empty", "A"]
    assert shape["json_values"] == [
        {"name": "Circle", "kind": "struct", "fields": [{"name": "radius", "type": "f64"},
                                                         {"name": "name", "type": "String"}]},
        {"name": "Square", "kind": "tuple", "fields": [{"type": "f64"}, {"type": "u8"}]},
        {"name": "Empty", "kind": "unit"}, {"name": "A", "kind": "unit"}]
    assert (never["variants"], never["json_values"]) == ([], None)


def test_constants_and_aliases(tmp_path):
    long = "x" * 250
    got = parse(tmp_path, f"""\
        pub const LIMIT: usize = 1024;
        pub(crate) static NAME: &str = "{long}";
        type Result<T> = std::result::Result<T, Error>;
    """)
    assert [(c["name"], c["kind"], c["visibility"], c["type_annotation"]) for c in got["constants"]] == [
        ("LIMIT", "constant", "pub", "usize"), ("NAME", "static", "pub(crate)", "&str"),
        ("Result", "type_alias", "private", "std::result::Result<T, Error>")]
    assert got["constants"][0]["value_preview"] == "1024"
    assert got["constants"][1]["value_preview"] == '"' + "x" * 99
    assert got["constants"][2]["value_preview"] is None


def test_modules_uses_and_tests(tmp_path):
    got = parse(tmp_path, """\
        use std::io::{self, Read};
        use crate::graph::Node as GraphNode;
        use super::*;
        mod parser;
        mod a { mod b { fn f() {} } }
        #[cfg(test)]
        mod tests { #[test] fn t() {} fn helper() {} }
        mod plain { #[test] fn t() {} fn helper() {} }
        macro_rules! m { () => {} }
        extern "C" { fn ext(); }
        union U { a: u8 }
    """)
    info = got["files"][0]
    assert info["imports"] == ["std::io::{self, Read}", "super::*"]
    assert info["submodules"] == ["parser"]
    assert [(f["qualified_name"], f["metadata"].get("is_test", False)) for f in got["functions"]] == [
        ("crate::geo::a::b::f", False), ("crate::geo::tests::t", True), ("crate::geo::tests::helper", True),
        ("crate::geo::plain::t", True), ("crate::geo::plain::helper", False)]
    assert got["types"] == [] and got["constants"] == []


MODULE_PATH_CASES = [
    ("lib.rs", "crate", False), ("mod.rs", "crate", False), ("a/b/mod.rs", "crate::a::b", False),
    ("a/b.rs", "crate::a::b", False), ("src/graph/mod.rs", "crate::src::graph", False),
    ("tests.rs", "crate::tests", True), ("foo_tests.rs", "crate::foo_tests", True),
    ("benches/x.rs", "crate::benches::x", True), ("a/tests/x.rs", "crate::a::tests::x", True),
    ("test_x.rs", "crate::test_x", True), ("contest.rs", "crate::contest", False),
]


@pytest.mark.parametrize("name,module,is_test", MODULE_PATH_CASES)
def test_module_path_and_test_rule(tmp_path, name, module, is_test):
    got = parse(tmp_path, "fn f() {}\n", name)
    info = got["files"][0]
    assert (info["module"], info["is_test"]) == (module, is_test)
    assert got["functions"][0]["metadata"].get("is_test", False) is is_test


DOC_CASES = [
    ("#[derive(Debug)]\n// note\n#[cfg(feature = \"x\")]\n", None),
    ("/// Doc.\n// plain note\n", None),
    ("//! Module doc.\n", None),
    ("/// Doc.\n#[inline]\n", "Doc."),
    ("///\n", ""),
    ("/**\n * Adds two.\n * Returns the sum.\n */\n", "Adds two.\nReturns the sum."),
]


@pytest.mark.parametrize("before,doc", DOC_CASES)
def test_doc_comments(tmp_path, before, doc):
    assert fn(tmp_path, before + "fn f() {}\n", "f")["docstring"] == doc
