"""The PHP parser: namespaces (statement and block form), use imports,
classes, traits and interfaces with their relations and inherent records,
functions and methods with attribute decorators and calls, and constants."""

import textwrap

import pytest

from code_tree_helpers import by_name, ct, parse_source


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
        # Names without a `use` are in the file's namespace, as PHP reads them.
        ("App\\Models\\User", "extends", "App\\Models\\Model", []),
        ("App\\Models\\User", "implements", "App\\Models\\JsonSerializable", []),
        ("App\\Models\\User", "implements", "App\\Models\\Countable", []),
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
    assert (fmt["qualified_name"], fmt["visibility"], fmt["is_method"]) == ("App\\format_date", "public", False)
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


@pytest.mark.parametrize("text,module,types,functions", [
    # Block namespaces name their own declarations; the global block names none.
    ("<?php\nnamespace Lib { class A {} }\nnamespace { class B {} }\n", "", ["Lib\\A", "B"], []),
    # Without a namespace the file is in the global namespace: never the
    # folder that holds the project, nor the file's stem.
    ("<?php\nfunction helper() {}\nclass Tool {}\n", "", ["Tool"], ["helper"]),
    # Each namespace statement opens the scope of what follows it.
    ("<?php\nnamespace A;\nfunction f() {}\nnamespace B;\nclass K {}\nfunction f() {}\n", "A",
     ["B\\K"], ["A\\f", "B\\f"]),
])
def test_declarations_are_named_inside_their_namespace(tmp_path, text, module, types, functions):
    got = parse(tmp_path, text, "src/util.php")
    assert got["files"][0]["module"] == module
    assert [t["qualified_name"] for t in got["types"]] == types
    assert [f["qualified_name"] for f in got["functions"]] == functions
    assert not [q for q in types + functions + [module] if "shop" in q or "util" in q]


RELATIONS = """\
    <?php
    namespace Acme\\Http;
    use Psr\\Http\\Server\\MiddlewareInterface;
    use Acme\\Base\\{Handler, Runner as Engine};
    use Acme\\Support;
    use function Acme\\Contract;
    interface Chain extends MiddlewareInterface, Support\\Countable, \\Traversable {}
    interface Solo extends Contract {}
    abstract class Kernel extends Engine implements Chain, Handler, namespace\\Local {}
    trait Helps {}
    """


def test_inheritance_clauses_resolve_as_php_reads_them(tmp_path):
    """Every name of an extends/implements clause, of classes and of
    interfaces (a comma list too), is the fully qualified name PHP gives it:
    a `use` alias (grouped and renamed too), a leading backslash, `namespace\\`,
    else the current namespace (a `use function` brings in no class)."""
    got = parse(tmp_path, RELATIONS)
    assert [r[:3] for r in impl_rows(got)] == [
        ("Acme\\Http\\Chain", "extends", "Psr\\Http\\Server\\MiddlewareInterface"),
        ("Acme\\Http\\Chain", "extends", "Acme\\Support\\Countable"),
        ("Acme\\Http\\Chain", "extends", "Traversable"),
        ("Acme\\Http\\Solo", "extends", "Acme\\Http\\Contract"),
        ("Acme\\Http\\Kernel", "extends", "Acme\\Base\\Runner"),
        ("Acme\\Http\\Kernel", "implements", "Acme\\Http\\Chain"),
        ("Acme\\Http\\Kernel", "implements", "Acme\\Base\\Handler"),
        ("Acme\\Http\\Kernel", "implements", "Acme\\Http\\Local"),
    ]
    # The imports stay as written; a trait is a class-like type of kind "trait".
    assert got["files"][0]["imports"] == ["Psr\\Http\\Server\\MiddlewareInterface", "Acme\\Base",
                                          "Acme\\Support", "Acme\\Contract"]
    assert [(t["qualified_name"], t["kind"]) for t in got["types"]] == [("Acme\\Http\\Kernel", "class"),
                                                                       ("Acme\\Http\\Helps", "trait")]


def test_relations_become_edges_from_their_own_declarations(tmp_path):
    """Interface inheritance is IMPLEMENTS between the two interfaces; a class
    relation reaches the declared type its `use` names, also where another
    namespace declares a type of the same simple name."""
    root = tmp_path / "shop"
    files = {
        "src/Contracts/Handler.php": "<?php\nnamespace Shop\\Contracts;\ninterface Handler {}\n"
                                     "interface Chain extends Handler, \\Countable {}\n",
        "src/Legacy/Handler.php": "<?php\nnamespace Shop\\Legacy;\nclass Handler {}\n",
        "src/Kernel.php": "<?php\nnamespace Shop;\nuse Shop\\Contracts\\Chain;\n"
                          "class Base {}\nclass Kernel extends Base implements Chain {}\n",
        "helpers.php": "<?php\nfunction boot() {}\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    g = ct.build(str(root))
    edges = {(r["a"], r["t"], r["b"]) for r in g.cypher(
        "MATCH (a)-[r:EXTENDS|IMPLEMENTS]->(b) RETURN a.qualified_name AS a, type(r) AS t, "
        "b.qualified_name AS b").to_list()}
    assert edges == {
        ("Shop\\Contracts\\Chain", "IMPLEMENTS", "Shop\\Contracts\\Handler"),
        ("Shop\\Contracts\\Chain", "IMPLEMENTS", "Countable"),
        ("Shop\\Kernel", "EXTENDS", "Shop\\Base"),
        ("Shop\\Kernel", "IMPLEMENTS", "Shop\\Contracts\\Chain"),
    }
    names = [r["q"] for r in g.cypher("MATCH (n) WHERE n.qualified_name IS NOT NULL "
                                      "RETURN n.qualified_name AS q").to_list()]
    assert "boot" in names and not [q for q in names if "shop" in q]


def test_a_use_reaches_the_namespace_it_names(tmp_path):
    """`use Shop\\Db\\Repo` reaches the namespace Shop\\Db (a Module under
    Shop); `use Psr\\Log\\Logger` names an outside PHP namespace, never the
    Python package `Psr` of the same project; `use Shop\\Vendor\\Thing` names
    a namespace no file declares, not the shorter Shop."""
    root = tmp_path / "shop"
    for name, text in {"Psr/__init__.py": "", "Psr/Log.py": "class Logger:\n    pass\n",
                       "src/App.php": "<?php\nnamespace Shop\\Web;\nuse Psr\\Log\\Logger;\nuse Shop\\Db\\Repo;\n"
                                      "use Shop\\Vendor\\Thing;\n",
                       "src/Db/Repo.php": "<?php\nnamespace Shop\\Db;\nclass Repo {}\n"}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    g = ct.build(str(root))
    got = g.cypher("MATCH (f:File)-[:IMPORTS]->(t) WHERE f.path = 'src/App.php' "
                   "RETURN labels(t)[0] AS l, coalesce(t.qualified_name, t.path) AS t").to_list()
    assert sorted((r["l"], r["t"]) for r in got) == [("File", "src/Db/Repo.php"), ("Module", "Shop\\Db")]
    # Namespaces nest: each Module is named by its last segment.
    modules = {r["q"]: r["n"] for r in g.cypher("MATCH (m:Module) WHERE NOT m.qualified_name STARTS WITH 'Psr' "
                                                "RETURN m.qualified_name AS q, m.name AS n").to_list()}
    assert modules == {"Shop": "Shop", "Shop\\Db": "Db", "Shop\\Web": "Web"}


@pytest.mark.parametrize("name,is_test", [("src/UserTest.php", True), ("src/Usertest.php", False)])
def test_test_suffix_is_case_sensitive(tmp_path, name, is_test):
    assert parse(tmp_path, "<?php\n", name)["files"][0]["is_test"] is is_test


@pytest.mark.parametrize("text,loc", [("", 0), ("<?php\n", 1)])
def test_line_count(tmp_path, text, loc):
    got = parse(tmp_path, text)
    assert ([f["loc"] for f in got["files"]], got["functions"]) == ([loc], [])
