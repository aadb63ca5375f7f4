"""count(DISTINCT a) of the ends a variable-length step reaches from a set
of starts (`MATCH (a {id: s})-[*lo..hi]->(b) RETURN keys, count(DISTINCT
a)`, or keys over a and count(DISTINCT b)), counted per start without the
match rows, against the row-by-row path.

Two references: the same query with a no-op WITH between MATCH and RETURN
(not fused, same row order, so the groups must come in the same order) and
streaming=False (compared as a multiset). The graphs hold cycles, self-loops,
parallel connections of two types, starts that reach nothing, nodes of two
types that share ids (keys that collide, which the fused path hands back)
and NaN keys; the start lists repeat ids and hold missing ids, NULL and ids
of other kinds."""

import math

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix


def build(nodes, connections):
    """nodes: {type: [(id, name, w)]}; connections: [(type, src_type, src, dst_type, dst)]."""
    g = ombrix.KnowledgeGraph()
    for label, rows in nodes.items():
        g.add_nodes(pd.DataFrame(rows, columns=["id", "name", "w"]), label, "id", "name")
    groups = {}
    for rel, st, s, dt, d in connections:
        groups.setdefault((rel, st, dt), []).append((s, d))
    for (rel, st, dt), pairs in groups.items():
        g.add_connections(pd.DataFrame(pairs, columns=["s", "d"]), rel, st, "s", dt, "d")
    return g


def cycle_graph():
    # 1 -> 2 -> 3 -> 1, a tail 3 -> 4, a self-loop on 4, 5 alone.
    nodes = {"P": [(i, f"n{i}", float(i)) for i in range(1, 6)]}
    conns = [("F", "P", 1, "P", 2), ("F", "P", 2, "P", 3), ("F", "P", 3, "P", 1), ("F", "P", 3, "P", 4),
             ("F", "P", 4, "P", 4)]
    return build(nodes, conns)


def parallel_graph():
    # Two types between the same pairs, both ways; names repeat (colliding keys).
    nodes = {"P": [(1, "x", 1.0), (2, "y", float("nan")), (3, "x", 3.0), (4, "z", 4.0)]}
    conns = [("F", "P", 1, "P", 2), ("G", "P", 1, "P", 2), ("G", "P", 2, "P", 1), ("F", "P", 2, "P", 3),
             ("F", "P", 1, "P", 1), ("G", "P", 3, "P", 3), ("F", "P", 3, "P", 4)]
    return build(nodes, conns)


def two_type_graph():
    # Q's ids overlap P's: an untyped end keyed by id makes one key of two nodes.
    nodes = {"P": [(i, f"p{i}", float(i)) for i in range(1, 5)], "Q": [(i, f"q{i}", float(i)) for i in (2, 3, 7)]}
    conns = [("F", "P", 1, "Q", 2), ("F", "P", 1, "P", 2), ("F", "Q", 2, "P", 3), ("F", "P", 2, "Q", 3),
             ("F", "Q", 3, "P", 1), ("G", "P", 4, "Q", 7)]
    return build(nodes, conns)


def random_graph(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(8, 16))
    nodes = {"P": [(i, f"n{i % 5}", float(rng.integers(0, 9))) for i in range(1, n + 1)]}
    conns = set()
    for rel in ("F", "G"):
        for _ in range(int(rng.integers(n, 3 * n))):
            conns.add((rel, "P", int(rng.integers(1, n + 1)), "P", int(rng.integers(1, n + 1))))
    return build(nodes, sorted(conns))


GRAPHS = {"cycle": cycle_graph, "parallel": parallel_graph, "two_types": two_type_graph,
          **{f"random{s}": (lambda s=s: random_graph(s)) for s in range(4)}}

STARTS = {
    "plain": [1, 2, 3],
    "repeated": [3, 1, 3, 3, 1],
    "missing_and_null": [99, None, 2, 99, 1],
    "other_kinds": [1.0, "1", 2, True],
    "empty": [],
    "unreachable": [5, 7, 4],
}

# (MATCH ..., RETURN ...); the start reads $ids through s.
SHAPES = [
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)", "RETURN b.id AS id, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)", "RETURN a.id AS id, count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})-[*1..2]-(b)", "RETURN b.id AS id, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})<-[:F|G*2..3]-(b:P)", "RETURN b.id AS id, count(DISTINCT a) AS n"),
    ("MATCH (a {id: s})-[:G*0..2]->(b)", "RETURN b.id AS id, b.name AS name, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)", "RETURN b.name AS name, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[:F|G*1..3]->(b)", "RETURN b.w AS w, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[*1..3]->(b)", "RETURN b AS b, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)", "RETURN DISTINCT a.name AS name, count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)",
     "RETURN b.id AS id, count(DISTINCT a) AS n ORDER BY n DESC, id LIMIT 3"),
    ("MATCH (a:Q {id: s})-[:F*2..2]->(b:Q)", "RETURN b.id AS id, count(DISTINCT a) AS n"),
    ("MATCH (a {id: s})-[:F*0..2]->(b:P)", "RETURN b.id AS id, count(DISTINCT a) AS n"),
    ("MATCH (a:P {id: s})-[:F*]->(b)", "WITH a.id AS id, count(DISTINCT b) AS n WHERE n > 1 RETURN id, n"),
    # Without keys: one count over every start's ends together.
    ("MATCH (a:P {id: s})-[*1..3]-(b)", "RETURN count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..3]->(b)", "RETURN count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})<-[*0..2]-(b:P)", "RETURN count(DISTINCT b) AS n"),
    ("MATCH (a {id: s})-[*..2]-(b:Q)", "RETURN count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})-[:F*1..2]->(b)", "RETURN count(DISTINCT a) AS n"),
    # Untyped, keyed by the start: each start's count over the graph's own lists.
    ("MATCH (a:P {id: s})-[*1..3]->(b)", "RETURN a.id AS id, count(DISTINCT b) AS n"),
    ("MATCH (a:P {id: s})-[*1..2]-(b:P)", "RETURN a.name AS name, count(DISTINCT b) AS n"),
]


def canon(rows):
    out = []
    for r in rows:
        item = []
        for k in sorted(r):
            v = r[k]
            if isinstance(v, dict):
                v = repr(sorted(v.items()))
            elif isinstance(v, float) and math.isnan(v):
                v = "NaN"
            item.append((k, repr(v)))
        out.append(tuple(item))
    return out


def run(g, text, ids, **kw):
    return canon(g.cypher(text, params={"ids": ids}, **kw).to_list())


@pytest.mark.parametrize("graph", GRAPHS)
def test_distinct_reach_matches_the_row_path(graph):
    g = GRAPHS[graph]()
    for match, ret in SHAPES:
        for name, ids in STARTS.items():
            text = f"UNWIND $ids AS s {match} {ret}"
            # The no-op WITH keeps the row order and takes no fusion.
            reference = f"UNWIND $ids AS s {match} WITH a, b {ret}"
            got = run(g, text, ids)
            assert got == run(g, reference, ids), (graph, text, name)
            assert sorted(got) == sorted(run(g, text, ids, streaming=False)), (graph, text, name)


@pytest.mark.parametrize("text", [
    "MATCH (a:P)-[:F*1..2]->(b) RETURN b.id AS id, count(DISTINCT a) AS n",
    "MATCH (a:P {id: 1})-[*1..3]-(b) RETURN b.id AS id, count(DISTINCT a) AS n",
    "MATCH (a:P)<-[:G*1..3]-(b) RETURN a.id AS id, count(DISTINCT b) AS n",
])
def test_distinct_reach_without_earlier_clauses(text):
    for make in GRAPHS.values():
        g = make()
        got = canon(g.cypher(text).to_list())
        head, ret = text.split(" RETURN ")
        assert got == canon(g.cypher(f"{head} WITH a, b RETURN {ret}").to_list()), text
        assert sorted(got) == sorted(canon(g.cypher(text, streaming=False).to_list())), text


def fused_names(g, text, ids):
    return [p["clause"] for p in g.cypher("PROFILE " + text, params={"ids": ids}).profile]


def test_the_shape_is_taken_and_colliding_keys_are_handed_back():
    g = cycle_graph()
    text = "UNWIND $ids AS s MATCH (a:P {id: s})-[:F*1..3]->(b) RETURN b.id AS id, count(DISTINCT a) AS n"
    assert any(c.startswith("FusedDistinctReach") for c in fused_names(g, text, [1, 2]))
    # A repeated start counts once per reached node, as count(DISTINCT a) does.
    assert sorted(g.cypher(text, params={"ids": [1, 1, 1]}).to_list(), key=lambda r: r["id"]) == [
        {"id": 1, "n": 1}, {"id": 2, "n": 1}, {"id": 3, "n": 1}, {"id": 4, "n": 1}]
    # The start is one of its own ends when a trail returns to it, round the
    # cycle (1) or over its loop (4).
    both = "UNWIND $ids AS s MATCH (a:P {id: s})-[:F*1..3]->(b) RETURN a.id AS id, count(DISTINCT b) AS n"
    assert g.cypher(both, params={"ids": [4, 1, 5]}).to_list() == [{"id": 4, "n": 1}, {"id": 1, "n": 4}]
    # Two nodes with one id (types P and Q): one group, answered by the row path.
    t = two_type_graph()
    text = "UNWIND $ids AS s MATCH (a:P {id: s})-[:F*1..3]->(b) RETURN b.id AS id, count(DISTINCT a) AS n"
    rows = {r["id"]: r["n"] for r in t.cypher(text, params={"ids": [1, 2]}).to_list()}
    assert rows == {r["id"]: r["n"] for r in t.cypher(text, params={"ids": [1, 2]}, streaming=False).to_list()}
    assert rows[3] == 2  # P 3 and Q 3 are one key, reached from both starts


def test_max_rows_and_errors_are_the_row_paths():
    g = cycle_graph()
    text = "UNWIND $ids AS s MATCH (a:P {id: s})-[:F*1..3]->(b) RETURN b.id AS id, count(DISTINCT a) AS n"
    ids = [1, 1, 3]
    # The rows the match makes in the form that reads no path: per
    # occurrence of a start, every end of a trail of 1..3 connections once
    # (the start too: it lies on a cycle of 3).
    cycle = nx.DiGraph([(1, 2), (2, 3), (3, 1), (3, 4), (4, 4)])
    matches = sum(sum(1 for d in nx.single_source_shortest_path_length(cycle, s, cutoff=3).values()
                      if d >= 1) + 1 for s in ids)
    assert matches == 12
    assert g.cypher(text, params={"ids": ids}, max_rows=matches).to_list()
    for streaming in (True, False):
        with pytest.raises(Exception) as e:
            g.cypher(text, params={"ids": ids}, max_rows=matches - 1, streaming=streaming)
        if streaming:
            fused = (type(e.value), str(e.value))
        else:
            assert (type(e.value), str(e.value)) == fused


def test_many_start_rows_take_the_distinct_reach():
    # Past the few rows the per-row counts take, each distinct start still walks once.
    g = random_graph(7)
    ids = [i % 23 for i in range(600)] + [None] * 5
    for ret in ("RETURN b.id AS id, count(DISTINCT a) AS n", "RETURN a.id AS id, count(DISTINCT b) AS n"):
        text = f"UNWIND $ids AS s MATCH (a:P {{id: s}})-[:F*1..3]->(b) {ret}"
        assert any(c.startswith("FusedDistinctReach") for c in fused_names(g, text, ids))
        got = run(g, text, ids)
        assert got == run(g, f"UNWIND $ids AS s MATCH (a:P {{id: s}})-[:F*1..3]->(b) WITH a, b {ret}", ids)
        assert sorted(got) == sorted(run(g, text, ids, streaming=False))


@pytest.mark.parametrize("arrow, hops", [("-[*1..{}]->", 3), ("<-[*1..{}]-", 2), ("-[*1..{}]-", 3), ("-[*..{}]-", 1)])
def test_reach_count_from_one_start_equals_networkx(arrow, hops):
    # A sparse random multigraph of two connection types, with self-loops:
    # the distinct nodes within the hops, the start itself left out.
    rng = np.random.default_rng(11)
    n = 400
    conns = [(rel, "P", int(a), "P", int(b)) for rel in ("F", "G") for a, b in rng.integers(1, n + 1, (500, 2))]
    g = build({"P": [(i, f"n{i}", 0.0) for i in range(1, n + 1)]}, conns)
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(range(1, n + 1))
    ref.add_edges_from((a, b) for _, _, a, _, b in conns)
    if arrow.startswith("<"):
        ref = ref.reverse()
    elif not arrow.endswith(">"):
        ref = ref.to_undirected()
    text = f"MATCH (a:P {{id: $s}}){arrow.format(hops)}(b) RETURN count(DISTINCT b) AS n"
    assert any(c.startswith("FusedDistinctReach") for c in
               [p["clause"] for p in g.cypher("PROFILE " + text, params={"s": 1}).profile])
    for s in [1, 2, 77, 400]:
        want = len(set(nx.single_source_shortest_path_length(ref, s, cutoff=hops)) - {s})
        assert g.cypher(text, params={"s": s}).to_list() == [{"n": want}], s
    assert g.cypher(text, params={"s": 999}).to_list() == [{"n": 0}]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("step, end", [("-[:F*1..3]->", "(b)"), ("<-[:G*1..2]-", "(b)"), ("-[*1..3]->", "(b)"),
                                       ("-[:F*0..2]-", "(b)"), ("-[*0..3]-", "(b:Q)"), ("-[:F*1..1]->", "(b:P)"),
                                       ("-[:F|G*1..2]->", "(b)")])
def test_many_starts_at_once_count_as_one_start_at_a_time(seed, step, end):
    """Hundreds of starts through UNWIND: each start's count of distinct
    ends equals that start's query alone and the reach networkx finds (the
    start itself only at zero hops or when a cycle of at most the bound
    returns to it); starts repeat, are missing, or reach nothing."""
    rng = np.random.default_rng(seed)
    # Dense enough that most starts reach a good share of the nodes.
    n = 200
    label = {i: "Q" if i % 7 == 0 else "P" for i in range(1, n + 1)}
    nodes = {t: [(i, f"n{i}", 0.0) for i in range(1, n + 1) if label[i] == t] for t in ("P", "Q")}
    conns = {(rel, label[int(a)], int(a), label[int(b)], int(b))
             for rel in ("F", "G") for a, b in rng.integers(1, n + 1, (900, 2))}
    conns |= {("F", label[int(v)], int(v), label[int(v)], int(v)) for v in rng.integers(1, n + 1, 6)}
    g = build(nodes, sorted(conns))
    ids = [int(x) for x in rng.integers(1, n + 1, 260)] + [999, 5, 5]
    text = f"UNWIND $ids AS s MATCH (a {{id: s}}){step}{end} RETURN a.id AS id, count(DISTINCT b) AS n"
    assert any(c.startswith("FusedDistinctReach") for c in fused_names(g, text, ids))
    got = {r["id"]: r["n"] for r in g.cypher(text, params={"ids": ids}).to_list()}
    alone = {}
    for s in dict.fromkeys(ids):
        rows = g.cypher(f"MATCH (a {{id: $s}}){step}{end} WITH a, b RETURN a.id AS id, count(DISTINCT b) AS n",
                        params={"s": s}).to_list()
        alone.update({r["id"]: r["n"] for r in rows})
    assert got == alone
    types = step.split("[")[1].split("*")[0].lstrip(":").split("|")
    lo, hi = (int(x) for x in step.split("*")[1].split("]")[0].split(".."))
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(range(1, n + 1))
    ref.add_edges_from((a, b) for rel, _, a, _, b in conns if types == [""] or rel in types)
    if step.startswith("<"):
        ref = ref.reverse()
    elif not step.endswith(">"):
        ref = ref.to_undirected()
    want_type = end[3:-1] if ":" in end else None
    expected = {}
    for s in dict.fromkeys(i for i in ids if i <= n):
        dist = nx.single_source_shortest_path_length(ref, s, cutoff=hi)
        reach = set(dist) - {s}
        # Undirected steps from one hop up are not in the table: only a
        # directed one may return to its start (over a self-loop too).
        if lo == 0 or any(dist.get(p, hi) <= hi - 1 for p in ref.predecessors(s)):
            reach.add(s)
        count = sum(1 for x in reach if want_type is None or label[x] == want_type)
        if count:
            expected[s] = count
    assert got == expected


@pytest.mark.parametrize("graph", ["cycle", "parallel", "two_types", "random1"])
@pytest.mark.parametrize("starts", ["plain", "repeated", "missing_and_null", "other_kinds", "unreachable"])
@pytest.mark.parametrize("step", ["-[:F*1..3]->", "-[*1..3]->", "<-[*0..2]-(b:P)", "-[:F|G*1..2]-"])
def test_grouped_by_the_unwound_value(graph, starts, step):
    """RETURN s, count(DISTINCT b) keyed by the unwound value itself (one
    group per value, also for two values that name one node, and one count
    over both nodes where a value names two) equals the row-by-row fold,
    groups in the same order."""
    g = GRAPHS[graph]()
    ids = STARTS[starts] + ([2, 2.0] if starts == "other_kinds" else [])
    end = "" if step.endswith(")") else "(b)"
    text = f"UNWIND $ids AS s MATCH (a {{id: s}}){step}{end} RETURN s, count(DISTINCT b) AS n"
    plain = f"UNWIND $ids AS s MATCH (a {{id: s}}){step}{end} WITH s, a, b RETURN s, count(DISTINCT b) AS n"
    assert run(g, text, ids) == run(g, plain, ids)
    assert sorted(run(g, text, ids)) == sorted(run(g, text, ids, streaming=False))
    if graph != "two_types" and ids:
        assert any(c.startswith("FusedDistinctReach") for c in fused_names(g, text, ids))
