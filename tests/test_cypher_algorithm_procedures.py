"""The centrality and community CALL procedures: pagerank and degree against
networkx, the others against the graph's own methods, the option readers,
YIELD binding and its messages, and the deadline."""

import random
import struct

import pandas as pd
import pytest

import ombrix
from test_algorithms import STORAGES, TIMEOUT_TEXT, make_graph

nx = pytest.importorskip("networkx")

N_LINKED, N_ISOLATED = 150, 5


def seeded_edges(seed=11):
    """Distinct directed (src, dst, type, weight) edges without self-loops, two types."""
    rng = random.Random(seed)
    seen, edges = set(), []
    while len(edges) < 450:
        s, t = rng.randrange(N_LINKED), rng.randrange(N_LINKED)
        if s == t or (s, t) in seen:
            continue
        seen.add((s, t))
        edges.append((s, t, "A" if rng.random() < 0.7 else "B", float(rng.randint(1, 5))))
    return edges


EDGES = seeded_edges()


@pytest.fixture(scope="module", params=STORAGES, ids=["memory", "mapped"])
def graph(request):
    return make_graph(range(N_LINKED + N_ISOLATED), EDGES, request.param)


def digraph(types=("A", "B")):
    g = nx.DiGraph()
    g.add_nodes_from(range(N_LINKED + N_ISOLATED))
    g.add_edges_from((s, t) for s, t, ty, _ in EDGES if ty in types)
    return g


def error_of(g, query, **kw):
    with pytest.raises(ombrix.CypherError) as exc:
        g.cypher(query, **kw)
    return str(exc.value)


def score_rows(g, call, **kw):
    return [(r["id"], r["score"]) for r in
            g.cypher(f"{call} YIELD node, score RETURN node.id AS id, score", **kw).to_list()]


def community_rows(g, call):
    return {r["id"]: r["c"] for r in g.cypher(f"{call} YIELD node, community RETURN node.id AS id, community AS c")
            .to_list()}


@pytest.mark.parametrize("options, nx_kw, types", [
    # networkx stops once the L1 change is below n * tol, far looser than
    # ombrix's 1e-6, so its reference runs close to the fixed point.
    ("", {"tol": 1e-13, "max_iter": 1000}, ("A", "B")),
    ("{damping_factor: 0.7, tolerance: 1e-13, max_iterations: 1000}", {"alpha": 0.7, "tol": 1e-13,
                                                                        "max_iter": 1000}, ("A", "B")),
    ("{connection_types: ['B'], tolerance: 1e-13, max_iterations: 1000}", {"tol": 1e-13, "max_iter": 1000},
     ("B",)),
])
def test_pagerank_matches_networkx(graph, options, nx_kw, types):
    rows = score_rows(graph, f"CALL pagerank({options})")
    want = nx.pagerank(digraph(types), weight=None, **nx_kw)
    assert len(rows) == len(want)
    for node, score in rows:
        assert abs(score - want[node]) < 1e-6, node
    assert [s for _, s in rows] == sorted((s for _, s in rows), reverse=True)


@pytest.mark.parametrize("options, normalized, types", [
    ("", True, ("A", "B")),
    ("{normalized: false}", False, ("A", "B")),
    ("{connection_types: 'A'}", True, ("A",)),
])
def test_degree_matches_networkx(graph, options, normalized, types):
    got = dict(score_rows(graph, f"CALL degree({options})"))
    g = digraph(types)
    want = nx.degree_centrality(g) if normalized else {k: float(d) for k, d in g.degree()}
    assert got == pytest.approx(want, rel=1e-12)


# (call, method, method arguments): the procedure gives the method's scores in
# the method's order.
SCORE_CASES = [
    ("CALL pagerank({damping_factor: 1})", "pagerank", {"damping_factor": 1.0}),
    ("CALL pagerank({max_iterations: 10.7})", "pagerank", {"max_iterations": 10}),
    ("CALL pagerank({max_iterations: -4, tolerance: 'x'})", "pagerank", {"max_iterations": 0}),
    ("CALL degree({normalized: 'yes'})", "degree_centrality", {}),
    ("CALL betweenness()", "betweenness_centrality", {}),
    ("CALL betweenness({normalized: false, sample_size: 20})", "betweenness_centrality",
     {"normalized": False, "sample_size": 20}),
    ("CALL betweenness_centrality({connection_types: ['B']})", "betweenness_centrality", {"connection_types": ["B"]}),
    ("CALL betweenness({sample_size: 2.5})", "betweenness_centrality", {}),
    ("CALL closeness()", "closeness_centrality", {}),
    ("CALL closeness({normalized: false, sample_size: 30})", "closeness_centrality",
     {"normalized": False, "sample_size": 30}),
    ("CALL Closeness_Centrality({connection_types: '[\"A\"]'})", "closeness_centrality", {"connection_types": ["A"]}),
    ("CALL betweenness({sample_size: 0})", "betweenness_centrality", {"sample_size": 0}),
]


@pytest.mark.parametrize("call, method, kw", SCORE_CASES)
def test_scores_equal_the_graph_methods(graph, call, method, kw):
    want = [(r["id"], r["score"]) for r in getattr(graph, method)(**kw).to_list()]
    assert score_rows(graph, call) == want


COMMUNITY_CASES = [
    ("CALL louvain()", "louvain_communities", {}),
    ("CALL louvain({resolution: 10})", "louvain_communities", {"resolution": 10.0}),
    ("CALL louvain_communities({weight_property: 'weight'})", "louvain_communities", {"weight_property": "weight"}),
    ("CALL louvain({connection_types: ['A'], weight_property: 3})", "louvain_communities",
     {"connection_types": ["A"]}),
    ("CALL label_propagation()", "label_propagation", {}),
    ("CALL label_propagation({max_iterations: 1})", "label_propagation", {"max_iterations": 1}),
    ("CALL label_propagation({connection_types: 'B'})", "label_propagation", {"connection_types": ["B"]}),
]


@pytest.mark.parametrize("call, method, kw", COMMUNITY_CASES)
def test_communities_equal_the_graph_methods(graph, call, method, kw):
    result = getattr(graph, method)(**kw)
    want = {node["id"]: c for c, members in result["communities"].items() for node in members}
    assert community_rows(graph, call) == want


def test_rows_follow_the_algorithm_and_bind_what_is_yielded(graph):
    top = [r["id"] for r in graph.pagerank(top_k=3).to_list()]
    got = graph.cypher("CALL PageRank() YIELD node, score RETURN node.id AS id LIMIT 3").to_list()
    assert [r["id"] for r in got] == top
    only = graph.cypher("CALL louvain() YIELD community AS c").to_list()
    assert len(only) == N_LINKED + N_ISOLATED and all(list(r) == ["c"] for r in only)
    bare = graph.cypher("CALL betweenness() RETURN count(*) AS n").to_list()
    assert bare == [{"n": N_LINKED + N_ISOLATED}]
    with_param = graph.cypher("CALL pagerank({damping_factor: $d}) YIELD node, score RETURN node.id AS id, score",
                              params={"d": 0.6}).to_list()
    assert [(r["id"], r["score"]) for r in with_param] == \
        [(r["id"], r["score"]) for r in graph.pagerank(damping_factor=0.6).to_list()]


@pytest.mark.parametrize("query, message", [
    ("CALL degree() YIELD node, community", "Procedure 'degree' does not yield 'community'. Available: node, score"),
    ("CALL Louvain_Communities() YIELD node, score",
     "Procedure 'Louvain_Communities' does not yield 'score'. Available: node, community"),
    ("CALL label_propagation() YIELD Community",
     "Procedure 'label_propagation' does not yield 'Community'. Available: node, community"),
    ("CALL betweenness_centrality({sample_size: -1}) YIELD node",
     "CALL betweenness: parameter 'sample_size' must be a non-negative integer, got -1"),
    ("CALL closeness({sample_size: -3})",
     "CALL closeness: parameter 'sample_size' must be a non-negative integer, got -3"),
])
def test_yield_and_parameter_messages(graph, query, message):
    assert error_of(graph, query).endswith(message)


@pytest.mark.parametrize("name", ["pagerank", "betweenness", "betweenness_centrality", "degree", "degree_centrality",
                                  "closeness", "closeness_centrality", "louvain", "louvain_communities",
                                  "label_propagation"])
def test_empty_graph_yields_no_rows(name):
    assert ombrix.KnowledgeGraph().cypher(f"CALL {name}()").to_list() == []


@pytest.mark.parametrize("query, rows", [
    ("CALL connected_components() YIELD component RETURN count(*) AS n, max(component) AS m", [{"n": 0, "m": None}]),
    ("CALL pagerank() YIELD score RETURN sum(score) AS s, avg(score) AS a", [{"s": 0, "a": None}]),
    ("CALL connected_components() YIELD component RETURN component, count(*) AS n", []),
])
def test_aggregates_over_an_empty_graph(query, rows):
    g = ombrix.KnowledgeGraph()
    assert g.cypher(query).to_list() == rows
    assert g.cypher(query, streaming=False).to_list() == rows


@pytest.fixture(scope="module")
def slow_graph():
    """Large enough that a whole betweenness or closeness pass takes seconds."""
    rng = random.Random(3)
    n = 20000
    edges = [(rng.randrange(n), rng.randrange(n), "E", None) for _ in range(80000)]
    return make_graph(range(n), edges)


@pytest.mark.parametrize("name", ["betweenness", "closeness"])
def test_algorithm_deadline_ends_the_call_with_its_text(slow_graph, name):
    msg = error_of(slow_graph, f"CALL {name}() YIELD node RETURN count(*)", timeout_ms=150)
    assert msg.endswith(TIMEOUT_TEXT)
    # timeout_ms=0: no deadline at all.
    got = slow_graph.cypher(f"CALL {name}({{sample_size: 3}}) RETURN count(*) AS c", timeout_ms=0).to_list()
    assert got == [{"c": 20000 if name == "betweenness" else 3}]


@pytest.fixture(scope="module")
def two_type_graph():
    """The seeded graph plus a second node type whose id and title columns
    keep their own names, with a property only some nodes hold."""
    g = make_graph(range(N_LINKED + N_ISOLATED), EDGES)
    extra = pd.DataFrame({"code": [f"m{i}" for i in range(8)], "label": [f"M {i}" for i in range(8)],
                          "x": [float(i) if i % 2 else None for i in range(8)]})
    g.add_nodes(extra, "M", "code", node_title_field="label")
    links = pd.DataFrame({"src": [f"m{i}" for i in range(8)], "dst": list(range(8))})
    g.add_connections(links, "L", "M", "src", "N", "dst")
    return g


# Every query runs with and without the fused operators: the rows (order,
# keys and their order, value types, float bits) and the errors must agree.
PATH_CASES = [
    "CALL pagerank() YIELD node, score RETURN node.id AS id, score",
    "CALL pagerank({damping_factor: 0.5}) YIELD node AS n, score AS s RETURN s, n.id, n.title AS t",
    "CALL pagerank() YIELD node, score RETURN node.code, node.label, node.name, node.x, node.type, score",
    "CALL pagerank() YIELD score, node RETURN score, score AS again",
    "CALL pagerank() RETURN node.id AS id, score",
    "CALL degree({normalized: false}) YIELD node, score RETURN node.id AS id, score",
    "CALL louvain() YIELD node, community RETURN node.id AS id, community",
    "CALL connected_components() YIELD node, component AS c RETURN c, node.title",
    "CALL betweenness({sample_size: 10}) YIELD node RETURN node.id",
    # Aggregates of the yielded value, grouped by it or not at all.
    "CALL connected_components() YIELD component RETURN count(*) AS n, max(component) AS m",
    "CALL connected_components() YIELD node, component RETURN component, count(*)",
    "CALL connected_components() YIELD component AS c RETURN count(c), min(c), sum(c), avg(c), c",
    "CALL louvain() YIELD community RETURN community, count(*) AS size",
    "CALL label_propagation() RETURN count(*)",
    "CALL pagerank() YIELD score RETURN sum(score), avg(score), min(score), max(score), count(score)",
    "CALL degree({normalized: false}) YIELD node, score RETURN score, count(*) AS n",
    "CALL connected_components() YIELD node, component RETURN count(node), max(component)",
    "CALL connected_components() YIELD component RETURN count(DISTINCT component)",
    "CALL connected_components() YIELD node, component RETURN node.type, count(*)",
    "CALL connected_components() YIELD component RETURN count(*) + 1 AS more",
    "CALL connected_components() YIELD component RETURN count(*), max(nothing)",
    # Shapes the fused operator leaves alone.
    "CALL pagerank() YIELD node, score RETURN node.id AS id, score * 2 AS twice",
    "CALL pagerank() YIELD node, score RETURN node, score",
    "CALL pagerank() YIELD node, score WHERE score > 0.005 RETURN node.id AS id, score",
    "CALL pagerank() YIELD node, score RETURN node.id AS id, score ORDER BY id",
    "CALL pagerank() YIELD node, score RETURN node.id AS id, score LIMIT 5",
    "CALL pagerank() YIELD node, score RETURN DISTINCT node.type AS t",
    "CALL pagerank() YIELD node, score AS node RETURN node",
    # Errors.
    "CALL pagerank() YIELD node, community RETURN node.id",
    "CALL betweenness({sample_size: -1}) YIELD node, score RETURN node.id, score",
    "CALL no_such_thing() YIELD node RETURN node.id",
]


def typed_rows(g, query, **kw):
    try:
        rows = g.cypher(query, **kw).to_list()
    except ombrix.CypherError as e:
        return str(e)
    return [[(k, type(v).__name__, struct.pack("<d", v) if isinstance(v, float) else v) for k, v in r.items()]
            for r in rows]


@pytest.mark.parametrize("query", PATH_CASES)
def test_fused_and_general_paths_give_the_same_rows(two_type_graph, query):
    fused = typed_rows(two_type_graph, query)
    assert fused == typed_rows(two_type_graph, query, streaming=False)
    assert fused  # every case answers something: rows or an error text


def test_every_reading_of_a_fused_result_matches_the_general_one(two_type_graph):
    query = "CALL pagerank() YIELD node, score RETURN node.id AS id, node.x AS x, score"
    fused, general = two_type_graph.cypher(query), two_type_graph.cypher(query, streaming=False)
    readings = [
        lambda r: (len(r), bool(r), r.columns, r["columns"]),
        lambda r: (r[0], r[-1], r[len(r) // 2]),
        lambda r: (r[3:9]["rows"], r[::-7].to_list(), r.head(4).to_list(), r.tail(2)["rows"]),
        lambda r: (list(r), r.to_list(), repr(r)),
    ]
    for read in readings:
        assert read(fused) == read(general)
    assert fused.to_df().equals(general.to_df())
    # The CSV form goes through the row form of the same columns.
    csv = two_type_graph.cypher(query + " FORMAT CSV")
    assert csv == two_type_graph.cypher(query + " FORMAT CSV", streaming=False)
    assert csv.splitlines()[0] == "id,x,score"


@pytest.fixture(scope="module", params=STORAGES, ids=["memory", "mapped"])
def large_two_type_graph(request):
    """Enough nodes that the result columns are read on the worker pool:
    two types with their own id and title names, a property most nodes
    hold, a spatial field of one type, nodes deleted between the live ones."""
    n, m = 30_000, 6_000
    rng = random.Random(7)
    edges = [(rng.randrange(n), rng.randrange(n), "A", None) for _ in range(4 * n)]
    g = make_graph(range(n), [e for e in edges if e[0] != e[1]], request.param)
    g.add_nodes(pd.DataFrame({"code": [f"m{i}" for i in range(m)], "label": [f"M {i}" for i in range(m)],
                              "x": [float(i) if i % 3 else None for i in range(m)],
                              "lat": [i / 1000 for i in range(m)], "lon": [-i / 500 for i in range(m)]}),
                "M", "code", node_title_field="label")
    g.set_spatial("M", location=("lat", "lon"))
    g.add_connections(pd.DataFrame({"src": [f"m{i}" for i in range(m)], "dst": [i * 5 for i in range(m)]}),
                      "L", "M", "src", "N", "dst")
    g.cypher("MATCH (n:N) WHERE n.id % 97 = 0 DETACH DELETE n")
    return g


@pytest.mark.parametrize("query", [
    "CALL pagerank() YIELD node, score RETURN node.id AS id, score",
    "CALL pagerank() YIELD node, score RETURN node.code, node.label, node.name, node.x, node.type, score",
    "CALL connected_components() YIELD node, component AS c RETURN c, node.title, node.id",
    "CALL degree() YIELD node, score RETURN node.location AS at, node.lat, score",
])
def test_result_columns_of_a_large_graph_match_the_general_path(large_two_type_graph, query):
    fused = typed_rows(large_two_type_graph, query)
    assert len(fused) == 30_000 - 310 + 6_000
    assert fused == typed_rows(large_two_type_graph, query, streaming=False)
