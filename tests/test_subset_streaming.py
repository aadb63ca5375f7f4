"""Edge scans and streaming subset saves of disk graphs.

The oracle is the fixture held as a pandas edge frame and a networkx
MultiDiGraph: the filtered save is the subgraph of the connections of the
listed types, the induced save the subgraph induced by their endpoints.
"""

import os
import subprocess
import sys

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix
from graph_pictures import normalise, oracle_picture, picture

ARTICLES = pd.DataFrame(
    {
        "id": [1, 2, 3, 4, 5, 6],
        "title": ["a1", "a2", "a3", "a4", "a5", "a6"],
        "year": [2001, 2002, 2003, 2004, 2005, 2006],
        "topic": ["x", "y", None, "x", "z", "y"],
    }
)
AUTHORS = pd.DataFrame({"id": ["p1", "p2", "p3"], "name": ["Ann", "Bo", "Cy"], "h": [1.5, 2.5, None]})
# A type whose name is no safe file name.
BORES = pd.DataFrame({"id": [10, 11], "name": ["Bore/1", "Bore ø"]})
WROTE = pd.DataFrame({"s": ["p1", "p1", "p2", "p3"], "t": [1, 2, 2, 5], "role": ["lead", "co", "lead", "lead"]})
CITES = pd.DataFrame({"s": [1, 2, 3, 4, 3, 5], "t": [2, 3, 4, 1, 3, 6], "w": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
DRILLED = pd.DataFrame({"s": ["p2"], "t": [10]})
# One CITES connection is deleted after loading: a record that is scanned, never kept.
DELETED = (4, 1)


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def fill(g):
    g.add_nodes(ARTICLES, "Article", "id", node_title_field="title")
    g.add_nodes(AUTHORS, "Author", "id", node_title_field="name")
    g.add_nodes(BORES, "Well Bore", "id", node_title_field="name")
    g.add_connections(WROTE, "WROTE", "Author", "s", "Article", "t", columns=["role"])
    g.add_connections(CITES, "CITES", "Article", "s", "Article", "t", columns=["w"])
    g.add_connections(DRILLED, "DRILLED", "Author", "s", "Well Bore", "t")
    return g


def edge_frame():
    rows = [("Author", s, "Article", t, "WROTE", {"role": r}) for s, t, r in WROTE.itertuples(index=False)]
    rows += [("Article", s, "Article", t, "CITES", {"w": w}) for s, t, w in CITES.itertuples(index=False)]
    rows += [("Author", s, "Well Bore", t, "DRILLED", {}) for s, t in DRILLED.itertuples(index=False)]
    df = pd.DataFrame(rows, columns=["st", "s", "tt", "t", "type", "props"])
    return df[~((df["type"] == "CITES") & (df["s"] == DELETED[0]) & (df["t"] == DELETED[1]))]


def oracle():
    m = nx.MultiDiGraph()
    for r in ARTICLES.to_dict("records"):
        m.add_node(("Article", r["id"]), title=r["title"], year=r["year"], **({} if pd.isna(r["topic"]) else {"topic": r["topic"]}))
    for r in AUTHORS.to_dict("records"):
        m.add_node(("Author", r["id"]), title=r["name"], **({} if pd.isna(r["h"]) else {"h": r["h"]}))
    for r in BORES.to_dict("records"):
        m.add_node(("Well Bore", r["id"]), title=r["name"])
    for r in edge_frame().itertuples(index=False):
        m.add_edge((r.st, r.s), (r.tt, r.t), type=r.type, **r.props)
    return m


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("stream")
    g = fill(ombrix.KnowledgeGraph(storage="disk", path=str(root / "src")))
    g.cypher(f"MATCH (a:Article {{id: {DELETED[0]}}})-[k:CITES]->(b:Article {{id: {DELETED[1]}}}) DELETE k")
    return g


@pytest.fixture(scope="module")
def loaded_source(source, tmp_path_factory):
    """The same graph saved and loaded back: its columns are file-backed."""
    path = tmp_path_factory.mktemp("stream_loaded") / "g"
    source.save(str(path))
    return ombrix.load(str(path))


def node_order(g):
    return [(r["t"], r["id"]) for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id").to_list()]


SCANS = [None, [], ["NOPE"], ["WROTE"], ["CITES"], ["WROTE", "CITES"], ["DRILLED", "NOPE"]]


@pytest.mark.parametrize("types", SCANS, ids=repr)
def test_scan_counts_equal_the_edge_frame(source, types):
    df = edge_frame()
    kept = df if types is None else df[df["type"].isin(types)]
    ends = set(zip(kept["st"], kept["s"])) | set(zip(kept["tt"], kept["t"]))
    r = source._scan_edges_filtered(types)
    assert list(r) == ["kept_node_count", "kept_edge_count", "total_edge_count", "scan_duration_secs"]
    assert r["kept_edge_count"] == len(kept)
    assert r["kept_node_count"] == len(ends)
    # The deleted record is scanned all the same.
    assert r["total_edge_count"] == len(df) + 1
    assert isinstance(r["scan_duration_secs"], float)


def test_scan_writes_kept_records(source, tmp_path):
    path = tmp_path / "deep" / "er" / "kept.bin"
    r = source._scan_edges_filtered(["CITES"], kept_edges_out=str(path))
    assert r["kept_edges_path"] == str(path)
    assert r["kept_edge_records"] == r["kept_edge_count"] == 5
    assert r["rank_kept_count"] == r["kept_node_count"] == 6
    rec = np.fromfile(path, dtype=[("s", "<u4"), ("t", "<u4"), ("k", "<u8")])
    assert len(rec) == max(r["total_edge_count"], 64)
    valid = rec[: r["kept_edge_records"]]
    assert set(valid["k"]) == {fnv1a("CITES")}
    assert (valid["s"] != 0xFFFFFFFF).all()
    assert not rec[r["kept_edge_records"] :].view(np.uint8).any()


def test_scan_file_that_cannot_be_written_is_an_error(source, tmp_path):
    (tmp_path / "a_dir").mkdir()
    with pytest.raises(IOError, match="a_dir"):
        source._scan_edges_filtered(None, kept_edges_out=str(tmp_path / "a_dir"))
    (tmp_path / "file").write_text("x")
    with pytest.raises(ombrix.ArgumentError, match="save_subset: failed to create temp dir"):
        source._scan_edges_filtered(None, kept_edges_out=str(tmp_path / "file" / "kept.bin"))


def leftovers(parent, keep):
    return sorted(n for n in os.listdir(parent) if n not in keep)


@pytest.mark.parametrize("which", ["source", "loaded_source"])
@pytest.mark.parametrize("induced", [False, True])
@pytest.mark.parametrize("types", [["WROTE"], ["CITES"], ["WROTE", "DRILLED"], ["NOPE"]], ids=repr)
def test_subset_saves_load_back_as_the_networkx_subgraph(request, which, induced, types, tmp_path):
    g = request.getfixturevalue(which)
    m = oracle()
    keep = [(u, v, k) for u, v, k, a in m.edges(keys=True, data=True) if a["type"] in types]
    ends = {n for u, v, _ in keep for n in (u, v)}
    want = m.subgraph(ends) if induced else m.edge_subgraph(keep)
    out = tmp_path / "out"
    if induced:
        r = g._save_subset_induced_by_edge_type(str(out), types)
        assert list(r) == ["pass_a_scan_secs", "group_per_type_secs", "save_secs", "kept_node_count"]
    else:
        r = g._save_subset_filtered_by_edge_type(str(out), types)
        assert r["kept_edge_count"] == len(keep)
    assert r["kept_node_count"] == len(ends)
    back = ombrix.load(str(out))
    assert normalise(picture(back)) == normalise(oracle_picture(want))
    # Kept nodes keep their old order.
    assert node_order(back) == [n for n in node_order(g) if n in ends]
    assert leftovers(tmp_path, {"out"}) == []
    assert ".tmp_streaming" not in os.listdir(out)


def test_induced_keeps_other_connections_filtered_does_not(source, tmp_path):
    """WROTE keeps articles 1, 2 and 5; CITES 1 -> 2 runs between two of them."""
    source._save_subset_filtered_by_edge_type(str(tmp_path / "f"), ["WROTE"])
    source._save_subset_induced_by_edge_type(str(tmp_path / "i"), ["WROTE"])
    count = "MATCH ()-[k:CITES]->() RETURN count(k) AS c"
    assert ombrix.load(str(tmp_path / "f")).cypher(count).to_list() == [{"c": 0}]
    assert ombrix.load(str(tmp_path / "i")).cypher(count).to_list() == [{"c": 1}]


def test_save_replaces_an_existing_graph(source, tmp_path):
    out = str(tmp_path / "out")
    source._save_subset_filtered_by_edge_type(out, ["WROTE"])
    old = ombrix.load(out)
    old_answer = picture(old)
    source._save_subset_filtered_by_edge_type(out, ["CITES"])
    # A graph read from the replaced tree keeps its answers.
    assert picture(old) == old_answer
    assert {t for _, _, t, _ in picture(ombrix.load(out))[1]} == {"CITES"}
    assert leftovers(tmp_path, {"out"}) == []


def test_save_refuses_a_directory_holding_no_graph(source, tmp_path):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("keep me")
    for method in (source._save_subset_filtered_by_edge_type, source._save_subset_induced_by_edge_type):
        with pytest.raises(IOError, match="not empty and holds no disk graph"):
            method(str(out), ["WROTE"])
    assert os.listdir(out) == ["notes.txt"]
    assert leftovers(tmp_path, {"mine"}) == []
    # An empty directory is a fine target.
    (tmp_path / "empty").mkdir()
    source._save_subset_filtered_by_edge_type(str(tmp_path / "empty"), ["WROTE"])
    assert ombrix.load(str(tmp_path / "empty")).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 6}]


def test_failed_save_leaves_nothing_and_the_old_graph(tmp_path):
    """A write that fails mid-way (the file size limit reached) leaves the
    old graph and nothing else; a type name of 300 characters, which once
    failed that way, saves."""
    import resource
    import signal

    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src"))
    long_type = "T" * 300
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), long_type, "id")
    g.add_nodes(pd.DataFrame({"id": [3]}), "Short", "id")
    g.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "E", long_type, "s", long_type, "t")
    g.add_connections(pd.DataFrame({"s": [3], "t": [1]}), "F", "Short", "s", long_type, "t")
    out = tmp_path / "out"
    g._save_subset_filtered_by_edge_type(str(out), ["NOPE"])
    before = sorted(os.listdir(out))
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, limit[1]))
    try:
        with pytest.raises(IOError):
            g._save_subset_induced_by_edge_type(str(out), ["E"])
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)
    assert sorted(os.listdir(out)) == before
    assert leftovers(tmp_path, {"src", "out"}) == []
    assert ombrix.load(str(out)).cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]
    g._save_subset_induced_by_edge_type(str(out), ["E"])
    assert ombrix.load(str(out)).cypher(f"MATCH (n:{long_type}) RETURN count(n) AS c").to_list() == [{"c": 2}]


@pytest.mark.parametrize("storage", [None, "mapped"])
def test_memory_and_mapped_graphs_are_refused(storage, tmp_path):
    g = fill(ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph())
    with pytest.raises(ValueError) as e:
        g._scan_edges_filtered()
    assert str(e.value) == "_scan_edges_filtered requires a disk-backed graph (storage='disk')."
    for name in ("_save_subset_filtered_by_edge_type", "_save_subset_induced_by_edge_type"):
        with pytest.raises(ValueError) as e:
            getattr(g, name)(str(tmp_path / "out"), ["WROTE"])
        assert str(e.value) == f"{name} requires a disk-backed source."
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda g, p: g._scan_edges_filtered("WROTE"),
        lambda g, p: g._scan_edges_filtered(None, kept_edges_out=5),
        lambda g, p: g._save_subset_filtered_by_edge_type(p, "WROTE"),
        lambda g, p: g._save_subset_induced_by_edge_type(p, "WROTE"),
        lambda g, p: g._save_subset_filtered_by_edge_type(p, None),
        lambda g, p: g._save_subset_filtered_by_edge_type(5, ["WROTE"]),
        lambda g, p: g._save_subset_induced_by_edge_type(None, ["WROTE"]),
    ],
)
def test_argument_types(source, tmp_path, call):
    with pytest.raises(TypeError, match="argument '(edge_types|kept_edges_out|path)'"):
        call(source, str(tmp_path / "out"))
    assert os.listdir(tmp_path) == []


def test_kinds_that_do_not_fit_their_column_and_rows_added_after_loading(tmp_path):
    """The type's metadata takes the newest kind of a property; older values of
    another kind still arrive. Nodes added to a loaded graph (past its
    file-backed columns) keep their ids and titles."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src"))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "v": [1, 2]}), "N", "id", node_title_field="name")
    with pytest.warns(UserWarning):
        g.add_nodes(pd.DataFrame({"id": [3], "name": ["c"], "v": ["three"]}), "N", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "E", "N", "s", "N", "t")
    g.save(str(tmp_path / "saved"))
    h = ombrix.load(str(tmp_path / "saved"))
    with pytest.warns(UserWarning):
        h.add_nodes(pd.DataFrame({"id": [4], "name": ["d"], "v": [4.5]}), "N", "id", node_title_field="name")
    h.add_connections(pd.DataFrame({"s": [4], "t": [1]}), "E", "N", "s", "N", "t")
    h._save_subset_induced_by_edge_type(str(tmp_path / "out"), ["E"])
    read = "MATCH (n:N) RETURN n.id AS id, n.title AS t, n.v AS v ORDER BY n.id"
    assert ombrix.load(str(tmp_path / "out")).cypher(read).to_list() == h.cypher(read).to_list()
    assert [r["t"] for r in h.cypher(read).to_list()] == ["a", "b", "c", "d"]


TIMING_LABELS = [
    "setup (rank + writer creation)",
    "node walk (push rows + add_node)",
    "writer finalize (close + mmap per type)",
    "edge walk (translate + add_edge)",
    "save_disk (CSR build + sidecars)",
    "TOTAL",
]

CHILD = """
import sys, pandas as pd, ombrix
g = ombrix.KnowledgeGraph(storage="disk", path=sys.argv[1])
g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "E", "N", "s", "N", "t")
g._save_subset_filtered_by_edge_type(sys.argv[2], ["E"])
"""


@pytest.mark.parametrize("value", ["1", "0", ""])
def test_timing_lines(value, tmp_path):
    env = dict(os.environ, OMBRIX_STREAMING_TIMING=value, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "src"), str(tmp_path / "out")],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stderr.splitlines() if l.startswith("save_subset_streaming_disk: ") and " = " in l]
    if value == "1":
        assert [l.split(": ", 1)[1].rsplit(" = ", 1)[0] for l in lines] == TIMING_LABELS
        assert all(l.endswith("s") for l in lines)
        assert "node walk sub-phases (3 rows)" in r.stderr
    else:
        assert "save_subset_streaming_disk" not in r.stderr


def test_scans_keep_connections_added_after_loading(source, tmp_path):
    """The scans give pages of the edge records back to the system; records
    added after the load live only in this process's pages and must stay."""
    source.save(str(tmp_path / "g"))
    h = ombrix.load(str(tmp_path / "g"))
    h.add_connections(pd.DataFrame({"s": [6], "t": [1], "w": [9.0]}), "CITES", "Article", "s", "Article", "t",
                      columns=["w"])
    first = h._scan_edges_filtered(["CITES"])
    second = h._scan_edges_filtered(["CITES"])
    assert first == {**second, "scan_duration_secs": first["scan_duration_secs"]}
    assert first["kept_edge_count"] == 6
    h._save_subset_filtered_by_edge_type(str(tmp_path / "out"), ["CITES"])
    read = "MATCH (a)-[k:CITES]->(b) RETURN a.id AS s, b.id AS t, k.w AS w"
    assert multiset(ombrix.load(str(tmp_path / "out")).cypher(read).to_list()) == multiset(h.cypher(read).to_list())
    assert {"s": 6, "t": 1, "w": 9.0} in h.cypher(read).to_list()


def multiset(rows):
    return sorted(tuple(sorted(r.items())) for r in rows)


def test_values_without_a_column_file_form(tmp_path):
    """A list and a point, which no typed column file holds, reach the saved
    subset through the type's mixed columns."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src"))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}), "N", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1], "t": [2]}), "E", "N", "s", "N", "t")
    g.cypher("MATCH (n:N {id: 1}) SET n.tags = ['x', 'y'], n.at = point(1.5, 2.5)")
    read = "MATCH (n:N) RETURN n.id AS id, n.tags AS tags, n.at AS at ORDER BY n.id"
    want = g.cypher(read).to_list()
    assert want[0]["tags"] == ["x", "y"]
    g._save_subset_induced_by_edge_type(str(tmp_path / "out"), ["E"])
    assert ombrix.load(str(tmp_path / "out")).cypher(read).to_list() == want


def columns_meta(directory):
    import json

    with open(os.path.join(directory, "seg_000", "columns_meta.json")) as f:
        return {t["type_name"]: t for t in json.load(f)}


def test_a_loaded_source_keeps_its_property_columns(tmp_path):
    """A reopened graph's stores hold their columns in the file, with no
    layout of their own: the subset gets the same typed columns, not one
    overflow record per row carrying every property."""
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"], "n": [1, 2, None], "x": [0.5, None, 2.5],
                          "s": ["p", None, "r"], "b": [True, False, True]})
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "src"))
    g.add_nodes(frame, "N", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "E", "N", "s", "N", "t")
    g.save(str(tmp_path / "saved"))
    h = ombrix.load(str(tmp_path / "saved"))
    h._save_subset_filtered_by_edge_type(str(tmp_path / "out"), ["E"])
    saved, out = columns_meta(tmp_path / "saved")["N"], columns_meta(tmp_path / "out")["N"]
    kinds = lambda meta: sorted((c["key_u64"], c["col_type_str"]) for c in meta["col_map"])  # noqa: E731
    assert kinds(out) == kinds(saved) and len(kinds(out)) == 4
    assert out["has_overflow"] is False
    read = "MATCH (m:N) RETURN m.id AS id, m.title AS t, m.n AS n, m.x AS x, m.s AS s, m.b AS b ORDER BY m.id"
    assert ombrix.load(str(tmp_path / "out")).cypher(read).to_list() == h.cypher(read).to_list()
