"""grep: the ignore-aware walk and the line search, against Python's re."""

import os
import re

import pytest

from ombrix import _mcp_internal as mcp

# (path below the repository, bytes, searched?)
REPO_FILES = [
    (".gitignore", b"*.log\n!keep.log\nbuild/\n", False),
    (".git/info/exclude", b"excluded_info.txt\n", False),
    ("proj/.ignore", b"by_dotignore.txt\n", False),
    ("proj/a.py", b"needle one\nplain\nneedle   \r\n", True),
    ("proj/x.log", b"needle log\n", False),
    ("proj/keep.log", b"needle kept\n", True),
    ("proj/build/b.py", b"needle build\n", False),
    ("proj/sub/.gitignore", b"*.tmp\n!important.tmp\n/anchored.txt\n", False),
    ("proj/sub/c.tmp", b"needle tmp\n", False),
    ("proj/sub/important.tmp", b"needle important\n", True),
    ("proj/sub/anchored.txt", b"needle anchored\n", False),
    ("proj/sub/deeper/anchored.txt", b"needle deeper\n", True),
    ("proj/.hidden/h.py", b"needle hidden\n", False),
    ("proj/.dotfile", b"needle dot\n", False),
    ("proj/by_dotignore.txt", b"needle dotignore\n", False),
    ("proj/excluded_info.txt", b"needle info\n", False),
    ("proj/global.bak", b"needle global\n", False),
    ("proj/utf16.txt", "needle utf16 \u00e9\nother\n".encode("utf-16"), True),
    ("proj/latin.txt", b"needle caf\xe9\nneedle two\n", True),
    ("proj/ctx.txt", b"".join(b"needle %d\n" % i if i in (3, 4, 9) else b"line %d\n" % i for i in range(1, 13)),
     True),
]


def decode(data):
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return data.decode("utf-16")
    return data.decode("utf-8", "replace")


def oracle(base, files, pattern, context=0, flags=0):
    """Output lines for the files that should be searched, in walk order."""
    rx = re.compile(pattern, flags)
    out = []
    for rel in sorted(files, key=lambda r: r.split("/")):
        with open(os.path.join(base, rel), "rb") as fh:
            text = decode(fh.read())
        lines = text.split("\n")
        if text.endswith("\n"):
            lines.pop()
        hits = [i for i, line in enumerate(lines) if rx.search(line)]
        keep = sorted({j for i in hits for j in range(max(0, i - context), min(len(lines), i + context + 1))})
        for j in keep:
            sep = ":" if j in hits else "-"
            out.append(f"{rel}{sep}{j + 1}{sep}{lines[j].rstrip()}")
    return out


@pytest.fixture
def repo(tmp_path, monkeypatch):
    outer = tmp_path / "outer"
    repo = outer / "repo"
    for rel, data, _ in REPO_FILES:
        p = repo / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    # Outside the repository: its git rules do not apply.
    (outer / ".gitignore").write_bytes(b"a.py\n")
    home = tmp_path / "home"
    (home / ".config" / "git").mkdir(parents=True)
    (home / ".config" / "git" / "ignore").write_bytes(b"*.bak\n")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    return repo


def searched():
    return [rel[len("proj/"):] for rel, _, yes in REPO_FILES if yes]


@pytest.mark.parametrize("pattern, context, flags", [
    ("needle", 0, 0),
    ("needle", 1, 0),
    ("NEEDLE (one|two)", 2, re.I),
    (r"caf.$", 0, 0),
    (r"^line \d+$", 0, 0),
])
def test_matches_python_re_on_the_searched_files(repo, pattern, context, flags):
    root = str(repo / "proj")
    got = mcp.grep(pattern, [root], context=context, case_insensitive=bool(flags))
    assert got.split("\n") == oracle(root, searched(), pattern, context, flags)


def test_root_dot_and_display_paths(repo, monkeypatch):
    monkeypatch.chdir(repo / "proj")
    got = mcp.grep("needle", ["."])
    assert got.split("\n") == oracle(".", searched(), "needle")
    assert "sub/important.tmp:1:needle important" in got
    assert "caf\ufffd" in got and "needle utf16 \u00e9" in got


def test_context_lines_are_written_once(repo):
    got = mcp.grep("needle", [str(repo / "proj")], glob="ctx.txt", context=1)
    assert got.split("\n") == ["ctx.txt-2-line 2", "ctx.txt:3:needle 3", "ctx.txt:4:needle 4", "ctx.txt-5-line 5",
                               "ctx.txt-8-line 8", "ctx.txt:9:needle 9", "ctx.txt-10-line 10"]


@pytest.mark.parametrize("glob, files", [
    ("*.py", ["a.py"]),
    ("*.{py,log}", ["a.py", "keep.log"]),
    ("sub/*.tmp", ["sub/important.tmp"]),
    ("!*.txt", ["a.py", "keep.log", "sub/important.tmp"]),
    ("*", None),
    ("", None),
])
def test_globs_restrict_the_search(repo, glob, files):
    root = str(repo / "proj")
    got = mcp.grep("needle", [root], glob=glob)
    assert got.split("\n") == oracle(root, searched() if files is None else files, "needle")


@pytest.mark.parametrize("glob, message", [
    ("[ab", "Error: invalid glob pattern '[ab': unclosed character class; missing ']'"),
    ("*.{py", "Error: invalid glob pattern '*.{py': unclosed alternate group; missing '}'"),
])
def test_bad_globs(repo, glob, message):
    assert mcp.grep("needle", [str(repo / "proj")], glob=glob) == message


@pytest.fixture
def plain(tmp_path):
    (tmp_path / "f.txt").write_text("".join("hit\n" if i in (3, 5, 9) else "no\n" for i in range(1, 11)))
    (tmp_path / "g.txt").write_text("MAIN\nMain\nmain\ncafé ٣\n")
    return tmp_path


@pytest.mark.parametrize("kwargs, expected", [
    ({"max_results": 2}, ["f.txt:3:hit", "f.txt:5:hit", "", "(showing first 2 matches \u2014 pass max_results=None for all)"]),
    ({"max_results": 3}, ["f.txt:3:hit", "f.txt:5:hit", "f.txt:9:hit", "",
                          "(showing first 3 matches \u2014 pass max_results=None for all)"]),
    ({"max_results": 0, "context": 1}, ["f.txt-2-no", "", "(showing first 0 matches \u2014 pass max_results=None for all)"]),
])
def test_match_cap(plain, kwargs, expected):
    assert mcp.grep("hit", [str(plain)], **kwargs).split("\n") == expected


@pytest.mark.parametrize("pattern, kwargs, expected", [
    ("main", {"case_insensitive": True}, ["g.txt:1:MAIN", "g.txt:2:Main", "g.txt:3:main"]),
    (r"caf\w \d", {}, ["g.txt:4:café ٣"]),
    (r"\bMain\b", {}, ["g.txt:2:Main"]),
    ("nothing here", {}, ["No matches for pattern 'nothing here'."]),
    ("(", {}, ["Error: invalid regex pattern: missing ): ("]),
])
def test_search_forms(plain, pattern, kwargs, expected):
    assert mcp.grep(pattern, [str(plain)], glob="g.txt", **kwargs).split("\n") == expected


def test_roots_and_display_paths(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    (a / "y.txt").write_text("found\n")
    (b / "x.txt").write_text("found\n")
    (b / "fifo").parent.mkdir(exist_ok=True)
    os.mkfifo(b / "fifo")
    os.symlink(a / "y.txt", b / "link.txt")
    assert mcp.grep("found", [str(a), str(b)]) == f"y.txt:1:found\n{b}/x.txt:1:found"
    assert mcp.grep("found", [str(tmp_path / "missing"), str(a)]) == f"{a}/y.txt:1:found"
    assert mcp.grep("(", []) == "Error: no source roots configured."
    assert mcp.grep("found", [str(a / "y.txt")]) == f"{a}/y.txt:1:found"
    # A root may itself be a link; links below a root are skipped.
    assert mcp.grep("found", [str(b / "link.txt")]) == f"{b}/link.txt:1:found"


def cut(line, limit=500):
    """The tool's rendering of one output line: at most `limit` characters,
    then a marker with the line's length."""
    return line if len(line) <= limit else f"{line[:limit]} \u2026 [line cut: {len(line)} characters]"


def test_binary_files_are_skipped_and_long_lines_cut(tmp_path):
    """A NUL in the first 8 KiB makes a file binary (a UTF-16 file is text
    despite its NULs); lines are cut at 500 characters, not bytes."""
    files = {
        "mod.pyc": (b"\x42\x0d\x0d\x0a\x00\x00\x00\x00needle in bytecode\n", False),
        "lib.so": (b"\x7fELF" + b"\x00" * 12 + b"needle in a symbol table\n" * 400, False),
        "nul_at_8191.bin": (b"x" * 8191 + b"\x00" + b"\nneedle late\n", False),
        "nul_at_8192.txt": (b"y" * 8192 + b"\x00" + b"\nneedle after the probe\n", True),
        "wide.txt": ("needle wide \u00e9\n".encode("utf-16"), True),
        "long.js": (b"var a=1;needle" + b"x" * 5_000_000 + b"\nneedle short\n", True),
        "edge.txt": (("needle" + "e" * 494 + "\n" + "needle" + "\u00e9" * 495 + "\n").encode(), True),
    }
    for name, (data, _) in files.items():
        (tmp_path / name).write_bytes(data)
    expected = [f"{name}:{no}:{cut(line)}"
                for name in sorted(files) if files[name][1]
                for no, line in enumerate(decode(files[name][0]).split("\n"), 1) if "needle" in line]
    got = mcp.grep("needle", [str(tmp_path)]).split("\n")
    assert got == expected + ["", "(skipped 3 binary files)"]
    assert max(len(line) for line in got) < 600
    # The 500-character line stays whole, the 501-character one (1,000
    # bytes of text) is cut after 500 characters.
    assert "edge.txt:1:needle" + "e" * 494 in got
    assert any(line.endswith("[line cut: 501 characters]") for line in got)
    only_binary = mcp.grep("needle", [str(tmp_path)], glob="*.{pyc,so}")
    assert only_binary == "No matches for pattern 'needle'.\n\n(skipped 2 binary files)"
    one = mcp.grep("needle", [str(tmp_path)], glob="*.pyc")
    assert one.endswith("(skipped 1 binary file)")
