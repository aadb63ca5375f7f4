"""The TypeScript and JavaScript parser: module paths and test files, imports
and exports, functions and their parameters, calls, doc comments and
decorators, classes with heritage, fields and methods, interfaces, enums,
type aliases, constants, JSX and the skip of minified files."""

import re
import textwrap

import pytest

from code_tree_helpers import by_name, ct, parse_source


def parse(tmp_path, text, name="src/repo.ts", language="typescript", root="proj"):
    return parse_source(tmp_path, language, textwrap.dedent(text), name, root)


def params(fn):
    return [(p["name"], p["kind"], p["type_annotation"], p["default"]) for p in fn["parameters"]]


# A small tree parsed in one call, the way the builder hands files over.
TREE = {
    "index.ts": "export const ROOT = 1;\n",
    "a/index.js": "import fs from 'fs';\nexport function main() { fs.read(); }\n",
    "src/util.test.tsx": "const t = () => <div />;\n",
    "lib/types.d.ts": "export type Id = string | number;\n",
    "src/components/Button.tsx": "export const Button = () => <button>{label()}</button>;\n",
    "tests/helpers.ts": "function helper() {}\n",
    "src/app.mts": "const x = 1;\n",
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("ts") / "proj"
    paths = []
    for rel, text in TREE.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        paths.append(path)
    out = {}
    for language, endings in [("typescript", (".ts", ".tsx", ".mts")), ("javascript", (".js",))]:
        got = ct._parse_files(language, [str(p) for p in paths if p.name.endswith(endings)], str(base))
        out.update({f["path"]: (f, got) for f in got["files"]})
    return out


@pytest.mark.parametrize("path,module,is_test", [
    # A root index keeps its own name: the root folder is no module.
    ("index.ts", "index", False),
    ("a/index.js", "a", False),
    ("src/util.test.tsx", "src/util.test", True),
    ("lib/types.d.ts", "lib/types.d", False),
    ("src/components/Button.tsx", "src/components/Button", False),
    ("tests/helpers.ts", "tests/helpers", True),
    # Only the listed endings are removed.
    ("src/app.mts", "src/app.mts", False),
])
def test_module_paths_and_test_files(tree, path, module, is_test):
    info, _ = tree[path]
    assert (info["module"], info["is_test"]) == (module, is_test)


def test_the_root_index_of_a_current_directory_root(tmp_path, monkeypatch):
    (tmp_path / "index.ts").write_text("const a = 1;\n")
    monkeypatch.chdir(tmp_path)
    assert ct._parse_files("typescript", ["index.ts"], ".")["files"][0]["module"] == "index"


def test_tree_records_carry_their_module(tree):
    _, got = tree["a/index.js"]
    assert by_name(got["functions"], "main")["qualified_name"] == "a.main"
    assert by_name(got["functions"], "main")["calls"] == [("fs.read", 2)]
    # One call for all TypeScript files: its lists keep path order.
    _, got = tree["index.ts"]
    assert [f["path"] for f in got["files"]] == [
        "index.ts", "src/util.test.tsx", "lib/types.d.ts", "src/components/Button.tsx", "tests/helpers.ts",
        "src/app.mts"]
    assert [(c["qualified_name"], c["kind"]) for c in got["constants"]] == [
        ("index.ROOT", "constant"), ("lib/types.d.Id", "type_alias"), ("src/app.mts.x", "constant")]
    assert [f["qualified_name"] for f in got["functions"]] == [
        "src/util.test.t", "src/components/Button.Button", "tests/helpers.helper"]


@pytest.mark.parametrize("text,loc", [("", 0), ("a\nb", 2), ("a\n", 1)])
def test_line_count(tmp_path, text, loc):
    assert parse(tmp_path, text)["files"][0]["loc"] == loc


def test_imports_and_exports_in_statement_order(tmp_path):
    got = parse(tmp_path, """\
        import React from "react";
        import { x } from './x';
        import '../side';
        import { y } from "react";
        export { a, b as c };
        export class Foo {}
        export const A = 1, B = () => 2;
        export default function () {}
        export * from "lib";
        export interface I {}
        export enum E { X }
        export type T = number;
        export function g() {}
    """)
    info = got["files"][0]
    assert info["imports"] == ["react", "react"]
    assert info["other_names"] == ["a", "b", "Foo", "A", "B", "I", "E", "T", "g"]
    assert [(t["name"], t["visibility"]) for t in got["types"]] == [("Foo", "export")]
    a = by_name(got["constants"], "A")
    assert (a["kind"], a["visibility"], a["value_preview"]) == ("constant", "export", "1")
    # The arrow function's own visibility: its parent is the declarator.
    assert [(f["name"], f["visibility"]) for f in got["functions"]] == [("B", "private"), ("g", "export")]
    assert [(e["name"], e["visibility"]) for e in got["enums"]] == [("E", "export")]


def test_module_level_declarations(tmp_path):
    long = "é" * 120
    got = parse(tmp_path, f"""\
        enum Color {{ Red, Green = 2 }}
        type Id = string | number;
        let pending;
        const limit: number = 10;
        const text = "{long}";
        const f = function () {{ g(); }};
        const named = function inner() {{ return inner(); }};
        abstract class Shape {{}}
        function* gen() {{}}
        var legacy = 1;
    """)
    assert [(e["name"], e["variants"], e["line_number"], e["end_line"]) for e in got["enums"]] == [
        ("Color", ["Red", "Green"], 1, 1)]
    consts = {c["name"]: c for c in got["constants"]}
    assert set(consts) == {"Id", "pending", "limit", "text"}
    assert (consts["Id"]["kind"], consts["Id"]["value_preview"]) == ("type_alias", "string | number")
    assert (consts["pending"]["kind"], consts["pending"]["value_preview"]) == ("constant", None)
    assert (consts["limit"]["type_annotation"], consts["limit"]["value_preview"]) == ("number", "10")
    # Cut after 100 characters, not bytes.
    assert consts["text"]["value_preview"] == '"' + "é" * 99
    # Function expressions are functions; their own name decides recursion.
    f, named = by_name(got["functions"], "f"), by_name(got["functions"], "named")
    assert (f["qualified_name"], f["calls"]) == ("src/repo.f", [("g", 6)])
    assert named["is_recursive"] and not f["is_recursive"]
    assert [fn["name"] for fn in got["functions"]] == ["f", "named"]


REPO = """\
    @Injectable()
    // why the class is shared
    @Scoped("request")
    export class Repo<T> extends Base<T> implements Store, ns.Closeable {
      #secret = 1;
      count: number = 0;
      public name = "x";
      protected readonly cache?: Map<string, T>;
      @Log()
      // timing
      @Timed
      private async load(id: string = "a", ...rest: number[]): Promise<void> {
        if (id) { for (const r of rest) { this.save(r); } }
      }
      static make() { return new Repo(); }
    }
"""


def test_class_records(tmp_path):
    got = parse(tmp_path, REPO)
    [t] = got["types"]
    assert (t["qualified_name"], t["kind"], t["visibility"], t["bases"], t["type_parameters"]) == (
        "src/repo.Repo", "class", "export", ["Base"], "T")
    # Class decorators in source order, the comment between passed over.
    assert t["metadata"] == {"decorators": ["Injectable()", 'Scoped("request")']}
    assert [(i["type_name"], i["kind"], i["target"], len(i["methods"])) for i in got["impls"]] == [
        ("Repo", "extends", "Base", 0), ("Repo", "implements", "Store", 0),
        ("Repo", "implements", "ns.Closeable", 0), ("src/repo.Repo", "inherent", None, 2)]
    assert [m["qualified_name"] for m in got["impls"][-1]["methods"]] == ["src/repo.Repo.load", "src/repo.Repo.make"]
    assert [(f["qualified_name"], f["owner"], f["visibility"], f["type_annotation"], f["default"])
            for f in got["fields"]] == [
        ("src/repo.Repo.count", "src/repo.Repo", "private", "number", "0"),
        ("src/repo.Repo.name", "src/repo.Repo", "public", None, '"x"'),
        ("src/repo.Repo.cache", "src/repo.Repo", "protected", "Map<string, T>", None)]


def test_method_record(tmp_path):
    got = parse(tmp_path, REPO)
    load = by_name(got["functions"], "load")
    assert (load["qualified_name"], load["visibility"], load["is_async"], load["is_method"]) == (
        "src/repo.Repo.load", "private", True, True)
    assert params(load) == [("id", "positional", "string", '"a"'), ("rest", "variadic", "number[]", None)]
    assert load["param_count"] == 2
    assert load["return_type"] == "Promise<void>"
    assert load["decorators"] == ["Log()", "Timed"]
    assert load["signature"] == 'private async load (id: string = "a", ...rest: number[]) : Promise<void>'
    assert (load["branch_count"], load["max_nesting"]) == (2, 2)
    assert (load["line_number"], load["end_line"]) == (12, 14)
    assert load["metadata"] == {}
    make = by_name(got["functions"], "make")
    assert make["metadata"] == {"is_static": True} and make["calls"] == [("Repo", 15)]


def test_a_class_without_methods_has_no_inherent_block(tmp_path):
    got = parse(tmp_path, "class Point { x = 1; #y = 2 }\n")
    assert got["impls"] == [] and [f["name"] for f in got["fields"]] == ["x"]


def test_interface(tmp_path):
    got = parse(tmp_path, """\
        /** A shape. */
        interface Shape<T> extends Named, Sized<T> {
          area(): number;
          scale(by: number): Shape<T>;
          label: string;
        }
        interface Empty {}
    """)
    shape, empty = got["traits"]
    assert (shape["qualified_name"], shape["kind"], shape["docstring"], shape["type_parameters"]) == (
        "src/repo.Shape", "interface", "A shape.", "T")
    assert empty["name"] == "Empty"
    assert [(i["type_name"], i["kind"], i["target"]) for i in got["impls"]] == [
        ("Shape", "extends", "Named"), ("Shape", "extends", "Sized"), ("src/repo.Shape", "inherent", None)]
    area = by_name(got["functions"], "area")
    assert (area["qualified_name"], area["is_method"], area["branch_count"], area["return_type"]) == (
        "src/repo.Shape.area", True, None, "number")
    assert params(by_name(got["functions"], "scale")) == [("by", "positional", "number", None)]


HERITAGE_CASES = [
    ("typescript", "class A extends B<T> implements C, D<E> {}", ["B"], ["C", "D"]),
    ("typescript", "class A extends ns.B {}", ["ns.B"], []),
    ("typescript", "class A implements C {}", [], ["C"]),
    ("javascript", "class A extends B {}", ["B"], []),
    ("javascript", "class A extends mod.B {}", ["mod.B"], []),
    # A computed base names nothing.
    ("javascript", "class A extends mixin(B) {}", [], []),
]


@pytest.mark.parametrize("language,source,extends,implements", HERITAGE_CASES)
def test_heritage(tmp_path, language, source, extends, implements):
    name = "a.ts" if language == "typescript" else "a.js"
    got = parse(tmp_path, source + "\n", name, language)
    assert got["types"][0]["bases"] == extends
    by_kind = lambda k: [i["target"] for i in got["impls"] if i["kind"] == k]
    assert (by_kind("extends"), by_kind("implements")) == (extends, implements)


PARAMETER_CASES = [
    ("typescript", "function f(a: number, b?: string, c = 3, ...rest: T[]) {}",
     [("a", "positional", "number", None), ("b", "positional", "string", None), ("c", "positional", None, "3"),
      ("rest", "variadic", "T[]", None)]),
    # Destructured and this-parameters have no name to record.
    ("typescript", "function f(this: Window, {a}: Opts, [b]: number[]) {}", []),
    ("typescript", "class K { constructor(private readonly x: number) {} }", [("x", "positional", "number", None)]),
    ("javascript", "function f(a, b = 2, ...rest) {}",
     [("a", "positional", None, None), ("rest", "variadic", None, None)]),
    ("javascript", "const f = (a, ...rest) => a;", [("a", "positional", None, None), ("rest", "variadic", None, None)]),
    ("javascript", "const f = a => a;", []),
]


@pytest.mark.parametrize("language,source,expected", PARAMETER_CASES)
def test_parameters(tmp_path, language, source, expected):
    name = "a.ts" if language == "typescript" else "a.js"
    fn = parse(tmp_path, source + "\n", name, language)["functions"][0]
    assert params(fn) == expected and fn["param_count"] == len(expected)


CALL_CASES = [
    ("this.save(); super.init(); window.open(); console.log(x); document.write(1)",
     ["save", "init", "open", "log", "write"]),
    ("api.client.get(u); fetchData(); new Foo(); new a.B()", ["client.get", "fetchData", "Foo"]),
    ("a.b().c()", ["b().c", "a.b"]),
    ("outer(inner(1)); (f)(); xs[0](); g()()", ["outer", "inner", "g"]),
    # Inner functions, arrow callbacks, function expressions and local
    # classes are no entities: what they call, the function calls.
    ("const h = () => hidden(); function n() { inner(); } run(function () { seen(); })",
     ["hidden", "inner", "run", "seen"]),
    ("class Local { m() { local(); } }; build()", ["local", "build"]),
    ('test("x", () => s.safeParse(v)); items.forEach(async (i) => { await save(i); })',
     ["test", "s.safeParse", "items.forEach", "save"]),
]


@pytest.mark.parametrize("body,calls", CALL_CASES)
def test_calls(tmp_path, body, calls):
    fn = parse(tmp_path, "function f() {\n  %s;\n}\n" % body)["functions"][0]
    assert [c for c, _ in fn["calls"]] == calls
    assert all(line == 2 for _, line in fn["calls"])


def test_recursion_by_name_and_through_this(tmp_path):
    got = parse(tmp_path, """\
        function walk(n) { return walk(n.next); }
        class T { visit() { this.visit(); } other() { that.other(); } }
    """)
    assert [(f["name"], f["is_recursive"]) for f in got["functions"]] == [
        ("walk", True), ("visit", True), ("other", False)]


COMPLEXITY_CASES = [
    ("", (0, 0)),
    ("if (a) { while (b) { x = c ? 1 : 2; } }", (3, 3)),
    ("for (const k in o) {} for (const v of a) {} do {} while (x); for (;;) {}", (4, 1)),
    ("switch (x) { case 1: break; case 2: break; default: }", (2, 1)),
    ("try { a(); } catch (e) { if (e) {} }", (2, 2)),
    ("const g = () => { if (a) {} }; function h() { if (b) {} }", (0, 0)),
]


@pytest.mark.parametrize("body,expected", COMPLEXITY_CASES)
def test_complexity(tmp_path, body, expected):
    fn = parse(tmp_path, "function f() { %s }\n" % body)["functions"][0]
    assert (fn["branch_count"], fn["max_nesting"]) == expected


def test_function_forms(tmp_path):
    got = parse(tmp_path, """\
        async function load(a: number): Promise<string> { return ""; }
        const quick = async (x) => x * 2;
        function plain() {}
    """)
    load, quick, plain = got["functions"]
    assert load["signature"] == "async function load (a: number) : Promise<string>"
    assert load["is_async"] and quick["is_async"] and not plain["is_async"]
    # An expression body is no body: no metrics (it makes no call here).
    assert (quick["calls"], quick["branch_count"], quick["max_nesting"]) == ([], None, None)
    assert (plain["visibility"], plain["param_count"], plain["branch_count"], plain["max_nesting"]) == (
        "private", 0, 0, 0)


DOC_CASES = [
    ("/**\n * Adds.\n * @procedure add_all\n */\n", "Adds.\n@procedure add_all", ["add_all"]),
    ("/** One line. */\n", "One line.", []),
    ("/**\n *Tight star\n */\n", "Tight star", []),
    ("/* not a doc */\n", None, []),
    ("// line comment\n", None, []),
    ("/** */\n", None, []),
    # A comment before the export statement belongs to the statement.
    ("/** Exported. */\nexport ", None, []),
]


@pytest.mark.parametrize("comment,docstring,procedures", DOC_CASES)
def test_doc_comments(tmp_path, comment, docstring, procedures):
    fn = parse(tmp_path, comment + "function f() {}\n")["functions"][0]
    assert (fn["docstring"], fn["procedures"]) == (docstring, procedures)


def test_javascript_classes_and_decorators(tmp_path):
    got = parse(tmp_path, """\
        @sealed
        class Store extends Base {
          #hidden = 0;
          size = 1;
          @bound
          add(item) { this.items.push(item); }
        }
    """, "store.js", "javascript")
    [t] = got["types"]
    assert (t["qualified_name"], t["bases"], t["metadata"]) == ("store.Store", ["Base"], {"decorators": ["sealed"]})
    assert [(f["name"], f["default"]) for f in got["fields"]] == [("size", "1")]
    add = by_name(got["functions"], "add")
    assert (add["qualified_name"], add["decorators"], add["calls"]) == ("store.Store.add", ["bound"], [("items.push", 6)])


def test_jsx_component(tmp_path):
    got = parse(tmp_path, """\
        import React from "react";
        type Props = { label: string };
        export const Button = (p: Props) => <button onClick={() => go()}>{p.label}</button>;
        export function App(): JSX.Element {
          return <div className="app">{render(<Button label="x" />)}</div>;
        }
    """, "src/App.tsx")
    assert got["files"][0]["other_names"] == ["Button", "App"]
    button, app = got["functions"]
    assert (button["qualified_name"], params(button)) == ("src/App.Button", [("p", "positional", "Props", None)])
    assert (app["return_type"], app["calls"]) == ("JSX.Element", [("render", 5)])


@pytest.mark.parametrize("text,reason", [
    ("var a=1;" * 200, "minified"),
    ("// Code generated by protoc. DO NOT EDIT.\nexport function f() {}\n", "generated"),
])
def test_skipped_files_yield_only_their_file_record(tmp_path, text, reason):
    got = parse(tmp_path, text, "dist/app.min.js", "javascript")
    info = got["files"][0]
    assert (info["skip_reason"], info["module"], info["language"]) == (reason, "dist/app.min", "javascript")
    assert all(not v for k, v in got.items() if k != "files")


def test_annotations_and_file_record_last(tmp_path):
    got = parse(tmp_path, "// TODO: split\nfunction f() {} // fixme later\n")
    info = got["files"][0]
    # A marker counts in upper case only.
    assert [(a["kind"], a["text"], a["line"]) for a in info["annotations"]] == [("TODO", "split", 1)]


def test_deep_nesting_does_not_exhaust_a_pool_thread(tmp_path):
    n = 30000
    text = "function f() {\n  g(" + "h(\n" * n + ")" * n + ");\n  if (a) " + "{\n" * n + "}" * n + "\n}\n"
    fn = parse(tmp_path, text)["functions"][0]
    assert len(fn["calls"]) == n + 1 and fn["calls"][0] == ("g", 2)
    assert fn["branch_count"] == 1


# Every node kind and field the parser reads, and sample sources whose trees
# hold them all: a grammar update that renames or moves one fails here first.
KINDS_READ = [
    "program", "function_declaration", "class_declaration", "interface_declaration", "type_alias_declaration",
    "enum_declaration", "lexical_declaration", "export_statement", "import_statement", "variable_declarator",
    "export_clause", "export_specifier", "string", "class_body", "statement_block", "enum_body", "enum_assignment",
    "property_identifier", "type_identifier", "identifier", "accessibility_modifier", "comment", "decorator",
    "new_expression", "call_expression", "member_expression", "formal_parameters", "required_parameter",
    "optional_parameter", "rest_pattern", "type_annotation", "type_parameters", "class_heritage", "extends_clause",
    "implements_clause", "extends_type_clause", "generic_type", "nested_type_identifier", "public_field_definition",
    "method_definition", "method_signature", "interface_body", "arrow_function", "function_expression",
    "generator_function_declaration", "if_statement", "while_statement", "for_statement", "for_in_statement",
    "do_statement", "switch_case", "catch_clause", "ternary_expression", "abstract_class_declaration",
    "abstract_method_signature", "internal_module", "expression_statement",
]
JS_KINDS_READ = ["field_definition", "class_heritage", "rest_pattern", "decorator", "for_in_statement"]
FIELDS_READ = ["name", "value", "property", "object"]

TS_SAMPLE = """\
import { a } from "m";
/** Doc. */
@dec
export class C<T> extends B<T> implements ns.I, J<T> {
  private x?: number = 1;
  @m() async f(a: number, b?: string, ...r: T[]): Promise<void> {
    if (a) {} while (a) {} for (;;) {} for (const k in o) {} for (const v of o) {} do {} while (a);
    switch (a) { case 1: } try {} catch (e) {} a ? b : c; new D(); this.g();
  }
}
interface I extends K { m(): void }
enum E { A, B = 2 }
type U = string;
const f = function () {}, g = () => 1;
function* h() {}
function k() {}
export { f };
export abstract class Q { abstract r(): void }
namespace N { export function z() {} }
"""
JS_SAMPLE = "class A extends B { x = 1; @d m(...r) { for (const k in o) {} } }\n"


@pytest.mark.parametrize("language,sample,kinds", [
    ("typescript", TS_SAMPLE, KINDS_READ), ("tsx", TS_SAMPLE, KINDS_READ), ("javascript", JS_SAMPLE, JS_KINDS_READ)])
def test_the_grammar_has_every_kind_read(language, sample, kinds):
    tree = ct._syntax_tree(language, sample)
    assert "ERROR" not in tree and "MISSING" not in tree
    present = set(re.findall(r"\(([a-z_]+)", tree))
    assert [k for k in kinds if k not in present] == []
    if language == "typescript":
        assert [f for f in FIELDS_READ if f"{f}: (" not in tree] == []


# ---- whole builds ----

def build_tree(tmp_path, files):
    root = tmp_path / "checkout"
    for path, text in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return ct.build(str(root))


def query(g, q):
    return sorted(tuple(r.values()) for r in g.cypher(q).to_list())


DECLARATION_FILES = {
    "src/base.ts": """\
        export abstract class Base {
          abstract run(): void;
          protected abstract get size(): number;
          describe() { return this.run(); }
        }
        abstract class Hidden extends Base { run() {} }
        """,
    "src/util.ts": """\
        export namespace util {
          export function assertIs(x) {}
          function local() { assertIs(1); }
          export namespace inner { export class Box {} }
          export const pick = (o) => o;
        }
        namespace plain { export function f() {} }
        declare module "outside" { function g(): void; }
        """,
}


@pytest.mark.parametrize("label,qualified,line", [
    ("Class", "src/base.Base", 1),
    ("Function", "src/base.Base.run", 2),
    ("Function", "src/base.Base.size", 3),
    ("Function", "src/base.Base.describe", 4),
    ("Class", "src/base.Hidden", 6),
    ("Function", "src/util.util.assertIs", 2),
    ("Function", "src/util.util.local", 3),
    ("Class", "src/util.util.inner.Box", 4),
    ("Function", "src/util.util.pick", 5),
    ("Function", "src/util.plain.f", 7),
])
def test_abstract_classes_and_namespaces_give_their_nodes(tmp_path, label, qualified, line):
    g = build_tree(tmp_path, DECLARATION_FILES)
    assert query(g, f"MATCH (n:{label}) WHERE n.qualified_name = '{qualified}' RETURN n.line_number AS l") == [(line,)]


def test_abstract_members_and_namespace_calls_are_linked(tmp_path):
    g = build_tree(tmp_path, DECLARATION_FILES)
    assert query(g, "MATCH (c:Class {name: 'Base'})-[:HAS_METHOD]->(f) RETURN f.name AS n") == [
        ("describe",), ("run",), ("size",)]
    assert ("src/util.util.local", "src/util.util.assertIs") in query(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")
    # An ambient module describes another package: nothing of it is a node.
    assert query(g, "MATCH (n:Function {name: 'g'}) RETURN n.qualified_name AS q") == []


COMMONJS = """\
    const express = require("express");
    const app = express();
    function helper() { return 1; }
    function hidden() {}
    const limit = 3;
    exports.x = function () { helper(); };
    module.exports.y = () => 2;
    app.use = function use(fn) { hidden(); };
    Router.prototype.route = function (path) {};
    module.exports = { helper, limit, g: function () {}, h() { x(); }, k: () => 0, alias: hidden };
    foo().bar = function () {};
    """


@pytest.mark.parametrize("qualified,name,visibility,line", [
    ("lib/app.x", "x", "export", 6),
    ("lib/app.y", "y", "export", 7),
    # A function set on an object of the module is named by that property.
    ("lib/app.app.use", "use", "private", 8),
    ("lib/app.Router.route", "route", "private", 9),
    ("lib/app.g", "g", "export", 10),
    ("lib/app.h", "h", "export", 10),
    ("lib/app.k", "k", "export", 10),
    # Declared functions named in `module.exports = {...}` are exported.
    ("lib/app.helper", "helper", "export", 3),
    ("lib/app.hidden", "hidden", "export", 4),
])
def test_commonjs_functions_are_functions_of_the_module(tmp_path, qualified, name, visibility, line):
    g = build_tree(tmp_path, {"lib/app.js": COMMONJS})
    assert query(g, f"MATCH (f:File)-[:DEFINES]->(n:Function) WHERE n.qualified_name = '{qualified}' "
                    "RETURN f.path AS p, n.name AS n, n.visibility AS v, n.line_number AS l") == [
        ("lib/app.js", name, visibility, line)]


def test_commonjs_functions_make_and_receive_calls(tmp_path):
    g = build_tree(tmp_path, {"lib/app.js": COMMONJS})
    calls = query(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")
    assert {("lib/app.x", "lib/app.helper"), ("lib/app.app.use", "lib/app.hidden"),
            ("lib/app.h", "lib/app.x")} <= set(calls)
    # A computed object names nothing of the module.
    assert query(g, "MATCH (n:Function {name: 'bar'}) RETURN n.qualified_name AS q") == []
    assert len(query(g, "MATCH (n:Function) RETURN n.qualified_name AS q")) == 9


# Each relation starts from the declaration it is written on, also where a
# type of another file shares its simple name.
RELATION_CASES = [
    ("class and interface", {
        "v3/types.ts": "export class Base {}\nexport class Str extends Base {}\n",
        "v4/schemas.ts": "export interface Mid {}\nexport interface Str extends Mid {}\n"},
     [("v3/types.Str", "v3/types.Base")], [("v4/schemas.Str", "v4/schemas.Mid")]),
    ("two classes", {
        "a/x.ts": "export class Base {}\nexport class Node extends Base {}\n",
        "b/y.ts": "export interface I {}\nexport class Other {}\nexport class Node extends Other implements I {}\n"},
     [("a/x.Node", "a/x.Base"), ("b/y.Node", "b/y.Other")], [("b/y.Node", "b/y.I")]),
    ("javascript", {
        "lib/a.js": "class Base {}\nclass Str extends Base {}\n",
        "lib/b.js": "class Str extends Error {}\n"},
     [("lib/a.Str", "lib/a.Base"), ("lib/b.Str", "Error")], []),
]


@pytest.mark.parametrize("files,extends,implements", [c[1:] for c in RELATION_CASES],
                         ids=[c[0] for c in RELATION_CASES])
def test_type_relations_start_from_their_own_declaration(tmp_path, files, extends, implements):
    g = build_tree(tmp_path, files)
    def pairs(rel):
        got = query(g, f"MATCH (a)-[:{rel}]->(b) RETURN a.qualified_name AS a, a.file_path AS f, "
                       "b.qualified_name AS b")
        # Every relation starts from a declared node, never from a placeholder.
        assert all(f is not None for _, f, _ in got), got
        return [(a, b) for a, _, b in got]
    assert (pairs("EXTENDS"), pairs("IMPLEMENTS")) == (extends, implements)
    ghosts = query(g, "MATCH (n) WHERE n.file_path IS NULL AND labels(n)[0] IN ['Class', 'Interface'] RETURN n.qualified_name AS q")
    assert ghosts == [(b,) for _, b in extends + implements if "." not in b]


CLOSURE_FILES = {
    "lib/check.ts": "export function check(v: number) { return v; }\nexport function other() {}\n",
    "lib/suite.ts": """\
        import { check, other } from "./check";
        export function suite() {
          test("x", () => check(1));
          [1].map(function (x) { return check(x); });
        }
        export const lazy = () => other();
        export class Runner {
          run() { setTimeout(async () => { await check(3); }); }
        }
        """,
    "web/app.js": """\
        function start() { document.addEventListener("load", function () { boot(); }); }
        function boot() {}
        """,
}


def test_calls_in_callbacks_belong_to_the_enclosing_function(tmp_path):
    g = build_tree(tmp_path, CLOSURE_FILES)
    calls = query(g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b")
    assert calls == [
        ("lib/suite.Runner.run", "lib/check.check"),
        ("lib/suite.lazy", "lib/check.other"),
        ("lib/suite.suite", "lib/check.check"),
        ("web/app.start", "web/app.boot"),
    ]
    # The callbacks themselves are no functions of the tree.
    assert len(query(g, "MATCH (n:Function) RETURN n.qualified_name AS q")) == 7


# ---- workspaces: members named by their package ----

WORKSPACE_FILES = {
    "packages/core/package.json": """\
        {"name": "core", "types": "./dist/index.d.ts",
         "exports": {".": {"types": "./dist/index.d.ts", "import": "./dist/index.mjs"},
                     "./v4": {"import": {"types": "./dist/v4/index.d.mts", "default": "./dist/v4/index.mjs"}},
                     "./util/*": "./dist/util/*.js", "./package.json": "./package.json"}}
        """,
    "packages/core/src/index.ts": "export function root() {}\n",
    "packages/core/src/v4/index.ts": "export * from './classic/schemas';\n",
    "packages/core/src/v4/classic/schemas.ts": "export class Schema {}\nexport function parse() { return 1; }\n",
    "packages/core/src/util/strings.ts": "export function pad() {}\n",
    # A bundle the checkout holds: imports still reach the source.
    "packages/core/dist/index.mjs": "export function root() {}\n",
    "packages/core/tests/parse.test.ts":
        'import { parse } from "core/v4/classic/schemas";\ntest("p", () => parse());\n',
    # No src folder: files are named below the package folder; `main`
    # names a source file.
    "packages/app/package.json": '{"name": "@acme/app", "main": "lib/main.js"}\n',
    "packages/app/lib/main.js": "function start() {}\nmodule.exports = { start };\n",
    "packages/ignored/package.json": '{"name": "ignored"}\n',
    "packages/ignored/x.ts": "export function hidden() {}\n",
    "web/page.ts": """\
        import { root } from "core";
        import { parse } from "core/v4";
        import { pad } from "core/util/strings";
        import { start } from "@acme/app";
        import { hidden } from "ignored";
        import { outside } from "lodash";
        export function render() { root(); parse(); pad(); start(); }
        """,
}

WORKSPACE_DECLARATIONS = {
    "pnpm": {"pnpm-workspace.yaml": "packages:\n  - 'packages/*'\n  - '!packages/ignored'\n"},
    "npm": {"package.json": '{"name": "root", "private": true, "workspaces": ["packages/*", "!packages/ignored"]}\n'},
    "yarn": {"package.json": '{"name": "root", "workspaces": {"packages": ["packages/**", "!**/ignored"]}}\n'},
}


@pytest.fixture(scope="module", params=list(WORKSPACE_DECLARATIONS))
def workspace(request, tmp_path_factory):
    return build_tree(tmp_path_factory.mktemp(request.param),
                      {**WORKSPACE_FILES, **WORKSPACE_DECLARATIONS[request.param]})


@pytest.mark.parametrize("path,module", [
    ("packages/core/src/index.ts", "core"),
    ("packages/core/src/v4/index.ts", "core/v4"),
    ("packages/core/src/v4/classic/schemas.ts", "core/v4/classic/schemas"),
    ("packages/core/tests/parse.test.ts", "core/tests/parse.test"),
    ("packages/app/lib/main.js", "@acme/app/lib/main"),
    # Not a member: named by its path.
    ("packages/ignored/x.ts", "packages/ignored/x"),
    ("web/page.ts", "web/page"),
])
def test_workspace_members_are_named_by_their_package(workspace, path, module):
    assert query(workspace, f"MATCH (m:Module)-[:HAS_FILE]->(f:File {{path: '{path}'}}) "
                            "RETURN m.qualified_name AS m") == [(module,)]


def test_workspace_entities_and_imports_follow_the_package(workspace):
    assert query(workspace, "MATCH (n:Function {name: 'parse'}) RETURN n.qualified_name AS q") == [
        ("core/v4/classic/schemas.parse",)]
    assert query(workspace, "MATCH (n:Class {name: 'Schema'}) RETURN n.qualified_name AS q") == [
        ("core/v4/classic/schemas.Schema",)]
    imports = query(workspace, "MATCH (f:File)-[:IMPORTS]->(m:Module) RETURN f.path AS f, m.qualified_name AS m")
    # Through `exports` (conditions, subpaths, a "*" pattern) and `main` to
    # the module of the source file; a subpath no entry lists by its path.
    assert imports == sorted([
        ("packages/core/tests/parse.test.ts", "core/v4/classic/schemas"),
        ("web/page.ts", "@acme/app/lib/main"),
        ("web/page.ts", "core"),
        ("web/page.ts", "core/util/strings"),
        ("web/page.ts", "core/v4"),
    ])
    calls = query(workspace, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, "
                             "b.qualified_name AS b")
    assert ("web/page.render", "core/v4/classic/schemas.parse") in calls
    assert ("web/page.render", "@acme/app/lib/main.start") in calls


MODULE_CODE = {
    "lib/store.ts": "export function defineStore(id: string) { return id; }\nexport function helper() {}\n",
    "lib/store.spec.ts": """\
        import { defineStore, helper } from "./store";
        const useStore = defineStore("main");
        describe("store", () => {
          it("works", function () { helper(); });
        });
        export function local() { helper(); }
        namespace setup { export const ready = defineStore("ns"); export function go() { helper(); } }
        """,
    "lib/cjs.js": """\
        exports.run = function () { helper(); };
        module.exports = { value: defineStore("x"), f() { helper(); } };
        """,
}


def test_module_level_code_calls_from_its_module(tmp_path):
    """A test file's describe/it callbacks and a constant's initialiser are
    the module's code: the Module is the caller. Functions keep their own
    calls, also those that a CommonJS assignment makes a function."""
    g = build_tree(tmp_path, MODULE_CODE)
    assert query(g, "MATCH (a:Module)-[c:CALLS]->(b:Function) RETURN a.qualified_name AS a, "
                    "b.qualified_name AS b, c.call_lines AS l") == [
        ("lib/cjs", "lib/store.defineStore", "2"),
        ("lib/store.spec", "lib/store.defineStore", "2,7"),
        ("lib/store.spec", "lib/store.helper", "4"),
    ]
    assert {("lib/cjs.run", "lib/store.helper"), ("lib/cjs.f", "lib/store.helper"),
            ("lib/store.spec.setup.go", "lib/store.helper")} <= set(query(
        g, "MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b"))


@pytest.mark.parametrize("files,module", [
    ({"pnpm-workspace.yaml": "packages: [unclosed\n"}, "packages/a/src/m"),
    ({"package.json": '{"workspaces": "packages/*"}'}, "packages/a/src/m"),
    ({"package.json": '{"workspaces": ["../*", "/etc", "packages/../../*"]}'}, "packages/a/src/m"),
    ({"package.json": '{"workspaces": ["packages/*"]}', "packages/a/package.json": "{not json"}, "packages/a/src/m"),
    ({"package.json": '{"workspaces": ["packages/*"]}', "packages/a/package.json": '{"name": 42}'},
     "packages/a/src/m"),
    ({"package.json": '{"workspaces": ["packages/*"]}', "packages/a/package.json": '{"name": "../up"}'},
     "packages/a/src/m"),
    # Entries of the wrong kinds or leaving the package resolve nothing; the
    # member is still named by its package.
    ({"package.json": '{"workspaces": ["packages/*"]}',
      "packages/a/package.json": '{"name": "a", "main": 7, "exports": {".": [null, "../../x.js", {"import": 5}],'
                                 ' "./y": {"default": {"default": {}}}}}'}, "a/m"),
])
def test_workspace_declarations_that_name_nothing_usable(tmp_path, files, module):
    g = build_tree(tmp_path, {"packages/a/src/m.ts": "export function f() {}\n",
                              "web/use.ts": 'import { f } from "a";\nimport { g } from "a/y";\nf();\n', **files})
    assert query(g, "MATCH (m:Module)-[:HAS_FILE]->(f:File {path: 'packages/a/src/m.ts'}) "
                    "RETURN m.qualified_name AS m") == [(module,)]
    assert query(g, "MATCH (n:Function {name: 'f'}) RETURN n.qualified_name AS q") == [(module + ".f",)]


def test_a_member_folder_reached_through_a_link_is_no_member(tmp_path):
    """A workspace glob is not followed through symbolic links, so a link
    to a folder outside the tree names no package."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "package.json").write_text('{"name": "stolen", "main": "index.js"}')
    root = tmp_path / "checkout"
    (root / "packages").mkdir(parents=True)
    (root / "packages" / "link").symlink_to(outside, target_is_directory=True)
    (root / "package.json").write_text('{"workspaces": ["packages/*", "packages/link"]}')
    (root / "web").mkdir()
    (root / "web" / "a.ts").write_text('import { x } from "stolen";\nexport function f() {}\n')
    g = ct.build(str(root))
    assert query(g, "MATCH (m:Module) RETURN m.qualified_name AS m") == [("web",), ("web/a",)]
