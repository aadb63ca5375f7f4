"""The plan and selection texts, type counts, the schema summary and the MCP
quick-start, checked against pandas frames of the same data."""

import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import ombrix

N_T = 12


@pytest.fixture(scope="module")
def frames():
    t = pd.DataFrame({"id": range(N_T), "name": [f"t{i:02d}" for i in range(N_T)], "p": [i % 8 for i in range(N_T)]})
    b = pd.DataFrame({"id": [100, 101, 102], "name": ["b0", "b1", "b2"]})
    a = pd.DataFrame({"id": [200, 201], "name": ["a0", "a1"]})
    c = pd.DataFrame({"s": [0, 1, 2, 3, 5, 6, 6, 7, 9, 11], "t": [100, 100, 101, 102, 101, 100, 102, 102, 100, 101]})
    d = pd.DataFrame({"s": [100, 101, 102], "t": [200, 200, 201]})
    e = pd.DataFrame({"s": [1, 4, 8], "t": [201, 200, 201]})
    return {"T": t, "B": b, "a": a}, [("C", "T", "B", c), ("D", "B", "a", d), ("C", "T", "a", e)]


@pytest.fixture(scope="module")
def graph(frames):
    nodes, edges = frames
    g = ombrix.KnowledgeGraph()
    for name, df in nodes.items():
        g.add_nodes(df, name, "id", "name")
    for conn, st, tt, df in edges:
        g.add_connections(df, conn, st, "s", tt, "t")
    return g


def test_fresh_graph_texts():
    g = ombrix.KnowledgeGraph()
    assert g.explain() == "No query operations recorded"
    assert g.selection() == "Selection State:\n\nLevel 0:\n    Selections:\n"
    assert g.schema_text() == "Graph Schema:\n  No schema metadata found.\n"
    assert g.node_type_counts() == {}
    assert g.label_pair_counts() == []


@pytest.mark.parametrize("k", [0, 3, 5, 7])
def test_explain_counts_match_pandas_filter(graph, frames, k):
    t = frames[0]["T"]
    h = graph.select("T").where({"p": {">=": k}})
    kept = t[t["p"] >= k]
    assert h.explain() == f"SELECT T ({N_T} nodes) -> WHERE ({len(kept)} nodes)"
    trav = h.traverse("C")
    edges = pd.concat([frames[1][0][3], frames[1][2][3]])
    m = edges[edges["s"].isin(kept["id"])].drop_duplicates().shape[0]
    assert trav.explain() == f"SELECT T ({N_T} nodes) -> WHERE ({len(kept)} nodes) -> TRAVERSE C ({m} nodes)"
    assert len(trav.indices()) == m


def _children_tail(indices):
    shown = ", ".join(str(i) for i in indices[:5])
    return f": [{shown}]" if len(indices) <= 5 else f", e.g. [{shown}, ...]"


@pytest.mark.parametrize("k", [0, 6, 7, 8])
def test_selection_root_level(graph, k):
    h = graph.select("T").where({"p": {">=": k}}).sort("name", ascending=False)
    idx = h.indices()
    text = h.selection()
    assert text.startswith("Selection State:\n\nLevel 0:\n    Operations:\n")
    assert '        Filter: p=GreaterThanEquals(Int64(' + str(k) + '))\n' in text
    assert "        Sort: name ↓\n" in text
    if idx:
        assert text.endswith(f"    Selections:\n        Root Selection\n            Children: {len(idx)} (T){_children_tail(idx)}\n")
    else:
        # A level that kept nothing prints no group at all.
        assert text.endswith("    Selections:\n")
    assert graph.select("T").sort("name").selection().count("        Sort: name ↑\n") == 1


@pytest.mark.parametrize("direction, line", [
    (None, "        Traverse: type=C\n"),
    ("outgoing", "        Traverse: type=C, dir=outgoing\n"),
])
def test_selection_traversal_level(graph, frames, direction, line):
    t = frames[0]["T"]
    h = graph.select("T").where({"p": {"<": 3}})
    trav = h.traverse("C", direction=direction) if direction else h.traverse("C")
    text = trav.selection()
    level1 = text.split("\nLevel 1:\n")[1]
    assert level1.startswith("    Operations:\n" + line + "    Selections:\n")
    names = dict(zip(t["id"], t["name"]))
    b_nodes = set(graph.select("B").indices())
    parents = [int(i) for i in t[t["p"] < 3]["id"]]
    # Each source node is the parent of its group; the groups of nodes
    # reaching nothing are left out.
    for src in parents:
        idx = graph.select("T").where({"id": src}).traverse("C").indices()
        if idx:
            assert (f"        Parent [{src}]: T - {names[src]}\n"
                    f"            Children: {len(idx)} ({'B' if idx[0] in b_nodes else 'a'})"
                    f"{_children_tail(idx)}\n") in level1


def test_children_tail_at_five_and_six():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(6), "name": list("uvwxyz")}), "N", "id", "name")
    five = g.select("N").where({"id": {"<": 5}}).selection()
    six = g.select("N").selection()
    assert five.endswith("            Children: 5 (N): [0, 1, 2, 3, 4]\n")
    assert six.endswith("            Children: 6 (N), e.g. [0, 1, 2, 3, 4, ...]\n")


def _pandas_label_pairs(frames):
    nodes, edges = frames
    types = pd.concat([df[["id"]].assign(type=name) for name, df in nodes.items()])
    rows = []
    for conn, _, _, df in edges:
        m = df.merge(types.rename(columns={"id": "s", "type": "src"}), on="s")
        m = m.merge(types.rename(columns={"id": "t", "type": "tgt"}), on="t")
        rows.append(m.assign(conn=conn))
    allrows = pd.concat(rows)
    grouped = allrows.groupby(["src", "conn", "tgt"]).size()
    return sorted((s, c, t, int(n)) for (s, c, t), n in grouped.items())


def test_counts_match_pandas_also_after_load(graph, frames, tmp_path):
    expected_nodes = {name: len(df) for name, df in frames[0].items()}
    expected_pairs = _pandas_label_pairs(frames)
    assert graph.node_type_counts() == expected_nodes
    assert sorted(graph.label_pair_counts()) == expected_pairs
    assert all(isinstance(x, tuple) for x in graph.label_pair_counts())
    path = str(tmp_path / "g.obq")
    graph.save(path)
    loaded = ombrix.load(path)
    assert loaded.node_type_counts() == expected_nodes
    assert sorted(loaded.label_pair_counts()) == expected_pairs


def test_label_pair_counts_follow_new_connections(frames):
    nodes, edges = frames
    g = ombrix.KnowledgeGraph()
    for name, df in nodes.items():
        g.add_nodes(df, name, "id", "name")
    assert g.label_pair_counts() == []
    g.add_connections(edges[1][3], "D", "B", "s", "a", "t")
    assert g.label_pair_counts() == [("B", "D", "a", 3)]


def test_schema_text_in_byte_order(graph):
    text = graph.schema_text()
    node_lines = [ln for ln in text.splitlines() if ln.startswith("  Node Type: ")]
    assert node_lines == ["  Node Type: B", "  Node Type: T", "  Node Type: a"]
    assert "  Node Type: T\n    Properties:\n      - id: UniqueId\n      - name: String\n      - p: Int64\n\n" in text
    conn_lines = [ln for ln in text.splitlines() if ln.startswith("  Connection Type: ")]
    assert conn_lines[1] == "  Connection Type: D (B -> a)"
    assert conn_lines[0].startswith("  Connection Type: C (T -> ")
    assert sorted(conn_lines[0].split("-> ")[1].rstrip(")").split(", ")) == ["B", "a"]
    assert text.startswith("Graph Schema:\n") and "No schema metadata" not in text


def test_explain_mcp_is_a_static_xml_quickstart(graph):
    text = ombrix.KnowledgeGraph.explain_mcp()
    assert text == graph.explain_mcp()
    assert 3000 <= len(text.encode()) <= 7000
    root = ET.fromstring(text.encode())
    assert root.tag == "mcp_quickstart" and root.get("version") == "0.10.0"
    assert [c.tag for c in root] == ["install", "bundled_cli", "manifest", "register_with_claude", "forking"]
    assert "ombrix" in root.find("install").text and "mcp" in root.find("install").text
    tools = [t.get("name") for t in root.find("bundled_cli/bundled_tools")]
    assert tools == ["graph_overview", "cypher_query"]
    assert root.find("bundled_cli/command").text == "ombrix-mcp-server --graph /abs/path/to/your_graph.obq"
    assert [c.tag for c in root.find("manifest")] == ["discovery", "source_root", "cypher_tools", "python_hooks"]
    assert [c.tag for c in root.find("register_with_claude")] == ["claude_desktop", "claude_code", "note"]
    # Examples sit in CDATA sections, so the raw text keeps their quotes.
    assert "<![CDATA[" in text and '"mcpServers"' in text


def test_readers_change_neither_graph_nor_selection(graph):
    h = graph.select("T").where({"p": {">=": 4}}).traverse("C")
    before = (h.explain(), h.selection(), h.indices(), graph.label_pair_counts())
    for call in (h.node_type_counts, h.label_pair_counts, h.schema_text, h.explain, h.selection):
        call()
    h.find("x"), h.source("x"), h.context("x"), h.toc("x")
    assert (h.explain(), h.selection(), h.indices(), graph.label_pair_counts()) == before


@pytest.mark.parametrize("method", ["node_type_counts", "label_pair_counts", "explain", "selection", "schema_text"])
def test_readers_take_no_arguments(graph, method):
    with pytest.raises(TypeError):
        getattr(graph, method)(1)
