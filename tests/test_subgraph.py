"""to_subgraph, subgraph_stats and save_subset over memory, mapped and disk sources.

The fixture is also held as a networkx.MultiDiGraph: the induced subgraph of a
selection there is the oracle of what the extraction must hold.
"""

import glob
import os
import tempfile

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix
from graph_pictures import normalise, oracle_picture, picture

PEOPLE = pd.DataFrame(
    {
        "id": [1, 2, 3, 4, 5, 6, 7, 8],
        "name": ["ann", "bob", "cy", "di", "ed", "flo", "gus", "hal"],
        "age": [21, 34, 45, 28, 52, 19, 33, 40],
        "score": [0.5, None, 2.5, 3.5, None, 5.5, 6.5, 7.5],
        "city": ["Oslo", "Bergen", "Oslo", None, "Oslo", "Bergen", "Tromsø", "Oslo"],
        "active": [True, False, True, True, False, True, False, True],
    }
)
COMPANIES = pd.DataFrame({"id": ["c1", "c2"], "label": ["Acme", "Globex"], "size": [10, 20]})
KNOWS = pd.DataFrame(
    {
        "s": [1, 2, 3, 1, 4, 5, 6, 7, 8, 2, 3],
        "t": [2, 1, 4, 3, 5, 6, 7, 8, 1, 3, 3],
        "w": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5],
    }
)
# A second connection type between the same pair as KNOWS 1 -> 2.
LIKES = pd.DataFrame({"s": [1], "t": [2], "stars": [5]})
WORKS = pd.DataFrame({"s": [1, 3, 5, 8], "t": ["c1", "c1", "c2", "c2"], "since": [2001, 2002, 2003, 2004]})


def fill(g):
    g.add_nodes(PEOPLE, "Person", "id", node_title_field="name")
    g.add_nodes(COMPANIES, "Company", "id", node_title_field="label")
    g.add_connections(KNOWS, "KNOWS", "Person", "s", "Person", "t", columns=["w"])
    g.add_connections(WORKS, "WORKS_AT", "Person", "s", "Company", "t", columns=["since"])
    g.add_connections(LIKES, "LIKES", "Person", "s", "Person", "t", columns=["stars"])
    return g


def build_memory(storage=None):
    return fill(ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph())


def build(kind, tmp_path):
    if kind == "memory":
        return build_memory()
    if kind == "mapped":
        return build_memory("mapped")
    if kind == "columnar":
        g = build_memory()
        g.enable_columnar()
        return g
    if kind == "disk":
        return fill(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src_disk")))
    if kind == "disk_loaded":
        build_memory().save(str(tmp_path / "src.obq"))
        g = ombrix.load(str(tmp_path / "src.obq"))
        g.enable_disk_mode()
        g.save(str(tmp_path / "src_dir"))
        return ombrix.load(str(tmp_path / "src_dir"))
    raise AssertionError(kind)


KINDS = ["memory", "mapped", "columnar", "disk", "disk_loaded"]


def oracle():
    m = nx.MultiDiGraph()
    for r in PEOPLE.to_dict("records"):
        props = {k: v for k, v in r.items() if k not in ("id", "name") and not pd.isna(v)}
        m.add_node(("Person", r["id"]), title=r["name"], **props)
    for r in COMPANIES.to_dict("records"):
        m.add_node(("Company", r["id"]), title=r["label"], size=r["size"])
    for r in KNOWS.to_dict("records"):
        m.add_edge(("Person", r["s"]), ("Person", r["t"]), type="KNOWS", w=r["w"])
    for r in LIKES.to_dict("records"):
        m.add_edge(("Person", r["s"]), ("Person", r["t"]), type="LIKES", stars=r["stars"])
    for r in WORKS.to_dict("records"):
        m.add_edge(("Person", r["s"]), ("Company", r["t"]), type="WORKS_AT", since=r["since"])
    return m


SELECTIONS = {
    "oslo": (lambda g: g.select("Person").where({"city": "Oslo"}), lambda a: a.get("city") == "Oslo"),
    "older": (lambda g: g.select("Person").where({"age": {">": 30}}), lambda a: a.get("age", 0) > 30),
    "none": (lambda g: g.select("Person").where({"age": {">": 300}}), lambda a: False),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sel", sorted(SELECTIONS))
def test_to_subgraph_is_the_induced_subgraph(kind, sel, tmp_path):
    g = build(kind, tmp_path)
    choose, keep = SELECTIONS[sel]
    m = oracle()
    want = m.subgraph([n for n, a in m.nodes(data=True) if n[0] == "Person" and keep(a)])
    sub = choose(g).to_subgraph()
    assert normalise(picture(sub)) == normalise(oracle_picture(want))
    # Whatever the source, the result lives in memory: it saves as one file.
    sub.save(str(tmp_path / "sub.obq"))
    assert os.path.isfile(tmp_path / "sub.obq")
    # Building the id index of the copy finds every node by its id.
    for t, i in want.nodes:
        rows = sub.cypher(f"MATCH (n:{t}) WHERE n.id = $i RETURN n.title AS t", params={"i": i}).to_list()
        assert [r["t"] for r in rows] == [want.nodes[(t, i)]["title"]]


@pytest.mark.parametrize("kind", KINDS)
def test_node_under_two_parents(kind, tmp_path):
    """KNOWS outgoing from {1, 2} lists 3 under both parents: the copy holds it
    once, the stats count it (and its connections) per listing."""
    g = build(kind, tmp_path)
    sel = g.select("Person").where({"id": {"in": [1, 2]}}).traverse("KNOWS", direction="outgoing")
    groups = sel.titles()
    flat = [t for ts in groups.values() for t in ts]
    assert sorted(flat) == ["ann", "bob", "cy", "cy"]
    stats = sel.subgraph_stats()
    m = oracle()
    chosen = {("Person", i) for i in (1, 2, 3)}
    # Per listing: each entry's outgoing connections into the selected set.
    per_entry = {n: sum(1 for _, v in m.out_edges(n) if v in chosen) for n in chosen}
    assert stats["node_count"] == 4
    assert stats["node_types"] == {"Person": 4}
    assert stats["edge_count"] == per_entry[("Person", 1)] + per_entry[("Person", 2)] + 2 * per_entry[("Person", 3)]
    assert sum(stats["connection_types"].values()) == stats["edge_count"]
    assert stats["connection_types"]["LIKES"] == 1
    sub = sel.to_subgraph()
    assert normalise(picture(sub)) == normalise(oracle_picture(m.subgraph(chosen)))


@pytest.mark.parametrize("kind", ["memory", "mapped", "disk"])
def test_stats_count_both_directions_and_leave_out_outside_connections(kind, tmp_path):
    g = build(kind, tmp_path)
    # KNOWS 1 <-> 2 both ways and LIKES 1 -> 2; 1 -> 3, 2 -> 3 and 1 -> c1 lead outside.
    stats = g.select("Person").where({"id": {"in": [1, 2]}}).subgraph_stats()
    assert stats == {
        "node_count": 2,
        "edge_count": 3,
        "node_types": {"Person": 2},
        "connection_types": {"KNOWS": 2, "LIKES": 1},
    }
    one = g.select("Person").where({"id": 1}).to_subgraph()
    assert one.cypher("MATCH ()-[k]->() RETURN count(k) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("kind", KINDS)
def test_unselected_graph_gives_empty_results(kind, tmp_path):
    g = build(kind, tmp_path)
    assert g.to_subgraph().cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]
    assert g.subgraph_stats() == {"node_count": 0, "edge_count": 0, "node_types": {}, "connection_types": {}}
    path = str(tmp_path / "empty.obq")
    g.save_subset(path)
    assert ombrix.load(path).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("kind", KINDS)
def test_changing_the_subgraph_leaves_the_source_alone(kind, tmp_path):
    g = build(kind, tmp_path)
    before = picture(g)
    sub = g.select("Person").where({"city": "Oslo"}).to_subgraph()
    sub.cypher("MATCH (n:Person) SET n.age = 0, n.city = 'Nowhere'")
    sub.add_nodes(pd.DataFrame({"id": [99], "name": ["new"]}), "Person", "id", node_title_field="name")
    sub.cypher("MATCH (a:Person {id: 99}), (b:Person {id: 1}) CREATE (a)-[:KNOWS {w: 0.0}]->(b)")
    assert picture(g) == before
    assert sub.cypher("MATCH (n:Person) RETURN count(n) AS c").to_list() == [{"c": 5}]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sel", ["oslo", "older"])
def test_save_subset_loads_back_as_the_selection(kind, sel, tmp_path):
    g = build(kind, tmp_path)
    choose, _ = SELECTIONS[sel]
    want = normalise(picture(choose(g).to_subgraph()))
    path = str(tmp_path / "subset.obq")
    assert choose(g).save_subset(path) is None
    assert os.path.isfile(path)
    assert normalise(picture(ombrix.load(path))) == want


def test_to_subgraph_starts_a_fresh_object(tmp_path):
    g = build_memory()
    g.add_nodes(pd.DataFrame({"id": [9], "name": ["z"]}), "Person", "id", node_title_field="name")
    sub = g.select("Person").to_subgraph()
    assert sub.operation_index() == 0
    # The new object's selection is unselected: it sees every node of its own.
    assert sub.subgraph_stats()["node_count"] == 0
    assert sub.select("Person").subgraph_stats()["node_count"] == 9


@pytest.mark.parametrize("bad", [123, None, b"x.obq"])
def test_save_subset_path_must_be_str(bad):
    with pytest.raises(TypeError, match="path"):
        build_memory().select("Person").save_subset(bad)


@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_failed_save_subset_is_ioerror_and_changes_nothing(kind, tmp_path):
    g = build(kind, tmp_path)
    sel = g.select("Person").where({"city": "Oslo"})
    before, n_before = picture(g), len(sel)
    (tmp_path / "a_dir").mkdir()
    for target in (tmp_path / "a_dir", tmp_path / "missing" / "deeper" / "x.obq"):
        if target.parent.name == "deeper":
            (tmp_path / "missing").write_text("a file where a directory is needed")
        with pytest.raises(IOError):
            sel.save_subset(str(target))
    assert picture(g) == before
    assert len(sel) == n_before
    with pytest.raises(IOError, match="not valid UTF-8"):
        sel.save_subset(str(tmp_path / "bad\udcff.obq"))


def scratch_dirs():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), f"ombrix_*_{os.getpid()}_*")))


def test_save_subset_form_follows_the_size(tmp_path):
    """Up to 1,000,000 nodes a graph file, above a disk-graph directory, whose
    disk-mode scratch directory does not outlive the save."""
    n = 1_000_001
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "v": np.arange(n) % 7}), "N", "id")
    before = scratch_dirs()
    g.select("N").where({"id": {"<": n - 1}}).save_subset(str(tmp_path / "file"))
    g.select("N").save_subset(str(tmp_path / "dir"))
    assert os.path.isfile(tmp_path / "file")
    assert os.path.isdir(tmp_path / "dir")
    assert scratch_dirs() == before
    count = "MATCH (n) RETURN count(n) AS c, sum(n.v) AS s"
    assert ombrix.load(str(tmp_path / "file")).cypher(count).to_list() == [{"c": n - 1, "s": int((np.arange(n - 1) % 7).sum())}]
    assert ombrix.load(str(tmp_path / "dir")).cypher(count).to_list() == [{"c": n, "s": int((np.arange(n) % 7).sum())}]
