"""Path, component and neighbourhood methods against networkx and igraph.

The oracle graphs are networkx's karate club and les miserables with each
edge once, in a seeded random direction, with its weight and a seeded
connection type A or B, plus one node without connections.
"""

import heapq
import itertools
import math
import random

import numpy as np
import pandas as pd
import pytest

import ombrix

nx = pytest.importorskip("networkx")
ig = pytest.importorskip("igraph")

STORAGES = [None, "mapped"]
TIMEOUT_TEXT = ("CALL procedure timed out. Pass timeout_ms=N to cypher() to extend, or timeout_ms=0 to disable "
                "the deadline. Subgraph scoping is not yet supported \u2014 large graphs may not converge within "
                "the default 20s.")


def make_graph(ids, edges, storage=None, node_type="N", titles=None, g=None):
    """A graph of one node type (into `g` when given); edges are (src, dst, type, weight or None)."""
    if g is None:
        g = ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(ids), "name": list(titles or [str(i) for i in ids])}), node_type, "id",
                node_title_field="name")
    by_type = {}
    for s, t, ty, w in edges:
        by_type.setdefault(ty, []).append((s, t, w))
    for ty, rows in by_type.items():
        frame = pd.DataFrame(rows, columns=["src", "dst", "weight"])
        weighted = frame["weight"].notna().all()
        g.add_connections(frame if weighted else frame[["src", "dst"]], ty, node_type, "src", node_type, "dst",
                          columns=["weight"] if weighted else None)
    return g


class Oracle:
    """One oracle graph as an ombrix graph, a networkx MultiDiGraph and an igraph Graph, all keyed by id."""

    def __init__(self, name, storage):
        base = nx.karate_club_graph() if name == "karate" else nx.les_miserables_graph()
        rng = random.Random(34)
        names = sorted(base.nodes, key=str)
        self.ids = list(range(len(names))) + [len(names)]  # the last node has no connections
        code = {n: i for i, n in enumerate(names)}
        self.edges = []
        for u, v, w in sorted(base.edges(data="weight"), key=lambda e: (code[e[0]], code[e[1]])):
            s, t = (code[u], code[v]) if rng.random() < 0.5 else (code[v], code[u])
            self.edges.append((s, t, rng.choice("AB"), float(w if w is not None else 1.0)))
        self.g = make_graph(self.ids, self.edges, storage, titles=[f"n{i}" for i in self.ids])
        self.multi = nx.MultiDiGraph()
        self.multi.add_nodes_from(self.ids)
        for s, t, ty, w in self.edges:
            self.multi.add_edge(s, t, type=ty, weight=w)
        self.und = nx.Graph()
        self.und.add_nodes_from(self.ids)
        for s, t, ty, w in self.edges:
            self.und.add_edge(s, t, weight=w)
        self.index = {i: self.g.shortest_path_indices("N", i, "N", i)[0] for i in self.ids}
        self.id_of = {n: i for i, n in self.index.items()}
        self.ig = ig.Graph(n=len(self.ids), edges=[(s, t) for s, t, _, _ in self.edges], directed=True)
        self.ig.es["weight"] = [w for *_, w in self.edges]
        self.ig.es["type"] = [ty for _, _, ty, _ in self.edges]

    def neighbours(self, types=None):
        """Undirected neighbour lists in ascending node index, as the searches take them."""
        adj = {i: set() for i in self.ids}
        for s, t, ty, _ in self.edges:
            if types is None or ty in types:
                adj[s].add(t)
                adj[t].add(s)
        return {i: sorted(ns, key=self.index.get) for i, ns in adj.items()}

    def bfs_path(self, s, t, types=None):
        """The breadth-first path the tie rules pick: neighbours ascending, first reach wins."""
        if s == t:
            return [s]
        adj, pred, queue = self.neighbours(types), {s: s}, [s]
        for v in queue:
            for w in adj[v]:
                if w in pred:
                    continue
                pred[w] = v
                if w == t:
                    path = [t]
                    while path[-1] != s:
                        path.append(pred[path[-1]])
                    return path[::-1]
                queue.append(w)
        return None

    def dijkstra_path(self, s, t):
        """Dijkstra with the heap order smallest cost, then largest index, strict improvement only."""
        if s == t:
            return [s], 0.0
        dist, pred, heap = {s: 0.0}, {}, [(0.0, -self.index[s], s)]
        while heap:
            c, _, v = heapq.heappop(heap)
            if c > dist.get(v, math.inf):
                continue
            if v == t:
                path = [t]
                while path[-1] != s:
                    path.append(pred[path[-1]])
                return path[::-1], c
            for a, b, d in itertools.chain(self.multi.out_edges(v, data=True), self.multi.in_edges(v, data=True)):
                w = b if a == v else a
                if c + d["weight"] < dist.get(w, math.inf):
                    dist[w], pred[w] = c + d["weight"], v
                    heapq.heappush(heap, (c + d["weight"], -self.index[w], w))
        return None, None

    def is_path(self, path, types=None):
        return all(any(ty in (types or "AB") for *_, ty in self._between(a, b)) for a, b in zip(path, path[1:]))

    def _between(self, a, b):
        return [(s, t, ty) for s, t, ty, _ in self.edges if {s, t} == {a, b}]


@pytest.fixture(scope="module", params=[("karate", None), ("lesmis", None), ("karate", "mapped")],
                ids=["karate", "lesmis", "karate-mapped"])
def oracle(request):
    return Oracle(*request.param)


def sample_pairs(o, k=300):
    rng = random.Random(7)
    pairs = [(o.ids[-1], o.ids[0]), (o.ids[3], o.ids[3])]
    return pairs + [(rng.choice(o.ids), rng.choice(o.ids)) for _ in range(k)]


# ---- hop counts and paths ------------------------------------------------------------

def test_hop_counts_equal_networkx_and_igraph(oracle):
    o = oracle
    pairs = sample_pairs(o)
    matrix = o.ig.distances(mode="all")
    batch = o.g.shortest_path_lengths_batch("N", pairs)
    for (s, t), b in zip(pairs, batch):
        want = nx.shortest_path_length(o.und, s, t) if nx.has_path(o.und, s, t) else None
        assert (None if math.isinf(matrix[s][t]) else matrix[s][t]) == want
        assert b == want
        assert o.g.shortest_path_length("N", s, "N", t) == want
        p = o.g.shortest_path("N", s, "N", t)
        assert (None if p is None else p["length"]) == want


@pytest.mark.parametrize("n,m", [(2000, 5000), (3000, 2600)], ids=["connected", "fragmented"])
def test_hop_counts_on_a_random_graph(n, m):
    # The hop searches meet from both ends; a larger random graph (with many
    # unreachable pairs when sparse) checks the counts against networkx.
    rng = random.Random(n)
    edges = {(rng.randrange(n), rng.randrange(n)) for _ in range(m)}
    g = make_graph(range(n), [(s, t, "A", None) for s, t in edges])
    und = nx.Graph(list(edges))
    und.add_nodes_from(range(n))
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(400)]
    want = [nx.shortest_path_length(und, s, t) if nx.has_path(und, s, t) else None for s, t in pairs]
    assert g.shortest_path_lengths_batch("N", pairs) == want
    assert [g.shortest_path_length("N", s, "N", t) for s, t in pairs[:100]] == want[:100]
    assert [None if p is None else len(p) - 1 for p in
            (g.shortest_path_indices("N", s, "N", t) for s, t in pairs[:100])] == want[:100]


def test_paths_are_real_and_follow_the_tie_rules(oracle):
    o = oracle
    for s, t in sample_pairs(o, 150):
        want = o.bfs_path(s, t)
        got = o.g.shortest_path("N", s, "N", t)
        ids = o.g.shortest_path_ids("N", s, "N", t)
        indices = o.g.shortest_path_indices("N", s, "N", t)
        if want is None:
            assert got is None and ids is None and indices is None
            continue
        assert [n["id"] for n in got["path"]] == want == ids
        assert indices == [o.index[i] for i in want]
        assert got["path"][0] == {"type": "N", "title": f"n{s}", "id": s}
        assert list(got) == ["path", "connections", "length"]
        assert o.is_path(want) and got["length"] == len(want) - 1
        # Each hop names a type of a connection between its two nodes.
        for (a, b), ty in zip(zip(want, want[1:]), got["connections"]):
            assert ty in {e[2] for e in o._between(a, b)}


def test_weighted_totals_equal_networkx_and_igraph(oracle):
    o = oracle
    matrix = o.ig.distances(weights="weight", mode="all")
    for s, t in sample_pairs(o, 150):
        got = o.g.shortest_path("N", s, "N", t, weight_property="weight")
        length = o.g.shortest_path_length("N", s, "N", t, weight_property="weight")
        if not nx.has_path(o.und, s, t):
            assert got is None and length is None and math.isinf(matrix[s][t])
            continue
        total = nx.dijkstra_path_length(o.und, s, t)
        assert got["weight"] == pytest.approx(total, abs=1e-9) == length
        assert matrix[s][t] == pytest.approx(total, abs=1e-9)
        assert list(got) == ["path", "connections", "length", "weight"]
        path = [n["id"] for n in got["path"]]
        assert (path, got["weight"]) == o.dijkstra_path(s, t)
        assert got["length"] == len(path) - 1 and o.is_path(path)


def test_connection_types_filter_equals_igraph_over_those_types(oracle):
    o = oracle
    only_a = o.ig.subgraph_edges(o.ig.es.select(type="A"), delete_vertices=False)
    matrix = only_a.distances(mode="all")
    for s, t in sample_pairs(o, 150):
        got = o.g.shortest_path("N", s, "N", t, connection_types=["A"])
        want = o.bfs_path(s, t, types="A")
        assert (None if math.isinf(matrix[s][t]) else matrix[s][t]) == (None if want is None else len(want) - 1)
        assert (None if got is None else [n["id"] for n in got["path"]]) == want
        assert o.g.shortest_path_ids("N", s, "N", t, connection_types=("A", "missing")) == want
        if want:
            assert o.is_path(want, types="A")


def test_all_paths_equal_networkx_simple_paths(oracle):
    o = oracle
    rng = random.Random(3)
    for s, t in [(0, 1), (0, 2)] + [tuple(rng.sample(o.ids[:-1], 2)) for _ in range(12)]:
        got = o.g.all_paths("N", s, "N", t, max_hops=3)
        seqs = [[n["id"] for n in p["path"]] for p in got]
        want = {tuple(p) for p in nx.all_simple_paths(o.und, s, t, cutoff=3)}
        assert {tuple(p) for p in seqs} == want and len(seqs) == len(want)
        keys = [[o.index[i] for i in p] for p in seqs]
        assert keys == sorted(keys)
        assert all(p["length"] == len(p["path"]) - 1 == len(p["connections"]) for p in got)
        for k in (0, 1, 3):
            assert o.g.all_paths("N", s, "N", t, max_hops=3, max_results=k) == got[:k]


# ---- components ----------------------------------------------------------------------

def families(components):
    return sorted(sorted(c) for c in components)


def test_components_equal_networkx_and_igraph(oracle):
    o = oracle
    weak = o.g.connected_components()
    assert [len(c) for c in weak] == sorted((len(c) for c in weak), reverse=True)
    weak_ids = [[n["id"] for n in c] for c in weak]
    assert families(weak_ids) == families(nx.weakly_connected_components(o.multi))
    assert families(weak_ids) == families(o.ig.connected_components(mode="weak"))
    strong = o.g.connected_components(weak=False)
    strong_ids = [[n["id"] for n in c] for c in strong]
    assert families(strong_ids) == families(nx.strongly_connected_components(o.multi))
    assert families(strong_ids) == families(o.ig.connected_components(mode="strong"))
    assert weak[0][0].keys() == {"type", "title", "id"} and list(weak[0][0]) == ["type", "title", "id"]
    assert families(o.g.connected_components(True, True)) == families(
        [[f"n{i}" for i in c] for c in weak_ids])


@pytest.mark.parametrize("edges,weak,strong", [
    ([], [[1], [2], [3]], [[1], [2], [3]]),
    ([(1, 2), (2, 3)], [[1, 2, 3]], [[1], [2], [3]]),
    ([(1, 2), (2, 3), (3, 1)], [[1, 2, 3]], [[1, 2, 3]]),
    ([(1, 1), (2, 3), (3, 2)], [[1], [2, 3]], [[1], [2, 3]]),
])
def test_component_edge_cases(edges, weak, strong):
    g = make_graph([1, 2, 3], [(s, t, "A", None) for s, t in edges])
    got = g.connected_components()
    assert families([[n["id"] for n in c] for c in got]) == weak
    assert [len(c) for c in got] == sorted((len(c) for c in got), reverse=True)
    assert families([[n["id"] for n in c] for c in g.connected_components(weak=False)]) == strong
    assert ombrix.KnowledgeGraph().connected_components(weak=False) == []


def test_weak_components_of_a_large_graph_with_gaps():
    # Enough connections that they are joined in pieces on several threads,
    # with deleted connections and nodes leaving vacant slots behind.
    rng = random.Random(8)
    n = 30000
    edges = [(rng.randrange(n), rng.randrange(n), "A" if rng.random() < 0.5 else "B", None) for _ in range(90000)]
    g = make_graph(range(n), edges)
    g.cypher("MATCH (a:N)-[r:B]->(b:N) WHERE a.id % 3 = 0 DELETE r")
    g.cypher("MATCH (a:N) WHERE a.id % 97 = 5 DETACH DELETE a")
    gone = {i for i in range(n) if i % 97 == 5}
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(i for i in range(n) if i not in gone)
    ref.add_edges_from((s, t) for s, t, ty, _ in edges
                       if s not in gone and t not in gone and not (ty == "B" and s % 3 == 0))
    got = [[node["id"] for node in c] for c in g.connected_components()]
    assert families(got) == families(nx.weakly_connected_components(ref))
    assert [len(c) for c in got] == sorted((len(c) for c in got), reverse=True)
    # Inside a component the nodes keep storage order, here ascending ids.
    assert all(c == sorted(c) for c in got)
    rows = g.cypher("CALL connected_components() YIELD component RETURN component, count(*) AS n").to_list()
    assert [r["n"] for r in rows] == [len(c) for c in got]


def test_strong_components_on_disk(tmp_path):
    # Strong components read only edges_directed, which the disk form answers
    # too: a disk graph gets strong components, not weak ones.
    g = make_graph(range(1, 7), [(1, 2, "A", None), (2, 3, "A", None), (4, 5, "A", None), (5, 6, "B", None),
                                 (6, 4, "A", None)], g=ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    assert families([[n["id"] for n in c] for c in g.connected_components(weak=False)]) == [[1], [2], [3], [4, 5, 6]]
    assert families([[n["id"] for n in c] for c in g.connected_components()]) == [[1, 2, 3], [4, 5, 6]]
    assert g.shortest_path_ids("N", 3, "N", 1) == [3, 2, 1]


def test_weak_components_come_largest_first():
    g = make_graph(range(6), [(0, 1, "A", None), (1, 2, "B", None), (4, 3, "A", None)])
    assert [len(c) for c in g.connected_components()] == [3, 2, 1]


# ---- neighbourhoods ------------------------------------------------------------------

def test_expand_degrees_and_are_connected_equal_networkx(oracle):
    o = oracle
    start = [0, 5, o.ids[-1]]
    sel = o.g.select("N").where({"id": {"in": start}})
    want = set()
    for s in start:
        want |= set(nx.ego_graph(o.und, s, radius=2))
    assert set(sel.expand(2).ids()) == want
    assert set(sel.expand().ids()) == {n for s in start for n in nx.ego_graph(o.und, s, radius=1)}
    assert o.g.select("N").degrees() == {f"n{i}": d for i, d in o.multi.degree()}
    rng = random.Random(5)
    for s, t in [(o.ids[-1], 0), (0, 0)] + [tuple(rng.sample(o.ids, 2)) for _ in range(20)]:
        assert o.g.are_connected("N", s, "N", t) is nx.has_path(o.und, s, t)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_expand_equals_networkx_ego_graphs_after_deletions(storage, tmp_path):
    # A sparse graph with two connection types, a few deleted nodes (gaps in
    # the node slots) and starts from one node to a quarter of the graph, so
    # that both ways of listing the reached nodes in order are taken.
    rng = random.Random(17)
    n = 3000
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice("AB"), None) for _ in range(4000)]
    g = make_graph(range(n), edges, g=ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
                   if storage == "disk" else ombrix.KnowledgeGraph(storage=None if storage == "memory" else storage))
    g.cypher("MATCH (a:N) WHERE a.id % 101 = 7 DETACH DELETE a")
    gone = {i for i in range(n) if i % 101 == 7}
    und = nx.MultiGraph()
    und.add_nodes_from(i for i in range(n) if i not in gone)
    und.add_edges_from((s, t) for s, t, _, _ in edges if s not in gone and t not in gone)
    live = sorted(und.nodes)
    for starts in ([live[0]], rng.sample(live, 40), rng.sample(live, len(live) // 4)):
        sel = g.select("N").where({"id": {"in": starts}})
        for hops in range(5):
            want = set()
            for s in starts:
                want |= set(nx.single_source_shortest_path_length(und, s, cutoff=hops))
            got = sel.expand(hops).ids()
            assert got == sorted(want), (storage, len(starts), hops)


def test_expand_edge_cases():
    g = make_graph([1, 2, 3, 4, 5], [(1, 2, "A", None), (3, 1, "B", None), (4, 4, "A", None), (3, 5, "A", None)])
    sel = g.select("N").where({"id": 1})
    assert sorted(sel.expand(hops=1).ids()) == [1, 2, 3]  # incoming connections count too
    assert sorted(sel.expand(2).ids()) == [1, 2, 3, 5]
    assert sorted(sel.expand(50).ids()) == [1, 2, 3, 5]  # stops once nothing new is found
    assert sel.ids() == [1]                               # the receiver keeps its selection
    assert sel.expand(0).ids() == [1]
    assert g.select("N").where({"id": 4}).expand(5).ids() == [4]  # a self-loop adds nothing
    assert g.select("N").where({"id": 99}).expand(2).ids() == []
    # Nodes standing in two groups (after a traversal) stand once afterwards.
    both = g.select("N").where({"id": {"in": [1, 5]}}).traverse("A", direction="outgoing")
    assert sorted(both.expand(0).ids()) == sorted(set(both.ids()))


def test_degrees_count_self_loops_twice_and_keep_shared_titles():
    g = make_graph([1, 2, 3], [(1, 1, "A", None), (1, 2, "A", None), (3, 2, "B", None)], titles=["x", "y", "x"])
    assert g.select("N").degrees() == {"x": 3, "y": 2, "x_2": 1}
    assert ombrix.KnowledgeGraph().degrees() == {}


# ---- the cases the rules single out --------------------------------------------------

@pytest.fixture(scope="module")
def chain():
    # a -> b -> c as ids 1 -> 2 -> 3, plus an isolated 4.
    return make_graph([1, 2, 3, 4], [(1, 2, "A", None), (2, 3, "A", None)])


def test_chain_is_searched_against_the_direction(chain):
    assert chain.shortest_path_ids("N", 3, "N", 1) == [3, 2, 1]
    assert chain.shortest_path_length("N", 3, "N", 1) == 2
    assert chain.shortest_path("N", 3, "N", 1)["connections"] == ["A", "A"]
    assert chain.shortest_path("N", 1, "N", 4) is None
    assert chain.shortest_path_lengths_batch("N", [(1, 4), (1, 3), (1, 3), (3, 3)]) == [None, 2, 2, 0]
    assert chain.all_paths("N", 1, "N", 4) == []
    assert chain.shortest_path_lengths_batch("N", []) == []


@pytest.mark.parametrize("kwargs,want", [
    ({"connection_types": []}, None),
    ({"connection_types": ["B"]}, None),
    ({"via_types": []}, None),
    ({"via_types": ["N"]}, [1, 2, 3]),
    ({"connection_types": ["A"], "via_types": ("N",)}, [1, 2, 3]),
])
def test_empty_and_listed_filters(chain, kwargs, want):
    assert chain.shortest_path_ids("N", 1, "N", 3, **kwargs) == want
    assert chain.shortest_path_ids("N", 1, "N", 2, **kwargs) == (None if kwargs.get("connection_types") in ([], ["B"])
                                                                 else [1, 2])
    paths = chain.all_paths("N", 1, "N", 3, **kwargs)
    assert [[n["id"] for n in p["path"]] for p in paths] == ([want] if want else [])


def test_via_types_restrict_only_the_inner_nodes():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 3], "name": ["s", "t"]}), "End", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [2], "name": ["m"]}), "Mid", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "A", "End", "s", "Mid", "t")
    g.add_connections(pd.DataFrame({"s": [2], "t": [3]}), "A", "Mid", "s", "End", "t")
    assert g.shortest_path_ids("End", 1, "End", 3, via_types=["Mid"]) == [1, 2, 3]
    assert g.shortest_path_ids("End", 1, "End", 3, via_types=["End"]) is None
    assert g.shortest_path_ids("End", 1, "Mid", 2, via_types=[]) == [1, 2]
    assert g.shortest_path("End", 1, "Mid", 2)["path"][1] == {"type": "Mid", "title": "m", "id": 2}


def test_ties_pick_the_lower_index_unweighted_and_the_higher_weighted():
    # s=0 and t=4 joined through 3 and through 2 (ascending node index = id order here).
    g = make_graph([0, 1, 2, 3, 4], [(0, 3, "A", 1.0), (3, 4, "A", 1.0), (0, 2, "A", 1.0), (2, 4, "A", 1.0)])
    assert g.shortest_path_ids("N", 0, "N", 4) == [0, 2, 4]
    weighted = g.shortest_path("N", 0, "N", 4, weight_property="weight")
    assert [n["id"] for n in weighted["path"]] == [0, 3, 4] and weighted["weight"] == 2.0
    # A missing or non-numeric weight counts 1.0.
    assert g.shortest_path("N", 0, "N", 4, weight_property="nothing")["weight"] == 2.0


def test_hop_reports_the_type_in_the_direction_of_the_path():
    g = make_graph([1, 2], [(1, 2, "A", None), (2, 1, "B", None)])
    assert g.shortest_path("N", 1, "N", 2)["connections"] == ["A"]
    assert g.shortest_path("N", 2, "N", 1)["connections"] == ["B"]
    assert g.shortest_path("N", 1, "N", 2, connection_types=["B"])["connections"] == ["A"]


def test_same_node(chain):
    one = chain.shortest_path("N", 4, "N", 4)
    assert one == {"path": [{"type": "N", "title": "4", "id": 4}], "connections": [], "length": 0}
    assert chain.shortest_path("N", 4, "N", 4, weight_property="w", connection_types=[])["weight"] == 0.0
    assert chain.shortest_path_ids("N", 4, "N", 4) == [4]
    assert chain.shortest_path_length("N", 4, "N", 4) == 0
    assert chain.shortest_path_length("N", 4, "N", 4, weight_property="w") == 0.0
    assert [p["length"] for p in chain.all_paths("N", 4, "N", 4, max_hops=0)] == [0]
    assert chain.all_paths("N", 4, "N", 4, max_results=0) == []
    assert chain.are_connected("N", 4, "N", 4) is True


def test_all_paths_order_and_limits():
    # Triangle 1-2-3 with an extra edge 1-3: paths 1,2,3 then 1,3.
    g = make_graph([1, 2, 3], [(1, 2, "A", None), (3, 2, "A", None), (1, 3, "B", None), (3, 1, "A", None)])
    seqs = lambda ps: [[n["id"] for n in p["path"]] for p in ps]  # noqa: E731
    assert seqs(g.all_paths("N", 1, "N", 3)) == [[1, 2, 3], [1, 3]]
    assert seqs(g.all_paths("N", 1, "N", 3, max_results=1)) == [[1, 2, 3]]
    assert seqs(g.all_paths("N", 1, "N", 3, max_hops=1)) == [[1, 3]]
    assert seqs(g.all_paths("N", 1, "N", 3, max_hops=0)) == []
    assert seqs(g.all_paths("N", 1, "N", 3, max_hops=10**18)) == [[1, 2, 3], [1, 3]]


def test_long_all_paths_search_keeps_its_own_stack():
    n = 20000
    g = make_graph(range(n), [(i, i + 1, "A", None) for i in range(n - 1)])
    (path,) = g.all_paths("N", 0, "N", n - 1, max_hops=n)
    assert path["length"] == n - 1


# ---- failures ------------------------------------------------------------------------

@pytest.mark.parametrize("call,message", [
    (lambda g: g.shortest_path("N", 42, "N", 1), "Invalid argument: Source node with id Int64(42) not found in type 'N'"),
    (lambda g: g.shortest_path("N", 1, "N", 42), "Invalid argument: Target node with id Int64(42) not found in type 'N'"),
    (lambda g: g.shortest_path("N", 1, "Person", 1),
     "Invalid argument: Target node with id Int64(1) not found in type 'Person'"),
    (lambda g: g.all_paths("N", "x", "N", 1), 'Invalid argument: Source node with id String("x") not found in type \'N\''),
    (lambda g: g.are_connected("", 1, "N", 1), "Invalid argument: Node type cannot be empty"),
    (lambda g: g.shortest_path("N", 1, "", 1), "Invalid argument: Node type cannot be empty"),
    (lambda g: g.shortest_path_ids("M", 1, "N", 1), "Invalid argument: Source node with id Int64(1) not found in type 'M'"),
    (lambda g: g.shortest_path_length("N", 1, "N", 2.5),
     "Invalid argument: Target node with id Float64(2.5) not found in type 'N'"),
    (lambda g: g.shortest_path_lengths_batch("N", [(1, 2), (7, 1), (1, 8)]),
     "Invalid argument: Node with id Int64(7) not found in type 'N'"),
    (lambda g: g.are_connected("N", 1, "N", None), "Invalid argument: Target node with id Null not found in type 'N'"),
])
def test_node_not_found_texts(chain, call, message):
    with pytest.raises(ombrix.ArgumentError) as info:
        call(chain)
    assert str(info.value) == message


@pytest.mark.parametrize("call,exc,arg", [
    (lambda g: g.shortest_path("N", 1, "N", 3, connection_types="A"), TypeError, "connection_types"),
    (lambda g: g.shortest_path_ids("N", 1, "N", 3, via_types="N"), TypeError, "via_types"),
    (lambda g: g.all_paths("N", 1, "N", 3, via_types=["N", 3]), TypeError, "via_types"),
    (lambda g: g.shortest_path_lengths_batch("N", [[1, 3]]), TypeError, "pairs"),
    (lambda g: g.shortest_path_lengths_batch("N", [(1, 3, 4)]), TypeError, "pairs"),
    (lambda g: g.shortest_path_lengths_batch("N", "13"), TypeError, "pairs"),
    (lambda g: g.all_paths("N", 1, "N", 3, max_hops=-1), OverflowError, "max_hops"),
    (lambda g: g.shortest_path("N", 1, "N", 3, timeout_ms=-1), OverflowError, "timeout_ms"),
    (lambda g: g.expand(-1), OverflowError, "hops"),
    (lambda g: g.shortest_path(1, 1, "N", 3), TypeError, "source_type"),
    (lambda g: g.connected_components(weak="no"), TypeError, "weak"),
])
def test_bad_arguments_name_the_parameter(chain, call, exc, arg):
    with pytest.raises(exc) as info:
        call(chain)
    assert f"'{arg}'" in str(info.value)


def test_negative_weight_raises_unless_filtered_out():
    g = make_graph([1, 2, 3], [(1, 2, "A", 2.0), (2, 3, "A", 2.0), (1, 3, "B", -1.0)])
    with pytest.raises(ombrix.ArgumentError) as info:
        g.shortest_path("N", 1, "N", 3, weight_property="weight")
    text = str(info.value)
    assert "negative weight" in text and "-1" in text and "'weight'" in text and "'B'" in text
    with pytest.raises(ombrix.ArgumentError):
        g.shortest_path_length("N", 1, "N", 3, weight_property="weight")
    assert g.shortest_path("N", 1, "N", 3, weight_property="weight", connection_types=["A"])["weight"] == 4.0


@pytest.fixture(scope="module")
def long_chain():
    n = 200000
    return n, make_graph(range(n), [(i, i + 1, "A", 1.0) for i in range(n - 1)])


@pytest.fixture(scope="module")
def dense():
    # Ten nodes joined each to each, and one more node none reaches: the
    # all-paths walk must try every simple path of up to nine hops.
    ids = list(range(11))
    return make_graph(ids, [(a, b, "A", None) for a, b in itertools.combinations(range(10), 2)])


@pytest.mark.parametrize("search", [
    lambda g, n, ms: g.shortest_path("N", 0, "N", n - 1, timeout_ms=ms),
    lambda g, n, ms: g.shortest_path("N", 0, "N", n - 1, weight_property="weight", timeout_ms=ms),
    lambda g, n, ms: g.shortest_path_indices("N", 0, "N", n - 1, timeout_ms=ms),
    lambda g, n, ms: g.all_paths("N", 0, "N", n - 1, max_hops=n, timeout_ms=ms),
], ids=["bfs", "weighted", "indices", "all_paths"])
def test_deadline_raises_and_zero_disables_it(long_chain, search):
    n, g = long_chain
    with pytest.raises(ombrix.ArgumentError) as info:
        search(g, n, 1)
    assert str(info.value) == "Invalid argument: " + TIMEOUT_TEXT
    assert len(TIMEOUT_TEXT.encode()) == 203
    found = search(g, n, 0)
    assert found is not None and found != []
    # A search that ends before its first test point answers whatever the limit.
    assert search(g, 50, 1) is not None


def test_all_paths_deadline_on_a_dense_search(dense):
    with pytest.raises(ombrix.ArgumentError):
        dense.all_paths("N", 0, "N", 10, max_hops=9, timeout_ms=1)
    assert dense.all_paths("N", 0, "N", 10, max_hops=9, timeout_ms=0) == []


def test_signatures_and_help():
    kg = ombrix.KnowledgeGraph
    assert kg.shortest_path.__text_signature__ == (
        "($self, source_type, source_id, target_type, target_id, connection_types=None, via_types=None, "
        "weight_property=None, timeout_ms=None)")
    assert kg.shortest_path_lengths_batch.__text_signature__ == "($self, node_type, pairs)"
    assert kg.all_paths.__text_signature__ == (
        "($self, source_type, source_id, target_type, target_id, max_hops=None, max_results=None, "
        "connection_types=None, via_types=None, timeout_ms=None)")
    assert kg.connected_components.__text_signature__ == "($self, weak=None, titles_only=None)"
    assert kg.expand.__text_signature__ == "($self, hops=None)"
    firsts = {
        "shortest_path": "Find the shortest path between two nodes.",
        "shortest_path_ids": "Get just the node IDs along the shortest path between two nodes.",
        "shortest_path_indices": "Get just the raw graph indices along the shortest path between two nodes.",
        "shortest_path_length": "Get just the length (hop count) of the shortest path between two nodes.",
        "shortest_path_lengths_batch": "Batch shortest path lengths \u2014 computes distances for multiple pairs at once.",
        "all_paths": "Find all paths between two nodes up to a maximum number of hops.",
        "connected_components": "Find all connected components in the graph.",
        "expand": "Expand the current selection by N hops.",
        "degrees": "Get the degree (number of connections) for nodes in the current selection.",
        "are_connected": "Check if two nodes are connected (directly or indirectly).",
    }
    for name, first in firsts.items():
        assert getattr(kg, name).__doc__.splitlines()[0] == first


# ---- hop counts grouped by source ------------------------------------------------------

def gapped_graph(storage, tmp_path, n=400, m=1500):
    """A random graph of two types with self-loops, parallel connections of
    two types, deleted connections and nodes (vacant slots), nodes without
    connections and a small separate component; and its networkx
    MultiDiGraph."""
    rng = random.Random(11)
    ids = range(n + 12)
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice("AB"), None) for _ in range(m)]
    edges += [(5, 5, "A", None), (5, 5, "B", None), (7, 9, "A", None), (7, 9, "B", None), (9, 7, "B", None)]
    edges += [(n + 3, n + 4, "A", None), (n + 5, n + 4, "B", None)]
    # Loading keeps one connection per (source, type, target): so does the oracle.
    edges = list(dict.fromkeys(edges))
    disk = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk" else None
    g = make_graph(ids, edges, None if storage in ("memory", "disk") else storage, g=disk)
    g.cypher("MATCH (a:N)-[r:B]->(b:N) WHERE a.id % 3 = 0 DELETE r")
    g.cypher(f"MATCH (a:N) WHERE a.id % 31 = 4 AND a.id < {n} DETACH DELETE a")
    gone = {i for i in range(n) if i % 31 == 4}
    ref = nx.MultiDiGraph()
    ref.add_nodes_from(i for i in ids if i not in gone)
    ref.add_edges_from((s, t, {"ty": ty}) for s, t, ty, _ in edges
                       if s not in gone and t not in gone and not (ty == "B" and s % 3 == 0))
    return g, ref


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_batch_hop_counts_with_repeated_sources_equal_networkx(storage, tmp_path):
    g, ref = gapped_graph(storage, tmp_path)
    live = sorted(ref.nodes)
    rng = random.Random(5)
    hub = max(live, key=lambda v: (ref.degree(v), -v))
    isolated, far = live[-1], live[-9]  # no connections; the separate component
    pairs = [(hub, t) for t in rng.sample(live, 150)] + [(hub, hub), (hub, isolated), (hub, far)]
    pairs += [(isolated, t) for t in live[:5]] + [(far, far + 1), (far, live[0]), (far, far + 1)]
    pairs += [(live[1], live[2]), (live[1], live[3])]  # a source with two pairs
    pairs += [(live[10], t) for t in (live[20], live[30], live[20])]  # three pairs, one twice
    pairs += [(t, hub) for t in rng.sample(live, 40)]
    rng.shuffle(pairs)
    pairs += pairs[:30]

    def oracle(pairs):
        und = nx.Graph(ref.to_undirected())
        return [nx.shortest_path_length(und, s, t) if nx.has_path(und, s, t) else None for s, t in pairs]

    want = oracle(pairs)
    assert None in want and 0 in want
    assert g.shortest_path_lengths_batch("N", pairs) == want
    # A change to the graph is seen by the next call.
    g.add_connections(pd.DataFrame({"src": [isolated], "dst": [hub]}), "A", "N", "src", "N", "dst")
    ref.add_edge(isolated, hub, ty="A")
    assert g.shortest_path_lengths_batch("N", pairs) == oracle(pairs)


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_components_of_a_graph_with_one_large_part_equal_igraph(storage):
    # Enough nodes and connections for the walk that first joins each node
    # to a few peers, names the large component from a sample and then walks
    # only the nodes outside it: a large part, small parts reached only
    # through their last peers, lone nodes, loops and deleted nodes.
    import igraph as ig

    rng = np.random.default_rng(7)
    n = 6000
    big = rng.integers(0, 4000, (70_000, 2))
    small = [(4000 + 3 * k + i, 4000 + 3 * k + (i + 1) % 3) for k in range(300) for i in range(3)]
    tail = [(5900 + k, 3999 - k) for k in range(40)]  # joins 40 lone nodes to the large part
    loops = [(5950 + k, 5950 + k) for k in range(10)]
    # Pairs whose first peers are each other and whose way to the large
    # part is only a later connection.
    late = [e for k in range(20) for e in ((5800 + 2 * k, 5801 + 2 * k),) * 2 + ((5800 + 2 * k, k),)]
    pairs = [tuple(map(int, p)) for p in big] + small + tail + loops + late
    g = ombrix.KnowledgeGraph(storage="mapped") if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [p[0] for p in pairs], "t": [p[1] for p in pairs]}), "E", "N", "s", "N", "t")
    gone = [5, 4001, 5905]
    g.cypher("MATCH (x:N) WHERE x.id IN $ids DETACH DELETE x", params={"ids": gone})
    keep = [i for i in range(n) if i not in gone]
    where = {v: k for k, v in enumerate(keep)}
    live = [(where[s], where[t]) for s, t in pairs if s in where and t in where]
    want = families([[keep[v] for v in c] for c in ig.Graph(n=len(keep), edges=live).connected_components()])
    got = g.connected_components()
    assert families([[x["id"] for x in c] for c in got]) == want
    assert [len(c) for c in got] == sorted((len(c) for c in got), reverse=True)
