"""Fused counting and aggregation plans give exactly the rows of the plain
clauses: each query of the corpus gives the same rows fused, with the
optimiser off and with each pass switched off alone, on memory and mapped
graphs, and those rows equal an answer computed with pandas and networkx.
Small fixtures hold the shapes where a fused answer used to differ."""

import collections

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix
from test_cypher_optimizer import clause_plan, CITY0, generate, load, plain, rows_of, settings, sort_key, tuples

# The pass that makes each operator.
PASS_OF = {
    "FusedCountTypedNode": "fuse_count_short_circuits", "FusedCountAll": "fuse_count_short_circuits",
    "FusedCountByType": "fuse_count_short_circuits", "FusedCountTypedEdge": "fuse_count_short_circuits",
    "FusedCountEdgesByType": "fuse_count_short_circuits", "FusedCountAnchoredEdges": "fuse_anchored_edge_count",
    "FusedNodeScanAggregate": "fuse_node_scan_aggregate", "FusedMatchReturnAggregate": "fuse_match_return_aggregate",
    "FusedMatchWithAggregate": "fuse_match_with_aggregate",
    "FusedOptionalMatchAggregate": "fuse_optional_match_aggregate",
    "FusedNodeScanTopK": "fuse_node_scan_top_k", "FusedOrderByTopK": "fuse_order_by_top_k",
}


def pass_of(operator):
    return PASS_OF[operator.split(" ")[0]]


@pytest.fixture(scope="module")
def data():
    return generate()


STORAGES = ["memory", "mapped", "disk"]


def make_graph(storage, tmp_path_factory):
    if storage == "memory":
        return ombrix.KnowledgeGraph
    if storage == "mapped":
        return lambda: ombrix.KnowledgeGraph(storage="mapped")
    return lambda: ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("disk") / "g"))


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


def follows_graph(d):
    g = nx.MultiDiGraph()
    g.add_nodes_from(d["P"].pid.tolist())
    g.add_edges_from(zip(d["F"].src.tolist(), d["F"].dst.tolist()))
    return g


def o_by_type(d):
    return [(["Person"], len(d["P"])), (["City"], len(d["C"])), (["Company"], len(d["CO"]))]


def o_edges_by_type(d):
    return [("FOLLOWS", len(d["F"])), ("LIVES_IN", len(d["L"])), ("WORKS_AT", len(d["W"]))]


def o_group_age(d):
    p = d["P"]
    g = p.groupby(p.age % 7).agg(n=("pid", "size"), s=("age", "sum"), lo=("age", "min"), hi=("age", "max"))
    return [(k, r.n, r.s, r.lo, r.hi) for k, r in g.iterrows()]


def o_avg_by_nick(d):
    p = d["P"]
    g = p.groupby(p.nick.fillna("<null>")).age.mean()
    return [(None if k == "<null>" else k, v) for k, v in g.items()]


def group_sizes(frame, by, keep_zero=None):
    sizes = frame.groupby(by).size()
    if keep_zero is not None:
        sizes = sizes.reindex(keep_zero, fill_value=0)
    return [(k, int(n)) for k, n in sizes.items()]


def o_country_residents(d):
    return group_sizes(d["L"].merge(d["C"], on="cid"), "country")


def o_two_hop_cities(d):
    walks = d["F"].merge(d["L"], left_on="dst", right_on="pid").merge(d["C"], on="cid")
    return group_sizes(walks, "name")


def o_residents_squared(d):
    return [(k, n * n) for k, n in group_sizes(d["L"].merge(d["C"], on="cid"), "name")]


def o_jobs_per_person(d):
    return group_sizes(d["W"], "pid", keep_zero=d["P"].pid)


def o_jobs_per_nick(d):
    p = d["P"].assign(jobs=d["P"].pid.isin(d["W"].pid).astype(int), nick=d["P"].nick.fillna("<null>"))
    g = p.groupby("nick").agg(n=("pid", "size"), m=("jobs", "sum"))
    return [(None if k == "<null>" else k, r.n, r.m) for k, r in g.iterrows()]


def o_score_sums(d):
    # score: Int on a third of the people, Float on a third, missing on the rest.
    p = d["P"]
    s = p[p.pid % 3 != 2]
    return [(s.score.sum(), len(s))]


# (name, query, oracle, operator the default plan shows)
CORPUS = [
    ("typed_nodes", "MATCH (n:Person) RETURN count(n)", lambda d: [(len(d["P"]),)], "FusedCountTypedNode :Person"),
    ("typed_nodes_star", "MATCH (:City) RETURN count(*) AS c", lambda d: [(len(d["C"]),)], "FusedCountTypedNode :City"),
    ("unknown_type", "MATCH (n:Nobody) RETURN count(n) AS c", lambda d: [(0,)], "FusedCountTypedNode :Nobody"),
    ("all_nodes", "MATCH (n) RETURN count(*) AS c",
     lambda d: [(len(d["P"]) + len(d["C"]) + len(d["CO"]),)], "FusedCountAll"),
    ("by_type", "MATCH (n) RETURN labels(n) AS t, count(n) AS c", o_by_type, "FusedCountByType"),
    # The operator's columns are type then count: the other order stays plain.
    ("by_type_count_first", "MATCH (n) RETURN count(*), labels(n)", lambda d: [(c, t) for t, c in o_by_type(d)],
     "FusedNodeScanAggregate"),
    ("typed_edges", "MATCH ()-[r:FOLLOWS]->() RETURN count(r)", lambda d: [(len(d["F"]),)],
     "FusedCountTypedEdge :FOLLOWS"),
    ("typed_edges_incoming", "MATCH (a)<-[r:LIVES_IN]-(b) RETURN count(*)", lambda d: [(len(d["L"]),)],
     "FusedCountTypedEdge :LIVES_IN"),
    ("edges_by_type", "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n", o_edges_by_type,
     "FusedCountEdgesByType"),
    ("anchored_out", "MATCH ({id: 5})-[:FOLLOWS]->(m) RETURN count(m) AS n",
     lambda d: [(follows_graph(d).out_degree(5),)], "FusedCountAnchoredEdges"),
    ("anchored_in", "MATCH (m)-[:FOLLOWS]->({id: 9}) RETURN count(m) AS n",
     lambda d: [(follows_graph(d).in_degree(9),)], "FusedCountAnchoredEdges"),
    ("anchored_any_type", "MATCH ({id: 9})-[]->(m) RETURN count(*) AS n",
     lambda d: [(follows_graph(d).out_degree(9) + int((d["L"].pid == 9).sum()) + int((d["W"].pid == 9).sum()),)],
     "FusedCountAnchoredEdges"),
    ("anchored_city", "MATCH ({id: %d})<-[:LIVES_IN]-(p) RETURN count(p)" % (CITY0 + 4),
     lambda d: [(int((d["L"].cid == CITY0 + 4).sum()),)], "FusedCountAnchoredEdges"),
    ("scan_group_age", "MATCH (p:Person) RETURN p.age % 7 AS k, count(*) AS n, sum(p.age) AS s, "
     "min(p.age) AS lo, max(p.age) AS hi", o_group_age, "FusedNodeScanAggregate"),
    ("scan_avg_null_keys", "MATCH (p:Person) RETURN p.nick, avg(p.age)", o_avg_by_nick, "FusedNodeScanAggregate"),
    ("scan_mixed_sum", "MATCH (p:Person) RETURN sum(p.score) AS s, count(p.score) AS n", o_score_sums,
     "FusedNodeScanAggregate"),
    ("scan_where", "MATCH (p:Person) WHERE p.name CONTAINS '_1' RETURN count(*) AS n",
     lambda d: [(int(d["P"].name.str.contains("_1").sum()),)], "FusedNodeScanAggregate"),
    ("scan_empty_type", "MATCH (p:Nobody) RETURN count(*) AS n, sum(p.x) AS s, avg(p.x) AS a",
     lambda d: [(0, 0, None)], "FusedNodeScanAggregate"),
    # Counts per group node: from the storage's per-node counts where the far
    # end is any node, else counted per node.
    ("agg_followers", "MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n",
     lambda d: group_sizes(d["F"], "dst"), "FusedMatchReturnAggregate"),
    ("agg_followers_typed_far", "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.id AS id, count(a) AS n",
     lambda d: group_sizes(d["F"], "dst"), "FusedMatchReturnAggregate"),
    ("agg_following", "MATCH (a:Person)-[r:FOLLOWS]->() RETURN a.id AS id, count(r) AS n",
     lambda d: group_sizes(d["F"], "src"), "FusedMatchReturnAggregate"),
    ("agg_following_incoming", "MATCH (b)<-[:FOLLOWS]-(a:Person) RETURN a.id AS id, count(b) AS n",
     lambda d: group_sizes(d["F"], "src"), "FusedMatchReturnAggregate"),
    # Cities of one country merge into one row, as the plain RETURN groups them.
    ("agg_country_merges", "MATCH (p)-[:LIVES_IN]->(c:City) RETURN c.country AS k, count(p) AS n",
     o_country_residents, "FusedMatchReturnAggregate"),
    ("agg_distinct_residents", "MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.cid AS k, count(DISTINCT p) AS n",
     lambda d: group_sizes(d["L"], "cid"), "FusedMatchReturnAggregate"),
    ("agg_two_hop", "MATCH (a:Person)-[:FOLLOWS]->(m)-[:LIVES_IN]->(c:City) RETURN c.name AS k, count(*) AS n",
     o_two_hop_cities, "FusedMatchReturnAggregate"),
    ("agg_optional_count", "MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) RETURN p.id AS id, count(c) AS n",
     o_jobs_per_person, "FusedOptionalMatchAggregate"),
    ("agg_optional_merges", "MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) "
     "RETURN p.nick AS k, count(*) AS n, count(c) AS m", o_jobs_per_nick, "FusedOptionalMatchAggregate"),
    ("agg_with", "MATCH (a)-[:FOLLOWS]->(b:Person) WITH b, count(a) AS n RETURN b.id AS id, n",
     lambda d: group_sizes(d["F"], "dst"), "FusedMatchWithAggregate"),
    ("agg_with_where", "MATCH (a)-[:FOLLOWS]->(b:Person) WITH b, count(a) AS n WHERE n > 3 RETURN b.id AS id, n",
     lambda d: [(k, n) for k, n in group_sizes(d["F"], "dst") if n > 3], "FusedMatchWithAggregate"),
    ("agg_with_typed_far", "MATCH (a:Person)-[:LIVES_IN]->(c:City) WITH c, count(a) AS n RETURN c.name AS k, n",
     lambda d: group_sizes(d["L"].merge(d["C"], on="cid"), "name"), "FusedMatchWithAggregate"),
    # Two MATCH clauses: every resident of a city meets every resident.
    ("agg_with_two_matches", "MATCH (p:Person)-[:LIVES_IN]->(c:City) MATCH (c)<-[s:LIVES_IN]-(q) "
     "WITH c, count(s) AS n RETURN c.name AS k, n", o_residents_squared, "FusedMatchWithAggregate"),
]


def close(rows):
    return [tuple(round(v, 9) if isinstance(v, float) else v for v in r) for r in rows]


def bag(rows):
    return sorted(close(rows), key=sort_key)


@pytest.mark.parametrize("query,oracle,operator", [pytest.param(q, o, op, id=n) for n, q, o, op in CORPUS])
def test_fused_rows_match_oracle_in_every_setting(graph, data, query, oracle, operator):
    want = bag([tuple(plain(v) for v in row) for row in oracle(data)])
    ops = [r["operation"] for r in clause_plan(graph, query)]
    assert any(op.startswith(operator) for op in ops), ops
    for _, kwargs in settings():
        assert bag(rows_of(graph.cypher(query, **kwargs))) == want, kwargs


@pytest.mark.parametrize("query,oracle,operator", [pytest.param(q, o, op, id=n) for n, q, o, op in CORPUS])
def test_plain_plan_without_fusion(graph, query, oracle, operator):
    pass_name = pass_of(operator)
    ops = [r["operation"] for r in clause_plan(graph, query, disable_optimizer=True)]
    assert not any(op.startswith("Fused") for op in ops), ops
    # Without its pass a one-node count may still fold as a node scan.
    ops = [r["operation"] for r in clause_plan(graph, query, disabled_passes=[pass_name])]
    assert not any(op.startswith(operator) for op in ops), ops


N_PERSON = "persons"


# (query, [(operation, estimated_rows), ...]); N_PERSON stands for the number
# of Person nodes, an operation ending in "…" for a prefix.
EXPLAIN_PLANS = [
    ("MATCH (n:Person) RETURN count(n)", [("FusedCountTypedNode :Person", 1)]),
    ("MATCH (n:Nobody) RETURN count(n)", [("FusedCountTypedNode :Nobody", 0)]),
    ("MATCH (n) RETURN count(*)", [("FusedCountAll", 1)]),
    ("MATCH (n) RETURN labels(n), count(*)", [("FusedCountByType", 3)]),
    ("MATCH ()-[r:FOLLOWS]->() RETURN count(r)", [("FusedCountTypedEdge :FOLLOWS", 1)]),
    ("MATCH ()-[r]->() RETURN type(r), count(r)", [("FusedCountEdgesByType", None)]),
    ("MATCH ({id: 5})-[:FOLLOWS]->(m) RETURN count(m)", [("FusedCountAnchoredEdges (anchor#…", 1)]),
    ("MATCH (p:Person) RETURN p.nick, count(*)", [("FusedNodeScanAggregate", None)]),
    ("MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id, count(a)", [("FusedMatchReturnAggregate", 1)]),
    ("MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id, count(a) AS n ORDER BY n DESC LIMIT 5",
     [("FusedMatchReturnAggregate", 1)]),
    ("MATCH (a)-[:FOLLOWS]->(b:Person) WITH b, count(a) AS n RETURN b.id, n ORDER BY n DESC LIMIT 5",
     [("FusedMatchWithAggregate", None), ("FusedOrderByTopK", 5)]),
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(c) RETURN p.id, count(c)",
     [("Match :Person", N_PERSON), ("FusedOptionalMatchAggregate", 1)]),
    ("MATCH (p:Person) RETURN p.id ORDER BY p.age DESC LIMIT 5", [("FusedNodeScanTopK (k=5)", 5)]),
    ("MATCH (p:Person)-[:LIVES_IN]->(c) RETURN p.id, c.name AS n ORDER BY n LIMIT 4",
     [("Match :Person", N_PERSON), ("FusedOrderByTopK", 4)]),
]


@pytest.mark.parametrize("query,plan", EXPLAIN_PLANS)
def test_explain_shows_fused_operators_with_estimates(graph, data, query, plan):
    rows = clause_plan(graph, query)
    assert [r["step"] for r in rows] == list(range(1, len(rows) + 1))
    got = [(r["operation"], r["estimated_rows"]) for r in rows]
    assert len(got) == len(plan), got
    for (op, est), (want_op, want_est) in zip(got, plan):
        assert op.startswith(want_op[:-1]) if want_op.endswith("…") else op == want_op
        assert est == (len(data["P"]) if want_est == N_PERSON else want_est)
    for kwargs in ({"disable_optimizer": True}, {"disabled_passes": [pass_of(plan[-1][0])]}):
        ops = [r["operation"] for r in clause_plan(graph, query, **kwargs)]
        assert plan[-1][0].rstrip("…") not in ops, (kwargs, ops)
    assert not any(op.startswith("Fused") for op in
                   (r["operation"] for r in clause_plan(graph, query, disable_optimizer=True)))


def test_explain_estimates_and_names(graph, data):
    rows = clause_plan(graph, "MATCH (n:Person) RETURN count(n)")
    assert rows[0]["operation"] == "FusedCountTypedNode :Person"
    ops = [r["operation"] for r in clause_plan(graph, "MATCH ({id: 5})-[:FOLLOWS]->(m) RETURN count(m)")]
    assert len(ops) == 1 and ops[0].startswith("FusedCountAnchoredEdges (anchor#") and ops[0].endswith(" → :FOLLOWS)")
    profile = graph.cypher("PROFILE MATCH (n:Person) RETURN count(n)").profile
    assert [p["clause"] for p in profile] == ["FusedCountTypedNode :Person"]


# ---- fixtures where a fused answer could differ from the plain one -------------------------------

def small_graph(make=ombrix.KnowledgeGraph):
    g = make()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "name": list("abcd"), "x": [1, 2, None, 4]}), "P", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [1, 9], "name": ["q1", "q9"]}), "Q", "id", "name")
    # A self-loop at 3 and two parallel edges 1 -> 2.
    g.add_connections(pd.DataFrame({"s": [1, 2, 3, 4], "t": [2, 3, 3, 1]}), "T", "P", "s", "P", "t")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:T]->(b)")
    g.add_connections(pd.DataFrame({"s": [9], "t": [1]}), "U", "Q", "s", "P", "t")
    return g


def same_everywhere(g, query, params=None):
    reference = bag(rows_of(g.cypher(query, params=params, disable_optimizer=True)))
    for _, kwargs in settings():
        assert bag(rows_of(g.cypher(query, params=params, **kwargs))) == reference, kwargs
    return reference


@pytest.mark.parametrize("query,want", [
    ("MATCH (a)-[r:T]->(a) RETURN count(r) AS n", [(1,)]),
    ("MATCH (a)<-[r:T]-(a) RETURN count(*) AS n", [(1,)]),
    ("MATCH (a)-[r]->(a) RETURN type(r) AS t, count(r) AS n", [("T", 1)]),
    ("MATCH (a)-[r:T]->(b) RETURN count(r) AS n", [(5,)]),
    ("MATCH ({id: 4})-[:T]->(m) RETURN count(m) AS n", [(1,)]),
    ("MATCH ({id: 3})-[:T]->(m) RETURN count(m) AS n", [(1,)]),
    ("MATCH (m)-[:T]->({id: 2}) RETURN count(m) AS n", [(2,)]),
    ("MATCH (p:P) RETURN p.x AS x, count(*) AS n", [(1, 1), (2, 1), (None, 1), (4, 1)]),
])
@pytest.mark.parametrize("make", [ombrix.KnowledgeGraph, lambda: ombrix.KnowledgeGraph(storage="mapped")],
                         ids=["memory", "mapped"])
def test_self_loops_and_parallel_edges(make, query, want):
    assert same_everywhere(small_graph(make), query) == bag(want)


def test_shared_anchor_id_is_not_fused():
    # The id 1 is held by a P and by a Q node: no single node answers the count.
    ops = [r["operation"] for r in clause_plan(small_graph(), "MATCH ({id: 1})-[]->(m) RETURN count(m)")]
    assert not any(op.startswith("Fused") for op in ops)


@pytest.mark.parametrize("delete,query,want", [
    ("MATCH (q:Q) DETACH DELETE q", "MATCH (n) RETURN labels(n) AS t, count(*) AS n", [(["P"], 4)]),
    ("MATCH (q:Q) DETACH DELETE q", "MATCH (n:Q) RETURN count(n) AS n", [(0,)]),
    ("MATCH (q:Q) DETACH DELETE q", "MATCH (n) RETURN count(n) AS n", [(4,)]),
    ("MATCH ()-[r:U]->() DELETE r", "MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n", [("T", 5)]),
    ("MATCH ()-[r:U]->() DELETE r", "MATCH ()-[r:U]->() RETURN count(r) AS n", [(0,)]),
    ("MATCH (p:P {id: 2}) DETACH DELETE p", "MATCH (m)-[:T]->({id: 3}) RETURN count(m) AS n", [(1,)]),
])
def test_counts_after_deletions(delete, query, want):
    g = small_graph()
    g.cypher(delete)
    assert same_everywhere(g, query) == bag(want)


def test_node_scan_sums_stay_exact_near_the_int64_limit():
    g = ombrix.KnowledgeGraph()
    big = 2 ** 62
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": list("abc"), "v": [big, 1, big - 2]}), "P", "id", "name")
    assert same_everywhere(g, "MATCH (p:P) RETURN sum(p.v) AS s") == [(2 ** 63 - 1,)]
    g.add_nodes(pd.DataFrame({"id": [4], "name": ["d"], "v": [1]}), "P", "id", "name")
    for kwargs in ({}, {"disable_optimizer": True}):
        with pytest.raises(ombrix.CypherExecutionError) as err:
            g.cypher("MATCH (p:P) RETURN sum(p.v) AS s", **kwargs)
        assert "overflow" in str(err.value).lower()


@pytest.mark.parametrize("query,operator,matches", [
    ("MATCH (n) RETURN count(*) AS n", "FusedCountAll", 6),
    ("MATCH (n:P) RETURN count(n) AS n", "FusedCountTypedNode", 4),
    ("MATCH (n) RETURN labels(n) AS t, count(n) AS n", "FusedCountByType", 6),
    ("MATCH ()-[r:T]->() RETURN count(r) AS n", "FusedCountTypedEdge", 5),
    ("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n", "FusedCountEdgesByType", 6),
    ("MATCH (m)-[:T]->({id: 2}) RETURN count(m) AS n", "FusedCountAnchoredEdges", 2),
])
def test_counts_fail_at_max_rows_like_the_plain_match(query, operator, matches):
    # The count stands for the MATCH rows the plain plan produces, so a
    # max_rows below them fails both plans with the same message.
    g = small_graph()
    assert any(r["operation"].startswith(operator) for r in clause_plan(g, query))
    for kwargs in ({}, {"disable_optimizer": True}):
        assert len(g.cypher(query, max_rows=matches, **kwargs)) >= 1
        with pytest.raises(ombrix.CypherExecutionError) as err:
            g.cypher(query, max_rows=matches - 1, **kwargs)
        assert f"Query produced {matches} rows, exceeding max_rows limit of {matches - 1}." in str(err.value)


def test_node_scan_where_error_fails_the_query():
    g = small_graph()
    q = "MATCH (p:P) WHERE size(range(1, p.x, 0)) > 1 RETURN p.name AS k, count(*) AS n"
    messages = set()
    for kwargs in ({}, {"disable_optimizer": True}):
        with pytest.raises(ombrix.CypherExecutionError) as err:
            g.cypher(q, **kwargs)
        messages.add(str(err.value))
    assert len(messages) == 1


def test_node_scan_sum_kind_does_not_follow_row_order():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "v": [2.5, 1.0]}), "P", "id", "name")
    g.cypher("CREATE (:P {id: 3, name: 'c', v: 1})")
    assert sorted(type(r["v"]).__name__ for r in g.cypher("MATCH (p:P) RETURN p.v AS v")) == ["float", "float", "int"]
    rows = same_everywhere(g, "MATCH (p:P) RETURN sum(p.v) AS s")
    assert rows == [(4.5,)]
    assert isinstance(g.cypher("MATCH (p:P) RETURN sum(p.v) AS s").to_list()[0]["s"], float)


# ---- top-k: the k first rows of RETURN ... ORDER BY key LIMIT k ------------------------------------

# (name, query without its LIMIT, k, key column, operator)
TOP_K = [
    ("scan_where_desc", "MATCH (p:Person) WHERE p.name CONTAINS '_1' RETURN p.id, p.age ORDER BY p.age DESC", 5, 1,
     "FusedNodeScanTopK (k=5)"),
    ("scan_null_keys_first_asc", "MATCH (p:Person) RETURN p.id, p.nick ORDER BY p.nick", 7, 1, "FusedNodeScanTopK"),
    ("scan_null_keys_desc", "MATCH (p:Person) RETURN p.id, p.nick ORDER BY p.nick DESC", 7, 1, "FusedNodeScanTopK"),
    ("scan_nulls_first", "MATCH (p:Person) RETURN p.id, p.nick ORDER BY p.nick NULLS FIRST", 300, 1,
     "FusedNodeScanTopK"),
    ("scan_nulls_last_desc", "MATCH (p:Person) RETURN p.id, p.nick ORDER BY p.nick DESC NULLS LAST", 600, 1,
     "FusedNodeScanTopK"),
    ("scan_int_and_float_keys", "MATCH (p:Person) RETURN p.id, p.score ORDER BY p.score DESC", 40, 1,
     "FusedNodeScanTopK"),
    ("scan_key_not_returned", "MATCH (c:City) RETURN c.name ORDER BY c.id DESC", 3, None, "FusedNodeScanTopK"),
    # Further keys break the ties of the first, read from the node as well.
    ("scan_two_keys", "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age, p.id", 10, 1, "FusedNodeScanTopK"),
    ("scan_two_keys_where", "MATCH (p:Person) WHERE p.score > 2 RETURN p.name, p.age "
     "ORDER BY p.age DESC, p.name", 10, 1, "FusedNodeScanTopK"),
    ("scan_null_keys_then_id", "MATCH (p:Person) RETURN p.id, p.nick ORDER BY p.nick DESC, p.id DESC", 20, 1,
     "FusedNodeScanTopK"),
    ("scan_mixed_kinds_then_id", "MATCH (p:Person) RETURN p.id, p.score ORDER BY p.score, p.id DESC", 30, 1,
     "FusedNodeScanTopK"),
    # A key that names a column is read as that column's expression, from the node.
    ("scan_alias", "MATCH (p:Person) RETURN p.name AS t ORDER BY t", 5, 0, "FusedNodeScanTopK"),
    ("projection_call_item", "MATCH (p:Person) RETURN toUpper(p.name) AS u ORDER BY p.name", 3, 0,
     "FusedOrderByTopK"),
    ("projection_over_hop", "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.id, c.name AS city ORDER BY city DESC",
     6, 1, "FusedOrderByTopK"),
    ("projection_after_with", "MATCH (p:Person) WITH p.age AS a, p.nick AS n WHERE a > 70 "
     "RETURN n, a ORDER BY n NULLS FIRST", 9, 0, "FusedOrderByTopK"),
    ("projection_two_keys", "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.id, c.name AS city "
     "ORDER BY city DESC, p.id", 6, 1, "FusedOrderByTopK"),
    ("projection_key_not_returned", "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city "
     "ORDER BY p.age DESC, p.id", 8, None, "FusedOrderByTopK"),
    ("projection_mixed_kinds", "MATCH (p:Person) RETURN p.id, coalesce(p.nick, p.age) AS k ORDER BY k DESC", 12, 1,
     "FusedOrderByTopK"),
    ("agg_most_followed", "MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id, count(a) AS n ORDER BY n DESC", 10, 1,
     "FusedMatchReturnAggregate"),
    ("agg_most_followed_walk", "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.id, count(a) AS n ORDER BY n DESC", 10, 1,
     "FusedMatchReturnAggregate"),
    ("agg_least_following", "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id, count(*) AS n ORDER BY n", 5, 1,
     "FusedMatchReturnAggregate"),
    ("agg_two_keys", "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.name, count(*) AS c ORDER BY c DESC, b.name", 10, 1,
     "FusedMatchReturnAggregate"),
    ("agg_top_countries", "MATCH (p)-[:LIVES_IN]->(c:City) RETURN c.country, count(p) AS n ORDER BY n DESC", 2, 1,
     "FusedMatchReturnAggregate"),
    ("agg_top_key_written_as_call", "MATCH (a)-[:FOLLOWS]->(b:Person) RETURN b.id, count(a) ORDER BY count(a) DESC",
     4, 1, "FusedMatchReturnAggregate"),
    ("agg_with_top", "MATCH (a)-[:FOLLOWS]->(b:Person) WITH b, count(a) AS n RETURN b.id, n ORDER BY n DESC", 7, 1,
     "FusedMatchWithAggregate"),
]


def check_top(got, full, limited, key):
    """`got` equals `limited` (the plain answer) except for which rows tie at the cut."""
    assert len(got) == len(limited)
    if key is None:
        assert not collections.Counter(got) - collections.Counter(full)
        return
    assert [r[key] for r in got] == [r[key] for r in limited]
    last = limited[-1][key] if limited else None
    before = [r for r in got if r[key] != last]
    assert bag(before) == bag([r for r in limited if r[key] != last])
    assert not collections.Counter(got) - collections.Counter(full)


@pytest.mark.parametrize("query,k,key,operator", [pytest.param(q, k, c, op, id=n) for n, q, k, c, op in TOP_K])
def test_top_k_rows_in_every_setting(graph, query, k, key, operator):
    limited_query = f"{query} LIMIT {k}"
    ops = [r["operation"] for r in clause_plan(graph, limited_query)]
    assert any(op.startswith(operator) for op in ops), ops
    assert not any(op.startswith("Fused") for op in
                   (r["operation"] for r in clause_plan(graph, limited_query, disable_optimizer=True)))
    full = rows_of(graph.cypher(query, disable_optimizer=True))
    limited = rows_of(graph.cypher(limited_query, disable_optimizer=True))
    for _, kwargs in settings():
        check_top(rows_of(graph.cypher(limited_query, **kwargs)), full, limited, key)


def test_leading_return_with_order_and_limit_keeps_its_row(graph):
    for _, kwargs in settings():
        assert graph.cypher("RETURN 1 AS x ORDER BY x LIMIT 1", **kwargs).to_list() == [{"x": 1}], kwargs


def test_top_k_orders_int64_keys_exactly():
    g = ombrix.KnowledgeGraph()
    big = 2 ** 62
    vals = [big + 3, big + 1, big + 2, big, None, 7]
    g.add_nodes(pd.DataFrame({"id": range(6), "name": list("abcdef"),
                              "v": pd.array(vals, dtype="Int64")}), "P", "id", "name")
    # Null sorts as the largest key, as under ORDER BY.
    for order, want in [("DESC", [None, big + 3, big + 2]), ("DESC NULLS LAST", [big + 3, big + 2, big + 1]),
                        ("", [7, big, big + 1])]:
        q = f"MATCH (p:P) RETURN p.v AS v ORDER BY p.v {order} LIMIT 3"
        for _, kwargs in settings():
            assert [r["v"] for r in g.cypher(q, **kwargs)] == want, kwargs


@pytest.mark.parametrize("query", [
    "MATCH (p:Person) RETURN p.id ORDER BY p.age LIMIT 0",
    "MATCH (p:Person) RETURN p.id ORDER BY p.age LIMIT $k",
    "MATCH (p:Person) RETURN p.id ORDER BY p.age SKIP 2 LIMIT 3",
    "MATCH (p:Person) RETURN DISTINCT p.age ORDER BY p.age LIMIT 3",
    "MATCH (p:Person) RETURN p.age, count(*) ORDER BY p.age LIMIT 3",
    "RETURN 1 AS x ORDER BY x LIMIT 1",  # a leading RETURN evaluates on a seeded row
])
def test_top_k_shapes_left_alone(graph, query):
    ops = [r["operation"] for r in clause_plan(graph, query, params={"k": 3})]
    assert not any("TopK" in op for op in ops), ops


# ---- node-scan top-k by what the query names: a column, an expression, a WITH column --------------------
# The score has many ties, a third of it missing (Null), Ints beside Floats:
# the fused scan must put every row, ties and Nulls included, exactly where
# the plain ORDER BY puts it.
NAMED_TOP_K = [
    ("alias_desc", "MATCH (p:Person) RETURN p.pid AS id, p.score AS s ORDER BY s DESC LIMIT 10", True),
    ("alias_asc", "MATCH (p:Person) RETURN p.pid AS id, p.score AS s ORDER BY s LIMIT 300", True),
    ("alias_nulls_first", "MATCH (p:Person) RETURN p.pid AS id, p.score AS s ORDER BY s NULLS FIRST LIMIT 7", True),
    ("alias_desc_nulls_last", "MATCH (p:Person) RETURN p.pid AS id, p.score AS s ORDER BY s DESC NULLS LAST "
     "LIMIT 40", True),
    ("alias_shadows_node", "MATCH (p:Person) RETURN p.pid AS id, p.age AS p ORDER BY p DESC LIMIT 12", True),
    ("two_aliases", "MATCH (p:Person) RETURN p.nick AS n, p.age AS a ORDER BY n DESC, a LIMIT 20", True),
    ("alias_with_where", "MATCH (p:Person) WHERE p.age > 40 RETURN p.name AS n, p.score AS s "
     "ORDER BY s DESC LIMIT 10", True),
    ("expression_alias", "MATCH (p:Person) RETURN p.pid AS id, p.age % 7 AS s ORDER BY s DESC LIMIT 12", True),
    ("expression_alias_of_nulls", "MATCH (p:Person) RETURN p.pid AS id, p.score * 2 AS s ORDER BY s LIMIT 30",
     True),
    ("expression_key", "MATCH (p:Person) RETURN p.pid AS id ORDER BY p.age - p.pid % 5 LIMIT 9", True),
    ("column_of_the_node", "MATCH (p:Person) RETURN p AS q, p.pid AS id ORDER BY q.score DESC LIMIT 6", True),
    ("with_alias", "MATCH (p:Person) WITH p.pid AS id, p.score AS s ORDER BY s DESC LIMIT 10 RETURN id, s", True),
    ("with_alias_asc_then_where", "MATCH (p:Person) WITH p.pid AS id, p.score AS s ORDER BY s LIMIT 50 "
     "WHERE id % 2 = 0 RETURN id, s", True),
    # The WITH ends the scope of p: the RETURN sees it unbound in both plans.
    ("with_alias_hides_node", "MATCH (p:Person) WITH p.pid AS id, p.age AS a ORDER BY a LIMIT 8 RETURN id, a, p",
     True),
    ("with_node_column", "MATCH (p:Person) WITH p AS q ORDER BY q.score DESC LIMIT 9 RETURN q.pid AS id, q.score AS s",
     True),
    # An item that may fail (not the key): every matched row is projected.
    ("with_item_that_may_fail", "MATCH (p:Person) WITH p.pid AS id, p.age % 7 AS s ORDER BY p.score DESC LIMIT 5 "
     "RETURN id, s, p", True),
    ("with_then_match", "MATCH (p:Person) WITH p.pid AS id, p.score AS s ORDER BY s DESC LIMIT 5 "
     "MATCH (q:Person {pid: id}) RETURN id, s, q.name", True),
    # Left to the plain clauses: a SKIP before the LIMIT, a key that reads a
    # column inside a larger expression.
    ("skip_and_limit", "MATCH (p:Person) RETURN p.pid AS id, p.score AS s ORDER BY s DESC SKIP 5 LIMIT 10", False),
    ("alias_inside_expression", "MATCH (p:Person) RETURN p.pid AS id, p.age AS a ORDER BY a + 1 DESC LIMIT 10",
     False),
]


def typed_rows(result):
    return [tuple((type(v).__name__, v) for v in r.values()) for r in result]


@pytest.mark.parametrize("query,fused", [pytest.param(q, f, id=n) for n, q, f in NAMED_TOP_K])
def test_node_scan_top_k_by_named_keys_orders_as_the_plain_clauses(graph, query, fused):
    ops = [r["operation"] for r in clause_plan(graph, query)]
    assert any(op.startswith("FusedNodeScanTopK") for op in ops) == fused, ops
    want = typed_rows(graph.cypher(query, disable_optimizer=True))
    assert want
    for _, kwargs in settings():
        assert typed_rows(graph.cypher(query, **kwargs)) == want, kwargs


# ---- grouped counts: fixtures where a fused count could differ from the plain one ------------------

def mixed_graph(storage="memory"):
    """P 1-4 (names a, b, a, d: two nodes share a name), Q 9; T edges from P
    and from Q, a self-loop at 3, two parallel edges 1 -> 2."""
    g = ombrix.KnowledgeGraph(storage="mapped") if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "name": list("abad"), "grp": [1, 1, 2, 2]}), "P", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [9], "name": ["q"], "grp": [1]}), "Q", "id", "name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 3, 4], "t": [2, 3, 3, 1]}), "T", "P", "s", "P", "t")
    g.add_connections(pd.DataFrame({"s": [9, 9], "t": [1, 3]}), "T", "Q", "s", "P", "t")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:T]->(b)")
    if storage == "disk":
        g.enable_disk_mode()
    return g


@pytest.mark.parametrize("query,want", [
    # Self-loops: the two ends are one node, never counted per peer.
    ("MATCH (a)-[:T]->(a) RETURN a.id AS k, count(*) AS n", [(3, 1)]),
    ("MATCH (a)<-[:T]-(a) RETURN a.id AS k, count(*) AS n", [(3, 1)]),
    ("MATCH (a)-[:T]->(a) WITH a, count(*) AS n RETURN a.id AS k, n", [(3, 1)]),
    ("MATCH (p:P) OPTIONAL MATCH (p)-[:T]->(p) RETURN p.id AS k, count(*) AS n", [(1, 1), (2, 1), (3, 1), (4, 1)]),
    # Parallel edges count twice; DISTINCT once.
    ("MATCH (a:P)-[:T]->(b) RETURN a.id AS k, count(b) AS n", [(1, 2), (2, 1), (3, 1), (4, 1)]),
    ("MATCH (a:P)-[:T]->(b) RETURN a.id AS k, count(DISTINCT b) AS n", [(1, 1), (2, 1), (3, 1), (4, 1)]),
    # The far end's type: only the edges from P count.
    ("MATCH (a:P)-[:T]->(b:P) RETURN b.id AS k, count(a) AS n", [(1, 1), (2, 2), (3, 2)]),
    ("MATCH (a)-[:T]->(b:P) RETURN b.id AS k, count(a) AS n", [(1, 2), (2, 2), (3, 3)]),
    ("MATCH (a:Q)-[:T]->(b) WITH b, count(a) AS n RETURN b.id AS k, n", [(1, 1), (3, 1)]),
    # Nodes with one name fold into one row.
    ("MATCH (a)-[:T]->(b:P) RETURN b.name AS k, count(*) AS n", [("a", 5), ("b", 2)]),
    ("MATCH (a:P)-[:T]->(b) RETURN a.name AS k, count(*) AS n ORDER BY n DESC LIMIT 1", [("a", 3)]),
    ("MATCH (x) OPTIONAL MATCH (x)-[:T]->(y) RETURN x.grp AS k, count(y) AS n", [(1, 5), (2, 2)]),
    ("MATCH (x:P) OPTIONAL MATCH (x)<-[:T]-(y:Q) RETURN x.name AS k, count(*) AS n", [("a", 2), ("b", 1), ("d", 1)]),
    # A bound node that fails its own pattern in the OPTIONAL MATCH has no match.
    ("MATCH (x) OPTIONAL MATCH (x:Q)-[:T]->(y) RETURN x.id AS k, count(y) AS n",
     [(1, 0), (2, 0), (3, 0), (4, 0), (9, 2)]),
    ("MATCH (x:P)-[:T]->(z:P) OPTIONAL MATCH (z)-[r:T]->(y) RETURN z.name AS k, count(r) AS n", [("a", 4), ("b", 2)]),
    # Two MATCH clauses: the counts multiply.
    ("MATCH (a:Q)-[:T]->(b) MATCH (b)-[s:T]->(c) WITH b, count(s) AS n RETURN b.id AS k, n", [(1, 2), (3, 1)]),
    ("MATCH (a)-[:T]->(b) MATCH (b)-[s:T]->(c) WITH b, count(*) AS n RETURN b.id AS k, n",
     [(1, 4), (2, 2), (3, 3)]),
    # An ORDER BY on the count and a further key: the cut falls inside a tie
    # (1 and 2 both have 2), and nodes of one name fold before it.
    ("MATCH (a)-[:T]->(b:P) RETURN b.id AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2", [(3, 3), (1, 2)]),
    ("MATCH (a)-[:T]->(b:P) RETURN b.id AS k, count(*) AS n ORDER BY n, k DESC LIMIT 2", [(2, 2), (1, 2)]),
    ("MATCH (a)-[:T]->(b:P) RETURN b.name AS k, count(*) AS n ORDER BY n DESC, k LIMIT 1", [("a", 5)]),
    ("MATCH (a:P)-[:T]->(b) RETURN b.id AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2", [(2, 2), (3, 2)]),
    # A WHERE on the WITH runs before the ORDER BY and LIMIT (3 has 3).
    ("MATCH (a)-[:T]->(b) WITH b, count(a) AS n WHERE n < 3 RETURN b.id AS k, n ORDER BY n DESC LIMIT 2",
     [(1, 2), (2, 2)]),
])
@pytest.mark.parametrize("storage", STORAGES)
def test_grouped_counts_on_awkward_graphs(storage, query, want):
    assert same_everywhere(mixed_graph(storage), query) == bag(want)


def p_chain(edges):
    """P 1..3 with their ids, and connections R made one by one."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "P", "id")
    for s, t in edges:
        g.cypher("MATCH (a:P {id: $s}), (b:P {id: $t}) CREATE (a)-[:R]->(b)", params={"s": s, "t": t})
    return g


# (edges, query, rows): one answer whatever the optimiser does; grouping by a
# node the OPTIONAL MATCH binds keeps one group per node beside the null
# group, and a hop range's form follows what the query reads
ONE_ANSWER = [
    ([(1, 2)], "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WITH b, count(*) AS c RETURN b.id AS id, c",
     [(2, 1), (None, 2)]),
    ([(1, 2), (1, 3)], "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WITH b, count(a) AS c RETURN b.id AS id, c",
     [(2, 1), (3, 1), (None, 2)]),
    ([(1, 2)], "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN b AS b, count(*) AS c", None),
    ([(1, 2), (1, 3)], "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN b.id AS id, count(*) AS c",
     [(2, 1), (3, 1), (None, 2)]),
    ([(1, 2), (3, 2)], "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WITH a, b, count(*) AS c RETURN b.id AS id, c",
     [(2, 1), (2, 1), (None, 1)]),
    # the start comes back over the cycle in either form
    ([(1, 2), (2, 1)], "MATCH (a:P {id: 1})-[:R*1..3]->(b) RETURN DISTINCT b.id AS id", [(1,), (2,)]),
    ([(1, 2), (2, 1)], "MATCH (a:P {id: 1})-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n", [(2,)]),
    ([(1, 2), (2, 3)], "MATCH (a:P {id: 1})-[:R*1..3]->(b) RETURN count(DISTINCT b) AS n", [(2,)]),
]


@pytest.mark.parametrize("edges,query,want", ONE_ANSWER)
def test_one_answer_in_every_setting(edges, query, want):
    g = p_chain(edges)
    got = same_everywhere(g, query)
    assert got == same_everywhere(g, query.replace("MATCH (a:P) OPTIONAL", "MATCH (a:P) WITH a OPTIONAL"))
    if want is not None:
        assert got == bag(want)
    else:
        assert len(got) == 2


def test_grouped_counts_after_deletions():
    g = mixed_graph()
    g.cypher("MATCH (q:Q) DETACH DELETE q")
    g.cypher("MATCH (p:P {id: 4}) DETACH DELETE p")
    assert same_everywhere(g, "MATCH (a)-[:T]->(b) RETURN b.id AS k, count(*) AS n") == [(2, 2), (3, 2)]
    assert same_everywhere(g, "MATCH (a)-[:T]->(b) WITH a, count(b) AS n RETURN a.id AS k, n") == [(1, 2), (2, 1),
                                                                                                   (3, 1)]


def test_top_k_walk_reads_the_query_parameters():
    g = mixed_graph()
    q = "MATCH (a:P {name: $n})-[:T]->(b) RETURN a.id AS k, count(b) AS c ORDER BY c DESC LIMIT 5"
    assert "FusedMatchReturnAggregate" in [r["operation"] for r in clause_plan(g, q, params={"n": "a"})]
    assert [tuple(r.values()) for r in g.cypher(q, params={"n": "a"})] == [(1, 2), (3, 1)]


@pytest.mark.parametrize("query", [
    "MATCH (a)-[:T]->(b) WITH b, count(a) AS n WHERE size(range(1, n, 0)) > 1 RETURN b.id",
    "MATCH (x:P) OPTIONAL MATCH (x)-[:T]->(y) WITH x, count(y) AS n WHERE size(range(1, n, 0)) > 1 RETURN x.id",
])
def test_failing_conditions_fail_fused_and_plain_alike(query):
    g = mixed_graph()
    assert any(op.startswith("Fused") for op in (r["operation"] for r in clause_plan(g, query)))
    messages = set()
    for kwargs in ({}, {"disable_optimizer": True}):
        with pytest.raises(ombrix.CypherExecutionError) as err:
            g.cypher(query, **kwargs)
        messages.add(str(err.value))
    assert len(messages) == 1


@pytest.mark.parametrize("query,operator", [
    ("MATCH (a:P)-[:T]->(b) RETURN a.name, count(b) AS c ORDER BY c DESC LIMIT 3", "FusedMatchReturnAggregate"),
    ("MATCH (a)-[:T]->(b) WITH b, count(a) AS n RETURN b.id, n ORDER BY n DESC LIMIT 2", "FusedMatchWithAggregate"),
    ("MATCH (x:P) OPTIONAL MATCH (x)-[:T]->(y) RETURN x.name, count(y)", "FusedOptionalMatchAggregate"),
])
def test_explain_of_grouped_counts(query, operator):
    g = mixed_graph()
    rows = clause_plan(g, query)
    fused = [r for r in rows if r["operation"] == operator]
    assert len(fused) == 1
    # Estimates: one row for MATCH-RETURN and OPTIONAL MATCH counts, none
    # for the MATCH-WITH count (its groups are unknown).
    assert fused[0]["estimated_rows"] == (None if operator == "FusedMatchWithAggregate" else 1)
    plain_ops = [r["operation"] for r in clause_plan(g, query, disabled_passes=[pass_of(operator)])]
    assert operator not in plain_ops


@pytest.mark.parametrize("query", [
    "MATCH (a:P)-[:T]->(b) RETURN a.name, b.name, count(*)",        # two key variables
    "MATCH (a:P)-[:T]->(b) RETURN a.name, collect(b.name)",         # not a count
    "MATCH (a)-[:T]->(b) RETURN a, count(DISTINCT b)",              # DISTINCT at an unconstrained end
    "MATCH (a:P)-[:T*1..2]->(b) RETURN a.name, count(b)",           # variable length
    "MATCH (x:P) OPTIONAL MATCH (x)-[:T]->(y) RETURN x.name, y.name, count(y)",
    "MATCH (x:P) OPTIONAL MATCH (x)-[:T]->(y) WITH x.name AS k, count(y) AS n RETURN k, n",
    "MATCH (a)-[:T]->(b) MATCH (b)-[s:T]->(c) WITH b, count(c) AS n RETURN b.id, n",
])
def test_aggregate_shapes_left_alone(query):
    ops = [r["operation"] for r in clause_plan(mixed_graph(), query)]
    assert not any(op.startswith("FusedMatch") or op.startswith("FusedOptional") for op in ops), ops


# ---- node-scan top-k over a property kept as a float column ----------------------------------------
# A float property that no node holds as an integer or a text is read from
# a kept column of floats (built on the second scan that asks for it), and
# an ORDER BY key of arithmetic over it is worked out from that column: the
# rows must be the plain ORDER BY's, ties, Null, NaN and -0.0 included, on
# every storage, before and after the nodes change.
FLOAT_NODES = 20_000


def float_frame():
    rng = np.random.default_rng(20261228)
    n = FLOAT_NODES
    x = np.round(rng.normal(0, 40, n)) / 4  # many ties
    x[::997] = -0.0
    x[1::997] = 0.0
    x[5] = x[7] = x.max()  # a tie at the very top
    x[::13] = np.nan  # loaded as Null
    return pd.DataFrame({"id": np.arange(n), "x": x, "age": rng.integers(0, 100, n)})


def float_graph_of(make):
    g = make()
    g.add_nodes(float_frame(), "F", "id")
    return g


@pytest.fixture(scope="module", params=STORAGES)
def float_graph(request, tmp_path_factory):
    return float_graph_of(make_graph(request.param, tmp_path_factory))


def exact_rows(result):
    return [tuple((type(v).__name__, repr(v)) for v in r.values()) for r in result]


FLOAT_TOP_K = [
    "MATCH (n:F) RETURN n.id AS id, n.x AS s ORDER BY s DESC LIMIT 25",
    "MATCH (n:F) RETURN n.id AS id, n.x AS s ORDER BY s LIMIT 25",
    "MATCH (n:F) RETURN n.id AS id, n.x AS s ORDER BY s NULLS FIRST LIMIT 40",
    "MATCH (n:F) RETURN n.id AS id, n.x * 2 + 1 AS s ORDER BY s DESC LIMIT 25",
    "MATCH (n:F) RETURN n.id AS id, -n.x AS s ORDER BY s LIMIT 25",
    "MATCH (n:F) RETURN n.id AS id, 3 - n.x / 4 AS s ORDER BY s DESC NULLS LAST LIMIT 30",
    "MATCH (n:F) RETURN n.id AS id, 1.0 / n.x AS s ORDER BY s DESC LIMIT 20",  # x = 0: Null
    "MATCH (n:F) RETURN n.id AS id, n.x AS s ORDER BY n.x DESC, n.id DESC LIMIT 30",
    "MATCH (n:F) WHERE n.age >= 30 AND n.age < 40 RETURN n.id AS id, n.x AS s ORDER BY s DESC LIMIT 10",
    "MATCH (n:F) WHERE n.age > 90 RETURN n.id AS id, n.x * n.x AS s ORDER BY s DESC LIMIT 10",
    # Integer columns worked out: exact integers, a division that truncates.
    "MATCH (n:F) RETURN n.id AS id, n.age * 3 - 7 AS s ORDER BY s DESC LIMIT 15",
    "MATCH (n:F) RETURN n.id AS id, n.age / 7 AS s ORDER BY s LIMIT 15",
    "MATCH (n:F) RETURN n.id AS id, n.age * 1.5 AS s ORDER BY s DESC LIMIT 15",
]


def check_float_top_k(g, query):
    want = exact_rows(g.cypher(query, disable_optimizer=True))
    assert want
    # The first run asks for the column, the second builds it, the third reads it.
    for run in range(3):
        assert exact_rows(g.cypher(query)) == want, run


@pytest.mark.parametrize("query", FLOAT_TOP_K)
def test_float_column_top_k_orders_as_the_plain_clauses(float_graph, query):
    check_float_top_k(float_graph, query)


def test_float_column_top_k_equals_a_python_sort():
    # DESC: Null first, then the numbers high to low; equal keys keep the
    # node order.
    frame = float_frame()
    g = float_graph_of(ombrix.KnowledgeGraph)
    part = frame[(frame.age >= 30) & (frame.age < 40)]

    def rank(i, x):
        return (0, 0.0) if i % 13 == 0 else (1, -x)
    want = [int(i) for i, _ in sorted(zip(part.id, part.x), key=lambda t: rank(*t))[:10]]
    q = "MATCH (n:F) WHERE n.age >= 30 AND n.age < 40 RETURN n.id AS id ORDER BY n.x DESC LIMIT 10"
    for _ in range(3):
        assert [r["id"] for r in g.cypher(q)] == want


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("change", [
    "MATCH (n:F) WHERE n.id % 3 = 0 DETACH DELETE n",
    "MATCH (n:F {id: 11}) SET n.x = 1.0e9",
    "MATCH (n:F {id: 12}) SET n.x = 'text'",  # two kinds under one key: the plain ORDER BY
    "MATCH (n:F {id: 14}) SET n.x = 7",  # an integer beside the floats
    # NaN has no place among the numbers a heap could keep: the plain ORDER BY.
    "MATCH (n:F) WHERE n.id % 101 = 3 SET n.x = toFloat('NaN')",
])
def test_float_column_top_k_after_the_nodes_change(storage, tmp_path_factory, change):
    g = float_graph_of(make_graph(storage, tmp_path_factory))
    for query in FLOAT_TOP_K[:4]:
        check_float_top_k(g, query)
    g.cypher(change)
    for query in FLOAT_TOP_K:
        want = g.cypher(query, disable_optimizer=True)
        for run in range(3):
            assert exact_rows(g.cypher(query)) == exact_rows(want), (query, run)


@pytest.mark.parametrize("query", [
    "MATCH (n:F) RETURN n.id AS id, n.age * 4611686018427387904 AS s ORDER BY s DESC LIMIT 5",
    "MATCH (n:F) RETURN n.id AS id, -(n.age - 9223372036854775807 - 1) AS s ORDER BY s LIMIT 5",
])
def test_column_arithmetic_overflow_fails_as_the_plain_clauses(float_graph, query):
    for run in range(3):
        with pytest.raises(Exception, match="overflow"):
            float_graph.cypher(query)
    with pytest.raises(Exception, match="overflow"):
        float_graph.cypher(query, disable_optimizer=True)


@pytest.mark.parametrize("where,mask", [
    ("n.age >= 30 AND n.age < 40", lambda f: (f.age >= 30) & (f.age < 40)),
    ("n.age >= 30 AND n.age < 40 AND n.age % 2 = 0", lambda f: (f.age >= 30) & (f.age < 40) & (f.age % 2 == 0)),
    ("n.x > 5", lambda f: f.x > 5),
    ("n.x IS NULL", lambda f: f.x.isna()),
    ("n.age > 200", lambda f: f.age > 200),
])
def test_counted_node_scan_equals_pandas(float_graph, where, mask):
    frame = float_frame()
    want = int(mask(frame).sum())
    q = f"MATCH (n:F) WHERE {where} RETURN count(*) AS c, count(n) AS m, count(n.x) AS v"
    values = int((mask(frame) & frame.x.notna()).sum())
    for kwargs in ({}, {}, {}, {"disable_optimizer": True}):
        assert rows_of(float_graph.cypher(q, **kwargs)) == [(want, want, values)], kwargs


@pytest.mark.parametrize("storage", STORAGES)
def test_counted_node_scan_leaves_deleted_nodes_out(storage, tmp_path_factory):
    g = float_graph_of(make_graph(storage, tmp_path_factory))
    frame = float_frame()
    q = "MATCH (n:F) WHERE n.age >= 30 AND n.age < 40 RETURN count(*) AS c"
    for _ in range(3):
        assert rows_of(g.cypher(q)) == [(int(((frame.age >= 30) & (frame.age < 40)).sum()),)]
    g.cypher("MATCH (n:F) WHERE n.id % 3 = 0 DETACH DELETE n")
    left = frame[frame.id % 3 != 0]
    for _ in range(3):
        assert rows_of(g.cypher(q)) == [(int(((left.age >= 30) & (left.age < 40)).sum()),)]
