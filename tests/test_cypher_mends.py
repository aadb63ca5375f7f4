"""Cypher answers that used to be wrong without any error: write queries that
returned rows without a RETURN, sort and group keys whose errors turned into
Null, two columns under one name, Python parameters that vanished, DELETE r, n
refused, toString(null) stored as the word "null", number literals beyond
the Float64 range read as infinity, and an untyped id anchor that kept the
node of only one type when several types hold that id.

Each table row names the wrong answer the query used to give (`was`) beside
the right one, so a regression shows which old fault came back."""

import datetime
import math
import re

import pandas as pd
import pytest

import ombrix

STORAGE = [None, "mapped"]


def make_graph(storage):
    return ombrix.KnowledgeGraph() if storage is None else ombrix.KnowledgeGraph(storage=storage)


@pytest.fixture(params=STORAGE, ids=["memory", "mapped"])
def storage(request):
    return request.param


@pytest.fixture
def people(storage):
    g = make_graph(storage)
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", "Cid"], "v": [3, 1, 2]}),
                "P", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 1, 2], "t": [2, 3, 3]}), "R", "P", "s", "P", "t")
    return g


def rows(g, q, **kw):
    return g.cypher(q, **kw).to_list()


def count(g, label):
    return rows(g, f"MATCH (n:{label}) RETURN count(n) AS c")[0]["c"]


# ---- a write query answers with rows only when it has a RETURN -------------------------------------------

NO_RETURN = [
    # (query, stats that must show the change, columns it used to return)
    ("CREATE (a:Q) WITH a CREATE (b:Q)", {"nodes_created": 2}, ["a"]),
    ("UNWIND [1, 2] AS x WITH x CREATE (:Q {v: x})", {"nodes_created": 2}, ["x"]),
    ("MATCH (n:P) WITH n SET n.seen = true", {"properties_set": 3}, ["n"]),
    ("MATCH (n:P {name: 'Cid'}) WITH n, n.v AS v DETACH DELETE n", {"nodes_deleted": 1, "relationships_deleted": 2},
     ["n", "v"]),
]


@pytest.mark.parametrize("query, changed, was_columns", NO_RETURN)
def test_write_query_without_return_gives_no_rows(people, query, changed, was_columns):
    view = people.cypher(query)
    assert view.columns == [] and view.columns != was_columns
    assert len(view) == 0 and view.to_list() == []
    for key, n in changed.items():
        assert view.stats[key] == n
    assert people.last_mutation_stats == view.stats


def test_write_query_without_return_gives_an_empty_frame(people):
    df = people.cypher("CREATE (a:Q) WITH a CREATE (b:Q)", to_df=True)
    assert isinstance(df, pd.DataFrame)
    assert df.empty and list(df.columns) == []
    assert count(people, "Q") == 2


WITH_RETURN = [
    ("CREATE (n:Q {v: 1}) RETURN n.v AS v ORDER BY v LIMIT 1", [{"v": 1}]),
    ("CREATE (n:Q {v: 1}) WITH n RETURN n.v AS v SKIP 0", [{"v": 1}]),
    ("UNWIND [2, 1] AS x CREATE (n:Q {v: x}) RETURN n.v AS v ORDER BY v", [{"v": 1}, {"v": 2}]),
    ("MATCH (n:P) SET n.w = n.v RETURN count(*) AS c", [{"c": 3}]),
]


@pytest.mark.parametrize("query, want", WITH_RETURN)
def test_write_query_with_return_keeps_its_rows(people, query, want):
    assert rows(people, query) == want


# ---- errors in ORDER BY and grouping keys fail the query ----------------------------------------------

KEY_ERRORS = [
    # (query, what it used to answer)
    ("UNWIND [2, 1] AS v RETURN v ORDER BY nosuchfn(v)", [{"v": 2}, {"v": 1}]),
    ("UNWIND [2, 1] AS v WITH v ORDER BY nosuchfn(v) RETURN v", [{"v": 2}, {"v": 1}]),
    ("UNWIND [2, 1] AS v RETURN v ORDER BY v, nosuchfn(v) LIMIT 1", [{"v": 1}]),
    ("UNWIND [2, 1] AS v RETURN nosuchfn(v) AS k, count(*) AS c", [{"k": None, "c": 2}]),
    ("UNWIND [2, 1] AS v RETURN nosuchfn(v) AS k, collect(v) AS c", [{"k": None, "c": [2, 1]}]),
    ("UNWIND [2, 1] AS v WITH nosuchfn(v) AS k, count(*) AS c RETURN k, c", [{"k": None, "c": 2}]),
    # the bounded top-k over the groups
    ("UNWIND [2, 1, 3] AS v RETURN v, count(*) AS c ORDER BY nosuchfn(v) LIMIT 2",
     [{"v": 2, "c": 1}, {"v": 1, "c": 1}]),
    # groups of a MATCH, counted without building its rows
    ("MATCH (n:P)-[:R]->(m) RETURN nosuchfn(n.v) AS k, count(*) AS c", [{"k": None, "c": 3}]),
    ("MATCH (n:P) RETURN nosuchfn(n.v) AS k, count(*) AS c", [{"k": None, "c": 3}]),
    ("MATCH (n:P) RETURN n.name AS name ORDER BY nosuchfn(n.v) LIMIT 2", [{"name": "Ann"}, {"name": "Bob"}]),
]


@pytest.mark.parametrize("streaming", [True, False], ids=["streaming", "clause-by-clause"])
@pytest.mark.parametrize("query, was", KEY_ERRORS)
def test_key_errors_fail_the_query(people, query, was, streaming):
    with pytest.raises(ombrix.CypherExecutionError, match="nosuchfn"):
        people.cypher(query, streaming=streaming).to_list()


def test_key_errors_fail_a_write_query(people):
    with pytest.raises(ombrix.CypherExecutionError, match="nosuchfn"):
        people.cypher("MATCH (n:P) SET n.seen = 1 RETURN n.name AS name ORDER BY nosuchfn(n.v)")


NULL_KEYS = [
    # keys that are Null without an error still sort and group as Null
    ("UNWIND [2, null, 1] AS v RETURN v ORDER BY v", [{"v": 1}, {"v": 2}, {"v": None}]),
    ("UNWIND [2, null, 1] AS v RETURN v ORDER BY v DESC LIMIT 2", [{"v": None}, {"v": 2}]),
    ("UNWIND [1, null, null] AS v RETURN v AS k, count(*) AS c", [{"k": 1, "c": 1}, {"k": None, "c": 2}]),
    ("MATCH (n:P) RETURN n.missing AS k, count(*) AS c", [{"k": None, "c": 3}]),
    ("MATCH (n:P) RETURN n.name AS name ORDER BY n.missing, n.v", [{"name": "Bob"}, {"name": "Cid"},
                                                                    {"name": "Ann"}]),
    ("UNWIND [3, 1, 2] AS v RETURN v, count(*) AS c ORDER BY toInteger('x'), v LIMIT 2",
     [{"v": 1, "c": 1}, {"v": 2, "c": 1}]),
]


@pytest.mark.parametrize("streaming", [True, False], ids=["streaming", "clause-by-clause"])
@pytest.mark.parametrize("query, want", NULL_KEYS)
def test_null_keys_stay_null(people, query, want, streaming):
    assert rows(people, query, streaming=streaming) == want


# ---- two output columns with one name are refused ---------------------------------------------------

REPEATED_NAMES = [
    # (query, the repeated name, the columns it used to give)
    ("RETURN 1 AS x, 2 AS x", "x", ["x", "x"]),
    ("UNWIND [1] AS v RETURN v, v", "v", ["v", "v"]),
    ("UNWIND [1] AS v RETURN v AS w, v + 1 AS w", "w", ["w", "w"]),
    ("MATCH (n:P) RETURN n.v, n.v AS `n.v`", "n.v", ["n.v", "n.v"]),
    ("MATCH (n:P) RETURN n.name AS x, count(*) AS x", "x", ["x", "x"]),
    ("UNWIND [1] AS v WITH v AS a, v AS a RETURN a", "a", ["a"]),
    ("CREATE (n:Q) RETURN n.v AS x, n.id AS x", "x", ["x", "x"]),
]


@pytest.mark.parametrize("query, name, was", REPEATED_NAMES)
def test_repeated_column_names_are_refused(people, query, name, was):
    with pytest.raises(ombrix.CypherSyntaxError, match=f"more than one column named '{name}'"):
        people.cypher(query)
    assert count(people, "Q") == 0  # refused before anything ran


@pytest.mark.parametrize("query, want", [
    ("RETURN 1 AS x, 2 AS y", [{"x": 1, "y": 2}]),
    ("UNWIND [1] AS v RETURN v AS w, v", [{"w": 1, "v": 1}]),
    ("UNWIND [1] AS v WITH v AS a, v AS b RETURN a, b AS v", [{"a": 1, "v": 1}]),
])
def test_distinct_column_names_are_kept(people, query, want):
    assert rows(people, query) == want


# ---- Python parameters are converted, never dropped -------------------------------------------------

def self_containing_list():
    xs = []
    xs.append(xs)
    return xs


PARAM_VALUES = [
    # (parameter, what RETURN $p gives, what it used to give)
    ({"a": 1, "b": "x"}, {"a": 1, "b": "x"}, None),
    ({"b": {"c": 2.5, "d": None}, "a": True}, {"a": True, "b": {"c": 2.5, "d": None}}, None),
    ({}, {}, None),
    # Lists come back as lists (they used to come back as their text).
    ({"l": [1, "a"]}, {"l": [1, "a"]}, {"l": '[1, "a"]'}),
    ([[1, 2], {"a": 1}], [[1, 2], {"a": 1}], "[[1, 2], {a: 1}]"),
    ([{"b": 1, "a": 'say "hi"'}], [{"a": 'say "hi"', "b": 1}], '[{a: "say \\"hi\\"", b: 1}]'),
    ([None, True, 2.5, "a", []], [None, True, 2.5, "a", []], '[null, 1, 2.5, "a", []]'),
    ({"m": [{"k": [3]}]}, {"m": [{"k": [3]}]}, {"m": "[{k: [3]}]"}),
    # Integers in a list stay exact and booleans stay booleans (the text read them as doubles).
    ([0, -5, 2**53, -2**53, 2**53 + 1, True, 10**17], [0, -5, 2**53, -2**53, 2**53 + 1, True, 10**17],
     "[0, -5, 9007199254740992, -9007199254740992, 9007199254740992, 1, 100000000000000000]"),
]


@pytest.mark.parametrize("param, want, was", PARAM_VALUES)
def test_parameter_values_come_back(people, param, want, was):
    got = rows(people, "RETURN $p AS p", params={"p": param})[0]["p"]
    assert got == want and got != was
    assert repr(got) == repr(want)  # True stays True, not 1; keys in byte order


def test_parameter_values_in_a_transaction(people):
    tx = people.begin()
    assert tx.cypher("RETURN $p AS p", params={"p": {"a": [1, [2]]}}).to_list() == [{"p": {"a": [1, [2]]}}]
    tx.rollback()


BAD_PARAMS = [
    # (parameter, a fragment of the message); each used to become Null
    ((1, 2), "type 'tuple'"),
    (object(), "type 'object'"),
    (datetime.date(2024, 1, 1), "type 'date'"),
    ({1, 2}, "type 'set'"),
    (10 ** 400, "integer beyond the Float64 range"),
    ("\ud800", "not valid UTF-8"),
    ({1: 2}, "dict key of type 'int'"),
    ({"a": {"b": (1,)}}, "type 'tuple' at p['a']['b']"),
    ([1, (2,)], "type 'tuple' at p[1]"),
    ([1, {"k": object()}], "type 'object' at p[1]['k']"),
    (self_containing_list(), "nested more than 256 levels deep"),
]


@pytest.mark.parametrize("param, fragment", BAD_PARAMS)
def test_unrepresentable_parameters_raise(people, param, fragment):
    with pytest.raises(TypeError, match=r"Cypher parameter 'p' .*" + re.escape(fragment)):
        people.cypher("CREATE (:Q {v: 1}) RETURN $p AS p", params={"p": param})
    assert count(people, "Q") == 0  # refused before anything ran


def test_parameters_changed_while_converting(people):
    # Conversions may run Python code that changes the containers being read.
    xs, d = [], {}

    class ClearsList:
        def __float__(self):
            xs.clear()
            return 1.5

    class GrowsDict:
        def __index__(self):
            d["late"] = 1
            return 7

    xs.extend([ClearsList(), "gone"])
    d["a"] = GrowsDict()
    got = rows(people, "RETURN $xs AS xs, $d AS d", params={"xs": xs, "d": d})
    assert got == [{"xs": [1.5], "d": {"a": 7}}]


@pytest.mark.parametrize("names, want", [
    (["Ann", "Cid"], ["Ann", "Cid"]),
    ([3, 2.0], ["Ann", "Cid"]),
    ([], []),
])
def test_in_list_parameter_still_matches(people, names, want):
    q = "MATCH (n:P) WHERE n.name IN $xs OR n.v IN $xs RETURN n.name AS name ORDER BY name"
    assert [r["name"] for r in rows(people, q, params={"xs": names})] == want


def test_filter_values_keep_the_old_conversion(people):
    # Fluent filters go through the id conversion, which still never raises.
    assert people.select("P").where({"name": (1, 2)}).ids() == []


# ---- DELETE r, n removes the node when the clause names all of its relationships -------------------

@pytest.fixture
def star(storage):
    """A with R to B and C, D alone, L with a loop."""
    g = make_graph(storage)
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4, 5], "name": ["A", "B", "C", "D", "L"]}), "N", "id",
                node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 1, 5], "t": [2, 3, 5]}), "R", "N", "s", "N", "t")
    return g


def names(g):
    return sorted(r["name"] for r in rows(g, "MATCH (n:N) RETURN n.name AS name"))


DELETES = [
    # (query, nodes left, stats)
    ("MATCH (n:N {name: 'A'})-[r]->() DELETE r, n", ["B", "C", "D", "L"],
     {"nodes_deleted": 1, "relationships_deleted": 2}),
    ("MATCH (n:N {name: 'A'})-[r]->() DELETE n, r", ["B", "C", "D", "L"],
     {"nodes_deleted": 1, "relationships_deleted": 2}),
    ("MATCH (n:N {name: 'L'})-[r]->(n) DELETE r, n", ["A", "B", "C", "D"],
     {"nodes_deleted": 1, "relationships_deleted": 1}),
    ("MATCH (n:N {name: 'A'})-[r]->(m) DELETE r, n, m", ["D", "L"],
     {"nodes_deleted": 3, "relationships_deleted": 2}),
]


@pytest.mark.parametrize("query, left, changed", DELETES)
def test_delete_relationships_and_their_node(star, query, left, changed):
    # This used to fail with "Cannot delete node 'A' because it still has relationships".
    view = star.cypher(query)
    assert names(star) == left
    for key, n in changed.items():
        assert view.stats[key] == n
    assert rows(star, "MATCH ()-[r]->() RETURN count(r) AS c")[0]["c"] == 3 - changed["relationships_deleted"]


REFUSED_DELETES = [
    # a relationship the clause does not name still holds the node back
    "MATCH (n:N {name: 'A'})-[r]->(m:N {name: 'B'}) DELETE r, n",
    "MATCH (d:N {name: 'D'}), (a:N {name: 'A'}) CREATE (d)-[:S]->(a) WITH a MATCH (a)-[r:R]->() DELETE r, a",
]


@pytest.mark.parametrize("query", REFUSED_DELETES)
def test_delete_refused_while_another_relationship_is_attached(star, query):
    with pytest.raises(ombrix.CypherExecutionError, match="Cannot delete node 'String\\(\"A\"\\)'"):
        star.cypher(query)
    assert "A" in names(star)
    assert rows(star, "MATCH (:N {name: 'A'})-[r:R]->() RETURN count(r) AS c")[0]["c"] == 2


# ---- toString(null) is Null ----------------------------------------------------------------------

TO_STRING = [
    # (expression, result, what it used to give)
    ("toString(null)", None, "null"),
    ("tostring(n.missing)", None, "null"),
    ("toString(n.v)", "3", "3"),
    ("toString(n.name)", "Ann", "Ann"),
]


@pytest.mark.parametrize("expression, want, was", TO_STRING)
def test_to_string(people, expression, want, was):
    got = rows(people, f"MATCH (n:P {{name: 'Ann'}}) RETURN {expression} AS s")[0]["s"]
    assert got == want


def test_to_string_of_missing_does_not_store_the_word_null(people):
    people.cypher("MATCH (n:P) SET n.s = toString(n.missing)")
    assert rows(people, "MATCH (n:P) WHERE n.s = 'null' RETURN count(*) AS c") == [{"c": 0}]
    assert rows(people, "MATCH (n:P) RETURN n.s AS s") == [{"s": None}] * 3


# ---- number literals beyond the Float64 range are refused ---------------------------------------------

@pytest.mark.parametrize("literal", ["1.34E999", "1e400", "2.0e+309", "1.8e308", "17976931348623159" + "0" * 292 + ".0"])
def test_float_literal_out_of_range(people, literal):
    # This used to read as infinity.
    with pytest.raises(ombrix.CypherSyntaxError, match="Float literal out of range: " + re.escape(literal)):
        people.cypher(f"CREATE (n:Q {{v: -{literal}}}) RETURN n.v AS v")
    assert count(people, "Q") == 0


@pytest.mark.parametrize("literal, want", [
    ("1.7976931348623157e308", 1.7976931348623157e308),
    ("1e-400", 0.0),
    ("4.9e-324", 5e-324),
])
def test_float_literal_in_range(people, literal, want):
    got = rows(people, f"RETURN {literal} AS x")[0]["x"]
    assert got == want and not math.isinf(got)


# ---- an untyped id anchor finds the node of every type that holds the id -----------------------------

@pytest.fixture
def two_types(people):
    # Q shares the id 1 with P's Ann.
    people.add_nodes(pd.DataFrame({"id": [1, 4], "name": ["Qin", "Quy"], "v": [9, 1]}),
                     "Q", "id", node_title_field="name")
    return people


# query, params, the sorted column t; all but the last three used to keep one
# of Ann and Qin, whichever type the hash order gave first.
UNTYPED_ID = [
    ("MATCH (n {id: 1}) RETURN n.title AS t", {}, ["Ann", "Qin"]),
    ("MATCH (n {qid: 1}) RETURN n.title AS t", {}, ["Ann", "Qin"]),
    ("MATCH (n {id: 1}) RETURN count(n) AS t", {}, [2]),
    ("MATCH (n {id: 1}) RETURN labels(n)[0] AS t", {}, ["P", "Q"]),
    ("MATCH (n {id: 1})-[:R]->(m) RETURN m.title AS t", {}, ["Bob", "Cid"]),
    ("MATCH (n {id: 1}) WHERE n.v > 0 RETURN n.title AS t", {}, ["Ann", "Qin"]),
    ("MATCH (n {id: $i}) RETURN n.title AS t", {"i": 1}, ["Ann", "Qin"]),
    ("MATCH (n {id: 1, v: 9}) RETURN n.title AS t", {}, ["Qin"]),
    ("MATCH (n {id: 4}) RETURN n.title AS t", {}, ["Quy"]),
    ("MATCH (n {id: 7}) RETURN n.title AS t", {}, []),
]


@pytest.mark.parametrize("query, params, want", UNTYPED_ID)
def test_untyped_id_anchor_matches_every_type(two_types, query, params, want):
    assert sorted(r["t"] for r in rows(two_types, query, params=params)) == want
