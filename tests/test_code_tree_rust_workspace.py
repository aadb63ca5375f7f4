"""Rust projects of several crates: a Cargo workspace names each member's
modules after its crate, `use crate::...` stays inside the crate that writes
it, `use other_crate::...` reaches that member, the root files `[lib] path`
and `[[bin]] path` name are parsed, code outside the tests never calls into
`#[cfg(test)]` code and a crate calls only the crates it depends on. A
project of one crate keeps `crate::...`."""

import textwrap

import pytest

import ombrix

ct = ombrix._ombrix_code_tree


def write(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return root


def rows(g, q):
    return g.cypher(q).to_list()


# The root package's code is a binary outside `src`; member `a` is named by
# its package name (a '-' read as '_'), member `b` by its `[lib] name` and
# keeps its library in a folder of its own. Both members have a `util`.
WORKSPACE = {
    "Cargo.toml": """\
        [package]
        name = "tool-app"

        [[bin]]
        name = "tool"
        path = "app/main.rs"

        [dependencies]
        beta = { path = "crates/b" }

        [workspace]
        members = ["crates/*"]
    """,
    "app/main.rs": """\
        mod cli;
        use beta_lib::go;
        fn main() { cli::parse(); go(); }
    """,
    "app/cli.rs": "pub fn parse() {}\n",
    # Only a's tests may use b (a condition that never holds adds nothing).
    "crates/a/Cargo.toml": ('[package]\nname = "alpha-core"\n\n[dev-dependencies]\nbeta = { path = "../b" }\n\n'
                            '[target.\'cfg(any())\'.dependencies]\nbeta = { path = "../b" }\n'),
    "crates/a/src/lib.rs": """\
        pub mod util;
        use crate::util::shared;
        pub fn run() { shared(); local(); }
    """,
    "crates/a/src/util.rs": """\
        pub fn shared() { helper(); }
        pub struct Config;
        #[cfg(test)]
        fn helper() {}
        #[cfg(test)]
        impl Config { fn sample() -> Config { helper(); Config } }
        #[cfg(test)]
        mod tests {
            use super::*;
            fn fixture() { helper(); }
            #[test]
            fn it_works() { shared(); fixture(); Config::sample(); local(); }
        }
    """,
    "crates/b/Cargo.toml": ('[package]\nname = "beta"\n\n[lib]\nname = "beta_lib"\npath = "code/beta.rs"\n\n'
                            '[target.\'cfg(unix)\'.dependencies]\nalpha-core = { path = "../a" }\n'),
    "crates/b/code/beta.rs": """\
        pub mod util;
        use crate::util::local;
        use alpha_core::util::Config;
        pub fn go() { local(); fixture(); sample(); }
        pub fn check(c: Config) {}
    """,
    "crates/b/code/util.rs": "pub fn local() {}\npub struct Config;\n",
}


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    root = write(tmp_path_factory.mktemp("ws") / "checkout_dir", WORKSPACE)
    return ct.build(str(root)), root


def test_members_are_named_by_crate(workspace):
    g, _ = workspace
    files = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")}
    assert files == {
        "app/main.rs": "tool_app::main", "app/cli.rs": "tool_app::cli",
        "crates/a/src/lib.rs": "alpha_core", "crates/a/src/util.rs": "alpha_core::util",
        "crates/b/code/beta.rs": "beta_lib", "crates/b/code/util.rs": "beta_lib::util"}
    structs = {r["q"]: r["f"] for r in rows(g, "MATCH (s:Struct) WHERE s.file_path IS NOT NULL "
                                               "RETURN s.qualified_name AS q, s.file_path AS f")}
    assert structs == {"alpha_core::util::Config": "crates/a/src/util.rs",
                       "beta_lib::util::Config": "crates/b/code/util.rs"}
    functions = {r["q"] for r in rows(g, "MATCH (f:Function) RETURN f.qualified_name AS q")}
    assert {"tool_app::main::main", "tool_app::cli::parse", "alpha_core::util::tests::fixture",
            "alpha_core::util::Config::sample", "beta_lib::go"} <= functions
    assert not [q for q in functions if q.startswith("crate") or "#" in q or "checkout_dir" in q]


def test_imports_stay_in_their_crate(workspace):
    g, _ = workspace
    modules = sorted((r["f"], r["m"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m"))
    assert modules == [("app/main.rs", "beta_lib"), ("crates/a/src/lib.rs", "alpha_core::util"),
                       ("crates/b/code/beta.rs", "alpha_core::util"), ("crates/b/code/beta.rs", "beta_lib::util")]
    files = sorted((r["a"], r["b"]) for r in rows(
        g, "MATCH (a:File)-[:IMPORTS]->(b:File) RETURN a.path AS a, b.path AS b"))
    assert files == [("app/main.rs", "crates/b/code/beta.rs"), ("crates/a/src/lib.rs", "crates/a/src/util.rs"),
                     ("crates/b/code/beta.rs", "crates/a/src/util.rs"),
                     ("crates/b/code/beta.rs", "crates/b/code/util.rs")]
    submodules = sorted((r["a"], r["b"]) for r in rows(
        g, "MATCH (a:Module)-[:HAS_SUBMODULE]->(b:Module) RETURN a.qualified_name AS a, b.qualified_name AS b"))
    assert {("alpha_core", "alpha_core::util"), ("beta_lib", "beta_lib::util")} <= set(submodules)


def test_calls_stay_in_reach(workspace):
    """No call from outside the tests reaches test code, and a crate's code
    calls only the crates it depends on (its tests also the development
    dependencies): a's `run` makes no call of b's `local`, a's test does."""
    g, _ = workspace
    calls = sorted((r["a"], r["b"]) for r in rows(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b"))
    assert calls == [
        ("alpha_core::run", "alpha_core::util::shared"),
        ("alpha_core::util::Config::sample", "alpha_core::util::helper"),
        ("alpha_core::util::tests::fixture", "alpha_core::util::helper"),
        ("alpha_core::util::tests::it_works", "alpha_core::util::Config::sample"),
        ("alpha_core::util::tests::it_works", "alpha_core::util::shared"),
        ("alpha_core::util::tests::it_works", "alpha_core::util::tests::fixture"),
        ("alpha_core::util::tests::it_works", "beta_lib::util::local"),
        ("beta_lib::go", "beta_lib::util::local"),
        ("tool_app::main::main", "beta_lib::go"),
        ("tool_app::main::main", "tool_app::cli::parse"),
    ]
    tests = {r["q"] for r in rows(g, "MATCH (f:Function) WHERE f.is_test RETURN f.qualified_name AS q")}
    assert tests == {"alpha_core::util::helper", "alpha_core::util::Config::sample",
                     "alpha_core::util::tests::fixture", "alpha_core::util::tests::it_works"}


def test_trait_and_type_relations_use_the_crate_names(tmp_path):
    """`impl Visitor for V` with `use alpha::de::Visitor` implements that
    member's trait, and `impl ... for Point` hangs on the Point of the
    block's own crate, not on another crate's Point."""
    root = write(tmp_path / "ws", {
        "Cargo.toml": '[workspace]\nmembers = ["alpha", "beta"]\n',
        "alpha/Cargo.toml": '[package]\nname = "alpha"\n',
        "alpha/src/lib.rs": "pub mod de;\npub struct Point;\nimpl Point { pub fn new() -> Point { Point } }\n",
        "alpha/src/de.rs": "pub trait Visitor { fn visit(&self); }\n",
        "beta/Cargo.toml": '[package]\nname = "beta"\n',
        "beta/src/lib.rs": """\
            use alpha::de::Visitor;
            pub struct Point;
            impl Visitor for Point { fn visit(&self) {} }
            impl Point { pub fn new() -> Point { Point } }
        """,
    })
    g = ct.build(str(root))
    implements = rows(g, "MATCH (a)-[:IMPLEMENTS]->(b) RETURN a.qualified_name AS a, b.qualified_name AS b")
    assert implements == [{"a": "beta::Point", "b": "alpha::de::Visitor"}]
    methods = sorted((r["o"], r["m"]) for r in rows(
        g, "MATCH (o)-[:HAS_METHOD]->(m:Function) RETURN o.qualified_name AS o, m.qualified_name AS m"))
    assert methods == [("alpha::Point", "alpha::Point::new"), ("alpha::de::Visitor", "alpha::de::Visitor::visit"),
                       ("beta::Point", "beta::Point::new"), ("beta::Point", "beta::Point::visit")]


SINGLE_CRATES = [
    # (files, expected File modules)
    pytest.param({"Cargo.toml": '[package]\nname = "solo-crate"\n',
                  "src/lib.rs": "pub mod util;\nuse crate::util::f;\npub fn g() { f(); }\n",
                  "src/util.rs": "pub fn f() {}\n", "tests/it.rs": "use solo_crate::g;\n#[test]\nfn t() { g(); }\n"},
                 {"src/lib.rs": "crate", "src/util.rs": "crate::util", "tests/it.rs": "crate::it"}, id="src"),
    # A library root outside src is the crate root, whatever its file name.
    pytest.param({"Cargo.toml": '[package]\nname = "solo"\n[lib]\npath = "code/solo.rs"\n',
                  "code/solo.rs": "pub mod util;\nuse crate::util::f;\npub fn g() { f(); }\n",
                  "code/util.rs": "pub fn f() {}\n"},
                 {"code/solo.rs": "crate", "code/util.rs": "crate::util"}, id="lib-path"),
    # The root package named again as a member is still one crate.
    pytest.param({"Cargo.toml": '[package]\nname = "solo"\n[workspace]\nmembers = [".", "./"]\n',
                  "src/lib.rs": "pub mod util;\nuse crate::util::f;\npub fn g() { f(); }\n",
                  "src/util.rs": "pub fn f() {}\n"},
                 {"src/lib.rs": "crate", "src/util.rs": "crate::util"}, id="root-as-member"),
    # A workspace of one member crate is a project of one crate.
    pytest.param({"Cargo.toml": '[workspace]\nmembers = ["only"]\n', "only/Cargo.toml": '[package]\nname = "only"\n',
                  "only/src/lib.rs": "pub mod util;\nuse crate::util::f;\npub fn g() { f(); }\n",
                  "only/src/util.rs": "pub fn f() {}\n"},
                 {"only/src/lib.rs": "crate", "only/src/util.rs": "crate::util"}, id="one-member"),
]


@pytest.mark.parametrize("files,modules", SINGLE_CRATES)
def test_a_single_crate_keeps_crate_names(tmp_path, files, modules):
    g = ct.build(str(write(tmp_path / "solo", files)))
    assert {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")} == modules
    lib = next(p for p, m in modules.items() if m == "crate")
    imports = rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")
    assert {"f": lib, "m": "crate::util"} in imports
    assert rows(g, "MATCH (a:Function)-[:CALLS]->(b:Function) WHERE a.name = 'g' RETURN b.qualified_name AS b") == [
        {"b": "crate::util::f"}]


def test_manifest_names_the_root_file_folders(tmp_path):
    """`[lib] path` and `[[bin]] path` add their folders as source roots, of
    the root package and of members; a path out of the project, or into a
    folder parsed already, adds none."""
    root = write(tmp_path / "ws", {
        "Cargo.toml": '[package]\nname = "top"\n[[bin]]\nname = "t"\npath = "crates/core/main.rs"\n'
                      '[[bin]]\nname = "out"\npath = "../elsewhere/main.rs"\n'
                      '[workspace]\nmembers = ["lib_only", "both"]\n',
        "crates/core/main.rs": "fn main() {}\n",
        "lib_only/Cargo.toml": '[package]\nname = "lib_only"\n[lib]\npath = "lib.rs"\n',
        "lib_only/lib.rs": "pub fn f() {}\n",
        "both/Cargo.toml": '[package]\nname = "both"\n[[bin]]\nname = "b"\npath = "src/bin/b.rs"\n',
        "both/src/lib.rs": "pub fn g() {}\n", "both/src/bin/b.rs": "fn main() {}\n",
    })
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "main.rs").write_text("fn main() {}\n")
    m = ct.read_manifest(root)
    # `src/bin` lies in `src`, which is parsed already.
    assert m["source_roots"] == [str(root / "crates" / "core"), str(root / "lib_only"), str(root / "both" / "src")]
    g = ct.build(str(root))
    assert {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")} == {
        "crates/core/main.rs": "top::main", "lib_only/lib.rs": "lib_only", "both/src/lib.rs": "both",
        "both/src/bin/b.rs": "both::bin::b"}


def test_a_test_only_module_file_is_test_code(tmp_path):
    """`#[cfg(test)] mod fixtures;` makes fixtures.rs and the modules below
    it test code: a library function's call of a fixture makes no edge, a
    test's does."""
    root = write(tmp_path / "solo", {
        "Cargo.toml": '[package]\nname = "solo"\n',
        "src/lib.rs": "pub mod api;\n#[cfg(test)]\nmod fixtures;\n",
        "src/api.rs": "pub fn serve() { make_config(); deeper(); }\n#[test]\nfn t() { make_config(); }\n",
        "src/fixtures.rs": "pub mod deep;\npub fn make_config() {}\n",
        "src/fixtures/deep.rs": "pub fn deeper() {}\n",
    })
    g = ct.build(str(root))
    assert {r["p"]: r["t"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.is_test AS t")} == {
        "src/lib.rs": False, "src/api.rs": False, "src/fixtures.rs": True, "src/fixtures/deep.rs": True}
    assert rows(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b") == [
        {"a": "crate::api::t", "b": "crate::fixtures::make_config"}]
