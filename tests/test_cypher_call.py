"""CALL procedures: the registry and its messages, YIELD binding, the size
guard, connected_components against networkx, and the schema procedures
(db.*, refresh_stats, affected_tests)."""

import random

import pandas as pd
import pytest

import ombrix

nx = pytest.importorskip("networkx")

UNKNOWN_LIST = ("pagerank, betweenness, degree, closeness, louvain, label_propagation, connected_components, "
                "cluster, list_procedures, orphan_node, self_loop, cycle_2step, missing_required_edge, "
                "missing_inbound_edge, duplicate_title, null_property, inverse_violation, transitivity_violation, "
                "cardinality_violation, type_domain_violation, type_range_violation, parallel_edges, db.labels, "
                "db.relationshipTypes, db.indexes")

REGISTRY = [
    ("pagerank", "Compute PageRank centrality for all nodes", "node, score"),
    ("betweenness", "Compute betweenness centrality for all nodes", "node, score"),
    ("degree", "Compute degree centrality for all nodes", "node, score"),
    ("closeness", "Compute closeness centrality for all nodes", "node, score"),
    ("louvain", "Detect communities using the Louvain algorithm", "node, community"),
    ("label_propagation", "Detect communities using label propagation", "node, community"),
    ("connected_components", "Find weakly connected components", "node, component"),
    ("cluster", "Cluster nodes by spatial location or numeric properties (DBSCAN/K-means). Reads from preceding "
                "MATCH.", "node, cluster"),
    ("orphan_node", "Rule: nodes of {type} with zero matching edges (default: any edge, both directions). "
                    "Optional: link_type='X' restricts to that connection type; direction='in'|'out'|'both'.",
     "node"),
    ("self_loop", "Rule: nodes of {type} with a self-loop via {edge}", "node"),
    ("cycle_2step", "Rule: a-{edge}->b-{edge}->a pairs where both nodes are of {type}", "node_a, node_b"),
    ("missing_required_edge", "Rule: nodes of {type} with no outgoing edge of {edge} (direction-validated)", "node"),
    ("missing_inbound_edge", "Rule: nodes of {type} with no incoming edge of {edge} (direction-validated)", "node"),
    ("duplicate_title", "Rule: nodes of {type} whose title is shared with another node of the same type", "node"),
    ("null_property", "Rule: nodes of {type} where {property} is missing, null, or empty", "node"),
    ("inverse_violation", "Rule: (a)-[rel_a]->(b) without a matching (b)-[rel_b]->(a)", "a, b"),
    ("transitivity_violation", "Rule: (a)->(b)->(c) chains under {rel} where the direct (a)->(c) edge is absent",
     "a, b, c"),
    ("cardinality_violation", "Rule: nodes of {type} whose outgoing-{edge} count is outside [min, max]",
     "node, count"),
    ("type_domain_violation", "Rule: edges of {edge} whose source node is not of {expected_source} type",
     "source, target"),
    ("type_range_violation", "Rule: edges of {edge} whose target node is not of {expected_target} type",
     "source, target"),
    ("parallel_edges", "Rule: (a, b) pairs connected by more than one edge of {edge}", "a, b, count"),
    ("ob_knn", "Spatial: k nearest nodes of {target_type} to ({lat}, {lon})", "node, distance_m"),
    ("list_procedures", "List all available procedures", "name, description, yield_columns"),
    ("db.labels", "All node-type names ('labels') in the graph, sorted", "name"),
    ("db.relationshipTypes", "All connection-type names ('relationship types') in the graph, sorted", "name"),
    ("db.indexes", "All indexes in the graph (equality, composite, range), sorted by name",
     "name, type, entityType, labelsOrTypes, properties, state"),
]


def error_of(g, query, **kw):
    with pytest.raises(ombrix.CypherError) as exc:
        g.cypher(query, **kw)
    return str(exc.value)


@pytest.fixture(scope="module")
def people():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "name": ["Ann", "Bob", "Cid", "Dee"], "age": [30, 40, 50, 60]}),
                "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [10], "name": ["Acme"]}), "Company", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "KNOWS", "Person", "s", "Person", "t")
    g.add_connections(pd.DataFrame({"s": [1], "t": [10]}), "WORKS_AT", "Person", "s", "Company", "t")
    return g


def test_list_procedures_gives_the_registry_in_order(people):
    rows = people.cypher("CALL list_procedures() YIELD name, description, yield_columns").to_list()
    assert [(r["name"], r["description"], r["yield_columns"]) for r in rows] == REGISTRY
    # Without YIELD every column comes back under its own name.
    bare = people.cypher("CALL list_procedures()").to_list()
    assert bare == rows


@pytest.mark.parametrize("query, message", [
    ("CALL page_rank() YIELD node", "Unknown procedure 'page_rank'. Available: " + UNKNOWN_LIST),
    ("CALL Nope({x: 1 / 0}) YIELD node", "Unknown procedure 'Nope'. Available: " + UNKNOWN_LIST),
    ("CALL PageRank() YIELD node, rank", "Procedure 'PageRank' does not yield 'rank'. Available: node, score"),
    ("CALL db.labels() YIELD label", "Procedure 'db.labels' does not yield 'label'. Available: name"),
    ("CALL db.indexes() YIELD entitytype",
     "Procedure 'db.indexes' does not yield 'entitytype'. Available: name, type, entityType, labelsOrTypes, "
     "properties, state"),
])
def test_name_and_yield_messages(people, query, message):
    assert error_of(people, query).endswith(message)


@pytest.mark.parametrize("query, expected", [
    ("CALL db.labels() YIELD name", [{"name": "Company"}, {"name": "Person"}]),
    ("CALL DB.LABELS() YIELD name AS label", [{"label": "Company"}, {"label": "Person"}]),
    ("CALL db.labels()", [{"name": "Company"}, {"name": "Person"}]),
    ("CALL db.relationshipTypes() YIELD name", [{"name": "KNOWS"}, {"name": "WORKS_AT"}]),
    ("CALL DB.RELATIONSHIPTYPES() YIELD name", [{"name": "KNOWS"}, {"name": "WORKS_AT"}]),
    # The procedure runs once, not once per matched row, and drops n.
    ("MATCH (n:Person) CALL db.labels() YIELD name RETURN name", [{"name": "Company"}, {"name": "Person"}]),
    ("MATCH (n:Nobody) CALL db.labels() YIELD name RETURN name", [{"name": "Company"}, {"name": "Person"}]),
    ("MATCH (n) CALL db.labels() YIELD name RETURN count(*) AS c", [{"c": 2}]),
    ("CALL connected_components() RETURN count(*) AS c", [{"c": 5}]),
    ("CALL connected_components({foo: 1}) YIELD component RETURN count(*) AS c", [{"c": 5}]),
])
def test_calls_and_bindings(people, query, expected):
    assert people.cypher(query).to_list() == expected


@pytest.mark.parametrize("value, message", [
    (-1, "CALL betweenness: parameter 'sample_size' must be a non-negative integer, got -1"),
    (-9223372036854775807, "CALL closeness: parameter 'sample_size' must be a non-negative integer, got "
                           "-9223372036854775807"),
])
def test_negative_sample_size_is_refused(people, value, message):
    proc = message.split()[1].rstrip(":")
    assert error_of(people, f"CALL {proc}({{sample_size: {value}}})").endswith(message)


def test_parameters_see_query_parameters_not_row_variables(people):
    # $p reaches the option map; a WITH variable does not (it reads as null,
    # so the rule reports a missing-string error).
    got = people.cypher("CALL null_property({type: $t, property: 'age'}) YIELD node RETURN count(*) AS c",
                        params={"t": "Person"}).to_list()
    assert got == [{"c": 0}]
    msg = error_of(people, "WITH 'Person' AS t CALL null_property({type: t, property: 'age'}) YIELD node")
    assert msg.endswith("CALL null_property: parameter 'type' must be a string, got Null")


def test_size_guard_holds_with_a_deadline_only():
    big = ombrix.KnowledgeGraph()
    big.add_nodes(pd.DataFrame({"id": range(2_000_001)}), "N", "id")
    msg = error_of(big, "CALL connected_components() YIELD component RETURN count(*)", timeout_ms=60000)
    assert msg.endswith("CALL connected_components() on a graph with 2000001 nodes would scan the whole graph. "
                        "Subgraph scoping is not yet supported \u2014 try a smaller graph, or pass timeout_ms=0 to "
                        "override this guard.")
    got = big.cypher("CALL connected_components() YIELD component RETURN count(*) AS c", timeout_ms=0).to_list()
    assert got == [{"c": 2_000_001}]
    # Schema procedures are never guarded.
    assert big.cypher("CALL db.labels()", timeout_ms=60000).to_list() == [{"name": "N"}]


def test_guard_lets_exactly_the_limit_pass():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(2_000_000)}), "N", "id")
    got = g.cypher("CALL weakly_connected_components() YIELD component RETURN max(component) AS m",
                   timeout_ms=120000).to_list()
    assert got == [{"m": 1_999_999}]


def test_connected_components_match_networkx_weak_partition():
    rng = random.Random(7)
    n = 300
    edges = {(rng.randrange(n), rng.randrange(n)) for _ in range(220)}
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    g.add_connections(pd.DataFrame(sorted(edges), columns=["s", "t"]), "E", "N", "s", "N", "t")
    rows = g.cypher("CALL connected_components() YIELD node, component RETURN node.id AS id, component").to_list()
    ours = {}
    for r in rows:
        ours.setdefault(r["component"], set()).add(r["id"])
    nxg = nx.DiGraph()
    nxg.add_nodes_from(range(n))
    nxg.add_edges_from(edges)
    theirs = {frozenset(c) for c in nx.weakly_connected_components(nxg)}
    assert {frozenset(c) for c in ours.values()} == theirs
    sizes = [len(ours[k]) for k in sorted(ours)]
    assert sorted(ours) == list(range(len(ours))) and sizes == sorted(sizes, reverse=True)


def test_empty_graph_yields_no_rows():
    g = ombrix.KnowledgeGraph()
    for q in ["CALL connected_components()", "CALL db.labels()", "CALL db.indexes()", "CALL refresh_stats()"]:
        assert g.cypher(q).to_list() == []


def test_db_indexes_names_and_kinds(people):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "first": ["x", "y"], "last": ["p", "q"],
                              "age": [1, 2]}), "Person", "id", node_title_field="name")
    g.create_index("Person", "name")
    g.create_composite_index("Person", ["first", "last"])
    g.create_range_index("Person", "age")
    rows = g.cypher("CALL db.indexes()").to_list()
    assert rows == [
        {"entityType": "NODE", "labelsOrTypes": ["Person"], "name": "Person.(first,last)",
         "properties": ["first", "last"], "state": "ONLINE", "type": "PROPERTY"},
        {"entityType": "NODE", "labelsOrTypes": ["Person"], "name": "Person.age", "properties": ["age"],
         "state": "ONLINE", "type": "RANGE"},
        {"entityType": "NODE", "labelsOrTypes": ["Person"], "name": "Person.name", "properties": ["name"],
         "state": "ONLINE", "type": "PROPERTY"},
    ]


def test_db_indexes_lists_equality_and_range_index_on_one_property():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "age": [1, 2]}), "Person", "id")
    g.create_range_index("Person", "age")
    g.create_index("Person", "age")
    rows = g.cypher("CALL db.indexes() YIELD name, type RETURN name, type").to_list()
    assert rows == [{"name": "Person.age", "type": "PROPERTY"}, {"name": "Person.age", "type": "RANGE"}]


def test_refresh_stats_against_pandas_groupby():
    rng = random.Random(3)
    types = {i: rng.choice(["A", "B", "C"]) for i in range(60)}
    g = ombrix.KnowledgeGraph()
    for t in "ABC":
        g.add_nodes(pd.DataFrame({"id": [i for i in types if types[i] == t]}), t, "id")
    # Distinct triples: a repeated connection would update the first one.
    edges = pd.DataFrame(sorted({(rng.randrange(60), rng.randrange(60), rng.choice(["X", "Y"])) for _ in range(300)}),
                         columns=["s", "t", "rel"])
    for (rel, st, tt), part in edges.assign(st=edges.s.map(types), tt=edges.t.map(types)).groupby(["rel", "st", "tt"]):
        g.add_connections(part[["s", "t"]], rel, st, "s", tt, "t")
    edges["src_type"] = edges.s.map(types)
    edges["tgt_type"] = edges.t.map(types)
    expected = (edges.groupby(["src_type", "rel", "tgt_type"]).size().reset_index(name="count")
                .rename(columns={"rel": "edge_type"}).sort_values(["src_type", "edge_type", "tgt_type"]))
    got = g.cypher("CALL refresh_stats() YIELD src_type, edge_type, tgt_type, count").to_list()
    assert got == [dict(r) for r in expected[["count", "edge_type", "src_type", "tgt_type"]].to_dict("records")]
    only = g.cypher("CALL refresh_stats() YIELD count AS c").to_list()
    assert [r["c"] for r in only] == list(expected["count"])


@pytest.fixture(scope="module")
def code_tree():
    files = ["src/a.py", "src/b.py", "src/c.py", "tests/t1.py", "tests/t2.py", "tests/t3.py"]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"path": files, "is_test": [f.startswith("tests/") for f in files]}), "File", "path")
    imports = [("tests/t1.py", "src/b.py"), ("src/b.py", "src/a.py"), ("tests/t2.py", "src/a.py"),
               ("tests/t3.py", "src/c.py"), ("src/c.py", "src/b.py"), ("tests/t2.py", "src/c.py")]
    g.add_connections(pd.DataFrame(imports, columns=["s", "t"]), "IMPORTS", "File", "s", "File", "t")
    return g


@pytest.mark.parametrize("args, expected", [
    ("{files: ['src/a.py']}", [("tests/t1.py", 2), ("tests/t2.py", 1), ("tests/t3.py", 3)]),
    ("{files: ['src/a.py'], max_depth: 1}", [("tests/t2.py", 1)]),
    ("{files: ['src/a.py'], max_depth: 2.9}", [("tests/t1.py", 2), ("tests/t2.py", 1)]),
    ("{files: ['tests/t1.py', 'src/a.py'], max_depth: 0}", [("tests/t1.py", 0)]),
    ("{files: 'src/c.py'}", [("tests/t2.py", 1), ("tests/t3.py", 1)]),
    ("{files: \"['src/c.py', 'nowhere.py']\"}", [("tests/t2.py", 1), ("tests/t3.py", 1)]),
    ("{files: []}", []),
])
def test_affected_tests(code_tree, args, expected):
    rows = code_tree.cypher(f"CALL affected_tests({args}) YIELD test_file, depth").to_list()
    assert [(r["test_file"], r["depth"]) for r in rows] == expected


@pytest.mark.parametrize("query, message", [
    ("CALL affected_tests() YIELD test_file",
     "CALL affected_tests: missing required parameter 'files'. Use map syntax \u2014 e.g. "
     "CALL affected_tests({files: ['src/foo.py'], max_depth: 5})."),
    ("CALL affected_tests({files: 42}) YIELD test_file",
     "CALL affected_tests: parameter 'files' must be a list of file paths (got Int64(42))."),
])
def test_affected_tests_errors(code_tree, query, message):
    assert error_of(code_tree, query).endswith(message)
