"""find, source, context and toc over a code graph built from three small
Python modules with the ast module, checked against the ast walk itself."""

import ast
import textwrap

import networkx as nx
import pandas as pd
import pytest

import ombrix

MODULES = {
    "pkg/a.py": '''
        from pkg.b import helper

        LIMIT = 3; SCALE = 2

        def main(x):
            return helper(x) + util(x)

        def util(x):
            return x * SCALE

        def Ärger_Öl():
            return main(1)
    ''',
    "pkg/b.py": '''
        def helper(y):
            return y + 1

        def Helper_Twice(y):
            return helper(helper(y))
    ''',
    "pkg/c.py": '''
        from pkg.b import helper

        def util(z):
            return helper(z)

        def run():
            return util(2)
    ''',
}


def _module_id(path):
    return path[:-3].replace("/", "::")


def _walk():
    """Entities in definition order, DEFINES per file and CALLS pairs."""
    entities, defines, calls = [], [], []
    for path, src in MODULES.items():
        tree = ast.parse(textwrap.dedent(src))
        mod = _module_id(path)
        local, imported = {}, {}
        for node in tree.body:
            if isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    imported[alias.name] = node.module.replace(".", "::") + "::" + alias.name
            elif isinstance(node, ast.FunctionDef):
                args = ", ".join(a.arg for a in node.args.args)
                e = {"type": "Function", "id": f"{mod}::{node.name}", "name": node.name, "file_path": path,
                     "line_number": node.lineno, "end_line": node.end_lineno,
                     "signature": f"def {node.name}({args})"}
                local[node.name] = e["id"]
                entities.append(e)
                defines.append((path, e["id"]))
            elif isinstance(node, ast.Assign):
                for t in node.targets:
                    # Constants carry a start line only.
                    e = {"type": "Constant", "id": f"{mod}::{t.id}", "name": t.id, "file_path": path,
                         "line_number": node.lineno}
                    entities.append(e)
                    defines.append((path, e["id"]))
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                for sub in ast.walk(node):
                    if isinstance(sub, ast.Call) and isinstance(sub.func, ast.Name):
                        callee = local.get(sub.func.id) or imported.get(sub.func.id)
                        pair = (local[node.name], callee)
                        if callee and pair not in calls:
                            calls.append(pair)
    return entities, defines, calls


@pytest.fixture(scope="module")
def code():
    entities, defines, calls = _walk()
    g = ombrix.KnowledgeGraph()
    files = pd.DataFrame({"id": list(MODULES), "name": [p.rsplit("/", 1)[1] for p in MODULES]})
    g.add_nodes(files, "File", "id", "name")
    for typ in ("Function", "Constant"):
        rows = [{k: v for k, v in e.items() if k != "type"} for e in entities if e["type"] == typ]
        g.add_nodes(pd.DataFrame(rows), typ, "id", "name")
        part = [(f, t) for f, t in defines if t in {r["id"] for r in rows}]
        g.add_connections(pd.DataFrame(part, columns=["s", "t"]), "DEFINES", "File", "s", typ, "t")
    g.add_connections(pd.DataFrame(calls, columns=["s", "t"]), "CALLS", "Function", "s", "Function", "t")
    nxg = nx.MultiDiGraph()
    for f, t in defines:
        nxg.add_edge(f, t, key="DEFINES")
    for s, t in calls:
        nxg.add_edge(s, t, key="CALLS")
    return g, entities, nxg


def _visit_order(entities):
    # Entity types are searched Function first, Constant last.
    return [e for e in entities if e["type"] == "Function"] + [e for e in entities if e["type"] == "Constant"]


FIND_CASES = [
    ("helper", None, ["pkg::b::helper"]),
    ("Helper", None, []),
    ("Helper", "exact", []),
    ("Helper", "fuzzy", []),
    ("helper", "no-such-kind", ["pkg::b::helper"]),
    ("HELP", "contains", None),
    ("UTIL", "contains", None),
    ("ärger", "starts_with", None),
    ("ÄRGER_ÖL", "contains", None),
    ("i", "contains", None),
    ("he", "starts_with", None),
    ("L", "starts_with", None),
]


@pytest.mark.parametrize("query, match_type, expected", FIND_CASES)
def test_find(code, query, match_type, expected):
    g, entities, _ = code
    if expected is None:
        test = str.__contains__ if match_type == "contains" else str.startswith
        expected = [e["id"] for e in _visit_order(entities) if test(e["name"].lower(), query.lower())]
        assert expected
    kwargs = {} if match_type is None else {"match_type": match_type}
    found = g.find(query, **kwargs)
    assert [d["id"] for d in found] == expected
    for d in found:
        e = next(x for x in entities if x["id"] == d["id"])
        assert list(d)[:3] == ["type", "title", "id"]
        assert d["type"] == e["type"] and d["line_number"] == e["line_number"]


def test_find_restricted_to_a_type(code):
    g, entities, _ = code
    assert [d["id"] for d in g.find("L", node_type="Constant", match_type="contains")] == \
        [e["id"] for e in entities if e["type"] == "Constant" and "l" in e["name"].lower()]
    assert g.find("helper", node_type="File") == []


def _source_dict(e):
    d = {"type": e["type"], "name": e["name"], "qualified_name": e["id"], "file_path": e["file_path"],
         "line_number": e["line_number"]}
    if "end_line" in e:
        d["end_line"] = e["end_line"]
        d["line_count"] = e["end_line"] - e["line_number"] + 1
    if "signature" in e:
        d["signature"] = e["signature"]
    return d


@pytest.mark.parametrize("name, expected_id", [
    ("pkg::a::main", "pkg::a::main"),
    ("a::main", "pkg::a::main"),
    ("b::helper", "pkg::b::helper"),
    ("helper", "pkg::b::helper"),
    ("LIMIT", "pkg::a::LIMIT"),
    ("Ärger_Öl", "pkg::a::Ärger_Öl"),
])
def test_source_found(code, name, expected_id):
    g, entities, _ = code
    e = next(x for x in entities if x["id"] == expected_id)
    got = g.source(name)
    assert got == _source_dict(e)
    assert list(got) == list(_source_dict(e))


def test_source_ambiguous_missing_and_lists(code):
    g, entities, _ = code
    amb = g.source("util")
    assert list(amb) == ["name", "ambiguous", "matches"] and amb["name"] == "util" and amb["ambiguous"] is True
    assert [m["id"] for m in amb["matches"]] == ["pkg::a::util", "pkg::c::util"]
    assert g.source("nope") == {"name": "nope", "error": "Node not found: nope"}
    assert g.source("x::nope") == {"name": "x::nope", "error": "Node not found: x::nope"}
    # An exact id of a type that is searched later still wins over names.
    assert g.source("c::util")["qualified_name"] == "pkg::c::util"
    got = g.source(["c::util", "nope", "main"])
    assert got == [g.source("c::util"), g.source("nope"), g.source("main")]
    assert g.source([]) == []
    assert "line_count" not in g.source("SCALE") and "end_line" not in g.source("SCALE")


def _oracle_context(nxg, entities, eid, hops):
    """Groups of node ids by result key, built from the networkx copy."""
    und = nxg.to_undirected(as_view=True)
    out, inc = {}, {}
    if hops >= 2:
        near = set(nx.single_source_shortest_path_length(und, eid, cutoff=hops)) - {eid}
    for _, t, k in nxg.out_edges(eid, keys=True):
        if hops < 2 or t in near:
            out.setdefault(k, set()).add(t)
    for s, _, k in nxg.in_edges(eid, keys=True):
        if hops < 2 or s in near:
            inc.setdefault(k, set()).add(s)
    if hops >= 2:
        for w in near:
            for _, t, k in nxg.out_edges(w, keys=True):
                if t != eid and t in near:
                    out.setdefault(k, set()).add(t)
    reverse = {"CALLS": "called_by", "DEFINES": "defined_by"}
    groups = dict(out)
    for k, nodes in inc.items():
        groups["incoming_" + k if k in out else reverse.get(k, "incoming_" + k)] = nodes
    return groups


@pytest.mark.parametrize("name, eid", [
    ("helper", "pkg::b::helper"),      # called, calls nothing: "called_by"
    ("a::util", "pkg::a::util"),
    ("a::main", "pkg::a::main"),       # calls and is called: "incoming_CALLS"
    ("Helper_Twice", "pkg::b::Helper_Twice"),
    ("run", "pkg::c::run"),
])
@pytest.mark.parametrize("hops", [None, 0, 1, 2, 3])
def test_context(code, name, eid, hops):
    g, entities, nxg = code
    got = g.context(name, hops=hops)
    e = next(x for x in entities if x["id"] == eid)
    assert list(got)[:2] == ["node", "defined_in"]
    assert got["node"]["id"] == eid and got["defined_in"] == e["file_path"]
    groups = {k: v for k, v in got.items() if k not in ("node", "defined_in")}
    for nodes in groups.values():
        ids = [n["id"] for n in nodes]
        assert len(ids) == len(set(ids))
    expected = _oracle_context(nxg, entities, eid, 1 if hops is None else max(hops, 1))
    assert {k: {n["id"] for n in v} for k, v in groups.items()} == expected
    if hops == 0:
        assert got == g.context(name, hops=1)


def test_context_caller_keys(code):
    g = code[0]
    assert "called_by" in g.context("helper") and "incoming_CALLS" not in g.context("helper")
    main = g.context("a::main")
    assert "CALLS" in main and "incoming_CALLS" in main and "called_by" not in main


def test_context_not_found_and_ambiguous(code):
    g = code[0]
    assert g.context("nope") == {"error": "Node not found: nope"}
    amb = g.context("util", hops=2)
    assert list(amb) == ["ambiguous", "matches"] and amb["ambiguous"] is True
    assert [m["id"] for m in amb["matches"]] == ["pkg::a::util", "pkg::c::util"]


@pytest.mark.parametrize("path", list(MODULES))
def test_toc(code, path):
    g, entities, _ = code
    mine = [e for e in entities if e["file_path"] == path]
    ordered = sorted(mine, key=lambda e: e["line_number"])  # stable: ties keep definition order
    expected_entities = []
    for e in ordered:
        d = {"type": e["type"], "name": e["name"], "qualified_name": e["id"], "line_number": e["line_number"],
             "end_line": e.get("end_line", 0)}
        if "signature" in e:
            d["signature"] = e["signature"]
        expected_entities.append(d)
    summary = {}
    for e in mine:
        summary[e["type"]] = summary.get(e["type"], 0) + 1
    got = g.toc(path)
    assert got == {"file": path, "entities": expected_entities, "summary": dict(sorted(summary.items()))}
    assert list(got["summary"]) == sorted(summary)
    assert [list(d) for d in got["entities"]] == [list(d) for d in expected_entities]


def test_toc_same_line_and_missing_file(code):
    g = code[0]
    same_line = [d["name"] for d in g.toc("pkg/a.py")["entities"] if d["line_number"] == 4]
    assert same_line == ["LIMIT", "SCALE"]
    assert g.toc("pkg/none.py") == {"error": "File not found: pkg/none.py"}
    empty = ombrix.KnowledgeGraph()
    empty.add_nodes(pd.DataFrame({"id": ["x.py"], "name": ["x.py"]}), "File", "id", "name")
    assert empty.toc("x.py") == {"file": "x.py", "entities": [], "summary": {}}


BAD_ARGS = [
    ("find", (1,), {}, TypeError, "name"),
    ("find", ("x",), {"match_type": 3}, TypeError, "match_type"),
    ("find", ("x",), {"node_type": ["F"]}, TypeError, "node_type"),
    ("source", (("a", "b"),), {}, TypeError, "name"),
    ("source", (["a", 1],), {}, TypeError, "name"),
    ("context", ("x",), {"hops": "2"}, TypeError, "hops"),
    ("context", ("x",), {"hops": -1}, OverflowError, "hops"),
    ("context", ("x",), {"hops": 1.5}, TypeError, "hops"),
    ("toc", (None,), {}, TypeError, "file_path"),
    ("toc", (), {}, TypeError, "file_path"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, arg", BAD_ARGS)
def test_bad_arguments_name_the_argument(code, method, args, kwargs, exc, arg):
    with pytest.raises(exc, match=arg):
        getattr(code[0], method)(*args, **kwargs)


def test_lookups_find_nothing_on_other_graphs():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["helper"]}), "Thing", "id", "name")
    assert g.find("helper") == [] and g.find("helper", node_type="Thing")[0]["id"] == 1
    assert g.source("helper") == {"name": "helper", "error": "Node not found: helper"}
    assert g.source("helper", node_type="Thing")["qualified_name"] == 1
