"""The Go parser: package modules, functions and methods with receivers,
structs and fields, interfaces, named types, consts and vars, imports, calls,
doc comments, complexity, test files and the generated-file skip."""

import re
import textwrap

import pytest

from code_tree_helpers import by_name, ct, parse_source


def parse(tmp_path, text, name="cmd/server/main.go", root="proj"):
    return parse_source(tmp_path, "go", textwrap.dedent(text), name, root)


SERVER = """\
    package main

    import (
    \tlog "github.com/x/log"
    \t"net/http"
    \t. "strings"
    \t_ "embed"
    \traw `not/recorded`
    )
    import "fmt"

    // Server serves requests.
    //
    // @procedure serve_all
    type Server struct {
    \tName string
    \tA, B int // two at once
    \t*Base
    \tTag string `json:"tag"`
    }

    // Shape is drawn.
    type Shape interface {
    \tfmt.Stringer
    \tArea() float64
    \tScale(by float64) Shape
    }

    type Named interface{ fmt.Stringer }

    type Celsius float64
    type Alias = Celsius
    type List[T any] struct{ items []T }
    type Handler func(w http.ResponseWriter)

    const (
    \tX = iota
    \tY
    )
    const a, b = 1, 2
    var v []int
    var (
    \tc int
    \td = 2
    )

    /* Block comments are no doc comments. */
    func (s *Server) Start(port int, opts ...string) error {
    \tlog.Printf("start %d", port)
    \tgo func() { hidden() }()
    \ts.Start(port)
    \ts.handler.ServeHTTP(nil, nil)
    \treturn nil
    }

    func (s Server) Name() string { return s.Name() }

    func (l *List[T]) Len() int { return len(l.items) }

    // run starts
    // the server.

    func run[T any](a, b int, _ string, f func(int) error) (int, error) {
    \tg(h())
    \tif a > b {
    \t\tfor i := range items {
    \t\t\tswitch i {
    \t\t\tcase 1:
    \t\t\tcase 2:
    \t\t\tdefault:
    \t\t\t}
    \t\t}
    \t}
    \treturn run(a, b, "", f)
    }

    func main() {
    \tdefer func() { recover() }()
    \tselect {
    \tcase <-done:
    \tcase x := <-in:
    \t\t_ = x
    \t}
    \tvar z interface{} = 1
    \tswitch z.(type) {
    \tcase int:
    \t}
    }
"""


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    return parse_source(tmp_path_factory.mktemp("go"), "go", textwrap.dedent(SERVER), "cmd/server/main.go")


def test_file_record(server):
    [info] = server["files"]
    assert (info["path"], info["module"], info["language"], info["is_test"]) == (
        "cmd/server/main.go", "main/cmd/server", "go", False)
    # Aliased, dot and blank imports keep their path; raw strings are not read.
    assert info["imports"] == ["github.com/x/log", "net/http", "strings", "embed", "fmt"]
    assert info["other_names"] == [] and info["annotations"] is None


def test_methods_and_receivers(server):
    start = by_name(server["functions"], "Start")
    assert (start["qualified_name"], start["visibility"], start["is_method"]) == (
        "main/cmd/server.Server.Start", "exported", True)
    assert [(p["name"], p["kind"], p["type_annotation"]) for p in start["parameters"]] == [
        ("s", "receiver", "*Server"), ("port", "positional", "int"), ("opts", "variadic", "string")]
    assert start["param_count"] == 2
    assert start["signature"] == "func (s *Server) Start (port int, opts ...string) error"
    assert start["return_type"] == "error" and start["docstring"] is None
    # s.Start is qualified, so it is no self-call.
    assert not start["is_recursive"]
    # A goroutine's func literal is no entity: its calls are the method's.
    assert start["calls"] == [("log.Printf", 49), ("hidden", 50), ("s.Start", 51), ("handler.ServeHTTP", 52)]
    impls = [(i["type_name"], i["kind"], [m["qualified_name"] for m in i["methods"]]) for i in server["impls"]]
    assert impls == [
        ("main/cmd/server.Shape", "inherent", ["main/cmd/server.Shape.Area", "main/cmd/server.Shape.Scale"]),
        ("Server", "inherent", ["main/cmd/server.Server.Start"]),
        ("Server", "inherent", ["main/cmd/server.Server.Name"])]
    # A generic receiver is not recognised: no type in the name, no block.
    length = by_name(server["functions"], "Len")
    assert (length["qualified_name"], length["is_method"]) == ("main/cmd/server.Len", True)


def test_function_record(server):
    run = by_name(server["functions"], "run")
    assert (run["qualified_name"], run["visibility"], run["type_parameters"]) == (
        "main/cmd/server.run", "unexported", "T any")
    assert run["docstring"] == "run starts\nthe server."
    assert [(p["name"], p["type_annotation"]) for p in run["parameters"]] == [
        ("a", "int"), ("b", "int"), ("_", "string"), ("f", "func(int) error")]
    assert run["return_type"] == "(int, error)"
    # The outer call first.
    assert run["calls"] == [("g", 64), ("h", 64), ("run", 74)] and run["is_recursive"]
    # if > for > two cases (a switch is no branch, default no case)
    assert (run["branch_count"], run["max_nesting"]) == (4, 3)
    main = by_name(server["functions"], "main")
    # Calls in a deferred func literal are the enclosing function's.
    assert main["calls"] == [("recover", 78)]
    assert (main["branch_count"], main["max_nesting"]) == (3, 1)


def test_struct_and_fields(server):
    structs = [(t["qualified_name"], t["kind"], t["visibility"], t["type_parameters"]) for t in server["types"]]
    assert structs == [("main/cmd/server.Server", "struct", "exported", None),
                       ("main/cmd/server.List", "struct", "exported", "T any")]
    s = server["types"][0]
    assert s["docstring"] == "Server serves requests.\n\n@procedure serve_all"
    assert (s["line_number"], s["end_line"]) == (15, 20)
    fields = [(f["qualified_name"], f["owner"], f["visibility"], f["type_annotation"], f["line_number"])
              for f in server["fields"] if f["owner"].endswith("Server")]
    owner = "main/cmd/server.Server"
    assert fields == [
        (owner + ".Name", owner, "exported", "string", 16), (owner + ".A", owner, "exported", "int", 17),
        (owner + ".B", owner, "exported", "int", 17), (owner + ".Base", owner, "exported", "*Base", 18),
        (owner + ".Tag", owner, "exported", "string", 19)]


def test_interfaces(server):
    assert [(t["qualified_name"], t["kind"], t["docstring"]) for t in server["traits"]] == [
        ("main/cmd/server.Shape", "interface", "Shape is drawn."), ("main/cmd/server.Named", "interface", None)]
    area = by_name(server["functions"], "Area")
    assert (area["qualified_name"], area["signature"], area["is_method"], area["param_count"],
            area["branch_count"], area["parameters"], area["line_number"]) == (
        "main/cmd/server.Shape.Area", "Area() float64", True, None, None, [], 25)


def test_named_types_consts_and_vars(server):
    got = [(c["name"], c["kind"], c["visibility"], c["type_annotation"], c["value_preview"])
           for c in server["constants"]]
    assert got == [
        ("Celsius", "type_alias", "exported", "float64", None),
        ("Handler", "type_alias", "exported", "func(w http.ResponseWriter)", None),
        ("X", "constant", "exported", None, "iota"),
        ("Y", "constant", "exported", None, None),
        # Only the first name of a spec counts.
        ("a", "constant", "unexported", None, "1, 2"),
        ("v", "static", "unexported", None, None),
        ("c", "static", "unexported", "int", None),
        ("d", "static", "unexported", None, "2"),
    ]
    assert by_name(server["constants"], "X")["qualified_name"] == "main/cmd/server.X"


@pytest.mark.parametrize("name,text,module,is_test", [
    ("x_test.go", "package x\n", "x", True),
    ("a/b/f.go", "package x\nfunc F() {}\n", "x/a/b", False),
    ("nopkg.go", "func F() {}\n", "main", False),
    ("util.go", "package util\n", "util", False),
])
def test_modules_and_test_files(tmp_path, name, text, module, is_test):
    got = parse(tmp_path, text, name)
    info = got["files"][0]
    assert (info["module"], info["is_test"]) == (module, is_test)
    for f in got["functions"]:
        assert f["qualified_name"] == module + ".F"


def test_generated_file_yields_only_its_file_record(tmp_path):
    got = parse(tmp_path, "// Code generated by stringer; DO NOT EDIT.\npackage x\nfunc F() {}\n", "gen/kind.pb.go")
    [info] = got["files"]
    assert (info["skip_reason"], info["module"], info["imports"]) == ("generated", "kind.pb", [])
    assert all(not v for k, v in got.items() if k != "files")


def test_many_files_come_back_in_path_order(tmp_path):
    base = tmp_path / "proj"
    paths = []
    for i in range(300):
        path = base / f"p{i % 7}" / f"f{i:03d}.go"
        path.parent.mkdir(parents=True, exist_ok=True)
        funcs = "".join(f"func F{i}_{k}() {{ g{k}() }}\n" for k in range(1 + (i * 37) % 40))
        path.write_text(f"package p{i % 7}\n// NOTE file {i}\n{funcs}")
        paths.append(str(path))
    got = ct._parse_files("go", paths, str(base))
    assert [f["path"] for f in got["files"]] == [p[len(str(base)) + 1:] for p in paths]
    expected = [f"F{i}_{k}" for i in range(300) for k in range(1 + (i * 37) % 40)]
    assert [f["name"] for f in got["functions"]] == expected
    assert [f["annotations"][0]["text"] for f in got["files"]] == [f"file {i}" for i in range(300)]


def test_deep_nesting_does_not_exhaust_a_pool_thread(tmp_path):
    n = 30000
    text = "package x\nfunc f() {\n\tg(" + "h(\n" * n + ")" * n + ")\n\tif a " + "{\n" * n + "}" * n + "\n}\n"
    fn = parse(tmp_path, text, "deep.go")["functions"][0]
    assert len(fn["calls"]) == n + 1 and fn["calls"][0] == ("g", 3)
    assert fn["branch_count"] == 1


# Every node kind and field the parser reads; the server sample's tree holds
# them all, so a grammar update that renames or moves one fails here first.
KINDS_READ = [
    "source_file", "package_clause", "package_identifier", "import_declaration", "import_spec", "import_spec_list",
    "interpreted_string_literal", "function_declaration", "method_declaration", "parameter_list",
    "parameter_declaration", "variadic_parameter_declaration", "type_identifier", "pointer_type", "generic_type",
    "type_declaration", "type_spec", "type_alias", "struct_type", "interface_type", "function_type",
    "field_declaration_list", "field_declaration", "field_identifier", "method_elem", "const_declaration",
    "const_spec", "var_declaration", "var_spec", "var_spec_list", "expression_list", "call_expression",
    "selector_expression", "func_literal", "block", "comment", "type_parameter_list", "identifier", "if_statement",
    "for_statement", "expression_case", "type_case", "communication_case", "qualified_type", "slice_type",
]
FIELDS_READ = ["receiver", "parameters", "result", "operand", "field", "type", "tag"]


def test_the_grammar_has_every_kind_read():
    tree = ct._syntax_tree("go", textwrap.dedent(SERVER))
    assert "ERROR" not in tree and "MISSING" not in tree
    present = set(re.findall(r"\(([a-z_]+)", tree))
    assert [k for k in KINDS_READ if k not in present] == []
    assert [f for f in FIELDS_READ if f"{f}: (" not in tree] == []


# ---- whole builds: names by import path ----

def build_tree(tmp_path, files):
    root = tmp_path / "checkout"
    for path, text in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return ct.build(str(root))


MODULE_PROJECT = {
    "go.mod": "module example.com/proj\n\ngo 1.21\n",
    "root.go": "package proj\n\nfunc Top() {}\n",
    "sub/s.go": """\
        package sub

        type T struct{ N int }

        func (t *T) M() {}
        func X() int { return 1 }
        """,
    "sub/s_test.go": 'package sub_test\n\nimport "example.com/proj/sub"\n\nfunc TestX() { sub.X() }\n',
    "cmd/tool/main.go": 'package main\n\nimport "example.com/proj/sub"\n\nfunc main() { sub.X() }\n',
}


@pytest.mark.parametrize("label,name,qualified", [
    ("Function", "X", "example.com/proj/sub.X"),
    ("Function", "M", "example.com/proj/sub.T.M"),
    ("Function", "Top", "example.com/proj.Top"),
    ("Function", "main", "example.com/proj/cmd/tool.main"),
    # An external test package is its own package of the directory.
    ("Function", "TestX", "example.com/proj/sub_test.TestX"),
    ("Struct", "T", "example.com/proj/sub.T"),
])
def test_names_follow_the_module_path_of_go_mod(tmp_path, label, name, qualified):
    g = build_tree(tmp_path, MODULE_PROJECT)
    got = [r["q"] for r in g.cypher(
        f"MATCH (n:{label}) WHERE n.name = '{name}' RETURN n.qualified_name AS q").to_list()]
    assert got == [qualified]


def test_module_path_names_keep_imports_methods_and_calls(tmp_path):
    g = build_tree(tmp_path, MODULE_PROJECT)
    def pairs(q):
        return sorted(tuple(r.values()) for r in g.cypher(q).to_list())
    # An import reaches the package's Module: not the external test package
    # of its directory, nor one file of the package.
    assert pairs("MATCH (f:File)-[:IMPORTS]->(m) RETURN f.path AS a, labels(m)[0] AS l, m.qualified_name AS b") == [
        ("cmd/tool/main.go", "Module", "example.com/proj/sub"), ("sub/s_test.go", "Module", "example.com/proj/sub")]
    assert pairs("MATCH (s:Struct)-[:HAS_METHOD]->(f:Function) RETURN s.qualified_name AS a, f.name AS b") == [
        ("example.com/proj/sub.T", "M")]
    assert pairs("MATCH (a:Function)-[:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b") == [
        ("example.com/proj/cmd/tool.main", "example.com/proj/sub.X"),
        ("example.com/proj/sub_test.TestX", "example.com/proj/sub.X")]
    modules = {r["f"]: r["m"] for r in g.cypher("MATCH (f:File) RETURN f.path AS f, f.module AS m").to_list()}
    assert {f: m for f, m in modules.items() if f.endswith(".go")} == {
        "root.go": "example.com/proj", "sub/s.go": "example.com/proj/sub", "sub/s_test.go": "example.com/proj/sub_test",
        "cmd/tool/main.go": "example.com/proj/cmd/tool"}


def test_grouped_type_declarations_get_their_own_lines(tmp_path):
    got = parse(tmp_path, """\
        package x

        type (
        \t// A is first.
        \tA struct {
        \t\tn int
        \t}

        \t// B is second.
        \tB interface {
        \t\tRun()
        \t}
        \tC int
        )

        // D stands alone.
        type D struct{}
        """, "x.go")
    types = {t["name"]: t for t in got["types"] + got["traits"]}
    assert [(n, types[n]["line_number"], types[n]["end_line"], types[n]["docstring"]) for n in "ABD"] == [
        ("A", 5, 7, "A is first."), ("B", 10, 12, "B is second."), ("D", 17, 17, "D stands alone.")]
    assert by_name(got["constants"], "C")["line_number"] == 13


def test_calls_in_func_literals_belong_to_the_enclosing_function(tmp_path):
    g = build_tree(tmp_path, {
        "go.mod": "module example.com/web\n",
        "h.go": """\
            package web

            type C struct{}

            func (c *C) JSON() {}

            func Handler() func(c *C) {
            \treturn func(c *C) { c.JSON() }
            }

            func Later() {
            \tgo func() { work() }()
            \tdefer func() {
            \t\tfunc() { cleanup() }()
            \t}()
            }

            func work()    {}
            func cleanup() {}
            """,
    })
    calls = sorted((r["a"], r["b"], r["l"]) for r in g.cypher(
        "MATCH (a:Function)-[c:CALLS]->(b:Function) RETURN a.name AS a, b.name AS b, c.call_lines AS l").to_list())
    assert calls == [("Handler", "JSON", "8"), ("Later", "cleanup", "14"), ("Later", "work", "12")]


def test_package_level_initialisers_call_from_the_package(tmp_path):
    g = build_tree(tmp_path, {
        "go.mod": "module example.com/app\n",
        "app.go": """\
            package app

            var handler = wrap(func() { setup() })

            func wrap(f func()) func() { return f }
            func setup()                {}
            """,
    })
    calls = sorted((r["a"], r["b"], r["l"]) for r in g.cypher(
        "MATCH (a:Module)-[c:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.name AS b, "
        "c.call_lines AS l").to_list())
    assert calls == [("example.com/app", "setup", "3"), ("example.com/app", "wrap", "3")]
