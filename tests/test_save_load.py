"""Save and load round trips: every node, connection, property value kind,
id, title, index definition, schema and type metadata comes back, node
indices with holes included; damaged files fail with IOError, never crash."""

import datetime
import math
import os
import random
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import ombrix
from older_saves import file_before_checksums

pytestmark = pytest.mark.skipif(not hasattr(ombrix, "load"), reason="ombrix.load is not built")


def dump(g):
    """Every node with its id, title, type and properties, and every connection."""
    nodes = g.cypher("MATCH (n) RETURN n.type AS t, n.id AS id, n.title AS title, properties(n) AS p").to_list()
    edges = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, b.id AS b, type(r) AS t, properties(r) AS p").to_list()
    key = lambda d: repr(sorted(d.items(), key=lambda kv: kv[0]))
    norm = lambda rows: sorted((key(r) for r in rows))
    return norm(nodes), norm(edges)


def as_networkx(g):
    """The graph as a networkx MultiDiGraph keyed by (type, id), with the
    properties as attributes."""
    import networkx as nx

    out = nx.MultiDiGraph()
    for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, properties(n) AS p").to_list():
        out.add_node((r["t"], r["id"]), **{k: repr(v) for k, v in (r["p"] or {}).items()})
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS at, a.id AS a, labels(b)[0] AS bt, b.id AS b, "
                    "type(r) AS t, properties(r) AS p").to_list()
    for r in rows:
        out.add_edge((r["at"], r["a"]), (r["bt"], r["b"]), key=None, t=r["t"],
                     **{k: repr(v) for k, v in (r["p"] or {}).items()})
    return out


def same_networkx(x, y):
    """The same nodes with the same attributes and the same multiset of edges."""
    return (dict(x.nodes(data=True)) == dict(y.nodes(data=True))
            and sorted(map(repr, x.edges(data=True))) == sorted(map(repr, y.edges(data=True))))


def round_trip(g, tmp_path, name="g.obq"):
    path = str(tmp_path / name)
    before = dump(g)
    before_nx = as_networkx(g)
    g.save(path)
    loaded = ombrix.load(path)
    assert dump(loaded) == before
    assert loaded.shape == g.shape
    assert same_networkx(as_networkx(loaded), before_nx)
    return loaded


def people():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({
        "id": [1, 2, 3, 4],
        "name": ["Ann", "Bob", "Cid", "Dan"],
        "age": [30, None, 41, 52],
        "score": [0.5, math.inf, -0.0, 1e300],
        "ok": [True, False, True, None],
        "born": [datetime.date(1990, 1, 2), None, datetime.date(1, 1, 1), datetime.date(9999, 12, 31)],
        "big": [2**62 + 1, -2**63, 0, 7],
        "note": ["", "ß \u2603 \U0001f600", "a\nb", None],
    }), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["c1", "c2"], "name": ["Oslo", "Bergen"]}), "City", "id",
                node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": ["c1", "c1", "c2"], "w": [1.5, 2.0, None]}),
                      "LIVES_IN", "Person", "s", "City", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1, 3], "t": [3, 3]}), "KNOWS", "Person", "s", "Person", "t")
    return g


def test_every_kind_indexes_schema_and_metadata_come_back(tmp_path):
    g = people()
    g.create_index("Person", "age")
    g.create_range_index("Person", "score")
    g.create_composite_index("Person", ["age", "ok"])
    g = g.define_schema({"nodes": {"Person": {"required": ["name"]}}})
    loaded = round_trip(g, tmp_path)
    assert loaded.list_indexes() == g.list_indexes()
    assert loaded.list_composite_indexes() == g.list_composite_indexes()
    assert loaded.schema_definition() == g.schema_definition()
    assert loaded.cypher("MATCH (n:Person {age: 41}) RETURN n.name AS n").to_list() == [{"n": "Cid"}]
    assert loaded.cypher("MATCH (n:Person) WHERE n.score > 1 RETURN n.name AS n ORDER BY n").to_list() == [
        {"n": "Bob"}, {"n": "Dan"}]


def test_holes_are_kept_and_reused(tmp_path):
    g = ombrix.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:N {v: i})")
    g.cypher("MATCH (n:N) WHERE n.v IN [2, 5] DELETE n")
    loaded = round_trip(g, tmp_path)
    loaded.cypher("CREATE (:N {v: 100})")
    assert loaded.graph_info()["node_capacity"] == 10  # a vacant slot was reused
    assert sorted(r["v"] for r in loaded.cypher("MATCH (n:N) RETURN n.v AS v").to_list()) == [
        0, 1, 3, 4, 6, 7, 8, 9, 100]


names = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), min_size=1, max_size=6)
values = st.one_of(st.none(), st.integers(-2**63, 2**63 - 1), st.floats(allow_nan=False), st.booleans(),
                   st.text(max_size=8))


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.data())
def test_random_graphs_round_trip(tmp_path_factory, data):
    n = data.draw(st.integers(1, 30))
    g = ombrix.KnowledgeGraph()
    types = data.draw(st.lists(st.sampled_from(["A", "B", "C d", "../x"]), min_size=1, max_size=3, unique=True))
    for t in types:
        props = data.draw(st.lists(st.sampled_from(["p", "q", "r"]), unique=True, max_size=3))
        frame = {"id": list(range(n)), "name": [f"{t}{i}" for i in range(n)]}
        for p in props:
            column = data.draw(st.lists(values, min_size=n, max_size=n))
            frame[p] = pd.Series(column, dtype=object)
        g.add_nodes(pd.DataFrame(frame), t, "id", node_title_field="name")
    m = data.draw(st.integers(0, 40))
    for _ in range(m):
        a, b = data.draw(st.sampled_from(types)), data.draw(st.sampled_from(types))
        g.cypher(f"MATCH (x:`{a}` {{id: $i}}), (y:`{b}` {{id: $j}}) CREATE (x)-[:R {{w: $w}}]->(y)",
                 params={"i": data.draw(st.integers(0, n - 1)), "j": data.draw(st.integers(0, n - 1)),
                         "w": data.draw(st.integers(-5, 5))})
    if data.draw(st.booleans()):
        g.cypher(f"MATCH (x:`{types[0]}`) WHERE x.id % 3 = 1 DETACH DELETE x")
    round_trip(g, tmp_path_factory.mktemp("rt"))


def test_short_and_old_files_give_their_texts(tmp_path):
    short = tmp_path / "short.obq"
    short.write_bytes(b"RGF")
    with pytest.raises(OSError):
        ombrix.load(str(short))
    old = tmp_path / "old.obq"
    old.write_bytes(b"RGF\x03" + bytes(20))
    with pytest.raises(OSError):
        ombrix.load(str(old))
    with pytest.raises(OSError, match="does not contain a valid disk graph"):
        ombrix.load(str(tmp_path))


def test_damaged_files_never_crash(tmp_path):
    g = people()
    path = tmp_path / "g.obq"
    g.save(str(path))
    data = path.read_bytes()
    rng = random.Random(5)
    cases = [data[:rng.randrange(len(data))] for _ in range(50)]
    for _ in range(50):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    # In a child, so that a crash shows up as a failure instead of ending the run.
    (tmp_path / "cases").mkdir()
    for i, c in enumerate(cases):
        (tmp_path / "cases" / f"{i}.obq").write_bytes(c)
    script = textwrap.dedent(f"""
        import os, ombrix
        d = {str(tmp_path / "cases")!r}
        for name in sorted(os.listdir(d)):
            try:
                ombrix.load(os.path.join(d, name)).cypher("MATCH (n) RETURN count(*) AS c").to_list()
            except OSError:
                pass
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "done"


def without_checksums(data):
    """The file without its checksum trailer: a file as written before
    checksums, which loads unchecked, so that a test can rewrite its parts."""
    return file_before_checksums(data)


def rewrite_column_section(path, type_name, change):
    """Rewrites one node type's column section of a saved file through
    `change(pack bytes) -> pack bytes`, fixing the sizes the metadata states."""
    import json
    import struct

    import zstandard

    data = without_checksums(path.read_bytes())
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    at = 12 + meta_len + meta["topology_compressed_size"] + meta.get("connections_compressed_size", 0)
    head, blobs = data[12 + meta_len:at], []
    for sec in meta["column_sections"]:
        blob = data[at:at + sec["compressed_size"]]
        at += sec["compressed_size"]
        if sec["type_name"] == type_name:
            pack = zstandard.ZstdDecompressor().stream_reader(blob).read()
            blob = zstandard.ZstdCompressor().compress(change(pack))
            sec["compressed_size"] = len(blob)
        blobs.append(blob)
    new_meta = json.dumps(meta, separators=(",", ":")).encode()
    path.write_bytes(data[:4] + data[4:8] + struct.pack("<I", len(new_meta)) + new_meta + head +
                     b"".join(blobs) + data[at:])


@pytest.mark.parametrize("old, new", [
    ("\u00df".encode(), b"\xc3\x28"),  # a lead byte without its continuation
    ("\u2603".encode(), b"\xed\xa0\x80"),  # an encoded surrogate
])
def test_a_string_column_holding_invalid_utf8_is_refused(tmp_path, old, new):
    g = people()
    path = tmp_path / "g.obq"
    g.save(str(path))
    rewrite_column_section(path, "Person", lambda pack: pack.replace(old, new, 1))
    with pytest.raises(IOError, match=r"column 'note' \(string\): row 1 is not valid UTF-8"):
        ombrix.load(str(path))


def test_a_string_column_row_cut_inside_a_character_is_refused(tmp_path):
    # Rows "ab" and "\u00e9": moving the offset between them by one keeps the
    # whole text valid but cuts the second character in two.
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "s": ["ab", "\u00e9"]}), "T", "id")
    path = tmp_path / "g.obq"
    g.save(str(path))
    import struct
    offsets = struct.pack("<QQQ", 0, 2, 4)
    rewrite_column_section(path, "T", lambda pack: pack.replace(offsets, struct.pack("<QQQ", 0, 3, 4), 1))
    with pytest.raises(IOError, match=r"column 's' \(string\): row 0 is not valid UTF-8"):
        ombrix.load(str(path))


def test_a_date_column_cell_that_is_no_date_is_refused(tmp_path):
    # A day number past the last date: it used to load, read as no value
    # through n.d while the in-place compares counted it as a value.
    import struct
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "d": [datetime.date(1990, 1, 2), datetime.date(9999, 12, 31)]}), "T", "id")
    path = tmp_path / "g.obq"
    g.save(str(path))
    day = struct.pack("<i", 7306)  # 1990-01-02

    def damage(pack):
        assert pack.count(day) == 1
        return pack.replace(day, struct.pack("<i", 2**31 - 1))
    rewrite_column_section(path, "T", damage)
    with pytest.raises(IOError, match=r"column 'd' \(date\): row 0 holds day 2147483647, which is not a date"):
        ombrix.load(str(path))


# ---- the topology's frames -----------------------------------------------------------
#
# A file of core data version 3 (see tests/data/README.md): its connections
# are records in the topology section. What it was saved with:
RECORDS_FILE = os.path.join(os.path.dirname(__file__), "data", "obq_edge_records.obq")
RECORDS_FILE_NODES = [(1, "P", "a", 30, None), (2, "P", "b", 41, None), (3, "P", "c", 52, None),
                      (4, "P", "d", 63, None), (10, "Q", 10, None, 0.5), (11, "Q", 11, None, -2.0)]
RECORDS_FILE_EDGES = [(1, "R", 2, 5, None, None), (1, "R", 3, 9, None, None), (2, "R", 3, -7, None, None),
                      (2, "S", 10, None, "t1", 1.5), (3, "R", 4, 2**40, None, None), (4, "R", 1, 0, None, None)]


def listed(g):
    nodes = g.cypher("MATCH (a) RETURN a.id AS id, labels(a)[0] AS t, a.title AS n, a.age AS age, a.x AS x").to_list()
    edges = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS a, type(k) AS t, b.id AS b, k.w AS w, k.tag AS tag, "
                     "k.f AS f").to_list()
    return (sorted((r["id"], r["t"], r["n"], r["age"], r["x"]) for r in nodes),
            sorted((r["a"], r["t"], r["b"], r["w"], r["tag"], r["f"]) for r in edges))


def test_a_file_of_connection_records_loads_and_saves_again(tmp_path):
    import struct

    with open(RECORDS_FILE, "rb") as f:
        assert struct.unpack("<I", f.read(8)[4:])[0] == 3
    g = ombrix.load(RECORDS_FILE)
    assert listed(g) == (RECORDS_FILE_NODES, RECORDS_FILE_EDGES)
    # The hole and the vacant connection slot are kept, and reused.
    assert g.graph_info()["node_capacity"] == 7
    g.cypher("CREATE (:P {id: 6, title: 'f'})")
    assert g.graph_info()["node_capacity"] == 7
    g.cypher("MATCH (a:P {id: 6}), (b:Q {id: 11}) CREATE (a)-[:S {tag: 't3'}]->(b)")
    after = listed(round_trip(g, tmp_path))
    assert after[1][-1] == (6, "S", 11, None, "t3", None) and after == listed(g)


# The writer compresses the topology record in pieces, one frame each (the
# node count, runs of 65536 node slots, the holes with the connection bound,
# runs of 65536 connection slots), and the reader decodes such frames at once.
# Any other cut of the same bytes, and a fault anywhere, must give what the
# whole record decoded in one pass gives.

def split_topology(data):
    """(metadata, the decompressed frames of the topology, the bytes after it)."""
    import json
    import struct

    import zstandard

    data = without_checksums(data)
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    at = 12 + meta_len
    blob, rest = data[at:at + meta["topology_compressed_size"]], data[at + meta["topology_compressed_size"]:]
    frames = []
    while blob:
        d = zstandard.ZstdDecompressor().decompressobj()
        frames.append(d.decompress(blob))
        blob = d.unused_data
    return meta, frames, rest


def join_topology(data, meta, blob, rest):
    import json
    import struct

    data = without_checksums(data)  # the header of a file that has none
    meta = dict(meta, topology_compressed_size=len(blob))
    text = json.dumps(meta, separators=(",", ":"), sort_keys=True).encode()
    return data[:8] + struct.pack("<I", len(text)) + text + blob + rest


def frames_of(pieces):
    import zstandard

    return b"".join(zstandard.ZstdCompressor(level=1).compress(p) for p in pieces)


def multi_piece_graph(g):
    """A graph whose topology spans several node and connection pieces, with
    node holes, vacant connection slots and connection properties of several
    kinds."""
    n, m = 70_000, 140_000
    rng = random.Random(3)
    g.add_nodes(pd.DataFrame({"id": list(range(n)), "name": [f"n{i}" for i in range(n)],
                              "v": [i % 7 for i in range(n)]}), "N", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["a", "b"], "name": ["A", "B"]}), "M", "id", node_title_field="name")
    w = pd.Series([rng.choice([1.5, -2, "x", None, True]) for _ in range(m)], dtype=object)
    g.add_connections(pd.DataFrame({"s": [rng.randrange(n) for _ in range(m)],
                                    "t": [rng.randrange(n) for _ in range(m)], "w": w}),
                      "R", "N", "s", "N", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1, 2, 69_999], "t": ["a", "b", "a"]}), "TO", "N", "s", "M", "t")
    g.cypher("MATCH (x:N) WHERE x.id % 9973 = 5 DETACH DELETE x")
    return g


@pytest.fixture(scope="module")
def multi_piece_file(tmp_path_factory):
    """multi_piece_graph saved with its connections as records in the
    topology, as files of core data version 3 hold them."""
    T = pytest.importorskip("_ombrix_testing")
    path = tmp_path_factory.mktemp("pieces") / "g.obq"
    T.maintain_save_connection_records(multi_piece_graph(T.maintain_new_graph()), str(path))
    return path.read_bytes()


def summary(g):
    edges = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, b.id AS b, type(r) AS t, r.w AS w").to_list()
    nodes = g.cypher("MATCH (x) RETURN x.id AS id, x.title AS t, x.v AS v, labels(x) AS l").to_list()
    return (g.shape, g.graph_info()["node_capacity"], sorted(map(repr, nodes)), sorted(map(repr, edges)),
            g.cypher("MATCH (x:N {id: 7})-[r]->(y) RETURN y.id AS y, r.w AS w").to_list())


def load_bytes(tmp_path, data, name):
    p = tmp_path / name
    p.write_bytes(data)
    try:
        return summary(ombrix.load(str(p)))
    except OSError as e:
        return ("error", str(e))


def struct_u64(b):
    import struct
    return struct.unpack("<Q", b[:8])[0]


def recut(frames):
    """Other ways to frame the same record."""
    whole = b"".join(frames)
    four_mib = [whole[i:i + (4 << 20)] for i in range(0, len(whole), 4 << 20)]
    merged = [frames[0] + frames[1]] + frames[2:]
    split = frames[:4] + [frames[4][:1000], frames[4][1000:]] + frames[5:]
    return {
        "one frame": frames_of([whole]),
        "4 MiB runs": frames_of(four_mib),
        "two pieces in a frame": frames_of(merged),
        "a piece in two frames": frames_of(split),
        "a skippable frame between pieces": frames_of(frames[:3]) + b"\x50\x2a\x4d\x18" + (3).to_bytes(4, "little")
        + b"abc" + frames_of(frames[3:]),
        "an empty frame between pieces": frames_of(frames[:3] + [b""] + frames[3:]),
    }


def test_every_framing_of_the_topology_loads_the_same(tmp_path, multi_piece_file):
    meta, frames, rest = split_topology(multi_piece_file)
    # As saved: the node count, two node runs, the holes, three connection runs.
    assert [len(f) for f in frames[:1]] == [8] and len(frames) == 7
    expected = load_bytes(tmp_path, multi_piece_file, "saved.obq")
    assert expected[0][0] == 70_002 - 8 and expected[0][1] > 139_000
    for name, blob in recut(frames).items():
        assert load_bytes(tmp_path, join_topology(multi_piece_file, meta, blob, rest), "recut.obq") == expected, name


def _set(piece, at, value):
    return piece[:at] + value + piece[at + len(value):]


def damaged_topologies(frames):
    """(name, the frames with one fault) for faults of every kind the decoder
    checks, each placed in a piece that is not the first."""
    import struct

    holes = struct_u64(frames[3])
    edge_piece = frames[5]
    assert edge_piece[0] == 1 and edge_piece[9:18] == struct.pack("<Q", 1) + b"R"  # a connection of type R
    hole = struct.unpack("<I", frames[3][8:12])[0]
    return [
        ("bad option tag", frames[:5] + [_set(edge_piece, 0, b"\x02")] + frames[6:]),
        ("target past the bound", frames[:5] + [_set(edge_piece, 5, struct.pack("<I", 0xFFFFFFF0))] + frames[6:]),
        ("target at a hole", frames[:5] + [_set(edge_piece, 5, struct.pack("<I", hole))] + frames[6:]),
        ("hole past the bound", frames[:3] + [_set(frames[3], 8, struct.pack("<I", 0xFFFFFFF0))] + frames[4:]),
        ("holes out of order", frames[:3] + [_set(frames[3], 8 + 4 * (holes - 1), struct.pack("<I", 0))] + frames[4:]),
        ("undirected", frames[:3] + [_set(frames[3], len(frames[3]) - 12, struct.pack("<I", 0))] + frames[4:]),
        ("last piece cut short", frames[:-1] + [frames[-1][:-3]]),
        ("bytes after the record", frames[:-1] + [frames[-1] + b"\x01\x02"]),
        ("one connection slot more", frames[:3] + [_set(frames[3], len(frames[3]) - 8,
                                                        struct.pack("<Q", struct_u64(frames[3][-8:]) + 1))] + frames[4:]),
        ("a node type name cut", frames[:1] + [frames[1][:-1]] + frames[2:]),
        ("a name that is not UTF-8", frames[:5] + [_set(edge_piece, 17, b"\xff")] + frames[6:]),
        ("node count one less", [struct.pack("<Q", struct_u64(frames[0]) - 1)] + frames[1:]),
    ]


def test_a_fault_in_any_piece_gives_what_the_whole_record_gives(tmp_path, multi_piece_file):
    meta, frames, rest = split_topology(multi_piece_file)
    for name, pieces in damaged_topologies(frames):
        by_piece = load_bytes(tmp_path, join_topology(multi_piece_file, meta, frames_of(pieces), rest), "a.obq")
        whole = load_bytes(tmp_path, join_topology(multi_piece_file, meta, frames_of([b"".join(pieces)]), rest),
                           "b.obq")
        assert by_piece == whole, name
        if name != "bytes after the record":
            assert by_piece[0] == "error" and "binrec deserialization failed" in by_piece[1], (name, by_piece[:2])


# ---- the connections section ---------------------------------------------------
# A save writes the connections as arrays in a section of their own (the
# endpoints, the type runs, each property column); a load must give what the
# same graph saved with its connections as records gives, and refuse every
# array that does not fit the nodes.

def whole_values_graph(g):
    """Connections whose text property fills its column (an array of whole
    values), one of them without it, and a property on one connection only."""
    n = 400
    g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
    g.add_connections(pd.DataFrame({"s": list(range(n - 1)), "t": list(range(1, n)),
                                    "tag": [f"t{i}" if i != 7 else None for i in range(n - 1)]}),
                      "R", "N", "s", "N", "t", columns=["tag"])
    g.add_connections(pd.DataFrame({"s": [5], "t": [0], "rare": [2.5]}), "S", "N", "s", "N", "t", columns=["rare"])
    g.cypher("MATCH (a:N {id: 9})-[r]->() DELETE r")
    return g


def reuse_summary(g):
    """summary() after a connection is added into a vacant slot."""
    g.cypher("MATCH (a:N {id: 3}), (b:N {id: 4}) CREATE (a)-[:NEW {w: 1}]->(b)")
    new = g.cypher("MATCH ()-[r:NEW]->() RETURN id(r) AS e").to_list()
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN id(r) AS e, a.id AS a, b.id AS b, type(r) AS t, "
                    "properties(r) AS p ORDER BY e").to_list()
    return summary(g), new, [repr(r) for r in rows]


@pytest.mark.parametrize("make", [multi_piece_graph, whole_values_graph])
def test_connection_arrays_load_as_connection_records_do(tmp_path, make):
    T = pytest.importorskip("_ombrix_testing")
    g = make(ombrix.KnowledgeGraph())
    g.save(str(tmp_path / "arrays.obq"))
    T.maintain_save_connection_records(make(T.maintain_new_graph()), str(tmp_path / "records.obq"))
    arrays, records = ombrix.load(str(tmp_path / "arrays.obq")), ombrix.load(str(tmp_path / "records.obq"))
    assert dump(arrays) == dump(records) == dump(g)
    assert reuse_summary(arrays) == reuse_summary(records)
    # Saved again (now from the loaded arrays), the same graph comes back.
    assert dump(round_trip(arrays, tmp_path, "again.obq")) == dump(records)


def connections_parts(data):
    """(the bytes before the section, the section's header fields, its raw
    arrays in order, the bytes after it) of a file without checksums."""
    import json
    import struct

    import zstandard

    data = without_checksums(data)
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    at = 12 + meta_len + meta["topology_compressed_size"]
    sec = data[at:at + meta["connections_compressed_size"]]
    head = sec[8:8 + struct.unpack("<Q", sec[:8])[0]]
    pos = 0

    def take(fmt):
        nonlocal pos
        out = struct.unpack_from(fmt, head, pos)
        pos += struct.calcsize(fmt)
        return out

    bound, count = take("<QQ")
    names = []
    for _ in range(count):
        (n,) = take("<Q")
        names.append(head[pos:pos + n])
        pos += n
    ends_size, runs, runs_size, ncols = take("<QQQQ")
    columns, sizes = [], [ends_size, runs_size]
    for _ in range(ncols):
        (n,) = take("<Q")
        name = head[pos:pos + n]
        pos += n
        dense, kind, width, base, entries, *three = take("<BBBIQQQQ")
        columns.append([name, dense, kind, width, base, entries])
        sizes += three
    arrays, p = [], 8 + len(head)
    for size in sizes:
        arrays.append(zstandard.ZstdDecompressor().decompressobj().decompress(sec[p:p + size]) if size else b"")
        p += size
    fields = {"bound": bound, "names": names, "runs": runs, "columns": columns}
    return (data[:12], meta, data[12 + meta_len:at]), fields, arrays, data[at + len(sec):]


def connections_join(before, fields, arrays, after):
    import json
    import struct

    import zstandard

    header12, meta, topology = before
    blobs = [zstandard.ZstdCompressor(level=1).compress(a) if a else b"" for a in arrays]
    head = struct.pack("<QQ", fields["bound"], len(fields["names"]))
    for name in fields["names"]:
        head += struct.pack("<Q", len(name)) + name
    head += struct.pack("<QQQQ", len(blobs[0]), fields["runs"], len(blobs[1]), len(fields["columns"]))
    for i, (name, dense, kind, width, base, entries) in enumerate(fields["columns"]):
        head += struct.pack("<Q", len(name)) + name + struct.pack("<BBBIQ", dense, kind, width, base, entries)
        head += struct.pack("<QQQ", *(len(b) for b in blobs[2 + 3 * i:5 + 3 * i]))
    sec = struct.pack("<Q", len(head)) + head + b"".join(blobs)
    meta = dict(meta, connections_compressed_size=len(sec))
    text = json.dumps(meta, separators=(",", ":"), sort_keys=True).encode()
    return header12[:8] + struct.pack("<I", len(text)) + text + topology + sec + after


def damaged_connections(fields, arrays):
    """(name, fields, arrays) with one fault each, in the arrays of
    multi_piece_graph: endpoints, type runs, a column's bits and values."""
    import copy
    import struct

    ends = arrays[0]
    slots = [struct.unpack_from("<II", ends, 8 * e) for e in range(len(ends) // 8)]
    vacant = next(e for e, (s, _) in enumerate(slots) if s == 0xFFFFFFFF)
    live = next(e for e, (s, _) in enumerate(slots) if s != 0xFFFFFFFF)
    hole = next(n for n in range(70_000) if n % 9973 == 5)  # a deleted node's slot
    w = next(i for i, c in enumerate(fields["columns"]) if c[0] == b"w")
    present = bytearray(arrays[2 + 3 * w])
    base = fields["columns"][w][4]
    assert fields["columns"][w][1] == 1 and base <= vacant  # a dense column that spans the vacant slot

    def with_array(i, value):
        out = list(arrays)
        out[i] = value
        return out

    def set_end(e, k, node):
        b = bytearray(ends)
        struct.pack_into("<I", b, 8 * e + 4 * k, node)
        return with_array(0, bytes(b))

    runs = arrays[1]
    more_types = copy.deepcopy(fields)
    more_types["runs"] -= 1
    one_run = dict(fields, runs=1)
    bit = vacant - base
    present[bit // 8] |= 1 << (bit % 8)
    columns_past = copy.deepcopy(fields)
    columns_past["columns"][w][5] = fields["bound"] + 64
    odd_width = copy.deepcopy(fields)
    odd_width["columns"][w][3] = 3
    return [
        ("an endpoint at a hole", fields, set_end(live, 1, hole)),
        ("an endpoint past the nodes", fields, set_end(live, 0, 0xFFFFFFF0)),
        ("a vacant slot with one end", fields, set_end(vacant, 1, 0)),
        ("a type run too few", more_types, with_array(1, runs[:-8])),
        ("a type run of no name", fields, with_array(1, struct.pack("<I", 9) + runs[4:])),
        ("a type at a vacant slot", one_run, with_array(1, struct.pack("<II", 0, fields["bound"]))),
        ("a value bit at a vacant slot", fields, with_array(2 + 3 * w, bytes(present))),
        ("a column past the slots", columns_past, arrays),
        ("entries of three bytes", odd_width, arrays),
        ("an array a byte short", fields, with_array(0, ends[:-1])),
        ("values cut short", fields, with_array(4 + 3 * w, arrays[4 + 3 * w][:-2])),
    ]


def test_a_fault_in_the_connection_arrays_is_refused(tmp_path):
    g = multi_piece_graph(ombrix.KnowledgeGraph())
    g.save(str(tmp_path / "g.obq"))
    data = (tmp_path / "g.obq").read_bytes()
    before, fields, arrays, after = connections_parts(data)
    # Taken apart and joined again, the file loads as saved.
    assert load_bytes(tmp_path, connections_join(before, fields, arrays, after), "same.obq") == summary(g)
    for name, f, a in damaged_connections(fields, arrays):
        got = load_bytes(tmp_path, connections_join(before, f, a, after), "bad.obq")
        assert got[0] == "error" and got[1].startswith("connections section: "), (name, got[:2])
