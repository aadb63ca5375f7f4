"""The pattern matcher against graph libraries: single hops against the
networkx edge list, hop ranges against powers of the adjacency matrix."""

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


def adjacency(n, pairs):
    a = np.zeros((n, n), dtype=np.int64)
    for s, t in pairs:
        a[s, t] = 1
    return a


@pytest.mark.parametrize("paths", [True, False])
@pytest.mark.parametrize("low,high", [(1, 1), (2, 2), (3, 3), (1, 3), (2, 3), (0, 2)])
def test_hop_range_targets_are_the_matrix_powers(random_digraph, paths, low, high):
    n, pairs = random_digraph
    a = adjacency(n, pairs)
    reach = np.zeros((n, n), dtype=np.int64)
    power = np.eye(n, dtype=np.int64)
    for hops in range(0, high + 1):
        if hops >= low:
            reach += power
        power = np.minimum(power @ a, 1)
    expected = {(int(s), int(t)) for s, t in zip(*np.nonzero(reach))}
    got = match_nodes(n, [(s, t, "K") for s, t in pairs], f"(a:P)-[:K*{low}..{high}]->(b:P)", paths=paths)
    assert set(got) == expected
    if not paths:
        # The form without paths reports each target once per start node.
        assert len(got) == len(expected)


def test_result_limit(karate):
    n, edges = karate
    assert len(match_nodes(n, edges, "(a:P)-[:K]->(b:P)", max_results=1)) == 1
    assert len(match_nodes(n, edges, "(a:P)", max_results=5)) == 5


@pytest.mark.parametrize(
    "text,message",
    [
        ("(a)-->(b)", "Syntax error: expected '[', but found '-'. Check your pattern syntax."),
        ("(a) (b)", "Syntax error: unexpected '(' after the end of the pattern. Check your pattern syntax."),
        ("(a {x: -1})", "Expected value, got Dash"),
    ],
)
def test_pattern_errors_reach_python(text, message):
    with pytest.raises(ValueError) as info:
        match_nodes(1, [], text)
    assert str(info.value) == message
