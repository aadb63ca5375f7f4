"""shortestPath patterns against networkx: directed, reversed and undirected
lengths, hop bounds, type alternatives, connection properties, the hop
connections of relationships(p), row anchoring and the deadline."""

import random

import pandas as pd
import pytest

import ombrix

nx = pytest.importorskip("networkx")

N = 60


@pytest.fixture(scope="module")
def world():
    rng = random.Random(21)
    edges = sorted({(rng.randrange(N), rng.randrange(N), rng.choice("AB"), rng.randrange(3)) for _ in range(110)})
    edges = [(s, t, ty, w) for s, t, ty, w in edges if s != t]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(N)}), "N", "id")
    for ty in "AB":
        part = pd.DataFrame([(s, t, w) for s, t, k, w in edges if k == ty], columns=["s", "t", "w"])
        g.add_connections(part, ty, "N", "s", "N", "t", columns=["w"])
    return g, edges


def oracle(edges, types="AB", w_is=None):
    d = nx.MultiDiGraph()
    d.add_nodes_from(range(N))
    for s, t, ty, w in edges:
        if ty in types and (w_is is None or w == w_is):
            d.add_edge(s, t)
    return d


def length_or_none(graph, s, t):
    try:
        return nx.shortest_path_length(graph, s, t)
    except nx.NetworkXNoPath:
        return None


PAIRS = [(s, t) for s in range(0, N, 7) for t in range(0, N, 5) if s != t]


@pytest.mark.parametrize("pattern, types, view, bound, min_w", [
    ("-[*..20]->", "AB", "directed", 20, None),
    ("<-[*..20]-", "AB", "reversed", 20, None),
    ("-[*..20]-", "AB", "undirected", 20, None),
    ("-[:A*..20]->", "A", "directed", 20, None),
    ("-[:A|B*..20]->", "AB", "directed", 20, None),
    ("-[:B*..20]-", "B", "undirected", 20, None),
    ("-[*..2]->", "AB", "directed", 2, None),
    ("-[*..3]-", "AB", "undirected", 3, None),
    ("-[*..20 {w: 2}]-", "AB", "undirected", 20, 2),
])
def test_lengths_equal_networkx(world, pattern, types, view, bound, min_w):
    g, edges = world
    d = oracle(edges, types, min_w)
    graph = {"directed": d, "reversed": d.reverse(copy=True), "undirected": d.to_undirected()}[view]
    rows = g.cypher(f"MATCH (a:N), (b:N) WHERE a.id IN $s AND b.id IN $t "
                    f"MATCH p = shortestPath((a){pattern}(b)) RETURN a.id AS s, b.id AS t, length(p) AS n",
                    params={"s": sorted({s for s, _ in PAIRS}), "t": sorted({t for _, t in PAIRS})}).to_list()
    got = {(r["s"], r["t"]): r["n"] for r in rows}
    expected = {}
    for s in sorted({s for s, _ in PAIRS}):
        for t in sorted({t for _, t in PAIRS}):
            if s == t:
                continue
            n = length_or_none(graph, s, t)
            if n is not None and n <= bound:
                expected[(s, t)] = n
    assert got == expected


def test_paths_are_walks_of_their_own_connections(world):
    g, edges = world
    rows = g.cypher("MATCH (a:N {id: 0}), (b:N) MATCH p = shortestPath((a)-[*..20]-(b)) "
                    "RETURN [n IN nodes(p) | n.id] AS ns, [r IN relationships(p) | type(r)] AS ts, "
                    "[r IN relationships(p) | [startNode(r).id, endNode(r).id]] AS ends").to_list()
    assert rows
    by_pair = {}
    for s, t, ty, _ in edges:
        by_pair.setdefault(frozenset((s, t)), set()).add((s, t, ty))
    for r in rows:
        for (u, v), ty, (s, t) in zip(zip(r["ns"], r["ns"][1:]), r["ts"], r["ends"]):
            assert {s, t} == {u, v}
            assert (s, t, ty) in by_pair[frozenset((u, v))]


def test_hop_types_against_the_direction_and_among_parallel_connections():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
    g.cypher("MATCH (a:N {id: 2}), (b:N {id: 1}) CREATE (a)-[:BACK]->(b)")
    g.cypher("MATCH (a:N {id: 2}), (b:N {id: 3}) CREATE (a)-[:X {k: 1}]->(b), (a)-[:Y {k: 2}]->(b)")
    q = ("MATCH p = shortestPath((a:N {id: 1})-[{}*]-(b:N {id: 3})) "
         "RETURN [r IN relationships(p) | type(r)] AS ts, [x IN relationships(p) | x.k] AS ks")
    assert g.cypher(q.replace("{}", "")).to_list() in ([{"ts": ["BACK", "X"], "ks": [None, 1]}],
                                                       [{"ts": ["BACK", "Y"], "ks": [None, 2]}])
    assert g.cypher(q.replace("{}", ":BACK|Y")).to_list() == [{"ts": ["BACK", "Y"], "ks": [None, 2]}]
    # type() of a relationship value taken from a list of them.
    got = g.cypher("MATCH p = shortestPath((a:N {id: 1})-[:BACK|X*]-(b:N {id: 3})) "
                   "WITH relationships(p) AS rs UNWIND rs AS r RETURN type(r) AS t, startNode(r).id AS s").to_list()
    assert got == [{"t": "BACK", "s": 2}, {"t": "X", "s": 2}]
    assert g.cypher("MATCH p = shortestPath((a:N {id: 1})-[*]->(b:N {id: 3})) RETURN p").to_list() == []


def test_rows_are_anchored_on_the_bound_end(world):
    g, edges = world
    d = oracle(edges).to_undirected()
    rows = g.cypher("UNWIND [3, 8] AS k MATCH (a:N {id: k}) MATCH p = shortestPath((a)-[*..20]-(b:N)) "
                    "WHERE b.id < 4 RETURN k, b.id AS b, length(p) AS n").to_list()
    expected = [{"k": k, "b": b, "n": length_or_none(d, k, b)} for k in [3, 8] for b in range(4)
                if b != k and length_or_none(d, k, b) is not None]
    assert rows == expected
    # End patterns that name row values are resolved row by row.
    rows = g.cypher("UNWIND [[3, 0], [8, 1], [8, 2]] AS pr WITH pr[0] AS s, pr[1] AS t "
                    "MATCH p = shortestPath((a:N {id: s})-[*..20]-(b:N {id: t})) RETURN s, t, length(p) AS n").to_list()
    assert rows == [{"s": s, "t": t, "n": length_or_none(d, s, t)} for s, t in [(3, 0), (8, 1), (8, 2)]
                    if length_or_none(d, s, t) is not None]
    # The end bound alone anchors as well.
    rows = g.cypher("MATCH (b:N {id: 5}) MATCH p = shortestPath((a:N)-[*..20]-(b)) RETURN a.id AS a, length(p) AS n")
    assert {r["a"]: r["n"] for r in rows.to_list()} == {
        a: length_or_none(d, a, 5) for a in range(N) if a != 5 and length_or_none(d, a, 5) is not None}


@pytest.mark.parametrize("pattern", ["-[*..20]->", "<-[:A*..20]-", "-[:A|B*..4]-", "-[*..20 {w: 1}]-"])
def test_many_pairs_at_once_equal_one_pair_at_a_time(world, pattern):
    # Enough pairs in one query to be searched side by side: the rows, their
    # order and the paths chosen are those of one query per pair.
    g, _ = world
    rng = random.Random(5)
    pairs = [[rng.randrange(N), rng.randrange(N)] for _ in range(300)]
    tail = (f"MATCH p = shortestPath((a){pattern}(b)) "
            "RETURN s, t, [n IN nodes(p) | n.id] AS ns, [r IN relationships(p) | type(r)] AS ts")
    together = g.cypher("UNWIND $pairs AS pr WITH pr[0] AS s, pr[1] AS t "
                        "MATCH (a:N {id: s}), (b:N {id: t}) " + tail, params={"pairs": pairs}).to_list()
    alone = []
    for s, t in pairs:
        alone += g.cypher("MATCH (a:N {id: $s}), (b:N {id: $t}) WITH a, b, $s AS s, $t AS t " + tail,
                          params={"s": s, "t": t}).to_list()
    assert together
    assert together == alone


@pytest.mark.parametrize("query, message", [
    ("MATCH p = shortestPath((a)) RETURN p", "shortestPath requires a pattern like (a)-[:REL*..N]->(b)"),
])
def test_shape_errors(world, query, message):
    with pytest.raises(ombrix.CypherError) as exc:
        world[0].cypher(query)
    assert str(exc.value).endswith(message)


def test_deadline_raises_a_timeout():
    rng = random.Random(2)
    n = 3000
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [rng.randrange(n) for _ in range(20000)],
                                    "t": [rng.randrange(n) for _ in range(20000)]}), "E", "N", "s", "N", "t")
    with pytest.raises(ombrix.CypherTimeoutError):
        g.cypher("MATCH p = shortestPath((a:N)-[*..30]-(b:N)) RETURN count(*)", timeout_ms=50)



# ---- the path chosen among equally short ones ----

def first_met_path(adj, s, t):
    """The path a breadth-first search from s meets t by first: nodes taken
    in the order they were reached, each one's peers in its list's order."""
    parent = {s: None}
    frontier = [s]
    while frontier:
        later = []
        for v in frontier:
            for w in adj.get(v, []):
                if w in parent:
                    continue
                parent[w] = v
                if w == t:
                    path = [t]
                    while parent[path[-1]] is not None:
                        path.append(parent[path[-1]])
                    return path[::-1]
                later.append(w)
        frontier = later
    return None


def tie_world(seed):
    """A graph with many equally short paths: parallel connections of the
    other type beside some, self-loops, a few nodes no connection reaches."""
    rng = random.Random(seed)
    n = 40
    edges = [(rng.randrange(n - 3), rng.randrange(n - 3), rng.choice("AB")) for _ in range(90)]
    edges += [(s, t, "B") for s, t, ty in edges[:15] if ty == "A"]
    edges += [(v, v, "A") for v in rng.sample(range(n - 3), 3)]
    edges = list(dict.fromkeys(edges))
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    for ty in "AB":
        g.add_connections(pd.DataFrame([(s, t) for s, t, k in edges if k == ty], columns=["s", "t"]),
                          ty, "N", "s", "N", "t")
    return g, n, edges


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("arrow, types", [("-[*..60]->", "AB"), ("<-[*..60]-", "AB"), ("-[*..60]-", "AB"),
                                          ("-[:A*..60]->", "A"), ("<-[:B*..60]-", "B"), ("-[:A*..60]-", "A"),
                                          ("-[:A|B*..60]->", "AB")])
@pytest.mark.parametrize("off", [False, True])
def test_every_pair_gets_the_first_met_shortest_path(seed, arrow, types, off):
    """Every ordered pair, unreachable ones and a node with itself included:
    a row exactly where networkx finds a path of at least one hop, of its
    length, and the path is the one a search from one end meets first
    (along the direction over each node's connections as listed, newest
    first; against it the same from the far end; either way the peers in
    ascending index order)."""
    g, n, edges = tie_world(seed)
    kept = [(s, t) for s, t, ty in edges if ty in types]
    d = nx.DiGraph(kept)
    d.add_nodes_from(range(n))
    undirected = arrow.startswith("-") and arrow.endswith("]-")
    if undirected:
        d = d.to_undirected()
        adj = {v: sorted(d.neighbors(v)) for v in d}
    else:
        adj = {}
        # One call per type, the later call's connections listed first.
        for s, t, ty in sorted(((s, t, ty) for s, t, ty in edges if ty in types), key=lambda e: e[2]):
            adj.setdefault(s, []).insert(0, t)
    reversed_ = arrow.startswith("<")
    rows = g.cypher(f"MATCH (a:N), (b:N) MATCH p = shortestPath((a){arrow}(b)) "
                    "RETURN a.id AS s, b.id AS t, length(p) AS n, [x IN nodes(p) | x.id] AS ns",
                    disable_optimizer=off).to_list()
    got = {(r["s"], r["t"]): (r["n"], r["ns"]) for r in rows}
    expected = {}
    for s in range(n):
        for t in range(n):
            a, b = (t, s) if reversed_ else (s, t)
            if s == t or not nx.has_path(d, a, b):
                continue
            path = first_met_path(adj, a, b)
            path = path[::-1] if reversed_ else path
            assert len(path) - 1 == nx.shortest_path_length(d, a, b)
            expected[(s, t)] = (len(path) - 1, path)
    assert got == expected
