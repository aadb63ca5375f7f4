"""What a WITH passes on, and writes that start from rows.

A WITH ends the scope of every binding it does not project (nodes,
relationships and paths too): a later clause that names such a variable
sees it unbound, while a projected node is still the live node. The WHERE
of a WITH and an ORDER BY after a projection may still read what the
projection left behind, and ORDER BY may name an aggregate the projection
computes. An OPTIONAL MATCH that matches nothing binds its variables to
null, and a later pattern from such a variable matches nothing. Every write clause runs once per
input row: only a query that begins with it has one implicit row.

The answers are worked out by hand on the graph drawn below and checked with
the optimiser on, off and with each pass switched off alone."""

import pandas as pd
import pytest

import ombrix

SETTINGS = [("default", {}), ("off", {"disable_optimizer": True})] + [
    (name, {"disabled_passes": [name]}) for name in ombrix.cypher_pass_names()]


@pytest.fixture
def abc():
    """(a)-[:R]->(b), (a)-[:R]->(c), (b)-[:R]->(c), all of type P."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}), "P", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 1, 2], "t": [2, 3, 3]}), "R", "P", "s", "P", "t")
    return g


def rows(view):
    return [tuple(r.values()) for r in view.to_list()]


A_TO = "MATCH (a:P {name: 'a'})-[:R]->(b:P) "

# (name, query, expected rows, whether the order is part of the answer)
SCOPING = [
    # the unprojected b is bound afresh: 2 rows x 3 P nodes
    ("rebinds_dropped_node", A_TO + "WITH a MATCH (b:P) RETURN count(*) AS n", [(6,)], False),
    ("dropped_node_reads_null", A_TO + "WITH a RETURN b.name AS n", [(None,), (None,)], False),
    ("dropped_relationship_unbound",
     "MATCH (a:P {name: 'a'})-[r:R]->(b) WITH b MATCH (x)-[r]->(y) RETURN count(*) AS n", [(6,)], False),
    ("dropped_path_reads_null", "MATCH p = (a:P {name: 'a'})-[:R]->(b) WITH b RETURN p AS p", [(None,), (None,)],
     False),
    # the projected node is the live node: it anchors the next pattern
    ("projected_node_is_live", "MATCH (a:P {name: 'a'}) WITH a AS z MATCH (z)-[:R]->(x) RETURN x.name AS n",
     [("b",), ("c",)], False),
    ("projected_property_only", "MATCH (a:P)-[:R]->(b) WITH a.name AS an RETURN an, b.name AS bn",
     [("a", None), ("a", None), ("b", None)], False),
    ("aggregate_then_fresh_match",
     "MATCH (a:P)-[:R]->(b) WITH a, count(*) AS k MATCH (b:P) RETURN a.name AS a, k, count(b) AS nb",
     [("a", 2, 3), ("b", 1, 3)], False),
    ("unwind_after_with", A_TO + "WITH a UNWIND [1, 2] AS i RETURN i, b.name AS bn",
     [(1, None), (2, None), (1, None), (2, None)], False),
    ("optional_match_after_with", A_TO + "WITH a OPTIONAL MATCH (b:P {name: 'c'}) RETURN a.name AS a, b.name AS b",
     [("a", "c"), ("a", "c")], False),
    ("name_rebound_after_with", A_TO + "WITH b AS a MATCH (a)-[:R]->(b) RETURN a.name AS a, b.name AS b",
     [("b", "c")], False),
    # the WHERE of a WITH sees what an ORDER BY after it sees; the next clause does not
    ("where_of_with_sees_left_behind", A_TO + "WITH a WHERE b.name = 'b' RETURN a.name AS a", [("a",)], False),
    ("where_of_with_then_drops", A_TO + "WITH a WHERE b.name = 'b' RETURN b.name AS b", [(None,)], False),
    ("where_of_with_reads_the_unprojected_node",
     "MATCH (a:P) WITH a.name AS name WHERE a.name = 'b' RETURN *", [("b",)], False),
    ("where_of_with_projected_name_shadows",
     "MATCH (a:P) WITH a.name AS a WHERE a = 'c' RETURN a", [("c",)], False),
    ("where_of_with_reads_a_relationship", "MATCH (a:P)-[r:R]->(b) WITH a.name AS an WHERE startNode(r) = a "
     "AND b.name = 'c' RETURN an", [("a",), ("b",)], False),
    ("with_star_keeps_everything", A_TO + "WITH * RETURN a.name AS a, b.name AS b", [("a", "b"), ("a", "c")],
     False),
    # ORDER BY after WITH still reads a; the next clause does not
    ("order_by_reads_left_behind", "MATCH (a:P)-[:R]->(b) WITH b.name AS bn ORDER BY a.name DESC, bn RETURN bn",
     [("c",), ("b",), ("c",)], True),
    ("order_by_named_aggregate_desc",
     "MATCH (a:P)-[:R]->(b) RETURN a.name AS n, count(*) AS c ORDER BY count(*) DESC", [("a", 2), ("b", 1)], True),
    ("order_by_named_aggregate_asc",
     "MATCH (a:P)-[:R]->(b) RETURN a.name AS n, count(*) AS c ORDER BY count(*)", [("b", 1), ("a", 2)], True),
    ("order_by_aggregate_of_with",
     "MATCH (a:P)-[:R]->(b) WITH a.name AS n, count(*) AS c ORDER BY count(*) LIMIT 1 RETURN n, c", [("b", 1)],
     True),
]


@pytest.mark.parametrize("query,want,ordered", [pytest.param(q, w, o, id=n) for n, q, w, o in SCOPING])
def test_with_passes_on_only_what_it_projects(abc, query, want, ordered):
    for setting, kwargs in SETTINGS:
        got = rows(abc.cypher(query, **kwargs))
        if ordered:
            assert got == want, setting
        else:
            assert sorted(got, key=repr) == sorted(want, key=repr), setting


@pytest.fixture
def chain():
    """(a:P)-[:R]->(c:Q)-[:S]->(d:Q), and (b:P) alone."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}), "P", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [3, 4], "name": ["c", "d"]}), "Q", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1], "t": [3]}), "R", "P", "s", "Q", "t")
    g.add_connections(pd.DataFrame({"s": [3], "t": [4]}), "S", "Q", "s", "Q", "t")
    return g


P_TO_M = "MATCH (p:P) OPTIONAL MATCH (p)-[:R]->(m) "
# (name, query, expected rows): a pattern from a variable an earlier
# OPTIONAL MATCH left null matches nothing
OPTIONAL_CHAINS = [
    ("chain_from_null_node", P_TO_M + "OPTIONAL MATCH (m)-[:S]->(x) RETURN p.name, m.name, x.name",
     [("a", "c", "d"), ("b", None, None)]),
    ("chain_from_null_node_reversed", P_TO_M + "OPTIONAL MATCH (x)-[:S]->(m) RETURN p.name, x.name",
     [("a", None), ("b", None)]),
    ("match_from_null_node_drops_the_row", P_TO_M + "MATCH (m)-[:S]->(x) RETURN p.name, x.name", [("a", "d")]),
    ("null_relationship_matches_nothing",
     "MATCH (p:P) OPTIONAL MATCH (p)-[r:R]->() OPTIONAL MATCH ()-[r]->(y) RETURN p.name, y.name",
     [("a", "c"), ("b", None)]),
    ("hop_range_from_null_node", P_TO_M + "OPTIONAL MATCH (m)-[:S*1..2]->(x) RETURN p.name, count(x) AS n",
     [("a", 1), ("b", 0)]),
    ("null_node_counts_nothing", P_TO_M + "OPTIONAL MATCH (m)-[:S]->(x) RETURN count(*) AS rows, count(x) AS xs",
     [(2, 1)]),
]


@pytest.mark.parametrize("query,want", [pytest.param(q, w, id=n) for n, q, w in OPTIONAL_CHAINS])
def test_pattern_from_a_null_variable_matches_nothing(chain, query, want):
    for setting, kwargs in SETTINGS:
        assert sorted(rows(chain.cypher(query, **kwargs)), key=repr) == sorted(want, key=repr), setting


def test_unmatched_optional_variables_are_null_columns(chain):
    query = "MATCH (p:P {name: 'b'}) OPTIONAL MATCH (p)-[r:R]->(m) RETURN *"
    for setting, kwargs in SETTINGS:
        got = chain.cypher(query, **kwargs).to_list()
        assert [sorted(row) for row in got] == [["m", "p", "r"]], setting
        assert got[0]["m"] is None and got[0]["r"] is None, setting


def test_write_after_with_sees_only_projection(abc):
    # b is unbound after WITH a, so CREATE (b) makes a new node per row
    # rather than connecting to the matched one.
    view = abc.cypher(A_TO + "WITH a CREATE (a)-[:S]->(b:Fresh) RETURN count(*) AS n")
    assert rows(view) == [(2,)]
    assert view.stats["nodes_created"] == 2
    assert rows(abc.cypher("MATCH (:P)-[:S]->(f:Fresh) RETURN count(f) AS n")) == [(2,)]


# ---- writes after clauses that found nothing -------------------------------------------------------

@pytest.fixture
def writable():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": ["b1"]}), "B", "id")
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "P", "id")
    return g


NO_INPUT_ROW = [
    "MATCH (a:A {id: 5}), (b:B {id: 'b1'}) CREATE (a)-[:R]->(b)",
    "MATCH (a:A {id: 5}) CREATE (a)-[:R]->(a)",
    "MATCH (a:A) WHERE a.id > 100 CREATE (a)-[:R]->(a)",
    "MATCH (a:A {id: 5}) MATCH (b:B {id: 'b1'}) CREATE (a)-[:R]->(b)",
    "MATCH (a:P) WHERE a.id > 100 CREATE (x:Q {id: 7})",
    "MATCH (a:P) WHERE a.id > 100 MERGE (x:Q {id: 7})",
    "MATCH (a:P) WHERE a.id > 100 WITH a CREATE (x:Q {id: 7})",
    "MATCH (a:P) WHERE a.id > 100 CREATE (x:Q {id: 7}) RETURN x",
    "UNWIND [] AS v CREATE (x:Q {id: v})",
    "MATCH (a:A {id: 5}), (b:B {id: 'b1'}) MERGE (a)-[:R]->(b)",
    "OPTIONAL MATCH (a:A {id: 5}) WITH a WHERE a IS NOT NULL CREATE (:Q)",
    "MATCH (a:A {id: 5}) SET a.seen = true CREATE (:Q)",
]


def census(g):
    return rows(g.cypher("MATCH (n) RETURN count(n) AS n")) + rows(g.cypher("MATCH ()-[r]->() RETURN count(r) AS r"))


@pytest.mark.parametrize("query", NO_INPUT_ROW)
def test_write_without_input_row_writes_nothing(writable, query):
    for setting, kwargs in [("default", {}), ("off", {"disable_optimizer": True})]:
        before = census(writable)
        view = writable.cypher(query, **kwargs)
        assert view.stats["nodes_created"] == 0 and view.stats["relationships_created"] == 0, setting
        assert view.to_list() == [], setting
        assert census(writable) == before, setting


# (query, nodes created, relationships created): the rows a write gets
IMPLICIT_AND_PER_ROW = [
    ("CREATE (x:Q {id: 7})", 1, 0),
    ("MERGE (x:Q {id: 7})", 1, 0),
    ("UNWIND [1, 2] AS v CREATE (:Q {id: v})", 2, 0),
    ("MATCH (a:P) CREATE (:Q)", 3, 0),
    ("MATCH (a:A {id: 1}), (b:B) CREATE (a)-[:R]->(b)", 0, 1),
    ("MATCH (a:A {id: 1}), (b:B) MERGE (a)-[:R]->(b)", 0, 1),
    ("CREATE (a:Q) WITH a CREATE (b:Q)", 2, 0),
]


@pytest.mark.parametrize("query,nodes,rels", IMPLICIT_AND_PER_ROW)
def test_write_runs_once_per_input_row(writable, query, nodes, rels):
    stats = writable.cypher(query).stats
    assert (stats["nodes_created"], stats["relationships_created"]) == (nodes, rels)


# ---- a signed number in a pattern's property map ---------------------------------------------------

@pytest.mark.parametrize("literal,stored", [("-3", -3), ("-1.5", -1.5), ("- 3", -3), ("3", 3)])
def test_signed_number_in_pattern_map_matches(literal, stored):
    g = ombrix.KnowledgeGraph()
    g.cypher(f"CREATE (:A {{id: 1, i: {stored}}})")
    g.cypher("CREATE (:A {id: 2, i: 0})")
    for setting, kwargs in [("default", {}), ("off", {"disable_optimizer": True})]:
        got = rows(g.cypher(f"MATCH (n:A {{i: {literal}}}) RETURN n.id AS id", **kwargs))
        assert got == [(1,)], setting
        same = rows(g.cypher(f"MATCH (n:A) WHERE n.i = {stored} RETURN n.id AS id", **kwargs))
        assert same == got, setting
