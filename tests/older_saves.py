"""Saved graphs turned into what earlier versions wrote, for tests of the
readers' own checks, which guard such saves: a file without its checksum
trailer and a disk-graph directory without its checksum list, each stating
the core data version written before checksums (2); a save of this version
without them is damaged."""

import re
import struct


def file_before_checksums(data):
    """The bytes of a saved file as written before checksums."""
    if data[-4:] == b"OBCK":
        count = struct.unpack("<I", data[-12:-8])[0]
        data = data[:len(data) - 12 - 4 * count]
    return data[:4] + struct.pack("<I", 2) + data[8:]


def dir_before_checksums(d):
    """Makes the saved directory `d` one written before checksums; returns it."""
    (d / "file_checksums.bin").unlink()
    meta = d / "metadata.json"
    text = meta.read_text()
    old = re.sub(r'("core_data_version"\s*:\s*)\d+', r"\g<1>2", text)
    assert old != text, "metadata.json states no core data version"
    meta.write_text(old)
    return d


RECORD = [("source", "<u4"), ("target", "<u4"), ("connection_type", "<u8")]
NONE = 0xFFFFFFFF


def connection_records(seg):
    """The 16-byte connection records of a saved segment, read with numpy:
    its record file, or the records its out runs and type files stand for
    (a connection's source is the node whose out run holds it, its target
    that entry's peer, its type the key its stored position names)."""
    import numpy as np

    if (seg / "edge_endpoints.bin").exists():
        return np.fromfile(seg / "edge_endpoints.bin", dtype=RECORD)
    words = np.fromfile(seg / "edge_type_keys.bin", dtype="<u8")
    count, keys = int(words[0]), words[1:]
    width = 0 if len(keys) <= 1 else 1 if len(keys) <= 256 else 2
    ranks = (np.zeros(count, dtype=np.int64) if width == 0 else
             np.fromfile(seg / "edge_types.bin", dtype="<u1" if width == 1 else "<u2").astype(np.int64))
    off = np.fromfile(seg / "out_offsets.bin", dtype="<u8").astype(np.int64)
    ent = np.fromfile(seg / "out_edges.bin", dtype=[("peer", "<u4"), ("edge", "<u4")])
    rec = np.zeros(count, dtype=RECORD)
    rec["source"] = rec["target"] = NONE
    rows = np.repeat(np.arange(len(off) - 1), np.diff(off))
    run = ent[off[0]:off[-1]] if len(off) else ent[:0]
    live = run["edge"] != NONE
    e = run["edge"][live]
    rec["source"][e], rec["target"][e] = rows[live], run["peer"][live]
    rec["connection_type"][e] = keys[ranks[e]]
    return rec


def with_record_file(d):
    """Makes the saved directory `d` one whose first segment keeps a record
    per connection (edge_endpoints.bin, layout version 1); returns it. A
    checksum list would no longer hold: it is for directories without one."""
    import json
    import re

    seg = d / "seg_000"
    connection_records(seg).tofile(seg / "edge_endpoints.bin")
    for f in ("edge_type_keys.bin", "edge_types.bin"):
        (seg / f).unlink(missing_ok=True)
    meta = d / "disk_graph_meta.json"
    text = meta.read_text()
    old = re.sub(r'("csr_layout_version"\s*:\s*)\d+', r"\g<1>1", text)
    assert json.loads(old)["csr_layout_version"] == 1
    meta.write_text(old)
    return d
