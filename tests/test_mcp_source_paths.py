"""read_source and list_source stay inside the source roots."""

import os
import subprocess
import sys
import time

import pytest

from ombrix import _mcp_internal as mcp

SECRET = "TOPSECRET"


@pytest.fixture
def tree(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text(SECRET + "\n")
    (outside / "outside_only.txt").write_text(SECRET + "\n")
    proj = tmp_path / "proj"
    (proj / "src").mkdir(parents=True)
    (proj / "a.py").write_text("inside\n")
    (proj / "src" / "m.py").write_text("module\n")
    os.symlink(outside, proj / "link_dir")
    os.symlink(outside / "secret.txt", proj / "link_file")
    os.symlink(proj / "a.py", proj / "inlink")
    os.symlink("loop", proj / "loop")
    sibling = tmp_path / "proj2"  # extends the root's name
    sibling.mkdir()
    (sibling / "secret.txt").write_text(SECRET + "\n")
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "b.py").write_text("library\n")
    return tmp_path


ESCAPES = [
    "../outside/secret.txt",
    "{outside}/secret.txt",
    "link_dir/secret.txt",
    "link_file",
    "../proj2/secret.txt",
    "a.py\0/../../outside/secret.txt",
    "loop",
    "src/../../outside/secret.txt",
]


@pytest.mark.parametrize("path", ESCAPES)
def test_read_source_refuses_escapes(tree, path):
    path = path.format(outside=tree / "outside")
    out = mcp.read_source(path, [str(tree / "proj")])
    assert out == f"Error: file not found or access denied: {path}"


@pytest.mark.parametrize("path", ["..", "{outside}", "link_dir", "../proj2", "src\0", "loop", "src/../.."])
def test_list_source_refuses_escapes(tree, path):
    path = path.format(outside=tree / "outside")
    out = mcp.list_source([str(tree / "proj")], path=path)
    assert out == f"Error: path '{path}' does not exist or access denied."


@pytest.mark.parametrize("path, body", [
    ("src/../a.py", "inside"),
    ("{proj}/a.py", "inside"),
    ("inlink", "inside"),
    ("b.py", "library"),
    ("src/m.py", "module"),
])
def test_reads_inside(tree, path, body):
    path = path.format(proj=tree / "proj")
    assert mcp.read_source(path, [str(tree / "proj"), str(tree / "lib")]) == f"{path}  (1 lines)\n{body}"


def test_a_root_with_a_nul_is_left_out(tree):
    roots = [str(tree / "proj") + "\0", str(tree / "lib")]
    assert mcp.read_source("b.py", roots) == "b.py  (1 lines)\nlibrary"
    assert mcp.grep("library|inside", roots) == f"{tree / 'lib' / 'b.py'}:1:library"


def test_links_out_are_listed_as_files_and_not_entered(tree):
    out = mcp.list_source([str(tree / "proj")], depth=3).split("\n")
    assert out == ["a.py", "inlink", "link_dir", "link_file", "loop", "src/", "  src/m.py"]


SWAPPER = """
import os, sys
real, link, d = sys.argv[1:4]
while True:
    for store in (real, link):
        try:
            os.rename(store, d)
            os.rename(d, store)
        except OSError:
            pass
"""


def test_swapping_a_directory_for_a_link_shows_no_outside_byte(tree):
    # Another process swaps proj/d between a real directory and a link out,
    # between the containment check and the open.
    proj = tree / "proj"
    real, link, d = proj / "real_store", proj / "link_store", proj / "d"
    real.mkdir()
    (real / "secret.txt").write_text("harmless\n")
    os.symlink(tree / "outside", link)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(real), str(link), str(d)])
    seen = set()
    deadline = time.monotonic() + 20
    try:
        # Enough rounds to meet the swap in every state, the inside file
        # read at least once among them.
        rounds = 0
        while (rounds < 4000 or "harmless" not in seen) and time.monotonic() < deadline:
            out = mcp.read_source("d/secret.txt", [str(proj)])
            listing = mcp.list_source([str(proj)], path="d")
            assert SECRET not in out and "outside_only" not in listing
            seen.add(out.split("\n")[-1])
            rounds += 1
    finally:
        swapper.kill()
        swapper.wait()
    assert "harmless" in seen
