"""Bounds on what one input can make a reader hold: N-Triples lines that
never end and compressed inputs that expand hundreds of thousands of times
are read in bounded memory, and an item line past the line limit ends the
load with an error that states the limit."""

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
print(r["entities"], peak)
"""


def load_in_child(path):
    """(entities, peak resident KiB) of a load in a fresh process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", LOAD, str(path)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    entities, peak = done.stdout.split()
    return int(entities), int(peak)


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
