"""Algorithms, vector search, embeddings and timeseries on disk graphs answer like memory.

One planted-partition graph (20,000 nodes, 200,000 weighted connections of
two types, and one node without connections) is built three ways: filled straight into
storage="disk", built in memory and switched with enable_disk_mode(), and
kept in memory. Node order is the same in all three, so even results that
depend on node-list order (tie rules, community numbering) must be equal.
"""

import math

import numpy as np
import pandas as pd
import pytest

import ombrix

ig = pytest.importorskip("igraph")

N, M, COMMUNITIES = 20000, 200000, 20
FORMS = ["disk", "switched"]


def planted_partition():
    rng = np.random.default_rng(44)
    community = rng.integers(0, COMMUNITIES, N)
    by_community = np.argsort(community, kind="stable")
    size = np.bincount(community, minlength=COMMUNITIES)
    start = np.concatenate([[0], np.cumsum(size)[:-1]])
    src = rng.integers(0, N, M)
    c = community[src]
    # 80% of the connections stay inside the source's community.
    mate = by_community[start[c] + (rng.random(M) * size[c]).astype(np.int64)]
    dst = np.where(rng.random(M) < 0.8, mate, rng.integers(0, N, M))
    weight = np.round(rng.random(M) + 0.1, 6)
    kind = np.where(rng.random(M) < 0.5, "A", "B")
    return src, dst, weight, kind


SRC, DST, WEIGHT, KIND = planted_partition()
# The connections left after the deletions of the `forms` fixture.
KEPT = (SRC != 7) & (DST != 7) & ~((KIND == "B") & (SRC < 40))


def fill(g):
    g.add_nodes(pd.DataFrame({"id": np.arange(N), "name": [f"n{i}" for i in range(N)]}), "N", "id",
                node_title_field="name")
    for t in "AB":
        m = KIND == t
        g.add_connections(pd.DataFrame({"s": SRC[m], "t": DST[m], "weight": WEIGHT[m]}), t, "N", "s", "N", "t",
                          columns=["weight"])
    g.add_nodes(pd.DataFrame({"id": [N], "name": ["alone"]}), "N", "id", node_title_field="name")
    return g


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    mem = fill(ombrix.KnowledgeGraph())
    disk = fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("algo") / "g")))
    switched = fill(ombrix.KnowledgeGraph())
    switched.enable_disk_mode()
    for g in (mem, disk, switched):
        # A vacant node slot and removed connections, which every pass must skip.
        g.cypher("MATCH (n:N {id: 7}) DETACH DELETE n")
        g.cypher("MATCH (a:N)-[r:B]->(b:N) WHERE a.id < 40 DELETE r")
    return {"memory": mem, "disk": disk, "switched": switched}


def component_ids(components):
    return sorted(sorted(n["id"] for n in c) for c in components)


def without_labels(path):
    """A path result without its per-hop connection types.

    A hop's label is the first joining connection in storage order, and the
    forms order a node's connections differently (memory newest first, disk
    by type and then in insertion order), so the label may differ where two
    connection types join the same pair of nodes.
    """
    return path if path is None else {k: v for k, v in path.items() if k != "connections"}


PAIRS = [(int(a), int(b)) for a, b in np.random.default_rng(4).integers(0, N + 1, (40, 2))]

METHODS = {
    "batch lengths": lambda g: g.shortest_path_lengths_batch("N", PAIRS),
    "shortest paths": lambda g: [g.shortest_path_ids("N", a, "N", b) for a, b in PAIRS[:15]],
    "weighted path": lambda g: [without_labels(g.shortest_path("N", a, "N", b, weight_property="weight"))
                                for a, b in PAIRS[:8]],
    "weighted length": lambda g: [g.shortest_path_length("N", a, "N", b, weight_property="weight")
                                  for a, b in PAIRS[:8]],
    "one type": lambda g: [g.shortest_path_ids("N", a, "N", b, connection_types=["A"]) for a, b in PAIRS[:15]],
    "via types": lambda g: [without_labels(g.shortest_path("N", a, "N", b, via_types=["N"], connection_types=["B"]))
                            for a, b in PAIRS[:8]],
    "weak components": lambda g: component_ids(g.connected_components()),
    "strong components": lambda g: component_ids(g.connected_components(weak=False)),
    "expand": lambda g: sorted(g.select("N").where({"id": {"<": 5}}).expand(2).ids()),
    "degrees": lambda g: g.select("N").where({"id": {"<": 300}}).degrees(),
    "are_connected": lambda g: [g.are_connected("N", a, "N", b) for a, b in PAIRS[:15]],
    "degree": lambda g: g.degree_centrality(as_dict=True),
    "degree of one type": lambda g: g.degree_centrality(connection_types=["B"], normalized=False, as_dict=True),
    "betweenness sampled": lambda g: g.betweenness_centrality(sample_size=25, as_dict=True),
    "closeness sampled": lambda g: g.closeness_centrality(sample_size=25, as_dict=True),
    "louvain weighted": lambda g: g.louvain_communities(weight_property="weight"),
    "louvain of one type": lambda g: g.louvain_communities(connection_types=["A"]),
    "label propagation": lambda g: g.label_propagation(),
    "pagerank frame": lambda g: g.pagerank(to_df=True, top_k=20).to_dict("list"),
    "cypher pagerank": lambda g: g.cypher("CALL pagerank() YIELD node, score RETURN node.id AS id, score "
                                          "ORDER BY score DESC, id LIMIT 20").to_list(),
    "cypher components": lambda g: g.cypher("CALL connected_components() YIELD node, component "
                                            "RETURN component, count(*) AS size ORDER BY size DESC, component").to_list(),
    "cypher louvain": lambda g: g.cypher("CALL louvain() YIELD node, community RETURN community, count(*) AS size "
                                         "ORDER BY community").to_list(),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("method", list(METHODS))
def test_disk_answers_equal_memory(forms, form, method):
    assert METHODS[method](forms[form]) == METHODS[method](forms["memory"])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kwargs", [{}, {"connection_types": ["A"]}, {"damping_factor": 0.5, "tolerance": 1e-12}])
def test_pagerank_on_disk_equals_memory(forms, form, kwargs):
    want = forms["memory"].pagerank(as_dict=True, **kwargs)
    got = forms[form].pagerank(as_dict=True, **kwargs)
    assert got.keys() == want.keys()
    assert max(abs(got[k] - want[k]) for k in want) <= 1e-12


def test_communities_are_partitions_with_their_modularity(forms):
    # The equality above would also hold for two equally wrong answers.
    for result in (forms["disk"].louvain_communities(weight_property="weight"), forms["disk"].label_propagation()):
        ids = sorted(n["id"] for c in result["communities"].values() for n in c)
        assert ids == [i for i in range(N + 1) if i != 7]
        assert 0.0 < result["modularity"] < 1.0
    assert len(forms["disk"].louvain_communities(weight_property="weight")["communities"]) < N // 10


@pytest.mark.parametrize("form", FORMS)
def test_all_paths_on_disk_equal_memory(forms, form):
    def hop_types(a, b):
        m = KEPT & (((SRC == a) & (DST == b)) | ((SRC == b) & (DST == a)))
        return set(KIND[m])

    for a, b in PAIRS[:4]:
        want = forms["memory"].all_paths("N", a, "N", b, max_hops=3, max_results=40)
        got = forms[form].all_paths("N", a, "N", b, max_hops=3, max_results=40)
        assert [p["path"] for p in got] == [p["path"] for p in want]
        # Labels: see without_labels; each must still name a joining type.
        for p in got:
            ids = [n["id"] for n in p["path"]]
            assert all(t in hop_types(u, v) for t, u, v in zip(p["connections"], ids, ids[1:]))


def test_strong_components_on_disk_equal_igraph(forms):
    g = ig.Graph(n=N + 1, edges=list(zip(SRC[KEPT].tolist(), DST[KEPT].tolist())), directed=True)
    want = sorted(sorted(c) for c in g.connected_components(mode="strong") if list(c) != [7])
    for form in FORMS:
        assert component_ids(forms[form].connected_components(weak=False)) == want


def chain_graph(g):
    g.add_nodes(pd.DataFrame({"id": list("abcde")}), "N", "id")
    g.add_connections(pd.DataFrame({"s": list("abde"), "t": list("bced")}), "K", "N", "s", "N", "t")
    return g


@pytest.mark.parametrize("form", FORMS)
def test_chain_and_two_cycle_on_disk(tmp_path, form):
    if form == "disk":
        g = chain_graph(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    else:
        g = chain_graph(ombrix.KnowledgeGraph())
        g.enable_disk_mode()
    assert component_ids(g.connected_components(weak=False)) == [["a"], ["b"], ["c"], ["d", "e"]]
    assert component_ids(g.connected_components()) == [["a", "b", "c"], ["d", "e"]]
    assert [len(c) for c in g.connected_components()] == [3, 2]


def test_reopened_directory_keeps_pagerank_and_strong_components(forms, tmp_path):
    saved = str(tmp_path / "saved")
    forms["disk"].save(saved)
    loaded = ombrix.load(saved)
    want = forms["memory"].pagerank(as_dict=True)
    got = loaded.pagerank(as_dict=True)
    assert max(abs(got[k] - want[k]) for k in want) <= 1e-12
    assert component_ids(loaded.connected_components(weak=False)) == METHODS["strong components"](forms["memory"])
    assert loaded.label_propagation() == forms["memory"].label_propagation()


# ---- failures ---------------------------------------------------------------------------


def outcome(call, g):
    try:
        return ("ok", call(g))
    except Exception as e:  # the comparison is of the exact class and text
        return (type(e).__name__, str(e))


def small_graph(form, tmp_path):
    """The chain and two-cycle, with one negative weight, in the given form."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if form == "disk" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list("abcde")}), "N", "id")
    g.add_connections(pd.DataFrame({"s": list("abde"), "t": list("bced"), "w": [1.0, -2.0, 1.0, 1.0]}), "K", "N", "s",
                      "N", "t", columns=["w"])
    if form == "switched":
        g.enable_disk_mode()
    return g


FAILING = {
    "missing source": lambda g: g.shortest_path("N", 10**9, "N", "a"),
    "missing target": lambda g: g.are_connected("N", "a", "N", "nope"),
    "empty node type": lambda g: g.shortest_path_length("", "a", "N", "b"),
    "batch missing node": lambda g: g.shortest_path_lengths_batch("N", [("a", "zz")]),
    "negative weight": lambda g: g.shortest_path("N", "a", "N", "c", weight_property="w"),
    "str connection types": lambda g: g.degree_centrality(connection_types="K"),
    "negative sample": lambda g: g.betweenness_centrality(sample_size=-1),
    "read-only write": lambda g: (g.read_only(True), g.cypher("CREATE (:N {id: 'x'})")),
    "read-only algorithms": lambda g: (g.read_only(True), g.pagerank(as_dict=True), g.degree_centrality(as_dict=True),
                                       component_ids(g.connected_components(weak=False)), g.label_propagation()),
    "read-only embeddings": lambda g: (g.read_only(True), g.set_embeddings("N", "id", {"a": [1.0, 0.0]}),
                                       g.embedding("N", "id", "a")),
    "read-only timeseries": lambda g: (g.read_only(True), g.set_timeseries("N", resolution="year"),
                                       g.add_ts_channel("a", "v", [1.0])),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", list(FAILING))
def test_failures_on_disk_match_memory(tmp_path, form, case):
    want = outcome(FAILING[case], small_graph("memory", tmp_path))
    got = outcome(FAILING[case], small_graph(form, tmp_path))
    assert got == want


@pytest.mark.parametrize("form", FORMS)
def test_timeout_on_disk_fails_as_in_memory(forms, form):
    def call(g):
        return g.pagerank(timeout_ms=1, tolerance=-1.0, max_iterations=10**9)

    want = outcome(call, forms["memory"])
    assert want[0] == "ArgumentError" and want[1].startswith("Invalid argument: CALL procedure timed out.")
    assert outcome(call, forms[form]) == want
