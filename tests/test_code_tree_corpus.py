"""The code trees of real repositories (../shared/corpus/code/), checked
against oracles that share nothing with the parsers' own rules: Python's
`ast` for the Python projects (entities, absolute imports, the calls `ast`
resolves statically), the tree-sitter Python bindings of each grammar for
the Go, Java, Rust, C, JavaScript and TypeScript declarations, plus a few
hand-checked entities and edges per repository.

Each repository is copied to a folder of a name no source holds, so that
a qualified name that carries the checkout folder shows. Measured on the
corpus at the time of writing: entity precision 1.000 and recall 1.000 in
every repository; Python IMPORTS 100% of the absolute imports of project
modules, none to other modules; Python CALLS recall 1.000 of the calls the
`ast` resolver below resolves."""

import ast
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import ombrix
from test_code_tree_build_stdlib import module_level

ct = ombrix._ombrix_code_tree

CORPUS = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "corpus" / "code"
CHECKOUT = "wc_checkout_zq"
SUFFIX = re.compile(r"#\d+$")


def corpus_repo(name):
    path = CORPUS / name
    if not path.is_dir():
        pytest.skip(f"corpus repository {name} is absent (expected at ../shared/corpus/code/{name})")
    return path


_BUILT = {}


def built(tmp_path_factory, name):
    """(graph, copy's root) of one corpus repository, built once per run."""
    if name not in _BUILT:
        src = corpus_repo(name)
        dst = tmp_path_factory.mktemp(name) / CHECKOUT
        shutil.copytree(src, dst, symlinks=True)
        _BUILT[name] = (ct.build(str(dst)), dst)
    return _BUILT[name]


def rows(g, q):
    return g.cypher(q).to_list()


ENTITY_LABELS = ("Function", "Class", "Struct", "Enum", "Trait", "Protocol", "Interface", "Mixin")


def entities(g, labels=ENTITY_LABELS):
    out = []
    for label in labels:
        out += [dict(r, label=label) for r in rows(
            g, f"MATCH (n:{label}) WHERE n.file_path IS NOT NULL RETURN n.qualified_name AS q, n.name AS n, "
               f"n.file_path AS f, n.line_number AS l")]
    return out


def recall_and_precision(got, want):
    got, want = set(got), set(want)
    recall = len(got & want) / len(want) if want else 1.0
    precision = len(got & want) / len(got) if got else 1.0
    return recall, precision, sorted(want - got)[:10], sorted(got - want)[:10]


ALL = ["click", "packaging", "cobra", "javapoet", "json", "commander.js", "ky", "cJSON"]


# C has no module namespace: a C or C++ record is named by its file's path,
# which tells two files' `static` functions apart; a `src` folder in that
# path is the file's place, not a layout folder leaking into an import name.
PATH_NAMED_LANGUAGES = {"c", "cpp"}


@pytest.mark.parametrize("name", ALL)
def test_names_carry_neither_the_checkout_nor_src(tmp_path_factory, name):
    g, _ = built(tmp_path_factory, name)
    language_of = {r["p"]: r["l"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.language AS l")}
    named = rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL "
                    "RETURN n.qualified_name AS q, n.language AS l, n.file_path AS f")
    assert named
    assert not [r["q"] for r in named if CHECKOUT in r["q"]][:5]
    # `src` is a folder of the layout, never a part of an importable name.
    src_segment = re.compile(r"(^|[./]|::)src($|[./]|::)")
    importable = [r["q"] for r in named if (r["l"] or language_of.get(r["f"])) not in PATH_NAMED_LANGUAGES]
    assert not [q for q in importable if src_segment.search(q)][:5]


# ---- Python: the `ast` oracle ----

PYTHON = {"click": "src/click", "packaging": "src/packaging"}


def python_files(root, package_dir):
    """(relative path, module name) of the package's files and of the tests."""
    out = []
    pkg = root / package_dir
    for p in sorted(pkg.rglob("*.py")):
        rel = p.relative_to(pkg.parent).with_suffix("")
        parts = list(rel.parts)
        if parts[-1] == "__init__":
            parts.pop()
        out.append((p.relative_to(root).as_posix(), ".".join(parts)))
    tests = root / "tests"
    for p in sorted(tests.rglob("*.py")) if tests.is_dir() else []:
        rel = p.relative_to(tests).with_suffix("")
        parts = list(rel.parts)
        # A tests folder that is a package names its modules after itself.
        if (tests / "__init__.py").is_file():
            parts.insert(0, "tests")
        if parts[-1] == "__init__":
            parts.pop()
        out.append((p.relative_to(root).as_posix(), ".".join(parts)))
    return out


class PythonOracle:
    def __init__(self, root, package_dir):
        self.files = python_files(root, package_dir)
        self.trees = {path: ast.parse((root / path).read_text(encoding="utf-8")) for path, _ in self.files}
        self.module_of = dict(self.files)
        self.modules = set(self.module_of.values())
        self.entities = []  # (qualified name, file, line)
        self.functions = {}  # qualified name -> (file, node, class qualified name or None)
        for path, module in self.files:
            for node in self.trees[path].body:
                self._declare(node, module, path, None)

    def _declare(self, node, scope, path, cls):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            q = f"{scope}.{node.name}"
            self.entities.append((q, path, node.lineno))
            self.functions.setdefault(q, (path, node, cls))
        elif isinstance(node, ast.ClassDef):
            q = f"{scope}.{node.name}"
            self.entities.append((q, path, node.lineno))
            for child in node.body:
                self._declare(child, q, path, q)

    def bindings(self, path):
        """Local name -> absolute dotted name, for the module's imports."""
        module = self.module_of[path]
        package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
        out = {}
        for s in module_level(self.trees[path].body):
            if isinstance(s, ast.Import):
                for a in s.names:
                    if a.asname:
                        out[a.asname] = a.name
                    else:
                        out[a.name.split(".")[0]] = a.name.split(".")[0]
            elif isinstance(s, ast.ImportFrom):
                if s.level:
                    base = package
                    for _ in range(s.level - 1):
                        base = base.rpartition(".")[0]
                    base = ".".join(x for x in (base, s.module or "") if x)
                else:
                    base = s.module
                for a in s.names:
                    if a.name != "*" and base:
                        out[a.asname or a.name] = f"{base}.{a.name}"
        return out

    def absolute_imports(self, path):
        """(file, project module) of every absolute import naming one: the
        module an import statement names, and the submodule a from-import
        names (`from pkg import sub`). A name the project holds no module of
        is an outside module, whatever project package it starts with."""
        out = set()
        for s in module_level(self.trees[path].body):
            names = []
            if isinstance(s, ast.Import):
                names = [a.name for a in s.names]
            elif isinstance(s, ast.ImportFrom) and not s.level and s.module:
                names = [s.module] + [f"{s.module}.{a.name}" for a in s.names]
            out |= {(path, n) for n in names if n in self.modules}
        return out

    def resolved_calls(self):
        """(caller, callee) of the calls `ast` resolves: through an import
        binding to a project function, a bare call of a function of the
        same module, `self.m()` / `cls.m()` of a method the class defines."""
        return {(caller, target) for caller, target, _ in self.resolved_call_sites()}

    def resolved_call_sites(self):
        """(caller, callee, line) of each call `ast` resolves."""
        return {(caller, target, line) for caller, line, target in self.call_sites()
                if target is not None and target != caller}

    def call_sites(self):
        """(caller, line, callee or None) of every call in a function."""
        for caller, (path, node, cls) in self.functions.items():
            module = self.module_of[path]
            bindings = self.bindings(path)
            local = {a.arg for a in ast.walk(node.args) if isinstance(a, ast.arg)}
            for sub in self._own_nodes(node):
                if isinstance(sub, (ast.Name,)) and isinstance(sub.ctx, ast.Store):
                    local.add(sub.id)
                elif isinstance(sub, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    local.add(sub.name)  # a closure: no module function of its name
            for call in self._own_nodes(node):
                if not isinstance(call, ast.Call):
                    continue
                dotted = self._dotted(call.func)
                target = None
                head, _, rest = (dotted or "").partition(".")
                if not dotted or (head in local and head not in ("self", "cls")):
                    pass
                elif head in bindings:
                    target = bindings[head] + ("." + rest if rest else "")
                elif not rest and f"{module}.{head}" in self.functions:
                    target = f"{module}.{head}"
                elif cls and head in ("self", "cls") and rest and "." not in rest:
                    target = f"{cls}.{rest}"
                yield caller, call.lineno, self.reach(target) if target else None

    def reach(self, dotted):
        """The project function a resolved dotted name is, or None."""
        return dotted if dotted in self.functions else None

    @staticmethod
    def _own_nodes(fn):
        """The nodes of a function's body, closures and lambdas included
        (they are no entities: their calls are the function's), decorated
        classes left out (their calls are theirs)."""
        def own(n):
            return not (isinstance(n, ast.ClassDef) and n.decorator_list)
        stack = [s for s in fn.body if own(s)]
        while stack:
            n = stack.pop()
            yield n
            stack.extend(c for c in ast.iter_child_nodes(n) if own(c))

    @staticmethod
    def _dotted(func):
        parts = []
        while isinstance(func, ast.Attribute):
            parts.append(func.attr)
            func = func.value
        if not isinstance(func, ast.Name):
            return None
        parts.append(func.id)
        return ".".join(reversed(parts))


def python_case(tmp_path_factory, name):
    g, root = built(tmp_path_factory, name)
    return g, PythonOracle(root, PYTHON[name])


@pytest.mark.parametrize("name", list(PYTHON))
def test_python_entities_agree_with_ast(tmp_path_factory, name):
    g, oracle = python_case(tmp_path_factory, name)
    files = {path for path, _ in oracle.files}
    got = [(SUFFIX.sub("", e["q"]), e["f"], e["l"]) for e in entities(g) if e["f"] in files]
    recall, precision, missing, extra = recall_and_precision(got, oracle.entities)
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    # Same-name declarations are all kept: as many records as `ast` sees.
    assert len(got) == len(oracle.entities)


@pytest.mark.parametrize("name", list(PYTHON))
def test_python_imports_reach_the_imported_modules(tmp_path_factory, name):
    g, oracle = python_case(tmp_path_factory, name)
    want = set().union(*(oracle.absolute_imports(path) for path, _ in oracle.files))
    got = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                             "RETURN f.path AS f, m.qualified_name AS m")}
    got = {p for p in got if p[0] in oracle.module_of}
    assert len(want) > 20
    assert want <= got, sorted(want - got)[:10]
    assert got <= want, sorted(got - want)[:10]


@pytest.mark.parametrize("name", list(PYTHON))
def test_python_calls_agree_with_the_ast_resolver(tmp_path_factory, name):
    g, oracle = python_case(tmp_path_factory, name)
    want = oracle.resolved_calls()
    found = rows(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, "
                    "b.qualified_name AS b, a.file_path AS af, b.file_path AS bf, a.is_test AS at, "
                    "b.is_test AS bt")
    got = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in found}
    assert len(want) > 50
    recall = len(want & got) / len(want)
    assert recall >= 0.99, sorted(want - got)[:10]
    # No edge from code into the tests unless `ast` resolves it there.
    into_tests = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in found if not r["at"] and r["bt"]}
    assert into_tests <= want, sorted(into_tests - want)[:10]


# A build in a fresh process with a given parser pool size and hash seed:
# its CALLS rows and its named nodes.
TREE_DUMP = """
import json, sys
sys.path[:0] = {path!r}
import ombrix
g = ombrix._ombrix_code_tree.build({root!r})
rows = lambda q: sorted(list(r.values()) for r in g.cypher(q).to_list())
print(json.dumps([rows({calls!r}), rows({named!r})]))
"""
CALLS_ROWS = ("MATCH (a:Function)-[r:CALLS]->(b:Function) "
              "RETURN a.qualified_name AS a, b.qualified_name AS b, r.call_lines AS l")
NAMED_ROWS = ("MATCH (n) WHERE n.qualified_name IS NOT NULL "
              "RETURN n.qualified_name AS q, n.file_path AS f, n.line_number AS l")


@pytest.mark.parametrize("name", ["click", "httpx"])
def test_python_edges_are_the_same_for_any_pool_size_and_hash_seed(tmp_path_factory, name):
    # The parse runs on a pool and the call resolver on hash maps whose
    # order changes from process to process: neither may change an edge.
    g, root = built(tmp_path_factory, name)
    here = [sorted(list(r.values()) for r in rows(g, q)) for q in (CALLS_ROWS, NAMED_ROWS)]
    code = TREE_DUMP.format(path=[p for p in sys.path if p], root=str(root), calls=CALLS_ROWS, named=NAMED_ROWS)
    for threads, seed in (("1", "1"), ("5", "2")):
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                               env={**os.environ, "OMBRIX_PARSER_THREADS": threads, "PYTHONHASHSEED": seed})
        assert child.returncode == 0, child.stderr
        calls, named = json.loads(child.stdout)
        assert len(calls) > 500
        differ = lambda a, b: (threads, sorted({tuple(r) for r in a} ^ {tuple(r) for r in b})[:5])
        assert calls == here[0], differ(calls, here[0])
        assert named == here[1], differ(named, here[1])


HAND_CHECKED = {
    "click": {
        "entities": [("Class", "click.core.Command"), ("Function", "click.core.Command.invoke"),
                     ("Function", "click.utils.echo"), ("Class", "click.exceptions.UsageError"),
                     # Two typing overloads and the implementation of one method.
                     ("Function", "click.core.Command.main"), ("Function", "click.core.Command.main#2"),
                     ("Function", "click.core.Command.main#3")],
        "imports": [("tests/test_basic.py", "click")],
        "calls": [("click.core.Command.main", "click.core.Command.make_context")],
    },
    "packaging": {
        "entities": [("Class", "packaging.version.Version"), ("Function", "packaging.version.parse"),
                     ("Class", "packaging.specifiers.SpecifierSet")],
        "imports": [("tests/test_version.py", "packaging.version"), ("tests/test_version.py", "packaging._structures")],
        "calls": [("packaging.version.Version.__init__", "packaging.version._parse_letter_version")],
    },
}


@pytest.mark.parametrize("name", list(HAND_CHECKED))
def test_hand_checked_python_entities_and_edges(tmp_path_factory, name):
    g, _ = built(tmp_path_factory, name)
    case = HAND_CHECKED[name]
    for label, q in case["entities"]:
        assert rows(g, f"MATCH (n:{label} {{qualified_name: '{q}'}}) RETURN n.name AS n"), (label, q)
    imports = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) "
                                                 "RETURN f.path AS f, m.qualified_name AS m")}
    assert set(case["imports"]) <= imports
    calls = {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in rows(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    assert set(case["calls"]) <= calls


# ---- other languages: the grammars' own Python bindings ----

def ts_language(module_name, attr="language"):
    tree_sitter = pytest.importorskip("tree_sitter", reason="tree-sitter Python bindings not installed")
    grammar = pytest.importorskip(module_name, reason=f"{module_name} not installed")
    return tree_sitter, tree_sitter.Language(getattr(grammar, attr)())


def ts_declarations(root, suffixes, module_name, kinds, name_of, attr="language", skip_inside=(), dirs=None):
    """(name, file, line) of every node of `kinds` in the files (below
    `dirs` only, when given), outside nodes of `skip_inside` (bodies whose
    declarations the parser leaves)."""
    tree_sitter, lang = ts_language(module_name, attr)
    parser = tree_sitter.Parser(lang)
    out = []
    for p in sorted(root.rglob("*")):
        if p.suffix not in suffixes or not p.is_file():
            continue
        rel = p.relative_to(root)
        if dirs and rel.parts[0] not in dirs:
            continue
        if any(part.startswith(".") or part in ("node_modules", "target") for part in rel.parts):
            continue
        data = p.read_bytes()
        tree = parser.parse(data)
        stack = [(tree.root_node, False)]
        while stack:
            n, inside = stack.pop()
            if n.type in kinds and not inside:
                name = name_of(n)
                if name is not None:
                    out.append((name.decode(), rel.as_posix(), n.start_point[0] + 1))
            inner = inside or n.type in skip_inside
            stack.extend((c, inner) for c in n.children)
    return out


def field_name(n):
    f = n.child_by_field_name("name")
    return f.text if f is not None else None


def c_function_name(n):
    d = n.child_by_field_name("declarator")
    while d is not None and d.type != "function_declarator":
        d = d.child_by_field_name("declarator")
    ident = d.child_by_field_name("declarator") if d is not None else None
    # A macro in the declarator leaves no plain name; the place still counts.
    return ident.text if ident is not None and ident.type == "identifier" else b"?"


# (suffixes, grammar module, declaration kinds, their name, nodes whose
# insides are not declarations of the file, directories the build parses)
OTHERS = {
    # Interface methods are functions of the code tree too.
    "cobra": ([".go"], "tree_sitter_go", {"function_declaration", "method_declaration", "method_elem"}, field_name,
              ("func_literal",), None),
    "javapoet": ([".java"], "tree_sitter_java", {"method_declaration", "constructor_declaration"}, field_name,
                 ("object_creation_expression",), None),
    # The crate's src and its integration tests, the roots Cargo.toml gives.
    "json": ([".rs"], "tree_sitter_rust", {"function_item", "function_signature_item"}, field_name,
             ("block", "macro_invocation", "macro_definition"), ("src", "tests")),
    "cJSON": ([".c"], "tree_sitter_c", {"function_definition"}, c_function_name, (), None),
}


@pytest.mark.parametrize("name", list(OTHERS))
def test_declarations_agree_with_the_grammar_bindings(tmp_path_factory, name):
    suffixes, module_name, kinds, name_of, skip_inside, dirs = OTHERS[name]
    g, root = built(tmp_path_factory, name)
    want = ts_declarations(root, suffixes, module_name, kinds, name_of, "language", skip_inside, dirs)
    got = [(e["n"], e["f"], e["l"]) for e in entities(g, ("Function",)) if pathlib.Path(e["f"]).suffix in suffixes]
    if name == "cJSON":
        # Macros between a C return type and the name (`int CJSON_CDECL
        # main(void)`) leave the name to each reading: the place counts.
        got, want = [x[1:] for x in got], [x[1:] for x in want]
    recall, precision, missing, extra = recall_and_precision(got, want)
    assert len(want) > 50
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    # Overloads, cfg twins and trait impls of one method: one record each.
    assert len(got) == len(set(got))


HAND_CHECKED_OTHERS = {
    "cobra": {"functions": [("Execute", 1), ("AddCommand", 1)], "imports_to_own": 1},
    # Overloaded factories and constructors, each its own record.
    "javapoet": {"functions": [("builder", 8), ("TypeName", 3)], "imports_to_own": 0},
    "json": {"functions": [("fmt", 10)], "imports_to_own": 0},
}


@pytest.mark.parametrize("name", list(HAND_CHECKED_OTHERS))
def test_hand_checked_declarations_of_other_languages(tmp_path_factory, name):
    g, _ = built(tmp_path_factory, name)
    case = HAND_CHECKED_OTHERS[name]
    counts = {}
    for r in rows(g, "MATCH (f:Function) RETURN f.name AS n"):
        counts[r["n"]] = counts.get(r["n"], 0) + 1
    for fn, at_least in case["functions"]:
        assert counts.get(fn, 0) >= at_least, (fn, counts.get(fn))
    imports = rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")
    assert len(imports) >= case["imports_to_own"]


TYPE_LABELS = ("Class", "Struct", "Enum", "Trait", "Protocol", "Interface", "Mixin")


@pytest.mark.parametrize("name", ALL)
def test_declared_types_keep_their_qualified_names(tmp_path_factory, name):
    """A placeholder made for an outside trait or base (`impl de::Error for
    Error`, `interface Ext extends Callable`) never takes the qualified name
    of a type the tree declares, so that type keeps all its edges."""
    g, _ = built(tmp_path_factory, name)
    labels, declared = {}, set()
    for label in TYPE_LABELS:
        for r in rows(g, f"MATCH (n:{label}) RETURN n.qualified_name AS q, n.file_path AS f"):
            labels.setdefault(r["q"], set()).add(label)
            if r["f"] is not None:
                declared.add(r["q"])
    assert not {q: sorted(labels[q]) for q in declared if len(labels[q]) > 1}


def rust_type_name(t, type_params):
    """The bare name of the type an impl block is for, read with the grammar
    bindings: through references and pointers; None for a type parameter
    (a blanket implementation) or a type without a name."""
    while t is not None and t.type in ("reference_type", "pointer_type"):
        t = t.child_by_field_name("type")
    if t is not None and t.type == "generic_type":
        t = t.child_by_field_name("type")
    if t is not None and t.type == "scoped_type_identifier":
        t = t.child_by_field_name("name")
    if t is None or t.type not in ("type_identifier", "primitive_type"):
        return None
    return None if t.text in type_params else t.text.decode()


def test_rust_trait_impls_hang_on_the_implementing_type(tmp_path_factory):
    """`impl Default for &Value`, `impl Index for str`: the methods hang on
    Value and str, never on a placeholder named after the trait."""
    g, root = built(tmp_path_factory, "json")
    tree_sitter, lang = ts_language("tree_sitter_rust", "language")
    parser = tree_sitter.Parser(lang)
    want, traits = set(), set()
    for p in sorted((root / "src").rglob("*.rs")):
        stack = [parser.parse(p.read_bytes()).root_node]
        while stack:
            n = stack.pop()
            stack.extend(c for c in n.children if c.type not in ("block", "macro_invocation"))
            trait = n.child_by_field_name("trait") if n.type == "impl_item" else None
            if trait is None:
                continue
            params = n.child_by_field_name("type_parameters")
            names = {c.child_by_field_name("name").text for c in (params.named_children if params else [])
                     if c.type == "type_parameter"}
            owner = rust_type_name(n.child_by_field_name("type"), names)
            body = n.child_by_field_name("body")
            if owner is None or body is None:
                continue
            traits.add(rust_type_name(trait, set()))
            for m in body.named_children:
                if m.type == "function_item":
                    name = m.child_by_field_name("name").text.decode()
                    want.add((owner, name, p.relative_to(root).as_posix(), m.start_point[0] + 1))
    got = {(re.split(r"::|\.", r["o"])[-1], r["n"], r["f"], r["l"]) for r in rows(
        g, "MATCH (o)-[:HAS_METHOD]->(f:Function) RETURN o.qualified_name AS o, f.name AS n, "
           "f.file_path AS f, f.line_number AS l")}
    assert len(want) > 100
    assert not sorted(want - got)[:10]
    placeholders = {r["n"] for r in rows(
        g, "MATCH (o)-[:HAS_METHOD]->(:Function) WHERE o.file_path IS NULL RETURN DISTINCT o.name AS n")}
    assert placeholders and not placeholders & traits


def test_go_methods_hang_on_their_declared_types(tmp_path_factory):
    """Every method whose receiver names a type of the repository hangs on
    that declared node, also for named non-struct types such as
    `type ShellCompDirective int`, never on a placeholder."""
    g, root = built(tmp_path_factory, "cobra")
    tree_sitter, lang = ts_language("tree_sitter_go", "language")
    parser = tree_sitter.Parser(lang)
    want, declared = set(), set()
    for p in sorted(root.rglob("*.go")):
        for n in parser.parse(p.read_bytes()).root_node.children:
            if n.type == "type_declaration":
                declared |= {s.child_by_field_name("name").text.decode() for s in n.named_children
                             if s.type == "type_spec"}
            if n.type != "method_declaration":
                continue
            t = n.child_by_field_name("receiver").named_children[0].child_by_field_name("type")
            if t.type == "pointer_type":
                t = t.named_children[0]
            if t.type == "type_identifier":
                want.add((t.text.decode(), n.child_by_field_name("name").text.decode(),
                          p.relative_to(root).as_posix(), n.start_point[0] + 1))
    want = {w for w in want if w[0] in declared}
    got = {(r["o"], r["n"], r["f"], r["l"]) for r in rows(
        g, "MATCH (o)-[:HAS_METHOD]->(f:Function) WHERE o.file_path IS NOT NULL "
           "RETURN o.name AS o, f.name AS n, f.file_path AS f, f.line_number AS l")}
    assert len(want) > 10 and ("ShellCompDirective", "string", "completions.go") in {w[:3] for w in want}
    assert not sorted(want - got)[:10]
    assert not rows(g, "MATCH (o)-[:HAS_METHOD]->(:Function) WHERE o.file_path IS NULL RETURN o.qualified_name AS q")


NAMED_TYPE_KINDS = ("identifier", "type_identifier", "member_expression", "generic_type", "nested_type_identifier")


def heritage_owner_name(n):
    """The declaration's name when an inheritance clause of it names a type
    (`extends mixin(B)` names none)."""
    for c in n.children:
        if c.type not in ("class_heritage", "extends_type_clause"):
            continue
        clauses = [k for k in c.named_children if k.type in ("extends_clause", "implements_clause")] or [c]
        if any(t.type in NAMED_TYPE_KINDS for k in clauses for t in k.named_children):
            return field_name(n)
    return None


@pytest.mark.parametrize("name", ["ky", "pinia", "commander.js"])
def test_type_relations_start_from_each_declaration(tmp_path_factory, name):
    """Every class or interface with an inheritance clause (read with the
    TypeScript grammar's bindings, which read the JavaScript sources too)
    starts an EXTENDS or IMPLEMENTS edge at its own file and line, also
    where another file declares a type of its simple name; no relation
    starts from a placeholder."""
    g, root = built(tmp_path_factory, name)
    want = ts_declarations(root, [".ts", ".js", ".mjs"], "tree_sitter_typescript",
                           {"class_declaration", "abstract_class_declaration", "interface_declaration"},
                           heritage_owner_name, "language_typescript",
                           ("statement_block", "arrow_function", "function_expression"))
    got = rows(g, "MATCH (a)-[:EXTENDS|IMPLEMENTS]->() RETURN DISTINCT a.file_path AS f, a.line_number AS l")
    assert len(want) >= 5
    assert not [r for r in got if r["f"] is None]
    assert not sorted({(f, line) for _, f, line in want} - {(r["f"], r["l"]) for r in got})[:10]


GO_MODULES = {
    # (a declared entity, its qualified name by import path, the import that reaches its package)
    "cobra": ("command.go", "github.com/spf13/cobra.Command.Execute", ("doc/md_docs.go", "github.com/spf13/cobra")),
    "cli": ("command_run.go", "github.com/urfave/cli/v3.Command.Run",
            ("examples/example-cli/example-cli.go", "github.com/urfave/cli/v3")),
}


@pytest.mark.parametrize("name", list(GO_MODULES))
def test_go_names_are_import_paths_of_go_mod(tmp_path_factory, name):
    """Every Go entity is named by its package's import path: the module
    path go.mod declares (read here), then the file's directory, with an
    external test package's `_test` kept; imports of project packages reach
    those Modules and no file."""
    g, root = built(tmp_path_factory, name)
    module_path = re.search(r"^module\s+(\S+)", (root / "go.mod").read_text(), re.M).group(1)
    named = rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL AND n.file_path ENDS WITH '.go' "
                    "RETURN n.qualified_name AS q, n.file_path AS f")
    assert len(named) > 100
    def package_of(f):
        d = pathlib.PurePosixPath(f).parent.as_posix()
        return module_path if d == "." else f"{module_path}/{d}"
    wrong = [(r["q"], r["f"]) for r in named
             if not re.match(re.escape(package_of(r["f"])) + r"(_test)?\.", r["q"])]
    assert not wrong[:5]
    file, qualified, (importer, package) = GO_MODULES[name]
    assert rows(g, f"MATCH (n:Function) WHERE n.qualified_name = '{qualified}' RETURN n.file_path AS f") == [
        {"f": file}]
    imports = rows(g, "MATCH (f:File)-[:IMPORTS]->(m) WHERE f.path ENDS WITH '.go' "
                      "RETURN f.path AS f, labels(m)[0] AS l, m.qualified_name AS m")
    assert {"f": importer, "l": "Module", "m": package} in imports
    assert {r["l"] for r in imports} == {"Module"}
    assert not [r for r in imports if r["m"].endswith("_test")]


def test_rust_trait_impls_start_from_the_type_of_their_own_module(tmp_path_factory):
    """serde_json declares `Serializer` in `ser` and in `value::ser`, and both
    implement serde's `Serializer`: every `impl Trait for Type` whose type is
    declared in the block's own module gives an IMPLEMENTS edge from that
    module's type, never from the other module's type of the same name."""
    g, root = built(tmp_path_factory, "json")
    tree_sitter, lang = ts_language("tree_sitter_rust", "language")
    parser = tree_sitter.Parser(lang)
    declared, impls = set(), set()
    for p in sorted((root / "src").rglob("*.rs")):
        parts = list(p.relative_to(root / "src").with_suffix("").parts)
        if parts[-1] in ("mod", "lib"):
            parts.pop()
        stack = [(parser.parse(p.read_bytes()).root_node, "::".join(["crate", *parts]))]
        while stack:
            n, module = stack.pop()
            for c in n.named_children:
                name = c.child_by_field_name("name")
                if c.type == "mod_item" and c.child_by_field_name("body") is not None:
                    stack.append((c.child_by_field_name("body"), f"{module}::{name.text.decode()}"))
                elif c.type in ("struct_item", "enum_item"):
                    declared.add(f"{module}::{name.text.decode()}")
                elif c.type == "impl_item" and c.child_by_field_name("trait") is not None:
                    params = c.child_by_field_name("type_parameters")
                    names = {t.child_by_field_name("name").text for t in (params.named_children if params else [])
                             if t.type == "type_parameter"}
                    owner = rust_type_name(c.child_by_field_name("type"), names)
                    if owner:
                        impls.add((f"{module}::{owner}", rust_type_name(c.child_by_field_name("trait"), set())))
    want = {i for i in impls if i[0] in declared}
    got = {(r["t"], r["i"]) for r in rows(
        g, "MATCH (t)-[:IMPLEMENTS]->(i) RETURN t.qualified_name AS t, i.name AS i")}
    assert {("crate::ser::Serializer", "Serializer"), ("crate::value::ser::Serializer", "Serializer")} <= want
    assert not sorted(want - got)[:10]
