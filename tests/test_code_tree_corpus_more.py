"""The code trees of a C++ library of headers and sources (CLI11) and of a
Go module with a versioned module path and subpackages (urfave/cli), checked
against the tree-sitter grammars' own Python bindings and against the build
files the test reads itself; plus hand-checked call sites in C++, Go, Java
and TypeScript: a method called on a receiver of a known type reaches that
type's method, a receiver of unknown type calling a name several classes
share reaches none of them."""

import ast
import pathlib
import re

import pytest

from test_code_tree_corpus import CHECKOUT, PYTHON, SUFFIX, PythonOracle, built, entities, field_name, \
    recall_and_precision, rows, ts_declarations, ts_language


def calls(g):
    return {(SUFFIX.sub("", r["a"]), SUFFIX.sub("", r["b"])) for r in rows(
        g, "MATCH (a)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")}


# ---- C++: CLI11 ----

CPP_SUFFIXES = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx", ".h"}


def cpp_files(g):
    return {r["p"] for r in rows(g, "MATCH (f:File) WHERE f.language = 'cpp' RETURN f.path AS p")}


DIRECTIVE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)(\()?(.*)$")
# What an attribute-like macro expands to: nothing, a specifier, an attribute
# or a pragma.
DECORATION = re.compile(r"^(|inline|static|constexpr|\[\[.*\]\]|(__attribute__|__declspec|_Pragma|__pragma)\s*\(.*\))$")


def cpp_project_macros(root, files):
    """The project's macros a preprocessor expands away from around its
    declarations, read from its own `#define` lines: (object-like macros
    every definition of which expands to a decoration, all function-like
    macros, those of them whose every expansion is a decoration such as
    `[[deprecated(reason)]]`). A function-like macro invoked on a line of its
    own stands for members it generates."""
    values = {}
    for f in files:
        for line in (root / f).read_text(errors="replace").splitlines():
            m = DIRECTIVE.match(line)
            if m:
                values.setdefault((m.group(1), bool(m.group(2))), []).append(
                    m.group(3).split(")", 1)[1].strip().rstrip("\\").strip() if m.group(2) else m.group(3).strip())
    plain = {n for (n, fn), vs in values.items() if not fn and all(DECORATION.match(v) for v in vs)}
    functions = {n for (n, fn), _ in values.items() if fn}
    decorating = {n for (n, fn), vs in values.items() if fn and all(DECORATION.match(v) and v for v in vs)}
    return plain, functions, decorating


def cpp_preprocessed(text, macros):
    """The text with the project's decorating macros blanked as a
    preprocessor would expand them away (byte offsets and lines kept); the
    directives themselves stay."""
    plain, functions, decorating = macros
    out = []
    in_directive = False
    for line in text.splitlines(keepends=True):
        directive = in_directive or line.lstrip().startswith("#")
        in_directive = directive and line.rstrip("\r\n").endswith("\\")
        if directive:
            out.append(line)
            continue
        line = re.sub(r"\b(%s)\b" % "|".join(map(re.escape, plain)) if plain else r"(?!)",
                      lambda m: " " * len(m.group(0)), line)
        line = re.sub(r"\b(%s)\s*\([^()]*(\([^()]*\)[^()]*)*\)" % "|".join(map(re.escape, decorating))
                      if decorating else r"(?!)", lambda m: " " * len(m.group(0)), line)
        m = re.match(r"^\s*([A-Za-z_]\w*)\s*\(.*\)\s*$", line)
        if m and m.group(1) in functions:
            line = re.sub(r"\S", " ", line)
        out.append(line)
    return "".join(out)


def cpp_function_places(root, files):
    """(file, line) of every function definition the C++ grammar reads in
    the files, as a preprocessor leaves them of the project's decorating
    macros: a definition whose declarator declares a function, outside code
    blocks (a lambda, or a local class in a block, is no definition)."""
    tree_sitter, lang = ts_language("tree_sitter_cpp")
    parser = tree_sitter.Parser(lang)
    macros = cpp_project_macros(root, files)
    out = set()
    for f in sorted(files):
        text = cpp_preprocessed((root / f).read_bytes().decode("utf-8"), macros).encode("utf-8")
        stack = [parser.parse(text).root_node]
        while stack:
            n = stack.pop()
            if n.type == "function_definition":
                declarator = n.child_by_field_name("declarator")
                while declarator is not None and declarator.type != "function_declarator":
                    inner = declarator.child_by_field_name("declarator")
                    if inner is None and declarator.type in ("reference_declarator", "parenthesized_declarator"):
                        inner = declarator.named_children[-1] if declarator.named_children else None
                    declarator = inner
                if declarator is not None:
                    out.add((f, n.start_point[0] + 1))
                continue
            if n.type != "compound_statement":
                stack.extend(n.children)
    return out


def test_cpp_headers_and_sources_are_cpp(tmp_path_factory):
    g, root = built(tmp_path_factory, "CLI11")
    on_disk = {p.relative_to(root).as_posix() for p in root.rglob("*") if p.suffix in CPP_SUFFIXES}
    on_disk = {p for p in on_disk if not p.startswith(("single-include/", "subprojects/"))}
    languages = {r["p"]: r["l"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.language AS l")}
    headers = sorted(p for p in on_disk if p.startswith("include/CLI/"))
    assert len(headers) > 20
    assert {languages.get(h) for h in headers} == {"cpp"}


def test_cpp_function_definitions_agree_with_the_grammar_bindings(tmp_path_factory):
    """Every function definition the grammar reads (once the project's
    decorating macros are expanded away) is a Function at its file and line,
    and no Function lies elsewhere but the declarations the project holds no
    definition of, which are marked as declarations."""
    g, root = built(tmp_path_factory, "CLI11")
    files = cpp_files(g)
    want = cpp_function_places(root, files)
    functions = rows(g, "MATCH (n:Function) WHERE n.file_path IS NOT NULL RETURN n.qualified_name AS q, "
                        "n.file_path AS f, n.line_number AS l, n.is_declaration AS d")
    got = [(r["f"], r["l"]) for r in functions if r["f"] in files and not r["d"]]
    recall, precision, missing, extra = recall_and_precision(got, want)
    assert len(want) > 900
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    # A member declared in its class and defined in an implementation file
    # is one Function, at its definition, the class's method.
    declared = {r["q"] for r in functions if r["d"]}
    assert len(declared) < 20, sorted(declared)
    assert "CLI::App::add_option" not in declared


def test_cpp_class_definitions_agree_with_the_grammar_bindings(tmp_path_factory):
    """Every named class or struct with a body the grammar reads outside
    code and class bodies (nested types are not recorded) is a Class or
    Struct at its place; a forward declaration of one of them is none."""
    g, root = built(tmp_path_factory, "CLI11")
    files = cpp_files(g)
    tree_sitter, lang = ts_language("tree_sitter_cpp")
    parser = tree_sitter.Parser(lang)
    macros = cpp_project_macros(root, files)
    want = set()
    for f in sorted(files):
        stack = [parser.parse(cpp_preprocessed((root / f).read_text(), macros).encode()).root_node]
        while stack:
            n = stack.pop()
            if n.type in ("class_specifier", "struct_specifier") and n.child_by_field_name("body") is not None \
                    and n.child_by_field_name("name") is not None:
                want.add((f, n.start_point[0] + 1))
            if n.type not in ("compound_statement", "field_declaration_list"):
                stack.extend(n.children)
    got = [(e["f"], e["l"]) for e in entities(g, ("Class", "Struct")) if e["f"] in files]
    recall, precision, missing, extra = recall_and_precision(got, want)
    assert len(want) > 100
    assert recall >= 0.99, missing
    assert precision == 1.0, extra


def test_cpp_names_follow_namespaces_and_classes(tmp_path_factory):
    """Entities are named by their namespaces and classes: no checkout
    folder, no `include`/`src` path segment, no type or blank in a name;
    an out-of-line definition in another file hangs on its class."""
    g, _ = built(tmp_path_factory, "CLI11")
    files = cpp_files(g)
    module_of = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")}
    named = [e["q"] for e in entities(g) if e["f"] in files and e["f"].startswith(("include/", "src/"))]
    assert len(named) > 300
    assert not [q for q in named if CHECKOUT in q][:5]
    # The global namespace has only its file to be named by (as C's records,
    # see PATH_NAMED_LANGUAGES): `include/CLI/Timer::operator<<`.
    in_namespaces = [e["q"] for e in entities(g) if e["f"] in files and e["f"].startswith(("include/", "src/"))
                     and not e["q"].startswith(module_of[e["f"]] + "::")]
    assert len(in_namespaces) > len(named) - 5
    assert not [q for q in in_namespaces if re.search(r"(^|/|::)(include|src)(/|::|$)", q)][:5]
    assert not [q for q in named if re.search(r"[ <>*&]", q) and "operator" not in q][:5]
    # include/CLI/impl/App_inl.hpp: `CLI11_INLINE void App::parse(int argc, const char *const *argv) {`
    # inside `namespace CLI {`; App is declared in include/CLI/App.hpp.
    methods = {(r["c"], r["m"], r["f"]) for r in rows(
        g, "MATCH (c:Class)-[:HAS_METHOD]->(m:Function) WHERE m.name IN ['parse', 'add_option', 'get_name'] "
           "RETURN c.qualified_name AS c, m.qualified_name AS m, m.file_path AS f")}
    assert ("CLI::App", "CLI::App::parse", "include/CLI/impl/App_inl.hpp") in methods
    assert ("CLI::App", "CLI::App::add_option", "include/CLI/impl/App_inl.hpp") in methods
    # `CLI11_NODISCARD std::string get_name() const { return error_name; }` in a class body.
    assert ("CLI::Error", "CLI::Error::get_name", "include/CLI/Error.hpp") in methods
    classes = [r["f"] for r in rows(g, "MATCH (c:Class {qualified_name: 'CLI::App'}) RETURN c.file_path AS f")]
    assert classes == ["include/CLI/App.hpp"]  # the definition, not a forward declaration


def cpp_include_roots(root):
    """Folders named `include` and those the CMake files name in
    `target_include_directories` / `include_directories` as plain text."""
    out = {p.relative_to(root).as_posix() for p in root.rglob("include") if p.is_dir()}
    for cmake in root.rglob("CMakeLists.txt"):
        for m in re.finditer(r"include_directories\s*\(([^)]*)\)", cmake.read_text(errors="replace")):
            for word in m.group(1).split():
                word = word.replace("${CMAKE_CURRENT_SOURCE_DIR}", cmake.parent.relative_to(root).as_posix())
                word = re.sub(r"^\$<BUILD_INTERFACE:(.*)>$", r"\1", word)
                if "$" not in word and (root / word).is_dir():
                    out.add(pathlib.PurePosixPath(word).as_posix())
    return sorted(out)


def test_cpp_includes_reach_their_headers(tmp_path_factory):
    """Every `#include "..."` of a project header, resolved as a compiler
    would (the including file's folder, then the include roots), has its
    IMPORTS edge from the file to the header's module; none reaches a module
    of another language."""
    g, root = built(tmp_path_factory, "CLI11")
    files = cpp_files(g)
    module_of = {r["p"]: r["m"] for r in rows(g, "MATCH (f:File) RETURN f.path AS p, f.module AS m")}
    roots = cpp_include_roots(root)
    assert "include" in roots
    tree_sitter, lang = ts_language("tree_sitter_cpp")
    parser = tree_sitter.Parser(lang)
    want = set()
    for f in sorted(files):
        stack = [parser.parse((root / f).read_bytes()).root_node]
        while stack:
            n = stack.pop()
            stack.extend(n.children)
            path = n.child_by_field_name("path") if n.type == "preproc_include" else None
            if path is None or path.type != "string_literal":
                continue
            written = path.text.decode().strip('"')
            here = pathlib.PurePosixPath(f).parent
            for base in [here.as_posix()] + roots:
                target = (root / base / written).resolve()
                if target.is_file():
                    rel = target.relative_to(root.resolve()).as_posix()
                    if rel in files:
                        want.add((f, module_of[rel]))
                    break
    got = {(r["f"], r["m"], r["l"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m, f.language AS l")}
    assert len(want) > 100
    assert not sorted(want - {(f, m) for f, m, _ in got})[:10]
    cpp_modules = {module_of[f] for f in files}
    assert not [(f, m) for f, m, lang in got if lang == "cpp" and m not in cpp_modules][:10]


# ---- Go: urfave/cli ----

def go_module_path(root):
    return re.search(r"^module\s+(\S+)", (root / "go.mod").read_text(), re.M).group(1)


def test_go_declarations_agree_with_the_grammar_bindings(tmp_path_factory):
    g, root = built(tmp_path_factory, "cli")
    want = ts_declarations(root, [".go"], "tree_sitter_go",
                           {"function_declaration", "method_declaration", "method_elem"}, field_name,
                           skip_inside=("func_literal",))
    got = [(e["n"], e["f"], e["l"]) for e in entities(g, ("Function",)) if e["f"].endswith(".go")]
    recall, precision, missing, extra = recall_and_precision(got, want)
    assert len(want) > 300
    assert recall >= 0.99, missing
    assert precision == 1.0, extra
    assert len(got) == len(set(got))


def test_go_imports_of_subpackages_reach_their_modules(tmp_path_factory):
    """Every import of a package of the module (by its go.mod path, major
    version included) reaches that package's Module, named by the import
    path; a package directory's name never stands for it."""
    g, root = built(tmp_path_factory, "cli")
    module_path = go_module_path(root)
    assert module_path.endswith("/v3")
    tree_sitter, lang = ts_language("tree_sitter_go")
    parser = tree_sitter.Parser(lang)
    want = set()
    for p in sorted(root.rglob("*.go")):
        stack = [parser.parse(p.read_bytes()).root_node]
        while stack:
            n = stack.pop()
            stack.extend(n.children)
            if n.type == "import_spec":
                path = n.child_by_field_name("path").text.decode().strip('"')
                if path == module_path or path.startswith(module_path + "/"):
                    want.add((p.relative_to(root).as_posix(), path))
    got = {(r["f"], r["m"]) for r in rows(g, "MATCH (f:File)-[:IMPORTS]->(m:Module) WHERE f.path ENDS WITH '.go' "
                                             "RETURN f.path AS f, m.qualified_name AS m")}
    packages = {r["m"] for r in rows(g, "MATCH (f:File) WHERE f.path ENDS WITH '.go' RETURN DISTINCT f.module AS m")}
    # The root package from its subpackages, examples and scripts.
    assert len(want) >= 4 and {"docs/package.go", "scripts/build.go"} <= {f for f, _ in want}
    assert not sorted(want - got)[:10]
    assert {m for _, m in want} <= packages


# ---- call sites, hand-checked ----

# (repository, caller, callee reached, callees not reached): read in the
# sources. The receivers: `this`/`self`, Go's receiver name, typed
# parameters and locals; a receiver of unknown type calling a shared name
# reaches nothing.
CALL_SITES = [
    # C++, examples/help_usage.cpp: `CLI::App app{...}; app.add_option(...)`
    # reaches App's, not an option group's nor a test's `add_option`.
    ("CLI11", "examples/help_usage::main", "CLI::App::add_option",
     ["include/CLI/impl/App_inl::Option_group::add_option", "tests/ComplexTypeTest::add_option"]),
    # Go, command_run.go: `cmd.setupDefaults(osArgs)` on the receiver
    # `cmd *Command`; `var rargs Args = ...; rargs.Tail()` is the interface's.
    ("cli", "github.com/urfave/cli/v3.Command.run", "github.com/urfave/cli/v3.Command.setupDefaults", []),
    ("cli", "github.com/urfave/cli/v3.Command.run", "github.com/urfave/cli/v3.Args.Tail",
     ["github.com/urfave/cli/v3.stringSliceArgs.Tail"]),
    # Go, flag.go: `vf, ok := f.(VisibleFlag); vf.IsVisible()` is of no
    # written type: none of the flags' `IsVisible`.
    ("cli", "github.com/urfave/cli/v3.visibleFlags", None,
     ["github.com/urfave/cli/v3.BoolWithInverseFlag.IsVisible", "github.com/urfave/cli/v3.VisibleFlag.IsVisible",
      "github.com/urfave/cli/v3.extFlag.IsVisible"]),
    # Java, MethodSpec.java: `CodeBlock.Builder builder = ...; builder.build()`
    # is CodeBlock's builder, not the file's own MethodSpec.Builder.
    ("javapoet", "com.squareup.javapoet.MethodSpec.javadocWithParameters",
     "com.squareup.javapoet.CodeBlock.Builder.build", ["com.squareup.javapoet.MethodSpec.Builder.build"]),
    # Java: `codeWriter.emit(...)` on the parameter `CodeWriter codeWriter`.
    ("javapoet", "com.squareup.javapoet.MethodSpec.emit", "com.squareup.javapoet.CodeWriter.emit",
     ["com.squareup.javapoet.TypeSpec.emit", "com.squareup.javapoet.AnnotationSpec.emit"]),
    # TypeScript, packages/pinia/src/createPinia.ts: `const pinia: Pinia =
    # markRaw(...)`, then `pinia.use(...)`; `scope.run(...)` on an effect
    # scope is no call of the release script's module function `run`.
    ("pinia", "pinia/createPinia.createPinia", "pinia/rootStore.Pinia.use", ["scripts/release.run"]),
    ("pinia", "pinia/store.createSetupStore", "pinia/subscriptions.addSubscription", ["scripts/release.run"]),
]


@pytest.mark.parametrize("repo, caller, callee, not_callees", CALL_SITES,
                         ids=[f"{c[0]}:{c[1].rsplit('.', 1)[-1].rsplit('::', 1)[-1]}" for c in CALL_SITES])
def test_hand_checked_call_sites(tmp_path_factory, repo, caller, callee, not_callees):
    g, _ = built(tmp_path_factory, repo)
    got = calls(g)
    from_caller = {b for a, b in got if a == caller}
    assert rows(g, f"MATCH (f:Function {{qualified_name: '{caller}'}}) RETURN f.name AS n"), caller
    if callee is not None:
        assert callee in from_caller, sorted(from_caller)
    assert not set(not_callees) & from_caller


# ---- Python: calls on receivers of known type, against `ast` ----

class TypedReceiverOracle(PythonOracle):
    """The `ast` resolver of the corpus test, also following what a receiver
    is known to be: `self`/`cls` to the class or its nearest base that
    defines the method, an annotated parameter (`x: C`, `Optional[C]`,
    `C | None`, `"C"`) and a class name to that class the same way, and a
    package bound by an import to the function its `__init__` re-exports."""

    def __init__(self, root, package_dir):
        super().__init__(root, package_dir)
        self.classes = {}
        for path, module in self.files:
            stack = [(n, module) for n in self.trees[path].body]
            while stack:
                node, scope = stack.pop()
                if isinstance(node, ast.ClassDef):
                    self.classes[f"{scope}.{node.name}"] = (path, node)
                    stack.extend((c, f"{scope}.{node.name}") for c in node.body)
        self.init_of = {m: p for p, m in self.files if p.endswith("__init__.py")}

    def class_of(self, expr, path):
        if isinstance(expr, ast.Constant) and isinstance(expr.value, str):
            try:
                expr = ast.parse(expr.value, mode="eval").body
            except SyntaxError:
                return None
        if isinstance(expr, ast.Subscript) and self._dotted(expr.value) in ("Optional", "typing.Optional", "t.Optional"):
            expr = expr.slice
        if isinstance(expr, ast.BinOp) and isinstance(expr.op, ast.BitOr):
            parts = [p for p in (expr.left, expr.right) if not (isinstance(p, ast.Constant) and p.value is None)]
            expr = parts[0] if len(parts) == 1 else None
        dotted = self._dotted(expr) if expr is not None else None
        if not dotted:
            return None
        head, _, rest = dotted.partition(".")
        bindings = self.bindings(path)
        q = bindings[head] + ("." + rest if rest else "") if head in bindings else f"{self.module_of[path]}.{dotted}"
        return q if q in self.classes else None

    def method_of(self, cls, name, seen=()):
        if cls in seen or cls not in self.classes:
            return None
        if f"{cls}.{name}" in self.functions:
            return f"{cls}.{name}"
        path, node = self.classes[cls]
        for base in node.bases:
            found = self.method_of(self.class_of(base, path), name, (*seen, cls))
            if found:
                return found
        return None

    def resolved_calls(self):
        out = super().resolved_calls()
        for caller, (path, node, cls) in self.functions.items():
            annotated = {a.arg: a.annotation for a in ast.walk(node.args)
                         if isinstance(a, ast.arg) and a.annotation is not None}
            bindings = self.bindings(path)
            for call in self._own_nodes(node):
                dotted = self._dotted(call.func) if isinstance(call, ast.Call) else None
                if not dotted or dotted.count(".") != 1:
                    continue
                head, name = dotted.split(".")
                if head in ("self", "cls"):
                    target = self.method_of(cls, name) if cls else None
                elif head in annotated:
                    target = self.method_of(self.class_of(annotated[head], path), name)
                else:
                    target = self.method_of(self.class_of(ast.Name(id=head), path), name)
                    if not target and bindings.get(head) in self.init_of:
                        target = self.bindings(self.init_of[bindings[head]]).get(name)
                if target in self.functions and target != caller:
                    out.add((caller, target))
        return out


@pytest.mark.parametrize("name", list(PYTHON))
def test_python_calls_on_receivers_of_known_type(tmp_path_factory, name):
    """Measured at the time of writing: recall 0.993 (click) and 1.000
    (packaging); the edges this resolver does not make are mostly calls on
    values of unknown type of a name only one function bears."""
    g, root = built(tmp_path_factory, name)
    oracle = TypedReceiverOracle(root, PYTHON[name])
    want = oracle.resolved_calls()
    assert len(want - PythonOracle.resolved_calls(oracle)) > 20
    got = calls(g)
    recall = len(want & got) / len(want)
    assert recall >= 0.99, sorted(want - got)[:10]
