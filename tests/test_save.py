"""KnowledgeGraph.save(): the file layout as an outside reader sees it, the
argument and I/O errors, and that a failed or killed save leaves the
previous file as it was."""

import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest
import zstandard

import ombrix


def graph(n=50):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"p{i}" for i in range(n)], "age": range(n)}),
                "Person", "id", node_title_field="name")
    g.add_connections(pd.DataFrame({"s": range(n - 1), "t": range(1, n)}), "NEXT", "Person", "s", "Person", "t")
    g.create_index("Person", "age")
    return g


def header(path):
    data = open(path, "rb").read()
    magic, fmt, version, length = data[:3], data[3], *struct.unpack("<II", data[4:12])
    meta = json.loads(data[12:12 + length])
    return data, magic, fmt, version, meta, 12 + length


def complete_length(meta, start):
    """The length a whole file has by its header: the parts the metadata
    sizes, then the checksum trailer (a CRC per part, their count, the
    trailer's CRC and its four-byte mark)."""
    sections = meta["column_sections"]
    connections = meta.get("connections_compressed_size", 0)
    parts = 5 + len(sections) + (1 if connections else 0)
    return (start + meta["topology_compressed_size"] + connections + sum(s["compressed_size"] for s in sections) +
            meta["embeddings_compressed_size"] + meta["timeseries_compressed_size"] + 4 * parts + 12)


def test_file_layout_is_readable_from_outside(tmp_path):
    g = graph()
    g.cypher("MATCH (n:Person) WHERE n.age % 10 = 3 DETACH DELETE n")
    path = tmp_path / "g.obq"
    assert g.save(str(path)) is None
    data, magic, fmt, version, meta, start = header(path)
    # 3: the file ends with its checksums; 4: its connections are arrays in a section of their own.
    assert (magic, fmt, version) == (b"RGF", 4, 4)
    assert list(meta) == sorted(meta)  # compact members in byte order
    assert meta["core_data_version"] == 4
    assert ["Person", "age"] in meta["property_index_keys"]
    assert [s["type_name"] for s in meta["column_sections"]] == ["Person"]
    size = meta["topology_compressed_size"]
    reader = zstandard.ZstdDecompressor().stream_reader(data[start:start + size])
    topology = reader.read()
    assert struct.unpack("<Q", topology[:8])[0] == g.shape[0]
    assert topology[-8:] == struct.pack("<Q", 0)  # no connection slot in the topology
    # The connections section: its header (the slot count, the type names, the
    # arrays' sizes), then the endpoints, two u32 a slot, vacant ones 0xFFFFFFFF.
    sec = data[start + size:start + size + meta["connections_compressed_size"]]
    head_len, bound, names, name_len = struct.unpack_from("<QQQQ", sec)
    assert names == 1 and sec[32:32 + name_len] == b"NEXT"
    ends_size = struct.unpack_from("<Q", sec, 32 + name_len)[0]
    ends = zstandard.ZstdDecompressor().decompress(sec[8 + head_len:8 + head_len + ends_size])
    pairs = [struct.unpack_from("<II", ends, 8 * e) for e in range(bound)]
    live = [p for p in pairs if p[0] != 0xFFFFFFFF]
    assert len(ends) == 8 * bound and len(live) == g.shape[1] and bound <= 49
    assert all(p == (0xFFFFFFFF, 0xFFFFFFFF) for p in pairs if p[0] == 0xFFFFFFFF)
    # The checksum trailer: a CRC per part, their count, the trailer's CRC, "OBCK".
    parts = 6 + len(meta["column_sections"])
    assert data[-4:] == b"OBCK" and struct.unpack("<I", data[-12:-8])[0] == parts
    assert len(data) == complete_length(meta, start)
    assert g.is_columnar
    assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_empty_graph_file(tmp_path):
    path = tmp_path / "empty.obq"
    ombrix.KnowledgeGraph().save(str(path))
    data, magic, fmt, version, meta, start = header(path)
    assert meta["column_sections"] == [] and meta["embeddings_compressed_size"] == 0
    topology = zstandard.ZstdDecompressor().stream_reader(data[start:start + meta["topology_compressed_size"]]).read()
    assert topology == struct.pack("<QQIQ", 0, 0, 1, 0)


@pytest.mark.parametrize("arg, exc", [(None, TypeError), (b"x.obq", TypeError), (7, TypeError)])
def test_path_must_be_a_str(arg, exc):
    with pytest.raises(exc, match="path"):
        graph().save(arg)


def test_failed_save_leaves_nothing_behind(tmp_path):
    g = graph()
    with pytest.raises(OSError):
        g.save(str(tmp_path / "missing" / "g.obq"))
    path = tmp_path / "g.obq"
    g.save(str(path))
    before = path.read_bytes()
    (tmp_path / "taken").mkdir()
    with pytest.raises(OSError):  # the rename over a directory fails after the whole write
        graph(80).save(str(tmp_path / "taken"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.obq", "taken"]
    assert list((tmp_path / "taken").iterdir()) == []
    assert path.read_bytes() == before


# The kill lands inside the first save (the old file must stay) or inside a
# later one (the file must be the whole graph a save before it wrote); either
# outcome is checked, as the machine's load decides which one happens.
@pytest.mark.parametrize("delay", [0.05, 1.0])
def test_killed_save_leaves_the_previous_file(tmp_path, delay):
    path = tmp_path / "g.obq"
    graph(20).save(str(path))
    before = path.read_bytes()
    n = 400000
    script = textwrap.dedent(f"""
        import sys
        import pandas as pd
        import ombrix
        n = {n}
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({{"id": range(n), "name": [f"p{{i}}" for i in range(n)]}}), "P", "id",
                    node_title_field="name")
        g.add_connections(pd.DataFrame({{"s": range(n - 1), "t": range(1, n)}}), "R", "P", "s", "P", "t")
        print("ready", flush=True)
        while True:
            g.save({str(path)!r})
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=env)
    try:
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    data = path.read_bytes()
    # Either the old file or a complete new one, never a torn one.
    if data != before:
        _, magic, _, _, meta, start = header(path)
        assert len(data) == complete_length(meta, start)
        loaded = ombrix.load(str(path))
        assert loaded.shape[:2] == (n, n - 1)
        assert loaded.cypher("MATCH (p:P {id: 399999}) RETURN p.title AS t").to_list() == [{"t": "p399999"}]
    # The next save of the same target removes what the killed one left beside it.
    graph(20).save(str(path))
    assert [p.name for p in tmp_path.iterdir()] == ["g.obq"]
