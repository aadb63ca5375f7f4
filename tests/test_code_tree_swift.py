"""The Swift parser: modules, test files, type and protocol records, the two
"inherent" records of an extension, methods and top-level functions, calls
and imports."""

import textwrap

import pytest

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="Models/User.swift", root="App"):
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
    assert (info["module"], info["language"], info["loc"], info["is_test"]) == ("App.User", "swift", 21, False)
    assert info["imports"] == ["Foundation", "UIKit.UIView"]


def test_type_records(user):
    assert [(t["qualified_name"], t["kind"], t["visibility"]) for t in user["types"]] == [
        ("App.User.Point", "struct", "public"),
        ("App.User.Color", "enum", "internal"),
        ("App.User.Array", "extension", "internal"),
        ("App.User.Outer", "class", "internal"),
        ("App.User.Outer.Inner", "class", "fileprivate"),
        ("App.User.Worker", "actor", "internal"),
    ]
    assert user["enums"] == []
    point = user["types"][0]
    assert (point["line_number"], point["end_line"], point["bases"]) == (4, 6, [])


def test_protocol_and_its_requirements(user):
    [store] = user["traits"]
    assert (store["qualified_name"], store["kind"], store["visibility"]) == ("App.User.Store", "protocol", "public")
    load = by_name(user["functions"], "load")
    assert (load["qualified_name"], load["signature"], load["is_method"]) == ("App.User.Store.load", "func load ( )",
                                                                               True)


def test_functions_and_methods(user):
    norm = by_name(user["functions"], "norm")
    assert (norm["qualified_name"], norm["return_type"], norm["calls"], norm["signature"]) == (
        "App.User.Point.norm", "Double", [("sqrt", 5)], "func norm ( ) -> Double")
    main = by_name(user["functions"], "main")
    # A top-level function keeps its bare name and is no method.
    assert (main["qualified_name"], main["is_method"], main["visibility"]) == ("main", False, "internal")
    assert main["calls"] == [("print", 21), ("print", 21)]
    assert by_name(user["functions"], "sum")["calls"] == [("addSubview", 9), ("init", 9)]
    assert by_name(user["functions"], "b")["calls"] == [("g", 18), ("h", 18)]
    # Initializers are not recorded.
    assert "init" not in [f["name"] for f in user["functions"]]


def test_inherent_records(user):
    got = [(i["type_name"], i["kind"], i["target"], [m["qualified_name"] for m in i["methods"]])
           for i in user["impls"]]
    assert got == [
        ("App.User.Point", "inherent", None, ["App.User.Point.norm"]),
        ("App.User.Color", "inherent", None, ["App.User.Color.name"]),
        ("App.User.Array", "inherent", None, ["App.User.Array.sum"]),
        ("Array", "inherent", None, []),
        ("App.User.Outer.Inner", "inherent", None, ["App.User.Outer.Inner.b"]),
        ("App.User.Outer", "inherent", None, ["App.User.Outer.a"]),
    ]


@pytest.mark.parametrize("name,is_test", [
    ("UserTests.swift", True), ("UserTest.swift", True), ("User.swift", False), ("tests/User.swift", True),
])
def test_test_files(tmp_path, name, is_test):
    assert parse(tmp_path, "let x = 1\n", name)["files"][0]["is_test"] is is_test


def test_extension_without_body_and_unnamed_declarations(tmp_path):
    got = parse(tmp_path, "extension Foo: Bar {}\n")
    assert [(i["type_name"], i["methods"]) for i in got["impls"]] == [("Foo", [])]
