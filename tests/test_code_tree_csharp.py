"""The C# parser: namespaces and usings, types with whole-chain names and
their relation records, methods and calls, fields, properties and
constants, P/Invoke, complexity and the test-file rule."""

import textwrap

import pytest

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="src/App/Repo.cs"):
    return parse_source(tmp_path, "csharp", textwrap.dedent(text), name)


FIXTURE = """\
    using System;
    using System.Collections.Generic;
    using static System.Math;
    using Json = Newtonsoft.Json;
    namespace Outer {
    namespace Inner {
    using System.Linq;
    /// <summary>
    /// A repository.
    /// </summary>
    [Serializable]
    public sealed partial class Repo<T> : Base<T>, IRepo, IDisposable {
        public const int MaxSize = 100;
        private static readonly TimeSpan Timeout = TimeSpan.Zero;
        private readonly ILogger _logger;
        public int X, Y;
        protected internal int Depth;
        public string Name { get; set; }
        public Order Current { get; }

        public Task RunAsync() {
            this.Save(x); base.Dispose(); Console.WriteLine(s); _repo.Items.Add(x);
            Compute(x); Run<T>(); new List<int>();
            items.ForEach(i => Hidden(i));
            int Local() { return AlsoHidden(); }
            foreach (var x in xs) { if (x) {} }
            return RunAsync();
        }
        public async Task<int> LoadAsync(int id) => await Fetch(id);
        void Save(Order order, params int[] rest, int retries = 3) {}
        [DllImport("user32.dll")]
        static extern int MessageBox(IntPtr h);
        extern void Native();
        public abstract void Close();
        public Repo(int id) : base(id) { }
        class Nested { class Deep {} }
    }
    public class Widget { public enum Color { Red, Green = 2 } }
    interface IRepo : IReadable, IWritable { void Save(); }
    }
    }
"""


@pytest.fixture
def repo(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record(repo):
    info = repo["files"][-1]
    assert (info["module"], info["language"]) == ("Outer", "csharp")
    assert info["imports"] == ["System", "System.Collections.Generic", "System.Math", "Newtonsoft.Json",
                               "System.Linq"]


def test_names_keep_the_whole_chain(repo):
    assert [t["qualified_name"] for t in repo["types"]] == [
        "Outer.Inner.Repo", "Outer.Inner.Repo.Nested", "Outer.Inner.Repo.Nested.Deep", "Outer.Inner.Widget"]
    assert [(e["qualified_name"], e["variants"]) for e in repo["enums"]] == [
        ("Outer.Inner.Widget.Color", ["Red", "Green"])]
    assert [t["qualified_name"] for t in repo["traits"]] == ["Outer.Inner.IRepo"]


def test_type_record_and_relations(repo):
    t = repo["types"][0]
    assert (t["kind"], t["visibility"], t["bases"], t["type_parameters"]) == ("class", "public", ["Base"], "T")
    assert t["metadata"] == {"decorators": ["Serializable"], "is_sealed": True, "is_partial": True}
    assert t["docstring"] == "<summary>\nA repository.\n</summary>"
    assert [(r["type_name"], r["kind"], r["target"]) for r in repo["impls"] if r["kind"] != "inherent"] == [
        ("Repo", "extends", "Base"), ("Repo", "implements", "IRepo"), ("Repo", "implements", "IDisposable"),
        ("IRepo", "extends", "IReadable"), ("IRepo", "extends", "IWritable")]
    assert [r["type_name"] for r in repo["impls"] if r["kind"] == "inherent"] == [
        "Outer.Inner.Repo", "Outer.Inner.IRepo"]
    assert repo["types"][1]["visibility"] == "internal"


def test_members(repo):
    assert [(c["qualified_name"], c["visibility"], c["type_annotation"], c["value_preview"])
            for c in repo["constants"]] == [
        ("Outer.Inner.Repo.MaxSize", "public", "int", "100"),
        ("Outer.Inner.Repo.Timeout", "private", "TimeSpan", "TimeSpan.Zero")]
    assert [(f["name"], f["visibility"], f["type_annotation"]) for f in repo["fields"]] == [
        ("_logger", "private", "ILogger"), ("X", "public", "int"), ("Y", "public", "int"),
        ("Depth", "protected internal", "int"), ("Name", "public", "string"), ("Current", "public", "Order")]
    assert {f["owner"] for f in repo["fields"]} == {"Outer.Inner.Repo"}


def test_method_names_and_types_come_from_fields(repo):
    run = by_name(repo["functions"], "RunAsync")
    assert (run["qualified_name"], run["return_type"], run["signature"]) == (
        "Outer.Inner.Repo.RunAsync", "Task", "public Task RunAsync ()")
    assert [c for c, _ in run["calls"]] == ["Save", "Dispose", "Console.WriteLine", "Items.Add", "Compute",
                                            "List<int>", "items.ForEach", "RunAsync"]
    assert run["is_recursive"] and (run["branch_count"], run["max_nesting"]) == (2, 2)
    load = by_name(repo["functions"], "LoadAsync")
    assert (load["return_type"], load["is_async"], load["calls"]) == ("Task<int>", True, [("Fetch", 29)])
    save = [f for f in repo["functions"] if f["qualified_name"] == "Outer.Inner.Repo.Save"][0]
    assert [(p["name"], p["type_annotation"], p["default"], p["kind"]) for p in save["parameters"]] == [
        ("order", "Order", None, "positional"), ("rest", "int[]", None, "variadic"),
        ("retries", "int", "3", "positional")]
    assert save["visibility"] == "private" and save["param_count"] == 3


METHOD_CASES = [
    ("MessageBox", {"metadata": {"is_static": True, "is_ffi": True, "ffi_kind": "pinvoke"},
                    "decorators": ["DllImport"], "return_type": "int"}),
    ("Native", {"metadata": {"is_ffi": True, "ffi_kind": "extern"}, "calls": [], "branch_count": None}),
    ("Close", {"metadata": {"is_abstract": True}, "signature": "public abstract void Close () ;"}),
    ("Repo", {"return_type": None, "signature": "public Repo (int id) : base(id)", "metadata": {}}),
]


@pytest.mark.parametrize("name,expected", METHOD_CASES)
def test_method_kinds(repo, name, expected):
    f = by_name(repo["functions"], name)
    assert {k: f[k] for k in expected} == expected


def test_file_scoped_namespace(tmp_path):
    got = parse(tmp_path, "namespace Acme.Core;\nusing X;\npublic class A { void F() {} }\nenum E { One }\n")
    assert got["files"][0]["module"] == "Acme.Core" and got["files"][0]["imports"] == ["X"]
    assert got["types"][0]["qualified_name"] == "Acme.Core.A"
    assert got["functions"][0]["qualified_name"] == "Acme.Core.A.F"
    assert got["enums"][0]["qualified_name"] == "Acme.Core.E"


def test_two_namespaces_and_no_namespace(tmp_path):
    got = parse(tmp_path, "namespace A { class X {} }\nnamespace B { class Y {} }\n")
    assert got["files"][0]["module"] == "A"
    assert [t["qualified_name"] for t in got["types"]] == ["A.X", "B.Y"]
    assert parse(tmp_path, "class Foo {}\n", "lib/Util/Foo.cs")["types"][0]["qualified_name"] == "lib.Util.Foo"
    assert parse(tmp_path, "class Foo {}\n", "Foo.cs")["files"][0]["module"] == "Foo"


VISIBILITY_CASES = [
    ("protected internal void M() {}", "protected internal"),
    ("internal protected void M() {}", "protected internal"),
    ("private protected void M() {}", "private protected"),
    ("protected void M() {}", "protected"),
    ("static void M() {}", "private"),
]


@pytest.mark.parametrize("decl,visibility", VISIBILITY_CASES)
def test_visibility(tmp_path, decl, visibility):
    assert parse(tmp_path, "class A { %s }\n" % decl)["functions"][0]["visibility"] == visibility


TEST_FILE_CASES = [
    ("UserServiceTest.cs", True), ("UserServiceTests.cs", True), ("src/Tests/Foo.cs", True),
    ("Tests/Foo.cs", True), ("tests/Foo.cs", True), ("a/.Tests/Foo.cs", True),
    ("App.Tests/Foo.cs", False), ("Testing.cs", False), ("src/tests/Foo.cs", False),
]


@pytest.mark.parametrize("name,is_test", TEST_FILE_CASES)
def test_test_file_rule(tmp_path, name, is_test):
    assert parse(tmp_path, "class X {}\n", name)["files"][0]["is_test"] is is_test


def test_skipped_and_empty_files(tmp_path):
    skipped = parse(tmp_path, "// <auto-generated>\nnamespace N { class G {} }\n", "obj/Gen.cs")
    assert (skipped["files"][0]["module"], skipped["files"][0]["skip_reason"]) == ("Gen", "generated")
    assert not skipped["types"]
    empty = parse(tmp_path, "", "E.cs")
    assert len(empty["files"]) == 1 and empty["files"][0]["loc"] == 0


DOC_CASES = [
    ("/// <summary>\n/// Adds two numbers.\n/// </summary>\nclass A {}\n",
     "<summary>\nAdds two numbers.\n</summary>"),
    ("/// Doc.\n// plain\nclass A {}\n", None),
    ("/// For B.\nclass B {}\nclass A {}\n", None),
    ("///x\n///  two\nclass A {}\n", "x\n two"),
    ("/// Doc.\n[Obsolete]\nclass A {}\n", "Doc."),
]


@pytest.mark.parametrize("text,docstring", DOC_CASES)
def test_doc_comment(tmp_path, text, docstring):
    assert by_name(parse(tmp_path, text)["types"], "A")["docstring"] == docstring
