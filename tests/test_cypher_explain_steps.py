"""EXPLAIN lists the steps a query runs, under the names PROFILE gives them: the fused operators
the executor picks (counts without rows, grouped counts, cycle counts, reach, columnar chains,
top-k) as well as the planner's own. Each query of the table takes one fused path; EXPLAIN and
PROFILE agree on it on memory, mapped and disk graphs, with and without the optimiser, and the
answer is not changed by having been explained."""

import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import CITY0, generate, load, rows_of, sort_key

STORAGES = ["memory", "mapped", "disk"]


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


# (name, query, the operator the plan names with the optimiser on and with it off: a prefix of
# one of its steps; the planner's fused clause runs as itself, the executor's pick without it)
FUSED = [
    ("grouped_count", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age > 30 "
     "RETURN b.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 5", ("FusedMatchCount", "FusedMatchCount")),
    ("node_groups", "MATCH (p:Person) WHERE p.age > 30 RETURN p.nick AS nick, count(*) AS n, sum(p.age) AS s",
     ("FusedNodeScanAggregate", "FusedMatchGroup")),
    ("cycle_count", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:FOLLOWS]->(a) "
     "WHERE a.id < b.id RETURN count(*) AS n", ("FusedCycleCount", "FusedCycleCount")),
    ("reach", "MATCH (a:Person {id: 3})-[:FOLLOWS*1..3]->(b:Person) RETURN a.id AS a, count(DISTINCT b) AS n",
     ("FusedDistinctReach", "FusedDistinctReach")),
    ("columnar", "UNWIND range(1, 1000) AS x WITH x WHERE x % 3 = 0 RETURN count(*) AS n, sum(x) AS s",
     ("Columnar", "Columnar")),
    ("node_scan_top_k", "MATCH (p:Person) RETURN p.id AS id ORDER BY p.age DESC, p.id LIMIT 5",
     ("FusedNodeScanTopK (k=5)", "Match :Person")),
    ("typed_count", "MATCH (p:Person) RETURN count(p) AS n", ("FusedCountTypedNode :Person", "FusedMatchGroup")),
    ("after_rows", "MATCH (c:City {id: %d}) MATCH (c)<-[:LIVES_IN]-(p:Person)-[:FOLLOWS]->(q) "
     "RETURN count(*) AS n" % CITY0, ("FusedMatchCount", "Match :City")),
    ("plain_with_where", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > a.age RETURN a.id AS a, b.id AS b",
     ("Match :Person, :Person + Where (fused)", "Match :Person, :Person + Where (fused)")),
    # The top-k after the planner's scan inside its step.
    ("node_groups_top_k", "MATCH (p:Person) RETURN p.nick AS nick, count(*) AS n ORDER BY n DESC, nick LIMIT 5",
     ("FusedNodeScanAggregate (FusedMatchGroup + OrderBy + Limit)", "FusedMatchGroup")),
    # One row per node, counted once: the top-k of the node scan by its other keys.
    ("node_groups_per_node_top_k", "MATCH (p:Person) RETURN p.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 5",
     ("FusedNodeScanTopK (k=5)", "FusedMatchGroup")),
]


def explain(g, query, **kw):
    return g.cypher("EXPLAIN " + query, **kw).to_list()


def profile_names(g, query, **kw):
    return [p["clause"] for p in g.cypher("PROFILE " + query, **kw).profile]


@pytest.mark.parametrize("off", [False, True], ids=["optimised", "optimiser_off"])
@pytest.mark.parametrize("name,query,operator", FUSED, ids=[f[0] for f in FUSED])
def test_explain_names_the_steps_profile_runs(graph, name, query, operator, off):
    plan = explain(graph, query, disable_optimizer=off)
    ops = [r["operation"] for r in plan]
    assert ops == profile_names(graph, query, disable_optimizer=off)
    assert [r["step"] for r in plan] == list(range(1, len(plan) + 1))
    assert any(op.startswith(operator[off]) for op in ops), ops
    # Explaining runs nothing: the answer stays that of the plain path.
    on = sorted(rows_of(graph.cypher(query, disable_optimizer=off)), key=sort_key)
    assert on == sorted(rows_of(graph.cypher(query, disable_optimizer=True, streaming=False)), key=sort_key)


@pytest.mark.parametrize("query,estimate", [
    (FUSED[0][1], 5),  # a fused step ending in LIMIT 5
    (FUSED[2][1], 1),  # one count
    (FUSED[5][1], 5),
    (FUSED[6][1], 1),
    (FUSED[4][1], 1),  # a columnar chain ending in an aggregate of nothing
])
def test_fused_step_estimates(graph, query, estimate):
    assert explain(graph, query)[0]["estimated_rows"] == estimate


def test_write_query_lists_its_clauses(graph):
    ops = [r["operation"] for r in explain(graph, "MATCH (p:Person {id: 1}) SET p.seen = 1 RETURN p.id")]
    assert ops[1:] == ["Set", "Return"] and ops[0].startswith("Match :Person")


def test_transaction_explain_agrees_with_its_profile(graph):
    # A transaction's statements run without the streaming steps: its plan says so.
    query = FUSED[0][1]
    with graph.begin_read() as tx:
        plan = [r["operation"] for r in tx.cypher("EXPLAIN " + query)]
        assert plan == [p["clause"] for p in tx.cypher("PROFILE " + query).profile]
    assert plan[0] == "Match :Person, :Person + Where (fused)"
