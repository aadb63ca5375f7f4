"""Saved graphs come back exactly: after slot reuse, deletes, vacuum and the
columnar conversion the loaded graph holds the same nodes, properties and
connections as the live one; `to_df` of a loaded or Cypher-extended type
has one column per field; damaged files fail naming the damaged part."""

import json
import os

import pandas as pd
import pytest

import ombrix
from older_saves import file_before_checksums

pytestmark = pytest.mark.skipif(not hasattr(ombrix, "load"), reason="ombrix.load is not built")


def content(g):
    """Every node (type, id, title, properties) and every connection, sorted."""
    nodes = g.cypher("MATCH (n) RETURN n.type AS t, n.id AS id, n.title AS title, properties(n) AS p").to_list()
    edges = g.cypher("MATCH (a)-[r]->(b) RETURN a.type AS at, a.id AS a, b.type AS bt, b.id AS b, "
                     "type(r) AS t, properties(r) AS p").to_list()
    norm = lambda rows: sorted(repr(sorted(r.items())) for r in rows)
    return norm(nodes), norm(edges)


def saved_and_loaded(g, tmp_path):
    path = str(tmp_path / "g.obq")
    g.save(path)
    return ombrix.load(path)


def add(g, type_, ids, **props):
    g.add_nodes(pd.DataFrame({"id": ids, "t": [f"{type_} {i}" for i in ids], **props}), type_, "id", "t")


# ---- each type's rows stay with their nodes ----------------------------------

def reuse_across_types(g):
    add(g, "A", [1, 2], v=[10, 20])
    add(g, "B", ["b1", "b2"], w=[1.5, 2.5])
    g.cypher("MATCH (n:A {id: 1}) DELETE n")
    add(g, "B", ["b3"], w=[3.5])  # takes the freed slot
    g.add_connections(pd.DataFrame({"s": [2], "t": ["b3"]}), "R", "A", "s", "B", "t")


def reuse_inside_one_type(g):
    add(g, "A", [1, 2, 3], v=[10, 20, 30])
    g.cypher("MATCH (n:A {id: 1}) DELETE n")
    add(g, "A", [4], v=[40])
    add(g, "B", ["b1"], w=[1.0])
    g.add_connections(pd.DataFrame({"s": [4, 3], "t": ["b1", "b1"]}), "R", "A", "s", "B", "t")


def reuse_then_vacuum(g):
    reuse_across_types(g)
    g.vacuum()


def columnar_then_reuse(g):
    add(g, "A", [1, 2], v=[10, 20])
    add(g, "B", ["b1", "b2"], w=[1.5, 2.5])
    g.enable_columnar()
    g.cypher("MATCH (n:A {id: 1}) DELETE n")
    add(g, "B", ["b3"], w=[3.5])
    add(g, "A", [3], v=[30])
    g.add_connections(pd.DataFrame({"s": [2, 3], "t": ["b3", "b1"]}), "R", "A", "s", "B", "t")


def delete_only(g):
    add(g, "A", [3, 2], v=[30, 20])
    g.cypher("MATCH (n:A {id: 3}) DELETE n")


def cypher_create_in_loaded_type(g):
    add(g, "A", [1, 2], v=[10, 20])
    g.cypher("MATCH (n:A {id: 1}) DELETE n")
    g.cypher("CREATE (:A {id: 7, title: 'seven', v: 70})")
    g.cypher("CREATE (:B {id: 'b9', title: 'nine'})")


SEQUENCES = [reuse_across_types, reuse_inside_one_type, reuse_then_vacuum, columnar_then_reuse, delete_only,
             cypher_create_in_loaded_type]


@pytest.mark.parametrize("storage", ["default", "mapped"])
@pytest.mark.parametrize("sequence", SEQUENCES, ids=lambda f: f.__name__)
def test_a_saved_graph_loads_with_the_same_content(sequence, storage, tmp_path):
    g = ombrix.KnowledgeGraph() if storage == "default" else ombrix.KnowledgeGraph(storage="mapped")
    sequence(g)
    before = content(g)
    loaded = saved_and_loaded(g, tmp_path)
    assert content(loaded) == before
    # The saved graph stays as it was, and a second save of the loaded one too.
    assert content(g) == before
    (tmp_path / "again").mkdir()
    assert content(saved_and_loaded(loaded, tmp_path / "again")) == before


def test_the_reproduction_returns_the_connected_node():
    import tempfile

    g = ombrix.KnowledgeGraph()
    reuse_across_types(g)
    q = "MATCH (a:A)-[:R]->(b:B) RETURN a.id AS a, b.id AS b"
    assert g.cypher(q).to_list() == [{"a": 2, "b": "b3"}]
    path = os.path.join(tempfile.mkdtemp(), "x.obq")
    g.save(path)
    assert ombrix.load(path).cypher(q).to_list() == [{"a": 2, "b": "b3"}]


# ---- to_df has one column per field --------------------------------------------

def loaded_by_add_nodes(g, n):
    add(g, "A", list(range(n)), v=list(range(n)))
    return g


def then_saved_and_loaded(g, n, tmp_path):
    return saved_and_loaded(loaded_by_add_nodes(g, n), tmp_path)


def then_cypher_create(g, n, tmp_path):
    loaded_by_add_nodes(g, n)
    g.cypher(f"CREATE (:A {{id: {n}, title: 'A {n}', v: {n}}})")
    return g


@pytest.mark.parametrize("n", [3, 60])  # the layout decides the columns above 50 rows
@pytest.mark.parametrize("make", [then_saved_and_loaded, then_cypher_create], ids=lambda f: f.__name__)
def test_to_df_lists_each_field_once(make, n, tmp_path):
    g = make(ombrix.KnowledgeGraph(), n, tmp_path)
    df = g.select("A").to_df()
    assert list(df.columns) == ["type", "title", "id", "v"]
    rows = df.sort_values("id").to_dict("records")
    expected = [{"type": "A", "title": f"A {i}", "id": i, "v": i} for i in range(len(rows))]
    assert rows == expected


# ---- damage is detected -----------------------------------------------------------

def small_graph():
    g = ombrix.KnowledgeGraph()
    add(g, "Person", [1, 2, 3], age=[30, 40, 50], bio=["a", "b", "c"])
    add(g, "City", ["x", "y"], pop=[1.5, 2.5])
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": ["x", "y"], "w": [1, 2]}), "LIVES", "Person", "s", "City", "t",
                      columns=["w"])
    g.set_embeddings("Person", "bio", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.set_timeseries("City", resolution="month", channels=["rain"])
    g.set_time_index("x", ["2020-1", "2020-2"])
    g.add_ts_channel("x", "rain", [1.0, 2.0])
    return g


def file_parts(data):
    """The (name, start, end) of each part of a saved file, from its own sizes."""
    import json
    import struct

    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    parts = [("the file header", 0, 12), ("the metadata section", 12, 12 + meta_len)]
    at = 12 + meta_len
    sizes = [("topology section", meta["topology_compressed_size"])]
    if meta.get("connections_compressed_size"):
        sizes.append(("connections section", meta["connections_compressed_size"]))
    sizes += [(f"column section '{s['type_name']}'", s["compressed_size"]) for s in meta["column_sections"]]
    sizes += [("embeddings section", meta["embeddings_compressed_size"]),
              ("timeseries section", meta["timeseries_compressed_size"])]
    for name, size in sizes:
        parts.append((name, at, at + size))
        at += size
    parts.append(("checksum trailer", at, len(data)))
    return parts


def test_a_flipped_byte_in_any_part_fails_naming_the_part(tmp_path):
    path = tmp_path / "g.obq"
    small_graph().save(str(path))
    data = path.read_bytes()
    parts = file_parts(data)
    assert all(end > start for _, start, end in parts), parts  # every part is present in this file
    for name, start, end in parts:
        for at in sorted({start, (start + end) // 2, end - 1}):
            if at < 4:
                continue  # the format bytes: refused as another format
            damaged = bytearray(data)
            damaged[at] ^= 0x10
            path.write_bytes(bytes(damaged))
            with pytest.raises(OSError) as err:
                ombrix.load(str(path))
            assert name.removeprefix("the ") in str(err.value), (name, at, str(err.value))


def test_a_graph_of_many_nodes_keeps_each_ones_properties_through_the_type_passes(tmp_path):
    """Past some ten thousand nodes the passes that give each type its layout
    and lists read the nodes' types on the worker pool. Nodes of three types
    in interleaved runs (compact from add_nodes, maps from CREATE, none at
    all), some deleted, must keep every property through the columnar
    conversion and a save and load, whose compaction runs the same passes."""
    g = ombrix.KnowledgeGraph()
    for k in range(3):  # 18,000 nodes
        ids = list(range(k * 6000, (k + 1) * 6000, 3))
        add(g, "A", ids, v=[i * 2 for i in ids])
        g.cypher(f"UNWIND range({k * 6000}, {(k + 1) * 6000 - 1}, 3) AS i CREATE (:M {{id: i, title: 'm', w: i + 0.5, "
                 "s: toString(i)})")
        g.add_nodes(pd.DataFrame({"id": [f"e{i}" for i in ids]}), "E", "id")
    g.cypher("MATCH (n:M) WHERE n.id % 7 = 0 DELETE n")
    g.add_connections(pd.DataFrame({"s": list(range(0, 18000, 6)), "t": list(range(3, 18003, 6))}), "R", "A", "s",
                      "A", "t")
    want = content(g)
    assert len(want[0]) == 18000 - len(range(0, 18000, 21))
    loaded = saved_and_loaded(g, tmp_path)
    assert content(loaded) == want
    g.enable_columnar()
    assert content(g) == want
    assert content(saved_and_loaded(g, tmp_path)) == want


def test_holes_at_the_edges_of_the_topology_runs_keep_every_node_in_its_slot(tmp_path):
    """The topology is written in runs of 65,536 slots that a load decodes at
    once, each into the slots it covers. Deleted nodes at the first and last
    slot of a run, inside one and in a row across a run's end must leave
    every other node and connection where it was, through two saves (the
    second of the loaded graph, whose holes the first load placed)."""
    run = 65536
    n = 2 * run + 5000
    g = ombrix.KnowledgeGraph()
    add(g, "A", list(range(0, n, 2)), v=list(range(0, n, 2)))
    add(g, "B", [f"b{i}" for i in range(1, n, 2)])
    links = pd.DataFrame({"s": list(range(0, n - 7, 7)), "t": list(range(7, n, 7))})
    links = links[(links.s % 2 == 0) & (links.t % 2 == 0)]
    g.add_connections(links, "R", "A", "s", "A", "t")
    g.add_connections(pd.DataFrame({"s": list(range(0, n - 3, 6)), "t": [f"b{i}" for i in range(3, n, 6)],
                                    "w": [i / 4 for i in range(0, n - 3, 6)]}), "S", "A", "s", "B", "t", columns=["w"])
    # Slots in the order added: the A nodes (even ids), then the B nodes.
    a_count = len(range(0, n, 2))
    gone = [0, run - 1, run, run + 1, 2 * run - 2, 2 * run - 1, 2 * run, 100_001, n - 1]
    for slot in gone:
        t, key = ("A", 2 * slot) if slot < a_count else ("B", f"b{2 * (slot - a_count) + 1}")
        g.cypher(f"MATCH (x:{t}) WHERE x.id = $id DETACH DELETE x", params={"id": key})

    def slots(graph):  # lighter than content() at this size
        nodes = [graph.select(t).to_df().sort_values("id").reset_index(drop=True) for t in ("A", "B")]
        edges = graph.cypher("MATCH (a)-[r]->(b) RETURN toString(a.id) AS a, toString(b.id) AS b, type(r) AS t, "
                             "r.w AS w").to_df()
        return nodes + [edges.sort_values(["a", "b", "t"]).reset_index(drop=True)]

    want = slots(g)
    assert len(want[0]) + len(want[1]) == n - len(gone)
    loaded = saved_and_loaded(g, tmp_path)
    (tmp_path / "again").mkdir()
    for got in (slots(loaded), slots(saved_and_loaded(loaded, tmp_path / "again"))):
        for a, b in zip(got, want):
            pd.testing.assert_frame_equal(a, b)


def test_checksums_of_large_sections_are_plain_crc32_and_cover_every_byte(tmp_path):
    """A section of several frames and megabytes (the connections' arrays)
    is checked in blocks at once: its CRC must still be the plain CRC-32 of
    the section (so files of either writer load), and damage anywhere in it,
    the last block too, fails."""
    import struct
    import zlib

    import numpy as np

    rng = np.random.default_rng(5)
    n, m = 70_000, 400_000  # past one 65,536-slot frame and one 4 MiB block
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "v": rng.random(n)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": rng.integers(0, n, m), "t": rng.integers(0, n, m), "w": rng.random(m)}),
                      "R", "N", "s", "N", "t", columns=["w"])
    path = tmp_path / "g.obq"
    g.save(str(path))
    data = path.read_bytes()
    parts = file_parts(data)
    trailer_at = parts[-1][1]
    count = struct.unpack("<I", data[-12:-8])[0]
    stored = struct.unpack(f"<{count}I", data[trailer_at:trailer_at + 4 * count])
    name, start, end = parts[3]
    assert name == "connections section" and end - start > 4 << 20
    assert list(stored) == [zlib.crc32(data[a:b]) for _, a, b in parts[:-1]]
    assert ombrix.load(str(path)).shape == g.shape
    for at in (start + (4 << 20) + 1, end - 1):
        damaged = bytearray(data)
        damaged[at] ^= 0x01
        path.write_bytes(bytes(damaged))
        with pytest.raises(OSError, match="connections section is damaged"):
            ombrix.load(str(path))


def test_a_file_without_checksums_still_loads(tmp_path):
    path = tmp_path / "g.obq"
    g = small_graph()
    g.save(str(path))
    data = file_before_checksums(path.read_bytes())  # the file as written before checksums
    path.write_bytes(data)
    loaded = ombrix.load(str(path))
    assert content(loaded) == content(g)
    assert loaded.embeddings("Person", "bio") == g.embeddings("Person", "bio")
    # Bytes past the last section of such a file are ignored, as ever.
    path.write_bytes(data + b"\0" * 100)
    assert content(ombrix.load(str(path))) == content(g)


@pytest.mark.parametrize("cut", [1, 4, 11, 12, 13, 40])
def test_a_file_of_this_version_cut_at_its_end_fails(tmp_path, cut):
    """Without its trailer a file of this version is damaged: it never loads
    unchecked as a file from before checksums."""
    path = tmp_path / "g.obq"
    small_graph().save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[:-cut])
    with pytest.raises(OSError, match="checksum"):
        ombrix.load(str(path))
    # With one more flipped bit too, it still is refused, never other data.
    damaged = bytearray(data[:-cut])
    damaged[len(damaged) // 2] ^= 0x04
    path.write_bytes(bytes(damaged))
    with pytest.raises(OSError):
        ombrix.load(str(path))


def test_a_file_cut_by_its_whole_trailer_says_its_checksums_are_missing(tmp_path):
    path = tmp_path / "g.obq"
    small_graph().save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[:file_parts(data)[-1][1]])
    with pytest.raises(OSError, match="checksums missing"):
        ombrix.load(str(path))


# ---- every name a save refers to is saved ------------------------------------------------------

def emptied_by_detach_delete(g):
    g.cypher("CREATE (n:B {id: 'x', p: 1})")
    g.cypher("CREATE (n:A {id: 1})")
    g.cypher("MATCH (n:B) DETACH DELETE n")


def emptied_by_purge_provisional(g):
    add(g, "A", [1, 2])
    g.add_connections(pd.DataFrame({"s": [1], "t": ["zz"], "w": [2]}), "T", "A", "s", "P", "t", columns=["w"])
    assert g.purge_provisional()["nodes_purged"] == 1


def connection_property_left_unheld(g):
    add(g, "A", [1, 2])
    g.add_connections(pd.DataFrame({"s": [1], "t": [2], "w": [3]}), "T", "A", "s", "A", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [2], "t": [1]}), "U", "A", "s", "A", "t")
    g.cypher("MATCH ()-[r:T]->() DELETE r")


REOPEN_CONTENT = """
import sys
sys.path[:0] = sys.argv[2:]
import ombrix, test_saved_graph_integrity as t
print(repr(t.content(ombrix.load(sys.argv[1]))))
"""


@pytest.mark.parametrize("steps", [emptied_by_detach_delete, emptied_by_purge_provisional,
                                   connection_property_left_unheld], ids=lambda f: f.__name__)
def test_a_graph_with_an_emptied_type_saves_what_it_loads(tmp_path, capfd, steps):
    """A type without nodes (or a connection property no connection holds)
    is still named by the saved records: after a file round trip and the
    switch to disk, the directory save holds its name and loads, here and in
    a new process."""
    import subprocess
    import sys

    g = ombrix.KnowledgeGraph()
    steps(g)
    want = content(g)
    loaded = saved_and_loaded(g, tmp_path)
    assert content(loaded) == want
    loaded.enable_disk_mode()
    d = str(tmp_path / "d")
    loaded.save(d)
    assert content(ombrix.load(d)) == want
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", REOPEN_CONTENT, d, here, os.path.dirname(ombrix.__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(want)
    assert "BUG" not in capfd.readouterr().err


# ---- file names made from type names are bounded -------------------------------------------

LONG = "T" * 300


@pytest.mark.parametrize("form", ["memory", "mapped", "disk", "disk, mixed kinds"])
def test_a_type_of_a_300_character_name_saves_and_loads(tmp_path, form):
    g = ombrix.KnowledgeGraph(**({"storage": "disk", "path": str(tmp_path / "w")} if form.startswith("disk") else
                                 {"storage": "mapped"} if form == "mapped" else {}))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "p": [2, 3]}), LONG, "id")
    g.add_nodes(pd.DataFrame({"id": [1], "p": [7]}), LONG + "U", "id")  # shares the start of the name
    if form.endswith("mixed kinds"):
        g.cypher(f"MATCH (n:{LONG} {{id: 2}}) SET n.p = 'text'")  # a column of its own file
    g.create_index(LONG, "p")
    want = content(g)
    path = str(tmp_path / ("d" if form.startswith("disk") else "g.obq"))
    g.save(path)
    back = ombrix.load(path)
    assert content(back) == want
    three = [] if form.endswith("mixed kinds") else [{"id": 2}]
    assert back.cypher(f"MATCH (n:{LONG}) WHERE n.p = 3 RETURN n.id AS id").to_list() == three
    assert all(len(name) <= 255 for _, dirs, files in os.walk(tmp_path) for name in dirs + files)


def test_a_topology_in_one_frame_with_holes_loads_every_node_into_its_slot(tmp_path):
    """Files written before the topology was cut into pieces hold it as one
    zstd frame, which the load decodes as a whole record (nodes first, the
    holes after them): each node must still land in its own slot."""
    import json
    import struct

    import zstandard

    g = ombrix.KnowledgeGraph()
    add(g, "A", list(range(40)), v=list(range(40)))
    add(g, "B", [f"b{i}" for i in range(30)])
    g.add_connections(pd.DataFrame({"s": list(range(0, 39)), "t": [f"b{i % 30}" for i in range(1, 40)]}), "R",
                      "A", "s", "B", "t")
    g.cypher("MATCH (a:A) WHERE a.id % 7 = 3 DETACH DELETE a")
    g.cypher("MATCH (b:B) WHERE b.id IN ['b0', 'b11', 'b29'] DETACH DELETE b")
    path = tmp_path / "g.obq"
    g.save(str(path))
    data = path.read_bytes()
    parts = file_parts(data)
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    _, start, end = parts[2]
    raw = zstandard.ZstdDecompressor().stream_reader(data[start:end], read_across_frames=True).read()
    one = zstandard.ZstdCompressor(level=3).compress(raw)
    meta["topology_compressed_size"] = len(one)
    text = json.dumps(meta).encode()
    rewritten = data[:8] + struct.pack("<I", len(text)) + text + one + data[end:parts[-1][1]]
    path.write_bytes(file_before_checksums(rewritten))  # without the checksums it no longer matches
    assert content(ombrix.load(str(path))) == content(g)


# ---- the CSV export reads back through its blueprint ---------------------------

def several_pairs(g):
    """LIVES joins Person -> City and Company -> City, NEAR joins City -> City."""
    add(g, "Person", [1, 2], age=[30, 40])
    add(g, "Company", ["c1"], size=[10])
    add(g, "City", ["x", "y"], pop=[1.5, 2.5])
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": ["x", "y"], "w": [1, 2]}), "LIVES", "Person", "s", "City", "t",
                      columns=["w"])
    g.add_connections(pd.DataFrame({"s": ["c1"], "t": ["y"], "w": [3]}), "LIVES", "Company", "s", "City", "t",
                      columns=["w"])
    g.add_connections(pd.DataFrame({"s": ["x"], "t": ["y"]}), "NEAR", "City", "s", "City", "t")


def exported_and_rebuilt(g, tmp_path):
    out = tmp_path / "export"
    g.export_csv(str(out))
    rebuilt, _ = ombrix.from_blueprint_native(str(out / "blueprint.json"))
    return rebuilt


def test_every_type_pair_of_a_connection_type_reads_back(tmp_path):
    g = ombrix.KnowledgeGraph()
    several_pairs(g)
    rebuilt = exported_and_rebuilt(g, tmp_path)
    q = "MATCH (a)-[r]->(b) RETURN a.type AS at, a.id AS a, type(r) AS t, r.w AS w, b.type AS bt, b.id AS b"
    # Text forms: the CSV files carry no type for ids and connection properties.
    as_text = lambda h: sorted(tuple(str(v) for v in row.values()) for row in h.cypher(q).to_list())
    assert as_text(rebuilt) == as_text(g)
    assert rebuilt.cypher("MATCH (n) WHERE n._provisional RETURN count(*) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("after", [
    lambda g: None,
    lambda g: g.cypher("MATCH (n:City {id: 'z'}) SET n.pop = 3.5"),  # a placeholder with a property
    lambda g: g.cypher("MATCH ()-[r:LIVES]->(:City {id: 'z'}) DELETE r"),  # and one no connection reaches
], ids=["connected", "with_a_property", "unconnected"])
def test_an_export_with_placeholders_reads_back_with_them(tmp_path, after):
    g = ombrix.KnowledgeGraph()
    several_pairs(g)
    with pytest.warns(UserWarning, match="vivified"):
        g.add_connections(pd.DataFrame({"s": [1], "t": ["z"]}), "LIVES", "Person", "s", "City", "t")
    after(g)
    rebuilt = exported_and_rebuilt(g, tmp_path)
    q = "MATCH (n) RETURN n.type AS t, n.id AS id, n._provisional AS p, n.pop AS pop"
    # Text forms: the CSV files carry no type for ids.
    rows = lambda h: sorted(tuple(str(v) for v in row.values()) for row in h.cypher(q).to_list())
    assert rows(rebuilt) == rows(g)
    assert rebuilt.cypher("MATCH (n) WHERE n._provisional RETURN n.id AS id").to_list() == [{"id": "z"}]


# ---- exports are written beside and swapped in ---------------------------------

def test_an_export_replaces_the_earlier_one_whole(tmp_path):
    out = tmp_path / "export"
    g = ombrix.KnowledgeGraph()
    several_pairs(g)
    g.export_csv(str(out))
    (out / "notes.txt").write_text("mine")  # not the export's: stays
    stale = tmp_path / ".export.export-abc123"  # what a killed export left
    (stale / "nodes").mkdir(parents=True)
    small = ombrix.KnowledgeGraph()
    add(small, "Person", [7])
    small.export_csv(str(out))
    files = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert files == ["blueprint.json", "nodes/Person.csv", "notes.txt"]
    assert not stale.exists()
    assert [p.name for p in tmp_path.iterdir()] == ["export"]


@pytest.mark.parametrize("write", [
    lambda g, p: g.save(str(p)),
    lambda g, p: g.export(str(p), format="graphml"),
], ids=["save", "export"])
def test_stale_temporaries_go_and_live_ones_stay(tmp_path, write):
    import fcntl

    target = tmp_path / "g.out"
    dead = tmp_path / ".g.out.tmp-dead00"
    dead.write_bytes(b"x" * 100)
    live = tmp_path / ".g.out.tmp-live00"
    with open(live, "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a writer still at work holds its lock
        g = ombrix.KnowledgeGraph()
        add(g, "A", [1])
        write(g, target)
        assert sorted(p.name for p in tmp_path.iterdir()) == [".g.out.tmp-live00", "g.out"]


def test_exports_get_the_mode_of_a_plain_file(tmp_path):
    g = ombrix.KnowledgeGraph()
    several_pairs(g)
    old = os.umask(0o022)
    try:
        g.export(str(tmp_path / "g.graphml"))
        g.save(str(tmp_path / "g.obq"))
        g.export_csv(str(tmp_path / "csv"))
    finally:
        os.umask(old)
    paths = [tmp_path / "g.graphml", tmp_path / "g.obq"] + list((tmp_path / "csv").rglob("*"))
    modes = {str(p.relative_to(tmp_path)): oct(p.stat().st_mode & 0o777) for p in paths}
    assert modes == {k: ("0o755" if (tmp_path / k).is_dir() else "0o644") for k in modes}
    assert oct((tmp_path / "csv").stat().st_mode & 0o777) == "0o755"


# ---- blueprints never drop data silently ---------------------------------------

BLUEPRINT_LOSSES = [
    # (files, blueprint nodes, words the warning holds)
    ({"p.csv": b"id,name\n1,ok\n2,\xff\n"}, {"P": {"csv": "p.csv"}}, ["p.csv", "invalid UTF-8"]),
    ({}, {"P": {"csv": "missing.csv"}}, ["missing.csv"]),
    ({"p.csv": "id\n1\n2\n", "r.csv": "src,target_id\n1,2\n"},
     {"P": {"csv": "p.csv", "connections": {"junction_edges": {"R": {
         "csv": "r.csv", "source_fk": "source_id", "target": "P", "target_fk": "target_id"}}}}},
     ["r.csv", "source_id"]),
]


@pytest.mark.parametrize("files, spec, words", BLUEPRINT_LOSSES)
def test_a_file_the_blueprint_cannot_load_is_a_warning(tmp_path, files, spec, words):
    for name, text in files.items():
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    bp = tmp_path / "blueprint.json"
    bp.write_text(json.dumps({"nodes": spec}))
    with pytest.warns(UserWarning) as caught:
        ombrix.from_blueprint_native(str(bp))
    texts = [str(w.message) for w in caught]
    assert any(all(word in t for word in words) for t in texts), texts


def test_a_blueprint_that_is_not_utf8_is_reported_as_such(tmp_path):
    bp = tmp_path / "blueprint.json"
    bp.write_bytes(b'{"nodes": {"\xff": {}}}')
    with pytest.raises(ValueError, match="not valid UTF-8"):
        ombrix.from_blueprint_native(str(bp))


# ---- add_nodes refuses what it cannot store as given ----------------------------

@pytest.mark.parametrize("frame, column, row", [
    ({"id": [1, 2], "s": ["ok", "bad \ud800"]}, "s", 1),
    ({"id": [1, 2], "s": [b"raw", "ok"]}, "s", 0),
    ({"id": [1, 2], "s": ["ok", bytearray(b"raw")]}, "s", 1),
    ({"id": ["a", "\udc80"], "s": ["x", "y"]}, "id", 1),
    ({"id": [1, 2], "s": ["x", "y"], "t": ["fine", b"title"]}, "t", 1),
])
def test_add_nodes_refuses_text_it_cannot_store(frame, column, row):
    g = ombrix.KnowledgeGraph()
    title = "t" if "t" in frame else None
    with pytest.raises(TypeError, match=rf"column '{column}', row {row}"):
        g.add_nodes(pd.DataFrame(frame), "A", "id", title)
    assert g.cypher("MATCH (n) RETURN count(*) AS c").to_list() == [{"c": 0}]
