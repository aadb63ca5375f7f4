"""Reading fluent selections out: grouped results and their keys, the text
renderings, node lookups and connection read-outs."""

import pandas as pd
import pytest

import ombrix

@pytest.fixture()
def g():
    g = ombrix.KnowledgeGraph()
    # Two parents share the title "same"; children "c1", "c2", "c3".
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["same", "same", "solo"], "v": [10, 20, 30]}),
                "P", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [11, 12, 13], "name": ["c1", "c2", "c2"], "long": ["x" * 100, "y" * 78, "z"]}),
                "C", "id", "name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 2, 3], "t": [11, 12, 13, 13], "w": [1, 2, 3, 4]}),
                      "HAS", "P", "s", "C", "t", columns=["w"])
    return g


def test_len_counts_the_selection_or_the_whole_graph(g):
    assert len(g) == g.len() == 6
    assert g.select("P").len() == 3 and len(g.select("Nope")) == 0
    assert g.select("P").traverse("HAS").len() == 4
    assert g.indices() == [] and g.ids() == []


def test_grouped_keys_stay_distinct_when_titles_collide(g):
    t = g.select("P").traverse("HAS", direction="outgoing")
    titles = t.titles()
    assert titles == {"same": ["c1"], "same_2": ["c2", "c2"], "solo": ["c2"]}
    grouped = t.collect_grouped("title")
    assert sorted(grouped) == ["same", "same_2", "solo"]
    assert sorted(t.collect_grouped("idx")) == sorted(str(i) for i in g.select("P").indices())
    props = t.get_properties(["id", "long"])
    assert sorted(props) == ["same", "same_2", "solo"]
    assert props["same"] == [(11, "x" * 100)]
    # connections: groups, nodes and peers under one title all kept.
    conns = g.select("P").connections()
    assert sorted(conns) == ["same", "same_2", "solo"]
    peers = conns["same_2"]["outgoing"]["HAS"]
    assert sorted(peers) == ["c2", "c2_2"]
    assert sorted(p["node_id"] for p in peers.values()) == [12, 13]
    assert "node_properties" not in g.select("C").connections(include_node_properties=False)["c1"]["incoming"]["HAS"]["same"]


def test_collect_grouped_forms(g):
    sel = g.select("P")
    assert [n["id"] for n in sel.collect_grouped("title")] == [1, 2, 3]
    assert list(sel.collect_grouped("title", flatten_single_parent=False)) == ["Root"]
    one = g.select("P").where({"id": 3}).traverse("HAS", direction="outgoing")
    flat = one.collect_grouped("title", parent_info=True)
    assert flat["type"] == "P" and flat["id"] == 3 and [n["id"] for n in flat["nodes"]] == [13]
    nested = one.collect_grouped("id", parent_info=True, flatten_single_parent=False)
    assert list(nested) == ["3"] and [n["id"] for n in nested["3"]["children"]] == [13]
    # Nothing selected: every node of the graph, as one root group.
    assert len(g.collect_grouped("title")) == 6
    assert g.select("Nope").collect_grouped("title") == {}


def test_text_renderings(g):
    c = g.select("C", sort="id")
    text = c.to_str()
    assert text.startswith('[C] "c1" (id: 11)\n')
    assert '  long: "' + "x" * 36 + " ... " in text  # a long value is shortened
    assert '"' + "y" * 78 + '"' in text  # 80 rendered bytes stay whole
    assert c.to_str(limit=0) == "\n... and 3 more nodes\n"
    assert c.show() == "C(11, c1)\nC(12, c2)\nC(13, c2)\n"
    assert c.show(columns=["nothing"]) == "C()\nC()\nC()\n"
    assert c.show(limit=1) == "C(11, c1)\n... and 2 more\n"
    chains = g.select("P", sort="id").traverse("HAS", direction="outgoing", sort_target="id").show()
    assert sorted(chains.splitlines()) == sorted(["P(1, same) -> C(11, c1)", "P(2, same) -> C(12, c2)",
                                                  "P(2, same) -> C(13, c2)", "P(3, solo) -> C(13, c2)"])
    assert g.show() == g.to_str() == "(empty selection)"
    assert g.select("P").where({"v": 10}).traverse("HAS", direction="incoming").show() == "(no traversal results)"


def test_node_lookup_builds_its_index_without_touching_the_graph(g):
    shared = g.select("P")  # shares the graph handle
    tx = g.begin()
    assert g.node("P", 2)["title"] == "same"
    assert g.node("P", 2.0)["id"] == 2
    assert g.node("P", 99) is None and g.node("Nope", 1) is None
    tx.cypher("CREATE (:P {id: 50, name: 'new'})")
    tx.commit()  # no conflict: node() changed nothing
    assert shared.node("P", 1)["v"] == 10


# The searched id is converted at the Python boundary and then by a fixed
# sequence per index form: "U" has only integer ids (compact form), "M" mixes
# an integer, a text and a float id (general form). The index build_id_indices
# makes ahead and # the index node() builds on first use must answer alike.
@pytest.mark.parametrize(("node_type", "key", "title"), [
    ("U", 42, "u42"), ("U", 42.0, "u42"), ("U", "Q42", "u42"), ("U", "42", None), ("U", 42.5, None),
    ("U", 2**32 + 42, None), ("U", -42, None), ("U", float("nan"), None), ("U", None, None),
    ("M", 42, "m42"), ("M", 42.0, "m42"), ("M", "Q42", "m42"), ("M", "42", None), ("M", 2**32 + 42, None),
    ("M", "x", "mx"), ("M", 7.0, "m7"), ("M", 7, None),
])
@pytest.mark.parametrize("prebuilt", [False, True])
def test_node_lookup_converts_the_searched_id(node_type, key, title, prebuilt):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [42, 5], "name": ["u42", "u5"]}), "U", "id", "name")
    g.cypher("CREATE (:M {id: 42, title: 'm42'}), (:M {id: 'x', title: 'mx'}), (:M {id: 7.0, title: 'm7'})")
    if prebuilt:
        g.build_id_indices()
    found = g.node(node_type, key)
    assert (found and found["title"]) == title


def test_collect_and_to_df_follow_the_selection(g):
    sel = g.select("C", sort="id")
    assert [r["id"] for r in sel.collect().to_list()] == [11, 12, 13]
    assert [r["id"] for r in sel.collect(limit=2).to_list()] == [11, 12]
    df = sel.to_df()
    assert list(df.columns) == ["type", "title", "id", "long"]
    assert g.to_df().shape == (0, 0)
