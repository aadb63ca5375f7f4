"""Project manifests: `read_manifest` of pyproject.toml, Cargo workspace and
maturin projects against `tomllib`, and the Project, Dependency, DEPENDS_ON
and HAS_SOURCE parts of a built graph."""

import os
import tomllib

import pytest

import ombrix

ct = ombrix._ombrix_code_tree

KEYS = ["name", "version", "description", "languages", "authors", "license", "repository_url", "manifest_path",
        "build_system", "source_roots", "test_roots"]

PYPROJECT = '''
[project]
name = "my-pkg"
version = "1.2.3"
description = "A package"
authors = [{name = "Ann", email = "ann@example.org"}, {email = "only@example.org"}, {}, "Plain Text",
           {name = "Bob"}, 7]
license = {text = "MIT"}
dependencies = ["requests[socks]>=2.31", "numpy", "pytest ~= 7.0", "foo; python_version < '3.9'", 5]

[project.optional-dependencies]
test = ["hypothesis>=6"]
docs = ["sphinx", "numpy"]
broken = "not an array"

[project.urls]
Homepage = "https://example.org"
Source = "https://example.org/src"

[build-system]
build-backend = "hatchling.build"

[tool.hatch.build.targets.wheel.packages]
'''


def write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def pep621(tmp_path):
    root = tmp_path / "proj"
    text = PYPROJECT.replace("[tool.hatch.build.targets.wheel.packages]\n",
                             '[tool.hatch.build.targets.wheel]\npackages = ["my_pkg", "missing"]\n\n'
                             '[tool.pytest.ini_options]\ntestpaths = ["absent", "tests"]\n')
    write(root, {"pyproject.toml": text, "my_pkg/__init__.py": "", "my_pkg/core.py": "def run():\n    pass\n",
                 "tests/test_core.py": "def test_run():\n    pass\n", "scripts/tool.py": "X = 1\n",
                 "docs/index.md": "# docs\n", ".github/ci.py": "", "node_modules/x.py": ""})
    return root


def expected_authors(doc):
    out = []
    for a in doc["project"].get("authors", []):
        if isinstance(a, str):
            out.append(a)
        elif isinstance(a, dict):
            name, email = a.get("name", ""), a.get("email")
            out.append(f"{name} <{email}>" if email else name)
    return out


def test_pyproject_agrees_with_tomllib(pep621):
    doc = tomllib.loads((pep621 / "pyproject.toml").read_text())
    m = ct.read_manifest(str(pep621))
    assert list(m) == KEYS
    p = doc["project"]
    assert (m["name"], m["version"], m["description"]) == (p["name"], p["version"], p["description"])
    assert m["authors"] == expected_authors(doc) == ["Ann <ann@example.org>", " <only@example.org>", "",
                                                     "Plain Text", "Bob"]
    assert m["license"] == p["license"]["text"]
    assert m["repository_url"] == p["urls"]["Source"]
    assert m["build_system"] == doc["build-system"]["build-backend"]
    assert m["languages"] == ["python"]
    assert m["manifest_path"] == "pyproject.toml"
    assert m["source_roots"] == [str(pep621 / "my_pkg"), str(pep621 / "scripts")]
    assert m["test_roots"] == [str(pep621 / "tests")]


def test_cargo_workspace_agrees_with_tomllib(tmp_path):
    root = tmp_path / "ws"
    cargo = ('[workspace]\nmembers = ["crates/*", "tools/*-sys", 3]\n\n[lib]\ncrate-type = ["cdylib", "rlib"]\n\n'
             '[dependencies]\nzeta = "1"\nalpha = { version = "0.5", features = ["derive"] }\n'
             'local = { path = "../local" }\n\n[dev-dependencies]\nbeta = "2"\n')
    write(root, {"Cargo.toml": cargo, "src/lib.rs": "pub fn top() {}\n", "crates/a/src/lib.rs": "pub fn a() {}\n",
                 "crates/b/src/lib.rs": "pub fn b() {}\n", "crates/readme.txt": "", "tests/it.rs": "",
                 "tools/*-sys/src/lib.rs": ""})
    doc = tomllib.loads(cargo)
    m = ct.read_manifest(root)
    assert m["name"] == "ws" and m["version"] is None and m["build_system"] == "cargo"
    assert m["languages"] == ["rust"] and m["manifest_path"] == "Cargo.toml"
    # Members in name order, whatever order the file system lists them in.
    listing = sorted(d for d in os.listdir(root / "crates") if os.path.isdir(root / "crates" / d / "src"))
    assert m["source_roots"] == [str(root / "src")] + [str(root / "crates" / d / "src") for d in listing] + \
        [str(root / "tools" / "*-sys" / "src")]
    assert m["test_roots"] == [str(root / "tests")]
    g = ct.build(root)
    deps = g.cypher("MATCH (d:Dependency) RETURN d.dep_id AS id, d.version_spec AS v, d.is_dev AS dev").to_list()
    want = [(k, v if isinstance(v, str) else v.get("version"), None) for k, v in sorted(doc["dependencies"].items())]
    want += [(k, v, True) for k, v in sorted(doc["dev-dependencies"].items())]
    assert sorted((d["id"], d["v"], d["dev"]) for d in deps) == sorted(want)
    project = g.cypher("MATCH (p:Project) RETURN p.crate_type AS c, p.languages AS l").to_list()
    assert project == [{"c": "cdylib,rlib", "l": "rust"}]


def test_maturin_project(tmp_path):
    root = tmp_path / "mixed"
    write(root, {"pyproject.toml": '[project]\nname = "mixed"\ndynamic = ["version"]\n'
                                   '[build-system]\nbuild-backend = "maturin"\n',
                 "Cargo.toml": '[package]\nname = "mixed-rs"\nversion = "9.9.9"\n[dependencies]\npyo3 = "0.20"\n',
                 "mixed/__init__.py": "", "src/lib.rs": "pub fn f() {}\n"})
    m = ct.read_manifest(root)
    assert m["languages"] == ["python", "rust"]
    assert m["version"] == "dynamic"
    assert m["source_roots"] == [str(root / "mixed"), str(root / "src")]
    g = ct.build(root)
    assert g.cypher("MATCH (:Project)-[:DEPENDS_ON]->(d) RETURN d.dep_id AS d").to_list() == [{"d": "pyo3"}]


@pytest.mark.parametrize("files, expect", [
    ({}, None),
    ({"pyproject.toml": "[project\n", "Cargo.toml": "[package]\nname = 'c'\n"}, None),
    ({"Cargo.toml": "[package]\nname = 'c'\n"}, "c"),
    ({"pyproject.toml": "[tool.poetry]\nname = 'poet'\nversion = '0.1'\n"}, "poet"),
])
def test_discovery(tmp_path, files, expect):
    write(tmp_path, files)
    m = ct.read_manifest(str(tmp_path))
    assert (m and m["name"]) == expect
    assert ct.read_manifest(str(tmp_path / "pyproject.toml")) is None


def test_project_and_dependency_nodes(pep621):
    g = ct.build(str(pep621))
    project = g.cypher("MATCH (p:Project) RETURN p").to_list()[0]["p"]["properties"]
    assert {k: project.get(k) for k in ["name", "version", "description", "languages", "authors", "license",
                                        "repository", "build_system", "crate_type", "manifest"]} == {
        "name": "my-pkg", "version": "1.2.3", "description": "A package", "languages": "python",
        "authors": "Ann <ann@example.org>,  <only@example.org>, , Plain Text, Bob", "license": "MIT",
        "repository": "https://example.org/src", "build_system": "hatchling.build", "crate_type": None,
        "manifest": "pyproject.toml"}
    deps = g.cypher("MATCH (d:Dependency) RETURN d.dep_id AS id, d.name AS n, d.version_spec AS v, "
                    "d.is_optional AS o, d.group AS g").to_list()
    assert sorted((d["id"], d["n"], d["v"], d["o"], d["g"]) for d in deps) == sorted([
        ("requests[socks]", "requests[socks]", ">=2.31", None, None),
        ("numpy", "numpy", None, None, None),
        ("pytest", "pytest", "~= 7.0", None, None),
        ("foo; python_version", "foo; python_version", "< '3.9'", None, None),
        ("sphinx::docs", "sphinx", None, True, "docs"),
        ("numpy::docs", "numpy", None, True, "docs"),
        ("hypothesis::test", "hypothesis", ">=6", True, "test"),
    ])
    depends = g.cypher("MATCH (:Project {name: 'my-pkg'})-[:DEPENDS_ON]->(d:Dependency) RETURN d.dep_id AS d")
    assert len(depends.to_list()) == 7
    sources = {r["p"] for r in g.cypher("MATCH (:Project)-[:HAS_SOURCE]->(f:File) RETURN f.path AS p").to_list()}
    files = {r["p"] for r in g.cypher("MATCH (f:File) RETURN f.path AS p").to_list()}
    assert sources == files == {"my_pkg/__init__.py", "my_pkg/core.py", "tests/test_core.py", "scripts/tool.py"}


def test_build_of_a_manifest_file(tmp_path):
    root = tmp_path / "crate"
    write(root, {"Cargo.toml": '[package]\nname = "crate"\n[dependencies]\nserde = "1"\n',
                 "src/lib.rs": "pub fn f() {}\n", "other/skip.rs": "pub fn g() {}\n"})
    g = ct.build(str(root / "Cargo.toml"))
    assert g.cypher("MATCH (p:Project) RETURN p.name AS n, p.manifest AS m").to_list() == [
        {"n": "crate", "m": "Cargo.toml"}]
    paths = {r["p"] for r in g.cypher("MATCH (:Project)-[:HAS_SOURCE]->(f:File) RETURN f.path AS p").to_list()}
    assert paths == {"src/lib.rs"}


def test_tests_left_out_and_overlapping_roots(tmp_path, capfd):
    root = tmp_path / "p"
    write(root, {"pyproject.toml": '[project]\nname = "p"\n[tool.hatch.build.targets.wheel]\npackages = ["p"]\n'
                                   '[tool.pytest.ini_options]\ntestpaths = ["p/tests"]\n',
                 "p/__init__.py": "", "p/tests/test_x.py": "def test_x():\n    pass\n"})
    both = ct.build(root, verbose=True)
    paths = [r["p"] for r in both.cypher("MATCH (f:File) RETURN f.path AS p").to_list()]
    assert sorted(paths) == ["p/__init__.py", "p/tests/test_x.py"]
    # The test root lies inside the source root: its files are parsed once,
    # named below the source root.
    assert "Parsed: 2 files, 1 functions," in capfd.readouterr().err
    tests = both.cypher("MATCH (f:Function) RETURN f.qualified_name AS q, f.is_test AS t").to_list()
    assert tests == [{"q": "p.tests.test_x.test_x", "t": True}]
    no_tests = ct.build(root, include_tests=False)
    assert len(no_tests.cypher("MATCH (f:File) RETURN f").to_list()) == 2  # the root holds its tests too


def test_local_outside_root_is_parsed(tmp_path, capfd):
    root = tmp_path / "app"
    write(root, {"pyproject.toml": '[project]\nname = "app"\n[tool.hatch.build.targets.wheel]\n'
                                   'packages = ["app", "../shared"]\n',
                 "app/__init__.py": "def main():\n    pass\n"})
    write(tmp_path, {"shared/util.py": "def helper():\n    pass\n"})
    g = ct.build(str(root), verbose=True)
    err = capfd.readouterr().err
    # Shown relative to the root by its components, as the path is written.
    assert "Source roots: app, ../shared\n" in err
    names = {r["n"] for r in g.cypher("MATCH (f:Function) RETURN f.name AS n").to_list()}
    assert names == {"main", "helper"}


def test_manifest_without_roots_scans_the_tree(tmp_path, capfd):
    write(tmp_path, {"pyproject.toml": '[project]\nname = "bare"\n', "lib/x.py": "def x():\n    pass\n"})
    g = ct.build(str(tmp_path), verbose=True)
    err = capfd.readouterr().err
    assert "Manifest: pyproject.toml (unknown) \u2014 no source roots declared, scanning whole repo\n" in err
    assert g.cypher("MATCH (:Project)-[:HAS_SOURCE]->(f) RETURN f.path AS p").to_list() == [{"p": "lib/x.py"}]


# A root joined with the default base "." ("<root>/./a/b") still claims the
# directory it lies in, so that directory is not added again as an auto root.
@pytest.mark.parametrize("tool, files, roots", [
    ('[tool.setuptools]\npackages = ["a.b"]\n', {"a/b/__init__.py": "", "scripts/x.py": ""},
     ["./a/b", "scripts"]),
    ('[tool.setuptools.package_dir]\n"" = "src"\n[tool.setuptools]\npackages = ["a"]\n',
     {"src/a/__init__.py": "", "tools/t.py": ""}, ["src/a", "tools"]),
    ('[tool.hatch.build.targets.wheel]\npackages = ["./lib/p"]\n', {"lib/p/__init__.py": "", "docs/a.md": ""},
     ["./lib/p"]),
])
def test_auto_roots_skip_claimed_directories(tmp_path, tool, files, roots):
    write(tmp_path, {"pyproject.toml": '[project]\nname = "s"\n' + tool, **files})
    m = ct.read_manifest(str(tmp_path))
    assert m["source_roots"] == [str(tmp_path) + "/" + r for r in roots]
