"""Disk graph directories: save() of a disk graph, ombrix.load of a directory.

A child process builds and saves the graphs; the test loads them back and
compares with the pandas frames they were built from. The files are read
independently with struct and zstandard, damaged on purpose, and saves are
killed half-way.
"""

import collections
import hashlib
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest
import zstandard

import ombrix
from older_saves import connection_records, dir_before_checksums, with_record_file

ODD_TYPE = "../../esc ape/x"


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def run_child(script, *args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done


def tree_digest(root):
    out = {}
    for base, dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(base, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


# ---- the graph every test starts from ----------------------------------------------------------

FILL = """
import pandas as pd
ODD = %r
people = pd.DataFrame({
    "id": [1, 2, 3, 4],
    "name": ["Ann", "Bob", None, "Dag"],
    "age": [31, None, 45, 28],
    "score": [1.5, float("nan"), -2.25, 0.0],
    "active": [True, False, None, True],
    "born": pd.to_datetime(["1990-01-02", None, "1980-05-06", "1999-12-31"]),
    "mixed": [1, "two", 3.5, None],
    "bio": ["b1", "b2", "b3", "b4"],
})
odd = pd.DataFrame({"id": ["x", "y"], "v": ["p", "q"]})
knows = pd.DataFrame({"s": [1, 2, 3, 1], "t": [2, 3, 4, 4], "w": [5, 6, None, 8], "tag": ["a", None, "c", "d"]})
links = pd.DataFrame({"s": [1, 4], "t": ["x", "y"]})

def fill(g):
    g.add_nodes(people, "Person", "id", node_title_field="name")
    g.add_nodes(odd, ODD, "id")
    # A column of two kinds: Person keeps a column file of its own.
    g.cypher("MATCH (p:Person {id: 1}) SET p.kinds = 1")
    g.cypher("MATCH (p:Person {id: 2}) SET p.kinds = 'two'")
    g.add_connections(knows, "KNOWS", "Person", "s", "Person", "t", columns=["w", "tag"])
    g.add_connections(links, "LINKS", "Person", "s", ODD, "t")
    g.set_embeddings("Person", "bio", {1: [1.0, 0.0, 0.5], 2: [0.0, 1.0, 0.25]})
    g.set_timeseries("Person", resolution="month", channels=["oil"])
    g.set_time_index(1, ["2020-01", "2020-02"])
    g.add_ts_channel(1, "oil", [1.5, 2.5])
    return g
""" % ODD_TYPE

BUILD = FILL + """
import sys, ombrix
own, other, switched = sys.argv[1:4]
g = fill(ombrix.KnowledgeGraph(storage="disk", path=own))
g.save(own)
g.save(other)
m = fill(ombrix.KnowledgeGraph())
m.enable_disk_mode()
m.save(switched)
"""


def memory_oracle():
    scope = {}
    exec(FILL, scope)
    return scope["fill"](ombrix.KnowledgeGraph())


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    root = tmp_path_factory.mktemp("saved")
    own, other, switched = root / "own", root / "other", root / "switched"
    run_child(BUILD, own, other, switched)
    return root, [own, other, switched]


def people_frame(g):
    df = g.select("Person").to_df().sort_values("id").reset_index(drop=True)
    return df


def connection_rows(g, where=""):
    rows = g.cypher("MATCH (a)-[k]->(b) " + where + " RETURN a.id AS s, type(k) AS t, b.id AS d, k.w AS w, k.tag AS tag").to_list()
    return sorted((str(r["s"]), r["t"], str(r["d"]), r["w"], r["tag"]) for r in rows)


EXPECTED_CONNECTIONS = sorted([
    ("1", "KNOWS", "2", 5, "a"), ("2", "KNOWS", "3", 6, None), ("3", "KNOWS", "4", None, "c"),
    ("1", "KNOWS", "4", 8, "d"), ("1", "LINKS", "x", None, None), ("4", "LINKS", "y", None, None),
])


def frame_of(g, node_type):
    return g.select(node_type).to_df().sort_values("id").reset_index(drop=True)


@pytest.mark.parametrize("which", [0, 1, 2], ids=["own", "other", "switched"])
def test_round_trip_equals_the_memory_graph(saved, which):
    root, dirs = saved
    g = ombrix.load(str(dirs[which]))
    oracle = memory_oracle()
    for t in ["Person", ODD_TYPE]:
        pd.testing.assert_frame_equal(frame_of(g, t), frame_of(oracle, t), check_dtype=False)
    assert list(frame_of(g, "Person").columns).count("title") == 1
    assert connection_rows(g) == connection_rows(oracle) == EXPECTED_CONNECTIONS
    assert g.list_embeddings() == oracle.list_embeddings()
    assert g.timeseries(1, "oil") == oracle.timeseries(1, "oil")
    # Nothing landed outside the targets.
    assert sorted(p.name for p in root.iterdir()) == ["other", "own", "switched"]


def test_persistent_index_answers_after_a_load(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "w"))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "city": ["Oslo", "Bergen", "Oslo"]}), "P", "id")
    # On disk the index is a file set of the graph, not an equality index.
    assert g.create_index("P", "city")["persistent"] is True
    g.save(str(tmp_path / "s"))
    assert (tmp_path / "s" / "seg_000" / "property_index_P_city_meta.bin").exists()
    h = ombrix.load(str(tmp_path / "s"))
    assert h.list_indexes() == []
    assert sorted(r["p.id"] for r in h.cypher("MATCH (p:P {city: 'Oslo'}) RETURN p.id").to_list()) == [1, 3]
    assert sorted(h.select("P").where({"city": "Oslo"}).ids()) == [1, 3]


def test_saved_files_read_independently(saved):
    _, dirs = saved
    d = dirs[1]
    with open(d / "disk_graph_meta.json") as f:
        meta = json.load(f)
    assert list(meta) == ["node_count", "node_slots_len", "edge_count", "next_edge_idx", "out_offsets_len",
                          "out_edges_len", "in_offsets_len", "in_edges_len", "edge_endpoints_len", "free_node_slots",
                          "free_edge_slots", "csr_sorted_by_type", "has_tombstones", "edge_properties_format",
                          "edge_properties_meta", "csr_layout_version", "sealed_nodes_bound"]
    assert meta["node_count"] == 6 and meta["edge_count"] == 6 and meta["sealed_nodes_bound"] == 6
    with open(d / "seg_manifest.json") as f:
        manifest = json.load(f)
    assert len(manifest["segments"]) == 1
    assert manifest["segments"][0]["node_id_hi"] == 6
    assert sorted(manifest["segments"][0]["conn_types"]) == sorted([fnv1a("KNOWS"), fnv1a("LINKS")])
    with open(d / "metadata.json") as f:
        md = json.load(f)
    assert "type_connectivity" not in md
    assert md["node_type_metadata"] == {} and md["connection_type_metadata"] == {}

    slots = np.fromfile(d / "seg_000" / "node_slots.bin", dtype=[("t", "<u8"), ("row", "<u4"), ("flags", "<u4")])
    by_type = {}
    for i, s in enumerate(slots):
        if s["flags"] & 1:
            by_type.setdefault(int(s["t"]), []).append(i)

    raw = (d / "type_indices.bin").read_bytes()
    magic, version, n, total, data = struct.unpack_from("<8sIIQQ", raw, 0)
    assert (magic, version, data, len(raw)) == (b"OBQTIDXR", 1, 32 + 24 * n, 32 + 24 * n + 4 * total)
    keys, lists = [], {}
    for i in range(n):
        key, off, length = struct.unpack_from("<QQQ", raw, 32 + 24 * i)
        keys.append(key)
        lists[key] = sorted(struct.unpack_from("<%dI" % (length // 4), raw, off))
    assert keys == sorted(keys)
    assert lists == {k: sorted(v) for k, v in by_type.items()}

    raw = (d / "id_indices.bin").read_bytes()
    magic, version, n, dir_off, data = struct.unpack_from("<8sIIQQ", raw, 0)
    assert (magic, version, dir_off, data) == (b"OBQIIDXR", 1, 32, 32 + 48 * n)
    ids = {}
    keys = []
    for i in range(n):
        key, form, count, off, length, _ = struct.unpack_from("<QB7xQQQQ", raw, 32 + 48 * i)
        keys.append(key)
        region = raw[off:off + length]
        if form == 0:
            got = struct.unpack_from("<%dI" % (2 * count), region)
            ids[key] = dict(zip(got[:count], got[count:]))
            assert list(got[:count]) == sorted(got[:count])
        else:
            (c,) = struct.unpack_from("<Q", region)
            at, m = 8, {}
            for _ in range(c):
                (tag,) = struct.unpack_from("<I", region, at)
                assert tag == 3  # String
                (ln,) = struct.unpack_from("<Q", region, at + 4)
                text = region[at + 12:at + 12 + ln].decode()
                (node,) = struct.unpack_from("<I", region, at + 12 + ln)
                m[text] = node
                at += 16 + ln
            ids[key] = m
    assert keys == sorted(keys)
    assert sorted(ids[fnv1a("Person")]) == [1, 2, 3, 4]
    assert sorted(ids[fnv1a(ODD_TYPE)]) == ["x", "y"]
    assert sorted(ids[fnv1a("Person")].values()) == by_type[fnv1a("Person")]

    dctx = zstandard.ZstdDecompressor()
    starts = {}
    for base, _, files in os.walk(d):
        for f in files:
            if f.endswith(".zst"):
                with open(os.path.join(base, f), "rb") as fh:
                    starts[os.path.relpath(os.path.join(base, f), d)] = dctx.decompressobj().decompress(fh.read())
    (count,) = struct.unpack_from("<Q", starts["interner.bin.zst"])
    assert count >= 4 and b"KNOWS" in starts["interner.bin.zst"]
    assert starts["node_type_metadata.bin.zst"][:8] == b"OBQNTM1\0"
    assert starts["embeddings.bin.zst"].find(b"bio_emb") > 0
    cols = [k for k in starts if k.startswith("columns" + os.sep)]
    assert cols == [os.path.join("columns", "Person", "columns.zst")]
    assert starts[cols[0]][:8] == b"OBQCOLv1"

    # The other type lives in the columnar segment: regions of columns.bin
    # named by columns_meta.json.
    with open(d / "seg_000" / "columns_meta.json") as f:
        metas = json.load(f)
    blob = (d / "seg_000" / "columns.bin").read_bytes()
    assert [m["type_name"] for m in metas] == [ODD_TYPE]
    (m,) = metas
    assert list(m) == ["type_name", "row_count", "id_is_string", "id_data", "id_nulls", "id_str_data", "id_str_offsets",
                       "title_data", "title_offsets", "title_nulls", "col_map", "fixed_cols", "str_cols",
                       "overflow_offsets", "overflow_data", "has_overflow"]

    def texts(data, offsets, nulls):
        ends = struct.unpack_from("<%dQ" % m["row_count"], blob, offsets["offset"])
        flags = blob[nulls["offset"]:nulls["offset"] + nulls["len"]]
        raw = blob[data["offset"]:data["offset"] + data["len"]]
        assert offsets["len"] == 8 * m["row_count"] and len(flags) == m["row_count"]
        return [None if f else raw[a:b].decode() for a, b, f in zip((0,) + ends, ends, flags)]

    assert m["row_count"] == 2 and m["id_is_string"]
    assert texts(m["id_str_data"], m["id_str_offsets"], m["id_nulls"]) == ["x", "y"]
    assert texts(m["title_data"], m["title_offsets"], m["title_nulls"]) == ["x", "y"]
    (entry,) = m["col_map"]
    assert (entry["key_u64"], entry["col_type_str"]) == (fnv1a("v"), "string")
    c = m["str_cols"][entry["idx"]]
    assert texts(c["data"], c["offsets"], c["nulls"]) == ["p", "q"]
    assert max(r["offset"] + r["len"] for r in (c["data"], c["offsets"], c["nulls"])) == len(blob)


# ---- a saved directory is only read -------------------------------------------------------------


def test_changed_and_released_leaves_files_identical(saved, tmp_path):
    _, dirs = saved
    before = tree_digest(dirs[0])
    g = ombrix.load(str(dirs[0]))
    g.add_nodes(pd.DataFrame({"id": [10, 11], "name": ["K", "L"]}), "Person", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [10, 1], "t": [11, 10]}), "KNOWS", "Person", "s", "Person", "t")
    g.cypher("MATCH (p:Person {name: 'Ann'}) SET p.age = 99")
    g.cypher("MATCH (p:Person {name: 'Dag'}) DETACH DELETE p")
    g.compact()
    assert g.cypher("MATCH (p:Person) RETURN count(p) AS n").to_list()[0]["n"] == 5
    del g
    assert tree_digest(dirs[0]) == before


ADD_AND_SAVE = """
import sys, pandas as pd, ombrix
g = ombrix.load(sys.argv[1])
g.add_nodes(pd.DataFrame({"id": [60], "name": ["Other"]}), "Person", "id", node_title_field="name")
g.save(sys.argv[1])
"""


def test_reader_keeps_its_state_while_another_saves(tmp_path):
    target = tmp_path / "shared"
    run_child(BUILD, target, tmp_path / "b", tmp_path / "c")
    reader = ombrix.load(str(target))
    writer = ombrix.load(str(target))
    writer.add_nodes(pd.DataFrame({"id": [50], "name": ["New"]}), "Person", "id", node_title_field="name")
    writer.cypher("MATCH (p:Person {name: 'Ann'}) SET p.age = 1")
    writer.save(str(target))
    run_child(ADD_AND_SAVE, target)  # another process saves over it too
    oracle = memory_oracle()
    pd.testing.assert_frame_equal(frame_of(reader, "Person"), frame_of(oracle, "Person"), check_dtype=False)
    assert connection_rows(reader) == EXPECTED_CONNECTIONS
    assert sorted(frame_of(writer, "Person")["id"]) == [1, 2, 3, 4, 50]
    assert frame_of(writer, "Person")["age"].tolist()[0] == 1
    after = ombrix.load(str(target))
    assert sorted(frame_of(after, "Person")["id"]) == [1, 2, 3, 4, 50, 60]
    assert connection_rows(after) == EXPECTED_CONNECTIONS


def test_save_in_place_keeps_edits_and_removes_leftovers(saved, tmp_path):
    target = tmp_path / "g"
    run_child(BUILD, target, tmp_path / "b", tmp_path / "c")
    leftover = tmp_path / ".g.save-ABCDEF"
    leftover.mkdir()
    (leftover / "junk").write_text("x")
    g = ombrix.load(str(target))
    g.cypher("MATCH (p:Person {name: 'Bob'}) SET p.age = 77")
    g.add_nodes(pd.DataFrame({"id": [9], "name": ["Ida"]}), "Person", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [9], "t": [1], "w": [3]}), "KNOWS", "Person", "s", "Person", "t",
                      columns=["w"])
    g.save(str(target))
    assert not leftover.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b", "c", "g"]
    h = ombrix.load(str(target))
    df = people_frame(h)
    assert df.loc[df["id"] == 2, "age"].item() == 77
    assert df.loc[df["id"] == 9, "title"].item() == "Ida"
    assert ("9", "KNOWS", "1", 3, None) in connection_rows(h)
    assert len(connection_rows(h)) == 7


@pytest.mark.parametrize("setup, message", [
    (lambda p: (p / "keep.txt").write_text("mine"), "is not empty and holds no disk graph"),
    (lambda p: None, "exists and is not a directory"),
], ids=["foreign-directory", "file"])
def test_save_refuses_a_foreign_target(tmp_path, setup, message):
    target = tmp_path / "t"
    if message.startswith("exists"):
        target.write_text("a file")
    else:
        target.mkdir()
        setup(target)
    before = tree_digest(tmp_path)
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "work"))
    g.add_nodes(pd.DataFrame({"id": [1]}), "P", "id")
    with pytest.raises(OSError, match=message):
        g.save(str(target))
    assert {k: v for k, v in tree_digest(tmp_path).items() if not k.startswith("work")} == before


def user_files(d):
    """What a user keeps in a directory: a note and a folder with a photo."""
    (d / "important.txt").write_text("keep me")
    (d / "photos").mkdir()
    (d / "photos" / "a.jpg").write_bytes(b"\xff\xd8 not really")


def assert_user_files_kept(d):
    assert (d / "important.txt").read_text() == "keep me"
    assert (d / "photos" / "a.jpg").read_bytes() == b"\xff\xd8 not really"


def test_a_disk_graph_refuses_to_be_made_in_a_directory_of_other_files(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    user_files(d)
    with pytest.raises(ombrix.FileFormatError, match=r"is not empty and holds no disk graph; choose another directory"):
        ombrix.KnowledgeGraph(storage="disk", path=str(d))
    assert sorted(p.name for p in d.iterdir()) == ["important.txt", "photos"]
    assert_user_files_kept(d)


def made_in_place(d):
    """A graph made in `d` (empty), saved there; the user's files come later."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(d))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "v": [10, 20]}), "A", "id")
    user_files(d)
    return g


def loaded_from_its_directory(d):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(d.parent / "work"))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "v": [10, 20]}), "A", "id")
    g.save(str(d))
    user_files(d)
    return ombrix.load(str(d))


@pytest.mark.parametrize("make", [made_in_place, loaded_from_its_directory], ids=lambda f: f.__name__)
def test_a_save_onto_the_graphs_own_directory_keeps_the_users_files(tmp_path, make):
    d = tmp_path / "d"
    d.mkdir()
    g = make(d)
    g.save(str(d))
    assert_user_files_kept(d)
    g.add_nodes(pd.DataFrame({"id": [3], "v": [30]}), "A", "id")
    g.save(str(d))  # a save that appends a segment, or a second full one
    g.cypher("MATCH (n:A {id: 1}) DETACH DELETE n")
    g.save(str(d))  # a full save
    assert_user_files_kept(d)
    back = ombrix.load(str(d))
    assert back.cypher("MATCH (n:A) RETURN n.id AS id, n.v AS v ORDER BY id").to_list() == [
        {"id": 2, "v": 20}, {"id": 3, "v": 30}]
    (d / "important.txt").write_text("changed by the user")  # not the graph's: no checksum covers it
    assert len(ombrix.load(str(d)).cypher("MATCH (n:A) RETURN n").to_list()) == 2


# ---- damaged directories --------------------------------------------------------------------------


def edit_meta(d, change):
    p = d / "disk_graph_meta.json"
    meta = json.loads(p.read_text())
    change(meta)
    p.write_text(json.dumps(meta, indent=2))


@pytest.fixture
def copy_of(saved, tmp_path):
    """A copy of the saved directory without its checksum list, as written
    before the list was kept: the damage below reaches the readers' own
    checks, which guard such directories (tests/test_disk_integrity.py
    covers the list). `listed` keeps the list."""
    import shutil

    def make(listed=False, name="copy"):
        d = tmp_path / name
        shutil.copytree(saved[1][1], d)
        if not listed:
            dir_before_checksums(d)
        return d
    return make


@pytest.mark.parametrize("damage, message", [
    (lambda d: (d / "disk_graph_meta.json").unlink(), re.escape("Directory does not contain a valid disk graph (missing disk_graph_meta.json)")),
    (lambda d: edit_meta(d, lambda m: m.pop("node_slots_len")), r"missing field `node_slots_len` at line \d+ column \d+"),
    (lambda d: (edit_meta(d, lambda m: None), __import__("shutil").rmtree(d / "seg_000")),
     r"csr_layout_version=2 but no seg_NNN/ directory found under "),
    (lambda d: edit_meta(d, lambda m: m.update(node_slots_len=m["node_slots_len"] + 5)),
     r"File too small: \d+ bytes for \d+ elements of size 16"),
    (lambda d: (d / "embeddings.bin.zst").write_bytes(b"\x28\xb5\x2f\xfd garbage"), "embeddings.bin.zst"),
    (lambda d: (d / "timeseries.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(b"\x05" + b"\0" * 7)),
     "timeseries.bin.zst"),
    (lambda d: (d / "overflow_edges.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(b"\0" * 8)),
     "overflow_edges.bin.zst"),
    # Without the names every type would be unreadable: not an empty graph.
    (lambda d: (d / "interner.bin.zst").unlink(), "interner.bin.zst: missing, the names of the graph cannot be read"),
    (lambda d: patch(d / "type_indices.bin", 12, struct.pack("<I", 1000)), "type_indices.bin truncated at directory"),
], ids=["no-meta", "missing-field", "no-segments", "too-small", "embeddings", "timeseries", "overflow", "no-names",
        "node-lists"])
def test_damaged_directory_fails_with_its_message(copy_of, damage, message):
    d = copy_of()
    damage(d)
    with pytest.raises(IOError, match=message):
        ombrix.load(str(d))


META_KEYS = ["node_count", "node_slots_len", "edge_count", "next_edge_idx", "out_offsets_len", "out_edges_len",
             "in_offsets_len", "in_edges_len", "edge_endpoints_len", "free_node_slots", "free_edge_slots",
             "csr_sorted_by_type", "has_tombstones", "edge_properties_format", "edge_properties_meta",
             "csr_layout_version", "sealed_nodes_bound"]


def meta_text(d, change):
    """disk_graph_meta.json as `change` rewrites its parsed members."""
    p = d / "disk_graph_meta.json"
    p.write_text(change(json.loads(p.read_text())))


def as_members(m, extra=""):
    return "{" + ",".join("%s:%s" % (json.dumps(k), json.dumps(v)) for k, v in m.items()) + extra + "}"


@pytest.mark.parametrize("change", [
    lambda m: json.dumps([m[k] for k in META_KEYS]),
    lambda m: json.dumps([m[k] for k in META_KEYS[:16]]),
    lambda m: json.dumps(dict(m, edge_properties_meta=[m["edge_properties_meta"]["offsets_len"],
                                                      m["edge_properties_meta"]["heap_len"]])),
    lambda m: json.dumps(dict(m, future={"nested": [1, {"x": None}]}, edge_properties_meta=dict(
        m["edge_properties_meta"], more=[1]))),
    lambda m: as_members(m, ',"unknown":1,"unknown":2'),
], ids=["array", "array-without-the-last", "props-meta-array", "unknown-keys", "unknown-key-twice"])
def test_meta_document_forms_that_load(copy_of, change):
    """The meta document reads as a record: its values in key order, its
    nested file sizes as a pair, unknown keys (even repeated) skipped."""
    d = copy_of()
    meta_text(d, change)
    g = ombrix.load(str(d))
    assert connection_rows(g) == EXPECTED_CONNECTIONS


@pytest.mark.parametrize("change, message", [
    (lambda m: json.dumps([m[k] for k in META_KEYS[:10]]),
     "invalid length 10, expected struct DiskGraphMeta with 17 elements"),
    (lambda m: json.dumps([m[k] for k in META_KEYS] + [0]),
     "invalid length 18, expected struct DiskGraphMeta with 17 elements"),
    (lambda m: json.dumps(dict(m, edge_properties_meta=[m["edge_properties_meta"]["offsets_len"]])),
     "invalid length 1, expected struct EdgePropertyStoreMeta with 2 elements"),
    (lambda m: json.dumps(dict(m, edge_properties_meta=[1, 2, 3])),
     "invalid length 3, expected struct EdgePropertyStoreMeta with 2 elements"),
    (lambda m: json.dumps(dict(m, edge_properties_meta={"offsets_len": 1})), "missing field `heap_len`"),
    (lambda m: json.dumps(m).replace('"heap_len": ', '"heap_len": 0, "heap_len": '), "duplicate field `heap_len`"),
    (lambda m: json.dumps(dict(m, edge_properties_meta=5)), "expected struct EdgePropertyStoreMeta"),
    (lambda m: as_members(m, ',"node_count":%d' % m["node_count"]), "duplicate field `node_count`"),
    (lambda m: json.dumps(dict(m, next_edge_idx=2 ** 32)), "expected u32"),
    (lambda m: json.dumps(dict(m, csr_layout_version=256)), "expected u8"),
    (lambda m: "5", "expected struct DiskGraphMeta"),
], ids=["array-short", "array-long", "props-meta-short", "props-meta-long", "props-meta-missing",
        "props-meta-duplicate", "props-meta-type", "duplicate", "u32-range", "u8-range", "not-a-record"])
def test_meta_document_refused_with_the_reader_text(copy_of, change, message):
    d = copy_of()
    meta_text(d, change)
    with pytest.raises(IOError, match=re.escape(message)):
        ombrix.load(str(d))


def recompress(path, change):
    raw = zstandard.ZstdDecompressor().decompressobj().decompress(path.read_bytes())
    path.write_bytes(zstandard.ZstdCompressor().compress(change(raw)))


@pytest.mark.parametrize("raw", [b"\0" * 16, b"\0" * 16 + b"trailing"], ids=["empty", "trailing"])
def test_overflow_record_of_two_empty_maps_loads(copy_of, raw):
    d = copy_of()
    (d / "overflow_edges.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(raw))
    assert connection_rows(ombrix.load(str(d))) == EXPECTED_CONNECTIONS


# The embeddings record of the common graph ends with its metric: the option
# byte 0, no metric stored (listed as the default, cosine).
@pytest.mark.parametrize("tail, metric", [
    (b"\x00", "cosine"),
    (b"\x01" + struct.pack("<Q", 9) + b"euclidean", "euclidean"),
    (b"\x00trailing bytes", "cosine"),
], ids=["no-metric", "metric", "trailing"])
def test_embeddings_record_metric_option(copy_of, tail, metric):
    d = copy_of()
    recompress(d / "embeddings.bin.zst", lambda raw: raw[:-1] + tail if raw.endswith(b"\x00") else b"")
    got = ombrix.load(str(d)).list_embeddings()
    assert [(e["node_type"], e["text_column"], e["dimension"], e["count"], e["metric"]) for e in got] == [
        ("Person", "bio", 3, 2, metric)]


@pytest.mark.parametrize("file, change", [
    ("embeddings.bin.zst", lambda raw: raw[:-1] + b"\x02"),
    ("timeseries.bin.zst", lambda raw: raw.replace(b"2020-02-01", b"2020-02-30")),
    ("timeseries.bin.zst", lambda raw: raw.replace(b"2020-02-01", b"2020/02/01")),
], ids=["metric-tag-2", "february-30", "date-form"])
def test_damaged_sidecar_record_fails_whole(copy_of, file, change):
    d = copy_of()
    recompress(d / file, lambda raw: change(raw) if change(raw) != raw else b"")
    with pytest.raises(IOError, match=re.escape(file)):
        ombrix.load(str(d))


def patch(path, at, data):
    raw = bytearray(path.read_bytes())
    raw[at:at + len(data)] = data
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("damage, file", [
    (lambda s: patch(s / "out_edges.bin", 0, struct.pack("<II", 10 ** 6, 0)), "out_edges.bin"),
    (lambda s: patch(s / "in_edges.bin", 8, struct.pack("<II", 0, 999)), "in_edges.bin"),
    (lambda s: patch(with_record_file(s.parent) / "seg_000" / "edge_endpoints.bin", 16, struct.pack("<I", 77)),
     "edge_endpoints.bin"),
    # Two types: each record's type is its position among the segment's keys.
    (lambda s: patch(s / "edge_types.bin", 0, b"\x07"), "edge_types.bin"),
    (lambda s: patch(s / "edge_type_keys.bin", 0, struct.pack("<Q", 2)), "edge_type_keys.bin"),
    (lambda s: (s / "edge_types.bin").write_bytes(b"\x00"), "edge_types.bin"),
    # Slot 1 (Person 2, an end of two connections) flipped to dead, the
    # type lists (which the load checks against the slots) gone.
    (lambda s: (patch(s / "node_slots.bin", 16 + 12, struct.pack("<I", 0)), (s.parent / "type_indices.bin").unlink()),
     "node_slots.bin"),
], ids=["peer", "edge", "record-end", "type-position", "record-count", "type-file-short", "dead-slot"])
def test_damaged_connections_fail_the_load(copy_of, capfd, damage, file):
    """Without the checksum list the checks of the connection arrays are the
    only guard of their files: the load runs them, and damage fails it
    naming the directory and the file (no graph whose connections read as
    absent), the directory untouched."""
    d = copy_of()
    damage(d / "seg_000")
    before = tree_digest(d)
    with pytest.raises(IOError, match=re.escape(file)) as err:
        ombrix.load(str(d))
    assert str(d) in str(err.value)
    assert capfd.readouterr().err == ""
    assert tree_digest(d) == before


@pytest.mark.parametrize("entry", [0, 4], ids=["first", "last"])
def test_type_index_source_past_the_nodes_is_not_used(copy_of, entry):
    """A connection-type index naming a node past the slots is passed over:
    typed matches scan the connections and answer in full."""
    d = copy_of()
    patch(d / "seg_000" / "conn_type_index_sources.bin", 4 * entry, struct.pack("<I", 10 ** 6))
    g = ombrix.load(str(d))
    for t in ("KNOWS", "LINKS"):
        assert connection_rows(g, "WHERE type(k) = '%s'" % t) == [r for r in EXPECTED_CONNECTIONS if r[1] == t]
        rows = g.cypher("MATCH (a)-[k:%s]->(b) RETURN a.id AS s, b.id AS d" % t).to_list()
        assert len(rows) == sum(r[1] == t for r in EXPECTED_CONNECTIONS)
    assert connection_rows(g) == EXPECTED_CONNECTIONS
    g.save(str(d))
    assert connection_rows(ombrix.load(str(d))) == EXPECTED_CONNECTIONS


def test_peer_count_node_past_the_slots_is_not_used(copy_of):
    """A peer-count entry naming a node past the slots drops the counts:
    grouped counts come from the connections and lose no node."""
    d = copy_of()
    patch(d / "seg_000" / "peer_count_entries.bin", 0, struct.pack("<I", 10 ** 6))
    g = ombrix.load(str(d))
    for t in ("KNOWS", "LINKS"):
        rows = g.cypher("MATCH (a)-[:%s]->(b) RETURN b, count(*) AS n" % t).to_list()
        got = sorted((str(r["b"]["properties"]["id"]), r["n"]) for r in rows)
        want = sorted(collections.Counter(r[2] for r in EXPECTED_CONNECTIONS if r[1] == t).items())
        assert got == want


def test_only_compressed_edge_records_load_without_touching_the_directory(copy_of):
    d = copy_of()
    seg = d / "seg_000"
    raw = (with_record_file(d) / "seg_000" / "edge_endpoints.bin").read_bytes()
    (seg / "edge_endpoints.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(raw))
    (seg / "edge_endpoints.bin").unlink()
    before = tree_digest(d)
    g = ombrix.load(str(d))
    assert connection_rows(g) == EXPECTED_CONNECTIONS
    del g
    assert tree_digest(d) == before


# ---- older directory forms -------------------------------------------------------------------------

REQUIRED_META = ["node_count", "node_slots_len", "edge_count", "next_edge_idx", "out_offsets_len", "out_edges_len",
                 "in_offsets_len", "in_edges_len", "edge_endpoints_len", "free_node_slots", "free_edge_slots"]


def older_edge_properties(seg):
    """The single-file edge property map of older directories for the KNOWS
    rows of FILL: u64 count, per edge u32 index, u64 count of properties,
    each a u64-prefixed name and a value (u32 variant, then its payload)."""
    records = connection_records(seg)
    props = {(1, 2): (5, "a"), (2, 3): (6, None), (3, 4): (None, "c"), (1, 4): (8, "d")}
    entries = []
    for e, r in enumerate(records):
        if int(r["connection_type"]) != fnv1a("KNOWS"):
            continue
        w, tag = props[(int(r["source"]) + 1, int(r["target"]) + 1)]  # Person id i sits in slot i - 1
        pairs = []
        if w is not None:
            pairs.append(struct.pack("<Q", 1) + b"w" + struct.pack("<Iq", 1, w))
        if tag is not None:
            pairs.append(struct.pack("<Q", 3) + b"tag" + struct.pack("<IQ", 3, len(tag)) + tag.encode())
        entries.append(struct.pack("<IQ", e, len(pairs)) + b"".join(pairs))
    return zstandard.ZstdCompressor().compress(struct.pack("<Q", len(entries)) + b"".join(entries))


@pytest.mark.parametrize("with_properties", [True, False], ids=["older-properties", "no-properties"])
def test_flat_layout_with_only_the_required_meta_keys(copy_of, with_properties):
    """Arrays at the top of the directory and a meta document of the eleven
    required keys: the flat layout, connection properties from the older
    single file (none without it)."""
    d = with_record_file(copy_of())
    seg = d / "seg_000"
    if with_properties:
        (d / "edge_properties.bin.zst").write_bytes(older_edge_properties(seg))
    for f in seg.iterdir():
        if not f.name.startswith("edge_prop"):
            f.rename(d / f.name)
    __import__("shutil").rmtree(seg)
    edit_meta(d, lambda m: [m.pop(k) for k in list(m) if k not in REQUIRED_META])
    g = ombrix.load(str(d))
    want = EXPECTED_CONNECTIONS if with_properties else [r[:3] + (None, None) for r in EXPECTED_CONNECTIONS]
    assert connection_rows(g) == want
    pd.testing.assert_frame_equal(people_frame(g), people_frame(memory_oracle()), check_dtype=False)
    # Saved again it is a directory of segments, equal to what was loaded.
    g.save(str(d))
    assert json.loads((d / "disk_graph_meta.json").read_text())["csr_layout_version"] == 2
    assert connection_rows(ombrix.load(str(d))) == want


@pytest.mark.parametrize("props_meta, heap_file, rows", [
    # Format 1 with no offsets recorded and no offsets file: the older file.
    ({"offsets_len": 0, "heap_len": 0}, False, EXPECTED_CONNECTIONS),
    # An offsets file beside it but none recorded: an empty store.
    ({"offsets_len": 0, "heap_len": 0}, True, None),
    # Offsets recorded but no file: an empty store, no error.
    ({"offsets_len": 5, "heap_len": 0}, False, None),
], ids=["older-file", "offsets-file-unrecorded", "offsets-recorded-no-file"])
def test_edge_property_store_choice(copy_of, props_meta, heap_file, rows):
    d = copy_of()
    seg = d / "seg_000"
    (seg / "edge_properties.bin.zst").write_bytes(older_edge_properties(seg))
    if not heap_file:
        (seg / "edge_prop_offsets.bin").unlink()
        (seg / "edge_prop_heap.bin").unlink()
    edit_meta(d, lambda m: m.update(edge_properties_meta=props_meta))
    g = ombrix.load(str(d))
    assert connection_rows(g) == (rows or [r[:3] + (None, None) for r in EXPECTED_CONNECTIONS])


# A directory written before the column form (its connection properties as
# records; see tests/data/README.md), with the rows it was made with.
RECORD_FORM_DIR = os.path.join(os.path.dirname(__file__), "data", "disk_dir_edge_records")
RECORD_FORM_ROWS = [
    (1, "R", 2, 5, 0.5, None), (1, "R", 3, 9, 1e300, None), (2, "R", 3, -7, None, None),
    (2, "S", 4, None, None, "t1"), (3, "R", 4, 2**40, -1.25, None), (4, "R", 1, 0, 3.0, None),
]


def typed_rows(g):
    rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS a, type(k) AS t, b.id AS b, k.w AS w, k.x AS x, "
                    "k.tag AS tag").to_list()
    return sorted((r["a"], r["t"], r["b"], r["w"], r["x"], r["tag"]) for r in rows)


def property_format(d):
    return json.loads((d / "disk_graph_meta.json").read_text())["edge_properties_format"]


def column_widths(d):
    """Key -> (kind, width) from the column file's header, read with struct."""
    raw = (d / "seg_000" / "edge_prop_columns.bin").read_bytes()
    magic, n, k = struct.unpack_from("<8sQQ", raw, 0)
    assert magic == b"OBEPCOL1"
    out = {}
    for i in range(k):
        key, kind, width, base, at = struct.unpack_from("<QBB6xqQ", raw, 24 + 32 * i)
        assert at % 8 == 0 and at + (n + 63) // 64 * 8 + n * width <= len(raw)
        out[key] = (kind, width)
    return out


def test_a_directory_of_connection_records_loads_and_saves_in_columns(tmp_path):
    import shutil

    d = tmp_path / "old"
    shutil.copytree(RECORD_FORM_DIR, d)
    assert property_format(d) == 1
    g = ombrix.load(str(d))
    assert typed_rows(g) == RECORD_FORM_ROWS
    # The text property keeps the record form; without it the save writes columns.
    g.save(str(tmp_path / "again"))
    assert property_format(tmp_path / "again") == 1
    assert typed_rows(ombrix.load(str(tmp_path / "again"))) == RECORD_FORM_ROWS
    g.cypher("MATCH ()-[k:S]->() DELETE k")
    g.save(str(tmp_path / "numeric"))
    assert property_format(tmp_path / "numeric") == 2
    assert column_widths(tmp_path / "numeric") == {fnv1a("w"): (1, 8), fnv1a("x"): (2, 8)}
    want = [r for r in RECORD_FORM_ROWS if r[1] != "S"]
    back = ombrix.load(str(tmp_path / "numeric"))
    assert typed_rows(back) == want
    # Saved unchanged the column file is linked or copied as it is.
    back.save(str(tmp_path / "linked"))
    assert (tmp_path / "linked" / "seg_000" / "edge_prop_columns.bin").read_bytes() == (
        tmp_path / "numeric" / "seg_000" / "edge_prop_columns.bin").read_bytes()
    assert typed_rows(ombrix.load(str(tmp_path / "linked"))) == want


@pytest.mark.parametrize("loads, widths", [
    # (frame of s, t and property columns, connection type) per load; the
    # widths the column file gives each key, none for the record form.
    ([({"w": [0, 255, 17]}, "R")], {"w": (1, 1)}),
    ([({"w": [-40000, 25000, 0]}, "R")], {"w": (1, 2)}),
    ([({"w": [-40000, 30000, 0]}, "R")], {"w": (1, 4)}),
    ([({"w": [-(2**63), 2**63 - 1, 0]}, "R")], {"w": (1, 8)}),
    ([({"w": [1, None, 3], "x": [None, float("inf"), -0.0]}, "R")], {"w": (1, 1), "x": (2, 8)}),
    ([({"w": [1, 2, 3]}, "R"), ({"w": [0.5, 1.5, 2.5]}, "Q")], None),  # one key, two kinds
    ([({"w": [1, 2, 3], "x": [1.0, 2.0, 3.0]}, "R"), ({"x": [4.0, 5.0, 6.0], "w": [4, 5, 6]}, "Q")], None),
    ([({"w": [1, 2, 3], "f": [True, False, True]}, "R")], None),
], ids=["narrow", "two-bytes", "four-bytes", "full-range", "absent-values", "mixed-kinds", "two-orders", "boolean"])
def test_numeric_connection_properties_save_as_columns(tmp_path, loads, widths):
    def column(values):
        kinds = {type(v) for v in values if v is not None}
        if kinds == {int}:
            return pd.array(values, dtype="Int64")  # None: no value
        return pd.array(values, dtype="boolean" if kinds == {bool} else "Float64")

    def build(g):
        g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "P", "id")
        for cols, ty in loads:
            f = pd.DataFrame({"s": [1, 2, 3], "t": [2, 3, 1], **{k: column(v) for k, v in cols.items()}})
            g.add_connections(f, ty, "P", "s", "P", "t", columns=list(cols))
        return g

    def props(g):
        rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS a, type(k) AS t, properties(k) AS p").to_list()
        return sorted((r["a"], r["t"], sorted(r["p"].items(), key=str)) for r in rows)

    want = props(build(ombrix.KnowledgeGraph()))
    d = tmp_path / "g"
    build(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "work"))).save(str(d))
    assert property_format(d) == (2 if widths else 1)
    if widths:
        assert column_widths(d) == {fnv1a(k): w for k, w in widths.items()}
    assert props(ombrix.load(str(d))) == want


def _update_connection(g, s, t, **values):
    f = pd.DataFrame({"s": [s], "t": [t], **{k: [v] for k, v in values.items()}})
    g.add_connections(f, "R", "P", "s", "P", "t", columns=list(values), conflict_handling="update")


@pytest.mark.parametrize("change, widths", [
    # A change on top of a loaded column file, then a save: the values read
    # from the file beside the changed lists and the new connections.
    (lambda g: _update_connection(g, 1, 2, w=-(2**40)), {"w": (1, 8), "x": (2, 8)}),
    (lambda g: _update_connection(g, 2, 3, x=-0.0), {"w": (1, 8), "x": (2, 8)}),
    (lambda g: _update_connection(g, 2, 4, x=7.5), {"w": (1, 8), "x": (2, 8)}),
    (lambda g: g.cypher("MATCH (a {id: 4})-[k:R]->() DELETE k"), {"w": (1, 8), "x": (2, 8)}),
    (lambda g: _update_connection(g, 3, 4, w="text"), None),
], ids=["wider-integer", "float-added", "new-connection", "deleted", "text-value"])
def test_changes_to_loaded_columns_save_as_columns_or_records(tmp_path, change, widths):
    import shutil

    d = tmp_path / "old"
    shutil.copytree(RECORD_FORM_DIR, d)
    g = ombrix.load(str(d))
    g.cypher("MATCH ()-[k:S]->() DELETE k")
    g.save(str(tmp_path / "numeric"))
    g = ombrix.load(str(tmp_path / "numeric"))
    change(g)
    want = typed_rows(g)
    assert want != [r for r in RECORD_FORM_ROWS if r[1] != "S"]
    g.save(str(tmp_path / "changed"))
    assert property_format(tmp_path / "changed") == (2 if widths else 1)
    if widths:
        assert column_widths(tmp_path / "changed") == {fnv1a(k): w for k, w in widths.items()}
    assert typed_rows(ombrix.load(str(tmp_path / "changed"))) == want


FUZZ = """
import os, random, shutil, sys
import ombrix
src, work, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
only = sys.argv[5].split(",") if len(sys.argv) > 5 else None
rng = random.Random(seed)
files = sorted(os.path.join(b, f) for b, _, fs in os.walk(src) for f in fs if not only or f in only)
outcomes = {"ok": 0, "error": 0}
for i in range(int(sys.argv[4])):
    d = os.path.join(work, "d%d" % i)
    shutil.copytree(src, d)
    victim = os.path.join(d, os.path.relpath(rng.choice(files), src))
    data = bytearray(open(victim, "rb").read())
    if data and rng.random() < 0.5:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    else:
        del data[rng.randrange(len(data) + 1):]
    open(victim, "wb").write(bytes(data))
    try:
        g = ombrix.load(d)
        g.cypher("MATCH (a)-[k]->(b) RETURN a.id, k.w, b.id").to_list()
        g.select("Person").to_df()
        g.select(ODD).to_df()
        g.cypher("MATCH (n) RETURN n.id, n.title, n.v").to_list()
        outcomes["ok"] += 1
    except (OSError, ombrix.ObError):
        outcomes["error"] += 1
    shutil.rmtree(d)
print(outcomes)
""".replace("ODD", repr(ODD_TYPE))


@pytest.mark.parametrize("files, runs", [(None, 120), ("columns.bin,columns_meta.json", 60)],
                         ids=["any-file", "columnar-segment"])
def test_random_damage_loads_or_fails_cleanly(saved, tmp_path, files, runs):
    done = run_child(FUZZ, saved[1][1], tmp_path, 7, runs, *([files] if files else []))
    assert "'error'" in done.stdout


# ---- timing ---------------------------------------------------------------------------------------

STAGES = ["metadata_json", "interner_load", "dg.meta_parse", "dg.segment_csr", "dg.edge_properties",
          "dg.overflow_edges", "dg.segment_manifest", "disk_graph_load", "type_indices_load",
          "column_stores_load", "id_indices_load", "type_connectivity_load",
          "load_disk_dir_total"]


def test_load_timing_prints_the_stages_in_order(saved):
    script = "import sys, ombrix; ombrix.load(sys.argv[1])"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OMBRIX_LOAD_TIMING="")
    done = subprocess.run([sys.executable, "-c", script, str(saved[1][1])], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    lines = [l for l in done.stderr.splitlines() if l.startswith("[TIMING]")]
    assert [re.match(r"\[TIMING\] stage=(\S+) dur_ms=\d+\.\d$", l).group(1) for l in lines] == STAGES


def test_damaged_connectivity_sidecar_with_eager_load(copy_of, monkeypatch):
    d = copy_of()
    (d / "type_connectivity.bin.zst").write_bytes(b"not zstd")
    monkeypatch.setenv("OMBRIX_EAGER_TYPE_CONNECTIVITY", "1")
    g = ombrix.load(str(d))
    assert connection_rows(g) == EXPECTED_CONNECTIONS


# ---- interrupted saves ----------------------------------------------------------------------------

# Saves of about 10^6 new connections into the directory they were loaded
# from. "append" writes one more segment; "full" changes the stored part (a
# compaction), so every array is rewritten; "merge" does the same to a
# directory of two segments, which the save joins into one.
KILLED = """
import sys, numpy as np, pandas as pd, ombrix
target, n, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
g = ombrix.load(target)
rng = np.random.default_rng(1)
new = pd.DataFrame({"id": np.arange(1000, 1000 + n // 10), "name": "n"})
g.add_nodes(new, "Person", "id", node_title_field="name")
edges = pd.DataFrame({"s": rng.integers(1000, 1000 + n // 10, n), "t": rng.integers(1000, 1000 + n // 10, n)})
g.add_connections(edges, "BIG", "Person", "s", "Person", "t")
pairs = len(set(zip(edges["s"].tolist(), edges["t"].tolist())))
if mode != "append":
    g.compact()  # the stored part changes: the save rewrites every array
print("ready", pairs, flush=True)
g.save(target)
print("saved", flush=True)
"""

# A second segment for the merge: two nodes of their own type.
SECOND_SEGMENT = """
import sys, pandas as pd, ombrix
g = ombrix.load(sys.argv[1])
g.add_nodes(pd.DataFrame({"id": [7, 8]}), "Extra", "id")
g.save(sys.argv[1])
"""


def saved_target(tmp_path, mode):
    target = tmp_path / "g"
    run_child(BUILD, target, tmp_path / "b", tmp_path / "c")
    if mode == "merge":
        run_child(SECOND_SEGMENT, target)
    return target


def check_old_or_new(target, mode, n, pairs):
    """The directory loads as the state before the save or the state after
    it; returns whether it is the state after."""
    g = ombrix.load(str(target))
    people = g.select("Person").len()
    big = g.cypher("MATCH ()-[k:BIG]->() RETURN count(k) AS n").to_list()[0]["n"]
    assert (people, big) in [(4, 0), (4 + n // 10, pairs)]
    assert connection_rows(g, "WHERE type(k) <> 'BIG'") == EXPECTED_CONNECTIONS
    if mode == "merge":
        assert sorted(g.select("Extra").ids()) == [7, 8]
    return people != 4


def sigkill_during_save(tmp_path, mode):
    """Kills saves of about 10^6 new connections at random points until one
    completes; every directory left behind loads as the state before or
    after the save. Returns the segment directories of the saved graph."""
    target = saved_target(tmp_path, mode)
    # A killed child cannot remove its disk scratch directory: keep it under
    # the test's own directory instead of the system temporary directory.
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(scratch))
    rng = random.Random(3)
    n = 1_000_000
    for attempt in range(6):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED), str(target), str(n), mode],
                                 stdout=subprocess.PIPE, text=True, env=env)
        word, pairs = child.stdout.readline().split()
        assert word == "ready"
        # Later attempts wait longer, so the kills spread over the save.
        time.sleep(rng.uniform(0.0, 0.15) * (attempt + 1))
        child.send_signal(signal.SIGKILL)
        child.wait()
        if check_old_or_new(target, mode, n, int(pairs)):
            break
    return sorted(p.name for p in target.iterdir() if p.is_dir() and p.name.startswith("seg_"))


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="timing-dependent kill of a large save")
@pytest.mark.parametrize("mode, segments", [
    ("append", (["seg_000"], ["seg_000", "seg_001"])),
    ("full", (["seg_000"],)),
    ("merge", (["seg_000", "seg_001"], ["seg_000"])),
])
def test_sigkill_during_save_leaves_old_or_new_state(tmp_path, mode, segments):
    assert sigkill_during_save(tmp_path, mode) in segments


# A save under a file-size limit (RLIMIT_FSIZE): every write past `limit`
# bytes of one file fails with EFBIG, as on a full disk.
LIMITED = """
import resource, signal, sys, pandas as pd, ombrix
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
target, mode, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "new":
    exec(sys.argv[4])
    g = fill(ombrix.KnowledgeGraph(storage="disk", path=target + "-work"))
else:
    g = ombrix.load(target)
g.add_nodes(pd.DataFrame({"id": range(1000, 4000), "name": "n"}), "Person", "id", node_title_field="name")
g.add_connections(pd.DataFrame({"s": range(1000, 3999), "t": range(1001, 4000)}), "BIG", "Person", "s", "Person", "t")
if mode in ("full", "merge"):
    g.compact()
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    g.save(target)
except OSError as e:
    print("OSError", e)
else:
    print("saved")
"""


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="file-size limit in a child process")
@pytest.mark.parametrize("mode", ["new", "append", "full", "merge"])
@pytest.mark.parametrize("limit", [1, 4096, 40_000])
def test_save_past_the_file_size_limit_fails_and_keeps_the_old_state(tmp_path, mode, limit):
    if mode == "new":
        target = tmp_path / "g"
    else:
        target = saved_target(tmp_path, mode)
    before = tree_digest(target) if target.exists() else None
    done = run_child(LIMITED, target, mode, limit, FILL)
    assert done.stdout.strip() == "OSError DiskGraph save failed: File too large (os error 27)"
    # Nothing of the failed save is left: the old tree byte for byte, no
    # half-built sibling beside it.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    if before is None:
        assert not target.exists()
        return
    assert tree_digest(target) == before
    g = ombrix.load(str(target))
    assert g.select("Person").len() == 4
    assert connection_rows(g) == EXPECTED_CONNECTIONS


WIDE = """
import random, resource, signal, string, sys, pandas as pd, ombrix
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
rng = random.Random(5)
cols = {"".join(rng.choice(string.ascii_letters) for _ in range(40)): [1] for _ in range(300)}
g = ombrix.KnowledgeGraph(storage="disk", path=sys.argv[1] + "-work")
g.add_nodes(pd.DataFrame({"id": [1], **cols}), "Wide", "id")
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
try:
    g.save(sys.argv[1])
except OSError as e:
    print("OSError", e)
"""


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="file-size limit in a child process")
def test_failed_sidecar_write_names_the_file(tmp_path):
    """The arrays fit under the limit, the property metadata of 300 random
    names does not: the save fails with the sidecar's own text."""
    done = run_child(WIDE, tmp_path / "g")
    assert done.stdout.strip() == "OSError Failed to write node_type_metadata.bin.zst: File too large (os error 27)"
    assert not (tmp_path / "g").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


# ---- threads ----------------------------------------------------------------------------------------


def test_eight_threads_read_one_loaded_graph(saved):
    """Fluent reads and Cypher reads of one disk graph at once (the sanitized
    run executes this under AddressSanitizer)."""
    import threading

    g = ombrix.load(str(saved[1][1]))
    want_rows = connection_rows(g)
    want_frame = frame_of(g, "Person")
    want_hops = sorted(g.select("Person").traverse("KNOWS", direction="outgoing").ids())
    errors = []

    def cypher_reader():
        for _ in range(40):
            if connection_rows(g) != want_rows:
                errors.append("cypher rows differ")
            n = g.cypher("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n").to_list()[0]["n"]
            if n != 4:
                errors.append(f"count {n}")

    def fluent_reader():
        for _ in range(40):
            if not frame_of(g, "Person").equals(want_frame):
                errors.append("frame differs")
            if sorted(g.select("Person").traverse("KNOWS", direction="outgoing").ids()) != want_hops:
                errors.append("traversal differs")

    threads = [threading.Thread(target=cypher_reader if i % 2 else fluent_reader) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_a_switched_graph_keeps_connection_properties_through_edits_and_saves(saved, tmp_path):
    """From the switch to disk on, a graph keeps its connections' properties
    in the store's file form: the first save writes those files as they are
    (the same bytes as the graph built on disk from the start), later edits
    go on top of them, and every save reads back as the memory graph given
    the same edits."""
    _, dirs = saved
    for name in ("edge_prop_offsets.bin", "edge_prop_heap.bin"):
        assert (dirs[2] / "seg_000" / name).read_bytes() == (dirs[0] / "seg_000" / name).read_bytes(), name
    scope = {}
    exec(FILL, scope)
    g, oracle = scope["fill"](ombrix.KnowledgeGraph()), memory_oracle()
    g.enable_disk_mode()
    assert connection_rows(g) == EXPECTED_CONNECTIONS
    g.save(str(tmp_path / "a"))
    for h in (g, oracle):
        h.add_connections(pd.DataFrame({"s": [2], "t": [3], "w": [60], "tag": ["b"]}), "KNOWS", "Person", "s",
                          "Person", "t", columns=["w", "tag"], conflict_handling="replace")
        h.cypher("MATCH (:Person {id: 1})-[k:KNOWS]->(:Person {id: 4}) DELETE k")
    want = connection_rows(oracle)
    assert want != EXPECTED_CONNECTIONS and connection_rows(g) == want
    g.save(str(tmp_path / "b"))
    assert connection_rows(ombrix.load(str(tmp_path / "a"))) == EXPECTED_CONNECTIONS
    assert connection_rows(ombrix.load(str(tmp_path / "b"))) == want


def retire_slot(d, slot):
    """Marks a node slot vacant and takes it out of its type's list (which
    would otherwise name the damage first), leaving its connections."""
    p = d / "seg_000" / "node_slots.bin"
    patch(p, 16 * slot + 12, struct.pack("<I", 0))
    raw = (d / "type_indices.bin").read_bytes()
    magic, version, n, _, _ = struct.unpack_from("<8sIIQQ", raw, 0)
    lists = []
    for i in range(n):
        key, off, length = struct.unpack_from("<QQQ", raw, 32 + 24 * i)
        lists.append((key, [x for x in struct.unpack_from("<%dI" % (length // 4), raw, off) if x != slot]))
    head = struct.pack("<8sIIQQ", magic, version, n, sum(len(l) for _, l in lists), 32 + 24 * n)
    at, body = 32 + 24 * n, b""
    for key, l in lists:
        head += struct.pack("<QQQ", key, at, 4 * len(l))
        body += struct.pack("<%dI" % len(l), *l)
        at += 4 * len(l)
    (d / "type_indices.bin").write_bytes(head + body)


def end_past_the_slots(d):
    """Connection 0's target past the slots: in its record, or (no record
    file) in the out entry that stands for it."""
    seg = d / "seg_000"
    if (seg / "edge_endpoints.bin").exists():
        patch(seg / "edge_endpoints.bin", 4, struct.pack("<I", 1000))
        return
    entries = np.fromfile(seg / "out_edges.bin", dtype=[("peer", "<u4"), ("edge", "<u4")])
    patch(seg / "out_edges.bin", 8 * int(np.flatnonzero(entries["edge"] == 0)[0]), struct.pack("<I", 1000))


# (the damage, whether the directory keeps its checksum list, the message,
# and what fails first: the load, which checks the files it reads whole
# (the node slots) against the list and, without the list, every connection
# record; or the first call on the graph, which checks the listed rest)
@pytest.mark.parametrize("damage, listed, message, fails", [
    (lambda d: retire_slot(d, 1), True, "seg_000/node_slots.bin: damaged file (checksum mismatch)", "load"),
    (end_past_the_slots, True, "seg_000/out_edges.bin: damaged file (checksum mismatch)", "call"),
    (lambda d: retire_slot(d, 1), False, "node_slots.bin: node 1 is not live but connection 0 names it", "load"),
    (lambda d: retire_slot(with_record_file(d), 1), False,
     "node_slots.bin: node 1 is not live but connection 0 names it", "load"),
    (end_past_the_slots, False, "out_edges.bin: entry", "load"),
    (lambda d: end_past_the_slots(with_record_file(d)), False,
     "edge_endpoints.bin: connection 0 names a node that does not exist", "load"),
], ids=["listed-end-at-a-vacant-slot", "listed-end-past-the-slots", "unlisted-end-at-a-vacant-slot",
        "records-end-at-a-vacant-slot", "unlisted-end-past-the-slots", "records-end-past-the-slots"])
def test_a_connection_whose_end_is_no_node_is_damage(copy_of, capfd, damage, listed, message, fails):
    """Each connection record must name two live node slots. One that names
    a vacant slot or one past the slots is damage, with or without the
    checksum list: the first read that needs the file fails naming it (and
    every later call on a graph that loaded),
    rather than the connections reading as absent or reaching nothing."""
    d = copy_of(listed=listed)
    damage(d)
    if fails == "load":
        with pytest.raises(OSError, match=re.escape(message)):
            ombrix.load(str(d))
    else:
        g = ombrix.load(str(d))
        for call in (lambda: g.cypher("MATCH ()-[k]->() RETURN count(k) AS n").to_list(),
                     lambda: g.select("Person").to_df(), lambda: g.save(str(d))):
            with pytest.raises(OSError, match=re.escape(message)):
                call()
    assert capfd.readouterr().err == ""


def test_an_undamaged_directory_without_a_checksum_list_loads_as_before(copy_of, capfd, tmp_path):
    """The checks that guard a directory written before the checksum list
    pass a sound one: it answers as the same directory with its list, and
    saves and loads again whole, after a change too."""
    old, listed = ombrix.load(str(copy_of(name="old"))), ombrix.load(str(copy_of(listed=True, name="listed")))
    assert connection_rows(old) == connection_rows(listed) == EXPECTED_CONNECTIONS
    for t in ("Person", ODD_TYPE):
        assert frame_of(old, t).equals(frame_of(listed, t))
    assert old.cypher("MATCH ()-[k:KNOWS]->() RETURN count(k) AS n").to_list() == [{"n": 4}]
    old.add_connections(pd.DataFrame({"s": [4], "t": [1]}), "KNOWS", "Person", "s", "Person", "t")
    old.save(str(tmp_path / "again"))
    again = ombrix.load(str(tmp_path / "again"))
    assert connection_rows(again) == sorted(EXPECTED_CONNECTIONS + [("4", "KNOWS", "1", None, None)])
    assert frame_of(again, "Person").equals(frame_of(listed, "Person"))
    assert capfd.readouterr().err == ""


# A directory written while every connection had a 16-byte record of its
# own (edge_endpoints.bin; see tests/data/README.md): Person 4 was removed
# with its connections and one more KNOWS was deleted before the save.
ENDPOINT_RECORDS_DIR = os.path.join(os.path.dirname(__file__), "data", "disk_dir_endpoint_records")
ENDPOINT_RECORDS_ROWS = sorted([
    (1, "KNOWS", 2, 2001, None), (1, "KNOWS", 3, 2002, None), (2, "KNOWS", 3, 2003, None),
    (2, "KNOWS", 5, 2007, None), (5, "KNOWS", 1, 2006, None), (1, "WORKS_AT", 10, None, "cto"),
    (2, "WORKS_AT", 10, None, "dev"), (3, "WORKS_AT", 11, None, "ops"), (5, "WORKS_AT", 11, None, "dev"),
])
ENDPOINT_RECORDS_NODES = [(1, "Person", "Ann", 31), (2, "Person", "Bob", 42), (3, "Person", "Cid", 27),
                          (5, "Person", "Eve", 19), (10, "Company", "Acme", None), (11, "Company", "Blip", None)]


def endpoint_record_rows(g):
    out = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS a, type(k) AS t, b.id AS b, k.since AS s, k.role AS r").to_list()
    back = g.cypher("MATCH (b)<-[k]-(a) RETURN a.id AS a, type(k) AS t, b.id AS b, k.since AS s, k.role AS r").to_list()
    rows = sorted((r["a"], r["t"], r["b"], r["s"], r["r"]) for r in out)
    assert rows == sorted((r["a"], r["t"], r["b"], r["s"], r["r"]) for r in back)
    return rows


def endpoint_record_nodes(g):
    rows = g.cypher("MATCH (n) RETURN n.id AS id, labels(n)[0] AS l, n.name AS name, n.age AS age").to_list()
    return sorted((r["id"], r["l"], r["name"], r["age"]) for r in rows)


@pytest.mark.parametrize("change, want", [
    (None, ENDPOINT_RECORDS_ROWS),
    (lambda g: g.cypher("MATCH (:Person {id: 2})-[k:KNOWS]->(:Person {id: 5}) DELETE k"),
     [r for r in ENDPOINT_RECORDS_ROWS if r[:3] != (2, "KNOWS", 5)]),
    (lambda g: g.add_connections(pd.DataFrame({"s": [3], "t": [1], "since": [2010]}), "KNOWS", "Person", "s",
                                 "Person", "t", columns=["since"]),
     sorted(ENDPOINT_RECORDS_ROWS + [(3, "KNOWS", 1, 2010, None)])),
], ids=["as-saved", "deleted", "added"])
def test_a_directory_of_endpoint_records_loads_and_saves_again(tmp_path, change, want):
    import shutil

    d = tmp_path / "old"
    shutil.copytree(ENDPOINT_RECORDS_DIR, d)
    g = ombrix.load(str(d))
    assert endpoint_record_nodes(g) == ENDPOINT_RECORDS_NODES
    assert endpoint_record_rows(g) == ENDPOINT_RECORDS_ROWS
    assert g.cypher("MATCH ()-[k:KNOWS]->() RETURN count(k) AS n").to_list() == [{"n": 5}]
    if change:
        change(g)
    assert endpoint_record_rows(g) == want
    g.save(str(tmp_path / "again"))
    back = ombrix.load(str(tmp_path / "again"))
    assert endpoint_record_nodes(back) == ENDPOINT_RECORDS_NODES
    assert endpoint_record_rows(back) == want


@pytest.mark.parametrize("types, width", [(1, 0), (2, 1), (256, 1), (257, 2)],
                         ids=["one-type", "two-types", "256-types", "257-types"])
def test_connection_records_are_derived_from_the_out_runs(tmp_path, types, width):
    """A saved directory keeps no record per connection: the out runs and
    each connection's type position (edge_types.bin, `width` bytes; no file
    for one type) stand for them. Read back with numpy they are the graph's
    connections, a deleted one included as deleted; a reload answers the
    same both ways, and a save of the unchanged graph links the files."""
    n = 30
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "work"))
    g.add_nodes(pd.DataFrame({"id": list(range(n))}), "P", "id")
    for k in range(types):
        # Types added in an order other than their keys' order.
        f = pd.DataFrame({"s": [k % n, (k + 5) % n], "t": [(k * 7 + 1) % n, (k * 3 + 2) % n], "w": [k, -k]})
        g.add_connections(f, "T%03d" % ((k * 37) % types), "P", "s", "P", "t", columns=["w"])
    g.compact()  # the loads' overflow into the runs: the deletion below then stays a tombstone
    g.cypher("MATCH (:P {id: 5})-[k]->() DELETE k")

    def rows(h, arrow="(a)-[k]->(b)"):
        got = h.cypher("MATCH %s RETURN a.id AS a, type(k) AS t, b.id AS b, k.w AS w" % arrow).to_list()
        return sorted((r["a"], r["t"], r["b"], r["w"]) for r in got)

    want = rows(g)
    assert len(want) < 2 * types
    d = tmp_path / "saved"
    g.save(str(d))
    seg = d / "seg_000"
    meta = json.loads((d / "disk_graph_meta.json").read_text())
    assert meta["csr_layout_version"] == 2 and not (seg / "edge_endpoints.bin").exists()
    count = meta["next_edge_idx"]
    assert (seg / "edge_type_keys.bin").stat().st_size == 8 * (1 + types)
    assert (seg / "edge_types.bin").exists() == (width > 0)
    if width:
        assert (seg / "edge_types.bin").stat().st_size == count * width
    rec = connection_records(seg)
    live = rec[rec["source"] != 0xFFFFFFFF]
    assert len(rec) == count > len(live) == meta["edge_count"] == len(want)  # the deleted one stays, dead
    names = {fnv1a("T%03d" % k): "T%03d" % k for k in range(types)}
    assert sorted((int(r["source"]), names[int(r["connection_type"])], int(r["target"])) for r in live) == \
        [r[:3] for r in want]  # node i sits in slot i

    back = ombrix.load(str(d))
    assert rows(back) == rows(back, "(b)<-[k]-(a)") == want
    one = "T%03d" % (types - 1)
    assert rows(back, "(a)-[k:%s]->(b)" % one) == [r for r in want if r[1] == one]
    again = tmp_path / "again"
    back.save(str(again))
    for f in ["edge_type_keys.bin"] + (["edge_types.bin"] if width else []):
        assert (again / "seg_000" / f).stat().st_ino == (seg / f).stat().st_ino, f
    back.add_connections(pd.DataFrame({"s": [0], "t": [29], "w": [99]}), "T000", "P", "s", "P", "t", columns=["w"])
    back.save(str(again))
    assert rows(ombrix.load(str(again))) == sorted(want + [(0, "T000", 29, 99)])
