"""Exports: GraphML, GEXF, D3 JSON, the CSV directory and the flat CSV pair.

The documents are read back with the standard readers (networkx, json,
pandas, Python's csv) and compared with the fixture held as a networkx
MultiDiGraph. Every test runs on each storage form that builds a graph, and
on a graph saved and loaded again (its nodes then keep ids, titles and
properties in column stores).
"""

import csv
import io
import json
import math
import os
import pathlib
import tempfile
import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix

STORAGES = ["memory", "mapped", "loaded"]

# Titles a reader must get back unchanged (the control character excepted:
# XML cannot hold it, so the XML documents carry U+FFFD in its place).
TITLES = ["plain", "a, b", 'say "hi"', "& < > ' \"", "tab\there", "line\nfeed", "cr\rhere",
          "crlf\r\nend", "non-BMP \U0001F600 ok", "ctl\x01x"]
CITIES = [("osl", "Oslo"), ("ber", "Berlin, DE")]
# (source, target, type, properties); parallel KNOWS 1 -> 2, a self-loop.
EDGES = [
    (("Person", 1), ("Person", 2), "KNOWS", {"since": 2020, "weight": 0.5}),
    (("Person", 1), ("Person", 2), "KNOWS", {"since": 2021}),
    (("Person", 2), ("Person", 1), "LIKES", {"note": "x, \"y\"\r\nz"}),
    (("Person", 3), ("Person", 3), "KNOWS", {}),
    (("Person", 1), ("City", "osl"), "LIVES_IN", {"since": 1999}),
    (("Person", 4), ("City", "ber"), "LIVES_IN", {}),
]


def _new_graph(storage):
    if storage == "loaded":
        return _reloaded(ombrix.KnowledgeGraph())
    return ombrix.KnowledgeGraph(storage=storage) if storage != "memory" else ombrix.KnowledgeGraph()


def _reloaded(g):
    with tempfile.TemporaryDirectory() as d:
        g.save(os.path.join(d, "g.obq"))
        return ombrix.load(os.path.join(d, "g.obq"))


def _person_rows():
    return [{"id": i + 1, "name": t, "age": 20 + i, "score": [0.5, 3.0, 1e21, -2.25][i % 4]}
            for i, t in enumerate(TITLES)]


def _build(storage):
    if storage == "loaded":
        return _reloaded(_build("memory"))
    if storage == "disk":
        g = _build("memory")
        g.enable_disk_mode()
        return g
    g = _new_graph(storage)
    g.add_nodes(pd.DataFrame(_person_rows()), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [c[0] for c in CITIES], "name": [c[1] for c in CITIES],
                              "pop": [700000, 3600000]}), "City", "id", node_title_field="name")
    for (st, s), (tt, t), conn, props in EDGES:
        body = ", ".join(f"{k}: ${k}" for k in props)
        g.cypher(f"MATCH (a:{st}), (b:{tt}) WHERE a.id = $s AND b.id = $t "
                 f"CREATE (a)-[:{conn} {{{body}}}]->(b)", params={"s": s, "t": t, **props})
    return g


def _oracle():
    """The fixture as a MultiDiGraph keyed by (type, id)."""
    m = nx.MultiDiGraph()
    for r in _person_rows():
        m.add_node(("Person", r["id"]), title=r["name"], props={"age": r["age"], "score": r["score"]})
    pops = {"osl": 700000, "ber": 3600000}
    for cid, name in CITIES:
        m.add_node(("City", cid), title=name, props={"pop": pops[cid]})
    for s, t, conn, props in EDGES:
        m.add_edge(s, t, conn=conn, props=props)
    return m


# The disk form is reached by switching the built graph, since Cypher CREATE
# does not write to a disk graph yet.
@pytest.fixture(params=STORAGES + ["disk"])
def graph(request):
    return _build(request.param)


def _xml_text(s):
    return s.replace("\x01", "\ufffd")


def _index_keys(g):
    """Node index -> (type, id) of the fixture's nodes."""
    keys = {}
    for t in ("Person", "City"):
        sel = g.select(t)
        keys.update(zip(sel.indices(), [(t, i) for i in sel.ids()]))
    return keys


def _expected_edges(oracle):
    return sorted((s, t, d["conn"], json.dumps(d["props"], sort_keys=True))
                  for s, t, d in oracle.edges(data=True))


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), f"duplicate keys {keys}"
    return dict(pairs)


def test_graphml_reads_back(graph):
    oracle = _oracle()
    read = nx.read_graphml(io.BytesIO(graph.export_string("graphml").encode()))
    assert isinstance(read, nx.MultiDiGraph)
    key_of = {}
    for n, d in read.nodes(data=True):
        nid = d["id"]
        key = (d["type"], int(nid) if d["type"] == "Person" else nid)
        key_of[n] = key
        want = oracle.nodes[key]
        assert d.get("title", "") == _xml_text(want["title"])
        assert json.loads(d["properties"]) == want["props"]
    assert sorted(key_of.values(), key=str) == sorted(oracle.nodes, key=str)
    got = sorted((key_of[s], key_of[t], d["connection_type"], json.dumps(json.loads(d.get("properties", "{}")),
                                                                          sort_keys=True))
                 for s, t, d in read.edges(data=True))
    assert got == _expected_edges(oracle)


def test_gexf_reads_back(graph):
    oracle = _oracle()
    read = nx.read_gexf(io.BytesIO(graph.export_string("gexf").encode()))
    keys = _index_keys(graph)
    got_nodes = {}
    for n, d in read.nodes(data=True):
        key = keys[int(n)]
        got_nodes[key] = d
        assert d["label"] == d["title"] == _xml_text(oracle.nodes[key]["title"])
        assert d["type"] == key[0]
    assert set(got_nodes) == set(oracle.nodes)
    got = sorted((keys[int(s)], keys[int(t)], d["connection_type"]) for s, t, d in read.edges(data=True))
    assert got == sorted((s, t, d["conn"]) for s, t, d in oracle.edges(data=True))


def test_d3_reads_back(graph):
    oracle = _oracle()
    doc = json.loads(graph.export_string("d3"), object_pairs_hook=_no_duplicates)
    data = {"directed": True, "multigraph": True, "graph": {},
            "nodes": [dict(n, pos=i) for i, n in enumerate(doc["nodes"])], "links": doc["links"]}
    read = nx.node_link_graph(data, name="pos", edges="links")
    key_of = {}
    for n, d in read.nodes(data=True):
        key = (d["type"], d["id"])
        key_of[n] = key
        want = oracle.nodes[key]
        assert d["title"] == want["title"]
        props = {k: v for k, v in d.items() if k not in ("id", "type", "title")}
        assert props == want["props"]
    assert sorted(key_of.values(), key=str) == sorted(oracle.nodes, key=str)
    got = sorted((key_of[s], key_of[t], d["type"], json.dumps({k: v for k, v in d.items() if k != "type"},
                                                              sort_keys=True))
                 for s, t, d in read.edges(data=True))
    assert got == _expected_edges(oracle)


EMPTY_D3 = '{\n  "nodes": [\n    \n  ],\n  "links": [\n    \n  ]\n}'
EMPTY_BLUEPRINT = '{\n  "nodes": {},\n  "settings": {\n    "root": "."\n  }\n}'


@pytest.mark.parametrize("storage", STORAGES)
def test_empty_graph_documents(storage, tmp_path, capsys):
    g = _new_graph(storage)
    graphml = g.export_string("graphml")
    lines = graphml.split("\n")
    assert len(graphml.encode()) == 788 + len("  </graph>\n</graphml>\n")
    assert lines[12:] == ["  </graph>", "</graphml>", ""]
    assert lines[1] == '<graphml xmlns="http://graphml.graphdrawing.org/xmlns"'
    gexf = g.export_string("gexf")
    assert len(gexf[:-len("    <nodes>\n    </nodes>\n    <edges>\n    </edges>\n  </graph>\n</gexf>\n")].encode()) == 684
    assert gexf.split("\n")[17:] == ["    <nodes>", "    </nodes>", "    <edges>", "    </edges>",
                                     "  </graph>", "</gexf>", ""]
    assert g.export_string("d3") == g.export_string("json") == EMPTY_D3
    out = tmp_path / "out"
    result = g.export_csv(str(out), verbose=True)
    assert result == {"output_dir": str(out), "nodes": {}, "connections": {}, "files_written": 1}
    assert (out / "blueprint.json").read_text() == EMPTY_BLUEPRINT
    assert sorted(p.name for p in out.iterdir()) == ["blueprint.json", "nodes"]
    assert capsys.readouterr().out.split("\n") == [f"Exporting to {out}...", "  blueprint.json",
                                                   "Done: 0 nodes, 0 edges, 1 files written", ""]


@pytest.mark.parametrize("value, text", [
    (3.0, "3"), (0.5, "0.5"), (1e21, "1" + "0" * 21), (-0.0, "-0"), (0.1, "0.1"), (1.5e-7, "0.00000015"),
    (float("nan"), "null"), (float("inf"), "null"), (-float("inf"), "null"), (12345678901234567, "12345678901234567"),
    ("tab\tcr\rnul\x00", '"tab\\tcr\\rnul\\u0000"'), (True, "true"), (None, None),
])
def test_d3_property_values(value, text):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1]}), "T", "id")
    if value is not None:
        g.cypher("MATCH (n:T) SET n.x = $x", params={"x": value})
    node = g.export_string("d3").split("\n")[2].strip()
    assert (f',"x":{text}}}' in node) if text else '"x"' not in node


def test_d3_leaves_out_members_it_writes_itself():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "T", "id")
    g.cypher("MATCH (a:T {id: 1}), (b:T {id: 2}) CREATE (a)-[:R {type: 'x', source: 5, target: 6, w: 1}]->(b)")
    doc = json.loads(g.export_string("d3"), object_pairs_hook=_no_duplicates)
    assert doc["links"] == [{"source": 0, "target": 1, "type": "R", "w": 1}]
    # GraphML packs every property, whatever its name.
    assert "&quot;type&quot;:&quot;x&quot;" in g.export_string("graphml")


def test_xml_documents_are_well_formed_with_forbidden_characters():
    import xml.etree.ElementTree as ET
    g = ombrix.KnowledgeGraph()
    bad = "a\x00b\x08c\x0bd\x0ce\x1ff\ufffeg\uffffh"
    g.add_nodes(pd.DataFrame({"id": [1], "name": [bad + "\t\n\r"]}), "T\x02", "id", node_title_field="name")
    clean = "a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf\ufffdg\ufffdh"
    for fmt in ("graphml", "gexf"):
        root = ET.fromstring(g.export_string(fmt).encode())
        texts = [e.text for e in root.iter() if e.text] + [v for e in root.iter() for v in e.attrib.values()]
        assert clean + "\t\n\r" in texts, fmt
        assert "T\ufffd" in texts, fmt


def _read_csv_both(path):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    assert [list(frame.columns)] + frame.values.tolist() == rows
    assert text.endswith("\n")
    return rows


def _plain(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return ""
    if isinstance(v, float):
        return np.format_float_positional(v, trim="-")
    return str(v)


@pytest.mark.parametrize("storage", STORAGES)
def test_csv_directory(storage, tmp_path):
    g = _build(storage)
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["up", "x/y"]}), "../x", "id", node_title_field="name")
    g.set_parent_type("City", "../x")
    out = tmp_path / "inner" / "out"
    result = g.export_csv(str(out))
    assert list(result) == ["output_dir", "nodes", "connections", "files_written"]
    assert result["nodes"] == {"../x": 2, "City": 2, "Person": len(TITLES)}
    assert result["connections"] == {"KNOWS": 3, "LIKES": 1, "LIVES_IN": 2}
    assert result["files_written"] == 7
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert all(p.startswith("inner/out/") for p in written), written
    blueprint = json.loads((out / "blueprint.json").read_text())
    assert blueprint["nodes"]["City"]["parent"] == "../x"
    assert blueprint["nodes"]["City"]["csv"] == "nodes/%2E.%2Fx/City.csv"
    assert blueprint["nodes"]["../x"]["csv"] == "nodes/%2E.%2Fx.csv"
    csv_paths = [t["csv"] for t in blueprint["nodes"].values()]
    csv_paths += [j["csv"] for t in blueprint["nodes"].values()
                  for j in t.get("connections", {}).get("junction_edges", {}).values()]
    assert sorted("inner/out/" + p for p in csv_paths + ["blueprint.json"]) == written
    # The key columns' kinds too, so that the ids and titles read back as they were.
    assert blueprint["nodes"]["Person"]["properties"] == {"age": "int", "id": "int", "score": "float",
                                                          "title": "string"}
    assert blueprint["nodes"]["Person"]["connections"]["junction_edges"]["LIVES_IN"]["target"] == "City"
    for node_type, entry in blueprint["nodes"].items():
        rows = _read_csv_both(out / entry["csv"])
        frame = g.select(node_type).to_df()
        want = [["id", "title"] + sorted(c for c in frame.columns if c not in ("type", "id", "title"))]
        want += [[_plain(r["id"]), _plain(r["title"])] + [_plain(r[c]) for c in want[0][2:]]
                 for _, r in frame.iterrows()]
        assert rows == want, node_type
    oracle = _oracle()
    for conn in result["connections"]:
        rows = _read_csv_both(out / "connections" / f"{conn}.csv")
        cols = rows[0][4:]
        assert rows[0][:4] == ["source_id", "source_type", "target_id", "target_type"]
        got = sorted((r[1], r[0], r[3], r[2], json.dumps({c: v for c, v in zip(cols, r[4:]) if v != ""},
                                                          sort_keys=True)) for r in rows[1:])
        want = sorted((s[0], str(s[1]), t[0], str(t[1]),
                       json.dumps({k: _plain(v) for k, v in d["props"].items()}, sort_keys=True))
                      for s, t, d in oracle.edges(data=True) if d["conn"] == conn)
        assert got == want, conn


def test_csv_directory_failures(tmp_path):
    g = _build("memory")
    (tmp_path / "file").write_text("x")
    with pytest.raises(IOError) as e:
        g.export_csv(str(tmp_path / "file" / "out"))
    assert str(e.value) == "Failed to create nodes directory: Not a directory (os error 20)"


def _node_count(method, g, tmp_path, selection_only):
    kw = {} if selection_only == "omitted" else {"selection_only": selection_only}
    if method == "export_string":
        return len(json.loads(g.export_string("d3", **kw))["nodes"])
    if method == "export":
        g.export(str(tmp_path / "g.json"), **kw)
        return len(json.loads((tmp_path / "g.json").read_text())["nodes"])
    if method == "export_csv_pair":
        g.export(str(tmp_path / "p.csv"), **kw)
        return len(_read_csv_both(tmp_path / "p_nodes.csv")) - 1
    return sum(g.export_csv(str(tmp_path / "dir"), **kw)["nodes"].values())


ALL = len(TITLES) + len(CITIES)


@pytest.mark.parametrize("method", ["export_string", "export", "export_csv_pair", "export_csv"])
@pytest.mark.parametrize("select, selection_only, count", [
    (lambda g: g, "omitted", ALL), (lambda g: g, None, ALL), (lambda g: g, True, 0), (lambda g: g, False, ALL),
    (lambda g: g.select("Nothing"), None, ALL), (lambda g: g.select("Nothing"), True, 0),
    (lambda g: g.select("Person").where({"id": {"in": [1, 2, 3]}}), None, 3),
    (lambda g: g.select("Person").where({"id": {"in": [1, 2, 3]}}), True, 3),
    (lambda g: g.select("Person").where({"id": {"in": [1, 2, 3]}}), False, ALL),
], ids=["fresh-omitted", "fresh-none", "fresh-true", "fresh-false", "empty-none", "empty-true",
        "three-none", "three-true", "three-false"])
def test_node_set(graph, tmp_path, method, select, selection_only, count):
    assert _node_count(method, select(graph), tmp_path, selection_only) == count


def test_edges_leaving_the_selection_are_absent(graph, tmp_path):
    sel = graph.select("Person").where({"id": {"in": [1, 3]}})  # 1 -> 2, 1 -> osl leave it
    doc = json.loads(sel.export_string("d3"))
    assert sorted((doc["nodes"][l["source"]]["id"], doc["nodes"][l["target"]]["id"]) for l in doc["links"]) == [(3, 3)]
    assert graph.select("Person").where({"id": 2}).export_string("gexf").count("<edge ") == 0
    assert sel.export_csv(str(tmp_path / "d"))["connections"] == {"KNOWS": 1}


@pytest.mark.parametrize("storage", STORAGES)
def test_node_listed_under_two_parents_is_written_once(storage, tmp_path):
    g = _new_graph(storage)
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": [9]}), "C", "id")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [9, 9]}), "R", "A", "s", "C", "t")
    g.cypher("MATCH (c:C) CREATE (c)-[:SELF]->(c)")
    sel = g.select("A").traverse("R")
    assert len(sel.indices()) == 2 and len(set(sel.indices())) == 1
    doc = json.loads(sel.export_string("d3"))
    assert [n["id"] for n in doc["nodes"]] == [9] and doc["links"] == [{"source": 0, "target": 0, "type": "SELF"}]
    for fmt, tag in (("graphml", "<node id="), ("gexf", "<node id=")):
        text = sel.export_string(fmt)
        assert text.count(tag) == 1 and text.count("<edge id=") == 1, fmt
    assert sel.export_csv(str(tmp_path / "d"))["nodes"] == {"C": 1}
    sel.export(str(tmp_path / "p.csv"))
    assert len(_read_csv_both(tmp_path / "p_nodes.csv")) == 2 and len(_read_csv_both(tmp_path / "p_edges.csv")) == 2


@pytest.mark.parametrize("name, fmt, same_as", [
    ("g.graphml", None, "graphml"), ("g.gexf", None, "gexf"), ("g.json", None, "d3"), ("g.json", "d3", "d3"),
    ("g.GRAPHML", None, "graphml"), ("g", None, "graphml"), ("g.txt", "json", "d3"), ("g.xml", "gexf", "gexf"),
])
def test_export_by_path_equals_export_string(graph, tmp_path, name, fmt, same_as):
    path = tmp_path / name
    graph.export(str(path), **({"format": fmt} if fmt else {}))
    assert path.read_text(encoding="utf-8") == graph.export_string(same_as)
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no temporary file left


def test_export_replaces_an_existing_file(graph, tmp_path):
    path = tmp_path / "g.graphml"
    path.write_text("old")
    graph.export(str(path))
    assert path.read_text(encoding="utf-8") == graph.export_string("graphml")


@pytest.mark.parametrize("path, fmt, nodes, edges", [
    ("d/out.csv", None, "d/out_nodes.csv", "d/out_edges.csv"),
    ("d/out", "csv", "d/out_nodes.csv", "d/out_edges.csv"),
    ("a.csv/out.csv", None, "a.csv/out_nodes.csv", "a.csv/out_edges.csv"),
])
def test_csv_pair(graph, tmp_path, path, fmt, nodes, edges):
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    graph.export(str(tmp_path / path), **({"format": fmt} if fmt else {}))
    node_rows = _read_csv_both(tmp_path / nodes)
    edge_rows = _read_csv_both(tmp_path / edges)
    assert node_rows[0] == ["id", "type", "title"] and edge_rows[0] == ["source", "target", "type"]
    keys = _index_keys(graph)
    titles = {(r[1], keys[int(r[0])]): r[2] for r in node_rows[1:]}
    oracle = _oracle()
    assert titles == {(k[0], k): oracle.nodes[k]["title"] for k in oracle.nodes}
    ids = {r[0] for r in node_rows[1:]}
    assert all(r[0] in ids and r[1] in ids for r in edge_rows[1:])
    assert sorted((keys[int(r[0])], keys[int(r[1])], r[2]) for r in edge_rows[1:]) == \
        sorted((s, t, d["conn"]) for s, t, d in oracle.edges(data=True))


@pytest.mark.parametrize("call, message", [
    (lambda g, p: g.export(p + "/x.gexf", format="GEXF"),
     "Unknown export format: 'GEXF'. Supported: graphml, gexf, d3, json, csv"),
    (lambda g, p: g.export_string("csv"), "Unknown export format: 'csv'. Supported: graphml, gexf, d3, json"),
    (lambda g, p: g.export_string("GraphML"), "Unknown export format: 'GraphML'. Supported: graphml, gexf, d3, json"),
])
def test_unknown_formats(graph, tmp_path, call, message):
    with pytest.raises(ValueError) as e:
        call(graph, str(tmp_path))
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


def test_unwritable_export_path(graph, tmp_path):
    with pytest.raises(IOError) as e:
        graph.export(str(tmp_path / "missing" / "g.graphml"))
    assert str(e.value) == "No such file or directory (os error 2)"


# ---- the CSV export read back through its blueprint ------------------------------

ROUND_TRIP_FORMS = ["memory", "mapped", "disk", "loaded"]


def _kinds_graph(storage, tmp_path):
    """Every value kind and key kind the CSV export must carry: ids beyond
    32 bits and below zero, text ids that look like numbers, an empty-text
    id, empty texts, a property whose kind differs between nodes, -0.0,
    lists (written by SET and loaded from frame columns of Python lists),
    integer titles, and one connection type joining three type pairs."""
    if storage == "disk":
        g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk"))
    else:
        g = ombrix.KnowledgeGraph(storage="mapped" if storage == "mapped" else None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(pd.DataFrame({"id": [-1, 4294967296, 2 ** 63 - 1, 5], "title": [10, 20, 30, 40]}),
                    "A", "id", node_title_field="title")
        g.add_nodes(pd.DataFrame({"id": pd.Series(["7", "007", "", "x"], dtype=object),
                                  "s": pd.Series(["", "a", None, "b,c"], dtype=object)}), "B", "id")
        # One property, four kinds, one node each.
        for node_id, frame in [(-1, pd.DataFrame({"id": [-1], "p": [3]})),
                               (5, pd.DataFrame({"id": [5], "p": ["text"]})),
                               (4294967296, pd.DataFrame({"id": [4294967296], "p": [-2.25]})),
                               (2 ** 63 - 1, pd.DataFrame({"id": [2 ** 63 - 1],
                                                           "p": pd.to_datetime(["2020-01-31"])}))]:
            g.add_nodes(frame, "A", "id")
        g.add_nodes(pd.DataFrame({"id": ["c1"], "f": [-0.0]}), "C", "id")
        g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "tags": [["a", "b,c"], [], None]}), "D", "id")
        g.cypher("MATCH (n:A {id: 5}) SET n.l = [1, 2, 3], n.z = -0.0")
        g.add_connections(pd.DataFrame({"s": [-1], "t": ["7"], "w": [-0.0]}), "R", "A", "s", "B", "t", columns=["w"])
        g.add_connections(pd.DataFrame({"s": [5], "t": ["c1"], "w": [1.5], "l": [[2 ** 53 + 1, None]]}),
                          "R", "A", "s", "C", "t", columns=["w", "l"])
        g.add_connections(pd.DataFrame({"s": [""], "t": ["c1"], "w": [2]}), "R", "B", "s", "C", "t", columns=["w"])
        g.add_connections(pd.DataFrame({"s": ["007"], "t": [4294967296], "w": ["w"]}), "R", "B", "s", "A", "t",
                          columns=["w"])
    if storage == "loaded":
        g = _reloaded(g)
    return g


def _cell(v):
    """A value with its kind, -0.0 apart from 0.0, every missing form alike."""
    if v is None or v is pd.NaT or (isinstance(v, float) and math.isnan(v)):
        return None
    if hasattr(v, "item") and not isinstance(v, (str, bytes, list)):
        v = v.item()
    if isinstance(v, float):
        return ("float", v, math.copysign(1.0, v))
    if isinstance(v, list):
        return ("list", tuple(_cell(x) for x in v))
    return (type(v).__name__, v)


def _frames(g):
    out = {}
    for node_type in sorted(g.cypher("MATCH (n) RETURN DISTINCT n.type AS t").to_df()["t"]):
        frame = g.select(node_type).to_df()
        rows = sorted(({c: _cell(frame.at[i, c]) for c in frame.columns if _cell(frame.at[i, c]) is not None}
                       for i in frame.index), key=repr)
        out[node_type] = rows
    return out


def _connections(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS c, a.type AS at, a.id AS a, b.type AS bt, b.id AS b, "
                    "properties(r) AS p").to_list()
    return sorted(((r["c"], r["at"], _cell(r["a"]), r["bt"], _cell(r["b"]),
                    tuple(sorted((k, _cell(v)) for k, v in (r["p"] or {}).items() if k != "type")))
                   for r in rows), key=repr)


@pytest.mark.parametrize("storage", ROUND_TRIP_FORMS)
def test_csv_export_rebuilds_every_value_with_its_kind(storage, tmp_path):
    g = _kinds_graph(storage, tmp_path)
    out = tmp_path / "export"
    g.export_csv(str(out))
    for back_storage in ["memory", storage if storage in ("mapped", "disk") else "memory"]:
        kw = {} if back_storage == "memory" else {"storage": back_storage}
        if back_storage == "disk":
            kw["path"] = str(tmp_path / f"back_{back_storage}")
        back, _ = ombrix.from_blueprint_native(str(out / "blueprint.json"), **kw)
        assert _frames(back) == _frames(g), back_storage
        assert _connections(back) == _connections(g), back_storage
        assert len(_connections(back)) == 4
        assert back.node("B", "7") is not None and back.node("B", 7) is None
        assert back.node("B", "") is not None and back.node("B", "7")["s"] == ""
        assert back.node("A", -1)["title"] == 10
        # Frame columns of lists come back as lists, not as their text.
        assert back.cypher("MATCH (n:D) RETURN n.id AS id, size(n.tags) AS k, n.tags = ['a', 'b,c'] AS eq "
                           "ORDER BY id").to_list() == [{"id": 1, "k": 2, "eq": True}, {"id": 2, "k": 0, "eq": False},
                                                        {"id": 3, "k": None, "eq": None}]
        assert back.schema()["node_types"]["D"]["properties"]["tags"] == "List"
        assert back.cypher("MATCH ()-[r:R]->(:C) WHERE r.l IS NOT NULL RETURN r.l AS l, size(r.l) AS k").to_list() == [
            {"l": [2 ** 53 + 1, None], "k": 2}]


def test_an_older_export_without_kinds_still_reads_back(tmp_path):
    (tmp_path / "nodes").mkdir()
    (tmp_path / "connections").mkdir()
    (tmp_path / "nodes" / "P.csv").write_text("id,title,age\n1,Ann,30\n2,Bo,\n")
    (tmp_path / "connections" / "K.csv").write_text("source_id,source_type,target_id,target_type,w\n1,P,2,P,0.5\n")
    (tmp_path / "blueprint.json").write_text(json.dumps({
        "nodes": {"P": {"csv": "nodes/P.csv", "pk": "id", "title": "title", "properties": {"age": "int"},
                        "connections": {"junction_edges": {"K": {
                            "csv": "connections/K.csv", "properties": ["w"], "source_fk": "source_id",
                            "target": "P", "target_fk": "target_id"}}}}},
        "settings": {"root": "."}}))
    back, _ = ombrix.from_blueprint_native(str(tmp_path / "blueprint.json"))
    assert back.cypher("MATCH (a:P)-[r:K]->(b:P) RETURN a.id AS a, a.age AS age, r.w AS w, b.title AS t").to_list() == [
        {"a": 1, "age": 30, "w": 0.5, "t": "Bo"}]
