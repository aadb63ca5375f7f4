"""The call and type edges of `build` over two standard-library packages
(idlelib and email, each its own root) against the interpreter's `ast`:
calls to uniquely named functions, EXTENDS and IMPLEMENTS of classes, and
HAS_METHOD of every class, also of classes that share a name."""

import ast
import os
import subprocess
import sys
import sysconfig
import warnings
from collections import Counter, defaultdict

import pytest

import ombrix
from test_code_tree_build_stdlib import EXCLUDED, module_of
from test_code_tree_python_stdlib import Source, expected_records

ct = ombrix._ombrix_code_tree
testing = pytest.importorskip("_ombrix_testing")

STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])


class Oracle:
    """Functions with their calls, classes with bases and methods, from ast."""

    def __init__(self, root):
        name = os.path.basename(root)
        self.functions = defaultdict(list)  # qn -> [(rel, calls)]
        self.classes = defaultdict(list)  # qn -> [(rel, kind, bases)]
        self.methods = defaultdict(set)  # class qn -> method qns
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x not in EXCLUDED]
            for f in files:
                if not (f.endswith(".py") or f.endswith(".pyi")):
                    continue
                rel = os.path.relpath(os.path.join(d, f), root)
                text = open(os.path.join(d, f), encoding="utf-8").read()
                self._add(rel, text, module_of(name, rel))

    def _add(self, rel, text, module):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(text)
        src = Source(text)
        for qn, records in expected_records(tree, src, module).items():
            for kind, _line, _end, fields in records:
                if kind == "function":
                    self.functions[qn].append((rel, fields["calls"]))
                else:
                    self.classes[qn].append((rel, kind, fields.get("bases", [])))

        def walk(stmts, prefix):
            for s in stmts:
                if isinstance(s, ast.ClassDef):
                    qn = f"{prefix}.{s.name}"
                    bases = [b.id if isinstance(b, ast.Name) else None for b in s.bases]
                    if not ({"Enum", "IntEnum", "StrEnum", "Flag", "IntFlag", "auto"} & set(bases)):
                        for m in s.body:
                            if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)):
                                self.methods[qn].add(f"{qn}.{m.name}")
                        walk(s.body, qn)

        walk(tree.body, module)


def rows(g, query):
    return g.cypher(query).to_list()


@pytest.fixture(scope="module", params=["idlelib", "email"])
def built(request):
    root = os.path.join(STDLIB, request.param)
    return root, ct.build(root), Oracle(root)


@pytest.fixture(scope="module")
def builtins():
    return set(testing.code_tree_builtin_names())


def calls_table(g):
    return {(r["a"], r["b"]): (r["l"], r["n"]) for r in rows(
        g, "MATCH (a:Function)-[r:CALLS]->(b:Function) "
           "RETURN a.qualified_name AS a, b.qualified_name AS b, r.call_lines AS l, r.call_count AS n")}


def test_builtin_set_serves_every_language(builtins):
    assert len(builtins) == 340
    assert {"unwrap", "print", "ToString", "printf", "fatalError", "var_dump", "addEventListener"} <= builtins


def test_calls_to_unique_names(built, builtins):
    _, g, o = built
    by_name = defaultdict(set)
    for qn in o.functions:
        by_name[qn.rsplit(".", 1)[-1]].add(qn)
    unique = {n: next(iter(q)) for n, q in by_name.items() if len(q) == 1 and n not in builtins}
    want = defaultdict(set)
    for caller, records in o.functions.items():
        if len({rel for rel, _ in records}) > 1:
            continue  # which file's record survives is the walk's order
        for text, line in records[-1][1]:
            callee = unique.get(text.rsplit(".", 1)[-1])
            if callee is not None and callee != caller:
                want[(caller, callee)].add(line)
    table = calls_table(g)
    got = {pair: {int(x) for x in lines.split(",")} for pair, (lines, _) in table.items()
           if pair[1].rsplit(".", 1)[-1] in unique}
    assert got == want and want
    for (caller, callee), (lines, count) in table.items():
        numbers = [int(x) for x in lines.split(",")]
        assert numbers == sorted(set(numbers)) and count == len(numbers)
        assert callee.rsplit(".", 1)[-1] not in builtins


def test_extends_and_implements_of_bare_bases(built):
    _, g, o = built
    names = Counter(qn.rsplit(".", 1)[-1] for qn, recs in o.classes.items() for _ in {r[0] for r in recs})
    by_name = defaultdict(set)
    for qn in o.classes:
        by_name[qn.rsplit(".", 1)[-1]].add(qn)
    kind_of = {qn: recs[-1][1] for qn, recs in o.classes.items()}
    extends = {(r["a"], r["b"]): r["x"] for r in rows(
        g, "MATCH (a:Class)-[:EXTENDS]->(b:Class) RETURN a.qualified_name AS a, b.qualified_name AS b, "
           "b.is_external AS x")}
    implements = {(r["a"], r["b"]) for r in rows(
        g, "MATCH (a:Class)-[:IMPLEMENTS]->(b:Protocol) RETURN a.qualified_name AS a, b.qualified_name AS b")}
    checked = Counter()
    for qn, recs in o.classes.items():
        name = qn.rsplit(".", 1)[-1]
        if len(by_name[name]) != 1 or names[name] != 1 or recs[-1][1] != "class":
            continue
        for base in recs[-1][2]:
            if base == "Protocol":
                continue
            if base in by_name and "." not in base:
                if len(by_name[base]) != 1:
                    continue
                target = next(iter(by_name[base]))
                if kind_of[target] == "protocol":
                    assert (qn, target) in implements, (qn, base)
                    checked["implements"] += 1
                elif kind_of[target] == "class":
                    assert extends.get((qn, target)) is None and (qn, target) in extends, (qn, base)
                    checked["extends"] += 1
            elif "." not in base:
                assert extends.get((qn, base)) is True, (qn, base)
                checked["external"] += 1
    assert checked["extends"] and checked["external"], checked


def test_has_method_of_every_class(built):
    _, g, o = built
    got = defaultdict(set)
    for r in rows(g, "MATCH (c:Class)-[:HAS_METHOD]->(m:Function) WHERE c.is_external IS NULL "
                     "AND c._provisional IS NULL RETURN c.qualified_name AS c, m.qualified_name AS m"):
        got[r["c"]].add(r["m"])
    classes = {qn for qn, recs in o.classes.items() if recs[-1][1] == "class"}
    want = {qn: o.methods[qn] for qn in classes if o.methods[qn]}
    assert {c: m for c, m in got.items() if c in classes} == want
    shared = Counter(qn.rsplit(".", 1)[-1] for qn in classes)
    assert any(shared[qn.rsplit(".", 1)[-1]] > 1 for qn in want)


PINNED = r"""
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[2])
import ombrix
g = ombrix._ombrix_code_tree.build(sys.argv[1])
print(json.dumps(sorted([r["a"], r["b"], r["l"], r["n"]] for r in g.cypher(
    "MATCH (a:Function)-[r:CALLS]->(b:Function) RETURN a.qualified_name AS a, b.qualified_name AS b, "
    "r.call_lines AS l, r.call_count AS n").to_list())))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_one_cpu_gives_the_same_calls(built):
    root, g, _ = built
    if os.path.basename(root) != "idlelib":
        pytest.skip("one tree is enough")
    import json
    out = subprocess.run([sys.executable, "-c", PINNED, root, os.path.dirname(ombrix.__file__)], capture_output=True, text=True,
                         check=True).stdout
    mine = sorted([a, b, l, n] for (a, b), (l, n) in calls_table(g).items())
    assert json.loads(out) == mine
