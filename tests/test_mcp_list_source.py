"""list_source against a byte-sorted os.scandir walk."""

import os
import re

import pytest

from ombrix import _mcp_internal as mcp

FILES = ["README.md", "Zeta.txt", "a.b", "axb", "b.py", "src/a.rs", "src/b.py", "src/sub/c.rs", "src/sub/deep/d.rs",
         "bdir/x.txt", ".git/config", ".hidden.rs", "a.bc"]


def glob_regex(glob):
    out = "^"
    for c in glob:
        out += {"*": ".*", "?": "."}.get(c, "\\" + c if c in "$()+.\\^|" else c)
    return out + "$"


def model(root, directory, depth=1, glob=None, dirs_only=False):
    pattern = None if glob is None or "{" in glob else re.compile(glob_regex(glob))
    levels = max(depth, 1)
    lines = []

    def walk(d, level):
        for e in sorted(os.scandir(d), key=lambda e: os.fsencode(e.name)):
            is_dir = e.is_dir(follow_symlinks=False)
            if dirs_only and not is_dir:
                continue
            if pattern is not None and not is_dir and not pattern.match(e.name):
                continue
            lines.append("  " * level + os.path.relpath(e.path, root) + ("/" if is_dir else ""))
            if is_dir and level + 1 < levels:
                walk(e.path, level + 1)

    walk(directory, 0)
    return "\n".join(lines) if lines else f"No entries in '{directory}'."


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    d = tmp_path_factory.mktemp("list")
    for f in FILES:
        (d / f).parent.mkdir(parents=True, exist_ok=True)
        (d / f).write_text("x\n")
    (d / "empty").mkdir()
    os.symlink(d / "src", d / "lnk")
    return os.path.realpath(d)


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
@pytest.mark.parametrize("glob", [None, "*.rs", "[ab]*", "a.b", "", "*", "*.{rs,py}"])
@pytest.mark.parametrize("dirs_only", [False, True])
def test_matches_the_model(root, depth, glob, dirs_only):
    got = mcp.list_source([root], depth=depth, glob=glob, dirs_only=dirs_only)
    assert got == model(root, root, depth, glob, dirs_only)


def test_listing_below_the_root_keeps_root_relative_paths(root):
    assert mcp.list_source([root], path="src", depth=2) == model(root, os.path.join(root, "src"), 2)
    assert mcp.list_source([root], path="src", depth=2).split("\n")[:2] == ["src/a.rs", "src/b.py"]


def test_known_order(root):
    assert mcp.list_source([root]).split("\n") == [".git/", ".hidden.rs", "README.md", "Zeta.txt", "a.b", "a.bc",
                                                 "axb", "b.py", "bdir/", "empty/", "lnk", "src/"]


def test_brace_glob_warns_once_and_lists_everything(root):
    mcp._capture_events(True)
    try:
        got = mcp.list_source([root], glob="*.{rs,py}")
    finally:
        events = mcp._capture_events(False)
    assert got == mcp.list_source([root])
    assert [(e["level"], e["message"].split(":")[0]) for e in events] == [("warning", "ignoring invalid glob")]


@pytest.mark.parametrize("roots, path, expected", [
    ([], "src", "Error: path 'src' does not exist or access denied."),
    (["{root}/missing", "{root}"], "src", "Error: path 'src' does not exist or access denied."),
    (["{root}"], "README.md", "Error: path '{root}/README.md' is not a directory."),
    (["{root}"], "empty", "No entries in '{root}/empty'."),
    (["{root}"], "nope", "Error: path 'nope' does not exist or access denied."),
])
def test_failure_texts(root, roots, path, expected):
    roots = [r.format(root=root) for r in roots]
    assert mcp.list_source(roots, path=path) == expected.format(root=root)


def test_a_directory_in_a_later_root_shows_full_paths(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    (b / "sub").mkdir(parents=True)
    (b / "sub" / "f.txt").write_text("x")
    b_real = os.path.realpath(b)
    assert mcp.list_source([str(a), str(b)], path="../b") == f"{b_real}/sub/"
    assert mcp.list_source([str(a), str(b)], path=str(b), depth=2) == f"{b_real}/sub/\n  {b_real}/sub/f.txt"
