"""describe(cypher=…) and describe(fluent=…): the compact references, the
topic sections with their aliases and refusals, and every example query run
against a small graph that holds what the examples name."""
import ast
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import ombrix

CYPHER_AVAILABLE = (
    "MATCH, WHERE, RETURN, WITH, HAVING, ORDER BY, UNWIND, UNION, CASE, CREATE, SET, DELETE, MERGE, EXPLAIN, PROFILE, "
    "operators, functions, patterns, spatial, temporal, pagerank, betweenness, degree, closeness, louvain, "
    "label_propagation, connected_components, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, null_property, inverse_violation, transitivity_violation, "
    "cardinality_violation, type_domain_violation, type_range_violation, parallel_edges")
FLUENT_AVAILABLE = ("select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, vectors, "
                    "timeseries, mutation, loading, export, indexes, set_ops, subgraph, schema, transactions")

CYPHER_KEYS = ["MATCH", "WHERE", "RETURN", "WITH", "HAVING", "ORDER BY", "ORDER_BY", "ORDERBY", "UNWIND", "UNION",
               "CASE", "CREATE", "SET", "DELETE", "REMOVE", "MERGE", "EXPLAIN", "PROFILE", "OPERATORS", "FUNCTIONS",
               "PATTERNS", "SPATIAL", "TEMPORAL", "PAGERANK", "BETWEENNESS", "DEGREE", "CLOSENESS", "LOUVAIN",
               "LABEL_PROPAGATION", "LABELPROPAGATION", "CONNECTED_COMPONENTS", "CONNECTEDCOMPONENTS", "CLUSTER",
               "ORPHAN_NODE", "SELF_LOOP", "CYCLE_2STEP", "MISSING_REQUIRED_EDGE", "MISSING_INBOUND_EDGE",
               "DUPLICATE_TITLE", "NULL_PROPERTY", "INVERSE_VIOLATION", "TRANSITIVITY_VIOLATION",
               "CARDINALITY_VIOLATION", "TYPE_DOMAIN_VIOLATION", "TYPE_RANGE_VIOLATION", "PARALLEL_EDGES"]
FLUENT_KEYS = ["select", "where", "filtering", "selection", "traverse", "traversal", "compare", "comparison",
               "spatial", "temporal", "retrieval", "collect", "statistics", "calculate", "algorithms",
               "graph_algorithms", "vectors", "search", "embeddings", "timeseries", "mutation", "update", "loading",
               "data_loading", "export", "persistence", "indexes", "set_ops", "subgraph", "schema", "transactions"]


def section_of(key):
    return {"ORDER BY": "ORDER_BY", "ORDERBY": "ORDER_BY", "REMOVE": "DELETE", "LABELPROPAGATION": "label_propagation",
            "CONNECTEDCOMPONENTS": "connected_components"}.get(key, key if key in CLAUSES else key.lower())


CLAUSES = {"MATCH", "WHERE", "RETURN", "WITH", "HAVING", "ORDER_BY", "UNWIND", "UNION", "CASE", "CREATE", "SET",
           "DELETE", "MERGE", "EXPLAIN", "PROFILE"}

FLUENT_SECTION = {"select": "selection", "where": "selection", "filtering": "selection", "traverse": "traversal",
                  "comparison": "compare", "collect": "retrieval", "calculate": "statistics",
                  "graph_algorithms": "algorithms", "search": "vectors", "embeddings": "vectors", "update": "mutation",
                  "data_loading": "loading", "persistence": "export"}


@pytest.fixture(scope="module")
def g():
    return ombrix.KnowledgeGraph()


# ---- compact texts ----

def test_compact_cypher_reference_exact(g):
    text = g.describe(cypher=True)
    lines = text.split("\n")
    assert text.endswith("</cypher>\n") and len(lines) == 59
    assert lines[0] == "<cypher>" and lines[1] == "  <clauses>"
    assert lines[14] == ('    <clause name="HAVING">Post-aggregation filter on RETURN/WITH. Example: RETURN n.type, '
                         'count(*) AS cnt HAVING cnt > 5</clause>')
    assert lines[21] == '    <group name="comparison">= &lt;&gt; &lt; &gt; &lt;= &gt;= IN</group>'
    assert lines[32] == ('    <group name="spatial">distance(a,b)→m, contains(a,b), intersects(a,b), centroid(n), '
                         'area(n)→m², perimeter(n)→m</group>')
    assert lines[46] == ('  <patterns>(n:Label), (n {prop: val}), (a)-[:TYPE]-&gt;(b), (a)-[:T*1..3]-&gt;(b), '
                         '[x IN list WHERE pred | expr], n {.p1, .p2}</patterns>')
    assert lines[48] == ('    <item feature="FOREACH" workaround="UNWIND list AS x CREATE/SET ... '
                         '(equivalent result)"/>')
    assert lines[56] == ("  <hint>Use graph_overview(cypher=['MATCH','cluster','spatial',...]) for detailed docs "
                         "with examples.</hint>")
    root = ET.fromstring(text)
    assert [c.tag for c in root] == ["clauses", "operators", "functions", "procedures", "patterns", "limitations",
                                     "hint"]
    assert [len(c) for c in root] == [15, 7, 7, 8, 0, 7, 0]
    assert [p.attrib for p in root.find("procedures")][4] == {"name": "louvain", "yields": "node, community"}
    assert [set(i.attrib) for i in root.find("limitations")] == [
        {"feature", "workaround"}] * 3 + [{"feature", "note"}] * 2 + [{"feature", "workaround"}, {"feature", "note"}]


def test_compact_fluent_reference_exact(g):
    text = g.describe(fluent=True)
    lines = text.split("\n")
    assert text.endswith("</fluent_api>\n") and len(lines) == 108
    assert lines[1] == ("  <note>Selection model: most methods return a new KnowledgeGraph with updated selection. "
                        "Data is materialised only on retrieval (collect, to_df, etc.).</note>")
    assert lines[4] == ('    <method sig="where({prop: value})">Filter by property: exact, comparison (&gt;,&lt;,&gt;=,'
                        '&lt;=), string (contains, starts_with, ends_with, regex), in, is_null, is_not_null, negated '
                        'variants.</method>')
    assert lines[105] == ("  <hint>Use graph_overview(fluent=['traverse','where','spatial',...]) for detailed docs "
                          "with examples.</hint>")
    root = ET.fromstring(text)
    groups = [(c.get("name"), len(c)) for c in root.findall("group")]
    assert groups == [("selection", 9), ("traversal", 4), ("spatial", 8), ("temporal", 2), ("retrieval", 11),
                      ("statistics", 4), ("algorithms", 7), ("vectors", 4), ("timeseries", 3), ("mutation", 1),
                      ("loading", 3), ("export", 4), ("columnar", 3), ("set_ops", 3), ("indexes", 3),
                      ("transactions", 2)]
    assert root.find("group[@name='columnar']/method[3]").attrib == {"sig": "is_columnar"}


def test_compact_forms_and_order(g):
    c, f = g.describe(cypher=True), g.describe(fluent=True)
    assert g.describe(cypher=[]) == c and g.describe(fluent=[]) == f
    assert g.describe(cypher=True, fluent=True) == c + f
    assert g.describe(cypher=["MATCH"], fluent=True).endswith("</cypher>\n" + f)


# ---- topic sections ----

CYPHER_STRUCTURE = {
    "MATCH": (["desc", "syntax", "examples", "pitfall"],
              ["all nodes of type", "with relationship", "variable-length path", "inline property filter",
               "optional match"]),
    "WHERE": (["desc", "examples"], ["comparison", "string contains", "starts/ends with", "regex", "null check",
                                     "IN list", "boolean"]),
    "RETURN": (["desc", "examples"], ["basic", "alias", "distinct", "expression", "aggregation", "having", "window",
                                      "window-partition"]),
    "WITH": (["desc", "examples"], ["filter after aggregation", "pipe between matches", "limit intermediate"]),
    "HAVING": (["desc", "syntax", "examples"], ["filter by count", "with WITH"]),
    "ORDER_BY": (["desc", "syntax", "examples"], ["ascending", "descending", "pagination", "multi-key"]),
    "UNWIND": (["desc", "syntax", "examples"], ["literal list", "collected list", "range"]),
    "UNION": (["desc", "syntax", "examples"], ["basic union", "union all"]),
    "CASE": (["desc", "syntax", "examples"], ["generic", "simple"]),
    "CREATE": (["desc", "examples"], ["node", "relationship", "with properties"]),
    "SET": (["desc", "examples"], ["set property", "set multiple"]),
    "DELETE": (["desc", "examples"], ["delete node", "delete relationship", "remove property"]),
    "MERGE": (["desc", "examples"], ["basic", "on create", "on match"]),
    "EXPLAIN": (["desc", "syntax", "examples", "notes"], ["basic plan", "inspect fused optimization"]),
    "PROFILE": (["desc", "syntax", "profile_columns", "examples", "notes"],
                ["profile read query", "profile mutation"]),
    "operators": (["desc"] + ["group"] * 7 + ["examples"], ["concat with number", "regex case-insensitive", "IN list"]),
    "functions": (["desc"] + ["group"] * 7 + ["examples"] + ["group"] * 3,
                  ["round precision", "coalesce", "string", "aggregate"]),
    "patterns": (["desc", "examples"], ["labeled node", "inline properties", "directed relationship",
                                        "variable-length", "any relationship", "list comprehension",
                                        "map projection"]),
    "spatial": (["desc", "setup", "note", "functions", "examples"],
                ["distance between nodes", "nearest neighbors", "contains check", "area calculation"]),
    "temporal": (["desc", "functions", "examples", "null_semantics"],
                 ["node valid at date", "edge valid at date", "range overlap", "with date()", "open-ended"]),
    "pagerank": (["desc", "syntax", "params", "examples"], ["basic", "filtered"]),
    "betweenness": (["desc", "syntax", "params", "examples"], ["basic", "sampled"]),
    "degree": (["desc", "syntax", "params", "examples"], ["basic"]),
    "closeness": (["desc", "syntax", "params", "examples"], ["basic", "sampled"]),
    "louvain": (["desc", "syntax", "params", "examples"], ["basic", "high resolution"]),
    "label_propagation": (["desc", "syntax", "params", "examples"], ["basic"]),
    "connected_components": (["desc", "syntax", "examples"], ["basic", "find isolated"]),
    "cluster": (["desc", "syntax", "modes", "params", "yields", "examples"],
                ["spatial DBSCAN", "property K-means", "spatial K-means"]),
    "orphan_node": (["desc", "syntax", "yield", "examples"], ["count orphans", "top-5 orphan ids"]),
    "self_loop": (["desc", "syntax", "yield", "examples"], ["find self-citations"]),
    "cycle_2step": (["desc", "syntax", "yield", "examples"], ["find reciprocal pairs"]),
    "missing_required_edge": (["desc", "syntax", "yield", "examples"],
                              ["wellbores missing licence link", "composed: PL057 wellbores missing DRILLED_BY"]),
    "missing_inbound_edge": (["desc", "syntax", "yield", "examples"], ["discoveries with no source wellbore"]),
    "duplicate_title": (["desc", "syntax", "yield", "examples"], ["all duplicates", "group + count"]),
    "null_property": (["desc", "syntax", "examples"], ["count missing emails"]),
    "inverse_violation": (["desc", "syntax", "examples"], ["unidirectional citations"]),
    "transitivity_violation": (["desc", "syntax", "examples"], ["taxonomy fold"]),
    "cardinality_violation": (["desc", "syntax", "examples"], ["countries with multiple capitals"]),
    "type_domain_violation": (["desc", "syntax", "examples"], ["non-case citations"]),
    "type_range_violation": (["desc", "syntax"], []),
    "parallel_edges": (["desc", "syntax", "examples"], ["top duplicates"]),
}

PARAMS = {
    "pagerank": [{"name": "damping_factor", "type": "float", "default": "0.85"},
                 {"name": "max_iterations", "type": "int", "default": "100"},
                 {"name": "tolerance", "type": "float", "default": "1e-6"},
                 {"name": "connection_types", "type": "string|list"}],
    "betweenness": [{"name": "normalized", "type": "bool", "default": "true"},
                    {"name": "sample_size", "type": "int", "optional": "true"},
                    {"name": "connection_types", "type": "string|list"}],
    "degree": [{"name": "normalized", "type": "bool", "default": "true"},
               {"name": "connection_types", "type": "string|list"}],
    "closeness": [{"name": "normalized", "type": "bool", "default": "true"},
                  {"name": "sample_size", "type": "int", "optional": "true"},
                  {"name": "connection_types", "type": "string|list"}],
    "louvain": [{"name": "resolution", "type": "float", "default": "1.0"},
                {"name": "weight_property", "type": "string", "optional": "true"},
                {"name": "connection_types", "type": "string|list"}],
    "label_propagation": [{"name": "max_iterations", "type": "int", "default": "100"},
                          {"name": "connection_types", "type": "string|list"}],
    "cluster": [{"name": "method", "type": "string", "default": "dbscan"},
                {"name": "eps", "type": "float", "default": "0.5"},
                {"name": "min_points", "type": "int", "default": "3"},
                {"name": "k", "type": "int", "default": "5"},
                {"name": "max_iterations", "type": "int", "default": "100"},
                {"name": "normalize", "type": "bool", "default": "false"},
                {"name": "properties", "type": "list", "optional": "true"}],
}


def all_cypher_sections(g):
    return ET.fromstring(g.describe(cypher=CYPHER_KEYS))


def test_cypher_sections_structure(g):
    root = all_cypher_sections(g)
    assert [s.tag for s in root] == [section_of(k) for k in CYPHER_KEYS]
    for s in root:
        children, labels = CYPHER_STRUCTURE[s.tag]
        assert [c.tag for c in s] == children, s.tag
        ex = s.find("examples")
        assert [e.get("desc") for e in (ex if ex is not None else [])] == labels, s.tag
        if s.tag in PARAMS:
            assert [p.attrib for p in s.find("params")] == PARAMS[s.tag]


def raw_section(text, name):
    start = text.index("  <%s>" % name)
    end = text.index("  </%s>\n" % name, start)
    return text[start:end + len("  </%s>\n" % name)]


def test_cypher_pattern_sections_exact(g):
    text = g.describe(cypher=["SET", "pagerank"])
    assert text == "<cypher>\n" + """  <SET>
    <desc>Set or update properties on existing nodes/relationships.</desc>
    <examples>
      <ex desc="set property">MATCH (n:Field {name: 'Troll'}) SET n.status = 'SHUT DOWN'</ex>
      <ex desc="set multiple">MATCH (n:Field {name: 'Troll'}) SET n.status = 'SHUT DOWN', n.end_year = 2025</ex>
    </examples>
  </SET>
  <pagerank>
    <desc>Compute PageRank centrality for all nodes. Higher score = more influential.</desc>
    <syntax>CALL pagerank({params}) YIELD node, score</syntax>
    <params>
      <param name="damping_factor" type="float" default="0.85">Probability of following a link vs random jump.</param>
      <param name="max_iterations" type="int" default="100">Convergence iteration limit.</param>
      <param name="tolerance" type="float" default="1e-6">Convergence threshold.</param>
      <param name="connection_types" type="string|list">Filter to specific relationship types.</param>
    </params>
    <examples>
      <ex desc="basic">CALL pagerank() YIELD node, score RETURN node.name, score ORDER BY score DESC LIMIT 10</ex>
      <ex desc="filtered">CALL pagerank({connection_types: 'CITES'}) YIELD node, score RETURN node.name, score ORDER BY score DESC</ex>
    </examples>
  </pagerank>
""" + "</cypher>\n"


def test_cypher_quoted_lines(g):
    text = g.describe(cypher=CYPHER_KEYS)
    match = raw_section(text, "MATCH")
    assert ("    <syntax>MATCH (n:Label {prop: val})-[r:TYPE]-&gt;(m)</syntax>\n"
            '    <pitfall name="cartesian product from multiple OPTIONAL MATCH">\n'
            "      Multiple OPTIONAL MATCH clauses create a cross-product of all matched paths.\n"
            "      If a node connects to 10 prospects × 5 plays × 3 licences = 150 rows per node.\n"
            "      Fix: break with WITH to collapse dimensions before expanding the next.\n") in \
        match.replace(match[match.index("    <examples>"):match.index("    <pitfall")], "")
    root = ET.fromstring(text)
    assert root.find("operators/group[@name='regex']").attrib == {"name": "regex", "desc": "Regex match"}
    assert "    <group name=\"comparison\" desc=\"Comparison\">= (equal), &lt;&gt; (not equal), &lt;, &gt;, &lt;=, " \
           "&gt;=, IN (list membership)</group>\n" in text
    assert [e.text for e in root.find("patterns/examples")] == [
        "(n:Field)", "(n:Field {status: 'active'})", "(a)-[:BELONGS_TO]->(b)", "(a)-[:KNOWS*1..3]->(b) — path length 1 to 3",
        "(a)-[]->(b) or (a)-[r]->(b)", "[x IN collect(n.name) WHERE x STARTS WITH '35']",
        "n {.name, .status} — returns {name: ..., status: ...}"]
    assert [f.get("name") for f in root.find("functions").findall("group")] == [
        "math", "string", "text_predicates", "geometry", "aggregate", "graph", "list", "temporal", "window", "semantic"]
    assert [r.text for r in root.find("temporal/null_semantics")][2] == "Both NULL = always valid (returns true)"
    assert root.find("cluster/yields").text == "node (the matched node), cluster (int — cluster ID; -1 = noise for DBSCAN)"
    assert root.find("cycle_2step/desc").text == ("Yields (node_a, node_b) pairs where a -[edge]-> b -[edge]-> a, both "
                                                  "nodes of {type}, with id(a) < id(b) (deduplicated).")
    assert root.find("PROFILE/profile_columns").text == "clause (str), rows_in (int), rows_out (int), elapsed_us (int)"
    assert "    <syntax>EXPLAIN &lt;any Cypher query&gt;</syntax>\n" in text
    assert root.find("type_range_violation/syntax").text == (
        "CALL type_range_violation({edge: 'CITES', expected_target: 'Case'}) YIELD source, target")


@pytest.mark.parametrize("topics, sections", [
    (["Match"], ["MATCH"]), (["match", "MATCH"], ["MATCH", "MATCH"]), (["order by"], ["ORDER_BY"]),
    (["ORDER_BY"], ["ORDER_BY"]), (["orderby"], ["ORDER_BY"]), (["remove"], ["DELETE"]),
    (["labelpropagation"], ["label_propagation"]), (["pagerank", "SET"], ["pagerank", "SET"]),
])
def test_cypher_aliases(g, topics, sections):
    assert [s.tag for s in ET.fromstring(g.describe(cypher=topics))] == sections


@pytest.mark.parametrize("axis, topics, bad", [
    ("cypher", ["order  by"], "order  by"), ("cypher", [" match"], " match"), ("cypher", ["set", "nope"], "nope"),
    ("fluent", ["columnar"], "columnar"), ("fluent", ["set ops"], "set ops"), ("fluent", ["export", "nope"], "nope"),
])
def test_unknown_topic_fails_whole_call(g, axis, topics, bad):
    name, available = ("Cypher", CYPHER_AVAILABLE) if axis == "cypher" else ("fluent API", FLUENT_AVAILABLE)
    with pytest.raises(ombrix.ArgumentError) as e:
        g.describe(**{axis: topics})
    assert str(e.value) == "Invalid argument: Unknown %s topic '%s'. Available: %s" % (name, bad, available)


def test_unicode_case_folding(g):
    # Full upper-casing: "ß" becomes "SS", so a topic spelt with it can never
    # match a key that has one "S"; the dotless and dotted forms fold as ICU says.
    assert [s.tag for s in ET.fromstring(g.describe(cypher=["ſet"]))] == ["SET"]
    with pytest.raises(ombrix.ArgumentError, match="Unknown Cypher topic 'ßet'"):
        g.describe(cypher=["ßet"])


FLUENT_STRUCTURE = {
    "selection": (7, ["exact match", "comparison", "string search", "IN list", "null check", "regex", "OR logic",
                      "pagination"]),
    "traversal": (3, ["basic outgoing", "incoming with filter", "target type filter", "multi-hop chain"]),
    "compare": (5, ["spatial containment", "distance", "semantic", "clustering"]),
    "spatial": (8, ["setup", "near point (degrees)", "near point (meters)", "bounding box", "point in polygon"]),
    "temporal": (2, ["point in time", "range overlap", "custom columns"]),
    "retrieval": (11, ["collect all", "to dataframe", "single lookup", "count by group", "random sample"]),
    "statistics": (4, ["basic stats", "grouped stats", "calculate", "unique"]),
    "algorithms": (11, ["shortest path", "path length", "pagerank", "communities", "components"]),
    "vectors": (5, ["setup", "embed", "text search", "min score"]),
    "timeseries": (4, ["schema", "bulk load", "retrieve", "inline loading"]),
    "mutation": (1, ["set property", "preserve existing"]),
    "loading": (5, ["basic nodes", "with spatial", "edges", "edges from query", "blueprint"]),
    "export": (5, ["graphml", "csv roundtrip", "binary"]),
    "indexes": (6, ["equality", "range", "composite"]),
    "set_ops": (4, ["union", "intersection"]),
    "subgraph": (2, ["extract", "preview"]),
    "schema": (6, ["full schema", "text overview", "property detail"]),
    "transactions": (2, ["read-write", "read-only"]),
}


def test_fluent_sections_structure(g):
    root = ET.fromstring(g.describe(fluent=FLUENT_KEYS))
    assert [s.tag for s in root] == [FLUENT_SECTION.get(k, k) for k in FLUENT_KEYS]
    for s in root:
        n_m, labels = FLUENT_STRUCTURE[s.tag]
        assert [c.tag for c in s] == ["desc", "methods", "examples"]
        assert [m.tag for m in s.find("methods")] == ["m"] * n_m
        assert [e.get("desc") for e in s.find("examples")] == labels, s.tag


def test_fluent_quoted_lines(g):
    text = g.describe(fluent=["mutation", "indexes", "loading", "selection"])
    assert raw_section(text, "mutation") == """  <mutation>
    <desc>Update properties on selected nodes.</desc>
    <methods>
      <m sig="update({prop: value}, conflict_handling='update')">Batch property update. conflict_handling: 'update'|'preserve'|'replace'.</m>
    </methods>
    <examples>
      <ex desc="set property">graph.select('Person').where({'city': 'Oslo'}).update({'country': 'Norway'})</ex>
      <ex desc="preserve existing">graph.select('Person').update({'status': 'active'}, conflict_handling='preserve')</ex>
    </examples>
  </mutation>
"""
    root = ET.fromstring(text)
    sigs = [m.get("sig") for m in root.find("indexes/methods")]
    assert sigs[3:5] == ["drop_index(type, property) / drop_range_index / drop_composite_index",
                         "list_indexes() / list_composite_indexes()"]
    assert [m.get("sig") for m in root.find("loading/methods")][4] == "ombrix.from_blueprint(path, verbose=False)"
    assert '      <m sig="create_range_index(type, property)">B-tree index: fast range queries (&gt;, &lt;, &gt;=, ' \
           '&lt;=).</m>\n' in text
    assert [m.get("sig") for m in root.find("selection/methods")][6] == "limit(n) / offset(n)"


@pytest.mark.parametrize("topics", [["WHERE"], ["Select"], ["FILTERING"], ["selection"]])
def test_fluent_selection_aliases(g, topics):
    assert [s.tag for s in ET.fromstring(g.describe(fluent=topics))] == ["selection"]


@pytest.mark.parametrize("topics, sections", [
    (["traverse", "traversal"], ["traversal", "traversal"]), (["embeddings", "search"], ["vectors", "vectors"]),
])
def test_fluent_repeats(g, topics, sections):
    assert [s.tag for s in ET.fromstring(g.describe(fluent=topics))] == sections


def test_every_fluent_example_parses(g):
    root = ET.fromstring(g.describe(fluent=FLUENT_KEYS))
    for ex in root.iter("ex"):
        call = ast.parse(ex.text, mode="eval").body
        assert isinstance(call, ast.Call), ex.text


# ---- every Cypher example runs ----

def frame(**cols):
    return pd.DataFrame(cols)


def link(g, conn, src, tgt, pairs, **cols):
    df = pd.DataFrame({"src": [p[0] for p in pairs], "dst": [p[1] for p in pairs], **cols})
    g.add_connections(df, conn, src, "src", tgt, "dst", columns=list(cols) or None)


def example_graph():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame(id=[1, 2, 3, 4, 5], name=["Alice", "Bob", "Carol", "Eve", "Frank"], age=[34, 28, 45, 61, 19],
                      city=["Oslo", "Bergen", "Oslo", "Stavanger", "Bergen"],
                      email=["alice@example.com", None, "carol@uni.org", "eve@example.com", None]),
              "Person", "id", "name")
    g.add_nodes(frame(id=[10, 11], name=["Acme", "Globex"], city=["Oslo", "Bergen"]), "Company", "id", "name")
    g.add_nodes(frame(id=[20, 21, 22], name=["Troll", "Oseberg", "Ekofisk"], status=["active", "active", "SHUT DOWN"],
                      lat=[60.64, 60.49, 56.54], lon=[3.72, 2.83, 3.22],
                      valid_from=["2000-01-01", "1988-01-01", "1971-01-01"], valid_to=[None, "2030-12-31", "2012-01-01"]),
              "Field", "id", "name")
    g.set_spatial("Field", location=("lat", "lon"))
    g.add_nodes(frame(id=[30], name=["North Sea block"], wkt=["POLYGON((1 59, 5 59, 5 62, 1 62, 1 59))"]),
                "Area", "id", "name")
    g.set_spatial("Area", geometry="wkt")
    link(g, "KNOWS", "Person", "Person", [(1, 2), (2, 1), (2, 3), (3, 4)])
    link(g, "WORKS_AT", "Person", "Company", [(1, 10), (2, 10), (3, 11)],
         valid_from=["2019-01-01", "2015-01-01", "2022-01-01"], valid_to=[None, "2020-12-31", None])
    g.add_nodes(frame(id=[40], title=["W-1"]), "Well", "id", "title")
    g.add_nodes(frame(id=[41, 42, 43], title=["a", "b", "c"]), "Target", "id", "title")
    for conn, t in (("A", 41), ("B", 42), ("C", 43)):
        link(g, conn, "Well", "Target", [(40, t)])
    g.add_nodes(frame(id=[50, 51, 52], title=["P1", "P2", "P3"]), "Paper", "id", "title")
    link(g, "CITES", "Paper", "Paper", [(50, 51), (51, 52), (50, 50), (52, 51)])
    link(g, "CITED_BY", "Paper", "Paper", [(51, 50)])
    g.add_nodes(frame(id=[55], title=["Case 1"]), "Case", "id", "title")
    g.add_nodes(frame(id=[60, 61, 62], title=["1/2-3", "7/8-9", "orphan"]), "Wellbore", "id", "title")
    g.add_nodes(frame(id=[70], title=["PL057"]), "Licence", "id", "title")
    g.add_nodes(frame(id=[75, 76], title=["D-1", "D-2"]), "Discovery", "id", "title")
    link(g, "IN_LICENCE", "Wellbore", "Licence", [(60, 70), (61, 70)])
    link(g, "DRILLED_BY", "Wellbore", "Company", [(60, 10)])
    link(g, "IN_DISCOVERY", "Wellbore", "Discovery", [(60, 75)])
    g.add_nodes(frame(id=[80, 81, 82], title=["Alpha", "Alpha", "Beta"]), "Prospect", "id", "title")
    g.add_nodes(frame(id=[90], title=["Norway"]), "Country", "id", "title")
    g.add_nodes(frame(id=[91, 92], title=["Oslo", "Bergen"]), "City", "id", "title")
    link(g, "HAS_CAPITAL", "Country", "City", [(90, 91), (90, 92)])
    g.add_nodes(frame(id=[95, 96, 97], title=["Animal", "Mammal", "Dog"]), "Class", "id", "title")
    link(g, "subClassOf", "Class", "Class", [(97, 96), (96, 95)])
    return g


@pytest.fixture(scope="module")
def example_base():
    # Built once; each example runs on its own copy, so mutations stay apart.
    return example_graph()


def cypher_examples():
    root = ET.fromstring(ombrix.KnowledgeGraph().describe(cypher=[k for k in CYPHER_STRUCTURE if k != "patterns"]))
    out = [(s.tag + "/" + e.get("desc"), e.text) for s in root for e in s.iter("ex")]
    out += [("MATCH/pitfall/" + p.tag, p.text) for p in root.find("MATCH/pitfall")]
    return out


@pytest.mark.parametrize("label, query", cypher_examples(), ids=[c[0] for c in cypher_examples()])
def test_every_cypher_example_runs(example_base, label, query):
    example_base.copy().cypher(query)


def test_every_pattern_example_matches(example_base):
    # The pattern section shows fragments, some as "A or B" and some with a trailing "— note"; each
    # alternative must be a pattern the parser takes (the arrow shorthands are refused, so showing
    # one would teach a form that fails).
    root = ET.fromstring(example_base.describe(cypher=["patterns"]))
    shown = [alt.split(" — ")[0] for e in root.iter("ex") if e.text.startswith("(") for alt in e.text.split(" or ")]
    assert len(shown) == 6
    for pattern in shown:
        example_base.cypher(f"MATCH {pattern} RETURN count(*)")
