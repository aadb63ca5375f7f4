"""Disk graph directories saved in segments, and the id and node-list files
read back.

A graph loaded from a directory that only gains nodes and connections is
saved into that directory as one more segment: the earlier segments' files
are linked, not rewritten. Reloading joins the segments. The id indices of a
loaded graph come from id_indices.bin (or its older compressed forms), not
from a scan of the nodes.
"""

import json
import os
import shutil
import struct

import pandas as pd
import pytest
import zstandard

import ombrix
from older_saves import dir_before_checksums
from test_disk_files import BUILD, EXPECTED_CONNECTIONS, ODD_TYPE, connection_rows, fnv1a, frame_of, run_child
from test_disk_files import FUZZ, sigkill_during_save


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    root = tmp_path_factory.mktemp("template")
    run_child(BUILD, root / "own", root / "b", root / "c")
    return root / "own"


def unlisted(d):
    """`d` as written before saves kept a checksum list: the edits below
    reach the readers' own checks, which guard such directories
    (tests/test_disk_integrity.py covers the list)."""
    dir_before_checksums(d)
    return d


@pytest.fixture
def base(template, tmp_path):
    """A saved directory of the common graph (6 nodes, 6 connections)."""
    own = tmp_path / "own"
    shutil.copytree(template, own)
    return unlisted(own)


def segments_of(d):
    return sorted(p.name for p in d.iterdir() if p.is_dir() and p.name.startswith("seg_"))


def manifest_of(d):
    with open(d / "seg_manifest.json") as f:
        return json.load(f)["segments"]


def add_people(g, ids, links=(), w=None):
    g.add_nodes(pd.DataFrame({"id": list(ids), "name": ["n%d" % i for i in ids]}), "Person", "id",
                node_title_field="name")
    if links:
        frame = pd.DataFrame({"s": [a for a, _ in links], "t": [b for _, b in links]})
        frame["w"] = w if w is not None else list(range(len(links)))
        g.add_connections(frame, "KNOWS", "Person", "s", "Person", "t", columns=["w"])


def assert_same_graph(a, b):
    pd.testing.assert_frame_equal(frame_of(a, "Person"), frame_of(b, "Person"), check_dtype=False)
    pd.testing.assert_frame_equal(frame_of(a, ODD_TYPE), frame_of(b, ODD_TYPE), check_dtype=False)
    assert connection_rows(a) == connection_rows(b)


def test_appended_segments_local_then_global(base, tmp_path):
    old_inode = os.stat(base / "seg_000" / "node_slots.bin").st_ino
    g = ombrix.load(str(base))
    new = list(range(100, 110))
    add_people(g, new, [(100, 101), (101, 102), (102, 103), (103, 100), (105, 109)])
    g.save(str(base))

    # Only the new part is written; the first segment is the same file.
    assert segments_of(base) == ["seg_000", "seg_001"]
    seg = base / "seg_001"
    assert os.path.getsize(seg / "node_slots.bin") == 10 * 16
    assert os.path.getsize(seg / "out_offsets.bin") == 11 * 8
    assert os.path.getsize(seg / "edge_endpoints.bin") == 5 * 16
    assert os.stat(base / "seg_000" / "node_slots.bin").st_ino == old_inode
    summaries = manifest_of(base)
    assert [(s["segment_id"], s["node_id_lo"], s["node_id_hi"], s["edge_count"]) for s in summaries] == \
        [(0, 0, 6, 6), (1, 6, 16, 5)]
    assert summaries[1]["conn_types"] == [fnv1a("KNOWS")]
    assert summaries[1]["node_type_counts"] == {str(fnv1a("Person")): 10}
    reloaded = ombrix.load(str(base))
    assert_same_graph(reloaded, g)
    assert len(connection_rows(reloaded)) == 11

    # The same graph object grows again, by a node linked from an old one:
    # the next segment is global (a row for every node) and nothing saved
    # before is written a second time.
    add_people(g, [200], [(1, 200)], w=[42])
    g.save(str(base))
    assert segments_of(base) == ["seg_000", "seg_001", "seg_002"]
    assert os.path.getsize(base / "seg_002" / "out_offsets.bin") == (17 + 1) * 8
    assert os.path.getsize(base / "seg_002" / "edge_endpoints.bin") == 16
    assert [s["node_id_lo"] for s in manifest_of(base)] == [0, 6, 16]
    reloaded = ombrix.load(str(base))
    assert_same_graph(reloaded, g)
    assert ("1", "KNOWS", "200", 42, None) in connection_rows(reloaded)
    assert len(connection_rows(reloaded)) == 12

    # A graph of three segments, grown and saved again, and saved elsewhere.
    add_people(reloaded, [300], [(300, 200)], w=[7])
    reloaded.save(str(base))
    assert segments_of(base) == ["seg_000", "seg_001", "seg_002", "seg_003"]
    again = ombrix.load(str(base))
    assert_same_graph(again, reloaded)
    other = tmp_path / "elsewhere"
    again.save(str(other))
    assert segments_of(other) == ["seg_000"] and len(manifest_of(other)) == 1
    assert_same_graph(ombrix.load(str(other)), reloaded)


def update_old_connection(g):
    g.add_connections(pd.DataFrame({"s": [1], "t": [2], "w": [55]}), "KNOWS", "Person", "s", "Person", "t",
                      columns=["w"])


@pytest.mark.parametrize("change, appended", [
    ("MATCH (a:Person {id: 1})-[k:KNOWS]->(b:Person {id: 2}) DELETE k", False),
    ("MATCH (a:Person {id: 3}) DETACH DELETE a", False),
    (update_old_connection, True),
    ("MATCH (a:Person {id: 2}) SET a.age = 66", True),
], ids=["delete-old-connection", "delete-old-node", "old-connection-property", "old-node-property"])
def test_changes_to_the_stored_part(base, change, appended):
    """A change below the stored bounds makes the next save a full one; a
    changed property does not, and is saved either way."""
    g = ombrix.load(str(base))
    if callable(change):
        change(g)
    else:
        g.cypher(change)
    add_people(g, [500, 501], [(500, 501)])
    g.save(str(base))
    assert segments_of(base) == (["seg_000", "seg_001"] if appended else ["seg_000"])
    assert len(manifest_of(base)) == (2 if appended else 1)
    assert_same_graph(ombrix.load(str(base)), g)


def test_a_graph_whose_tree_was_replaced_saves_in_full(base):
    first = ombrix.load(str(base))
    second = ombrix.load(str(base))
    add_people(second, [70])
    second.save(str(base))
    add_people(first, [80], [(80, 1)])
    first.save(str(base))
    assert segments_of(base) == ["seg_000"]
    after = ombrix.load(str(base))
    assert_same_graph(after, first)
    assert sorted(frame_of(after, "Person")["id"]) == [1, 2, 3, 4, 80]


PROPS = ["edge_prop_offsets.bin", "edge_prop_heap.bin"]
# One connection type: the records are derived from the out runs and the
# count and the type key (edge_type_keys.bin), with no file of positions.
ARRAYS = ["node_slots.bin", "out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin",
          "edge_type_keys.bin"] + PROPS


def inodes(d):
    return {f: os.stat(d / "seg_000" / f).st_ino for f in ARRAYS}


@pytest.mark.parametrize("change, rewritten", [
    ("MATCH (a:Person {id: 2}) SET a.age = 66", set()),
    ("MATCH (a:Person {id: 1})-[k:KNOWS]->(b:Person {id: 2}) DELETE k",
     {"out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin", "edge_type_keys.bin", *PROPS}),
    (update_old_connection, set(PROPS)),
    ("MATCH (a:Person {id: 3}) DETACH DELETE a", set(ARRAYS)),
], ids=["node-property", "connection-deleted", "connection-property", "node-deleted"])
def test_full_save_links_the_arrays_it_did_not_change(base, tmp_path, change, rewritten):
    """A full save links the array and edge property files of the loaded tree
    that the graph did not change (same inode, in place and elsewhere) and
    writes the others; the graph reads back as it was saved either way."""
    before = inodes(base)
    g = ombrix.load(str(base))
    change(g) if callable(change) else g.cypher(change)
    g.save(str(base))
    after = inodes(base)
    assert {f for f in ARRAYS if after[f] != before[f]} >= rewritten
    assert {f for f in ARRAYS if after[f] == before[f]} == set(ARRAYS) - rewritten
    assert segments_of(base) == ["seg_000"]
    assert_same_graph(ombrix.load(str(base)), g)
    first = (frame_of(g, "Person"), connection_rows(g))

    # Saved again elsewhere, unchanged since: every array is linked from the
    # tree the graph now belongs to; a change after that saves a written copy
    # while the linked files keep their bytes.
    other = tmp_path / "elsewhere"
    g.save(str(other))
    assert inodes(other) == after
    kept = {f: (base / "seg_000" / f).read_bytes() for f in ARRAYS}
    add_people(g, [700], [(700, 1)])
    g.cypher("MATCH (a:Person {id: 4}) DETACH DELETE a")
    g.save(str(other))
    assert inodes(other)["node_slots.bin"] != after["node_slots.bin"]
    assert {f: (base / "seg_000" / f).read_bytes() for f in ARRAYS} == kept
    assert_same_graph(ombrix.load(str(other)), g)
    again = ombrix.load(str(base))
    pd.testing.assert_frame_equal(frame_of(again, "Person"), first[0], check_dtype=False)
    assert connection_rows(again) == first[1]


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="timing-dependent kill of a large save")
def test_sigkill_during_full_save_leaves_old_or_new_state(tmp_path):
    assert sigkill_during_save(tmp_path, "full") == ["seg_000"]


@pytest.mark.parametrize("name, damage", [
    ("no-slots", lambda s: (s / "node_slots.bin").unlink()),
    ("short-offsets", lambda s: (s / "out_offsets.bin").write_bytes((s / "out_offsets.bin").read_bytes()[:-8])),
    ("edge-out-of-range", lambda s: (s / "out_edges.bin").write_bytes(struct.pack("<II", 0, 999) +
                                                                      (s / "out_edges.bin").read_bytes()[8:])),
    ("peer-out-of-range", lambda s: (s / "in_edges.bin").write_bytes(struct.pack("<II", 10 ** 6, 0) +
                                                                     (s / "in_edges.bin").read_bytes()[8:])),
    ("offsets-past-entries", lambda s: (s / "in_offsets.bin").write_bytes(
        (s / "in_offsets.bin").read_bytes()[:-8] + struct.pack("<Q", 1 << 40))),
])
def test_damaged_appended_segment_loads_or_fails_cleanly(base, name, damage):
    g = ombrix.load(str(base))
    add_people(g, [100, 101, 102], [(100, 101), (101, 102)])
    g.save(str(base))
    damage(base / "seg_001")
    try:
        h = ombrix.load(str(base))
    except OSError as e:
        assert "seg_001" in str(e) or "node" in str(e)
    else:
        connection_rows(h)
        frame_of(h, "Person")


def test_random_damage_of_segments_loads_or_fails_cleanly(base, tmp_path):
    g = ombrix.load(str(base))
    add_people(g, [100, 101, 102], [(100, 101), (1, 102)])
    g.save(str(base))
    add_people(g, [103], [(103, 100)])
    g.save(str(base))
    assert segments_of(base) == ["seg_000", "seg_001", "seg_002"]
    work = tmp_path / "work"
    work.mkdir()
    done = run_child(FUZZ, base, work, 11, 30)
    assert "'error'" in done.stdout


# ---- segment directories and the manifest ----------------------------------------------------------


@pytest.mark.parametrize("name, counts", [
    ("seg_7", True), ("seg_+5", True), ("seg_4294967295", True),
    ("seg_abc", False), ("seg_", False), ("seg_-1", False), ("seg_4294967296", False), ("seg_+", False),
])
def test_segment_directory_names(base, name, counts):
    """The one segment directory of a save, renamed: a name that is "seg_"
    and a u32 (an optional "+") loads whatever its number; any other name is
    no segment. A plain file and a link named like a segment never count."""
    (base / "seg_000").rename(base / name)
    (base / "seg_004").write_bytes(b"not a directory")
    (base / "seg_001").symlink_to(base / name)
    if counts:
        assert connection_rows(ombrix.load(str(base))) == EXPECTED_CONNECTIONS
    else:
        with pytest.raises(OSError, match=r"csr_layout_version=2 but no seg_NNN/ directory found under "):
            ombrix.load(str(base))


def two_segments(base):
    g = ombrix.load(str(base))
    add_people(g, [100, 101], [(100, 101)])
    g.save(str(base))
    assert segments_of(base) == ["seg_000", "seg_001"]
    unlisted(base)


def edit_manifest(d, change):
    p = d / "seg_manifest.json"
    doc = json.loads(p.read_text())
    change(doc["segments"])
    p.write_text(json.dumps(doc))


@pytest.mark.parametrize("damage, appended", [
    (lambda d: None, True),
    # Members with defaults may be left out; unknown ones are skipped.
    (lambda d: edit_manifest(d, lambda s: [(x.pop("conn_types"), x.pop("node_type_counts"),
                                            x.pop("indexed_prop_ranges"), x.update(extra=1)) for x in s]), True),
    # A summary as the array of its seven members.
    (lambda d: edit_manifest(d, lambda s: s.__setitem__(0, list(s[0].values()))), True),
    # Both range variants, a bound that is not finite written as null.
    (lambda d: edit_manifest(d, lambda s: s[0].update(indexed_prop_ranges=[
        [1, 2, {"NumericMinMax": {"min": None, "max": 3.5}}], [3, 4, "StringBloomPlaceholder"]])), True),
    # Unreadable: the graph knows no segments and saves in full.
    (lambda d: edit_manifest(d, lambda s: s[0].update(indexed_prop_ranges=[[1, 2, "Other"]])), False),
    (lambda d: edit_manifest(d, lambda s: s[1].pop("edge_count")), False),
    (lambda d: (d / "seg_manifest.json").write_text("{not json"), False),
    (lambda d: (d / "seg_manifest.json").unlink(), False),
], ids=["intact", "defaults", "array-form", "ranges", "unknown-range", "no-edge-count", "not-json", "absent"])
def test_manifest_decides_whether_the_next_save_appends(base, damage, appended):
    two_segments(base)
    damage(base)
    kept = manifest_of(base)[0] if appended else None
    g = ombrix.load(str(base))
    add_people(g, [200], [(200, 100)])
    g.save(str(base))
    assert segments_of(base) == (["seg_000", "seg_001", "seg_002"] if appended else ["seg_000"])
    assert len(manifest_of(base)) == (3 if appended else 1)
    if isinstance(kept, dict):
        # The ranges read are written back as they were.
        assert manifest_of(base)[0]["indexed_prop_ranges"] == kept.get("indexed_prop_ranges", [])
    assert_same_graph(ombrix.load(str(base)), g)


def test_next_segment_number_follows_the_largest(base):
    two_segments(base)
    (base / "seg_001").rename(base / "seg_002")
    g = ombrix.load(str(base))
    add_people(g, [300], [(300, 101)])
    g.save(str(base))
    assert segments_of(base) == ["seg_000", "seg_002", "seg_003"]
    assert manifest_of(base)[-1]["segment_id"] == 3
    assert_same_graph(ombrix.load(str(base)), g)


@pytest.mark.parametrize("damage", [
    # A plain file too short for one element gives way to the compressed one.
    lambda s: ((s / "out_offsets.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(
        (s / "out_offsets.bin").read_bytes())), (s / "out_offsets.bin").write_bytes(b"\1" * 5)),
    # Bytes after the last whole element are not read.
    lambda s: (s / "in_edges.bin").write_bytes((s / "in_edges.bin").read_bytes() + b"\xff" * 4),
], ids=["short-plain-beside-compressed", "tail"])
def test_segment_arrays_are_sized_by_their_files(base, damage):
    two_segments(base)
    want = ombrix.load(str(base))
    damage(base / "seg_001")
    assert_same_graph(ombrix.load(str(base)), want)


def test_manifest_lists_the_typed_indexes(base):
    g = ombrix.load(str(base))
    g.create_index("Person", "name")
    g.create_index(ODD_TYPE, "v")
    g.create_global_index("v")
    g.save(str(base))
    ranges = manifest_of(base)[0]["indexed_prop_ranges"]
    assert sorted(map(tuple, ranges)) == sorted([(fnv1a("Person"), fnv1a("name"), "StringBloomPlaceholder"),
                                                 (fnv1a(ODD_TYPE), fnv1a("v"), "StringBloomPlaceholder")])
    # A reload finds them among the saved files; an appended segment lists none.
    g = ombrix.load(str(base))
    add_people(g, [400])
    g.save(str(base))
    summaries = manifest_of(base)
    assert sorted(map(tuple, summaries[0]["indexed_prop_ranges"])) == sorted(map(tuple, ranges))
    assert summaries[1]["indexed_prop_ranges"] == []
    g = ombrix.load(str(base))
    g.cypher("MATCH (n:Person {id: 400}) DETACH DELETE n")
    g.save(str(base))
    assert sorted(map(tuple, manifest_of(base)[0]["indexed_prop_ranges"])) == sorted(map(tuple, ranges))


# ---- id and node-list files ----------------------------------------------------------------------


def id_regions(d):
    raw = bytearray((d / "id_indices.bin").read_bytes())
    _, _, n, _, _ = struct.unpack_from("<8sIIQQ", raw, 0)
    out = {}
    for i in range(n):
        key, form, count, off, length, _ = struct.unpack_from("<QB7xQQQQ", raw, 32 + 48 * i)
        out[key] = (form, count, off, length)
    return raw, out


def test_loaded_graph_answers_ids_from_the_file(base):
    """Lookups read the file: a node index changed in the file is what a
    lookup finds, where a scan of the nodes would find the stored id."""
    raw, regions = id_regions(base)
    form, count, off, _ = regions[fnv1a("Person")]
    assert form == 0
    ids = struct.unpack_from("<%dI" % count, raw, off)
    nodes = list(struct.unpack_from("<%dI" % count, raw, off + 4 * count))
    at1, at2 = ids.index(1), ids.index(2)
    nodes[at1], nodes[at2] = nodes[at2], nodes[at1]
    struct.pack_into("<%dI" % count, raw, off + 4 * count, *nodes)
    (base / "id_indices.bin").write_bytes(bytes(raw))
    g = ombrix.load(str(base))
    assert g.node("Person", 1)["title"] == "Bob"
    assert g.node("Person", 2)["title"] == "Ann"
    assert g.node("Person", 7) is None
    assert g.node(ODD_TYPE, "y")["id"] == "y"


def test_ids_of_a_loaded_graph_after_changes(base):
    g = ombrix.load(str(base))
    # An existing id updates its node instead of adding a second one.
    g.add_nodes(pd.DataFrame({"id": [2, 9], "name": ["Bobby", "Ida"]}), "Person", "id", node_title_field="name")
    assert sorted(frame_of(g, "Person")["id"]) == [1, 2, 3, 4, 9]
    assert g.node("Person", 2)["title"] == "Bobby"
    assert g.node("Person", 9)["title"] == "Ida" and g.node("Person", 1)["title"] == "Ann"
    g.cypher("MATCH (p:Person {id: 1}) DETACH DELETE p")
    assert g.node("Person", 1) is None and g.node("Person", 3) is not None
    g.add_nodes(pd.DataFrame({"id": ["z"], "v": ["r"]}), ODD_TYPE, "id")
    assert g.node(ODD_TYPE, "x")["id"] == "x" and g.node(ODD_TYPE, "z")["id"] == "z"


@pytest.mark.parametrize("damage", [
    lambda raw, regions: raw[:40],  # ends inside the directory
    lambda raw, regions: raw[:regions[fnv1a("Person")][2] + 4],  # the region runs past the end
    lambda raw, regions: b"OBQIIDX1" + raw[8:],  # another form
], ids=["directory", "region", "magic"])
def test_damaged_id_file_falls_back_to_the_nodes(base, damage):
    raw, regions = id_regions(base)
    (base / "id_indices.bin").write_bytes(bytes(damage(raw, regions)))
    g = ombrix.load(str(base))
    assert g.node("Person", 3)["title"] is None and g.node("Person", 4)["title"] == "Dag"
    assert g.node(ODD_TYPE, "x")["id"] == "x"
    g.add_nodes(pd.DataFrame({"id": [4], "name": ["Dagny"]}), "Person", "id", node_title_field="name")
    assert sorted(frame_of(g, "Person")["id"]) == [1, 2, 3, 4]


def person_layout(d):
    """(key -> node list) from type_indices.bin and the Person / odd ids."""
    raw = (d / "type_indices.bin").read_bytes()
    _, _, n, _, _ = struct.unpack_from("<8sIIQQ", raw, 0)
    lists = {}
    for i in range(n):
        key, off, length = struct.unpack_from("<QQQ", raw, 32 + 24 * i)
        lists[key] = list(struct.unpack_from("<%dI" % (length // 4), raw, off))
    raw, regions = id_regions(d)
    ids = {}
    for key, (form, count, off, length) in regions.items():
        region = raw[off:off + length]
        if form == 0:
            got = struct.unpack_from("<%dI" % (2 * count), region)
            ids[key] = ("int", list(zip(got[:count], got[count:])))
        else:
            at, pairs = 8, []
            for _ in range(count):
                (ln,) = struct.unpack_from("<Q", region, at + 4)
                text = region[at + 12:at + 12 + ln]
                (node,) = struct.unpack_from("<I", region, at + 12 + ln)
                pairs.append((text, node))
                at += 16 + ln
            ids[key] = ("str", pairs)
    return lists, ids


def old_block_forms(lists, ids):
    keys = sorted(lists)
    bounds, flat = [0], []
    for k in keys:
        flat += lists[k]
        bounds.append(len(flat))
    types = b"OBQTIDX1" + struct.pack("<IIQ", 1, len(keys), len(flat)) + struct.pack("<%dQ" % len(keys), *keys) + \
        struct.pack("<%dQ" % len(bounds), *bounds) + struct.pack("<%dI" % len(flat), *flat)
    blocks = b""
    for key, (kind, pairs) in ids.items():
        if kind == "int":
            blocks += struct.pack("<QB7xQ", key, 0, len(pairs)) + struct.pack("<%dI" % len(pairs), *[p[0] for p in pairs])
            blocks += struct.pack("<%dI" % len(pairs), *[p[1] for p in pairs])
        else:
            blob = struct.pack("<Q", len(pairs))
            for text, node in pairs:
                blob += struct.pack("<IQ", 3, len(text)) + text + struct.pack("<I", node)
            blocks += struct.pack("<QB7xQQ", key, 1, len(pairs), len(blob)) + blob
    return types, b"OBQIIDX1" + struct.pack("<II", 1, len(ids)) + blocks


def old_record_forms(lists, ids, names):
    types = struct.pack("<Q", len(lists))
    for k, nodes in lists.items():
        name = names[k].encode()
        types += struct.pack("<Q", len(name)) + name + struct.pack("<Q", len(nodes)) + struct.pack("<%dI" % len(nodes), *nodes)
    out = struct.pack("<Q", len(ids))
    for key, (kind, pairs) in ids.items():
        name = names[key].encode()
        out += struct.pack("<Q", len(name)) + name
        if kind == "int":
            out += struct.pack("<IQ", 0, len(pairs)) + b"".join(struct.pack("<II", a, b) for a, b in pairs)
        else:
            out += struct.pack("<IQ", 1, len(pairs))
            for text, node in pairs:
                out += struct.pack("<IQ", 3, len(text)) + text + struct.pack("<I", node)
    return types, out


@pytest.mark.parametrize("form", ["blocks", "records"])
def test_older_compressed_index_forms_load(base, form):
    lists, ids = person_layout(base)
    names = {fnv1a("Person"): "Person", fnv1a(ODD_TYPE): ODD_TYPE}
    types, id_file = old_block_forms(lists, ids) if form == "blocks" else old_record_forms(lists, ids, names)
    for f in ("type_indices.bin", "id_indices.bin"):
        (base / f).unlink()
    z = zstandard.ZstdCompressor()
    (base / "type_indices.bin.zst").write_bytes(z.compress(types))
    (base / "id_indices.bin.zst").write_bytes(z.compress(id_file))
    g = ombrix.load(str(base))
    assert sorted(frame_of(g, "Person")["id"]) == [1, 2, 3, 4]
    assert g.node("Person", 4)["title"] == "Dag" and g.node(ODD_TYPE, "y")["id"] == "y"
    assert connection_rows(g) == EXPECTED_CONNECTIONS
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["Anna"]}), "Person", "id", node_title_field="name")
    assert len(frame_of(g, "Person")) == 4 and g.node("Person", 1)["title"] == "Anna"


@pytest.mark.parametrize("damage", [
    lambda f: f[:24] + b"\x02" + f[25:],  # the first block of an unknown form
    lambda f: f[:-3],  # the last block cut short
    lambda f: f[:12] + struct.pack("<I", struct.unpack_from("<I", f, 12)[0] + 1) + f[16:],  # a block too many
], ids=["tag", "cut", "count"])
def test_damaged_older_id_blocks_fall_back_to_the_nodes(base, damage):
    lists, ids = person_layout(base)
    _, id_file = old_block_forms(lists, ids)
    (base / "id_indices.bin").unlink()
    (base / "id_indices.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(damage(id_file)))
    g = ombrix.load(str(base))
    assert g.node("Person", 4)["title"] == "Dag" and g.node(ODD_TYPE, "y")["id"] == "y"
    assert g.node("Person", 7) is None
    g.add_nodes(pd.DataFrame({"id": [4], "name": ["Dagny"]}), "Person", "id", node_title_field="name")
    assert sorted(frame_of(g, "Person")["id"]) == [1, 2, 3, 4] and g.node("Person", 4)["title"] == "Dagny"


@pytest.mark.parametrize("damage", [
    lambda f, at: f[:at] + struct.pack("<I", 2) + f[at + 4:],  # an id form that is neither 0 nor 1
    lambda f, at: f[:-2],  # the last pair cut short
    lambda f, at: struct.pack("<Q", 3) + f[8:],  # an entry more than the record holds
], ids=["form", "cut", "count"])
def test_damaged_oldest_id_record_falls_back_to_the_nodes(base, damage):
    """The oldest id record fails as a whole; the ids then come from the
    nodes, and none is lost or doubled by a later update."""
    lists, ids = person_layout(base)
    names = {fnv1a("Person"): "Person", fnv1a(ODD_TYPE): ODD_TYPE}
    _, id_file = old_record_forms(lists, ids, names)
    first_name = len(names[next(iter(ids))].encode())
    (base / "id_indices.bin").unlink()
    (base / "id_indices.bin.zst").write_bytes(zstandard.ZstdCompressor().compress(damage(id_file, 16 + first_name)))
    g = ombrix.load(str(base))
    assert g.node("Person", 4)["title"] == "Dag" and g.node(ODD_TYPE, "y")["id"] == "y"
    g.add_nodes(pd.DataFrame({"id": [4, 5], "name": ["Dagny", "Eve"]}), "Person", "id", node_title_field="name")
    assert sorted(frame_of(g, "Person")["id"]) == [1, 2, 3, 4, 5] and g.node("Person", 4)["title"] == "Dagny"


def test_names_from_an_older_interner_file(base):
    raw = zstandard.ZstdDecompressor().decompressobj().decompress((base / "interner.bin.zst").read_bytes())
    (count,) = struct.unpack_from("<Q", raw)
    names, at = {}, 8
    for _ in range(count):
        (ln,) = struct.unpack_from("<Q", raw, at)
        name = raw[at + 8:at + 8 + ln].decode()
        names[str(fnv1a(name))] = name
        at += 8 + ln
    (base / "interner.bin.zst").unlink()
    (base / "interner.json").write_text(json.dumps(names))
    g = ombrix.load(str(base))
    assert connection_rows(g) == EXPECTED_CONNECTIONS
    assert g.node(ODD_TYPE, "x")["id"] == "x"
    (base / "interner.json").write_text("{not json")
    with pytest.raises(OSError, match="interner.json"):
        ombrix.load(str(base))
