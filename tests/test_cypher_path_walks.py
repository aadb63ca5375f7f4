"""Each relationship at most once per path, and the two forms of a hop range.

Within one path pattern a relationship is bound at most once, in fixed-length
and variable-length parts alike (nodes may repeat): a walk never goes out
and back over one connection. The reachability form, which the planner picks
when only the end nodes matter (count(DISTINCT b), RETURN DISTINCT b), never
reports the start node and reports each node once, at its smallest hop
count. Hop counts and reach are checked against networkx breadth-first
search on small random undirected graphs."""

import collections

import networkx as nx
import pandas as pd
import pytest

import ombrix

SETTINGS = [("default", {}), ("off", {"disable_optimizer": True})]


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
    ([(0, 1), (1, 2), (2, 0)], "MATCH (a:N {id: 0})-[:K*3..3]-(b) RETURN b.id", [(0,)]),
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
# (query, rows of the reachability form the planner picks, rows of the path
# form that runs without the optimiser): the start is never an end of the
# former, even over the cycle; the latter closes the cycle back to it.
ONLY_ENDS_MATTER = [
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN count(DISTINCT b)", [(2,)], [(3,)]),
    ("MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN DISTINCT b.id", [(1,), (2,)], [(0,), (1,), (2,)]),
    ("MATCH (a:N)-[:K*1..3]-(b) RETURN a.id, count(DISTINCT b)", [(0, 2), (1, 2), (2, 2)],
     [(0, 3), (1, 3), (2, 3)]),
    ("MATCH (a:N {id: 0})-[:K*2..3]-(b) RETURN DISTINCT b.id", [], [(0,), (1,), (2,)]),
]


@pytest.mark.parametrize("query,reach,paths", ONLY_ENDS_MATTER)
def test_reachability_form_never_reports_the_start(query, reach, paths):
    g = graph_of(TRIANGLE, range(3))
    assert values(g.cypher(query)) == reach
    assert values(g.cypher(query, disabled_passes=["mark_fast_var_length_paths"])) == paths
    assert values(g.cypher(query, disable_optimizer=True)) == paths


def test_a_with_that_passes_rows_on_keeps_the_walk_form():
    # The form follows what the query reads, whether or not the optimiser
    # folds the pass-through WITH away.
    g = graph_of(TRIANGLE, range(3))
    direct = "MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN count(DISTINCT b)"
    through = "MATCH (a:N {id: 0})-[:K*1..3]-(b) WITH a, b RETURN count(DISTINCT b)"
    assert values(g.cypher(direct)) == [(2,)]
    for kwargs in ({}, {"disabled_passes": ["fold_pass_through_with"]}):
        assert values(g.cypher(through, **kwargs)) == [(2,)], kwargs


def test_the_path_form_may_return_to_the_start_the_reachability_form_not():
    # The two forms differ only in the start node; WHERE b <> a makes them agree.
    g = graph_of([(0, 1), (1, 2), (2, 0)], range(3))
    path_form = values(g.cypher("MATCH p = (a:N {id: 0})-[:K*1..3]-(b) RETURN DISTINCT b.id, length(p) > 0"))
    assert (0, True) in path_form
    reach = values(g.cypher("MATCH (a:N {id: 0})-[:K*1..3]-(b) RETURN DISTINCT b.id"))
    agreed = values(g.cypher("MATCH p = (a:N {id: 0})-[:K*1..3]-(b) WHERE b <> a RETURN DISTINCT b.id"))
    assert reach == agreed == [(1,), (2,)]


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


def distinct_ends(ng, source, hi, setting):
    """How many distinct ends count(DISTINCT b) sees over *1..hi. Without the
    optimiser the path form walks, which also ends at the source over a
    cycle of distinct connections: in a simple graph one of length 3, a
    triangle through the source."""
    n = len(within(ng, source, 1, hi))
    if setting == "off" and hi >= 3 and nx.triangles(ng, source) > 0:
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
