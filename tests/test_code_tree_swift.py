"""The Swift parser and the Swift part of the build: module names from the
SwiftPM targets, test files, type, enum and protocol records, initialisers,
the two "inherent" records of an extension, methods and top-level
functions, calls and imports; in the graph, extensions on the types they
extend and inheritance clauses as EXTENDS and IMPLEMENTS."""

import textwrap

import pytest

import ombrix
from code_tree_helpers import by_name, parse_source

ct = ombrix._ombrix_code_tree


def parse(tmp_path, text, name="Sources/App/User.swift", root="proj"):
    return parse_source(tmp_path, "swift", textwrap.dedent(text), name, root=root)


FIXTURE = """\
    import Foundation
    import UIKit.UIView

    public struct Point {
        func norm() -> Double { sqrt(x*x) }
    }
    enum Color { case red; func name() -> String { return "r" } }
    extension Array where Element == Int {
        func sum() -> Int { self.view.addSubview(v); Foo.init(); (f)(); return 0 }
    }
    public protocol Store {
        func load()
        var count: Int { get }
    }
    class Outer {
        init() {}
        func a() {}
        fileprivate class Inner { func b() { g(h(1)) } }
    }
    actor Worker {}
    func main() { print(1); print(2) }
"""


@pytest.fixture
def user(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record(user):
    [info] = user["files"]
    assert (info["module"], info["language"], info["loc"], info["is_test"]) == ("App", "swift", 21, False)
    assert info["imports"] == ["Foundation", "UIKit.UIView"]


def test_type_records(user):
    assert [(t["qualified_name"], t["kind"], t["visibility"]) for t in user["types"]] == [
        ("App.Point", "struct", "public"),
        ("App.Array", "extension", "internal"),
        ("App.Outer", "class", "internal"),
        ("App.Outer.Inner", "class", "fileprivate"),
        ("App.Worker", "actor", "internal"),
    ]
    # An enum is an enum record, with its cases.
    [color] = user["enums"]
    assert (color["qualified_name"], color["variants"], color["line_number"]) == ("App.Color", ["red"], 7)
    point = user["types"][0]
    assert (point["line_number"], point["end_line"], point["bases"]) == (4, 6, [])


def test_protocol_and_its_requirements(user):
    [store] = user["traits"]
    assert (store["qualified_name"], store["kind"], store["visibility"]) == ("App.Store", "protocol", "public")
    load = by_name(user["functions"], "load")
    assert (load["qualified_name"], load["signature"], load["is_method"]) == ("App.Store.load", "func load ( )", True)


def test_functions_and_methods(user):
    norm = by_name(user["functions"], "norm")
    assert (norm["qualified_name"], norm["return_type"], norm["calls"], norm["signature"]) == (
        "App.Point.norm", "Double", [("sqrt", 5)], "func norm ( ) -> Double")
    main = by_name(user["functions"], "main")
    # A top-level function keeps its bare name and is no method.
    assert (main["qualified_name"], main["is_method"], main["visibility"]) == ("main", False, "internal")
    assert main["calls"] == [("print", 21), ("print", 21)]
    assert by_name(user["functions"], "sum")["calls"] == [("view.addSubview", 9), ("Foo.init", 9)]
    assert by_name(user["functions"], "b")["calls"] == [("g", 18), ("h", 18)]
    # An initialiser is a method named init.
    init = by_name(user["functions"], "init")
    assert (init["qualified_name"], init["signature"], init["line_number"], init["is_method"]) == (
        "App.Outer.init", "init ( )", 16, True)


def test_inherent_records(user):
    got = [(i["type_name"], i["kind"], i["target"], [m["qualified_name"] for m in i["methods"]])
           for i in user["impls"]]
    assert got == [
        ("App.Point", "inherent", None, ["App.Point.norm"]),
        ("App.Color", "inherent", None, ["App.Color.name"]),
        ("App.Array", "inherent", None, ["App.Array.sum"]),
        ("Array", "inherent", None, []),
        # A protocol's requirements are its methods.
        ("App.Store", "inherent", None, ["App.Store.load"]),
        ("App.Outer.Inner", "inherent", None, ["App.Outer.Inner.b"]),
        ("App.Outer", "inherent", None, ["App.Outer.init", "App.Outer.a"]),
    ]


@pytest.mark.parametrize("name,is_test", [
    ("UserTests.swift", True), ("UserTest.swift", True), ("User.swift", False), ("tests/User.swift", True),
])
def test_test_files(tmp_path, name, is_test):
    assert parse(tmp_path, "let x = 1\n", name)["files"][0]["is_test"] is is_test


def test_extension_without_body_and_unnamed_declarations(tmp_path):
    got = parse(tmp_path, "extension Foo: Bar {}\n")
    assert [(i["type_name"], i["kind"], i["target"], i["methods"]) for i in got["impls"]] == [
        ("App.Foo", "implements", "Bar", []), ("Foo", "inherent", None, [])]


# ---- module names: the SwiftPM targets ----

def module_of(tmp_path, files, path):
    root = tmp_path / "checkout"
    for rel, text in {**files, path: "struct S {}\n"}.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return ct._parse_files("swift", [str(root / path)], str(root))["files"][0]["module"]


def manifest(*targets):
    return 'import PackageDescription\nlet package = Package(name: "p", targets: [\n' + ",\n".join(targets) + "])\n"


MODULES = [
    # Without a manifest: the folder after Sources or Tests, else the first folder.
    ("Sources/<target>", {}, "Sources/Foo/Sub/S.swift", "Foo"),
    ("Tests/<target>", {}, "Tests/FooTests/S.swift", "FooTests"),
    ("first folder", {}, "App/Models/User.swift", "App"),
    ("at the root", {}, "main.swift", ""),
    # `path:`, and a target name that is no identifier.
    ("path", {"Package.swift": manifest('.executableTarget(name: "my-tool", path: "Tools/my-tool")')},
     "Tools/my-tool/main.swift", "my_tool"),
    ("leading digit", {"Package.swift": manifest('.executableTarget(name: "2fa", path: "T")')}, "T/S.swift", "_2fa"),
    ("path with ./ and /", {"Package.swift": manifest('.target(name: "Core", path: "./Lib/")')},
     "Lib/Sub/S.swift", "Core"),
    # Without `path:`, the first of the kind's predefined folders that has one
    # of the target's name.
    ("another predefined folder", {"Package.swift": manifest('.target(name: "Lib")')}, "Source/Lib/S.swift", "Lib"),
    ("test target", {"Package.swift": manifest('.testTarget(name: "LibTests", path: nil)')},
     "src/LibTests/S.swift", "LibTests"),
    ("an earlier folder exists", {"Package.swift": manifest('.target(name: "Lib")'), "Sources/Lib/A.swift": ""},
     "src/Lib/S.swift", "src"),
    # The innermost folder wins; the nearest manifest is the package.
    ("innermost", {"Package.swift": manifest('.target(name: "All", path: ".")', '.target(name: "Part")')},
     "Sources/Part/S.swift", "Part"),
    ("package folder", {"Package.swift": manifest('.target(name: "All", path: ".")', '.target(name: "Part")')},
     "Other/S.swift", "All"),
    ("nested package", {"Package.swift": manifest('.target(name: "Outer", path: "Sub")'),
                        "Sub/Package.swift": manifest('.target(name: "Inner", path: "Code")')},
     "Sub/Code/S.swift", "Inner"),
    # Comments, strings, dependency references and plugin products declare nothing.
    ("not targets", {"Package.swift": manifest(
        '// .target(name: "Commented", path: "Shared")',
        '.target(name: "A", dependencies: [.target(name: "Dep", path: "Shared")], path: "A")',
        '.plugin(name: "Product", targets: ["X"], path: "Shared")',
        '.target(name: "B", path: "B", exclude: [".target(name: \\"Str\\", path: \\"Shared\\")"])')},
     "Shared/S.swift", "Shared"),
    # A manifest cut short is read as far as it goes.
    ("cut short", {"Package.swift": 'let p = Package(targets: [.target(name: "Core", path: "Lib"'}, "Lib/S.swift", "Core"),
    ("cut in a string", {"Package.swift": 'let p = Package(targets: [.target(name: "Core", path: "Li'}, "Lib/S.swift",
     "Lib"),
    ("cut in a comment", {"Package.swift": '/* .target(name: "Core", path: "Lib")'}, "Lib/S.swift", "Lib"),
]


@pytest.mark.parametrize("files,path,module", [c[1:] for c in MODULES], ids=[c[0] for c in MODULES])
def test_modules_are_swiftpm_targets(tmp_path, files, path, module):
    assert module_of(tmp_path, files, path) == module


# ---- the graph: extensions on their types, clauses as relations ----

PACKAGE = {
    "Package.swift": manifest('.target(name: "Foo")', '.testTarget(name: "FooTests", dependencies: ["Foo"])'),
    "Sources/Foo/S.swift": """\
        protocol P { func need() }
        class A: P {}
        class B: A { init(x: Int) {} }
        enum Kind { case a }
        extension B { func more() {} }
        extension Array { func sum() -> Int { return 0 } }
    """,
    "Sources/Foo/More.swift": """\
        import Foundation
        extension Kind: CustomStringConvertible { var description: String { "" } }
        struct Box: Codable, P {}
        class Node: NSObject, P {}
        class Model: Codable {}
        protocol Q: P, Sendable {}
        enum Raw: String, P { case x }
        extension Foundation.URL { func open() {} }
        struct Outer { struct Inner {} }
        extension Outer.Inner: P { func f() {} }
        extension Outer { struct Added {} }
        extension Outer.Added { func g() {} }
    """,
    "Tests/FooTests/T.swift": """\
        import XCTest
        @testable import Foo
        final class T: XCTestCase { func testA() {} }
        extension B { func helper() {} }
        private struct Fixture: P { func run() {} }
    """,
    "Tests/FooTests/U.swift": """\
        @testable import Foo
        private struct Fixture: Q { func run() {} }
    """,
}


def graph_rows(g, q):
    return g.cypher(q).to_list()


def edges(g, rel):
    """(source, target) pairs; the two private Fixture structs, whose "#n"
    follows the order the files are walked in, as Fixture@<file>."""
    def name(q, f):
        return f"Fixture@{f.rsplit('/', 1)[-1]}" if q.startswith("FooTests.Fixture") and f else q
    return sorted((name(r["a"], r["af"]), name(r["b"], r["bf"])) for r in graph_rows(
        g, f"MATCH (a)-[:{rel}]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b, "
           f"a.file_path AS af, b.file_path AS bf"))


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    root = tmp_path_factory.mktemp("swift") / "checkout"
    for rel, text in PACKAGE.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return ct.build(str(root))


def test_types_are_named_by_target_and_labelled_by_kind(package):
    got = sorted((r["l"], r["q"], r["f"] is not None) for r in graph_rows(
        package, "MATCH (n) WHERE n:Class OR n:Struct OR n:Enum OR n:Protocol "
                 "RETURN labels(n)[0] AS l, n.qualified_name AS q, n.file_path AS f"))
    declared = [(label, q) for label, q, has_file in got if has_file]
    assert declared == sorted([
        ("Class", "Foo.A"), ("Class", "Foo.B"), ("Class", "Foo.Node"), ("Class", "Foo.Model"),
        ("Class", "FooTests.T"), ("Enum", "Foo.Kind"), ("Enum", "Foo.Raw"), ("Protocol", "Foo.P"),
        ("Protocol", "Foo.Q"), ("Struct", "Foo.Box"), ("Struct", "Foo.Outer"), ("Struct", "Foo.Outer.Inner"),
        ("Struct", "Foo.Outer.Added"), ("Struct", "FooTests.Fixture"), ("Struct", "FooTests.Fixture#2"),
    ])
    # Outside types are placeholders without a file, never project classes.
    assert {q for label, q, has_file in got if label == "Class" and not has_file} == {
        "Array", "URL", "NSObject", "XCTestCase"}
    imports = graph_rows(package, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")
    assert {"f": "Tests/FooTests/T.swift", "m": "Foo"} in imports


def test_extension_members_hang_on_the_extended_type(package):
    assert edges(package, "HAS_METHOD") == sorted([
        ("Foo.B", "Foo.B.init"), ("Foo.B", "Foo.B.more"), ("Foo.P", "Foo.P.need"),
        # An extension in another target, of a library type.
        ("Foo.B", "Foo.B.helper"),
        ("Array", "Array.sum"), ("URL", "URL.open"),
        ("Foo.Outer.Inner", "Foo.Outer.Inner.f"),
        # A type declared in one extension, extended by another.
        ("Foo.Outer.Added", "Foo.Outer.Added.g"),
        ("FooTests.T", "FooTests.T.testA"),
        # Private types of one name in two files keep their own members.
        ("Fixture@T.swift", "Fixture@T.swift"), ("Fixture@U.swift", "Fixture@U.swift"),
    ])


def test_inheritance_clauses_give_extends_and_implements(package):
    assert edges(package, "EXTENDS") == sorted([
        ("Foo.B", "Foo.A"), ("Foo.Node", "NSObject"), ("FooTests.T", "XCTestCase")])
    assert edges(package, "IMPLEMENTS") == sorted([
        ("Foo.A", "Foo.P"), ("Foo.Kind", "CustomStringConvertible"), ("Foo.Box", "Codable"), ("Foo.Box", "Foo.P"),
        ("Foo.Node", "Foo.P"),
        # First in a class's clause, but conformed to by a struct: a protocol.
        ("Foo.Model", "Codable"),
        # Protocol inheritance; an enum's raw type is no relation.
        ("Foo.Q", "Foo.P"), ("Foo.Q", "Sendable"), ("Foo.Raw", "Foo.P"),
        ("Foo.Outer.Inner", "Foo.P"),
        ("Fixture@T.swift", "Foo.P"), ("Fixture@U.swift", "Foo.Q"),
    ])
