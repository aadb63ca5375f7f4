"""The C parser: function names and lines against pycparser over generated
definitions, include-guarded headers, structs, enums, macros and typedefs,
parameters, calls, test files and module names."""

import random
import textwrap

import pytest
from pycparser import c_ast, c_parser

from code_tree_helpers import by_name, parse_source


def parse(tmp_path, text, name="src/m.c", language="c"):
    return parse_source(tmp_path, language, textwrap.dedent(text), name)


# Declarator shapes: (C text with {name} and {params}, how the definition
# starts). Upper-case names, pointer returns and function-pointer returns
# are the shapes a first-identifier reading gets wrong.
SHAPES = [
    "int {name}({params})",
    "static int {name}({params})",
    "static inline unsigned long {name}({params})",
    "char *{name}({params})",
    "int **{name}({params})",
    "const struct point *{name}({params})",
    "int (*{name}({params}))(int)",
    "void (*{name}({params}))(void)",
    "static double ({name})({params})",
]
PARAMS = ["void", "int a", "int a, char *b", "const char *fmt, ...", "int n, int (*cb)(int)", "struct point p",
          "int xs[], unsigned n"]


def generated_functions(count=300, seed=7):
    rng = random.Random(seed)
    lines = ["struct point { int x; int y; };", ""]
    for i in range(count):
        name = rng.choice(["f", "Make", "INIT", "do_thing", "X"]) + f"_{i}" if i % 3 else f"FN{i}"
        shape = rng.choice(SHAPES).format(name=name, params=rng.choice(PARAMS))
        body = rng.choice(["{ return 0; }", "{\n    if (a) { g(1); }\n    return 0;\n}", "{}"])
        lines.append(f"{shape}\n{body}")
        lines.append("")
    return "\n".join(lines)


class FuncDefs(c_ast.NodeVisitor):
    def __init__(self):
        self.found = []

    def visit_FuncDef(self, node):
        self.found.append((node.decl.name, node.coord.line))


def test_function_names_and_lines_match_pycparser(tmp_path):
    text = generated_functions()
    oracle = FuncDefs()
    oracle.visit(c_parser.CParser().parse(text))
    assert len(oracle.found) == 300
    got = parse_source(tmp_path, "c", text, "gen.c")
    assert [(f["name"], f["line_number"]) for f in got["functions"]] == oracle.found
    assert all(f["qualified_name"] == "gen/" + f["name"] for f in got["functions"])


HEADER = """\
    #ifndef GEO_H
    #define GEO_H
    #include <stdio.h>
    #include "util/str.h"
    // TODO: split
    #define MAX_SIZE 100
    #define NAME "geo"
    #define FLAG
    enum color { RED, GREEN = 3, Blue };
    /** A point.
     * Two ints. */
    struct point { int x, y; double *w; int v[4]; int **pp; };
    typedef struct { int a; } pair;
    typedef enum { LOW, HIGH } level;
    typedef struct node node_t;
    typedef unsigned long ulong_t;
    typedef int (*cb)(int);
    typedef unsigned long size_t;
    #ifdef WITH_IO
    int geo_write(FILE *f);
    static int geo_helper(void) { return 0; }
    #elif defined(OTHER)
    int other_impl(void) { return 1; }
    #else
    int fallback(void) { return 2; }
    #endif
    #endif
"""


@pytest.fixture
def header(tmp_path):
    return parse(tmp_path, HEADER, "include/geo.h")


def test_include_guarded_header(header):
    info = header["files"][-1]
    assert (info["module"], info["language"], info["imports"]) == ("include/geo", "c", ["stdio.h", "util/str.h"])
    assert info["annotations"] == [{"kind": "TODO", "text": "split", "line": 5}]
    assert [(c["name"], c["kind"], c["value_preview"]) for c in header["constants"]] == [
        ("GEO_H", "constant", None), ("MAX_SIZE", "constant", "100"), ("NAME", "constant", '"geo"'),
        ("FLAG", "constant", None), ("ulong_t", "type_alias", "typedef unsigned long ulong_t ;"),
        ("size_t", "type_alias", "typedef unsigned long size_t ;")]
    assert [(e["qualified_name"], e["variants"]) for e in header["enums"]] == [
        ("include/geo/color", ["RED", "GREEN", "Blue"]), ("include/geo/level", ["LOW", "HIGH"])]
    assert [(t["qualified_name"], t["kind"]) for t in header["types"]] == [
        ("include/geo/point", "struct"), ("include/geo/pair", "struct"), ("include/geo/node", "struct")]
    assert header["types"][0]["docstring"] == "A point.\nTwo ints."
    assert [(f["qualified_name"], f["type_annotation"]) for f in header["fields"]] == [
        ("include/geo/point.x", "int"), ("include/geo/point.y", "int"), ("include/geo/point.w", "double"),
        ("include/geo/point.v", "int"), ("include/geo/pair.a", "int")]
    # Prototypes give no record in C; every branch of the conditional is seen.
    assert [f["name"] for f in header["functions"]] == ["geo_helper", "other_impl", "fallback"]
    assert by_name(header["functions"], "geo_helper")["visibility"] == "private"


FUNCTION_CASES = [
    ("static int add(int a, int b) { return a + b; }", "add",
     {"signature": "static int add(int a, int b)", "return_type": "int", "visibility": "private",
      "params": [("a", "int", "positional"), ("b", "int", "positional")], "branch_count": 0}),
    ("int f(void) { }", "f", {"params": [("_", "void", "positional")]}),
    ("int g(int *) { }", "g", {"params": [("_", "int", "positional")]}),
    ("int h(int *p) { }", "h", {"params": [("p", "int", "positional")]}),
    ("int printf_like(const char *fmt, ...) { }", "printf_like",
     {"params": [("fmt", "char", "positional"), ("...", None, "variadic")]}),
    ("int **make(void) { return 0; }", "make", {"return_type": "int", "params": [("_", "void", "positional")]}),
    ("int INIT() { }", "INIT", {"return_type": "int", "params": []}),
    ("int (*pick(int k))(int) { return 0; }", "pick", {"params": [("k", "int", "positional")]}),
    ("EXPORT_API int api(void) { }", "api", {"return_type": "int"}),
    ("BOOL ok() { }", "ok", {"return_type": None}),
]


@pytest.mark.parametrize("text,name,expected", FUNCTION_CASES, ids=[c[1] for c in FUNCTION_CASES])
def test_function_records(tmp_path, text, name, expected):
    f = by_name(parse(tmp_path, text + "\n")["functions"], name)
    assert f["qualified_name"] == "src/m/" + name and f["is_method"] is False
    got = dict(f, params=[(p["name"], p["type_annotation"], p["kind"]) for p in f["parameters"]])
    assert {k: got[k] for k in expected} == expected
    assert f["param_count"] == len(f["parameters"])


def test_calls_recursion_and_complexity(tmp_path):
    f = parse(tmp_path, """\
        int fact(int n) {
            if (n > 1) { for (;;) { while (x) {} } }
            s->impl->run(); a.b.c(); f(g(x)); go(); go(); go();
            return n ? fact(n - 1) : 1;
        }
    """)["functions"][0]
    assert [c for c, _ in f["calls"]] == ["impl.run", "b.c", "f", "g", "go", "go", "go", "fact"]
    assert f["calls"][-1] == ("fact", 4)
    assert f["is_recursive"] and (f["branch_count"], f["max_nesting"]) == (4, 3)


TEST_FILE_CASES = [
    ("tests/str_test.c", True), ("src/test/x.c", True), ("str_tests.c", True), ("test_str.c", True),
    ("src/testing/x.c", False), ("latest.c", False), ("tst.c", False), ("test.c", False),
]


@pytest.mark.parametrize("name,is_test", TEST_FILE_CASES)
def test_test_file_rule(tmp_path, name, is_test):
    assert parse(tmp_path, "int x;\n", name)["files"][0]["is_test"] is is_test


def test_bare_definitions_and_empty_file(tmp_path):
    got = parse(tmp_path, "struct point { int x; };\nenum color { RED };\nstruct point p;\nint f(int);\n")
    assert [t["name"] for t in got["types"]] == ["point", "point"]
    assert [e["name"] for e in got["enums"]] == ["color"] and not got["functions"]
    empty = parse(tmp_path, "", "e.c")
    assert len(empty["files"]) == 1 and empty["files"][0]["loc"] == 0
