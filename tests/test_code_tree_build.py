"""The code-tree entry (`build`, `read_manifest`, `repo_tree`), the parsing
stage's walk and line limit, and the driver's progress, save and errors."""

import inspect
import os
import re
import sys

import pytest

import ombrix

ct = ombrix._ombrix_code_tree


def counts(g):
    nodes = {r["l"]: r["c"] for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c").to_list()}
    edges = {r["t"]: r["c"] for r in g.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c").to_list()}
    return nodes, edges


# ---- entry ----

SIGNATURES = [
    ("build", "(src_dir, *, save_to=None, verbose=False, include_tests=True, max_loc_per_file=None)",
     "Parse the source files under src_dir into a KnowledgeGraph.\n\n"
     "Nodes: File, Module, Class, Struct, Interface, Trait, Enum, Function, ...;\n"
     "connections: DEFINES, CALLS, IMPORTS, EXTENDS, IMPLEMENTS, HAS_METHOD,\n"
     "HAS_FILE, HAS_SUBMODULE, .... save_to: also save the graph to that file.\n"
     "include_tests=False leaves the project's test folders out;\n"
     "max_loc_per_file skips files with more lines."),
    ("read_manifest", "(project_root)", "Read a project manifest and return a dict of project metadata."),
    ("repo_tree", "(repo, *, save_to=None, clone_to=None, branch=None, token=None, verbose=False, "
                  "include_tests=True, max_loc_per_file=None)",
     "Clone a GitHub repo and build its KnowledgeGraph."),
]


def test_registration():
    assert sys.modules["ombrix._ombrix_code_tree"] is ct
    assert ct.__all__ == ["build", "read_manifest", "repo_tree"]
    names = list(vars(ct))
    assert names.index("repo_tree") < names.index("_parse_files")


@pytest.mark.parametrize("name, signature, summary", SIGNATURES)
def test_signatures_and_summaries(name, signature, summary):
    fn = getattr(ct, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == summary
    assert str(inspect.signature(fn)) == signature


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"verbose": None}, TypeError, "argument 'verbose'"),
    ({"include_tests": None}, TypeError, "argument 'include_tests'"),
    ({"max_loc_per_file": -1}, OverflowError, ""),
    ({"max_loc_per_file": 2 ** 64}, OverflowError, ""),
    ({"max_loc_per_file": 1.5}, TypeError, "argument 'max_loc_per_file'"),
    ({"save_to": 3}, TypeError, "argument 'save_to'"),
    ({"src_dir": 3}, TypeError, "argument 'src_dir'"),
])
def test_argument_refusals(tmp_path, kwargs, exc, text):
    kwargs = {"src_dir": str(tmp_path), **kwargs}
    src = kwargs.pop("src_dir")
    with pytest.raises(exc, match=re.escape(text) if text else None):
        ct.build(src, **kwargs)


def test_positional_and_pathlike(tmp_path):
    with pytest.raises(TypeError):
        ct.build(str(tmp_path), None)
    (tmp_path / "m.py").write_text("def f():\n    pass\n")
    g = ct.build(tmp_path)  # os.PathLike
    assert counts(g)[0]["Function"] == 1


# ---- the walk ----

EXTENSIONS = ["rs", "py", "pyi", "ts", "tsx", "js", "jsx", "mjs", "go", "java", "cs", "c", "h", "cpp", "cc", "cxx",
              "hpp", "hh", "hxx", "swift", "php", "html", "htm", "css", "dart"]


@pytest.fixture
def walk_tree(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    for ext in EXTENSIONS:
        (root / f"a.{ext}").write_text("")
    for name in ["A.PY", "b.Py", ".x.js", ".py", "README.md", "Makefile", "noext"]:
        (root / name).write_text("")
    for d in [".git", "node_modules", "venv", "env", "target", "_build", "__pycache__", "site-packages", ".hidden"]:
        (root / d).mkdir()
        (root / d / "skip.py").write_text("def hidden():\n    pass\n")
    (root / "build").mkdir()
    (root / "build" / "kept.py").write_text("def kept():\n    pass\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "far.py").write_text("def far():\n    pass\n")
    os.symlink(outside, root / "linked_dir")
    os.symlink(outside / "far.py", root / "linked.py")
    return root


def test_walk_found_lines(walk_tree, capfd):
    # a.h sits beside C++ sources, so it is read as C++.
    g = ct.build(str(walk_tree), verbose=True)
    err = capfd.readouterr().err
    found = dict((lang, int(n)) for n, lang in re.findall(r"^  Found (\d+) (\w+) files$", err, re.M))
    assert list(found) == sorted(found)
    assert found == {"c": 1, "cpp": 7, "csharp": 1, "css": 1, "dart": 1, "go": 1, "html": 2, "java": 1,
                     "javascript": 4, "php": 1, "python": 3, "rust": 1, "swift": 1, "typescript": 2}
    detected = re.search(r"^  Detected languages in (.*): \[(.*)\]$", err, re.M)
    assert detected.group(1) == str(walk_tree)
    assert detected.group(2) == ", ".join(f'"{k}"' for k in found)
    names = {r["n"] for r in g.cypher("MATCH (f:Function) RETURN f.name AS n").to_list()}
    assert names == {"kept"}
    paths = {r["p"] for r in g.cypher("MATCH (f:File) RETURN f.path AS p").to_list()}
    assert {"a.py", "a.pyi", "build/kept.py", "a.rs"} <= paths
    assert not {p for p in paths if "skip" in p or "far" in p or "linked" in p}


def test_walk_of_a_tree_without_sources(tmp_path, capfd):
    (tmp_path / "README.md").write_text("# x\n")
    (tmp_path / "Makefile").write_text("all:\n")
    g = ct.build(str(tmp_path), verbose=True)
    err = capfd.readouterr().err
    assert f"  Detected languages in {tmp_path}: []\n" in err
    assert counts(g) == ({}, {})


# ---- the line limit ----

@pytest.fixture
def sized_tree(tmp_path):
    n = 4
    files = {"empty.py": "", "exact.py": "x = 1\n" * n, "over.py": "x = 1\n" * (n + 1),
             "triple.py": "x = 1\n" * (3 * n), "nobreak.py": "x = 1\n" * n + "y = 2",
             "long_line.py": "x" * 100 + "\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    return tmp_path, n


@pytest.mark.parametrize("limit, skipped", [
    (0, {"exact.py": 4, "over.py": 5, "triple.py": 12, "nobreak.py": 5, "long_line.py": 1}),
    (4, {"over.py": 5, "triple.py": 12, "nobreak.py": 5}),
    (5, {"triple.py": 12}),
    (None, {}),
])
def test_max_loc_per_file(sized_tree, capfd, limit, skipped):
    root, n = sized_tree
    g = ct.build(str(root), max_loc_per_file=limit, verbose=True)
    err = capfd.readouterr().err
    rows = g.cypher("MATCH (f:File) RETURN f.path AS p, f.loc AS loc, f.skip_reason AS s").to_list()
    got = {r["p"]: r["loc"] for r in rows if r["s"] == "too_large"}
    assert got == skipped
    assert {r["p"] for r in rows} == {"empty.py", "exact.py", "over.py", "triple.py", "nobreak.py", "long_line.py"}
    if skipped:
        assert f"  Skipped {len(skipped)} python files over max_loc_per_file (threshold {limit})\n" in err
    else:
        assert "Skipped" not in err
    assert re.search(rf"^\[timing\] parse python: \d+\.\d{{3}}s \({6 - len(skipped)} files\)$", err, re.M)


# ---- the driver ----

PHASES = ["setup+project/deps", "nodes", "type_edges build+external stubs", "routes",
          "edges: submodule+contains+defines+imports+depends+hasrc", "calls", "implements+extends+has_method",
          "uses_type", "references", "references_fn", "decorates", "ffi_exposes", "pyo3_binds", "procedures"]


@pytest.fixture
def small_tree(tmp_path):
    root = tmp_path / "small"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("from pkg.a import f\n")
    (root / "pkg" / "a.py").write_text("LIMIT = 3\n\nclass A:\n    def m(self, n: int = 3):\n        return n\n\n"
                                       "def f():\n    return A()\n")
    (root / "pkg" / "b.py").write_text("import pkg.a\nfrom pkg.a import f\n\ndef g():\n    return f()\n")
    return root


@pytest.mark.parametrize("env", [None, "", "1"])
def test_progress_and_phase_lines(small_tree, capfd, monkeypatch, env):
    if env is None:
        monkeypatch.delenv("OMBRIX_CODE_TREE_VERBOSE", raising=False)
    else:
        monkeypatch.setenv("OMBRIX_CODE_TREE_VERBOSE", env)
    ct.build(str(small_tree), verbose=True)
    err = capfd.readouterr().err
    assert "Parsed: 3 files, 3 functions, 1 classes, 0 enums, 0 interfaces, 0 attributes, 1 constants\n" in err
    for label in ("parse", "dedup", "load"):
        assert re.search(rf"^\[timing\] {label}: \d+\.\d{{3}}s$", err, re.M), label
    phases = re.findall(r"^\[timing\]   (.*): \d+\.\d{3}s$", err, re.M)
    assert phases == ([] if env is None else PHASES)


def test_quiet_build_prints_nothing(small_tree, capfd, monkeypatch):
    monkeypatch.delenv("OMBRIX_CODE_TREE_VERBOSE", raising=False)
    ct.build(str(small_tree))
    assert capfd.readouterr().err == ""


def test_save_to_reloads_to_equal_counts(small_tree, tmp_path):
    path = tmp_path / "code.obq"
    g = ct.build(str(small_tree), save_to=str(path))
    again = ombrix.load(str(path))
    assert counts(again) == counts(g)
    nodes, edges = counts(g)
    assert nodes["Function"] == 3 and edges["DEFINES"] == 5 and edges["IMPORTS"] >= 2


def test_save_to_a_missing_directory_raises(small_tree, tmp_path):
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        ct.build(str(small_tree), save_to=str(tmp_path / "missing" / "code.obq"))
    assert not (tmp_path / "missing").exists()


def test_two_builds_give_the_same_graph(small_tree):
    q = ("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS la, a.title AS a, type(r) AS t, labels(b)[0] AS lb, "
         "b.title AS b ORDER BY la, a, t, lb, b")
    assert ct.build(str(small_tree)).cypher(q).to_list() == ct.build(str(small_tree)).cypher(q).to_list()


@pytest.mark.parametrize("name, text, message", [
    ("CARGO.toml", "[package]\nname = 'x'\n", "Not a recognised manifest file: CARGO.toml"),
    ("pyproject.toml", "[project\nname = ", "Not a recognised manifest file: pyproject.toml"),
    ("Cargo.toml", "[package\n", "Not a recognised manifest file: Cargo.toml"),
    ("setup.py", "", "Not a recognised manifest file: setup.py"),
])
def test_not_a_manifest(tmp_path, name, text, message):
    (tmp_path / name).write_text(text)
    with pytest.raises(RuntimeError) as e:
        ct.build(str(tmp_path / name))
    assert str(e.value) == message


def test_missing_source_path(tmp_path):
    with pytest.raises(RuntimeError) as e:
        ct.build(str(tmp_path / "nope"))
    assert str(e.value) == f"Not a file or directory: {tmp_path / 'nope'}"


def test_broken_manifest_inside_a_directory_is_ignored(small_tree):
    (small_tree / "pyproject.toml").write_text("[project\n")
    g = ct.build(str(small_tree))
    nodes, _ = counts(g)
    assert "Project" not in nodes and nodes["File"] == 3


# ---- a Rust tree ----

RUST = {
    "src/lib.rs": "pub mod db;\n\n/// A point.\npub struct Point { pub x: i32, y: Option<String> }\n\n"
                  "pub enum Shape { Circle, Square(f64) }\n\npub trait Area { fn area(&self) -> f64; }\n\n"
                  "impl Area for Point { fn area(&self) -> f64 { 0.0 } }\n\npub const LIMIT: usize = 3;\n",
    "src/db/mod.rs": "pub mod pool;\n",
    "src/db/pool.rs": "pub struct Pool { size: usize }\n",
}


def test_rust_tree(tmp_path):
    for rel, text in RUST.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    g = ct.build(str(tmp_path))
    labels = {r["q"]: r["l"] for r in g.cypher("MATCH (:File)-[:DEFINES]->(n) RETURN n.qualified_name AS q, "
                                               "labels(n)[0] AS l").to_list()}
    assert {labels[q] for q in labels} == {"Struct", "Enum", "Trait", "Function", "Constant"}
    point = next(q for q, l in labels.items() if q.endswith("::Point"))
    fields = g.cypher(f"MATCH (s:Struct {{qualified_name: '{point}'}}) RETURN s.fields AS f").to_list()[0]["f"]
    assert fields == ('[{"name":"x","type":"i32","visibility":"pub","default":null},'
                      '{"name":"y","type":"Option<String>","visibility":"private","default":null}]')
    assert g.cypher("MATCH (e:Enum) RETURN e.variants AS v").to_list() == [{"v": "Circle, Square"}]
    subs = g.cypher("MATCH (a:Module)-[:HAS_SUBMODULE]->(b:Module) RETURN a.name AS a, b.name AS b "
                    "ORDER BY a").to_list()
    assert [(r["a"], r["b"]) for r in subs] == [("db", "pool"), ("src", "db")]
    files = g.cypher("MATCH (m:Module)-[:HAS_FILE]->(f:File) RETURN m.qualified_name AS m, f.path AS f").to_list()
    assert all(r["m"].split("::")[-1] == {"src/lib.rs": "src", "src/db/mod.rs": "db",
                                          "src/db/pool.rs": "pool"}[r["f"]] for r in files) and len(files) == 3
