"""The six embedding store methods with their exact errors, and the writers'
place in the graph's change history: a transaction begun before them
conflicts, read-only mode refuses them, and a failed call changes nothing."""

import pandas as pd  # imported before ombrix
import pytest

import ombrix

CONFLICT = "Invalid argument: Transaction conflict: graph was modified since begin(). Retry the transaction."


def graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"], "summary": ["s1", "s2", None]}),
                "Doc", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [7], "name": ["p"]}), "Person", "id", node_title_field="name")
    g.set_embeddings("Doc", "summary", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    return g


SOURCE = ("Source column '{}' not found on any 'Doc' node. set_embeddings() expects the text column name "
          "(e.g. 'summary'), not the embedding store name.")

SET_CASES = [
    # (args, expected result or (exception, message))
    (("Doc", "summary", {1: [1, 2, 3], 2: [1, 2, 3, 4]}),
     (ValueError, "Inconsistent embedding dimensions: expected 3 but got 4")),
    (("Doc", "summary_emb", {1: [1.0]}), (ValueError, SOURCE.format("summary_emb"))),
    (("Ghost", "summary", {1: [1.0]}), (ValueError, "Node type 'Ghost' does not exist in the graph")),
    (("Doc", "summary", {1: "abc"}), (TypeError, "argument 'embeddings'")),
    (("Doc", "summary", [1]), (TypeError, "argument 'embeddings'")),
    (("Doc", "summary", {}), {"embeddings_stored": 0, "dimension": 0, "skipped": 0}),
    (("Doc", "summary", {98: [1.0], 99: "not a vector"}), {"embeddings_stored": 0, "dimension": 0, "skipped": 2}),
]


@pytest.mark.parametrize("args, expected", SET_CASES)
def test_set_embeddings_cases_leave_the_old_store_unless_they_store(args, expected):
    g = graph()
    before = g.embeddings("Doc", "summary")
    if isinstance(expected, dict):
        assert g.set_embeddings(*args) == expected
    else:
        with pytest.raises(expected[0]) as info:
            g.set_embeddings(*args)
        assert expected[1] in str(info.value)
    assert g.embeddings("Doc", "summary") == before


def test_set_embeddings_replaces_the_store_whole_and_counts_nodes_once():
    g = graph()
    # A float id finds the node of the same integer id.
    assert g.set_embeddings("Doc", "summary", {1.0: [6.0], 3: [7.0]}, metric="euclidean") == {
        "embeddings_stored": 2, "dimension": 1, "skipped": 0}
    assert g.embeddings("Doc", "summary") == {1: [6.0], 3: [7.0]}
    assert g.embedding("Doc", "summary", 2) is None
    # The built-in fields need no stored property.
    assert g.set_embeddings("Doc", "title", {1: [1.0]})["embeddings_stored"] == 1


def test_readers():
    g = graph()
    assert g.embedding("Doc", "summary", 1) == [1.0, 0.0]
    for args in [("Ghost", "summary", 1), ("Doc", "summary", 42), ("Doc", "nope", 1), ("Doc", "summary", 3)]:
        assert g.embedding(*args) is None
    assert g.embeddings("Doc", "nope") == {}
    assert g.embeddings("summary") == {}  # no selection
    g.add_nodes(pd.DataFrame({"id": [7], "name": ["p"], "summary": ["x"]}), "Person", "id", node_title_field="name")
    g.set_embeddings("Person", "summary", {7: [0.5, 0.5]})
    both = g.select("Doc").union(g.select("Person"))
    assert both.embeddings("summary") == {1: [1.0, 0.0], 2: [0.0, 1.0], 7: [0.5, 0.5]}
    listing = sorted(g.list_embeddings(), key=lambda d: d["node_type"])
    assert listing == [
        {"node_type": "Doc", "text_column": "summary", "dimension": 2, "count": 2, "metric": "cosine"},
        {"node_type": "Person", "text_column": "summary", "dimension": 2, "count": 1, "metric": "cosine"},
    ]
    assert g.remove_embeddings("Person", "summary") is None
    assert g.remove_embeddings("Nobody", "summary") is None
    assert [d["node_type"] for d in g.list_embeddings()] == ["Doc"]


def test_embedding_diagnostics():
    g = graph()
    g.set_embeddings("Doc", "id", {1: [1.0]})
    rows = g.embedding_diagnostics()
    by_key = {(r["node_type"], r["text_column"]): r for r in rows}
    assert by_key[("Doc", "summary")] == {
        "node_type": "Doc", "text_column": "summary", "embedding_key": "summary_emb", "nodes_with_property": 2,
        "nodes_embedded": 2, "status": "embedded", "dimension": 2, "metric": "cosine"}
    assert by_key[("Doc", "id")]["nodes_with_property"] == 3 and by_key[("Doc", "id")]["status"] == "embedded"
    assert rows == sorted(rows, key=lambda r: (r["node_type"].encode(), r["text_column"].encode()))
    with pytest.raises(ValueError) as info:
        g.embedding_diagnostics("Ghost")
    assert str(info.value) == "Node type 'Ghost' does not exist in the graph"


WRITERS = [
    ("set_embeddings", lambda g: g.set_embeddings("Doc", "summary", {1: [2.0, 2.0]})),
    ("remove_embeddings", lambda g: g.remove_embeddings("Doc", "summary")),
]


@pytest.mark.parametrize("name, write", WRITERS, ids=[w[0] for w in WRITERS])
def test_an_older_transaction_conflicts_with_a_store_write(name, write):
    g = graph()
    tx = g.begin()
    tx.cypher("CREATE (:Doc {id: 50})")
    write(g)
    with pytest.raises(ombrix.ArgumentError) as info:
        tx.commit()
    assert str(info.value) == CONFLICT
    assert g.cypher("MATCH (d:Doc {id: 50}) RETURN count(*) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("name, write", WRITERS, ids=[w[0] for w in WRITERS])
def test_read_only_mode_refuses_the_writers(name, write):
    g = graph()
    g.read_only(True)
    with pytest.raises(ombrix.ArgumentError, match=f"{name}: the graph is in read-only mode"):
        write(g)
    assert g.embedding("Doc", "summary", 1) == [1.0, 0.0]


def test_set_embeddings_takes_room_only_for_keys_that_name_a_node():
    """Most keys naming no node (a vector file for a larger graph): the store
    holds and reserves rows for the matched nodes only, in the dict's order."""
    t = pytest.importorskip("_ombrix_testing")
    g = t.maintain_new_graph()
    g.add_nodes(pd.DataFrame({"id": range(10), "summary": ["s"] * 10}), "Doc", "id")
    vectors = {k: [float(k), 1.0, 2.0, 3.0] for k in range(100_000, 90_000, -1)}
    vectors.update({k: [float(k), 0.0, 0.0, 0.0] for k in (9, 3, 5)})
    assert g.set_embeddings("Doc", "summary", vectors) == {"embeddings_stored": 3, "dimension": 4, "skipped": 10_000}
    assert g.embeddings("Doc", "summary") == {9: [9.0, 0, 0, 0], 3: [3.0, 0, 0, 0], 5: [5.0, 0, 0, 0]}
    assert list(g.embeddings("Doc", "summary")) == [9, 3, 5]
    assert t.embedding_rows_reserved(g, "Doc", "summary") < 100
