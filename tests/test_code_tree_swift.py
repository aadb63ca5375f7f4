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
    assert by_name(user["functions"], "sum")["calls"] == [("addSubview", 9), ("init", 9)]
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
