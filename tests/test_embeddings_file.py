"""The .obqe embeddings file: the byte layout (worked example and a parse
with struct), the export filters, a round trip into a rebuilt graph, the
refusals of bad files and the import warnings, and an export that fails
half-way leaving the old file in place."""

import gzip
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd  # imported before ombrix
import pytest

import ombrix


def docs(ids, type_="Doc"):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(ids), "name": [f"n{i}" for i in ids], "body": ["t"] * len(ids)}),
                type_, "id", node_title_field="name")
    return g


def test_the_worked_example_decompresses_byte_for_byte(tmp_path):
    g = ombrix.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 7, body: 't'})")  # an Int64 id
    g.set_embeddings("Doc", "body", {7: [1.0, 0.5]}, metric="dot_product")
    path = tmp_path / "e.obqe"
    assert g.export_embeddings(str(path)) == {"stores": 1, "embeddings": 1}
    data = path.read_bytes()
    assert data[:8] == b"OBQE\x01\x00\x00\x00"
    assert data[8:18] == bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])
    expect = bytes.fromhex(
        "0100000000000000" "0300000000000000") + b"Doc" + bytes.fromhex("0400000000000000") + b"body" + bytes.fromhex(
        "0200000000000000" "0100000000000000" "01000000" "0700000000000000" "0200000000000000"
        "0000803f" "0000003f")
    assert gzip.decompress(data[8:]) == expect


def parse(data):
    payload = gzip.decompress(data[8:])
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, payload, pos)
        pos += struct.calcsize("<" + fmt)
        return vals

    def text():
        (n,) = take("Q")
        return take(f"{n}s")[0].decode()

    stores = {}
    for _ in range(take("Q")[0]):
        key = (text(), text())
        dim, count = take("QQ")
        entries = {}
        for _ in range(count):
            (variant,) = take("I")
            assert variant in (0, 1)  # UniqueId, Int64
            (node_id,) = take("I" if variant == 0 else "q")
            (n,) = take("Q")
            assert n == dim
            entries[node_id] = list(take(f"{n}f"))
        stores[key] = entries
    assert pos == len(payload)
    return stores


def test_a_20000_vector_file_parses_to_the_stores(tmp_path):
    rng = np.random.default_rng(3)
    g = docs(range(20000))
    vecs = rng.standard_normal((20000, 6)).astype(np.float32)
    g.set_embeddings("Doc", "body", {i: vecs[i].tolist() for i in range(20000)})
    g.set_embeddings("Doc", "title", {5: [1.0]})
    path = tmp_path / "big.obqe"
    assert g.export_embeddings(str(path)) == {"stores": 2, "embeddings": 20001}
    stores = parse(path.read_bytes())
    assert stores[("Doc", "body")] == g.embeddings("Doc", "body")
    assert stores[("Doc", "title")] == {5: [1.0]}


@pytest.mark.parametrize("node_types, exported", [
    (None, {("Doc", "body"), ("Doc", "title"), ("Tag", "body")}),
    ([], set()),
    ({}, set()),
    (["Tag"], {("Tag", "body")}),
    ({"Doc": []}, {("Doc", "body"), ("Doc", "title")}),
    ({"Doc": ["body"], "Tag": ("title",)}, {("Doc", "body")}),
])
def test_export_filters(tmp_path, node_types, exported):
    g = docs([1, 2])
    g.add_nodes(pd.DataFrame({"id": [3], "name": ["x"], "body": ["t"]}), "Tag", "id", node_title_field="name")
    g.set_embeddings("Doc", "body", {1: [1.0]})
    g.set_embeddings("Doc", "title", {2: [2.0]})
    g.set_embeddings("Tag", "body", {3: [3.0]})
    path = tmp_path / "f.obqe"
    g.export_embeddings(str(path), node_types)
    assert set(parse(path.read_bytes())) == exported


@pytest.mark.parametrize("node_types", [("Doc",), "Doc", 5])
def test_export_filter_of_another_kind(tmp_path, node_types):
    with pytest.raises(TypeError) as info:
        docs([1]).export_embeddings(str(tmp_path / "x.obqe"), node_types)
    assert str(info.value) == "node_types must be a list of strings or a dict of {str: list[str]}"
    assert not (tmp_path / "x.obqe").exists()


def test_import_into_a_rebuilt_graph_restores_every_vector(tmp_path):
    g = docs(range(100))
    g.set_embeddings("Doc", "body", {i: [float(i), 1.0] for i in range(100)}, metric="euclidean")
    path = str(tmp_path / "r.obqe")
    g.export_embeddings(path)
    rebuilt = docs(list(reversed(range(100))))  # other node indices, same ids
    assert rebuilt.import_embeddings(path) == {"stores": 1, "imported": 100, "skipped": 0, "dropped_stores": 0}
    assert rebuilt.embeddings("Doc", "body") == g.embeddings("Doc", "body")
    assert rebuilt.list_embeddings()[0]["metric"] == "cosine"  # the file does not carry it


def test_imports_warn_with_the_exact_texts(tmp_path):
    g = docs([1, 2])
    g.add_nodes(pd.DataFrame({"id": [3], "name": ["x"], "body": ["t"]}), "Tag", "id", node_title_field="name")
    g.set_embeddings("Doc", "body", {1: [1.0]})
    g.set_embeddings("Tag", "body", {3: [3.0]})
    path = str(tmp_path / "w.obqe")
    g.export_embeddings(path)
    only_docs = docs([1])
    with pytest.warns(UserWarning) as caught:
        assert only_docs.import_embeddings(path) == {"stores": 1, "imported": 1, "skipped": 1, "dropped_stores": 1}
    assert [str(w.message) for w in caught] == [
        f"import_embeddings('{path}'): 1 embedding store(s) had zero matches and were dropped (imported=1, "
        "skipped=1, stores_kept=1). Some types in the file don't exist in the current graph, or their node IDs "
        "don't match."]
    nobody = docs([50])
    with pytest.warns(UserWarning) as caught:
        assert nobody.import_embeddings(path) == {"stores": 0, "imported": 0, "skipped": 2, "dropped_stores": 2}
    assert [str(w.message) for w in caught] == [
        f"import_embeddings('{path}'): imported 0 embeddings, skipped 2 \u2014 no node IDs in the file match the "
        "current graph. The file may have been exported from a different graph, or the node ID/type schema has "
        "changed since export."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert nobody.import_embeddings(path)["skipped"] == 2  # a warning turned error is not raised


def member(payload):
    return gzip.compress(payload, 3, mtime=0)


BAD_FILES = [
    (b"OBQE\x01\x00\x00", "File is too small to be a valid .obqe file."),
    (b"QBOE\x01\x00\x00\x00" + member(b"\0" * 8), "Not a valid .obqe file (bad magic bytes)."),
    (b"OBQE\x02\x00\x00\x00" + member(b"\0" * 8),
     "Embedding file version 2 is newer than supported version 1. Please upgrade ombrix."),
    (b"OBQE\x01\x00\x00\x00" + b"\x1f\x8b garbage", "Failed to deserialize embedding data: "),
    (b"OBQE\x01\x00\x00\x00" + member(struct.pack("<Q", 1))[:-12], "Failed to deserialize embedding data: "),
    (b"OBQE\x01\x00\x00\x00" + member(struct.pack("<QQ", 1, 3) + b"Doc" + struct.pack("<Q", 4) + b"body"
                                      + struct.pack("<QQ", 2, 1) + struct.pack("<Iq", 1, 1)
                                      + struct.pack("<Q3f", 3, 1, 2, 3)),
     "Failed to deserialize embedding data: "),
]


@pytest.mark.parametrize("data, text", BAD_FILES)
def test_bad_files_raise_exact_ioerrors_and_change_nothing(tmp_path, data, text):
    g = docs([1])
    g.set_embeddings("Doc", "body", {1: [9.0, 9.0]})
    path = tmp_path / "bad.obqe"
    path.write_bytes(data)
    with pytest.raises(IOError) as info:
        g.import_embeddings(str(path))
    assert str(info.value).startswith(text) and (text.endswith(": ") or str(info.value) == text)
    assert g.embeddings("Doc", "body") == {1: [9.0, 9.0]}


def test_a_missing_file_names_the_os_error(tmp_path):
    with pytest.raises(IOError) as info:
        docs([1]).import_embeddings(str(tmp_path / "none.obqe"))
    assert str(info.value) == "No such file or directory (os error 2)"


CHILD = r"""
import resource, signal, sys
import pandas as pd
import ombrix
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
g = ombrix.KnowledgeGraph()
n = 20000
g.add_nodes(pd.DataFrame({"id": range(n), "name": ["x"] * n}), "Doc", "id", node_title_field="name")
import random
random.seed(1)
g.set_embeddings("Doc", "title", {i: [random.random() for _ in range(16)] for i in range(n)})
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
try:
    g.export_embeddings(sys.argv[1])
except OSError as e:
    print("IOError", e)
"""


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="file-size limit in a child process")
def test_an_export_cut_off_by_the_file_size_limit_leaves_the_old_file(tmp_path):
    path = tmp_path / "keep.obqe"
    g = docs([1])
    g.set_embeddings("Doc", "body", {1: [1.0]})
    g.export_embeddings(str(path))
    before = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "IOError File too large (os error 27)"
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.obqe"]  # no temporary file left behind
