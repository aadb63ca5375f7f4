"""Walks in a graph whose connections all pass a step's type test (an
untyped step, or a graph holding one connection type) take the peers from
the node's lists without reading the connection records. The answers, and
the order of returned rows, must be those of the same walk in a graph where
the test has to read every record, and must follow every change that brings
in another connection type.
"""
import pandas as pd
import pytest

import ombrix
from test_cypher_counted_walks import steps

NODES = 400


def follows():
    """i -> i+1, i -> 5i+2, a loop on 0 and a pair both ways."""
    pairs = {(i, (i + 1) % NODES) for i in range(NODES)} | {(i, (5 * i + 2) % NODES) for i in range(0, NODES, 2)}
    return sorted(pairs | {(0, 0), (20, 21), (21, 20)})


def build(extra_type=False, lists=False, storage=None):
    """FOLLOWS over the persons; with extra_type also one OTHER connection
    between two tags, which no person walk reaches but which makes every
    typed step test the records; with lists the graph keeps its per-type
    FOLLOWS lists both ways (a shortest path builds them)."""
    g = ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(NODES), "name": [f"p{i}" for i in range(NODES)]}), "Person", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["t1", "t2"]}), "Tag", "id", "name")
    pairs = follows()
    g.add_connections(pd.DataFrame({"a": [a for a, _ in pairs], "b": [b for _, b in pairs]}),
                      "FOLLOWS", "Person", "a", "Person", "b")
    if extra_type:
        g.add_connections(pd.DataFrame({"a": [1], "b": [2]}), "OTHER", "Tag", "a", "Tag", "b")
    if lists:
        g.cypher("MATCH p = shortestPath((a:Person {id: 0})-[:FOLLOWS*]-(b:Person {id: 7})) RETURN length(p)")
    return g


def walks(pairs, starts, direction, hops):
    """Paths of `hops` steps from each start that take no connection twice
    (a pattern binds each relationship once; nodes may repeat)."""
    adj = {}
    for k, (a, b) in enumerate(pairs):
        if direction in ("out", "both"):
            adj.setdefault(a, []).append((b, k))
        if direction in ("in", "both"):
            adj.setdefault(b, []).append((a, k))
    frontier = [(s, frozenset()) for s in starts]
    for _ in range(hops):
        frontier = [(p, used | {k}) for n, used in frontier for p, k in adj.get(n, []) if k not in used]
    return len(frontier)


STARTS = [0, 20, 21, 7, 399, 20]
ARROWS = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}


def count_text(rel, direction, hops):
    left, right = ARROWS[direction]
    step = f"{left}[{rel}]{right}"
    path = "(a:Person {id: s})" + "".join(f"{step}(n{k})" for k in range(hops))
    return f"UNWIND $ids AS s MATCH {path} RETURN count(*) AS c"


def count(g, text):
    return g.cypher(text, params={"ids": STARTS})["rows"][0]["c"]


@pytest.mark.parametrize("rel", [":FOLLOWS", "", ":FOLLOWS|OTHER", ":FOLLOWS|NONE"])
@pytest.mark.parametrize("direction", ["out", "in", "both"])
@pytest.mark.parametrize("hops", [1, 2, 3])
def test_counts_match_the_walk_with_and_without_reading_records(rel, direction, hops):
    expected = walks(follows(), STARTS, direction, hops)
    graphs = (build(), build(extra_type=True), build(lists=True), build(extra_type=True, lists=True),
              build(storage="mapped"), build(extra_type=True, lists=True, storage="mapped"))
    for g in graphs:
        text = count_text(rel, direction, hops)
        assert count(g, text) == expected, text
        assert count(g, text) == expected, text  # the second walk may read kept lists


@pytest.mark.parametrize("query", [
    "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->(b) RETURN s, b.id AS b",
    "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->(b) RETURN b.id AS b, count(*) AS c",
    "UNWIND $ids AS s MATCH (a:Person {id: s})<-[:FOLLOWS]-(b)-[:FOLLOWS]->(c) RETURN c.id AS c, count(*) AS n",
    "UNWIND $ids AS s MATCH (a:Person {id: s})-[]-(b:Person) RETURN b.id AS b, count(*) AS c",
    "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN b.id AS b, count(c) AS c",
    "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->(b:Tag) RETURN b.id AS b, count(*) AS c",
    "MATCH (a:Person)-[:FOLLOWS]->(b) WHERE a.id IN $ids RETURN a.id AS a, b.id AS b",
])
def test_rows_come_in_the_order_of_the_record_walk(query):
    plain, tested = build(), build(extra_type=True)
    rows = plain.cypher(query, params={"ids": STARTS})["rows"]
    assert rows == tested.cypher(query, params={"ids": STARTS})["rows"]
    assert len(rows) > 0 or ":Tag" in query


def add_likes(g):
    g.add_connections(pd.DataFrame({"a": [0, 20, 20], "b": [5, 6, 7]}), "LIKES", "Person", "a", "Person", "b")


def create_likes(g):
    g.cypher("MATCH (a:Person {id: 0}), (b:Person {id: 5}) CREATE (a)-[:LIKES]->(b)")
    g.cypher("MATCH (a:Person {id: 20}), (b:Person) WHERE b.id IN [6, 7] CREATE (a)-[:LIKES]->(b)")


def delete_one_then_create_likes(g):
    g.cypher("MATCH (:Person {id: 0})-[r:FOLLOWS]->(:Person {id: 1}) DELETE r")
    create_likes(g)


def delete_person_then_add_likes(g):
    g.cypher("MATCH (p:Person {id: 399}) DETACH DELETE p")
    add_likes(g)


def test_a_subgraph_copy_that_gains_a_type_by_create_keeps_its_old_type():
    # The copy knows its connection types only from its records.
    sub = build().select("Person").to_subgraph()
    assert count(sub, count_text(":FOLLOWS", "out", 2)) == walks(follows(), STARTS, "out", 2)
    create_likes(sub)
    for rel, pairs in ((":FOLLOWS", follows()), (":LIKES", [(0, 5), (20, 6), (20, 7)])):
        for direction in ("out", "both"):
            assert count(sub, count_text(rel, direction, 1)) == walks(pairs, STARTS, direction, 1), (rel, direction)


@pytest.mark.parametrize("change, removed_pairs, removed_node", [
    (add_likes, [], None),
    (create_likes, [], None),
    (delete_one_then_create_likes, [(0, 1)], None),
    (delete_person_then_add_likes, [], 399),
])
def test_a_second_connection_type_turns_the_record_free_walk_off(change, removed_pairs, removed_node):
    g = build()
    for direction in ("out", "both"):
        count(g, count_text(":FOLLOWS", direction, 2))  # walked before the change
    change(g)
    pairs = [p for p in follows() if p not in removed_pairs and removed_node not in p]
    likes = [(0, 5), (20, 6), (20, 7)]
    starts = [s for s in STARTS if s != removed_node]
    for direction in ("out", "in", "both"):
        for hops in (1, 2):
            typed = g.cypher(count_text(":FOLLOWS", direction, hops), params={"ids": starts})["rows"][0]["c"]
            assert typed == walks(pairs, starts, direction, hops), (direction, hops)
            untyped = g.cypher(count_text("", direction, hops), params={"ids": starts})["rows"][0]["c"]
            assert untyped == walks(pairs + likes, starts, direction, hops), (direction, hops)
