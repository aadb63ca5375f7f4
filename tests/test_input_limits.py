"""Bounds on what one input can make a reader hold: N-Triples lines that
never end, compressed inputs that expand hundreds of thousands of times and
files of ten million tiny records are read in bounded memory, and an item
line past the line limit ends the load with an error that states the limit."""

import bz2
import os
import subprocess
import sys

import pytest
import zstandard

import ombrix
from ntriples_dump import ENT, RDFS_LABEL

ITEM = f"<{ENT}Q1> <{RDFS_LABEL}> \"one\"@en .\n".encode()
BIG = 64 << 20

COMPRESS = {
    "bz2": bz2.compress,
    "zst": lambda data: zstandard.ZstdCompressor(level=19).compress(data),
}

# VmHWM is the peak of this process's own memory (ru_maxrss would start
# from the parent's size at the fork).
LOAD = """
import sys, ombrix
r = ombrix.KnowledgeGraph().load_ntriples(sys.argv[1])
peak = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1]
print(r["entities"], r["triples_scanned"], peak)
"""


def load_in_child(path):
    """(entities, peak resident KiB) of a load in a fresh process."""
    entities, _, peak = load_counts_in_child(path)
    return entities, peak


def load_counts_in_child(path):
    """(entities, item lines scanned, peak resident KiB) of a load in a fresh process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", LOAD, str(path)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return tuple(int(x) for x in done.stdout.split())


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="peak memory of an unsanitized process")
@pytest.mark.parametrize("form", ["bz2", "zst"])
def test_a_line_without_end_in_a_compression_bomb_streams_in_bounded_memory(form, tmp_path):
    # 64 MiB of one line that is no item line, from a file of a few KiB.
    small, bomb = tmp_path / f"small.nt.{form}", tmp_path / f"bomb.nt.{form}"
    small.write_bytes(COMPRESS[form](ITEM))
    bomb.write_bytes(COMPRESS[form](b"<http://example.org/" + b"a" * BIG + b">\n" + ITEM))
    assert bomb.stat().st_size * 10_000 < BIG
    entities_small, peak_small = load_in_child(small)
    entities_bomb, peak_bomb = load_in_child(bomb)
    # The item after the long line is read; the long line is never held.
    assert entities_small == entities_bomb == 1
    assert peak_bomb - peak_small < (BIG >> 10) // 2


@pytest.mark.parametrize("form", ["bz2", "zst", "plain"])
def test_an_item_line_past_the_limit_fails_naming_the_limit(form, tmp_path):
    line = ITEM[:-3] + b" " * (17 << 20) + b" .\n"
    path = tmp_path / ("long.nt" if form == "plain" else f"long.nt.{form}")
    data = ITEM + line + ITEM
    path.write_bytes(data if form == "plain" else COMPRESS[form](data))
    with pytest.raises(RuntimeError) as e:
        ombrix.KnowledgeGraph().load_ntriples(str(path))
    assert str(e.value) == (f"Read error in {path}: the line at byte {len(ITEM)} is longer than 16 MiB, "
                            "the longest line the loader reads")


# Ten million records of the smallest kinds a dump holds: lines that are no
# item lines (passed over by the batcher), and item lines that all set the
# same entity's label (one subject block ten million lines long). Neither
# makes the loader hold anything per record. What it may hold is the reader's
# read-ahead: the batch channel's 32 batches plus one on each side, of at
# most 200,000 lines (each its text and a 4-byte offset); the peak over a
# thousand such records plus that and 64 MiB is the bound. Ten million item
# lines held at once would pass it. Written as zstd frames, a few hundred
# KiB on disk.
RECORDS = 10_000_000
READ_AHEAD_LINES = (32 + 2) * 200_000
TINY = {
    "other_lines": b"<a> <b> <c> .\n",
    "one_entity_relabelled": ITEM,
}


def write_records(path, line, count, per_chunk=100_000):
    with open(path, "wb") as f, zstandard.ZstdCompressor(level=1).stream_writer(f) as z:
        for done in range(0, count, per_chunk):
            z.write(line * min(per_chunk, count - done))


@pytest.mark.skipif(os.environ.get("OMBRIX_SANITIZED") == "1", reason="peak memory of an unsanitized process")
@pytest.mark.parametrize("kind", list(TINY))
def test_ten_million_tiny_records_load_in_bounded_memory(kind, tmp_path):
    line = TINY[kind]
    items = line.startswith(b"<" + ENT.encode() + b"Q")
    few, many = tmp_path / "few.nt.zst", tmp_path / "many.nt.zst"
    write_records(few, line, 1000)
    write_records(many, line, RECORDS)
    entities_few, scanned_few, peak_few = load_counts_in_child(few)
    entities_many, scanned_many, peak_many = load_counts_in_child(many)
    assert (entities_few, scanned_few) == (int(items), 1000 * items)
    assert (entities_many, scanned_many) == (int(items), RECORDS * items)
    bound = (64 << 20) + (READ_AHEAD_LINES * (len(line) + 4) if items else 0)
    assert bound < RECORDS * (len(line) + 4) or not items
    assert (peak_many - peak_few) << 10 < bound


# 10^5 blocks inside one function, per language: the grammar and every walk
# of the extraction over the tree finish without exhausting the stack.
DEPTH = 100_000
NESTED = [
    ("c", "src/a.c", "void f() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
    ("cpp", "src/a.cpp", "void f() {" + "if (x) {" * DEPTH + "}" * DEPTH + "}\n"),
    ("rust", "src/a.rs", "fn f() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
    ("go", "src/a.go", "package m\nfunc f() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
    ("java", "src/A.java", "class A { void f() {" + "{" * DEPTH + "}" * DEPTH + "} }\n"),
    ("javascript", "src/a.js", "function f() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
    ("python", "src/a.py", "def f():\n  return " + "(" * DEPTH + "1" + ")" * DEPTH + "\n"),
    ("csharp", "src/a.cs", "class A { void F() {" + "{" * DEPTH + "}" * DEPTH + "} }\n"),
    ("swift", "src/a.swift", "func f() {" + "do {" * DEPTH + "}" * DEPTH + "}\n"),
    ("dart", "src/a.dart", "void f() {" + "{" * DEPTH + "}" * DEPTH + "}\n"),
]


@pytest.mark.parametrize("language, name, text", NESTED, ids=[n[0] for n in NESTED])
def test_code_nested_a_hundred_thousand_deep_parses(language, name, text, tmp_path):
    from code_tree_helpers import parse_source
    got = parse_source(tmp_path, language, text, name)
    assert [f.get("skip_reason") for f in got["files"]] == [None]
    assert [f["name"] for f in got["functions"]] == [{"csharp": "F"}.get(language, "f")]
