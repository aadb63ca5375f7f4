"""The code trees of a TypeScript monorepo (pinia, a pnpm workspace of
`packages/*`) and of a Go module (urfave/cli), against what the repository
itself says: the workspace members and their names from the package.json
files, the imports from the TypeScript grammar's own Python bindings, the
source folder an import stands for from the root tsconfig.json's `paths`;
plus hand-checked call sites inside closures and in module-level code.

Measured at the time of writing on pinia: every TypeScript/JavaScript
module of a member is named by its package, and all 23 import statements
of a workspace package in the parsed files (all of `pinia`) reach that
package's module (none did while members were named by their folders);
calls in closures of a name only one function has: 138 of 138 in cli and
42 of 42 in pinia reach it from the enclosing function (0 and 3 while
closures had no caller)."""

import fnmatch
import json
import pathlib
import re

import pytest

from test_code_tree_corpus import CHECKOUT, built, rows, ts_language

JS_SUFFIXES = {".ts", ".tsx", ".js", ".jsx", ".mjs"}


def workspace_members(root):
    """{member folder: package name} from the root package.json's
    `workspaces` (a list, or an object with `packages`) and the `packages:`
    list of pnpm-workspace.yaml (plain `- 'glob'` lines)."""
    patterns = []
    manifest = json.loads((root / "package.json").read_text())
    spaces = manifest.get("workspaces", [])
    patterns += spaces.get("packages", []) if isinstance(spaces, dict) else spaces
    pnpm = root / "pnpm-workspace.yaml"
    if pnpm.is_file():
        in_packages = False
        for line in pnpm.read_text().splitlines():
            if re.match(r"^\S", line):
                in_packages = line.startswith("packages:")
            elif in_packages and (m := re.match(r"^\s*-\s*['\"]?([^'\"]+)['\"]?\s*$", line)):
                patterns.append(m.group(1))
    def matches(pattern, parts):
        # A "*" stays inside one folder name; "**" spans folders.
        if not pattern:
            return not parts
        if pattern[0] == "**":
            return any(matches(pattern[1:], parts[i:]) for i in range(len(parts) + 1))
        return bool(parts) and fnmatch.fnmatchcase(parts[0], pattern[0]) and matches(pattern[1:], parts[1:])

    include = [p.split("/") for p in patterns if not p.startswith("!")]
    exclude = [p[1:].split("/") for p in patterns if p.startswith("!")]
    members = {}
    for p in sorted(root.rglob("package.json")):
        parts = p.parent.relative_to(root).parts
        if "node_modules" in parts or not parts:
            continue
        if any(matches(i, parts) for i in include) and not any(matches(x, parts) for x in exclude):
            members["/".join(parts)] = json.loads(p.read_text())["name"]
    return members


def js_files(root):
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix in JS_SUFFIXES and p.is_file() and not any(
                part.startswith(".") or part == "node_modules" for part in rel.parts):
            yield p, rel.as_posix()


def module_by_file(g):
    return {r["f"]: r["m"] for r in rows(
        g, "MATCH (m:Module)-[:HAS_FILE]->(f:File) WHERE f.language IN ['typescript', 'javascript'] "
           "RETURN f.path AS f, m.qualified_name AS m")}


def expected_member_module(path, dir, name):
    """The module a member's file has: the package name, then the path below
    the member's `src` folder (or the member folder), without the file's
    ending and a last `index`."""
    base = dir + "/src/" if path.startswith(dir + "/src/") else dir + "/"
    rest = re.sub(r"\.(tsx|ts|jsx|mjs|js)$", "", path[len(base):])
    rest = re.sub(r"(^|/)index$", "", rest)
    return f"{name}/{rest}" if rest else name


def test_workspace_modules_are_named_by_their_package(tmp_path_factory):
    g, root = built(tmp_path_factory, "pinia")
    members = workspace_members(root)
    assert {"packages/pinia": "pinia", "packages/testing": "@pinia/testing"}.items() <= members.items()
    modules = module_by_file(g)
    assert len(modules) > 80
    assert not [m for m in modules.values() if CHECKOUT in m]
    assert not [m for m in modules.values() if re.search(r"(^|/)packages/[^/]+/src(/|$)", m)]
    wrong = []
    for path, module in modules.items():
        dirs = [d for d in members if path.startswith(d + "/")]
        if dirs:
            d = max(dirs, key=len)
            if module != expected_member_module(path, d, members[d]):
                wrong.append((path, module))
    assert not wrong[:10]
    # Entities follow their module.
    named = rows(g, "MATCH (n) WHERE n.qualified_name IS NOT NULL AND n.file_path IS NOT NULL "
                    "RETURN n.qualified_name AS q, n.file_path AS f")
    assert not [r for r in named if r["f"].endswith(tuple(JS_SUFFIXES)) and (
        CHECKOUT in r["q"] or re.search(r"(^|/)packages/[^/]+/src(/|\.|$)", r["q"]))][:5]
    assert rows(g, "MATCH (f:Function {name: 'createPinia'}) RETURN f.qualified_name AS q") == [
        {"q": "pinia/createPinia.createPinia"}]


def workspace_imports(root, members):
    """(file, import) of every import statement naming a member package,
    read with the TypeScript grammar's bindings (TSX for .tsx files)."""
    tree_sitter, ts = ts_language("tree_sitter_typescript", "language_typescript")
    _, tsx = ts_language("tree_sitter_typescript", "language_tsx")
    parsers = {False: tree_sitter.Parser(ts), True: tree_sitter.Parser(tsx)}
    names = set(members.values())
    out = []
    for p, rel in js_files(root):
        tree = parsers[p.suffix == ".tsx"].parse(p.read_bytes())
        for n in tree.root_node.children:
            source = n.child_by_field_name("source") if n.type == "import_statement" else None
            if source is None:
                continue
            spec = source.text.decode().strip("'\"")
            if any(spec == name or spec.startswith(name + "/") for name in names):
                out.append((rel, spec))
    return out


def tsconfig_target(root, spec):
    """The source file the root tsconfig.json's `paths` map an import to."""
    paths = json.loads((root / "tsconfig.json").read_text())["compilerOptions"]["paths"]
    for key, targets in paths.items():
        pattern = "^" + re.escape(key).replace(r"\*", "(.*)") + "$"
        if m := re.match(pattern, spec):
            folder = targets[0].replace("*", m.group(1)) if m.groups() else targets[0]
            for candidate in (folder + "/index.ts", folder + ".ts"):
                if (root / candidate).is_file():
                    return candidate
    return None


def test_imports_of_workspace_packages_reach_the_package_module(tmp_path_factory):
    g, root = built(tmp_path_factory, "pinia")
    members = workspace_members(root)
    imports = workspace_imports(root, members)
    assert len(imports) >= 20
    modules = module_by_file(g)
    edges = {(r["f"], r["m"]) for r in rows(
        g, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")}
    missing = []
    for path, spec in imports:
        target = tsconfig_target(root, spec)
        assert target is not None, spec
        # The package's module is the module of the file tsconfig maps the
        # import to, and the import's IMPORTS edge reaches it.
        if modules.get(target) != spec or (path, spec) not in edges:
            missing.append((path, spec, modules.get(target)))
    assert not missing[:10]
    # A file's import of its own package's module is an edge as any other;
    # no edge reaches a page or style sheet.
    pages = {r["m"] for r in rows(g, "MATCH (m:Module)-[:HAS_FILE]->(f:File) WHERE f.language IN ['html', 'css'] "
                                     "RETURN m.qualified_name AS m")}
    assert not {m for _, m in edges} & pages


# (repository, caller label, caller, callee, a line of the call) read by
# hand in the sources: each call sits inside a closure, or in module-level
# code, and nothing but that closure lies between it and its caller.
CLOSURE_CALLS = [
    # `(api) => { ... toastMessage(...) }`, the setup callback of setupDevtoolsPlugin
    ("pinia", "Function", "pinia/devtools/plugin.registerPiniaDevtools", "pinia/devtools/utils.toastMessage", 68),
    # `action: () => { actionGlobalCopyState(pinia) }` in an object in that callback
    ("pinia", "Function", "pinia/devtools/plugin.registerPiniaDevtools",
     "pinia/devtools/actions.actionGlobalCopyState", 88),
    # `toRaw(store)._hotUpdate = function (newStore) { ... patchActionForGrouping(...) }`
    ("pinia", "Function", "pinia/devtools/plugin.devtoolsPlugin", "pinia/devtools/plugin.patchActionForGrouping", 587),
    # `return (newModule: any) => { ... isUseStore(useStore) ... }`
    ("pinia", "Function", "pinia/hmr.acceptHMRUpdate", "pinia/hmr.isUseStore", 106),
    # module level: `describe('Store', () => { beforeEach(() => { setActivePinia(createPinia()) }) })`
    ("pinia", "Module", "pinia/__tests__/store.spec", "pinia/createPinia.createPinia", 11),
    ("pinia", "Module", "pinia/__tests__/store.spec", "pinia/rootStore.setActivePinia", 11),
    # `defer func() { ... deferErr = newMultiError(deferErr, err) ... }()`
    ("cli", "Function", "github.com/urfave/cli/v3.Command.run", "github.com/urfave/cli/v3.newMultiError", 248),
    # `return &Command{ ..., Action: func(ctx, cmd) error { ... return Exit(err, 1) } }`
    ("cli", "Function", "github.com/urfave/cli/v3.buildShellCompletionSubcommand", "github.com/urfave/cli/v3.Exit",
     89),
    # `"wrap": func(input string, offset int) string { return wrap(input, offset, maxLineLength) }`
    ("cli", "Function", "github.com/urfave/cli/v3.DefaultPrintHelpCustom", "github.com/urfave/cli/v3.wrap", 386),
    # `return func(ctx context.Context, cmd *cli.Command) error { ... return runCmd(ctx, arg, args...) }`
    ("cli", "Function", "github.com/urfave/cli/v3/scripts.topRunAction", "github.com/urfave/cli/v3/scripts.runCmd",
     183),
]


@pytest.mark.parametrize("repo,label,caller,callee,line", CLOSURE_CALLS)
def test_calls_in_closures_have_the_enclosing_caller(tmp_path_factory, repo, label, caller, callee, line):
    g, _ = built(tmp_path_factory, repo)
    found = rows(g, f"MATCH (a:{label})-[c:CALLS]->(b:Function) WHERE a.qualified_name = '{caller}' "
                    f"AND b.qualified_name = '{callee}' RETURN c.call_lines AS l")
    assert len(found) == 1, found
    assert str(line) in found[0]["l"].split(",")


# (repository, grammar module, its language function, file suffixes, the
# named declarations that are callers, the closure kinds)
CLOSURE_ORACLES = {
    "cli": ("tree_sitter_go", "language", {".go"}, {"function_declaration", "method_declaration"},
            {"func_literal"}),
    "pinia": ("tree_sitter_typescript", "language_typescript", {".ts"}, {"function_declaration"},
              {"arrow_function", "function_expression"}),
}


def closure_call_sites(root, grammar, attr, suffixes, named, closures):
    """(file, line, enclosing declaration's name, callee) of every call of a
    bare name made inside a closure whose nearest enclosing named
    declaration is a top-level function (or method), read with the
    grammar's bindings."""
    tree_sitter, lang = ts_language(grammar, attr)
    parser = tree_sitter.Parser(lang)
    out = []
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix not in suffixes or not p.is_file() or any(
                part.startswith(".") or part == "node_modules" for part in rel.parts):
            continue
        for top in parser.parse(p.read_bytes()).root_node.children:
            decl = top.named_children[0] if top.type == "export_statement" and top.named_children else top
            if decl.type not in named:
                continue
            name = decl.child_by_field_name("name").text.decode()
            stack = [(c, False) for c in decl.children]
            while stack:
                n, inside = stack.pop()
                inside = inside or n.type in closures
                if n.type in ("class_declaration", "class"):
                    continue
                f = n.child_by_field_name("function") if n.type == "call_expression" else None
                if inside and f is not None and f.type == "identifier":
                    out.append((rel.as_posix(), n.start_point[0] + 1, name, f.text.decode()))
                stack.extend((c, inside) for c in n.children)
    return out


@pytest.mark.parametrize("repo", list(CLOSURE_ORACLES))
def test_every_closure_call_of_a_unique_function_has_its_caller(tmp_path_factory, repo):
    """A call in a closure of a name that only one function of the tree has
    gives a CALLS edge from the enclosing function, at the call's line."""
    g, root = built(tmp_path_factory, repo)
    sites = closure_call_sites(root, *CLOSURE_ORACLES[repo])
    count = {}
    for r in rows(g, "MATCH (f:Function) RETURN f.name AS n"):
        count[r["n"]] = count.get(r["n"], 0) + 1
    sites = [s for s in sites if count.get(s[3]) == 1 and s[2] != s[3]]
    lines = {}
    for r in rows(g, "MATCH (a:Function)-[c:CALLS]->(b:Function) RETURN a.file_path AS f, a.name AS a, "
                     "b.name AS b, c.call_lines AS l"):
        for line in r["l"].split(","):
            lines.setdefault((r["f"], int(line), r["a"], r["b"]), True)
    assert len(sites) >= 10
    missing = [s for s in sites if s not in lines]
    assert not missing[:10]
