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


def test_file_layout_is_readable_from_outside(tmp_path):
    g = graph()
    g.cypher("MATCH (n:Person) WHERE n.age % 10 = 3 DETACH DELETE n")
    path = tmp_path / "g.obq"
    assert g.save(str(path)) is None
    data, magic, fmt, version, meta, start = header(path)
    assert (magic, fmt, version) == (b"RGF", 4, 3)  # 3: the file ends with its checksums
    assert list(meta) == sorted(meta)  # compact members in byte order
    assert meta["core_data_version"] == 3
    assert ["Person", "age"] in meta["property_index_keys"]
    assert [s["type_name"] for s in meta["column_sections"]] == ["Person"]
    size = meta["topology_compressed_size"]
    reader = zstandard.ZstdDecompressor().stream_reader(data[start:start + size])
    topology = reader.read()
    assert struct.unpack("<Q", topology[:8])[0] == g.shape[0]
    tail = sum(s["compressed_size"] for s in meta["column_sections"])
    # The checksum trailer: a CRC per part, their count, the trailer's CRC, "OBCK".
    parts = 5 + len(meta["column_sections"])
    assert data[-4:] == b"OBCK" and struct.unpack("<I", data[-12:-8])[0] == parts
    assert len(data) == start + size + tail + meta["embeddings_compressed_size"] + \
        meta["timeseries_compressed_size"] + 4 * parts + 12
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


def test_killed_save_leaves_the_previous_file(tmp_path):
    path = tmp_path / "g.obq"
    graph(20).save(str(path))
    before = path.read_bytes()
    script = textwrap.dedent(f"""
        import sys
        import pandas as pd
        import ombrix
        n = 400000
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
        time.sleep(0.3)  # inside a save, most likely
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    data = path.read_bytes()
    # Either the old file or a complete new one, never a torn one.
    if data != before:
        _, magic, _, _, meta, start = header(path)
        sizes = meta["topology_compressed_size"] + sum(s["compressed_size"] for s in meta["column_sections"])
        assert len(data) == start + sizes
