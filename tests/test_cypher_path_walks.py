"""Each relationship at most once per path, and the two forms of a hop range.

Within one path pattern a relationship is bound at most once, in fixed-length
and variable-length parts alike (nodes may repeat): a walk never goes out
and back over one connection. A hop range stands for every trail (a walk
that takes no connection twice) whose length lies in its range: the path
form gives one row per trail, the reachability form, which the planner
picks when only the end nodes matter (count(DISTINCT b), RETURN DISTINCT b),
the distinct ends of those trails, the start among them when a trail
returns to it. Both are checked against a brute-force trail enumerator and
networkx on small random graphs with cycles, self-loops and parallel
connections."""

import collections
import random

import networkx as nx
import pandas as pd
import pytest

import ombrix

SETTINGS = [("default", {}), ("off", {"disable_optimizer": True}),
            ("form_pass_named", {"disabled_passes": ["mark_fast_var_length_paths"]})]


def graph_of(edges, nodes):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(nodes)}), "N", "id")
    if edges:
        frame = pd.DataFrame({"s": [u for u, _ in edges], "t": [v for _, v in edges]})
        g.add_connections(frame, "K", "N", "s", "N", "t")
    return g


def values(view):
    return sorted(tuple(r.values()) for r in view.to_list())


# ---- the reproductions: one connection is not a path of two -------------------------------------

# (edges, query, expected rows)
ONE_CONNECTION_ONCE = [
    ([(0, 1)], "MATCH (a:N {id: 0})-[:K*2..2]-(b) RETURN b.id", []),
    ([(0, 1)], "MATCH (a:N {id: 0})-[:K]-(x)-[:K]-(b) RETURN b.id", []),
    ([(0, 1)], "MATCH (a:N {id: 0})-[:K]-(x)-[:K]-(b) RETURN count(*)", [(0,)]),
    ([(0, 1), (1, 2)], "MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN b.id", [(1,), (2,)]),
    ([(0, 1), (1, 2)], "MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN count(DISTINCT b)", [(2,)]),
    ([(0, 1), (1, 2)], "MATCH (a:N {id: 0})-[:K]-(x)-[:K*1..2]-(b) RETURN b.id", [(2,)]),
    # a path may close a cycle of distinct relationships back to its start
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N {id: 0})-[:K*3..3]-(b) RETURN b.id", [(0,), (0,)]),
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N {id: 0})-[:K]-(x)-[:K]-(y)-[:K]-(b) RETURN b.id", [(0,), (0,)]),
    # with a lower bound of 0 the start is its own end at zero hops, once
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N {id: 0})-[:K*0..3]-(b) RETURN count(DISTINCT b)", [(3,)]),
]


@pytest.mark.parametrize("edges,query,want", ONE_CONNECTION_ONCE)
def test_a_path_takes_each_connection_once(edges, query, want):
    g = graph_of(edges, range(3))
    for setting, kwargs in SETTINGS:
        assert values(g.cypher(query, **kwargs)) == want, setting


TRIANGLE = [(0, 1), (1, 2), (2, 0)]
# (query, rows): the same in every setting, whichever form runs; a trail of
# distinct relationships around the triangle returns to the start
ONLY_ENDS_MATTER = [
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN count(DISTINCT b)", [(3,)]),
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN DISTINCT b.id", [(0,), (1,), (2,)]),
    ("MATCH (a:N)-[:K*1..3]-(b) RETURN a.id, count(DISTINCT b)", [(0, 3), (1, 3), (2, 3)]),
    ("MATCH (a:N)-[:K*1..3]-(b) RETURN b.id, count(DISTINCT a)", [(0, 3), (1, 3), (2, 3)]),
    ("MATCH (a:N {id: 0})-[:K*2..3]-(b) RETURN DISTINCT b.id", [(0,), (1,), (2,)]),
    ("MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN DISTINCT b.id", [(1,), (2,)]),
    ("MATCH (a:N {id: 0})-[:K*1..3]->(b) RETURN DISTINCT b.id", [(0,), (1,), (2,)]),
    ("MATCH (a:N {id: 0})-[:K*1..2]->(b) RETURN DISTINCT b.id", [(1,), (2,)]),
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) WITH a, b RETURN count(DISTINCT b)", [(3,)]),
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) WHERE b <> a RETURN DISTINCT b.id", [(1,), (2,)]),
]


@pytest.mark.parametrize("query,want", ONLY_ENDS_MATTER)
def test_both_forms_give_the_ends_of_every_trail(query, want):
    g = graph_of(TRIANGLE, range(3))
    for setting, kwargs in SETTINGS + [("no_with_fold", {"disabled_passes": ["fold_pass_through_with"]})]:
        assert values(g.cypher(query, **kwargs)) == want, setting


def created(edges, nodes, keys=None):
    """Connections made one by one in the given order, so that parallel
    connections and self-loops stay apart."""
    g = ombrix.KnowledgeGraph()
    frame = {"id": list(nodes)}
    if keys is not None:
        frame["k"] = keys
    g.add_nodes(pd.DataFrame(frame), "N", "id")
    for s, t in edges:
        g.cypher("MATCH (a:N {id: $s}), (b:N {id: $t}) CREATE (a)-[:K]->(b)", params={"s": s, "t": t})
    return g


# (edges in creation order, query, rows): every trail counted, whatever the
# order the connections were made in; the ends of trails longer than a
# node's distance count too
EVERY_TRAIL = [
    # a->a, a->b, b->b: a->b, a->a->b, a->b->b, a->a->b->b
    ([(0, 0), (0, 1), (1, 1)], "MATCH (a:N {id: 0})-[:K*1..3]->(b:N {id: 1}) RETURN count(*)", [(4,)]),
    ([(1, 1), (0, 1), (0, 0)], "MATCH (a:N {id: 0})-[:K*1..3]->(b:N {id: 1}) RETURN count(*)", [(4,)]),
    ([(0, 1), (1, 1), (0, 0)], "MATCH p = (a:N {id: 0})-[:K*1..3]->(b:N {id: 1}) RETURN length(p)",
     [(1,), (2,), (2,), (3,)]),
    # parallel connections: two trails of one hop, none of three (it would take one twice)
    ([(0, 1), (0, 1)], "MATCH (a:N {id: 0})-[:K*1..3]-(b:N {id: 1}) RETURN count(*)", [(2,)]),
    ([(0, 1), (0, 1), (0, 1)], "MATCH (a:N {id: 0})-[:K*1..3]-(b:N {id: 1}) RETURN count(*)", [(9,)]),
    ([(0, 1), (0, 1)], "MATCH (a:N {id: 0})-[:K*2..2]-(b) RETURN b.id", [(0,), (0,)]),
    # 1 is one hop away and also the end of the trail 0->2->1
    ([(0, 1), (0, 2), (2, 1)], "MATCH (a:N {id: 0})-[:K*2..2]->(b) RETURN DISTINCT b.id", [(1,)]),
    ([(0, 1), (0, 2), (2, 1)], "MATCH (a:N {id: 0})-[:K*2..2]->(b) RETURN count(DISTINCT b)", [(1,)]),
    ([(0, 1), (0, 2), (2, 1)], "MATCH (a:N)-[:K*2..2]->(b) RETURN a.id, count(DISTINCT b)", [(0, 1)]),
    ([(0, 1), (0, 2), (2, 1)], "MATCH (a:N)-[:K*2..2]->(b) RETURN b.id, count(DISTINCT a)", [(1, 1)]),
    ([(0, 1), (0, 2), (2, 1)], "MATCH (a:N) WHERE EXISTS { (a)-[:K*2..2]->(:N {id: 1}) } RETURN a.id", [(0,)]),
    ([(0, 1), (1, 0)], "MATCH (a:N) WHERE EXISTS { (a)-[:K*2..2]-(a) } RETURN a.id", [(0,), (1,)]),
    ([(0, 1)], "MATCH (a:N) WHERE EXISTS { (a)-[:K*2..2]-(a) } RETURN a.id", []),
    # a type the graph does not know: a range from 0 still ends at the start
    ([(0, 1)], "MATCH (a:N {id: 0})-[:S*0..2]->(b) RETURN b.id", [(0,)]),
    ([(0, 1)], "MATCH (a:N)-[:S*0..2]->(b) RETURN count(DISTINCT b)", [(4,)]),
    # the start is an end when a trail returns to it: a self-loop, two
    # parallel connections walked both ways, a directed cycle
    ([(0, 0), (0, 1)], "MATCH (a:N {id: 0})-[:K*1..1]->(b) RETURN DISTINCT b.id", [(0,), (1,)]),
    ([(0, 1), (0, 1)], "MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN DISTINCT b.id", [(0,), (1,)]),
    ([(0, 1), (0, 1)], "MATCH (a:N)-[:K*1..2]-(b) RETURN a.id, count(DISTINCT b)", [(0, 2), (1, 2)]),
    ([(0, 1)], "MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN DISTINCT b.id", [(1,)]),
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N)-[:K*1..3]->(b) RETURN a.id, count(DISTINCT b)",
     [(0, 3), (1, 3), (2, 3)]),
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N)-[:K*1..2]->(b) RETURN a.id, count(DISTINCT b)",
     [(0, 2), (1, 2), (2, 2)]),
    # a square with a diagonal, walked both ways: the start comes back over a triangle
    ([(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)], "MATCH (a:N {id: 1})-[:K*1..3]-(b) RETURN count(DISTINCT b)",
     [(4,)]),
    ([(0, 1), (1, 2), (2, 3), (3, 0), (1, 3)], "MATCH (a:N {id: 0})-[:K*1..2]-(b) RETURN count(DISTINCT b)",
     [(3,)]),
]


@pytest.mark.parametrize("edges,query,want", EVERY_TRAIL)
def test_every_trail_counts(edges, query, want):
    g = created(edges, range(4))
    for setting, kwargs in SETTINGS:
        assert values(g.cypher(query, **kwargs)) == want, setting


# ---- hop counts and reach against networkx --------------------------------------------------------

GRAPHS = [(n, m, seed) for n, m, seed in [(12, 14, 1), (20, 26, 2), (25, 40, 3), (30, 33, 4), (16, 40, 5)]]


@pytest.fixture(params=GRAPHS, ids=lambda p: f"n{p[0]}_m{p[1]}_s{p[2]}")
def random_graph(request):
    n, m, seed = request.param
    ng = nx.gnm_random_graph(n, m, seed=seed)
    return ng, graph_of(sorted(ng.edges()), range(n))


def within(ng, source, lo, hi):
    """networkx: every node other than the source at a distance in [lo, hi]."""
    dist = nx.single_source_shortest_path_length(ng, source, cutoff=hi)
    return {v: d for v, d in dist.items() if v != source and lo <= d}


def distinct_ends(ng, source, hi, setting=None):
    """How many distinct ends count(DISTINCT b) sees over *1..hi: the nodes
    within hi hops, and the source when a trail of distinct connections
    returns to it, in a simple graph for hi <= 3 a triangle through it."""
    assert hi <= 3
    n = len(within(ng, source, 1, hi))
    if hi >= 3 and nx.triangles(ng, source) > 0:
        n += 1
    return n


def test_hop_counts_equal_breadth_first_distance(random_graph):
    ng, g = random_graph
    for source in list(ng.nodes())[:6]:
        for hi in (1, 2, 3):
            want = within(ng, source, 1, hi)
            params = {"s": source}
            for setting, kwargs in SETTINGS:
                q = (f"MATCH p = (a:N {{id: $s}})-[:K*1..{hi}]-(b) WHERE b <> a "
                     "RETURN b.id AS b, min(length(p)) AS d")
                got = {b: d for b, d in values(g.cypher(q, params=params, **kwargs))}
                assert got == want, (setting, source, hi)
                q = f"MATCH (a:N {{id: $s}})-[:K*1..{hi}]-(b) RETURN count(DISTINCT b) AS n"
                n = distinct_ends(ng, source, hi, setting)
                assert values(g.cypher(q, params=params, **kwargs)) == [(n,)], (setting, source, hi)


def test_distinct_reach_per_start_equals_breadth_first(random_graph):
    ng, g = random_graph
    for hi in (1, 2, 3):
        for setting, kwargs in SETTINGS:
            want = sorted((a, n) for a in ng.nodes() if (n := distinct_ends(ng, a, hi, setting)))
            got = values(g.cypher(f"MATCH (a:N)-[:K*1..{hi}]-(b) RETURN a.id, count(DISTINCT b)", **kwargs))
            assert got == want, (setting, hi)


def test_two_fixed_steps_never_share_a_connection(random_graph):
    ng, g = random_graph
    # In a simple graph the second step may go anywhere but back to the start.
    want_rows = collections.Counter()
    for s in ng.nodes():
        for x in ng.neighbors(s):
            for b in ng.neighbors(x):
                if b != s:
                    want_rows[(s, b)] += 1
    want = sorted((s, b, n) for (s, b), n in want_rows.items())
    for setting, kwargs in SETTINGS:
        got = values(g.cypher("MATCH (a:N)-[:K]-(x)-[:K]-(b) RETURN a.id, b.id, count(*)", **kwargs))
        assert got == want, setting
        total = values(g.cypher("MATCH (a:N)-[:K]-(x)-[:K]-(b) RETURN count(*)", **kwargs))
        assert total == [(sum(want_rows.values()),)], setting


# ---- every trail against a brute-force enumerator ---------------------------------------------------

def adjacency(edges, n, direction):
    """Per node, the (connection, peer) pairs a step walks, as the matcher
    walks them: an undirected step takes a self-loop once per direction."""
    adj = {v: [] for v in range(n)}
    for i, (u, v) in enumerate(edges):
        if direction in ("->", "-"):
            adj[u].append((i, v))
        if direction in ("<-", "-"):
            adj[v].append((i, u))
    return adj


def trails(adj, source, lo, hi):
    """(end, length) of every trail of lo..hi connections from source."""
    out = [(source, 0)] if lo == 0 else []
    used = set()

    def walk(node, length):
        if length == hi:
            return
        for e, peer in adj[node]:
            if e in used:
                continue
            used.add(e)
            if length + 1 >= lo:
                out.append((peer, length + 1))
            walk(peer, length + 1)
            used.discard(e)

    walk(source, 0)
    return out


def multigraph(n, m, seed):
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
    return edges, created(edges, range(n))


MULTIGRAPHS = [(6, 10, 11), (7, 12, 12), (8, 11, 13)]
RANGES = [(0, 2), (1, 3), (2, 2), (2, 3), (3, 3)]


@pytest.fixture(scope="module", params=MULTIGRAPHS, ids=lambda p: f"n{p[0]}_m{p[1]}_s{p[2]}")
def random_multigraph(request):
    n, m, seed = request.param
    edges, g = multigraph(n, m, seed)
    return n, edges, g


def arrow(direction, lo, hi):
    step = f"-[:K*{lo}..{hi}]-"
    return {"->": step + ">", "<-": "<" + step, "-": step}[direction]


@pytest.mark.parametrize("direction", ["->", "-", "<-"])
@pytest.mark.parametrize("lo,hi", RANGES)
def test_hop_ranges_give_every_trail(random_multigraph, direction, lo, hi):
    n, edges, g = random_multigraph
    adj = adjacency(edges, n, direction)
    walks = {s: trails(adj, s, lo, hi) for s in range(n)}
    step = arrow(direction, lo, hi)
    want = {
        f"MATCH (a:N){step}(b) RETURN a.id, count(*)":
            sorted((s, len(t)) for s, t in walks.items() if t),
        f"MATCH (a:N){step}(b) RETURN count(*)": [(sum(len(t) for t in walks.values()),)],
        f"MATCH (a:N){step}(b) RETURN a.id, count(DISTINCT b)":
            sorted((s, len({b for b, _ in t})) for s, t in walks.items() if t),
        f"MATCH (a:N){step}(b) RETURN b.id, count(DISTINCT a)":
            sorted(collections.Counter(b for s, t in walks.items() for b in {b for b, _ in t}).items()),
        f"MATCH (a:N){step}(b) RETURN count(DISTINCT b)":
            [(len({b for t in walks.values() for b, _ in t}),)],
    }
    for s in range(min(n, 3)):
        want[f"MATCH p = (a:N {{id: {s}}}){step}(b) RETURN b.id, length(p)"] = sorted(walks[s])
        want[f"MATCH (a:N {{id: {s}}}){step}(b) RETURN DISTINCT b.id"] = sorted({(b,) for b, _ in walks[s]})
    for query, rows in want.items():
        for setting, kwargs in SETTINGS:
            assert values(g.cypher(query, **kwargs)) == rows, (setting, query)


# ---- a condition on a connection between two bound nodes --------------------------------------------

def typed_multigraph(n, m, seed):
    """Connections of two types with self-loops and parallel connections, made one by one."""
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice("KL")) for _ in range(m)]
    edges += [(0, 0, "K"), (1, 2, "K"), (1, 2, "K"), (2, 1, "L")]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
    for s, t, k in edges:
        g.cypher(f"MATCH (a:N {{id: $s}}), (b:N {{id: $t}}) CREATE (a)-[:{k}]->(b)", params={"s": s, "t": t})
    return edges, g


def joined(edges, u, v, direction, typ):
    """Whether a connection of `typ` (any when empty) joins u to v the way `direction` points."""
    ok = [(s, t) for s, t, k in edges if not typ or k == typ]
    return ((u, v) in ok and direction in ("->", "-")) or ((v, u) in ok and direction in ("<-", "-"))


def step(direction, typ):
    inner = f"[:{typ}]" if typ else "[]"
    return {"->": f"-{inner}->", "<-": f"<-{inner}-", "-": f"-{inner}-"}[direction]


@pytest.fixture(scope="module")
def typed_graph():
    return 9, *typed_multigraph(9, 30, 21)


@pytest.mark.parametrize("setting,kwargs", SETTINGS[:2], ids=[s for s, _ in SETTINGS[:2]])
@pytest.mark.parametrize("direction", ["->", "<-", "-"])
@pytest.mark.parametrize("typ", ["", "K", "L", "Missing"])
def test_bound_pair_condition_equals_adjacency(typed_graph, setting, kwargs, direction, typ):
    n, edges, g = typed_graph
    s = step(direction, typ)
    pairs = [(a, b) for a in range(n) for b in range(n)]
    follows = [(a, b) for a, b, k in edges if k == "K"]
    want = {
        f"MATCH (a:N), (b:N) WHERE (a){s}(b) RETURN a.id, b.id":
            sorted(p for p in pairs if joined(edges, *p, direction, typ)),
        f"MATCH (a:N), (b:N) WHERE EXISTS {{ (b){s}(a) }} RETURN a.id, b.id":
            sorted((a, b) for a, b in pairs if joined(edges, b, a, direction, typ)),
        f"MATCH (a:N)-[:K]->(b:N) WHERE NOT (b){s}(a) RETURN count(*)":
            [(sum(not joined(edges, b, a, direction, typ) for a, b in follows),)],
        f"MATCH (a:N)-[:K]->(b:N) WHERE NOT (b){s}(a) RETURN a.id, b.id":
            sorted((a, b) for a, b in follows if not joined(edges, b, a, direction, typ)),
        f"MATCH (a:N) WHERE (a){s}(a) RETURN a.id": [(a,) for a in range(n) if joined(edges, a, a, direction, typ)],
    }
    for query, rows in want.items():
        assert values(g.cypher(query, **kwargs)) == rows, query


@pytest.mark.parametrize("setting,kwargs", SETTINGS[:2], ids=[s for s, _ in SETTINGS[:2]])
def test_bound_pair_condition_with_a_null_end(typed_graph, setting, kwargs):
    # An end left null by OPTIONAL MATCH is joined to nothing.
    n, edges, g = typed_graph
    first_l = {}
    for a, b, k in edges:
        if k == "L" and b > a:
            first_l.setdefault(a, set()).add(b)
    base = "MATCH (a:N) OPTIONAL MATCH (a)-[:L]->(b:N) WHERE b.id > a.id WITH DISTINCT a, b "
    ends = [(a, b) for a in range(n) for b in sorted(first_l.get(a, {None}))]
    assert any(b is None for _, b in ends)
    kept = sorted(((a, b) for a, b in ends if b is not None and joined(edges, b, a, "-", "K")), key=str)
    dropped = sorted(((a, b) for a, b in ends if b is None or not joined(edges, b, a, "-", "K")), key=str)
    def rows(query):
        return sorted((tuple(r.values()) for r in g.cypher(base + query, **kwargs).to_list()), key=str)

    assert rows("WHERE (b)-[:K]-(a) RETURN a.id, b.id") == kept
    assert rows("WHERE NOT (b)-[:K]-(a) RETURN a.id, b.id") == dropped
