"""The code trees of the corpus's Rust projects (a Cargo workspace, serde,
and a single crate, serde_json), checked against oracles that share nothing
with the builder's rules: Cargo.toml read here with `tomllib` for the crates,
their names and the folders of their modules, and the tree-sitter Rust
grammar's Python bindings for the declarations, `use` items and test code.

Measured on the corpus at the time of writing: serde's four crates with code
(serde, serde_core, serde_derive, serde_derive_internals) give entity recall
1.000 at precision 1.000, every entity named under its own crate, no name in
two crates, every `use crate::...` / `use <member>::...` of a project module
with its IMPORTS edge in the crate the path names and none elsewhere (one
file-to-file IMPORTS edge of 119 crosses crates, along a `use` of the other
crate), and the 102 CALLS edges of 2,199 that cross crates all follow a
declared dependency; serde_json keeps its `crate::...` names. Neither
project has `#[cfg(test)]` code, so the rule that nothing outside the tests
calls into it is held by the fixtures of test_code_tree_rust_workspace.py
and only guarded here."""

import os
import pathlib
import tomllib

import pytest

from test_code_tree_corpus import CHECKOUT, SUFFIX, built, recall_and_precision, rows, ts_language

RUST_PROJECTS = ["serde", "json"]


# ---- the crates, as Cargo.toml lays them out ----

def normal(path):
    return pathlib.Path(os.path.normpath(path))


class Crates:
    """The module folders of each crate with code: `src`, and the folders of
    the root files `[lib] path` / `[[bin]] path` name (inside the project and
    not inside a folder the package has already); the library's root file is
    the crate's root module. Crates are named as `use` writes them when
    there are several, else `crate`."""

    def __init__(self, root):
        self.root = root
        doc = tomllib.loads((root / "Cargo.toml").read_text(encoding="utf-8"))
        self._depends = {}
        packages = [(root, doc)] if "package" in doc else []
        for member in doc.get("workspace", {}).get("members", []):
            for d in sorted(p for p in root.glob(member) if p.is_dir()):
                manifest = d / "Cargo.toml"
                packages.append((d, tomllib.loads(manifest.read_text(encoding="utf-8")) if manifest.is_file() else {}))
        found = []
        for d, pkg in packages:
            lib = pkg.get("lib", {})
            name = (lib.get("name") or pkg.get("package", {}).get("name") or d.name).replace("-", "_")
            dirs = [normal(d / "src")] if (d / "src").is_dir() else []
            paths = ([lib["path"]] if "path" in lib else []) + [b["path"] for b in pkg.get("bin", []) if "path" in b]
            for p in paths:
                folder = normal(d / p).parent
                inside = normal(root) in (folder, *folder.parents)
                if inside and folder.is_dir() and not any(m in (folder, *folder.parents) for m in dirs):
                    dirs.append(folder)
            lib_file = normal(d / lib["path"]) if "path" in lib else None
            found.append((name, dirs, lib_file))
            self._dependencies(pkg, pkg.get("package", {}).get("name"))
        # The dependencies on member packages, by crate name.
        crate_of_package = {pkg.get("package", {}).get("name"): name for (name, dirs, _), (_, pkg)
                             in zip(found, packages) if dirs}
        self.reach = {}
        for (name, dirs, _), (_, pkg) in zip(found, packages):
            deps, dev = self._depends.get(pkg.get("package", {}).get("name"), ([], []))
            code = {name} | {crate_of_package[p] for p in deps if p in crate_of_package}
            self.reach[name] = (code, code | {crate_of_package[p] for p in dev if p in crate_of_package})
        self.several = sum(1 for _, dirs, _ in found if dirs) >= 2
        self.names = {name for name, dirs, _ in found if dirs} if self.several else set()
        # folder -> (crate module, library root file)
        self.folders = {}
        for name, dirs, lib_file in found:
            for folder in dirs:
                self.folders.setdefault(folder, (name if self.several else "crate", lib_file))

    def _dependencies(self, pkg, package):
        """Package names of a package's dependencies and dev-dependencies,
        of every target but the never-true `cfg(any())`."""
        tables = [pkg] + [t for cond, t in pkg.get("target", {}).items() if "".join(cond.split()) != "cfg(any())"]
        deps = [v.get("package", k) if isinstance(v, dict) else k
                for t in tables for k, v in t.get("dependencies", {}).items()]
        dev = [v.get("package", k) if isinstance(v, dict) else k
               for t in tables for k, v in t.get("dev-dependencies", {}).items()]
        self._depends[package] = (deps, dev)

    def module_of(self, rel):
        """(crate module, module path) of a file at `rel`, or None below no folder."""
        path = normal(self.root / rel)
        holders = [f for f in self.folders if f in path.parents]
        if not holders:
            return None
        folder = max(holders, key=lambda f: len(f.parts))
        crate, lib_file = self.folders[folder]
        if path == lib_file:
            return crate, crate
        parts = list(path.relative_to(folder).with_suffix("").parts)
        if parts and parts[-1] in ("mod", "lib"):
            parts.pop()
        return crate, "::".join([crate, *parts])

    def files(self):
        """Every .rs file of the crates' module folders, relative to the root."""
        out = set()
        for folder in self.folders:
            for p in folder.rglob("*.rs"):
                rel = p.relative_to(self.root)
                if not any(part.startswith(".") or part == "target" for part in rel.parts):
                    out.add(rel.as_posix())
        return out


# ---- declarations, `use` items and test code, as the grammar reads them ----

def item_name(n):
    f = n.child_by_field_name("name")
    return f.text.decode() if f is not None else None


def is_test_only(attrs):
    """`#[cfg(test)]` among an item's outer attributes, or `cfg(all(.., test, ..))`."""
    for a in attrs:
        t = "".join(a.split())
        if "cfg(test)" in t:
            return True
        if t.startswith("#[cfg(all("):
            depth, term, terms = 0, "", []
            for c in t[len("#[cfg(all("):]:
                if c == "(":
                    depth += 1
                elif c == ")" and depth:
                    depth -= 1
                elif c in ",)" and not depth:
                    terms.append(term)
                    term = ""
                    if c == ")":
                        break
                    continue
                term += c
            if "test" in terms:
                return True
    return False


def outer_attributes(n):
    out = []
    s = n.prev_named_sibling
    while s is not None and s.type in ("attribute_item", "line_comment"):
        if s.type == "attribute_item":
            out.insert(0, s.text.decode())
        s = s.prev_named_sibling
    return out


class Declarations:
    """What the grammar declares in the crates' files: entities keyed by
    (label, name, file, line) with their qualified name (for a method of an
    impl block, the module it must start with), the `use` paths of each file
    and the places of test code."""

    def __init__(self, root, crates):
        tree_sitter, lang = ts_language("tree_sitter_rust")
        parser = tree_sitter.Parser(lang)
        self.entities = {}  # key -> (qualified name, exact?)
        self.uses = {}  # file -> [path text]
        self.test_code = set()  # (file, line) of functions only the tests' build has
        self.tests = set()  # (file, line) of functions marked #[test] or in test code
        self.crate_of = {}
        self.module_of = {}
        for rel in sorted(crates.files()):
            crate, module = crates.module_of(rel)
            self.crate_of[rel], self.module_of[rel] = crate, module
            self.uses[rel] = []
            tree = parser.parse((root / rel).read_bytes())
            self._items(tree.root_node, rel, module, False)

    def _function(self, n, rel, qualified, exact, in_test):
        attrs = outer_attributes(n)
        key = ("Function", item_name(n), rel, n.start_point[0] + 1)
        self.entities[key] = (qualified, exact)
        if in_test or is_test_only(attrs):
            self.test_code.add(key[2:])
        if in_test or is_test_only(attrs) or "#[test]" in attrs:
            self.tests.add(key[2:])

    def _items(self, container, rel, module, in_test):
        for n in container.named_children:
            name = item_name(n)
            test = in_test or is_test_only(outer_attributes(n))
            line = n.start_point[0] + 1
            if n.type == "mod_item":
                body = n.child_by_field_name("body")
                if body is not None and name:
                    self._items(body, rel, f"{module}::{name}", test)
            elif n.type == "function_item":
                self._function(n, rel, f"{module}::{name}", True, test)
            elif n.type in ("struct_item", "enum_item", "trait_item"):
                label = {"struct_item": "Struct", "enum_item": "Enum", "trait_item": "Trait"}[n.type]
                self.entities[(label, name, rel, line)] = (f"{module}::{name}", True)
                body = n.child_by_field_name("body")
                if n.type == "trait_item" and body is not None:
                    for m in body.named_children:
                        if m.type in ("function_item", "function_signature_item"):
                            self._function(m, rel, f"{module}::{name}::{item_name(m)}", True, test)
            elif n.type == "impl_item":
                body = n.child_by_field_name("body")
                for m in body.named_children if body is not None else []:
                    if m.type == "function_item":
                        self._function(m, rel, f"{module}::", False, test)
            elif n.type == "use_declaration":
                arg = n.child_by_field_name("argument")
                if arg is None:
                    continue
                if arg.type in ("identifier", "scoped_identifier", "crate"):
                    self.uses[rel].append(arg.text.decode())
                elif arg.type == "scoped_use_list" and arg.child_by_field_name("path") is not None:
                    self.uses[rel].append(arg.child_by_field_name("path").text.decode())
                elif arg.type == "use_wildcard" and arg.named_children:
                    self.uses[rel].append(arg.named_children[0].text.decode())


_ORACLES = {}


def oracle(tmp_path_factory, name):
    if name not in _ORACLES:
        g, root = built(tmp_path_factory, name)
        crates = Crates(root)
        _ORACLES[name] = (g, root, crates, Declarations(root, crates))
    return _ORACLES[name]


def graph_entities(g):
    out = {}
    for label in ("Function", "Struct", "Enum", "Trait"):
        for r in rows(g, f"MATCH (n:{label}) WHERE n.file_path ENDS WITH '.rs' "
                         f"RETURN n.qualified_name AS q, n.name AS n, n.file_path AS f, n.line_number AS l"):
            out.setdefault((label, r["n"], r["f"], r["l"]), []).append(SUFFIX.sub("", r["q"]))
    return out


# ---- the checks ----

def test_serde_is_a_workspace_of_named_crates_and_json_a_single_crate(tmp_path_factory):
    _, _, serde, _ = oracle(tmp_path_factory, "serde")
    assert serde.several and {"serde", "serde_core", "serde_derive", "serde_derive_internals"} <= serde.names
    _, _, json, _ = oracle(tmp_path_factory, "json")
    assert not json.several and set(m for m, _ in json.folders.values()) == {"crate"}


@pytest.mark.parametrize("name", RUST_PROJECTS)
def test_files_are_modules_of_their_crate(tmp_path_factory, name):
    g, _, crates, decl = oracle(tmp_path_factory, name)
    got = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) WHERE f.language = 'rust' RETURN f.path AS p, f.module AS m")}
    want = dict(decl.module_of)
    assert {p: got.get(p) for p in want} == want
    # Besides, the integration tests of the single crate are parsed, named
    # below `crate` as before; the workspace has none at its root.
    extra = {p: m for p, m in got.items() if p not in want}
    assert all(p.startswith("tests/") and m.startswith("crate") for p, m in extra.items())
    assert bool(extra) == (not crates.several)


@pytest.mark.parametrize("name", RUST_PROJECTS)
def test_declarations_agree_with_the_grammar_bindings(tmp_path_factory, name):
    """Functions, structs, enums and traits of every crate, each at its
    place and named under its crate's module path."""
    g, _, _, decl = oracle(tmp_path_factory, name)
    got = {k: v for k, v in graph_entities(g).items() if k[2] in decl.module_of}
    recall, precision, missing, extra = recall_and_precision(got, decl.entities)
    assert len(decl.entities) > 300
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    wrong = []
    for key, names in got.items():
        if key not in decl.entities:
            continue
        want, exact = decl.entities[key]
        if any((q != want) if exact else not q.startswith(want) for q in names):
            wrong.append((key, names, want))
    assert not wrong[:5]


def test_no_name_is_declared_in_two_crates(tmp_path_factory):
    g, _, crates, decl = oracle(tmp_path_factory, "serde")
    crates_of = {}
    for r in rows(g, "MATCH (n) WHERE n.file_path ENDS WITH '.rs' AND n.qualified_name IS NOT NULL "
                     "RETURN n.qualified_name AS q, n.file_path AS f"):
        crates_of.setdefault(SUFFIX.sub("", r["q"]), set()).add(decl.crate_of.get(r["f"]))
    assert len(crates_of) > 1000
    assert not {q: c for q, c in crates_of.items() if len(c) > 1}
    # Names carry neither the checkout folder nor a member's folders.
    assert not [q for q in crates_of if CHECKOUT in q or "::src" in q or "crates::" in q][:5]
    # Every name starts with its own crate's, and no module is `crate`.
    assert not [q for q, c in crates_of.items() if not q.startswith(next(iter(c)) + "::")][:5]
    modules = {r["m"] for r in rows(g, "MATCH (m:Module) WHERE m.language = 'rust' RETURN m.qualified_name AS m")}
    assert modules and not {m for m in modules if m.split("::")[0] not in crates.names}


@pytest.mark.parametrize("name", RUST_PROJECTS)
def test_uses_of_project_modules_reach_their_crate(tmp_path_factory, name):
    """Every `use crate::...` and `use <member crate>::...` naming a project
    module has its IMPORTS edge to the longest such module, in the crate the
    path names (a file's own for `crate::`); no IMPORTS edge reaches a crate
    the file's `use` items do not name."""
    g, _, crates, decl = oracle(tmp_path_factory, name)
    modules = set()
    for m in decl.module_of.values():
        parts = m.split("::")
        modules |= {"::".join(parts[:k]) for k in range(1, len(parts) + 1)}
    got = {(r["f"], r["m"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) WHERE f.language = 'rust' RETURN f.path AS f, m.qualified_name AS m")}
    want, named = set(), {}
    for rel, uses in decl.uses.items():
        own = decl.crate_of[rel]
        for path in uses:
            head = path.split("::")[0]
            if head == "crate":
                path = own + path[len("crate"):]
            elif head not in crates.names:
                continue
            named.setdefault(rel, set()).add(path.split("::")[0])
            parts = path.split("::")
            prefixes = ["::".join(parts[:k]) for k in range(len(parts), 0, -1)]
            target = next((p for p in prefixes if p in modules), None)
            if target is not None:
                want.add((rel, target))
    assert len(want) > (50 if crates.several else 20)
    assert not sorted(want - got)[:10]
    if crates.several:
        assert {t.split("::")[0] for _, t in want} >= {"serde", "serde_core", "serde_derive"}
        outside = [(f, m) for f, m in got if f in decl.crate_of and m.split("::")[0] != decl.crate_of[f]
                   and m.split("::")[0] not in named.get(f, set())]
        assert not outside[:10]
        files = rows(g, "MATCH (a:File)-[:IMPORTS]->(b:File) RETURN a.path AS a, b.path AS b")
        crossing = [(r["a"], r["b"]) for r in files if r["a"] in decl.crate_of and r["b"] in decl.crate_of
                    and decl.crate_of[r["a"]] != decl.crate_of[r["b"]]
                    and decl.crate_of[r["b"]] not in named.get(r["a"], set())]
        assert files and not crossing[:10]


@pytest.mark.parametrize("name", RUST_PROJECTS)
def test_no_call_from_outside_the_tests_reaches_test_code(tmp_path_factory, name):
    g, _, _, decl = oracle(tmp_path_factory, name)
    calls = rows(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.file_path AS af, a.line_number AS al, "
                    "b.file_path AS bf, b.line_number AS bl, a.is_test AS at")
    assert len(calls) > 200
    wrong = [c for c in calls if (c["bf"], c["bl"]) in decl.test_code and (c["af"], c["al"]) not in decl.tests
             and not c["at"]]
    assert not wrong[:10]


def test_calls_between_crates_follow_the_dependencies(tmp_path_factory):
    """A call from one crate into another goes along a dependency Cargo.toml
    declares (a development one for test code): serde_core, which depends
    on no member, calls into neither serde nor serde_derive."""
    g, _, crates, decl = oracle(tmp_path_factory, "serde")
    calls = rows(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.file_path AS af, a.line_number AS al, "
                    "b.file_path AS bf, a.qualified_name AS a, b.qualified_name AS b")
    crossing = [c for c in calls if c["af"] in decl.crate_of and c["bf"] in decl.crate_of
                and decl.crate_of[c["af"]] != decl.crate_of[c["bf"]]]
    assert crossing and {decl.crate_of[c["af"]] for c in crossing} == {"serde"}
    code, tests = crates.reach["serde"]
    assert not [(c["a"], c["b"]) for c in crossing
                if decl.crate_of[c["bf"]] not in (tests if (c["af"], c["al"]) in decl.tests else code)][:10]


HAND_CHECKED = {
    "serde": {
        "entities": [("Trait", "serde_core::de::Visitor", "serde_core/src/de/mod.rs"),
                     ("Trait", "serde_core::ser::Serializer", "serde_core/src/ser/mod.rs"),
                     ("Function", "serde_core::de::Visitor::visit_bool", "serde_core/src/de/mod.rs"),
                     ("Struct", "serde_derive::internals::ast::Container", "serde_derive/src/internals/ast.rs"),
                     ("Function", "serde_derive::derive_serialize", "serde_derive/src/lib.rs")],
        "files": [("serde_derive_internals/lib.rs", "serde_derive_internals"), ("serde/src/lib.rs", "serde"),
                  ("serde_core/src/de/mod.rs", "serde_core::de"), ("serde_derive/src/de.rs", "serde_derive::de")],
        # `pub use serde_derive::{Deserialize, Serialize}` reaches the other member;
        # `use crate::internals::ast::...` in serde_derive stays in serde_derive.
        "imports": [("serde/src/lib.rs", "serde_derive"), ("serde_derive/src/bound.rs", "serde_derive::internals::ast")],
        "no_imports": [("serde_derive/src/bound.rs", "serde_core")],
        "calls": [("serde_derive::derive_serialize", "serde_derive::ser::expand_derive_serialize"),
                  ("serde_derive::derive_deserialize", "serde_derive::de::expand_derive_deserialize")],
    },
    "json": {
        "entities": [("Enum", "crate::value::Value", "src/value/mod.rs"), ("Struct", "crate::de::Deserializer", "src/de.rs"),
                     ("Function", "crate::de::from_str", "src/de.rs")],
        "files": [("src/lib.rs", "crate"), ("src/value/mod.rs", "crate::value")],
        "imports": [("src/value/mod.rs", "crate::error")],
        "no_imports": [],
        "calls": [("crate::de::from_str", "crate::de::from_trait")],
    },
}


@pytest.mark.parametrize("name", list(HAND_CHECKED))
def test_hand_checked_entities_and_edges(tmp_path_factory, name):
    g, _, _, _ = oracle(tmp_path_factory, name)
    case = HAND_CHECKED[name]
    for label, q, f in case["entities"]:
        found = g.cypher(f"MATCH (n:{label}) WHERE n.qualified_name = $q RETURN n.file_path AS f", params={"q": q})
        assert found.to_list() == [{"f": f}], q
    modules = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")}
    for f, m in case["files"]:
        assert modules.get(f) == m
    imports = {(r["f"], r["m"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")}
    assert set(case["imports"]) <= imports
    assert not [(f, m) for f, crate in case["no_imports"] for g_f, m in imports if g_f == f and m.startswith(crate)]
    calls = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in rows(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    assert set(case["calls"]) <= calls
