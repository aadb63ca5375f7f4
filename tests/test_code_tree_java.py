"""The Java parser: modules and imports, test files, types with whole-chain
names and their relation records, methods, calls, complexity and fields."""

import textwrap

import pytest

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="p/Shapes.java"):
    return parse_source(tmp_path, "java", textwrap.dedent(text), name)


FIXTURE = """\
    package com.acme.geo;

    import java.util.List;
    import static java.util.Collections.sort;
    import java.util.*;
    import Single;

    /**
     * A shape.
     *
     * Second.
     */
    @Deprecated
    public abstract class Shape<T> extends Base<T> implements Comparable<Foo>, java.io.Serializable {
        static final int MAX = 10;
        @Named("publicApi") private int x = 1, y;
        final String label = "a label";
        static int count;

        /** Moves it.
         * @procedure move_shape */
        public <T> List<T> wrap(T x, int... rest) {
            System.out.println(x);
            this.repo.save(e);
            super.init();
            new ArrayList<String>();
            a().b();
            Runnable r = () -> { hidden(); };
            return wrap(x);
        }
        Shape(int x) { this(x, 1); }
        @Override public abstract double area();
        private native long handle(long ptr);

        class Inner { class Deep { void m() {} } }
        interface Visitor extends Base, Other<T> { void visit(Shape s); }
        enum Kind { SQUARE, CIRCLE(1), ROUND { void f() {} } }
    }
"""


@pytest.fixture
def shapes(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record(shapes):
    info = shapes["files"][-1]
    assert (info["module"], info["language"], info["loc"]) == ("com.acme.geo", "java", 38)
    assert info["imports"] == ["java.util.List", "java.util.Collections.sort", "java.util"]
    assert len(shapes["files"]) == 1


def test_types_keep_the_whole_enclosing_chain(shapes):
    assert [t["qualified_name"] for t in shapes["types"]] == [
        "com.acme.geo.Shape", "com.acme.geo.Shape.Inner", "com.acme.geo.Shape.Inner.Deep"]
    assert [t["qualified_name"] for t in shapes["traits"]] == ["com.acme.geo.Shape.Visitor"]
    assert [(e["qualified_name"], e["variants"]) for e in shapes["enums"]] == [
        ("com.acme.geo.Shape.Kind", ["SQUARE", "CIRCLE", "ROUND"])]
    assert by_name(shapes["functions"], "m")["qualified_name"] == "com.acme.geo.Shape.Inner.Deep.m"
    assert by_name(shapes["functions"], "visit")["qualified_name"] == "com.acme.geo.Shape.Visitor.visit"


def test_class_record_and_relations(shapes):
    shape = shapes["types"][0]
    assert (shape["visibility"], shape["bases"], shape["type_parameters"]) == ("public", ["Base"], "T")
    assert shape["docstring"] == "A shape.\n\nSecond."
    assert shape["metadata"] == {"decorators": ["Deprecated"], "is_abstract": True}
    relations = [(r["type_name"], r["kind"], r["target"]) for r in shapes["impls"] if r["kind"] != "inherent"]
    assert relations == [("Shape", "extends", "Base"), ("Shape", "implements", "Comparable"),
                         ("Visitor", "extends", "Base"), ("Visitor", "extends", "Other")]
    inherent = {r["type_name"]: [m["name"] for m in r["methods"]] for r in shapes["impls"] if r["kind"] == "inherent"}
    assert inherent == {"com.acme.geo.Shape.Inner.Deep": ["m"], "com.acme.geo.Shape.Visitor": ["visit"],
                        "com.acme.geo.Shape": ["wrap", "Shape", "area", "handle"]}
    # The class record comes first, its inherent relation after its members'.
    kinds = [r["kind"] for r in shapes["impls"]]
    assert kinds[-1] == "inherent" and shapes["impls"][-1]["type_name"] == "com.acme.geo.Shape"


def test_method_record(shapes):
    f = by_name(shapes["functions"], "wrap")
    assert f["signature"] == "public <T> List<T> wrap (T x, int... rest)"
    assert (f["return_type"], f["type_parameters"], f["visibility"]) == ("List<T>", "T", "public")
    assert [(p["name"], p["type_annotation"], p["kind"]) for p in f["parameters"]] == [
        ("x", "T", "positional"), ("rest", "int", "variadic")]
    assert f["param_count"] == 2
    assert f["docstring"] == "Moves it.\n@procedure move_shape" and f["procedures"] == ["move_shape"]
    assert [c for c, _ in f["calls"]] == ["out.println", "repo.save", "init", "ArrayList<String>", "a().b", "a",
                                          "wrap"]
    assert f["calls"][0] == ("out.println", 23)
    assert f["is_recursive"] and f["is_method"]


METHOD_CASES = [
    ("Shape", {"return_type": None, "signature": "Shape (int x)", "calls": [], "metadata": {},
               "visibility": "package-private"}),
    ("area", {"signature": "@Override public abstract double area () ;", "branch_count": None,
              "max_nesting": None, "metadata": {"is_abstract": True}, "param_count": 0,
              "decorators": ["Override"], "visibility": "public"}),
    ("handle", {"metadata": {"is_ffi": True, "ffi_kind": "jni"}, "visibility": "private", "return_type": "long"}),
]


@pytest.mark.parametrize("name,expected", METHOD_CASES)
def test_method_kinds(shapes, name, expected):
    f = by_name(shapes["functions"], name)
    assert {k: f[k] for k in expected} == expected


def test_fields_and_constants(shapes):
    assert [(c["qualified_name"], c["kind"], c["type_annotation"], c["value_preview"])
            for c in shapes["constants"]] == [("com.acme.geo.Shape.MAX", "constant", "int", "10")]
    assert [(f["name"], f["visibility"], f["type_annotation"], f["default"], f["line_number"])
            for f in shapes["fields"]] == [
        ("x", "private", "int", "1", 16), ("y", "private", "int", None, 16),
        ("label", "package-private", "String", '"a label"', 17), ("count", "package-private", "int", None, 18)]
    assert {f["owner"] for f in shapes["fields"]} == {"com.acme.geo.Shape"}


COMPLEXITY_CASES = [
    ("if (a) { if (b) {} } else { while (c) {} }", (3, 2)),
    ("Runnable r = () -> { if (a) {} if (b) {} };", (0, 0)),
    ("for (int i : xs) { switch (i) { case 1: break; case 2: break; default: } } int z = a ? 1 : 2;", (5, 2)),
    ("try { f(); } catch (E e) { } do { } while (x);", (2, 1)),
]


@pytest.mark.parametrize("body,expected", COMPLEXITY_CASES)
def test_complexity(tmp_path, body, expected):
    f = parse(tmp_path, "class A { void f() { %s } }\n" % body)["functions"][0]
    assert (f["branch_count"], f["max_nesting"]) == expected


VISIBILITY_CASES = [
    ("int x;", "package-private"),
    ("public static int x;", "public"),
    ("protected final int x;", "protected"),
    ('@Named("publicApi") private int x;', "private"),
    ('@Named("private") int x;', "package-private"),
]


@pytest.mark.parametrize("decl,visibility", VISIBILITY_CASES)
def test_visibility_reads_keywords(tmp_path, decl, visibility):
    got = parse(tmp_path, "class A { %s }\n" % decl)
    assert got["fields"][0]["visibility"] == visibility


def test_lambda_and_anonymous_class_calls_are_not_recorded(tmp_path):
    f = parse(tmp_path, """\
        class A { void f() {
            run(() -> hidden());
            new Thread() { public void run() { alsoHidden(); } };
            this.f(); obj.f(); go(); go(); go();
        } }
    """)["functions"][0]
    assert [c for c, _ in f["calls"]] == ["run", "Thread", "f", "obj.f", "go", "go", "go"]
    assert f["is_recursive"]


# A file without a package declaration is in the default package, whatever
# folder holds it: its types are named by the type alone.
MODULE_CASES = [
    ("lib/util/Foo.java", "class Foo {}\n", "", "Foo"),
    ("Foo.java", "class Foo {}\n", "", "Foo"),
    ("src/test/java/Foo.java", "class Foo { class In {} }\n", "", "Foo"),
    ("lib/util/Foo.java", "package com.acme.util;\nclass Foo {}\n", "com.acme.util", "com.acme.util.Foo"),
]


@pytest.mark.parametrize("name,text,module,qualified", MODULE_CASES)
def test_module_name(tmp_path, name, text, module, qualified):
    got = parse(tmp_path, text, name)
    assert got["files"][0]["module"] == module
    assert got["types"][0]["qualified_name"] == qualified


TEST_FILE_CASES = [
    ("src/test/java/com/acme/FooService.java", True),
    ("FooTest.java", True),
    ("FooTests.java", True),
    ("Test.java", True),
    ("mod/src/test/x/Y.java", True),
    ("Contest.java", False),
    ("Testing.java", False),
    ("test/Foo.java", False),
]


@pytest.mark.parametrize("name,is_test", TEST_FILE_CASES)
def test_test_file_rule(tmp_path, name, is_test):
    assert parse(tmp_path, "class X {}\n", name)["files"][0]["is_test"] is is_test


def test_empty_and_skipped_files(tmp_path):
    empty = parse(tmp_path, "", "E.java")
    assert len(empty["files"]) == 1 and empty["files"][0]["loc"] == 0 and not empty["types"]
    skipped = parse(tmp_path, "// Code generated by tool. DO NOT EDIT.\npackage a.b;\nclass G {}\n", "x/Gen.java")
    info = skipped["files"][0]
    assert (info["module"], info["skip_reason"], info["annotations"]) == ("Gen", "generated", None)
    assert not skipped["types"]


def test_records_and_annotation_types_are_ignored(tmp_path):
    got = parse(tmp_path, "record P(int x) { void f() {} }\n@interface Ann {}\nclass A {}\n")
    assert [t["name"] for t in got["types"]] == ["A"] and not got["functions"]


DOCSTRING_CASES = [
    ("/**\n * First.\n *\n * Second.\n */\nclass A {}\n", "First.\n\nSecond."),
    ("// plain\nclass A {}\n", None),
    ("/* plain */\nclass A {}\n", None),
    ("/** For B. */\nclass B {}\nclass A {}\n", None),
    ("/***/\nclass A {}\n", None),
]


@pytest.mark.parametrize("text,docstring", DOCSTRING_CASES)
def test_javadoc(tmp_path, text, docstring):
    assert by_name(parse(tmp_path, text)["types"], "A")["docstring"] == docstring
