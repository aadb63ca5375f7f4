"""Counted walks from a few start nodes: after enough walks the steps read
per-type connection lists instead of the connection records, part-way
through a query as well. The counts must be the same either way, and the
lists must follow every change to the connections.
"""
import pandas as pd
import pytest

import ombrix

NODES = 3000  # a few starts stay far below the share that walks every node at once


def edges():
    """R: i -> i+1, i -> 7i+3, a loop on 0 and a pair both ways; S: i -> 2i."""
    r = {(i, (i + 1) % NODES) for i in range(NODES)} | {(i, (7 * i + 3) % NODES) for i in range(0, NODES, 3)}
    r |= {(0, 0), (10, 11), (11, 10)}
    s = {(i, (2 * i) % NODES) for i in range(NODES) if (2 * i) % NODES != i}
    return sorted(r), sorted(s)


def build(r, s):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(NODES), "name": [f"n{i}" for i in range(NODES)],
                              "v": [i % 7 for i in range(NODES)]}), "N", "id", "name")
    for name, pairs in (("R", r), ("S", s)):
        g.add_connections(pd.DataFrame({"a": [x for x, _ in pairs], "b": [y for _, y in pairs]}),
                          name, "N", "a", "N", "b")
    return g


def steps(pairs, direction):
    out = {}
    for a, b in pairs:
        if direction in ("out", "both"):
            out.setdefault(a, []).append(b)
        if direction in ("in", "both"):
            out.setdefault(b, []).append(a)
    return out


def walks(starts, *hops, last_ok=lambda n: True):
    """The number of paths from the starts along the hops, (pairs, direction)
    each, that take each connection at most once (a connection is its list
    and its pair; an undirected hop walks a self-loop both ways)."""
    tables = []
    for pairs, direction in hops:
        t = {}
        for a, b in pairs:
            if direction in ("out", "both"):
                t.setdefault(a, []).append((b, (id(pairs), a, b)))
            if direction in ("in", "both"):
                t.setdefault(b, []).append((a, (id(pairs), a, b)))
        tables.append(t)

    def count(node, k, used):
        if k == len(tables):
            return 1 if last_ok(node) else 0
        return sum(count(peer, k + 1, used | {c}) for peer, c in tables[k].get(node, []) if c not in used)

    return sum(count(s, 0, frozenset()) for s in starts)


STARTS = [0, 10, 11, 500, 2999, 10]
ANCHOR = "UNWIND $ids AS s MATCH (a:N {id: s})"


def queries(r, s):
    return [
        (ANCHOR + "-[:R]->(b) RETURN count(*) AS n", walks(STARTS, (r, "out"))),
        (ANCHOR + "-[:R]->(b)-[:R]->(c) RETURN count(*) AS n", walks(STARTS, (r, "out"), (r, "out"))),
        (ANCHOR + "-[:R]-(b)-[:S]->(c) RETURN count(*) AS n", walks(STARTS, (r, "both"), (s, "out"))),
        (ANCHOR + "<-[:S]-(b)-[:R]->(c:N) RETURN count(*) AS n", walks(STARTS, (s, "in"), (r, "out"))),
        (ANCHOR + "-[:R]->(b)-[:R]->(c) WHERE c.v > 3 RETURN count(*) AS n",
         walks(STARTS, (r, "out"), (r, "out"), last_ok=lambda n: n % 7 > 3)),
        (ANCHOR + "-[:R]->(b)-[:R]->(c {v: 2}) RETURN count(*) AS n",
         walks(STARTS, (r, "out"), (r, "out"), last_ok=lambda n: n % 7 == 2)),
    ]


def counts(g, qs):
    return [g.cypher(q, params={"ids": STARTS})["rows"][0]["n"] for q, _ in qs]


def test_counts_agree_before_during_and_after_the_lists_are_built_and_after_changes():
    r, s = edges()
    g = build(r, s)
    qs = queries(r, s)
    want = [n for _, n in qs]
    for _ in range(20):  # the first rounds walk records, later ones the lists
        assert counts(g, qs) == want

    # New connections and a removed node: the kept lists must not answer.
    add = [(0, 1500), (500, 501), (2999, 10)]
    g.add_connections(pd.DataFrame({"a": [x for x, _ in add], "b": [y for _, y in add]}), "R", "N", "a", "N", "b")
    g.cypher("MATCH (n:N {id: 11}) DETACH DELETE n")
    r2 = sorted({p for p in r + add if 11 not in p})
    s2 = [p for p in s if 11 not in p]
    qs2 = queries(r2, s2)
    for _ in range(20):
        assert counts(g, qs2) == [n for _, n in qs2]


def test_a_grouped_walk_keeps_its_group_order():
    r, s = edges()
    g = build(r, s)
    q = ANCHOR + "-[:R]->(b)-[:R]->(c) RETURN b.id AS b, count(*) AS n"
    first = g.cypher(q, params={"ids": STARTS}).to_list()
    for _ in range(40):
        assert g.cypher(q, params={"ids": STARTS}).to_list() == first
    by_b = {}
    out = steps(r, "out")
    for a in STARTS:
        for b in out.get(a, []):
            # A self-loop taken first cannot be taken again as the second step.
            by_b[b] = by_b.get(b, 0) + len(out.get(b, [])) - (1 if a == b else 0)
    assert sorted((row["b"], row["n"]) for row in first) == sorted((b, n) for b, n in by_b.items() if n)


def hop_range_queries():
    """Hop ranges kept in their path form (one row per trail) and in
    the distinct form, both directions, a typed end; the grouped rows in the
    row-by-row order."""
    return [
        ANCHOR + "-[:R*1..3]->(b) RETURN count(*) AS n",
        ANCHOR + "-[:R*2..3]-(b:N) RETURN count(*) AS n",
        ANCHOR + "<-[:S*1..2]-(b) RETURN count(b) AS n",
        ANCHOR + "-[:R*1..2]->(b)-[:S]->(c) RETURN count(*) AS n",
        ANCHOR + "-[:R*1..3]->(b) RETURN b.id AS b, count(*) AS n ORDER BY b",
        ANCHOR + "-[:R*1..3]->(b) RETURN a.id AS a, count(DISTINCT b) AS n ORDER BY a",
        ANCHOR + "-[:S*1..3]-(b) RETURN b.id AS b, count(DISTINCT a) AS n ORDER BY b",
        # Any connection type: the nodes' own lists.
        ANCHOR + "-[*1..3]->(b) RETURN count(*) AS n",
        ANCHOR + "-[*2..3]-(b) RETURN b.id AS b, count(*) AS n",
    ]


def test_hop_ranges_count_as_row_by_row_before_and_after_the_lists_and_after_changes():
    r, s = edges()
    g = build(r, s)
    qs = hop_range_queries()

    def agree():
        want = [g.cypher(q, params={"ids": STARTS}, streaming=False).to_list() for q in qs]
        for _ in range(12):  # the first rounds walk records, later ones the lists
            assert [g.cypher(q, params={"ids": STARTS}).to_list() for q in qs] == want

    agree()
    add = [(0, 1500), (1500, 0), (2999, 2999)]
    g.add_connections(pd.DataFrame({"a": [x for x, _ in add], "b": [y for _, y in add]}), "R", "N", "a", "N", "b")
    g.cypher("MATCH (n:N {id: 500}) DETACH DELETE n")
    agree()


BIG = 120_000  # node bound above 64 x the starts: the starts walk one by one
STARTS_BIG = 1_500


@pytest.fixture(scope="module")
def many_starts():
    """Type S holds the first STARTS_BIG nodes, P the rest; R: i -> 3i+1 and
    i -> i+7 (mod BIG), a loop on 0; v = i mod 5."""
    g = ombrix.KnowledgeGraph()
    ids = list(range(BIG))
    g.add_nodes(pd.DataFrame({"id": ids[:STARTS_BIG], "v": [i % 5 for i in ids[:STARTS_BIG]]}), "S", "id")
    g.add_nodes(pd.DataFrame({"id": ids[STARTS_BIG:], "v": [i % 5 for i in ids[STARTS_BIG:]]}), "P", "id")
    pairs = sorted({(i, (3 * i + 1) % BIG) for i in ids} | {(i, (i + 7) % BIG) for i in ids} | {(0, 0)})
    for a, a_ok in (("S", lambda x: x < STARTS_BIG), ("P", lambda x: x >= STARTS_BIG)):
        for b, b_ok in (("S", lambda x: x < STARTS_BIG), ("P", lambda x: x >= STARTS_BIG)):
            part = [(x, y) for x, y in pairs if a_ok(x) and b_ok(y)]
            g.add_connections(pd.DataFrame({"a": [x for x, _ in part], "b": [y for _, y in part]}),
                              "R", a, "a", b, "b")
    return g


@pytest.mark.parametrize("query", [
    "MATCH (a:S)-[:R]->(b)-[:R]->(c) RETURN count(*) AS n",
    "MATCH (a:S)-[:R]->(b)-[:R]->(c) WHERE c.v > 2 RETURN count(*) AS n",
    "MATCH (a:S)-[:R]-(b)<-[:R]-(c:P) RETURN count(*) AS n",
    "MATCH (a:S)-[:R*1..3]->(b) RETURN count(*) AS n",
    "MATCH (a:S)-[:R*1..3]->(b) WITH a, count(DISTINCT b) AS n RETURN sum(n) AS n, count(*) AS starts",
    "MATCH (a:S)-[:R*1..2]-(b) RETURN a.v AS v, count(DISTINCT b) AS n ORDER BY v",
])
def test_many_starts_count_as_row_by_row(many_starts, query):
    assert many_starts.cypher(query).to_list() == many_starts.cypher(query, streaming=False).to_list()


def test_many_starts_fail_as_row_by_row(many_starts):
    # Every start reaches the condition, whose evaluation fails.
    query = "MATCH (a:S)-[:R]->(b)-[:R]->(c) WHERE c.v > 0 AND range(1, c.v, 0) = [] RETURN count(*) AS n"
    outcomes = []
    for streaming in (True, False):
        with pytest.raises(Exception) as caught:
            many_starts.cypher(query, streaming=streaming)
        outcomes.append((type(caught.value).__name__, str(caught.value)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_counts_of_a_start_property_count_the_starts_that_hold_one(storage):
    # Every start has an id, only every third one a w: count(a.id) counts
    # every way in, count(a.w) only those from a start with a w, whether
    # the two are asked together or alone.
    r, s = edges()
    g = ombrix.KnowledgeGraph(storage="mapped") if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(NODES), "name": [f"n{i}" for i in range(NODES)]}), "N", "id", "name")
    g.add_nodes(pd.DataFrame({"id": range(0, NODES, 3), "w": [i % 5 for i in range(0, NODES, 3)]}), "N", "id",
                conflict_handling="update")
    g.add_connections(pd.DataFrame({"a": [x for x, _ in r], "b": [y for _, y in r]}), "R", "N", "a", "N", "b")
    into = {}
    for a, b in r:
        n, m = into.get(b, (0, 0))
        into[b] = (n + 1, m + (a % 3 == 0))
    both = "MATCH (a:N)-[:R]->(b:N) RETURN b.id AS b, count(a.id) AS n, count(a.w) AS m ORDER BY n DESC, b LIMIT 40"
    ids = "MATCH (a:N)-[:R]->(b:N) RETURN b.id AS b, count(a.id) AS n ORDER BY n DESC, b LIMIT 40"
    ws = "MATCH (a:N)-[:R]->(b:N) RETURN b.id AS b, count(a.w) AS m ORDER BY m DESC, b LIMIT 40"
    want_both = sorted(([b, n, m] for b, (n, m) in into.items()), key=lambda t: (-t[1], t[0]))[:40]
    want_ws = sorted(([b, m] for b, (n, m) in into.items() if m), key=lambda t: (-t[1], t[0]))[:40]
    for text, want in ((both, want_both), (ids, [[b, n] for b, n, _ in want_both]), (ws, want_ws)):
        for kwargs in ({}, {"streaming": False}, {"disable_optimizer": True}):
            assert [list(row.values()) for row in g.cypher(text, **kwargs)] == want, (text, kwargs)
