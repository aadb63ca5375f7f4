"""Centrality and community methods against networkx and igraph.

The small oracle graphs are those of test_algorithms (karate club and les
miserables, seeded directions and types, one node without connections).
The planted-partition graph of 5,000 nodes puts PageRank, betweenness and
closeness on the worker pool.
"""

import math
import random
import statistics

import pandas as pd
import pytest

import ombrix
from test_algorithms import TIMEOUT_TEXT, Oracle, families, make_graph

nx = pytest.importorskip("networkx")
ig = pytest.importorskip("igraph")


@pytest.fixture(scope="module", params=[("karate", None), ("lesmis", None), ("karate", "mapped")],
                ids=["karate", "lesmis", "karate-mapped"])
def oracle(request):
    return Oracle(*request.param)


def scores(result):
    """{id: score} of a ResultView."""
    return {row["id"]: row["score"] for row in result.to_list()}


def close(got, want, rel, abs_=0.0):
    assert set(got) == set(want)
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=rel, abs=abs_), k


def planted(n, blocks, m, inside, seed):
    """Undirected simple edges of a planted partition, each in a seeded direction."""
    rng = random.Random(seed)
    size = n // blocks
    seen, edges = set(), []
    while len(edges) < m:
        a = rng.randrange(n)
        if rng.random() < inside:
            lo = (a // size) * size
            b = rng.randrange(lo, lo + size)
        else:
            b = rng.randrange(n)
        key = (min(a, b), max(a, b))
        if a == b or key in seen:
            continue
        seen.add(key)
        edges.append((a, b))
    return edges


class Planted:
    def __init__(self, n=5000, blocks=50, m=25000, inside=0.8):
        self.n = n
        self.edges = planted(n, blocks, m, inside, seed=11)
        self.g = make_graph(range(n), [(a, b, "A", None) for a, b in self.edges])
        self.ig = ig.Graph(n=n, edges=self.edges, directed=True)
        self.und = self.ig.as_undirected()


@pytest.fixture(scope="module")
def big():
    return Planted()


def igraph_first_level(graph, seeds=range(5)):
    values = []
    for seed in seeds:
        random.seed(seed)
        ig.set_random_number_generator(random)
        values.append(graph.community_multilevel(return_levels=True)[0].modularity)
    return statistics.median(values)


# ---- PageRank and degree ---------------------------------------------------------------

def test_pagerank_equals_networkx_and_igraph(oracle):
    got = scores(oracle.g.pagerank(tolerance=1e-14, max_iterations=10000))
    want = nx.pagerank(oracle.multi, alpha=0.85, tol=1e-14, max_iter=10000, weight=None)
    close(got, want, rel=0, abs_=1e-9)
    by_ig = dict(zip(oracle.ids, oracle.ig.pagerank(directed=True, damping=0.85)))
    close(got, by_ig, rel=0, abs_=1e-9)
    only_a = nx.MultiDiGraph()
    only_a.add_nodes_from(oracle.ids)
    only_a.add_edges_from((s, t) for s, t, ty, _ in oracle.edges if ty == "A")
    close(scores(oracle.g.pagerank(tolerance=1e-14, max_iterations=10000, connection_types=["A"])),
          nx.pagerank(only_a, tol=1e-14, max_iter=10000), rel=0, abs_=1e-9)


def test_pagerank_on_the_worker_pool_equals_igraph(big):
    got = scores(big.g.pagerank(tolerance=1e-13, max_iterations=10000))
    want = dict(enumerate(big.ig.pagerank(directed=True)))
    assert sum(abs(got[k] - want[k]) for k in want) <= 1e-9
    # The parallel sums differ from sequential ones only in addition order.
    assert sum(got.values()) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("normalized", [True, False])
def test_degree_counts_equal_networkx(oracle, normalized):
    got = oracle.g.degree_centrality(normalized=normalized, as_dict=True)
    deg = dict(oracle.multi.degree())
    scale = 1.0 / (len(oracle.ids) - 1) if normalized else 1.0
    assert got == {k: scale * d for k, d in deg.items()}
    b = oracle.g.degree_centrality(normalized=False, connection_types=["B"], as_dict=True)
    assert b == {k: float(sum(1 for s, t, ty, _ in oracle.edges if ty == "B" for x in (s, t) if x == k))
                 for k in oracle.ids}


# ---- betweenness and closeness ---------------------------------------------------------

@pytest.mark.parametrize("normalized", [True, False])
def test_betweenness_equals_networkx_and_igraph(oracle, normalized):
    got = oracle.g.betweenness_centrality(normalized=normalized, as_dict=True)
    close(got, nx.betweenness_centrality(oracle.und, normalized=normalized), rel=1e-9, abs_=1e-12)
    n = len(oracle.ids)
    raw = oracle.ig.betweenness(directed=False)
    factor = 2.0 / ((n - 1) * (n - 2)) if normalized else 1.0
    close(got, {i: raw[i] * factor for i in oracle.ids}, rel=1e-9, abs_=1e-12)


def test_betweenness_on_the_worker_pool_equals_igraph(big):
    close(big.g.betweenness_centrality(normalized=False, as_dict=True),
          dict(enumerate(big.und.betweenness())), rel=1e-9, abs_=1e-9)
    k = 40
    sources = [int(i * (big.n / k)) for i in range(k)]
    subset = big.und.betweenness(sources=sources)
    close(big.g.betweenness_centrality(normalized=False, sample_size=k, as_dict=True),
          {i: subset[i] * big.n / k for i in range(big.n)}, rel=1e-9, abs_=1e-9)


@pytest.mark.parametrize("normalized", [True, False])
def test_closeness_equals_networkx_and_igraph(oracle, normalized):
    got = oracle.g.closeness_centrality(normalized=normalized, as_dict=True)
    simple = nx.DiGraph(oracle.multi)
    close(got, nx.closeness_centrality(simple, wf_improved=normalized), rel=0, abs_=1e-12)
    if not normalized:
        # igraph's normalised closeness over the nodes reaching each one; NaN for none.
        by_ig = [0.0 if math.isnan(x) else x for x in oracle.ig.closeness(mode="in")]
        close(got, dict(zip(oracle.ids, by_ig)), rel=0, abs_=1e-12)


def test_closeness_on_the_worker_pool_equals_igraph(big):
    got = big.g.closeness_centrality(normalized=False, as_dict=True)
    by_ig = [0.0 if math.isnan(x) else x for x in big.ig.closeness(mode="in")]
    close(got, dict(enumerate(by_ig)), rel=0, abs_=1e-12)
    sampled = big.g.closeness_centrality(sample_size=7, as_dict=True)
    assert sorted(sampled) == [int(i * (big.n / 7)) for i in range(7)]


# ---- communities -----------------------------------------------------------------------

def membership(result, ids):
    of = {n["id"]: c for c, members in result["communities"].items() for n in members}
    return [of[i] for i in ids]


def standard_modularity(n, edges, member, resolution):
    """Q = sum_c L_c/m - gamma (K_c/2m)^2 over (u, v, w) edges."""
    m = sum(w for _, _, w in edges)
    inside, strength = [0.0] * n, [0.0] * n
    for u, v, w in edges:
        strength[member[u]] += w
        strength[member[v]] += w
        if member[u] == member[v]:
            inside[member[u]] += w
    return sum(inside[c] / m - resolution * (strength[c] / (2 * m)) ** 2 for c in range(n))


def assert_no_move_gains(n, edges, member, resolution):
    base = standard_modularity(n, edges, member, resolution)
    adj = {i: set() for i in range(n)}
    for u, v, _ in edges:
        adj[u].add(v)
        adj[v].add(u)
    for i in range(n):
        for c in {member[j] for j in adj[i]} - {member[i]}:
            moved = list(member)
            moved[i] = c
            assert standard_modularity(n, edges, moved, resolution) <= base + 1e-12, (i, c)


@pytest.mark.parametrize("kwargs", [{}, {"resolution": 0.5}, {"resolution": 2}, {"weight_property": "weight"},
                                    {"connection_types": ["A"]}], ids=["plain", "r0.5", "r2", "weighted", "typeA"])
def test_louvain_reports_standard_modularity_and_is_locally_optimal(oracle, kwargs):
    r = oracle.g.louvain_communities(**kwargs)
    pos = {i: k for k, i in enumerate(oracle.ids)}
    member = membership(r, oracle.ids)
    assert r["num_communities"] == len(set(member)) == len(r["communities"])
    types = kwargs.get("connection_types", "AB")
    counted = [(pos[s], pos[t], w if "weight_property" in kwargs else 1.0)
               for s, t, ty, w in oracle.edges if ty in types]
    gamma = kwargs.get("resolution", 1.0)
    und = nx.MultiGraph()
    und.add_nodes_from(range(len(oracle.ids)))
    und.add_weighted_edges_from(counted)
    parts = [{p for p in range(len(member)) if member[p] == c} for c in set(member)]
    assert r["modularity"] == pytest.approx(nx.community.modularity(und, parts, resolution=gamma), abs=1e-12)
    g = ig.Graph(n=len(oracle.ids), edges=[(u, v) for u, v, _ in counted])
    assert r["modularity"] == pytest.approx(
        g.modularity(member, weights=[w for *_, w in counted], resolution=gamma, directed=False), abs=1e-12)
    assert_no_move_gains(len(oracle.ids), counted, member, gamma)


def test_louvain_on_a_planted_partition_reaches_igraph_first_level(big):
    r = big.g.louvain_communities()
    member = membership(r, list(range(big.n)))
    assert r["modularity"] == pytest.approx(big.und.modularity(member), abs=1e-12)
    assert r["modularity"] >= igraph_first_level(big.und) - 0.01


def test_label_propagation_reports_igraph_modularity_and_ends_on_most_frequent_labels(oracle):
    r = oracle.g.label_propagation()
    member = membership(r, oracle.ids)
    pos = {i: k for k, i in enumerate(oracle.ids)}
    whole = ig.Graph(n=len(oracle.ids), edges=[(pos[s], pos[t]) for s, t, *_ in oracle.edges])
    assert r["modularity"] == pytest.approx(whole.modularity(member), abs=1e-12)
    adj = {p: set() for p in range(len(oracle.ids))}
    for s, t, *_ in oracle.edges:
        adj[pos[s]].add(pos[t])
        adj[pos[t]].add(pos[s])
    for p, ns in adj.items():
        if ns:
            counts = {}
            for q in ns:
                counts[member[q]] = counts.get(member[q], 0) + 1
            assert counts.get(member[p], 0) == max(counts.values()), p


# ---- worked values ---------------------------------------------------------------------

TWO_TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]


def graph_of(n, edges):
    return make_graph(range(n), [(a, b, "A", None) for a, b in edges])


@pytest.mark.parametrize("n, edges, call, communities, q", [
    (6, TWO_TRIANGLES, lambda g: g.louvain_communities(), [[0, 1, 2], [3, 4, 5]], 5 / 14),
    (6, TWO_TRIANGLES, lambda g: g.louvain_communities(resolution=0), [[0, 1, 2, 3, 4, 5]], 1.0),
    (3, [(0, 1), (1, 2), (0, 2)], lambda g: g.louvain_communities(), [[0, 1, 2]], 0.0),
    (3, [(0, 1), (1, 2)], lambda g: g.louvain_communities(), [[0, 1, 2]], 0.0),
    (4, [(0, 1), (2, 3)], lambda g: g.louvain_communities(), [[0, 1], [2, 3]], 0.5),
    (2, [(0, 1)], lambda g: g.label_propagation(), [[0, 1]], 0.0),
    (6, TWO_TRIANGLES, lambda g: g.label_propagation(), [[0, 1, 2, 3, 4, 5]], 0.0),
    (4, [(0, 1), (2, 3)], lambda g: g.label_propagation(), [[0, 1], [2, 3]], 0.5),
    (3, [], lambda g: g.louvain_communities(), [[0], [1], [2]], 0.0),
    # Singletons: nothing inside, only the null-model term -(1 + 4 + 1) / 16.
    (3, [(0, 1), (1, 2)], lambda g: g.label_propagation(max_iterations=0), [[0], [1], [2]], -0.375),
], ids=["two-triangles", "resolution-0", "triangle", "path", "two-edges", "lp-edge", "lp-two-triangles",
        "lp-two-edges", "no-edges", "lp-no-pass"])
def test_community_worked_values(n, edges, call, communities, q):
    r = call(graph_of(n, edges))
    assert {c: [m["id"] for m in ms] for c, ms in r["communities"].items()} == dict(enumerate(communities))
    assert r["modularity"] == pytest.approx(q, abs=1e-15)
    assert r["num_communities"] == len(communities)
    assert list(r) == ["communities", "modularity", "num_communities"]
    assert list(r["communities"][0][0]) == ["type", "title", "id"]


def test_louvain_leaves_a_self_loop_out_of_the_gain():
    # The loop of 0 is no reason to stay: 0 joins the triangle it touches.
    g = make_graph(range(4), [(0, 0, "A", None), (0, 1, "A", None), (1, 2, "A", None), (2, 3, "A", None),
                              (1, 3, "A", None)])
    r = g.louvain_communities()
    edges = [(0, 0, 1.0), (0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (1, 3, 1.0)]
    member = membership(r, [0, 1, 2, 3])
    assert r["modularity"] == pytest.approx(standard_modularity(4, edges, member, 1.0), abs=1e-15)
    assert_no_move_gains(4, edges, member, 1.0)


@pytest.mark.parametrize("call, want", [
    (lambda g: g.pagerank(max_iterations=1, as_dict=True), {"a": 0.2875, "b": 0.7125}),
    (lambda g: g.pagerank(max_iterations=0, as_dict=True), {"a": 0.5, "b": 0.5}),
], ids=["one-iteration", "no-iteration"])
def test_pagerank_worked_values(call, want):
    g = make_graph(["a", "b"], [("a", "b", "A", None)])
    got = call(g)
    close(got, want, rel=0, abs_=1e-15)


STAR = [(0, i) for i in range(1, 5)]


@pytest.mark.parametrize("n, edges, call, want", [
    (5, STAR, lambda g: g.betweenness_centrality(normalized=False, as_dict=True), [6.0, 0, 0, 0, 0]),
    (5, STAR, lambda g: g.betweenness_centrality(as_dict=True), [1.0, 0, 0, 0, 0]),
    (3, [(0, 1), (2, 1)], lambda g: g.betweenness_centrality(as_dict=True), [0, 1.0, 0]),
    (3, [(0, 1), (0, 1), (1, 2)], lambda g: g.betweenness_centrality(normalized=False, as_dict=True), [0, 1.0, 0]),
    (5, STAR, lambda g: g.betweenness_centrality(sample_size=0, as_dict=True), [0, 0, 0, 0, 0]),
    (5, STAR, lambda g: g.betweenness_centrality(normalized=False, sample_size=9, as_dict=True), [6.0, 0, 0, 0, 0]),
    (2, [(0, 1)], lambda g: g.betweenness_centrality(as_dict=True), [0, 0]),
    (5, STAR, lambda g: g.betweenness_centrality(connection_types=[], as_dict=True), [0, 0, 0, 0, 0]),
    (3, [(0, 1), (1, 2)], lambda g: g.closeness_centrality(as_dict=True), [0.0, 0.5, 2 / 3]),
    (3, [(0, 1), (1, 2)], lambda g: g.closeness_centrality(normalized=False, as_dict=True), [0.0, 1.0, 2 / 3]),
    (3, [(1, 0), (2, 1)], lambda g: g.closeness_centrality(as_dict=True), [2 / 3, 0.5, 0.0]),
    (1, [], lambda g: g.closeness_centrality(as_dict=True), [0.0]),
    (3, [(0, 1), (1, 2)], lambda g: g.closeness_centrality(connection_types=[], as_dict=True), [0, 0, 0]),
    (3, [(0, 0), (0, 1)], lambda g: g.degree_centrality(as_dict=True), [1.5, 0.5, 0.0]),
    (1, [(0, 0)], lambda g: g.degree_centrality(as_dict=True), [2.0]),
], ids=["star", "star-normalized", "direction-ignored", "parallel-once", "sample-0", "sample-above-n", "two-nodes",
        "no-types", "chain", "chain-raw", "reversed-chain", "one-node", "closeness-no-types", "degree-loops",
        "degree-one-node"])
def test_centrality_worked_values(n, edges, call, want):
    close(call(graph_of(n, edges)), dict(enumerate(want)), rel=0, abs_=1e-15)


def test_sampled_closeness_scores_only_the_sampled_nodes():
    g = graph_of(10, [(i, i + 1) for i in range(9)])
    assert sorted(g.closeness_centrality(sample_size=2, as_dict=True)) == [0, 5]
    assert g.closeness_centrality(sample_size=0, as_dict=True) == {}


# ---- outputs ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def typed():
    g = make_graph([1, 2, 3], [(1, 2, "A", None), (2, 3, "A", None)], node_type="P", titles=["p1", "p2", "p3"])
    make_graph([1], [], node_type="Q", titles=["q1"], g=g)
    return g


CENTRALITIES = ["pagerank", "degree_centrality", "betweenness_centrality", "closeness_centrality"]


@pytest.mark.parametrize("method", CENTRALITIES)
def test_output_forms(typed, method):
    call = getattr(typed, method)
    view = call()
    assert view.columns == ["type", "title", "id", "score"]
    rows = view.to_list()
    assert [r["score"] for r in rows] == sorted((r["score"] for r in rows), reverse=True)
    assert {(r["type"], r["title"], r["id"]) for r in rows} == {("P", "p1", 1), ("P", "p2", 2), ("P", "p3", 3),
                                                               ("Q", "q1", 1)}
    df = call(to_df=True, as_dict=True)
    assert isinstance(df, pd.DataFrame) and list(df.columns) == ["type", "title", "id", "score"]
    assert df.to_dict("records") == rows
    # Equal ids of different types share one key, the later entry's score.
    d = call(as_dict=True)
    assert list(d) == list(dict.fromkeys(r["id"] for r in rows))
    assert d[1] == [r["score"] for r in rows if r["id"] == 1][-1]
    assert [r["id"] for r in call(top_k=2).to_list()] == [r["id"] for r in rows[:2]]
    assert call(top_k=0).to_list() == [] and len(call(top_k=99).to_list()) == 4
    # The selection plays no part.
    assert call(as_dict=True) == typed.select("Q").__getattribute__(method)(as_dict=True)


@pytest.mark.parametrize("method", CENTRALITIES)
def test_empty_graph_outputs(method):
    call = getattr(ombrix.KnowledgeGraph(), method)
    assert call().to_list() == [] and call().columns == ["type", "title", "id", "score"]
    assert call(as_dict=True) == {}
    df = call(to_df=True)
    assert list(df.columns) == ["type", "title", "id", "score"] and len(df) == 0


@pytest.mark.parametrize("method", ["louvain_communities", "label_propagation"])
def test_empty_graph_communities(method):
    assert getattr(ombrix.KnowledgeGraph(), method)() == {"communities": {}, "modularity": 0.0,
                                                           "num_communities": 0}


def test_non_string_title_is_empty_in_frames_and_communities():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "t": [7, 8]}), "N", "id", node_title_field="t")
    assert g.pagerank(to_df=True)["title"].tolist() == ["", ""]
    assert {r["title"] for r in g.pagerank().to_list()} == {7, 8}
    assert g.louvain_communities()["communities"][0] == [{"type": "N", "title": "", "id": 1}]


def test_disk_graph_answers_like_memory(tmp_path):
    edges = [(a, b, "A", float(a + b)) for a, b in TWO_TRIANGLES]
    mem = make_graph(range(6), edges)
    disk = make_graph(range(6), edges, g=ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    for method in CENTRALITIES:
        assert getattr(disk, method)(as_dict=True) == getattr(mem, method)(as_dict=True)
    assert disk.louvain_communities(weight_property="weight") == mem.louvain_communities(weight_property="weight")
    assert disk.label_propagation() == mem.label_propagation()


# ---- deadlines and bad input -----------------------------------------------------------

@pytest.fixture(scope="module")
def large():
    n, m = 200000, 1100000
    rng = random.Random(3)
    src = [rng.randrange(n) for _ in range(m)]
    dst = [rng.randrange(n) for _ in range(m)]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": src, "t": dst}), "A", "N", "s", "N", "t")
    return g


ALL_METHODS = CENTRALITIES + ["louvain_communities", "label_propagation"]


@pytest.mark.parametrize("method", ALL_METHODS)
def test_deadline_raises_and_zero_disables_it(large, method):
    with pytest.raises(ombrix.ArgumentError) as info:
        getattr(large, method)(timeout_ms=1)
    assert str(info.value) == "Invalid argument: " + TIMEOUT_TEXT
    small = graph_of(6, TWO_TRIANGLES)
    plain = (lambda r: r) if method in ("louvain_communities", "label_propagation") else (lambda r: r.to_list())
    assert plain(getattr(small, method)(timeout_ms=0)) == plain(getattr(small, method)())


@pytest.mark.parametrize("call, exc, arg", [
    (lambda g: g.pagerank(connection_types="A"), TypeError, "connection_types"),
    (lambda g: g.degree_centrality(top_k=-1), OverflowError, "top_k"),
    (lambda g: g.pagerank(max_iterations=-1), OverflowError, "max_iterations"),
    (lambda g: g.pagerank(damping_factor="x"), TypeError, "damping_factor"),
    (lambda g: g.betweenness_centrality(sample_size=-2), OverflowError, "sample_size"),
    (lambda g: g.closeness_centrality(normalized="yes"), TypeError, "normalized"),
    (lambda g: g.louvain_communities(resolution="x"), TypeError, "resolution"),
    (lambda g: g.louvain_communities(connection_types="A"), TypeError, "connection_types"),
    (lambda g: g.label_propagation(max_iterations=-1), OverflowError, "max_iterations"),
    (lambda g: g.pagerank(timeout_ms=-1), OverflowError, "timeout_ms"),
])
def test_bad_arguments_name_the_parameter(call, exc, arg):
    with pytest.raises(exc) as info:
        call(graph_of(3, [(0, 1)]))
    assert f"'{arg}'" in str(info.value)


def test_resolution_takes_what_float_takes():
    class Half:
        def __float__(self):
            return 0.0

    g = graph_of(6, TWO_TRIANGLES)
    assert g.louvain_communities(resolution=2) == g.louvain_communities(resolution=2.0)
    assert g.louvain_communities(resolution=Half())["modularity"] == pytest.approx(1.0)


def test_signatures_and_help():
    kg = ombrix.KnowledgeGraph
    common = "connection_types=None, top_k=None, as_dict=None, timeout_ms=None, to_df=None)"
    want = {
        "pagerank": ("($self, damping_factor=None, max_iterations=None, tolerance=None, " + common,
                     "Calculate PageRank centrality for nodes in the graph."),
        "degree_centrality": ("($self, normalized=None, " + common,
                              "Calculate degree centrality for nodes in the graph."),
        "betweenness_centrality": ("($self, normalized=None, sample_size=None, " + common,
                                   "Calculate betweenness centrality for nodes in the graph."),
        "closeness_centrality": ("($self, normalized=None, sample_size=None, " + common,
                                 "Calculate closeness centrality for nodes in the graph."),
        "louvain_communities": ("($self, weight_property=None, resolution=None, connection_types=None, "
                                "timeout_ms=None)",
                                "Detect communities using the Louvain modularity optimization algorithm."),
        "label_propagation": ("($self, max_iterations=None, connection_types=None, timeout_ms=None)",
                              "Detect communities using label propagation."),
    }
    for name, (sig, first) in want.items():
        method = getattr(kg, name)
        assert method.__text_signature__ == sig
        assert method.__doc__.splitlines()[0] == first


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_degree_order_and_counts_on_a_graph_with_gaps(storage, tmp_path):
    # Vacant slots, self-loops (two each), parallel connections (each
    # counted), nodes without connections; the list runs highest first with
    # ties in storage order (ascending ids here), and top_k is its head.
    from test_algorithms import gapped_graph

    g, ref = gapped_graph(storage, tmp_path)
    n = ref.number_of_nodes()
    for normalized, types in [(True, None), (False, None), (False, ["A"]), (True, ["B", "A", "B"])]:
        kept = ref if types is None else ref.edge_subgraph([(u, v, k) for u, v, k, ty in ref.edges(keys=True, data="ty") if ty in types])
        scale = 1.0 / (n - 1) if normalized else 1.0
        want = sorted(((v, scale * (kept.degree(v) if v in kept else 0)) for v in sorted(ref.nodes)),
                      key=lambda r: -r[1])
        rows = g.degree_centrality(normalized=normalized, connection_types=types).to_list()
        assert [(r["id"], r["score"]) for r in rows] == want
        head = g.degree_centrality(normalized=normalized, connection_types=types, top_k=7).to_list()
        assert [(r["id"], r["score"]) for r in head] == want[:7]


def id_kind_graph(storage, kind, n, tmp_path):
    """n nodes of type P with ids of one kind, string titles on every other
    node and none on the rest, and up to four connections from each node
    inside its block of n // 10 (the last block has none: single-node components);
    beside it the model: ids, titles and the networkx graph."""
    ids = {"text": [f"person-with-a-long-text-id-{i:06d}" for i in range(n)],
           "int": [(i * 7919) % n for i in range(n)],
           "negative int": [-(i * 7919) % n - 2**40 for i in range(n)]}[kind]
    titles = [f"t{i}" if i % 2 else None for i in range(n)]
    if storage == "disk":
        g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = ombrix.KnowledgeGraph(storage=None if storage == "memory" else storage)
    g.add_nodes(pd.DataFrame({"id": ids, "name": titles}), "P", "id", node_title_field="name")
    block = n // 10
    pairs = sorted({(i, (i // block) * block + (i * m + 1) % block) for i in range(block * 9) for m in (3, 5, 7, 11)})
    g.add_connections(pd.DataFrame({"s": [ids[a] for a, _ in pairs], "t": [ids[b] for _, b in pairs]}),
                      "K", "P", "s", "P", "t")
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(ids)
    ref.add_edges_from((ids[a], ids[b]) for a, b in pairs)
    return g, ids, [t or "" for t in titles], ref


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("kind", ["text", "int", "negative int"])
@pytest.mark.parametrize("n", [50, 20_000])
def test_results_name_every_node_by_its_stored_facts_in_every_form(storage, kind, n, tmp_path):
    # Text ids longer than a short string's inline room: where a node's id
    # lives in its type's store, reading it hands out a value that must stay
    # alive while it is converted (a freed one came back as garbage bytes).
    # Integer ids small enough for the compact form and ones that are not.
    # 20,000 nodes take the node-order reading of long results, 80,000
    # connections the pooled weak components.
    g, ids, titles, ref = id_kind_graph(storage, kind, n, tmp_path)
    title_of = dict(zip(ids, titles))
    node = {i: {"type": "P", "title": title_of[i], "id": i} for i in ids}
    want = {i: float(d) for i, d in ref.degree()}
    got = g.degree_centrality(normalized=False, as_dict=True)
    assert got == want
    assert list(got) == [r["id"] for r in g.degree_centrality(normalized=False).to_list()]
    top = g.degree_centrality(normalized=False, top_k=5, as_dict=True)
    assert list(top) == list(got)[:5]
    df = g.degree_centrality(normalized=False, to_df=True)
    assert df["id"].tolist() == list(got) and df["score"].tolist() == list(got.values())
    assert df["title"].tolist() == [title_of[i] for i in got] and set(df["type"]) == {"P"}
    comps = g.connected_components()
    assert families([[d["id"] for d in c] for c in comps]) == families(nx.weakly_connected_components(ref))
    assert [len(c) for c in comps] == sorted((len(c) for c in comps), reverse=True)
    assert all(d == node[d["id"]] and list(d) == ["type", "title", "id"] for c in comps for d in c)
    assert [[title_of[d["id"]] for d in c] for c in comps] == g.connected_components(titles_only=True)
    members = g.label_propagation()["communities"]
    assert sorted((d["id"] for c in members.values() for d in c), key=str) == sorted(ids, key=str)
    assert all(d == node[d["id"]] for c in members.values() for d in c)


