"""Cypher writes from Python: CREATE, MERGE, SET, REMOVE, DELETE, their
counters, the indexes they keep current, the automatic vacuum, and what a
failing statement leaves behind."""

import pandas as pd
import pytest

import ombrix

ZERO = {"nodes_created": 0, "relationships_created": 0, "properties_set": 0, "nodes_deleted": 0,
        "relationships_deleted": 0, "properties_removed": 0}


def stats(**changed):
    return {**ZERO, **changed}


def rows(g, q, **kw):
    return g.cypher(q, **kw).to_list()


def people():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "name": ["Ann", "Bob", "Cid", "Dan"],
                              "age": [30, 30, 41, 52]}), "Person", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 1, 2, 3], "t": [2, 3, 3, 3]}), "KNOWS", "Person", "s", "Person", "t")
    return g


def test_unwind_create_counts_and_reads_back():
    g = ombrix.KnowledgeGraph()
    view = g.cypher("UNWIND range(1, 100) AS i CREATE (:N {v: i})")
    assert view.stats == stats(nodes_created=100)
    assert view.columns == [] and view.to_list() == []
    assert g.last_mutation_stats == stats(nodes_created=100)
    assert rows(g, "MATCH (n:N) RETURN count(n) AS c, sum(n.v) AS s") == [{"c": 100, "s": 5050}]
    # Each created node has an id of its own, found again through the id index.
    ids = [r["id"] for r in rows(g, "MATCH (n:N) RETURN n.id AS id")]
    assert len(set(ids)) == 100
    assert rows(g, "MATCH (n:N {id: $i}) RETURN n.v AS v", params={"i": ids[41]}) == [{"v": 42}]


def test_create_returns_the_stored_node_and_relationship():
    g = ombrix.KnowledgeGraph()
    got = rows(g, "CREATE (a:Person {name: 'Ann', age: 3})-[r:KNOWS {since: 2020}]->(b:Person {name: 'Bob'}) "
                  "RETURN a.name AS a, a.age AS age, type(r) AS t, r.since AS since, b.title AS b")
    assert got == [{"a": "Ann", "age": 3, "t": "KNOWS", "since": 2020, "b": "Bob"}]
    assert rows(g, "MATCH (x)-[:KNOWS]->(y) RETURN x.name AS x, y.name AS y") == [{"x": "Ann", "y": "Bob"}]


@pytest.mark.parametrize("on_match", [False, True])
def test_merge_twice_creates_once_and_applies_its_branch(on_match):
    g = ombrix.KnowledgeGraph()
    q = ("MERGE (n:Field {name: 'Troll'}) ON CREATE SET n.created = 2025, n.state = 'new' "
         "ON MATCH SET n.updated = 2026, n.state = 'seen'")
    first = g.cypher(q)
    assert first.stats == stats(nodes_created=1, properties_set=2)
    if on_match:
        second = g.cypher(q)
        assert second.stats == stats(properties_set=2)
    got = rows(g, "MATCH (n:Field) RETURN n.created AS c, n.updated AS u, n.state AS s")
    expected = {"c": 2025, "u": 2026 if on_match else None, "s": "seen" if on_match else "new"}
    assert got == [expected]


def test_merge_over_repeated_keys_creates_each_once():
    g = ombrix.KnowledgeGraph()
    assert g.cypher("UNWIND ['a', 'a', 'b', 'a'] AS k MERGE (:K {code: k})").stats == stats(nodes_created=2)
    assert sorted(r["c"] for r in rows(g, "MATCH (n:K) RETURN n.code AS c")) == ["a", "b"]


@pytest.mark.parametrize("key", ["{id: 7}", "{id: 7, name: 'x'}", "{code: 5}", "{code: 5, name: 'x'}"])
def test_merge_finds_what_create_made(key):
    g = ombrix.KnowledgeGraph()
    assert g.cypher(f"CREATE (:K {key})").stats["nodes_created"] == 1
    assert g.cypher(f"MERGE (n:K {key})").stats == ZERO
    assert rows(g, "MATCH (n:K) RETURN count(*) AS c") == [{"c": 1}]


def test_stored_id_and_type_properties_read_back():
    g = ombrix.KnowledgeGraph()
    g.cypher("CREATE (:K {id: 7, name: 'x', type: 'reactor'})")
    assert rows(g, "MATCH (n:K) RETURN n.id AS id, n.name AS name, n.type AS t, labels(n) AS l") == [
        {"id": 7, "name": "x", "t": "reactor", "l": ["K"]}]
    assert rows(g, "MATCH (n:K {id: 7, type: 'reactor'}) RETURN n.name AS n") == [{"n": "x"}]
    assert g.cypher("MERGE (n:K {type: 'reactor'})").stats == ZERO
    # Without a stored one, the type name is the node type.
    g.cypher("CREATE (:K {id: 8})")
    assert rows(g, "MATCH (n:K {id: 8}) RETURN n.type AS t") == [{"t": "K"}]


def test_create_after_deletions_keeps_ids_unique():
    g = ombrix.KnowledgeGraph()
    g.cypher("UNWIND range(1, 5) AS i CREATE (:N {v: i})")
    g.cypher("MATCH (n:N) WHERE n.v <= 3 DELETE n")
    g.cypher("UNWIND range(6, 9) AS i CREATE (:N {v: i})")
    got = rows(g, "MATCH (n:N) RETURN n.id AS id, n.v AS v")
    assert sorted(r["v"] for r in got) == [4, 5, 6, 7, 8, 9]
    assert len({r["id"] for r in got}) == 6
    for r in got:
        assert rows(g, "MATCH (n:N {id: $i}) RETURN n.v AS v", params={"i": r["id"]}) == [{"v": r["v"]}]


def test_create_with_an_id_that_exists_is_refused():
    g = ombrix.KnowledgeGraph()
    g.cypher("CREATE (:K {id: 7})")
    with pytest.raises(ombrix.CypherExecutionError, match="id 7 already exists"):
        g.cypher("CREATE (:K {id: 7})")
    assert rows(g, "MATCH (n:K) RETURN count(*) AS c") == [{"c": 1}]


def test_edge_merge_compares_relationship_properties():
    g = people()
    q = "MATCH (a:Person {name: 'Ann'}), (b:Person {name: 'Dan'}) MERGE (a)-[r:LIKES {since: $s}]->(b)"
    assert g.cypher(q, params={"s": 2020}).stats == stats(relationships_created=1)
    assert g.cypher(q, params={"s": 2020}).stats == ZERO
    assert g.cypher(q, params={"s": 2021}).stats == stats(relationships_created=1)
    got = rows(g, "MATCH (:Person {name: 'Ann'})-[r:LIKES]->(:Person {name: 'Dan'}) RETURN r.since AS s")
    assert sorted(r["s"] for r in got) == [2020, 2021]


@pytest.mark.parametrize("columnar", [False, True])
@pytest.mark.parametrize("index", [None, "create_index", "create_range_index"])
def test_set_and_remove_keep_indexed_lookups_current(index, columnar):
    g = people()
    if columnar:
        g.enable_columnar()
    if index:
        getattr(g, index)("Person", "age")
    assert g.cypher("MATCH (n:Person {name: 'Ann'}) SET n.age = 31").stats == stats(properties_set=1)
    ages = lambda v: sorted(r["n"] for r in rows(g, f"MATCH (n:Person) WHERE n.age = {v} RETURN n.name AS n"))
    assert ages(31) == ["Ann"]
    assert ages(30) == ["Bob"]
    assert [r["n"] for r in rows(g, "MATCH (n:Person {age: 31}) RETURN n.name AS n")] == ["Ann"]
    assert [r["n"] for r in rows(g, "MATCH (n:Person) WHERE n.age > 30 AND n.age < 40 RETURN n.name AS n")] == [
        "Ann"]
    assert g.cypher("MATCH (n:Person {name: 'Ann'}) REMOVE n.age, n.missing").stats == stats(properties_removed=1)
    assert ages(31) == []
    assert rows(g, "MATCH (n:Person {name: 'Ann'}) RETURN n.age AS a") == [{"a": None}]


def test_set_name_changes_the_title_and_remove_leaves_it():
    g = people()
    g.cypher("MATCH (n:Person {name: 'Ann'}) SET n.name = 'Anna'")
    assert rows(g, "MATCH (n:Person {id: 1}) RETURN n.title AS t, n.name AS n") == [{"t": "Anna", "n": "Anna"}]
    g.cypher("MATCH (n:Person {id: 1}) REMOVE n.name")
    assert rows(g, "MATCH (n:Person {id: 1}) RETURN n.title AS t") == [{"t": "Anna"}]


@pytest.mark.parametrize("query, deleted", [
    # Ann: two outgoing; Cid: a self-loop and two incoming; shared Ann->Cid counted once.
    ("MATCH (n:Person) WHERE n.name IN ['Ann', 'Cid'] DETACH DELETE n", 4),
    ("MATCH (n:Person {name: 'Cid'}) DETACH DELETE n", 3),
    ("MATCH (n:Person {name: 'Dan'}) DETACH DELETE n", 0),
    ("MATCH (n:Person) DETACH DELETE n", 4),
])
def test_detach_delete_counts_each_relationship_once(query, deleted):
    g = people()
    before = {(r["a"], r["b"]) for r in rows(g, "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b")}
    view = g.cypher(query)
    gone = {r["n"] for r in rows(people(), query.replace("DETACH DELETE n", "RETURN n.name AS n"))}
    assert view.stats == stats(nodes_deleted=len(gone), relationships_deleted=deleted)
    left = {(r["a"], r["b"]) for r in rows(g, "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b")}
    assert left == {(a, b) for a, b in before if a not in gone and b not in gone}
    assert len(before) - len(left) == deleted


def test_delete_of_relationships_bound_on_several_rows_counts_once():
    g = people()
    view = g.cypher("MATCH (a:Person)-[r:KNOWS]->(b:Person), (c:Person) DELETE r")
    assert view.stats == stats(relationships_deleted=4)


def test_refused_delete_changes_nothing():
    g = people()
    with pytest.raises(ombrix.CypherExecutionError) as info:
        g.cypher("MATCH (n:Person) DELETE n")
    assert "because it still has relationships. Use DETACH DELETE" in str(info.value)
    assert g.shape == (4, 4)
    assert g.last_mutation_stats is None


def test_failed_statement_keeps_earlier_changes_and_the_previous_stats():
    g = ombrix.KnowledgeGraph()
    g.cypher("CREATE (:A)")
    with pytest.raises(ombrix.CypherExecutionError, match="Cannot SET node id"):
        g.cypher("CREATE (n:B {v: 1}) SET n.id = 5")
    assert rows(g, "MATCH (n:B) RETURN n.v AS v") == [{"v": 1}]
    assert g.last_mutation_stats == stats(nodes_created=1)


def test_writes_refused_on_a_read_only_graph():
    g = people()
    g.read_only(True)
    with pytest.raises(ombrix.CypherExecutionError, match="read-only mode"):
        g.cypher("MATCH (n:Person) SET n.x = 1")
    assert rows(g, "MATCH (n:Person) WHERE n.x IS NOT NULL RETURN n") == []


def test_auto_vacuum_after_delete_keeps_every_answer():
    n = 400
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"p{i}" for i in range(n)], "g": [i % 7 for i in range(n)]}),
                "P", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": range(n - 1), "t": range(1, n)}), "NEXT", "P", "s", "P", "t")
    g.create_index("P", "g")
    g.set_auto_vacuum(0.2)
    reads = ["MATCH (p:P) RETURN p.g AS g, count(*) AS c ORDER BY g",
             "MATCH (a:P)-[:NEXT]->(b:P) WHERE a.g = 3 RETURN a.id AS a, b.id AS b ORDER BY a",
             "MATCH (p:P {g: 5}) RETURN p.name AS name ORDER BY name",
             "MATCH (p:P {id: 399}) RETURN p.name AS name"]
    g.cypher("MATCH (p:P) WHERE p.id % 3 = 0 DETACH DELETE p")
    assert g.graph_info()["node_tombstones"] == 0  # vacuumed
    after = [rows(g, q) for q in reads]
    ref = ombrix.KnowledgeGraph()
    keep = [i for i in range(n) if i % 3]
    ref.add_nodes(pd.DataFrame({"id": keep, "name": [f"p{i}" for i in keep], "g": [i % 7 for i in keep]}),
                  "P", "id", node_title_field="name")
    pairs = [(i, i + 1) for i in range(n - 1) if i % 3 and (i + 1) % 3]
    ref.add_connections(pd.DataFrame(pairs, columns=["s", "t"]), "NEXT", "P", "s", "P", "t")
    assert after == [rows(ref, q) for q in reads]
    assert g.shape == ref.shape


def test_below_the_vacuum_threshold_slots_stay_vacant():
    g = ombrix.KnowledgeGraph()
    g.cypher("UNWIND range(1, 300) AS i CREATE (:N {v: i})")
    g.set_auto_vacuum(0.5)
    g.cypher("MATCH (n:N) WHERE n.v <= 120 DELETE n")
    assert g.graph_info()["node_tombstones"] == 120
