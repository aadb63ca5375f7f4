"""describe(): the overviews by graph size, the type detail, the type search
and the connections track, checked against pandas computing the same counts
from the frames the graph was built from."""
import re
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import ombrix
from test_schema_overview import COMPANIES, EDGES, PEOPLE, build, edge_frame


@pytest.fixture(params=["memory", "disk"])
def graph(request, tmp_path):
    if request.param == "memory":
        return build(ombrix.KnowledgeGraph())
    return build(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))


def many_types(n, supporting=0, nodes=1):
    g = ombrix.KnowledgeGraph()
    df = pd.DataFrame({"id": list(range(nodes))})
    for i in range(n):
        g.add_nodes(df, "T%05d" % i, "id")
    for i in range(supporting):
        g.add_nodes(df, "S%05d" % i, "id")
        g.set_parent_type("S%05d" % i, "T00000")
    return g


# ---- type detail ----

def test_type_detail_parses_and_matches_pandas(graph):
    root = ET.fromstring(graph.describe(types=["Person"]))
    assert root.tag == "graph" and root.attrib == {"ombrix_version": "0.10.0"}
    (t,) = root
    assert t.attrib == {"name": "Person", "count": str(len(PEOPLE)), "title_alias": "name"}
    props = {p.get("name"): p.attrib for p in t.find("properties")}
    assert list(props) == ["age", "city"]
    for name in props:
        col = PEOPLE[name]
        assert int(props[name]["unique"]) == col.nunique()
        assert props[name]["vals"] == "|".join(str(v) for v in sorted(col.dropna().unique()))
    edges = edge_frame()
    out = edges[edges.src_type == "Person"].groupby(["conn", "tgt_type"]).size()
    inc = edges[edges.tgt_type == "Person"].groupby(["conn", "src_type"]).size()
    conns = t.find("connections")
    assert sorted((e.get("type"), e.get("target"), int(e.get("count"))) for e in conns.findall("out")) == \
        sorted((c, p, n) for (c, p), n in out.items())
    assert sorted((e.get("type"), e.get("source"), int(e.get("count"))) for e in conns.findall("in")) == \
        sorted((c, p, n) for (c, p), n in inc.items())
    samples = [n.attrib for n in t.find("samples")]
    assert samples == [{"id": str(r.id), "title": r.name, "age": str(r.age), "city": r.city}
                       for r in PEOPLE.head(2).itertuples()]


@pytest.mark.parametrize("kwargs, shown", [
    ({}, "x" * 37 + "..."),
    ({"sample_truncate": 40}, "x" * 37 + "..."),
    ({"sample_truncate": 41}, "x" * 41),
    ({"sample_truncate": 3}, "x" * 41),
    ({"sample_truncate": None}, "x" * 41),
])
def test_sample_truncation(kwargs, shown):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "text": ["x" * 41], "other": ["y" * 40]}), "Doc", "id")
    node = ET.fromstring(g.describe(types=["Doc"], **kwargs)).find("type/samples/node")
    assert node.get("text") == shown
    assert node.get("other") == "y" * 40


def test_awkward_type_name_round_trips():
    g = ombrix.KnowledgeGraph()
    name = 'A&B<"C">\'s'
    g.add_nodes(pd.DataFrame({"id": [1], "note": ['<&">']}), name, "id")
    text = g.describe(types=[name])
    assert "&amp;" in text and "'s" in text
    t = ET.fromstring(text).find("type")
    assert t.get("name") == name
    assert t.find("properties/prop").get("vals") == '<&">'
    assert ET.fromstring(g.describe()).find("types/type").get("name") == name


def test_type_detail_indexed_and_supporting_and_repeats():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "n": [1, 2]}), "Well", "id")
    for child, rows in [("Log", 3), ("Core", 3), ("Pick", 1)]:
        g.add_nodes(pd.DataFrame({"id": range(rows)}), child, "id")
        g.set_parent_type(child, "Well")
    g.create_index("Well", "name")
    g.create_index("Well", "n")
    root = ET.fromstring(g.describe(types=["Well", "Log", "Well"]))
    assert [t.get("name") for t in root] == ["Well", "Log", "Well"]
    well = root[0]
    assert {p.get("name"): p.get("indexed") for p in well.find("properties")} == {"n": "eq", "name": "eq,prefix"}
    assert well.find("supporting").text == "Core[vs,vl], Log[vs,vl], Pick[vs,vl]"


# ---- not found ----

def test_unknown_type_lists_available():
    g = many_types(100)
    with pytest.raises(ombrix.ArgumentError) as e:
        g.describe(types=["T00001", "Nope"])
    names = ", ".join("T%05d" % i for i in range(100))
    assert str(e.value) == f"Invalid argument: Node type 'Nope' not found. Available: {names}"


def test_unknown_type_on_large_graph_points_to_search():
    g = many_types(101)
    with pytest.raises(ombrix.ArgumentError) as e:
        g.describe(types=["NoSuchÅ"])
    assert str(e.value) == ("Invalid argument: Node type 'NoSuchÅ' not found. 101 types in graph \u2014 "
                            "use graph_overview(type_search='nosuchå') to search.")


@pytest.mark.parametrize("arg", ["connections", "cypher", "fluent"])
@pytest.mark.parametrize("value", ["x", 1, ["a", 2], ("a",)])
def test_axis_type_errors(graph, arg, value):
    with pytest.raises(TypeError, match=f"^{arg} must be bool or list of strings$"):
        graph.describe(**{arg: value})


def test_false_axes_and_empty_types_are_the_overview(graph):
    assert graph.describe(types=[], connections=False, cypher=False, fluent=False) == graph.describe()


# ---- overview shapes by size ----

def lines(text):
    return text.split("\n")


@pytest.mark.parametrize("core, expect_tier", [(15, 0), (16, 1)])
def test_tier_boundary_16(core, expect_tier):
    g = many_types(core, supporting=3)
    text = g.describe()
    root = ET.fromstring(text)
    if expect_tier == 0:
        assert [t.get("name") for t in root.find("types")] == ["T%05d" % i for i in range(core)]
    else:
        types = root.find("types")
        assert types.attrib == {"core": str(core), "supporting": "3"}
        assert types.text.strip().split(", ")[0] == "T00000[vs,vl] +3"


@pytest.mark.parametrize("core, shown", [(200, None), (201, 50)])
def test_tier_boundary_201(core, shown):
    g = many_types(core)
    types = ET.fromstring(g.describe()).find("types")
    entries = types.text.strip().split(", ")
    if shown is None:
        assert types.attrib == {"count": "200"} and len(entries) == 200
        assert types.find("more") is None
    else:
        assert types.attrib == {"count": "201", "shown": "50"} and len(entries) == 50
        assert types.find("more").attrib == {"count": "151",
                                             "hint": "graph_overview(type_search='pattern') to find more"}


def test_tier_boundary_5001_and_cached_counts():
    g = many_types(5000, supporting=2)
    assert ET.fromstring(g.describe()).find("types").get("shown") == "50"
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Extra", "id")
    # 31 declared connection types, counts not cached yet.
    for i in range(31):
        g.add_connections(pd.DataFrame({"s": [0], "t": [1]}), "C%02d" % i, "T00000", "s", "Extra", "t")
    text = g.describe()
    root = ET.fromstring(text)
    assert root.attrib == {"ombrix_version": "0.10.0", "nodes": "5004", "edges": "31", "types": "5003",
                           "connection_types": "31"}
    by_size = root.find("type_distribution/by_size").attrib
    assert sum(int(v) for v in by_size.values()) == 5003
    summary = root.find("connection_summary")
    assert summary.get("hint") == "counts not yet cached \u2014 use graph_overview(connections=True) to populate"
    assert [c.get("type") for c in summary.findall("conn")] == ["C%02d" % i for i in range(30)]
    assert summary.find("more").attrib == {"count": "1"}
    g.describe(type_search="extra")
    summary = ET.fromstring(g.describe()).find("connection_summary")
    assert summary.get("hint") is None
    assert [(c.get("type"), c.get("count")) for c in summary.find("top")] == [("C%02d" % i, "1") for i in range(20)]
    assert lines(text)[-5:] == [
        "  <search_hint>5003 types \u2014 too many to list. Progressive discovery:",
        "    graph_overview(type_search='software')   \u2014 find types by name + see their connections",
        "    graph_overview(types=['software'])        \u2014 full detail: properties, samples",
        "    graph_overview(connections=['P31'])        \u2014 connection detail: per-pair counts, properties, "
        "samples</search_hint>",
        "</graph>",
    ]


# ---- inventory codes ----

CODE_TABLE = [  # (node count, property count, entry)
    (9, 3, "vs,vl"), (10, 4, "s,l"), (99, 8, "s,l"), (100, 9, "m,m"),
    (999, 15, "m,m"), (1000, 16, "l,h"), (9999, 30, "l,h"), (10000, 31, "vl,vh"),
]


def test_inventory_codes_match_hand_table():
    g = ombrix.KnowledgeGraph()
    for nodes, props, _ in CODE_TABLE:
        df = pd.DataFrame({"id": range(nodes), **{f"p{i}": 0 for i in range(props - 1)}})
        g.add_nodes(df, f"N{nodes}", "id")
    for i in range(8):
        g.add_nodes(pd.DataFrame({"id": [1]}), f"Z{i}", "id")
    entries = ET.fromstring(g.describe()).find("types").text.strip().split(", ")
    for nodes, _, code in CODE_TABLE:
        assert f"N{nodes}[{code}]" in entries


def test_capability_codes_and_propagation():
    g = ombrix.KnowledgeGraph()
    df = pd.DataFrame({"id": [1, 1, 2], "ym": ["2020-1", "2020-2", "2020-1"], "v": [1.0, 2.0, 3.0],
                       "wkt": ["POINT(1 2)"] * 3, "emb": [[1.0, 2.0]] * 3})
    g.add_nodes(df, "Rich", "id", timeseries={"time": "ym", "channels": ["v"]},
                column_types={"wkt": "geometry", "emb": "embedding"})
    g.add_nodes(pd.DataFrame({"id": [1], "lat": [1.0], "lon": [2.0]}), "Place", "id",
                column_types={"lat": "location.lat", "lon": "location.lon"})
    g.add_nodes(pd.DataFrame({"id": [1]}), "Well", "id")
    g.add_nodes(pd.DataFrame({"id": [1, 1], "ym": ["2020-1", "2020-2"], "v": [1.0, 2.0]}), "Log", "id",
                timeseries={"time": "ym", "channels": ["v"]})
    for child in ["Log", "Core", "Pick"]:
        if child != "Log":
            g.add_nodes(pd.DataFrame({"id": [1]}), child, "id")
        g.set_parent_type(child, "Well")
    for i in range(14):
        g.add_nodes(pd.DataFrame({"id": [1]}), f"Z{i:02d}", "id")
    root = ET.fromstring(g.describe())
    entries = root.find("types").text.strip().split(", ")
    assert "Rich[vs,vl,ts,geo,vec]" in entries
    assert "Place[vs,vl,loc]" in entries
    assert "Well[vs,vl,ts] +3" in entries
    assert not any(e.startswith(("Log", "Core", "Pick")) for e in entries)
    assert root.find("conventions").text == \
        "All nodes have .id and .title. Some have: location, geometry, timeseries, embeddings"


# ---- extensions, conventions, exploration hints ----

EXTENSION_LINES = {
    1: "  <extensions>",
    2: "    <timeseries hint=\"ts_avg(n.ch, start?, end?), ts_sum, ts_min, ts_max, ts_count, ts_first, ts_last, "
       "ts_delta, ts_at, ts_series \u2014 date args: 'YYYY', 'YYYY-M', 'YYYY-M-D' or DateTime properties. NaN skipped.\"/>",
    3: "    <spatial hint=\"distance(a,b)\u2192m, contains(a,b), intersects(a,b), centroid(n), area(n)\u2192m\u00b2, "
       "perimeter(n)\u2192m\"/>",
    4: "    <semantic hint=\"text_score(n, 'col', 'query', metric) \u2014 similarity (metric: "
       "'cosine'|'poincare'|'dot_product'|'euclidean'); embedding_norm(n, 'col') \u2014 L2 norm (hierarchy depth in "
       "Poincar\u00e9 space)\"/>",
    5: "    <algorithms hint=\"CALL proc() YIELD node, col \u2014 score (pagerank/betweenness/degree/closeness), "
       "community (louvain/label_propagation), component (connected_components), cluster (cluster)\"/>",
    6: "    <rules hint=\"CALL proc(...) YIELD ... \u2014 structural validators. Unary: orphan_node, self_loop, "
       "missing_required_edge, missing_inbound_edge, duplicate_title, null_property. Pair: cycle_2step, "
       "inverse_violation, parallel_edges. Schema: type_domain_violation, type_range_violation. Cardinality: "
       "cardinality_violation. Triple: transitivity_violation. Compose with WHERE/RETURN/aggregation as normal "
       "Cypher rows.\"/>",
    7: "    <cypher hint=\"Full Cypher with extensions: ||, =~, coalesce(), CALL cluster/pagerank/louvain/..., "
       "distance(), contains(). graph_overview(cypher=True) for reference, graph_overview(cypher=['topic']) for "
       "detailed docs.\"/>",
    8: "    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. graph_overview(fluent=True) for "
       "reference, graph_overview(fluent=['topic']) for detailed docs.\"/>",
    9: "    <connections hint=\"graph_overview(connections=True) for all connection types, "
       "graph_overview(connections=['TYPE']) for deep-dive with properties and samples.\"/>",
    10: "    <temporal hint=\"valid_at(entity, date, 'from', 'to'), valid_during(entity, start, end, 'from', 'to') "
        "\u2014 temporal filtering on nodes/edges. NULL = open-ended.\"/>",
    11: "    <bug_report hint=\"bug_report(query, result, expected, description) \u2014 file a Cypher bug report to "
        "reported_bugs.md.\"/>",
    12: "    <indexing hint=\"Properties annotated indexed='eq' are O(log N) via MATCH (n:T {prop: value}); "
        "indexed='eq,prefix' also accelerate WHERE n.prop STARTS WITH 'x'. Prefer anchored queries over "
        "unanchored scans; the default Cypher deadline is 3 minutes (override per-call with timeout_ms or "
        "globally with set_default_timeout).\"/>",
    13: "  </extensions>",
}


def extension_block(text):
    ls = lines(text)
    start = ls.index("  <extensions>")
    return ls[start:ls.index("  </extensions>") + 1]


def test_extension_lines_bare_and_full():
    bare = ombrix.KnowledgeGraph()
    bare.add_nodes(pd.DataFrame({"id": [1]}), "Thing", "id")
    text = bare.describe()
    assert extension_block(text) == [EXTENSION_LINES[i] for i in (1, 5, 6, 7, 8, 10, 11, 12, 13)]
    assert "  <conventions>All nodes have .id and .title</conventions>" in lines(text)
    assert "<exploration_hints>" not in text

    full = ombrix.KnowledgeGraph()
    df = pd.DataFrame({"id": [1, 1, 2], "ym": ["2020-1", "2020-2", "2020-1"], "v": [1.0, 2.0, 3.0],
                       "wkt": ["POINT(1 2)"] * 3, "emb": [[1.0, 2.0]] * 3})
    full.add_nodes(df, "Rich", "id", timeseries={"time": "ym", "channels": ["v"]},
                   column_types={"wkt": "geometry", "emb": "embedding"})
    full.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "NEXT", "Rich", "s", "Rich", "t")
    assert extension_block(full.describe()) == [EXTENSION_LINES[i] for i in range(1, 14)]


def test_empty_graph_overview():
    text = ombrix.KnowledgeGraph().describe()
    assert lines(text)[:5] == ['<graph ombrix_version="0.10.0" nodes="0" edges="0">',
                               "  <conventions>All nodes have .id and .title</conventions>",
                               "  <types>", "  </types>", "  <connections/>"]
    assert text.endswith("</extensions>\n</graph>")


def test_header_flag_lines(graph):
    graph.read_only(True)
    locked = graph.lock_schema()
    for text in (locked.describe(), locked.describe(types=["City"])):
        assert "  <read-only>Cypher mutations disabled: CREATE, SET, DELETE, REMOVE, MERGE</read-only>" in lines(text)
        assert ("  <schema-locked>Mutations validated against schema \u2014 unknown types/properties "
                "rejected</schema-locked>") in lines(text)


def test_disconnected_types_and_join_candidates():
    g = build(ombrix.KnowledgeGraph())
    left = ["Oslo", "Rome", "Lima", "Kyiv", "Baku"]
    right = ["Rome", "Lima", "Baku", "Doha"]
    g.add_nodes(pd.DataFrame({"id": range(5), "place": left, "code": [1, 2, 3, 4, 5]}), "Trip", "id")
    g.add_nodes(pd.DataFrame({"id": range(4), "place": right, "code": ["1", "2", "3", "4"]}), "Visa", "id")
    g.add_nodes(pd.DataFrame({"id": range(2)}), "Lonely", "id")
    hints = ET.fromstring(g.describe()).find("exploration_hints")
    assert [(t.get("name"), t.get("nodes")) for t in hints.find("disconnected")] == \
        [("Trip", "5"), ("Visa", "4"), ("Lonely", "2")]
    cands = [c.attrib for c in hints.find("join_candidates")]
    # code is Int64 on one side and String on the other: no candidate.
    assert cands == [{"left": "Trip.place", "left_unique": "5", "right": "Visa.place", "right_unique": "4",
                      "overlap": str(len(set(left) & set(right))), "hint": "Possible name-based link"}]


# ---- connections track ----

def test_connections_overview_lines(graph):
    assert graph.describe(connections=True) == "\n".join([
        "<connections>",
        '  <conn type="KNOWS" count="7" from="Person" to="Person" properties="since"/>',
        '  <conn type="LIVES_IN" count="5" from="Person" to="City"/>',
        '  <conn type="LOCATED_IN" count="3" from="Company" to="City"/>',
        '  <conn type="WORKS_AT" count="5" from="Person" to="Company"/>',
        "</connections>",
        "",
    ])


def test_connection_deep_dive_matches_pandas(graph):
    root = ET.fromstring(graph.describe(connections=["KNOWS", "WORKS_AT"]))
    edges = edge_frame()
    for el in root:
        grp = edges[edges.conn == el.tag]
        assert el.get("count") == str(len(grp))
        pairs = grp.groupby(["src_type", "tgt_type"]).size()
        assert [(p.get("from"), p.get("to"), int(p.get("count"))) for p in el.find("endpoints")] == \
            [(s, t, n) for (s, t), n in pairs.items()]
        assert len(el.find("samples")) == 2
    since = root.find("KNOWS/properties/prop").attrib
    col = EDGES["KNOWS"][0].since
    assert since == {"name": "since", "type": "int", "non_null": str(col.count()), "unique": str(col.nunique()),
                     "vals": "|".join(str(v) for v in sorted(col.unique()))}
    sample = root.find("KNOWS/samples/edge").attrib
    assert sample["from"].startswith("Person:") and sample["to"].startswith("Person:") and "since" in sample


def test_max_pairs_trims_with_more_line():
    g = ombrix.KnowledgeGraph()
    for t, n in [("A", 3), ("B", 2), ("C", 1)]:
        g.add_nodes(pd.DataFrame({"id": range(n)}), t, "id")
        g.add_nodes(pd.DataFrame({"id": [0]}), "Hub", "id")
        g.add_connections(pd.DataFrame({"s": range(n), "t": [0] * n}), "TO", t, "s", "Hub", "t")
    endpoints = ET.fromstring(g.describe(connections=["TO"], max_pairs=1)).find("TO/endpoints")
    assert endpoints.attrib == {"total": "3", "shown": "1"}
    assert [p.attrib for p in endpoints.findall("pair")] == [{"from": "A", "to": "Hub", "count": "3"}]
    assert endpoints.find("more").attrib == {"pairs": "2", "edges": "3"}
    assert ET.fromstring(g.describe(connections=["TO"], max_pairs=3)).find("TO/endpoints").attrib == {}


def test_unknown_connection_type_message(graph):
    with pytest.raises(ombrix.ArgumentError) as e:
        graph.describe(connections=["KNOWS", "NOPE"], type_search="Person")
    assert str(e.value) == ("Invalid argument: Connection type 'NOPE' not found. "
                            "Available: KNOWS, LIVES_IN, LOCATED_IN, WORKS_AT")


# ---- type search ----

def test_type_search_ignores_case_and_supporting_types():
    g = ombrix.KnowledgeGraph()
    for name, n in [("Person", 3), ("SalesPerson", 5), ("PERSONNEL", 1), ("Personality", 2), ("Car", 9)]:
        g.add_nodes(pd.DataFrame({"id": range(n)}), name, "id")
    g.set_parent_type("Personality", "Person")
    g.add_connections(pd.DataFrame({"s": [0, 1], "t": [0, 1]}), "DRIVES", "SalesPerson", "s", "Car", "t")
    root = ET.fromstring(g.describe(type_search="PERSON"))
    assert root.attrib == {"pattern": "PERSON", "matches": "3", "depth": "1"}
    assert [(m.get("name"), m.get("count")) for m in root.findall("match")] == \
        [("SalesPerson", "5"), ("Person", "3"), ("PERSONNEL", "1")]
    assert root.find("match/out").attrib == {"type": "DRIVES", "target": "Car", "count": "2"}
    assert [t.get("name") for t in root.find("connected")] == ["Car"]
    assert root.find("hint").text == "Use graph_overview(types=['TypeName']) for properties + samples."

    none = g.describe(type_search="zebra")
    assert lines(none) == ['<type_search pattern="zebra" matches="0" depth="1">', "  <no_matches/>",
                           "  <suggestion>No types match. Largest types in graph:", "    Car (9)",
                           "    SalesPerson (5)", "    Person (3)", "    PERSONNEL (1)", "  </suggestion>",
                           "</type_search>"]


def test_type_search_then_connections_track_in_order(graph):
    text = graph.describe(type_search="city", connections=True)
    assert text.startswith('<type_search pattern="city" matches="1" depth="1">')
    assert "</type_search><connections>\n" in text


# ---- every storage gives the memory graph's text ----

def other_storage(kind, tmp_path):
    if kind == "disk":
        return build(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))
    if kind == "mapped":
        return build(ombrix.KnowledgeGraph(storage="mapped"))
    g = build(ombrix.KnowledgeGraph())
    g.enable_columnar()
    return g


@pytest.mark.parametrize("kind", ["disk", "mapped", "columnar"])
@pytest.mark.parametrize("kwargs", [{"types": ["Person", "Company", "City"]}, {"connections": ["KNOWS", "LIVES_IN"]},
                                    {"connections": True}, {"type_search": "o"}, {}])
def test_storage_describe_equals_memory(tmp_path, kind, kwargs):
    mem = build(ombrix.KnowledgeGraph())
    disk = other_storage(kind, tmp_path)

    def canon(text):
        # Sample connections come in storage order, which differs between
        # the layouts; everything else must be the same text.
        return re.sub(r"<samples>.*?</samples>", "", text, flags=re.S) if "connections" in kwargs else text

    assert canon(disk.describe(**kwargs)) == canon(mem.describe(**kwargs))


@pytest.mark.parametrize("left, right, overlap", [
    ([3, 4], [3.0, 9.5], "1"),          # Int64 and Float64 are both numbers; 3 and 3.0 read alike
    (["3", "4"], [3, 4], None),         # String and Int64 never pair
    (["a", "b", "c"], ["c", "b"], "2"),
])
def test_join_candidate_type_classes(left, right, overlap):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(len(left)), "code": left}), "Aa", "id")
    g.add_nodes(pd.DataFrame({"id": range(len(right)), "code": right}), "Bb", "id")
    g.add_nodes(pd.DataFrame({"id": [0, 1]}), "Cc", "id")
    g.add_connections(pd.DataFrame({"s": [0], "t": [1]}), "LINK", "Cc", "s", "Cc", "t")
    found = ET.fromstring(g.describe()).find("exploration_hints/join_candidates")
    if overlap is None:
        assert found is None
    else:
        assert [c.get("overlap") for c in found] == [overlap]
        assert found[0].get("left") == "Aa.code" and found[0].get("right") == "Bb.code"


# Types large enough to be sampled in several pieces: the sample is still the
# first 100 distinct values in node order, whichever piece they come from.
@pytest.mark.parametrize("kind", ["memory", "columnar", "mapped", "disk"])
@pytest.mark.parametrize("values, overlap", [
    # distinct from the first node: v0..v99, of which Bb holds v50..v99
    ([f"v{i}" for i in range(40_000)], "50"),
    # one value over the first 30,000 nodes, then distinct ones: x, v0..v98
    (["x"] * 30_000 + [f"v{i}" for i in range(10_000)], "49"),
    # five values all through: every node is read
    ([f"v{i % 5 + 50}" for i in range(40_000)], "5"),
])
def test_join_candidate_samples_of_large_types(kind, values, overlap, tmp_path):
    if kind == "disk":
        g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    elif kind == "mapped":
        g = ombrix.KnowledgeGraph(storage="mapped")
    else:
        g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(len(values)), "code": values}), "Aa", "id")
    # Ids apart: the disk form answers "id" as a property, the others do not.
    g.add_nodes(pd.DataFrame({"id": range(10**6, 10**6 + 200), "code": [f"v{i}" for i in range(50, 250)]}),
                "Bb", "id")
    g.add_nodes(pd.DataFrame({"id": ["c1", "c2"]}), "Cc", "id")
    g.add_connections(pd.DataFrame({"s": ["c1"], "t": ["c2"]}), "LINK", "Cc", "s", "Cc", "t")
    if kind == "columnar":
        g.enable_columnar()
    found = ET.fromstring(g.describe()).find("exploration_hints/join_candidates")
    left_unique = str(min(100, len(set(values))))
    assert [(c.get("left"), c.get("left_unique"), c.get("right_unique"), c.get("overlap")) for c in found] == \
        [("Aa.code", left_unique, "100", overlap)]


@pytest.mark.parametrize("delete", [False, True])
def test_saved_disk_graph_deep_dive_equals_memory(tmp_path, delete):
    # A saved and loaded disk graph reads its connections from the built CSR
    # arrays (and, after a deletion, without a current connection-type index).
    mem = build(ombrix.KnowledgeGraph())
    build(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))).save(str(tmp_path / "saved"))
    disk = ombrix.load(str(tmp_path / "saved"))
    if delete:
        for g in (mem, disk):
            g.cypher("MATCH (:Person {id: 1})-[r:KNOWS]->(:Person {id: 2}) DELETE r")
    names = ["KNOWS", "LIVES_IN", "LOCATED_IN", "WORKS_AT"]
    canon = lambda t: re.sub(r"<samples>.*?</samples>", "", t, flags=re.S)  # noqa: E731
    assert canon(disk.describe(connections=names)) == canon(mem.describe(connections=names))
    assert disk.connection_types() == mem.connection_types()
    assert disk.connection_types()[0]["count"] == len(EDGES["KNOWS"][0]) - delete
    assert disk.describe(types=["Person"]) == mem.describe(types=["Person"])


@pytest.mark.parametrize("nodes, count", [(50_000, "2"), (50_001, "10")])
def test_large_type_connections_are_scaled_from_a_sample(nodes, count):
    # Above 50,000 nodes the first 10,000 are walked and the counts scaled
    # by nodes / 10,000 (2 x 5.0001 rounds to 10).
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(nodes)}), "Big", "id")
    g.add_nodes(pd.DataFrame({"id": [0]}), "Hub", "id")
    g.add_connections(pd.DataFrame({"s": [0, 1], "t": [0, 0]}), "TO", "Big", "s", "Hub", "t")
    out = ET.fromstring(g.describe(types=["Big"])).find("type/connections/out")
    assert out.attrib == {"type": "TO", "target": "Hub", "count": count}


def test_connection_lines_stop_at_twenty_with_more_line():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [0]}), "Src", "id")
    g.add_nodes(pd.DataFrame({"id": [0]}), "Dst", "id")
    for i in range(21):
        g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), f"R{i:02d}", "Src", "s", "Dst", "t")
    conns = ET.fromstring(g.describe(types=["Src", "Dst"]))
    src, dst = conns.findall("type/connections")
    assert len(src.findall("out")) == 20 and src.find("more").attrib == {"out": "1", "in": "0"}
    assert len(dst.findall("in")) == 20 and dst.find("more").attrib == {"out": "0", "in": "1"}


@pytest.mark.parametrize("core, shown, lines_per_match", [(60, 50, 10), (201, 20, 5)])
def test_type_search_limits_by_tier(core, shown, lines_per_match):
    # T00000 has the most nodes and links to every other type; the types
    # ranked below the match limit come back as neighbours.
    g = many_types(core)
    g.add_nodes(pd.DataFrame({"id": range(3)}), "T00000", "id")
    for i in range(1, 13):
        g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), f"R{i:02d}", "T00000", "s", "T%05d" % (core - i), "t")
    root = ET.fromstring(g.describe(type_search="t"))
    assert root.attrib == {"pattern": "t", "matches": str(core), "shown": str(shown), "depth": "1"}
    matches = root.findall("match")
    assert len(matches) == shown and matches[0].get("name") == "T00000"
    assert len(matches[0].findall("out")) == lines_per_match
    neighbours = [t.get("name") for t in root.find("connected")]
    assert neighbours and all(int(n[1:]) >= shown for n in neighbours)


@pytest.mark.parametrize("count", [500, 501])
def test_connections_overview_above_500_types(count):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(3)}), "N", "id")
    for i in range(count):
        rows = 2 if i % 7 == 0 else 1
        g.add_connections(pd.DataFrame({"s": [0, 1][:rows], "t": [1, 2][:rows]}), f"C{i:03d}", "N", "s", "N", "t")
    ls = lines(g.describe(connections=True))
    if count == 500:
        assert ls[0] == "<connections>" and len(ls) == 500 + 3
        assert ls[1].startswith('  <conn type="C000" count="2"')
    else:
        assert ls[0] == '<connections total="501" shown="50">'
        shown = [re.search(r'type="(C\d+)"', line).group(1) for line in ls[1:51]]
        # The 72 types with two connections first, in name order.
        assert shown == [f"C{i:03d}" for i in range(0, 501, 7)][:50]
        assert ls[51] == ('  <more count="451" hint="graph_overview(connections=[\'TYPE\']) for specific '
                          'connection details"/>')
        assert ls[52:] == ["</connections>", ""]


def test_max_pairs_zero_puts_every_pair_in_more():
    g = ombrix.KnowledgeGraph()
    for t in ["A", "B", "Hub"]:
        g.add_nodes(pd.DataFrame({"id": [0, 1]}), t, "id")
    g.add_connections(pd.DataFrame({"s": [0, 1], "t": [0, 0]}), "TO", "A", "s", "Hub", "t")
    g.add_connections(pd.DataFrame({"s": [0], "t": [1]}), "TO", "B", "s", "Hub", "t")
    endpoints = ET.fromstring(g.describe(connections=["TO"], max_pairs=0)).find("TO/endpoints")
    assert endpoints.findall("pair") == []
    assert endpoints.find("more").attrib == {"pairs": "2", "edges": "3"}


def test_connection_summary_hides_supporting_links_and_cuts_long_lists():
    g = ombrix.KnowledgeGraph()
    for t in ["Well", "Field", "Log", "Sample"] + [f"S{i:02d}" for i in range(11)]:
        g.add_nodes(pd.DataFrame({"id": [0]}), t, "id")
    for child in ["Log", "Sample"]:
        g.set_parent_type(child, "Well")
        g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), "OF_WELL", child, "s", "Well", "t")
    g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), "MIXED", "Log", "s", "Well", "t")
    g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), "MIXED", "Log", "s", "Field", "t")
    for i in range(11):
        g.add_connections(pd.DataFrame({"s": [0], "t": [0]}), "FROM_MANY", f"S{i:02d}", "s", "Field", "t")
    conns = {c.get("type"): c.attrib for c in ET.fromstring(g.describe()).find("connections")}
    assert "OF_WELL" not in conns
    assert conns["MIXED"]["from"] == "" and conns["MIXED"]["to"] == "Field,Well"
    assert conns["FROM_MANY"]["from"] == ",".join(f"S{i:02d}" for i in range(10)) + ",... (11 total)"
