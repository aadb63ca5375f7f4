"""Graph elements held as values: after WITH n AS a, an UNWIND of collect(n)
or an item taken from a list, a variable holds a Node, Relationship or Path
value and still stands for that live element in every write clause and
element function. Also: a name re-bound as a value shadows its old binding,
grouping keeps relationship and path keys on both aggregation paths, and a
property read on a computed map, node or relationship."""

import pytest

import ombrix

ZERO = {"nodes_created": 0, "relationships_created": 0, "properties_set": 0, "nodes_deleted": 0,
        "relationships_deleted": 0, "properties_removed": 0}


def stats(**changed):
    return {**ZERO, **changed}


@pytest.fixture(params=["memory", "mapped"])
def graph(request):
    """A -R-> B -R-> C, all of type P, on each storage form."""
    g = ombrix.KnowledgeGraph(storage="mapped") if request.param == "mapped" else ombrix.KnowledgeGraph()
    g.cypher("CREATE (a:P {name: 'A', v: 1}), (b:P {name: 'B', v: 2}), (c:P {name: 'C', v: 3}), "
             "(a)-[:R {w: 5}]->(b), (b)-[:R {w: 6}]->(c)")
    return g


def rows(g, q, **kw):
    return g.cypher(q, **kw).to_list()


# Every way a variable comes to hold node A as a value.
NODE_HOLDERS = {
    "with-alias": "MATCH (n:P {name: 'A'}) WITH n AS a",
    "collect-unwind": "MATCH (n:P {name: 'A'}) WITH collect(n) AS ns UNWIND ns AS a",
    "list-item": "MATCH (n:P {name: 'A'}) WITH [n][0] AS a",
    "head-collect": "MATCH (n:P {name: 'A'}) WITH head(collect(n)) AS a",
}
# The same for the relationship A -R-> B.
REL_HOLDERS = {
    "with-alias": "MATCH (:P {name: 'A'})-[r:R]->() WITH r AS a",
    "collect-unwind": "MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs UNWIND rs AS a",
    "list-item": "MATCH (:P {name: 'A'})-[r:R]->() WITH [r][0] AS a",
}


# Each write clause on the held node: the statement's counters (wrong today:
# CREATE made a second node for `a`, the others refused with "not bound to a
# node"), then a read-back of what the graph now holds.
NODE_WRITES = [
    ("create-endpoint", "CREATE (a)-[:S]->(z:Z)", stats(nodes_created=1, relationships_created=1),
     "MATCH (:P {name: 'A'})-[:S]->(z:Z) RETURN count(z) AS k", [{"k": 1}]),
    ("create-into", "CREATE (z:Z)-[:S]->(a)", stats(nodes_created=1, relationships_created=1),
     "MATCH (z:Z)-[:S]->(n) RETURN n.name AS k", [{"k": "A"}]),
    ("set", "SET a.x = 7", stats(properties_set=1),
     "MATCH (n:P {name: 'A'}) RETURN n.x AS k", [{"k": 7}]),
    ("remove", "REMOVE a.v", stats(properties_removed=1),
     "MATCH (n:P {name: 'A'}) RETURN n.v AS k", [{"k": None}]),
    ("merge-node", "MERGE (a) ON MATCH SET a.seen = true", stats(properties_set=1),
     "MATCH (n:P {seen: true}) RETURN n.name AS k", [{"k": "A"}]),
    ("merge-edge", "MATCH (c:P {name: 'C'}) MERGE (a)-[:T]->(c)", stats(relationships_created=1),
     "MATCH (:P {name: 'A'})-[:T]->(c) RETURN c.name AS k", [{"k": "C"}]),
    ("detach-delete", "DETACH DELETE a", stats(nodes_deleted=1, relationships_deleted=1),
     "MATCH (n:P) RETURN count(n) AS k", [{"k": 2}]),
]


@pytest.mark.parametrize("holder", NODE_HOLDERS)
@pytest.mark.parametrize("name, clause, want, check, after", NODE_WRITES, ids=[c[0] for c in NODE_WRITES])
def test_write_clauses_take_a_node_held_as_a_value(graph, holder, name, clause, want, check, after):
    assert graph.cypher(f"{NODE_HOLDERS[holder]} {clause}").stats == want
    assert rows(graph, check) == after
    assert rows(graph, "MATCH (n) RETURN count(n) AS k") == [{"k": 3 + want["nodes_created"] - want["nodes_deleted"]}]


@pytest.mark.parametrize("holder", REL_HOLDERS)
def test_delete_takes_a_relationship_held_as_a_value(graph, holder):
    # Today: "Variable 'a' not bound to a node or relationship in DELETE".
    assert graph.cypher(f"{REL_HOLDERS[holder]} DELETE a").stats == stats(relationships_deleted=1)
    assert rows(graph, "MATCH (x)-[:R]->(y) RETURN x.name AS x, y.name AS y") == [{"x": "B", "y": "C"}]


def test_a_path_value_is_no_delete_target(graph):
    with pytest.raises(ombrix.CypherExecutionError, match="Variable 'q' not bound to a node or relationship"):
        graph.cypher("MATCH p = (:P {name: 'A'})-[:R]->() WITH p AS q DELETE q")


# Element functions and reads on the held node: today all but a.name (read
# from the value's copy) gave Null, and COUNT counted every node's matches.
NODE_READS = [
    ("labels(a)", ["P"]),
    ("id(a) IS NOT NULL", True),
    ("keys(a)", ["id", "name", "title", "type", "v"]),
    ("properties(a).v", 1),
    ("a.name", "A"),
    ("a {.v}", {"v": 1}),
    ("labels(a)[0]", "P"),
    ("CASE WHEN a:P THEN 1 ELSE 0 END", 1),
    ("COUNT { (a)-[:R]->() }", 1),
]


@pytest.mark.parametrize("holder", NODE_HOLDERS)
@pytest.mark.parametrize("expr, want", NODE_READS, ids=[c[0] for c in NODE_READS])
def test_element_functions_read_a_node_held_as_a_value(graph, holder, expr, want):
    assert rows(graph, f"{NODE_HOLDERS[holder]} RETURN {expr} AS k") == [{"k": want}]


REL_READS = [
    ("type(a)", "R"),              # Null today
    ("keys(a)", ["type", "w"]),    # Null today
    ("properties(a).w", 5),        # Null today
    ("a.w", 5),                    # read from the value's copy today
    ("startNode(a).name", "A"),    # Null today
    ("endNode(a).name", "B"),      # Null today
]


@pytest.mark.parametrize("holder", REL_HOLDERS)
@pytest.mark.parametrize("expr, want", REL_READS, ids=[c[0] for c in REL_READS])
def test_element_functions_read_a_relationship_held_as_a_value(graph, holder, expr, want):
    assert rows(graph, f"{REL_HOLDERS[holder]} RETURN {expr} AS k") == [{"k": want}]


# An element function whose argument is an expression rather than a bare
# variable reads the element the expression's value holds; each was Null.
EXPRESSION_ARGUMENTS = [
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs RETURN type(rs[0]) AS k", "R"),
    ("MATCH (:P {name: 'A'})-[rs:R*2]->() RETURN type(relationships(rs)[1]) AS k", "R"),
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN type(head(relationships(p))) AS k", "R"),
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs RETURN startNode(rs[0]).name AS k", "A"),
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs RETURN endNode(last(rs)).name AS k", "B"),
    ("MATCH (n:P {name: 'A'}) WITH collect(n) AS ns RETURN labels(ns[0]) AS k", ["P"]),
    ("MATCH (n:P {name: 'A'}) RETURN id(head([n])) = id(n) AS k", True),
    # Values that hold no such element stay Null.
    ("RETURN type('R') AS k", None),
    ("RETURN labels([1][0]) AS k", None),
    ("MATCH (n:P {name: 'A'}) WITH collect(n) AS ns RETURN type(ns[0]) AS k", None),
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs RETURN labels(rs[0]) AS k", None),
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH collect(r) AS rs RETURN type(rs[5]) AS k", None),
]


@pytest.mark.parametrize("query, want", EXPRESSION_ARGUMENTS)
def test_element_functions_read_an_expression_argument(graph, query, want):
    assert rows(graph, query) == [{"k": want}]


def test_element_function_of_a_deleted_relationship_in_a_list(graph):
    # The list keeps a copy; the relationship itself is gone.
    q = "MATCH (:P {name: 'A'})-[r:R]->() WITH r, collect(r) AS rs DELETE r RETURN type(rs[0]) AS k"
    assert rows(graph, q) == [{"k": None}]


PATH_HOLDERS = {
    "with-alias": "MATCH p = (:P {name: 'A'})-[:R]->()-[:R]->() WITH p AS q",
    "collect-unwind": "MATCH p = (:P {name: 'A'})-[:R]->()-[:R]->() WITH collect(p) AS ps UNWIND ps AS q",
    "list-item": "MATCH p = (:P {name: 'A'})-[:R]->()-[:R]->() WITH [p][0] AS q",
}
PATH_READS = [
    ("length(q)", 2),                                  # the one that worked today
    ("q.length", 2),                                   # the Path itself today
    ("[x IN nodes(q) | x.name]", ["A", "B", "C"]),     # nodes(q) was Null
    ("[r IN relationships(q) | r.w]", [5, 6]),         # relationships(q) was Null
    ("size(relationships(q))", 2),
]


@pytest.mark.parametrize("holder", PATH_HOLDERS)
@pytest.mark.parametrize("expr, want", PATH_READS, ids=[c[0] for c in PATH_READS])
def test_element_functions_read_a_path_held_as_a_value(graph, holder, expr, want):
    assert rows(graph, f"{PATH_HOLDERS[holder]} RETURN {expr} AS k") == [{"k": want}]


@pytest.mark.parametrize("holder", NODE_HOLDERS)
@pytest.mark.parametrize("where, want", [
    ("a:P", ["A"]),                                # no row today
    ("a:Q", []),
    ("EXISTS { (a)-[:R]->(:P {name: 'B'}) }", ["A"]),
    ("EXISTS { (a)<-[:R]-() }", []),               # today `a` was free: A was kept
])
def test_conditions_read_a_node_held_as_a_value(graph, holder, where, want):
    assert [r["k"] for r in rows(graph, f"{NODE_HOLDERS[holder]} WITH a WHERE {where} RETURN a.name AS k")] == want


@pytest.mark.parametrize("holder", NODE_HOLDERS)
def test_reads_after_a_write_see_the_live_node(graph, holder):
    # The value was made before the SET; every read shows the new value.
    got = rows(graph, f"{NODE_HOLDERS[holder]} SET a.v = 10 "
                      "RETURN a.v AS v, properties(a).v AS pv, a {.v} AS mv, head([a]).v AS lv, a AS node")
    node = got[0].pop("node")
    assert got == [{"v": 10, "pv": 10, "mv": {"v": 10}, "lv": 10}]
    assert node["labels"] == ["P"] and node["properties"]["v"] == 10


def test_reads_after_a_write_see_the_live_relationship(graph):
    # The relationship the value was made from is deleted: the value reads as gone.
    got = rows(graph, "MATCH (:P {name: 'A'})-[r:R]->() WITH r AS a "
                      "MATCH ()-[s:R {w: 5}]->() DELETE s RETURN type(a) AS t, a.w AS w")
    assert got == [{"t": None, "w": None}]


# ---- a name re-bound as a value ---------------------------------------------------------------

# The projection binds the name as a value; reading the name then never
# reaches the node, relationship or path that name stood for before.
SHADOWED = [
    ("MATCH (m:P {name: 'A'}) WITH {first: m.v} AS m RETURN m.first AS k", 1),          # was Null
    ("MATCH (m:P {name: 'A'}) WITH {first: m.v} AS m RETURN labels(m) AS k", None),     # was ['P']
    ("MATCH (m:P {name: 'A'}) WITH m.name AS m RETURN m.v AS k", "A"),                  # was 1
    ("MATCH (m:P {name: 'A'}), (o:P {name: 'B'}) WITH o AS m RETURN m.name AS k", "B"),  # was A
    ("MATCH (:P {name: 'A'})-[r:R]->() WITH r.w AS r RETURN type(r) AS k", None),       # was R
    ("MATCH p = (:P {name: 'A'})-[:R]->() WITH 5 AS p RETURN length(p) AS k", None),    # was 1
    # Grouped on both paths: the streamed rows carry the node of m.v's m.
    ("MATCH (m:P {name: 'A'}) WITH m.v AS m, count(*) AS c RETURN labels(m) AS k", None),  # was ['P']
    ("MATCH (m:P {name: 'A'}) WITH {first: m.v} AS m, count(*) AS c RETURN m.first AS k", 1),
    # The same element under its own name keeps its binding.
    ("MATCH (m:P {name: 'A'}) WITH m RETURN labels(m) AS k", ["P"]),
]


@pytest.mark.parametrize("streaming", [True, False])
@pytest.mark.parametrize("query, want", SHADOWED)
def test_a_value_shadows_the_binding_of_its_name(graph, query, want, streaming):
    assert rows(graph, query, streaming=streaming) == [{"k": want}]


def test_set_on_a_name_re_bound_as_a_map_is_refused(graph):
    with pytest.raises(ombrix.CypherExecutionError, match="Variable 'm' not bound to a node in SET"):
        graph.cypher("MATCH (m:P {name: 'A'}) WITH {first: m.v} AS m SET m.x = 1")
    assert rows(graph, "MATCH (n:P {name: 'A'}) RETURN n.x AS x") == [{"x": None}]


# ---- grouping keys on the streaming and clause-by-clause paths ------------------------------

GROUPINGS = [
    # Relationship and path keys: the streamed rows lost their bindings, so
    # these read Null there while the clause-by-clause path had them.
    ("MATCH ()-[r:R]->() WITH r, count(*) AS c RETURN type(r) AS t, r.w AS w, c ORDER BY w",
     [{"t": "R", "w": 5, "c": 1}, {"t": "R", "w": 6, "c": 1}]),
    ("MATCH (a)-[r:R]->(b) WITH r, count(*) AS c RETURN startNode(r).name AS s, c ORDER BY s",
     [{"s": "A", "c": 1}, {"s": "B", "c": 1}]),
    ("MATCH p = (:P)-[:R]->() WITH p, count(*) AS c "
     "RETURN length(p) AS l, [x IN nodes(p) | x.name] AS ns, c ORDER BY ns",
     [{"l": 1, "ns": ["A", "B"], "c": 1}, {"l": 1, "ns": ["B", "C"], "c": 1}]),
    ("MATCH p = (:P)-[:R*1..2]->() WITH p, count(*) AS c RETURN length(p) AS l, count(*) AS k ORDER BY l",
     [{"l": 1, "k": 2}, {"l": 2, "k": 1}]),
    # Node keys, bare and through a property.
    ("MATCH (n:P)-[:R]->() WITH n, count(*) AS c RETURN labels(n) AS l, n.name AS name, c ORDER BY name",
     [{"l": ["P"], "name": "A", "c": 1}, {"l": ["P"], "name": "B", "c": 1}]),
    ("MATCH (n:P)-[r:R]->(m) WITH n.name AS name, count(r) AS c, sum(r.w) AS s RETURN name, c, s ORDER BY name",
     [{"name": "A", "c": 1, "s": 5}, {"name": "B", "c": 1, "s": 6}]),
    ("MATCH (n:P)-[r:R]->(m) WITH m, r, count(*) AS c RETURN m.name AS m, type(r) AS t, c ORDER BY m",
     [{"m": "B", "t": "R", "c": 1}, {"m": "C", "t": "R", "c": 1}]),
    ("MATCH (n:P) RETURN count(*) AS c", [{"c": 3}]),
]


@pytest.mark.parametrize("query, want", GROUPINGS)
def test_streaming_and_clause_by_clause_grouping_agree(graph, query, want):
    assert rows(graph, query) == want
    assert rows(graph, query, streaming=False) == want


# ---- property access on an expression -------------------------------------------------------

EXPRESSION_PROPERTIES = [
    ("WITH {a: {b: 1}} AS m RETURN m.a.b AS k", 1),                                             # was Null
    ("WITH {a: {b: 1}} AS m RETURN m.a.c AS k", None),
    ("WITH [{b: 2}] AS l RETURN head(l).b AS k", 2),                                            # was Null
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN head(nodes(p)).v AS k", 1),                    # was Null
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN last(nodes(p)).name AS k", "B"),               # was Null
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN head(relationships(p)).w AS k", 5),            # was Null
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN head(relationships(p)).type AS k", "R"),       # was Null
    ("MATCH (n:P {name: 'A'}) RETURN head([n]).v AS k", 1),                                     # was Null
    ("MATCH (:P {name: 'A'})-[r:R]->() RETURN endNode(r).v AS k", 2),                           # was Null
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN head(nodes(p)).missing AS k", None),
    # The other kinds keep their component rules.
    ("RETURN date('2024-03-15').dayOfWeek AS k", 5),
    ("RETURN head([[1, 2]]).x AS k", None),
]


@pytest.mark.parametrize("query, want", EXPRESSION_PROPERTIES)
def test_property_of_an_expression(graph, query, want):
    assert rows(graph, query) == [{"k": want}]


# A final RETURN of only variable.property items after MATCH is deferred to
# the result view; DISTINCT forces the same items through the evaluator.
DEFERRED_READS = [
    ("MATCH p = (:P {name: 'A'})-[:R]->()-[:R]->() RETURN %sp.length AS k", [{"k": 2}]),
    ("MATCH p = (:P {name: 'A'})-[:R]->()-[:R]->() RETURN %sp.hops AS k", [{"k": 2}]),
    ("MATCH p = (:P {name: 'A'})-[:R]->() RETURN %sp.nodes AS k", [{"k": None}]),
    ("MATCH p = (:P {name: 'A'})-[:R]->() WITH p RETURN %sp.length AS k", [{"k": 1}]),
    ("MATCH (:P {name: 'A'})-[r:R]->() RETURN %sr.w AS k", [{"k": 5}]),
    ("MATCH (n:P {name: 'B'}) RETURN %sn.v AS k", [{"k": 2}]),
]


@pytest.mark.parametrize("distinct", ["", "DISTINCT "], ids=["deferred", "evaluated"])
@pytest.mark.parametrize("query, want", DEFERRED_READS, ids=[q for q, _ in DEFERRED_READS])
def test_deferred_return_reads_bindings_like_the_evaluator(graph, query, want, distinct):
    assert rows(graph, query % distinct) == want


# variable.property on a plain bound value: a name that reads nothing from
# it gives the value back; the same read on an expression gives Null.
BOUND_VALUE_PROPERTIES = [
    ("WITH 'abc' AS s RETURN s.length AS k", "abc"),
    ("RETURN head(['abc']).length AS k", None),
    ("WITH '2024-03-15T10:20:30' AS t RETURN t.year AS k", "2024-03-15T10:20:30"),
    ("RETURN head(['2024-03-15T10:20:30']).year AS k", 2024),
    ("WITH '{a: 1}' AS s RETURN s.a AS k", 1),
    ("WITH '{a: 1}' AS s RETURN s.b AS k", "{a: 1}"),
    ("WITH '{a: null}' AS s RETURN s.a AS k", None),
    ("WITH {a: 1} AS m RETURN m.b AS k", None),
    ("WITH 5 AS x RETURN x.anything AS k", 5),
    ("WITH [1, 2] AS l RETURN l.size AS k", [1, 2]),
    ("WITH point(1, 2) AS p RETURN p.lat AS k", 1.0),
    ("WITH date('2024-03-15') AS d RETURN d.dayOfWeek AS k", None),
    ("WITH null AS v RETURN v.x AS k", None),
]


@pytest.mark.parametrize("query, want", BOUND_VALUE_PROPERTIES)
def test_property_of_a_bound_plain_value(graph, query, want):
    assert rows(graph, query) == [{"k": want}]
