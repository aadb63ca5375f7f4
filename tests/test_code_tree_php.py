"""The PHP parser: namespaces (statement and block form), use imports,
classes, traits and interfaces with their relations and inherent records,
functions and methods with attribute decorators and calls, and constants."""

import textwrap

import pytest

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="src/Models/User.php", root="shop"):
    return parse_source(tmp_path, "php", textwrap.dedent(text), name, root=root)


def impl_rows(result):
    return [(i["type_name"], i["kind"], i["target"], [m["qualified_name"] for m in i["methods"]])
            for i in result["impls"]]


def test_the_namespace_example_yields_exactly_its_records(tmp_path):
    got = parse(tmp_path, """\
        <?php
        namespace App\\Models;
        class User extends Model implements JsonSerializable, Countable { public function save() {} const TABLE = 'users'; }
    """)
    assert got["files"][0]["module"] == "App\\Models"
    assert [t["qualified_name"] for t in got["types"]] == ["App\\Models\\User"]
    assert [f["qualified_name"] for f in got["functions"]] == ["App\\Models\\User\\save"]
    assert [(c["qualified_name"], c["value_preview"]) for c in got["constants"]] == [
        ("App\\Models\\User::TABLE", "TABLE = 'users'")]
    assert impl_rows(got) == [
        ("App\\Models\\User", "extends", "Model", []),
        ("App\\Models\\User", "implements", "JsonSerializable", []),
        ("App\\Models\\User", "implements", "Countable", []),
        ("App\\Models\\User", "inherent", None, ["App\\Models\\User\\save"]),
    ]
    assert (got["traits"], got["enums"], got["fields"], got["elements"]) == ([], [], [], [])


FIXTURE = """\
    <html><body><?php
    namespace App;
    use Foo\\Bar;
    use Foo\\Bar as Baz, X\\Y;
    use function Foo\\f;
    use Foo\\{A, B};
    const VERSION = 2;
    class Repo {
        #[Route('/users', methods: ['GET'])] #[Deprecated]
        public static function index(): Response {
            $this->repo->find($id)->save();
            parent::__construct($x); \\App\\Support\\format_date(); Foo::bar(); $obj?->baz();
            $callback(); $this->$method(); (function () { inner(); })(); new Foo();
        }
        abstract protected function handle(Request $r): Response;
        final public function run() { if ($a) { function hidden() {} } }
        private int $x;
        private const LIMIT = 3;
    }
    trait Loggable { function log() {} }
    interface Shape { public function area(): float; }
    function format_date() {}
    """


@pytest.fixture
def repo(tmp_path):
    return parse(tmp_path, FIXTURE)


def test_file_record_and_use_table(repo):
    [info] = repo["files"]
    assert (info["module"], info["language"], info["loc"]) == ("App", "php", 22)
    assert info["imports"] == ["Foo\\Bar", "Foo\\Bar", "X\\Y", "Foo\\f", "Foo"]


def test_methods_decorators_and_static(repo):
    index = by_name(repo["functions"], "index")
    assert index["decorators"] == ["Route('/users', methods: ['GET'])", "Deprecated"]
    assert index["metadata"] == {"is_static": True}
    assert index["signature"] == ("#[Route('/users', methods: ['GET'])] #[Deprecated] public static function index"
                                  " () : Response")
    assert (index["return_type"], index["is_method"]) == ("Response", True)
    handle = by_name(repo["functions"], "handle")
    assert (handle["qualified_name"], handle["visibility"], handle["signature"], handle["metadata"]) == (
        "App\\Repo\\handle", "protected", "abstract protected function handle (Request $r) : Response ;", {})
    assert by_name(repo["functions"], "run")["metadata"] == {}


def test_calls_outer_first(repo):
    calls = [c[0] for c in by_name(repo["functions"], "index")["calls"]]
    assert calls == ["save", "find", "__construct", "format_date", "bar", "baz", "$callback", "$method", "inner"]
    assert {c[1] for c in by_name(repo["functions"], "index")["calls"][:2]} == {11}


def test_top_level_functions_traits_interfaces_constants(repo):
    fmt = by_name(repo["functions"], "format_date")
    assert (fmt["qualified_name"], fmt["visibility"], fmt["is_method"]) == ("format_date", "public", False)
    assert "hidden" not in [f["name"] for f in repo["functions"]]
    assert [(t["qualified_name"], t["kind"]) for t in repo["types"]] == [("App\\Repo", "class"),
                                                                       ("App\\Loggable", "trait")]
    [shape] = repo["traits"]
    assert (shape["qualified_name"], shape["kind"]) == ("App\\Shape", "interface")
    area = by_name(repo["functions"], "area")
    assert (area["qualified_name"], area["is_method"]) == ("App\\Shape\\area", True)
    assert [(c["qualified_name"], c["visibility"]) for c in repo["constants"]] == [
        ("App\\VERSION", "public"), ("App\\Repo::LIMIT", "private")]
    assert [r[0] for r in impl_rows(repo)] == ["App\\Repo", "App\\Loggable"]


def test_block_namespaces_join_the_path_module(tmp_path):
    got = parse(tmp_path, "<?php\nnamespace Lib { class A {} }\nnamespace { class B {} }\n", "src/util.php")
    assert got["files"][0]["module"] == "shop\\util"
    assert [t["qualified_name"] for t in got["types"]] == ["shop\\util\\Lib\\A", "shop\\util\\B"]


@pytest.mark.parametrize("name,is_test", [("src/UserTest.php", True), ("src/Usertest.php", False)])
def test_test_suffix_is_case_sensitive(tmp_path, name, is_test):
    assert parse(tmp_path, "<?php\n", name)["files"][0]["is_test"] is is_test


@pytest.mark.parametrize("text,loc", [("", 0), ("<?php\n", 1)])
def test_line_count(tmp_path, text, loc):
    got = parse(tmp_path, text)
    assert ([f["loc"] for f in got["files"]], got["functions"]) == ([loc], [])
