"""ombrix.load: what the first bytes of a file decide, and how failures surface."""

import os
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
        # The header states 16 bytes of metadata; the file ends after 2 of them.
        (b"RGF\x04\x02\x00\x00\x00\x10\x00\x00\x00{}", "v4 file is truncated \u2014 metadata incomplete."),
        (b"RGF\x04\x05\x00\x00\x00\x00\x00\x00\x00",
         "File uses core data version 5 but this library only supports up to version 4. Please upgrade ombrix."),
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


def _rle_blocks(total):
    # Blocks of one repeated byte, 128 KiB each: four bytes apiece.
    size = 128 << 10
    count = total // size
    return b"".join(((size << 3) | (1 << 1) | (i == count - 1)).to_bytes(3, "little") + b"\0"
                    for i in range(count))


def _obq_with_topology(blob):
    import json
    import struct

    meta = json.dumps({"topology_compressed_size": len(blob)}, separators=(",", ":")).encode()
    return b"RGF\x04" + struct.pack("<II", 2, len(meta)) + meta + blob


# A header that states 300 bytes (2-byte size field, 128 KiB window) over
# blocks that expand to 2 GiB; one that states 10^12 bytes over a single
# empty block, far beyond what its 16 bytes can hold.
FORGED_FRAMES = [
    (b"\x28\xb5\x2f\xfd\x40\x38" + (300 - 256).to_bytes(2, "little") + _rle_blocks(2 << 30),
     "holds more than the 300 bytes its header declares"),
    (b"\x28\xb5\x2f\xfd\xe0" + (10 ** 12).to_bytes(8, "little") + (1).to_bytes(3, "little"),
     "declares 1000000000000 bytes, more than its 16 compressed bytes can hold"),
]


@pytest.mark.parametrize("frame, message", FORGED_FRAMES, ids=["expands-past-its-size", "states-too-much"])
def test_a_forged_frame_is_refused_without_a_large_allocation(tmp_path, frame, message):
    import resource

    p = tmp_path / "forged.obq"
    p.write_bytes(_obq_with_topology(frame))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(IOError, match="^topology section: zstd frame at byte 0 ") as err:
        ombrix.load(p)
    assert message in str(err.value)
    # The peak resident size (KiB) grew by far less than the 2 GiB promised.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 256 << 10


def test_a_load_builds_the_saved_indexes_once(tmp_path):
    import os
    import subprocess
    import sys

    import pandas as pd

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": list("abc"), "city": ["x", "y", "x"]}), "P", "id", "name")
    g.create_index("P", "city")
    p = tmp_path / "indexed.obq"
    g.save(str(p))
    script = ("import sys, ombrix; g = ombrix.load(sys.argv[1]); "
              "print(sorted(r['n'] for r in g.cypher(\"MATCH (n:P {city: 'x'}) RETURN n.id AS n\")))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(q for q in sys.path if q), OMBRIX_LOAD_TIMING="")
    done = subprocess.run([sys.executable, "-c", script, str(p)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[1, 3]"
    assert sum("stage=indexes_build " in line for line in done.stderr.splitlines()) == 1


def test_what_is_no_regular_file_or_directory_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # Opening a FIFO for reading would wait for a writer for ever.
    with pytest.raises(OSError, match="not a regular file or a directory"):
        ombrix.load(str(fifo))
    with pytest.raises(OSError, match="not a regular file or a directory"):
        ombrix.load("/dev/null")
