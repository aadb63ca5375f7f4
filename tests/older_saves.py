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
