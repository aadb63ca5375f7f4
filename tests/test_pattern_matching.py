"""The pattern matcher against graph libraries: single hops against the
networkx edge list, hop ranges against trails and networkx distances."""

import networkx as nx
import numpy as np
import pytest

_ombrix_testing = pytest.importorskip("_ombrix_testing")
match_nodes = _ombrix_testing.match_nodes


@pytest.fixture(scope="module")
def karate():
    g = nx.karate_club_graph()
    return g.number_of_nodes(), [(u, v, "K") for u, v in g.edges()]


@pytest.fixture(scope="module")
def random_digraph():
    # Cycles, self-loops and parallel connections included.
    rng = np.random.default_rng(7)
    n = 30
    pairs = [(int(s), int(t)) for s, t in rng.integers(0, n, size=(90, 2))]
    pairs += [(3, 3), (5, 6), (5, 6)]
    return n, pairs


def test_single_hop_pairs_are_the_edge_list(karate):
    n, edges = karate
    got = match_nodes(n, edges, "(a:P)-[:K]->(b:P)")
    assert sorted(got) == sorted((u, v) for u, v, _ in edges)
    both = match_nodes(n, edges, "(a:P)-[:K]-(b:P)")
    assert sorted(both) == sorted([(u, v) for u, v, _ in edges] + [(v, u) for u, v, _ in edges])
    assert match_nodes(n, edges, "(a:P)-[:Other]->(b:P)") == []


def trail_pairs(pairs, low, high):
    """(start, end) of every trail (a walk that takes no connection twice;
    nodes may repeat) of low..high connections, each list entry one connection."""
    out = {}
    for i, (s, t) in enumerate(pairs):
        out.setdefault(s, []).append((t, i))
    found = set()

    def walk(start, node, used):
        if low <= len(used) <= high:
            found.add((start, node))
        if len(used) == high:
            return
        for t, i in out.get(node, []):
            if i not in used:
                walk(start, t, used | {i})

    for start in {x for p in pairs for x in p}:
        walk(start, start, frozenset())
    return found


@pytest.mark.parametrize("paths", [True, False])
@pytest.mark.parametrize("low,high", [(1, 1), (2, 2), (3, 3), (1, 3), (2, 3), (0, 2)])
def test_hop_ranges_walk_trails_or_breadth_first_distances(random_digraph, paths, low, high):
    """Both forms end every trail of low..high connections, the start too
    when a trail returns to it; the form without paths reports each end
    once per start node. (The expectation was once the powers of the
    adjacency matrix, walks that could take one connection twice.)"""
    n, pairs = random_digraph
    got = match_nodes(n, [(s, t, "K") for s, t in pairs], f"(a:P)-[:K*{low}..{high}]->(b:P)", paths=paths)
    expected = trail_pairs(pairs, low, high) | ({(v, v) for v in range(n)} if low == 0 else set())
    if not paths:
        assert len(got) == len(expected)
    assert set(got) == expected


def test_result_limit(karate):
    n, edges = karate
    assert len(match_nodes(n, edges, "(a:P)-[:K]->(b:P)", max_results=1)) == 1
    assert len(match_nodes(n, edges, "(a:P)", max_results=5)) == 5


@pytest.mark.parametrize(
    "text,message",
    [
        ("(a)-->(b)", "Syntax error: expected '[', but found '-'. Check your pattern syntax."),
        ("(a) (b)", "Syntax error: unexpected '(' after the end of the pattern. Check your pattern syntax."),
        # A signed number is a value; a minus before anything else is not.
        ("(a {x: -})", "Expected value, got Dash"),
    ],
)
def test_pattern_errors_reach_python(text, message):
    with pytest.raises(ValueError) as info:
        match_nodes(1, [], text)
    assert str(info.value) == message
