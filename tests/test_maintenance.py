"""Maintenance methods: vacuum, storage diagnostics, columnar mode and
spilling, the auto-vacuum and memory settings, parent types.

Graphs come from the test module (`maintain_new_graph`), whose KnowledgeGraph
class has every public method and also lets the tests delete nodes, place a
selection and read nodes back through the engine.
"""

import math
import os
import warnings

import pandas as pd  # imported before ombrix, which must not be loaded first
import pytest

import ombrix

T = pytest.importorskip("_ombrix_testing")

INFO_KEYS = [
    "node_count", "node_capacity", "node_tombstones", "edge_count", "fragmentation_ratio",
    "type_count", "property_index_count", "composite_index_count", "format_version",
    "library_version", "columnar_heap_bytes", "columnar_is_mapped", "memory_limit",
    "columnar_total_rows", "columnar_live_rows",
]

PEOPLE = pd.DataFrame({
    "pid": [1, 2, 3, 4, 5, 6],
    "name": ["Ann", "Bob", "Cid", "Dee", "Eve", "Fay"],
    "city": ["Oslo", "Rome", "Oslo", None, "Rome", "Lima"],
    "age": [31, 42, 27, 65, 42, 19],
    "score": [1.5, None, 3.25, -0.5, 2.0, 0.0],
    "active": [True, False, True, True, False, True],
})
CITIES = pd.DataFrame({"cid": [100, 101, 102], "name": ["Oslo", "Rome", "Lima"],
                       "pop": [700_000, 2_800_000, 10_000_000]})


def loaded():
    """Six people and three cities loaded with add_nodes, and a chain of
    connections person i -> person i+1. Node indices 0..5 are the people in
    row order, 6..8 the cities."""
    g = T.maintain_new_graph()
    g.add_nodes(PEOPLE, "Person", "pid", "name")
    g.add_nodes(CITIES, "City", "cid", "name")
    T.maintain_add_edges(g, "KNOWS", [(i, i + 1) for i in range(5)])
    return g


def in_records(g):
    """The graph with its nodes moved out of the column stores the loads put
    them in, into a record each."""
    g.disable_columnar()
    return g


# (type, id) of each node index of loaded().
NODE_IDS = [("Person", i) for i in PEOPLE["pid"]] + [("City", c) for c in CITIES["cid"]]


def by_id(g, node_type):
    return {n["id"]: n for n in T.maintain_nodes(g, node_type)}


def snapshot(g):
    return {t: by_id(g, t) for t in ("Person", "City")}


def info(g):
    d = g.graph_info()
    assert list(d) == INFO_KEYS
    return d


# ---- graph_info and vacuum ------------------------------------------------------------------

def test_graph_info_of_an_empty_graph():
    assert ombrix.KnowledgeGraph().graph_info() == {
        "node_count": 0, "node_capacity": 0, "node_tombstones": 0, "edge_count": 0,
        "fragmentation_ratio": 0.0, "type_count": 0, "property_index_count": 0,
        "composite_index_count": 0, "format_version": 2, "library_version": "0.10.0",
        "columnar_heap_bytes": 0, "columnar_is_mapped": False, "memory_limit": None,
        "columnar_total_rows": 0, "columnar_live_rows": 0,
    }


def test_graph_info_after_loads():
    g = loaded()
    g.create_index("Person", "city")
    g.create_composite_index("Person", ["city", "active"])
    d = info(g)
    assert (d["node_count"], d["node_capacity"], d["node_tombstones"], d["edge_count"]) == (9, 9, 0, 5)
    assert (d["type_count"], d["property_index_count"], d["composite_index_count"]) == (2, 1, 1)
    assert d["fragmentation_ratio"] == 0.0
    # The loads put every node into its type's column store.
    assert g.is_columnar is True and d["columnar_heap_bytes"] > 0
    assert (d["columnar_total_rows"], d["columnar_live_rows"]) == (9, 9)
    d = info(in_records(g))
    assert (d["columnar_heap_bytes"], d["columnar_total_rows"], d["columnar_live_rows"]) == (0, 0, 0)


# deleted: node indices removed; then graph_info before vacuum, the vacuum
# result, and (capacity, edges) after it.
VACUUM_CASES = [
    pytest.param([], dict(count=9, capacity=9, tombstones=0, edges=5),
                 {"nodes_remapped": 0, "tombstones_removed": 0, "columnar_rebuilt": False}, (9, 5),
                 id="no-deletions"),
    # The highest slot going away shrinks the capacity: no tombstone is left.
    pytest.param([8], dict(count=8, capacity=8, tombstones=0, edges=5),
                 {"nodes_remapped": 0, "tombstones_removed": 0, "columnar_rebuilt": False}, (8, 5),
                 id="highest-node"),
    pytest.param([0, 3], dict(count=7, capacity=9, tombstones=2, edges=2),
                 {"nodes_remapped": 7, "tombstones_removed": 2, "columnar_rebuilt": False}, (7, 2),
                 id="lower-nodes"),
    pytest.param([1, 2, 3, 4, 5, 6, 7], dict(count=2, capacity=9, tombstones=7, edges=0),
                 {"nodes_remapped": 2, "tombstones_removed": 7, "columnar_rebuilt": False}, (2, 0),
                 id="most-nodes"),
]


@pytest.mark.parametrize("deleted,before,result,after", VACUUM_CASES)
def test_deletions_and_vacuum(deleted, before, result, after):
    g = in_records(loaded())
    expected = snapshot(g)
    for n in deleted:
        t, i = NODE_IDS[n]
        del expected[t][i]
    T.maintain_select(g, [0, 1])

    assert T.maintain_delete_nodes(g, deleted) == len(deleted)
    d = info(g)
    assert (d["node_count"], d["node_capacity"], d["node_tombstones"], d["edge_count"]) == (
        before["count"], before["capacity"], before["tombstones"], before["edges"])
    assert d["fragmentation_ratio"] == pytest.approx(before["tombstones"] / before["capacity"])

    assert g.vacuum() == result
    d = info(g)
    assert (d["node_capacity"], d["edge_count"]) == after
    assert (d["node_tombstones"], d["fragmentation_ratio"]) == (0, 0.0)
    # Every remaining node keeps its data under its new index.
    assert snapshot(g) == expected
    # Renumbering invalidates the selection; otherwise it stays.
    assert T.maintain_selection(g) == (None if result["nodes_remapped"] else [0, 1])


def test_vacuum_leaves_objects_sharing_the_graph_alone():
    g = loaded()
    T.maintain_select(g, [4, 5])
    T.maintain_delete_nodes(g, [0])
    h = g.lock_schema()  # shares the graph and the selection with g
    assert g.vacuum()["nodes_remapped"] == 8
    assert T.maintain_selection(g) is None
    assert info(g)["node_tombstones"] == 0
    # h keeps the old numbering together with the selection made in it.
    assert T.maintain_selection(h) == [4, 5]
    assert info(h)["node_tombstones"] == 1
    assert [n["id"] for n in T.maintain_nodes(h, "Person")] == [2, 3, 4, 5, 6]


# ---- columnar mode and spilling ------------------------------------------------------------

def test_columnar_round_trip_keeps_every_property():
    g = in_records(loaded())
    expected = snapshot(g)
    assert g.is_columnar is False
    g.enable_columnar()
    assert g.is_columnar is True
    d = info(g)
    assert d["columnar_heap_bytes"] > 0 and d["columnar_is_mapped"] is False
    assert (d["columnar_total_rows"], d["columnar_live_rows"]) == (9, 9)
    assert snapshot(g) == expected
    g.disable_columnar()
    assert g.is_columnar is False
    assert (info(g)["columnar_heap_bytes"], info(g)["columnar_total_rows"]) == (0, 0)
    assert snapshot(g) == expected


def test_columnar_keeps_the_kind_of_every_number():
    # After a float arrives, the type's metadata says float; the integers
    # must still come back as integers and stay findable through an index.
    g = T.maintain_new_graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(pd.DataFrame({"pid": [1, 2], "age": [30, 2**53 + 1]}), "Person", "pid")
        g.add_nodes(pd.DataFrame({"pid": [3], "age": [2.5]}), "Person", "pid")
    g.create_index("Person", "age")
    for switch in (g.enable_columnar, g.disable_columnar):
        switch()
        ages = {n["id"]: n["age"] for n in T.maintain_nodes(g, "Person")}
        assert [(ages[i], type(ages[i])) for i in (1, 2, 3)] == [
            (30, int), (2**53 + 1, int), (2.5, float)]
        assert T.maintain_lookup(g, "Person", "age", 30) is not None


@pytest.mark.parametrize("use_spill_dir", [True, False], ids=["spill-dir", "temp-dir"])
def test_memory_limit_spills_and_unspill_brings_back(tmp_path, use_spill_dir):
    g = loaded()
    expected = snapshot(g)
    g.set_memory_limit(1, str(tmp_path) if use_spill_dir else None)
    assert info(g)["memory_limit"] == 1
    g.enable_columnar()
    d = info(g)
    assert d["columnar_is_mapped"] is True
    assert snapshot(g) == expected
    if use_spill_dir:
        assert any(p.startswith("ombrix_spill_") for p in os.listdir(tmp_path))

    g.unspill()
    d = info(g)
    assert (d["columnar_is_mapped"], g.is_columnar, d["memory_limit"]) == (False, True, 1)
    assert d["columnar_heap_bytes"] > 0
    assert snapshot(g) == expected


def test_memory_limit_waits_for_the_next_columnar_build():
    g = loaded()
    g.enable_columnar()
    g.set_memory_limit(1)
    assert info(g)["columnar_is_mapped"] is False
    g.set_memory_limit(None)
    assert info(g)["memory_limit"] is None


def test_unspill_without_column_stores_does_nothing():
    g = in_records(loaded())
    g.set_memory_limit(1)
    assert g.unspill() is None
    assert g.is_columnar is False
    assert info(g)["columnar_heap_bytes"] == 0


@pytest.mark.parametrize("deleted,result,rows_before", [
    ([], {"nodes_remapped": 0, "tombstones_removed": 0, "columnar_rebuilt": True}, (9, 9)),
    # Only the last city goes: no tombstone, but its store row is dead.
    ([8], {"nodes_remapped": 0, "tombstones_removed": 0, "columnar_rebuilt": True}, (9, 8)),
    ([0], {"nodes_remapped": 8, "tombstones_removed": 1, "columnar_rebuilt": True}, (9, 8)),
])
def test_vacuum_of_a_columnar_graph_rebuilds_the_stores(deleted, result, rows_before):
    g = loaded()
    g.set_memory_limit(1)
    g.enable_columnar()
    T.maintain_delete_nodes(g, deleted)
    expected = snapshot(g)
    d = info(g)
    assert (d["columnar_total_rows"], d["columnar_live_rows"]) == rows_before
    assert g.vacuum() == result
    d = info(g)
    assert g.is_columnar is True
    live = 9 - len(deleted)
    assert (d["columnar_total_rows"], d["columnar_live_rows"]) == (live, live)
    if deleted:
        # The memory limit is suspended for the rebuild.
        assert d["columnar_is_mapped"] is False
    assert d["memory_limit"] == 1
    assert snapshot(g) == expected


def test_enable_disk_mode_switches_once():
    g = loaded()
    before = info(g)
    assert g.enable_disk_mode() is None
    assert g.is_columnar is True
    assert info(g)["node_count"] == before["node_count"] == 9
    with pytest.raises(RuntimeError, match="^Already in disk mode$"):
        g.enable_disk_mode()


def test_enable_disk_mode_without_a_temporary_directory(monkeypatch, tmp_path):
    g = loaded()
    before = snapshot(g)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(RuntimeError) as exc:
        g.enable_disk_mode()
    # The operating system's text, not the engine's "File I/O error: " form.
    assert str(exc.value) == "Failed to create DiskGraph: No such file or directory (os error 2)"
    assert snapshot(g) == before
    monkeypatch.undo()
    g.enable_disk_mode()
    assert snapshot(g) == before


# ---- settings -----------------------------------------------------------------------------

THRESHOLD_MESSAGE = "threshold must be between 0.0 and 1.0, or None to disable"


@pytest.mark.parametrize("threshold", [0.0, 1.0, 1, 0.3, None, True])
def test_set_auto_vacuum_accepts(threshold):
    g = loaded()
    v = T.maintain_version(g)
    assert g.set_auto_vacuum(threshold) is None
    assert T.maintain_version(g) == v + 1


@pytest.mark.parametrize("threshold,exc,message", [
    (1.5, ValueError, THRESHOLD_MESSAGE),
    (-0.1, ValueError, THRESHOLD_MESSAGE),
    (math.nan, ValueError, THRESHOLD_MESSAGE),
    (math.inf, ValueError, THRESHOLD_MESSAGE),
    ("0.5", TypeError, "argument 'threshold': must be real number, not str"),
])
def test_set_auto_vacuum_refuses(threshold, exc, message):
    g = loaded()
    v = T.maintain_version(g)
    with pytest.raises(exc) as e:
        g.set_auto_vacuum(threshold)
    assert str(e.value) == message
    assert T.maintain_version(g) == v


def test_set_auto_vacuum_requires_its_argument():
    with pytest.raises(TypeError):
        ombrix.KnowledgeGraph().set_auto_vacuum()


@pytest.mark.parametrize("args,exc,fragment", [
    ((-1,), OverflowError, "limit_bytes"),
    ((2**64,), OverflowError, "limit_bytes"),
    (("10",), TypeError, "argument 'limit_bytes'"),
    ((10, 5), TypeError, "argument 'spill_dir'"),
])
def test_set_memory_limit_argument_errors(args, exc, fragment):
    g = ombrix.KnowledgeGraph()
    with pytest.raises(exc, match=fragment):
        g.set_memory_limit(*args)
    assert g.graph_info()["memory_limit"] is None


@pytest.mark.parametrize("node_type,parent_type,message", [
    ("Missing", "Other", "Invalid argument: Node type 'Missing' not found"),
    ("Missing", "City", "Invalid argument: Node type 'Missing' not found"),
    ("Person", "person", "Invalid argument: Parent type 'person' not found"),
])
def test_set_parent_type_needs_known_types(node_type, parent_type, message):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(PEOPLE, "Person", "pid", "name")
    g.add_nodes(CITIES, "City", "cid", "name")
    with pytest.raises(ombrix.ArgumentError) as e:
        g.set_parent_type(node_type, parent_type)
    assert str(e.value) == message


@pytest.mark.parametrize("node_type,parent_type", [("Person", "City"), ("Person", "Person")])
def test_set_parent_type_accepts_known_types(node_type, parent_type):
    g = loaded()
    v = T.maintain_version(g)
    assert g.set_parent_type(node_type, parent_type) is None
    assert T.maintain_version(g) == v + 1


@pytest.mark.parametrize("node_types", [None, [], ["NoSuchType"], ["City", "Person", "City"]])
def test_build_id_indices_accepts(node_types):
    g = loaded()
    expected = snapshot(g)
    assert g.build_id_indices(node_types) is None
    assert snapshot(g) == expected


@pytest.mark.parametrize("node_types,message", [
    ("Person", "argument 'node_types': 'str' object is not an instance of 'list'"),
    (["Person", 3], "argument 'node_types': 'int' object is not an instance of 'str'"),
])
def test_build_id_indices_refuses(node_types, message):
    with pytest.raises(TypeError) as e:
        loaded().build_id_indices(node_types)
    assert str(e.value) == message


# Which methods count as a change of the graph (the version a transaction
# compares) and which only rebuild or read.
@pytest.mark.parametrize("call,bumps", [
    (lambda g: g.vacuum(), 1),
    (lambda g: g.set_memory_limit(5), 1),
    (lambda g: g.set_parent_type("City", "Person"), 1),
    (lambda g: g.read_only(True), 1),
    (lambda g: g.read_only(), 0),
    (lambda g: g.reindex(), 0),
    (lambda g: g.build_id_indices(), 0),
    (lambda g: g.enable_columnar(), 0),
    (lambda g: g.unspill(), 0),
    (lambda g: g.graph_info(), 0),
])
def test_version_counting(call, bumps):
    g = loaded()
    v = T.maintain_version(g)
    call(g)
    assert T.maintain_version(g) == v + bumps


def test_reindex_keeps_indexes_answering():
    g = loaded()
    g.create_index("Person", "city")
    g.create_range_index("Person", "age")
    g.reindex()
    assert T.maintain_lookup(g, "Person", "city", "Rome") == [2, 5]
    assert T.maintain_range(g, "Person", "age", 40, None) == [2, 4, 5]


def test_property_docstrings():
    cls = ombrix.KnowledgeGraph
    assert cls.is_columnar.__doc__ == "Returns True if any nodes use columnar property storage."
    assert cls.schema_locked.__doc__ == "Whether the schema is currently locked."
    assert cls.set_memory_limit.__text_signature__ == "($self, limit_bytes, spill_dir=None)"
    assert cls.build_id_indices.__text_signature__ == "($self, node_types=None)"
