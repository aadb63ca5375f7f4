"""Patterns anchored on node ids answer through the type's id index, which
is built on the first query and kept: the answers must not depend on
whether the index was there already, nor go stale when nodes come and go.

Each case runs its queries on a fresh graph (the first query builds the
index), again on the same graph (the kept index answers) and on a graph
whose indexes were built ahead with build_id_indices(); all three must
agree with the answers computed here from the graph's own data.
"""
import random

import pandas as pd
import pytest

import ombrix

PEOPLE = 200


def follows():
    """Two FOLLOWS out of every person: i -> i+1 and i -> 3i+2 (mod PEOPLE)."""
    pairs = {(i, (i + 1) % PEOPLE) for i in range(PEOPLE)} | {(i, (3 * i + 2) % PEOPLE) for i in range(PEOPLE)}
    return sorted((a, b) for a, b in pairs if a != b)


def fill(g):
    g.add_nodes(pd.DataFrame({"id": range(PEOPLE), "name": [f"p{i}" for i in range(PEOPLE)]}),
                "Person", "id", "name")
    g.add_nodes(pd.DataFrame({"id": ["Q1", "Q2", "x7"], "name": ["one", "two", "seven"]}),
                "Tag", "id", "name", column_types={"id": "string"})
    pairs = follows()
    g.add_connections(pd.DataFrame({"src": [a for a, _ in pairs], "dst": [b for _, b in pairs]}),
                      "FOLLOWS", "Person", "src", "Person", "dst")
    g.add_connections(pd.DataFrame({"src": ["Q1", "Q1", "x7"], "dst": [0, 1, 2]}),
                      "TAGS", "Tag", "src", "Person", "dst")
    return g


def degree(pairs):
    out = {}
    for a, _ in pairs:
        out[a] = out.get(a, 0) + 1
    return out


HOP_COUNT = "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->(b) RETURN count(*) AS n"
HOP2_COUNT = "UNWIND $ids AS s MATCH (a:Person {id: s})-[:FOLLOWS]->()-[:FOLLOWS]->(c) RETURN count(*) AS n"
ROWS = "UNWIND $ids AS s MATCH (a:Person {id: s}) RETURN a.id AS id"
TAG_ROWS = "UNWIND $ids AS s MATCH (t:Tag {id: s})-[:TAGS]->(p) RETURN t.id AS tag, p.id AS p ORDER BY tag, p"

# (name, ids): many rows (a query of 64 or more rows once built a table of
# its own) and a few, repeated ids, ids of other kinds and missing ones.
# An integral float names the integer id and a text names no integer id
# (the id lookup's conversions).
CASES = [
    ("many", [(i * 37) % PEOPLE for i in range(150)]),
    ("few", [3, 150, 199]),
    ("repeated", [5, 5, 5, 9, 5, 9]),
    ("mixed-kinds", [5, 7.0, 7.5, "5", -1, 10**12, None, 12]),
    ("missing", [PEOPLE + 1, PEOPLE + 2]),
    ("empty", []),
]


def expected(ids, pairs=None, alive=None):
    pairs = follows() if pairs is None else pairs
    alive = set(range(PEOPLE)) if alive is None else alive
    found = [int(x) for x in ids
             if isinstance(x, (int, float)) and not isinstance(x, bool) and float(x).is_integer() and int(x) in alive]
    deg = degree(pairs)
    return {
        HOP_COUNT: [[sum(deg.get(a, 0) for a in found)]],
        HOP2_COUNT: [[sum(deg.get(b, 0) for a in found for x, b in pairs if x == a)]],
        ROWS: [[a] for a in found],
    }


def answers(g, ids, queries):
    out = {}
    for q in queries:
        r = g.cypher(q, params={"ids": ids})
        out[q] = [[row[c] for c in r["columns"]] for row in r["rows"]]
    return out


@pytest.fixture(scope="module")
def graphs():
    cold = fill(ombrix.KnowledgeGraph())
    ahead = fill(ombrix.KnowledgeGraph())
    ahead.build_id_indices()
    return cold, ahead


@pytest.mark.parametrize("name,ids", CASES, ids=[c[0] for c in CASES])
def test_anchored_ids_answer_the_same_cold_kept_and_prebuilt(graphs, name, ids):
    cold, ahead = graphs
    want = expected(ids)
    for g in (cold, cold, ahead):
        assert answers(g, ids, want) == want


def test_text_ids_anchor_their_own_type():
    g = fill(ombrix.KnowledgeGraph())
    ids = ["Q1", "x7", "Q1", "nope", 1]
    want = [["Q1", 0], ["Q1", 0], ["Q1", 1], ["Q1", 1], ["x7", 2]]
    assert answers(g, ids, [TAG_ROWS])[TAG_ROWS] == want
    assert answers(g, ids, [TAG_ROWS])[TAG_ROWS] == want


def test_the_kept_index_follows_additions_creations_and_deletions():
    g = fill(ombrix.KnowledgeGraph())
    ids = [5, 200, 201, 300, 7]
    assert answers(g, ids, expected(ids)) == expected(ids)  # builds and keeps the index

    g.add_nodes(pd.DataFrame({"id": [200, 201], "name": ["n200", "n201"]}), "Person", "id", "name")
    g.add_connections(pd.DataFrame({"src": [200, 200, 201], "dst": [5, 6, 7]}),
                      "FOLLOWS", "Person", "src", "Person", "dst")
    g.cypher("CREATE (:Person {id: 300, name: 'n300'})")
    g.cypher("MATCH (a:Person {id: 300}), (b:Person {id: 8}) CREATE (a)-[:FOLLOWS]->(b)")
    g.cypher("MATCH (n:Person {id: 7}) DETACH DELETE n")

    pairs = [(a, b) for a, b in follows() if 7 not in (a, b)] + [(200, 5), (200, 6), (300, 8)]
    alive = (set(range(PEOPLE)) - {7}) | {200, 201, 300}
    want = expected(ids, pairs, alive)
    assert answers(g, ids, want) == want
    assert answers(g, ids, [ROWS])[ROWS] == [[5], [200], [201], [300]]


def test_a_rolled_back_creation_leaves_no_id_behind():
    g = fill(ombrix.KnowledgeGraph())
    assert answers(g, [400, 3], [ROWS])[ROWS] == [[3]]
    tx = g.begin()
    tx.cypher("CREATE (:Person {id: 400, name: 'n400'})")
    r = tx.cypher(ROWS, params={"ids": [400, 3]})
    assert [row["id"] for row in r["rows"]] == [400, 3]
    tx.rollback()
    assert answers(g, [400, 3], [ROWS])[ROWS] == [[3]]


@pytest.mark.parametrize("form", ["disk", "disk-saved-and-loaded", "memory-saved-and-loaded"])
def test_anchored_ids_on_disk_and_loaded_graphs(tmp_path, form):
    if form == "disk":
        g = fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    elif form == "disk-saved-and-loaded":
        d = fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
        d.save(str(tmp_path / "saved"))
        g = ombrix.load(str(tmp_path / "saved"))
    else:
        fill(ombrix.KnowledgeGraph()).save(str(tmp_path / "g.obq"))
        g = ombrix.load(str(tmp_path / "g.obq"))
    for _, ids in CASES:
        want = expected(ids)
        assert answers(g, ids, want) == want


@pytest.mark.parametrize("anchor", ["5", "5.0"])
def test_an_untyped_id_anchor_gives_the_rows_its_fused_count_counts(anchor):
    # The count of an untyped anchored hop is answered by the planner from
    # the id index; the rows of the same pattern must find the same node.
    g = fill(ombrix.KnowledgeGraph())
    rows = g.cypher(f"MATCH ({{id: {anchor}}})-[:FOLLOWS]->(b) RETURN b.id AS b ORDER BY b").to_list()
    count = g.cypher(f"MATCH ({{id: {anchor}}})-[:FOLLOWS]->(b) RETURN count(b) AS n").to_list()
    want = sorted(b for a, b in follows() if a == 5)
    assert [r["b"] for r in rows] == want
    assert count == [{"n": len(want)}]


# Id shapes, loaded in batches with a query between them (the index the first
# one builds is kept and extended by the next batch): the index holds ids
# that lie close together, in any order, as an array by id and ids far apart
# as a map, and a later batch can turn the one into the other.
ID_SHAPES = [
    ("from-zero", [list(range(300))]),
    ("offset-descending", [list(range(10**6 + 299, 10**6 - 1, -1))]),
    ("every-third", [list(range(0, 900, 3))]),
    ("far-apart", [[i * 7_919_000 for i in range(300)]]),
    ("extremes", [[0, 2**32 - 1, 1, 2**32 - 2]]),
    ("close-then-far", [list(range(200)), [10**9 + i for i in range(50)]]),
    ("then-below", [list(range(10**6, 10**6 + 200)), list(range(100))]),
    ("then-interleaved", [list(range(0, 400, 2)), list(range(1, 400, 2))]),
    ("shuffled", [random.Random(7).sample(range(5000), 5000)]),
]


@pytest.mark.parametrize("storage", [None, "mapped"])
@pytest.mark.parametrize("name,batches", ID_SHAPES, ids=[s[0] for s in ID_SHAPES])
def test_ids_of_every_spread_find_their_nodes_and_connections(name, batches, storage):
    g = ombrix.KnowledgeGraph(storage=storage)
    present, pairs = [], []
    for batch in batches:
        g.add_nodes(pd.DataFrame({"id": batch, "name": [f"n{i}" for i in batch]}), "P", "id", "name")
        present += batch
        # Each id's connection to the one loaded after it in the batch.
        step = list(zip(batch, batch[1:]))
        g.add_connections(pd.DataFrame({"s": [a for a, _ in step], "t": [b for _, b in step]}),
                          "NEXT", "P", "s", "P", "t")
        pairs += step
        probes = present + [max(present) + 1, min(present) + 1, 2 + max(present) // 2, -1]
        have = set(present)
        rows = g.cypher("UNWIND $ids AS s MATCH (a:P {id: s}) RETURN a.id AS id, a.title AS t",
                        params={"ids": probes}).to_list()
        assert rows == [{"id": i, "t": f"n{i}"} for i in probes if i in have]
    got = g.cypher("MATCH (a:P)-[:NEXT]->(b:P) RETURN a.id AS a, b.id AS b").to_list()
    assert sorted((r["a"], r["b"]) for r in got) == sorted(pairs)
