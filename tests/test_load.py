"""ombrix.load: what the first bytes of a file decide, and how failures surface."""

import pathlib

import pytest

import ombrix

TOO_SMALL = "File is too small to be a valid ombrix file."
UNRECOGNIZED = (
    "Unrecognized file format. This file was saved with an older version of ombrix. "
    "Please rebuild the graph with the current version and save again."
)
OLD_FORMAT_START = "ombrix .obq file format v3 is not supported by this binary."


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", TOO_SMALL),
        (b"RGF", TOO_SMALL),
        (b"RGF\x05\x02\x00\x00\x00", UNRECOGNIZED),
        (b"\x00\x01\x02\x03", UNRECOGNIZED),
        (b"RGF\x04", "v4 file is truncated \u2014 header incomplete."),
        (b"RGF\x04\x03\x00\x00\x00\x00\x00\x00\x00",
         "File uses core data version 3 but this library only supports up to version 2. Please upgrade ombrix."),
    ],
)
def test_file_content_decides_the_error(tmp_path, content, message):
    p = tmp_path / "g.obq"
    p.write_bytes(content)
    with pytest.raises(IOError) as exc:
        ombrix.load(str(p))
    assert str(exc.value) == message


def test_old_format_is_refused_with_advice(tmp_path):
    p = tmp_path / "old.obq"
    p.write_bytes(b"RGF\x03" + b"\x00" * 20)
    with pytest.raises(OSError) as exc:
        ombrix.load(p)  # a path-like object is accepted
    assert str(exc.value).startswith(OLD_FORMAT_START)
    assert "downgrade ombrix to the 0.9.x line" in str(exc.value)


def test_missing_path_and_directory(tmp_path):
    with pytest.raises(IOError) as exc:
        ombrix.load(tmp_path / "missing.obq")
    assert str(exc.value) == "No such file or directory (os error 2)"
    with pytest.raises(IOError) as exc:
        ombrix.load(str(tmp_path))
    assert str(exc.value) == "Directory does not contain a valid disk graph (missing disk_graph_meta.json)"


def test_argument_must_be_a_path():
    with pytest.raises(TypeError, match="path"):
        ombrix.load(42)
    with pytest.raises(TypeError):
        ombrix.load()
    assert "load" in ombrix.__all__
    assert ombrix.__all__.index("load") < ombrix.__all__.index("cypher_pass_names")


def _raw_zstd_frame(content):
    # One frame holding a single uncompressed block, content size stated.
    assert len(content) < 256
    header = b"\x28\xb5\x2f\xfd" + bytes([0x20, len(content)])
    block = (1 | (len(content) << 3)).to_bytes(3, "little")
    return header + block + content


def test_an_empty_saved_graph_loads(tmp_path):
    import json
    import struct

    topology = struct.pack("<QQIQ", 0, 0, 1, 0)  # no nodes, no holes, directed, no connections
    blob = _raw_zstd_frame(topology)
    meta = json.dumps({"topology_compressed_size": len(blob)}, separators=(",", ":")).encode()
    p = tmp_path / "empty.obq"
    p.write_bytes(b"RGF\x04" + struct.pack("<II", 2, len(meta)) + meta + blob)
    g = ombrix.load(p)
    assert isinstance(g, ombrix.KnowledgeGraph)
    assert g.shape == (0, 0)
    # Cut inside the topology blob: refused, nothing half-built comes back.
    p.write_bytes(p.read_bytes()[:-1])
    with pytest.raises(IOError, match="topology"):
        ombrix.load(p)
