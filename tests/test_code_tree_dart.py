"""The Dart parser: naming rules, functions, accessors, operators and
constructors, fields, type declarations and their relations, enums, the
part-of module, package imports, constants, aliases and the Flutter marks."""

import textwrap

import pytest

from code_tree_helpers import by_name, ct, parse_source

# The checkout folder's name differs from the package's: names follow the
# pubspec, never the folder.
CHECKOUT = "wc_dart_checkout"


def parse(tmp_path, text, name="lib/main.dart", root=CHECKOUT, pubspec="name: app\n"):
    if pubspec is not None:
        (tmp_path / root).mkdir(parents=True, exist_ok=True)
        (tmp_path / root / "pubspec.yaml").write_text(pubspec)
    return parse_source(tmp_path, "dart", textwrap.dedent(text), name, root=root)


FIXTURE = """\
    import 'package:app/src/util.dart';
    import 'package:other/x.dart';
    import 'dart:async';
    import '../models/user.dart';
    import 'package:app/';
    export 'a.dart';
    // TODO: tidy up
    const a = 1, b = 2;
    final List<int> xs = [1];
    const _limit = 3;
    var mutable = 1;
    typedef Callback = void Function(int);
    int add(int a, [int b = 0]) => a + b;
    int fact(int n) => n <= 1 ? 1 : n * fact(n - 1);
    void main() {}
    abstract base class Point extends B<int> with M1, M2 implements I, J<T> {
      int x, y = 2;
      static const max = 3;
      Point(this.x, this.y);
      Point.origin();
      factory Point.fromJson(Map j) { return new Foo<int>(); }
      const Point.c(this.x);
      Point._internal();
      int get size => 0;
      set size(int v) {}
      set _v(int v) {}
      bool operator ==(Object o) => true;
      static void reset() { a.b.c(); foo(); list.map((x) => f(x)); print(1); print(2); const Bar(); }
      Future<void> load() async {}
      Stream<int> ticks() async* {}
      Iterable<int> nums() sync* {}
      Future<void> pending();
      void build() { other.build(); }
    }
    sealed class U {}
    final class F extends ui.Widget {}
    mixin M {}
    extension StringX on String {}
    extension on List<int> {}
    extension type Id(int value) {}
    enum Color { red, green; void shade() {} }
    enum Plain { one }
"""


@pytest.fixture
def main(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record_and_imports(main):
    [info] = main["files"]
    assert (info["module"], info["language"], info["is_test"]) == ("app.main", "dart", False)
    # A package URI names the library by its path below lib/; a relative one
    # is read from the file's folder (here up out of lib/).
    assert info["imports"] == ["app.src.util", "other.x", "dart:async", "app.models.user", "package:app/", "app.a"]
    assert [a["kind"] for a in info["annotations"]] == ["TODO"]


def test_top_level_functions(main):
    add = by_name(main["functions"], "add")
    assert (add["qualified_name"], add["is_method"], add["return_type"], add["param_count"]) == (
        "app.main.add", False, "int", 2)
    assert [(p["name"], p["type_annotation"], p["default"]) for p in add["parameters"]] == [
        ("a", None, None), ("b", None, None)]
    fact = by_name(main["functions"], "fact")
    assert (fact["is_recursive"], fact["branch_count"]) == (True, 1)
    assert by_name(main["functions"], "main")["qualified_name"] == "app.main.main"


@pytest.mark.parametrize("name,metadata,visibility", [
    ("Point", {"is_constructor": True}, "public"),
    ("Point.origin", {"is_constructor": True, "is_named": True}, "public"),
    ("Point.fromJson", {"is_constructor": True, "is_named": True, "is_factory": True}, "public"),
    ("Point.c", {"is_constructor": True, "is_named": True, "is_const": True}, "public"),
    ("Point._internal", {"is_constructor": True, "is_named": True}, "private"),
    ("size", {"accessor": "getter"}, "public"),
    ("size=", {"accessor": "setter"}, "public"),
    ("_v=", {"accessor": "setter"}, "private"),
    ("operator==", {"is_operator": True}, "public"),
    ("reset", {"is_static": True}, "public"),
])
def test_members(main, name, metadata, visibility):
    f = by_name(main["functions"], name)
    assert (f["metadata"], f["visibility"], f["is_method"]) == (metadata, visibility, True)
    assert f["qualified_name"] == "app.main.Point." + name


def test_calls_async_and_abstract_members(main):
    assert [c[0] for c in by_name(main["functions"], "reset")["calls"]] == ["c", "foo", "map", "f", "print", "print",
                                                                             "Bar"]
    assert by_name(main["functions"], "Point.fromJson")["calls"] == [("Foo", 21)]
    assert [by_name(main["functions"], n)["is_async"] for n in ("load", "ticks", "nums", "pending")] == [
        True, True, True, False]
    pending = by_name(main["functions"], "pending")
    assert (pending["calls"], pending["branch_count"], pending["max_nesting"]) == ([], None, None)
    assert by_name(main["functions"], "load")["return_type"] == "Future<void>"
    # Recursion is judged by name alone.
    assert by_name(main["functions"], "build")["is_recursive"] is True


def test_fields(main):
    assert [(f["name"], f["owner"], f["default"]) for f in main["fields"]] == [
        ("x", "app.main.Point", None), ("y", "app.main.Point", "2"), ("max", "app.main.Point", "3")]


def test_types_relations_and_modifiers(main):
    rows = [(t["qualified_name"], t["kind"], t["bases"], t["metadata"]) for t in main["types"]]
    assert rows == [
        ("app.main.Point", "class", ["B", "M1", "M2", "I", "J"], {"is_abstract": True,
                                                                  "modifiers": ["abstract", "base"]}),
        ("app.main.U", "class", [], {"modifiers": ["sealed"]}),
        ("app.main.F", "class", ["ui.Widget"], {"modifiers": ["final"]}),
        ("app.main.M", "mixin", [], {}),
        ("app.main.StringX", "extension", [], {}),
        ("app.main.extension_on_List", "extension", [], {}),
        ("app.main.Id", "extension_type", [], {}),
    ]
    relations = [(i["type_name"], i["kind"], i["target"]) for i in main["impls"] if i["kind"] != "inherent"]
    assert relations == [("Point", "extends", "B"), ("Point", "implements", "M1"), ("Point", "implements", "M2"),
                         ("Point", "implements", "I"), ("Point", "implements", "J"), ("F", "extends", "ui.Widget")]
    inherent = [(i["type_name"], len(i["methods"])) for i in main["impls"] if i["kind"] == "inherent"]
    assert inherent == [("app.main.Point", 15), ("app.main.Color", 1)]


def test_enums(main):
    assert [(e["qualified_name"], e["variants"]) for e in main["enums"]] == [
        ("app.main.Color", ["red", "green"]), ("app.main.Plain", ["one"])]
    assert by_name(main["functions"], "shade")["qualified_name"] == "app.main.Color.shade"


def test_constants_and_aliases(main):
    rows = [(c["name"], c["qualified_name"], c["kind"], c["visibility"], c["type_annotation"], c["value_preview"],
             c["line_number"]) for c in main["constants"]]
    assert rows == [
        ("a", "app.main.a", "constant", "public", None, "1", 8),
        ("b", "app.main.b", "constant", "public", None, "2", 8),
        ("xs", "app.main.xs", "constant", "public", "List<int>", "[1]", 9),
        ("_limit", "app.main._limit", "constant", "private", None, "3", 10),
        ("Callback", "app.main.Callback", "type_alias", "public", None, "void Function(int)", 12),
    ]


def test_long_values_are_collapsed_and_cut(tmp_path):
    value = " +\n   ".join(["1"] * 80)
    got = parse(tmp_path, f"const big = {value};\n")
    assert got["constants"][0]["value_preview"] == " + ".join(["1"] * 80)[:100]


@pytest.mark.parametrize("directive,module", [
    # A part is in the module of the library it names, read like an import.
    ("part of 'src/widgets.dart';", "app.src.widgets"),
    ("part of 'utils';", "app.utils"),
    ("part of 'package:app/src/w.dart';", "app.src.w"),
    ("part of '../bin/tool.dart';", "app.bin.tool"),
    # A library named by its library name, or by a path out of the package.
    ("part of my.library;", "app.main"),
    ("part of '../../x.dart';", "app.main"),
])
def test_part_of_module(tmp_path, directive, module):
    assert parse(tmp_path, directive + "\n")["files"][0]["module"] == module


@pytest.mark.parametrize("name,pubspec,module", [
    ("lib/main.dart", "name: app\n", "app.main"),
    ("lib/src/a/util.dart", "name: app\n", "app.src.a.util"),
    # Outside lib/ the path inside the package names the file.
    ("test/widget_test.dart", "name: app\n", "app.test.widget_test"),
    ("bin/main.dart", 'description: x\nname: "my_app"  # the app\n', "my_app.bin.main"),
    # A package of its own below the root.
    ("packages/core/lib/src/a.dart", None, "core.src.a"),
    # No package: the path inside the project, never the checkout folder.
    ("lib/src/util.dart", None, "lib.src.util"),
    ("main.dart", None, "main"),
    ("lib/main.dart", "version: 1.0.0\n", "lib.main"),
    # A manifest too large to be one is not read.
    ("lib/main.dart", "name: app\n" + "# x\n" * 300_000, "lib.main"),
])
def test_modules_follow_the_package_layout(tmp_path, name, pubspec, module):
    core = tmp_path / CHECKOUT / "packages" / "core"
    core.mkdir(parents=True)
    (core / "pubspec.yaml").write_text("name: core\n")
    got = parse(tmp_path, "class A {}\n", name, pubspec=pubspec)
    assert (got["files"][0]["module"], got["types"][0]["qualified_name"]) == (module, module + ".A")


def test_packages_of_one_project_import_each_other(tmp_path):
    """Each package names its libraries by its pubspec; an import of a
    sibling package's library reaches that module, a relation starts from
    the declaration it is written on (two libraries declare a `View`), and
    no name carries the checkout folder."""
    root = tmp_path / CHECKOUT
    files = {
        "pubspec.yaml": "name: workspace\n",
        "packages/ui/pubspec.yaml": "name: ui\n",
        "packages/ui/lib/src/base.dart": "abstract class Base {}\nabstract class Other {}\n",
        "packages/ui/lib/ui.dart": "export 'src/base.dart';\nclass View extends Other {}\n",
        "packages/app/pubspec.yaml": "name: app\n",
        "packages/app/lib/main.dart": "import 'package:ui/src/base.dart';\nclass View extends Base {}\n"
                                      "void main() {}\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    g = ct.build(str(root))
    imports = {(r["f"], r["m"]) for r in g.cypher(
        "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m").to_list()}
    assert imports == {("packages/app/lib/main.dart", "ui.src.base"), ("packages/ui/lib/ui.dart", "ui.src.base")}
    extends = {(r["a"], r["b"]) for r in g.cypher(
        "MATCH (a)-[:EXTENDS]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b").to_list()}
    assert extends == {("app.main.View", "ui.src.base.Base"), ("ui.ui.View", "ui.src.base.Other")}
    names = [r["q"] for r in g.cypher("MATCH (n) WHERE n.qualified_name IS NOT NULL "
                                      "RETURN n.qualified_name AS q").to_list()]
    assert "app.main.main" in names and not [q for q in names if CHECKOUT in q or "packages" in q]


def test_flutter_marks(tmp_path):
    got = parse(tmp_path, """\
        class CounterPage extends StatefulWidget { Widget build(BuildContext c) => X(); }
        class Counter extends State<CounterPage> { Widget build(BuildContext c) { return const Text(); } }
        class Plain { Widget build() => X(); }
        Widget build() => X();
    """)
    assert [t["metadata"].get("flutter_widget") for t in got["types"]] == ["stateful", "state", None]
    assert [(f["qualified_name"], f["metadata"].get("flutter_build")) for f in got["functions"]] == [
        ("app.main.CounterPage.build", True), ("app.main.Counter.build", True), ("app.main.Plain.build", None),
        ("app.main.build", None)]


@pytest.mark.parametrize("text,loc", [("", 0), ("a\nb", 2), ("a\nb\n", 2)])
def test_line_count(tmp_path, text, loc):
    assert parse(tmp_path, text)["files"][0]["loc"] == loc


def test_test_files(tmp_path):
    assert parse(tmp_path, "", "test/widget.dart")["files"][0]["is_test"] is True
    assert parse(tmp_path, "", "lib/widget_test.dart")["files"][0]["is_test"] is True
    assert parse(tmp_path, "", "lib/widget.dart")["files"][0]["is_test"] is False


def test_an_outside_package_never_reaches_another_languages_module(tmp_path):
    """`package:path/path.dart` names the outside package `path`, not the
    Python module `path` of the same project; an import of the package's
    own library still reaches it."""
    root = tmp_path / CHECKOUT
    for name, text in {"pubspec.yaml": "name: app\n", "path.py": "def join():\n    pass\n",
                       "lib/util.dart": "class U {}\n",
                       "lib/main.dart": "import 'package:path/path.dart';\nimport 'util.dart';\n"}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    g = ct.build(str(root))
    files = g.cypher("MATCH (f:File)-[:IMPORTS]->(t) WHERE f.path = 'lib/main.dart' "
                     "RETURN labels(t)[0] AS l, coalesce(t.qualified_name, t.path) AS t").to_list()
    assert sorted((r["l"], r["t"]) for r in files) == [("File", "lib/util.dart"), ("Module", "app.util")]
