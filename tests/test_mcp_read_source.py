"""read_source against a Python model of its selection, windows and caps."""

import os
import re

import pytest

from ombrix import _mcp_internal as mcp


def split_lines(text):
    parts = text.split("\n")
    ended = text.endswith("\n") or text == ""
    if ended:
        parts.pop()
    return [p[:-1] if p.endswith("\r") and (ended or i < len(parts) - 1) else p for i, p in enumerate(parts)]


def truncate(text, max_chars, matches):
    raw = text.encode()
    if max_chars is None or len(raw) <= max_chars:
        return text
    cut = raw[:max_chars].decode("utf-8", "ignore")
    note = f"\n\n[... truncated at {max_chars} chars" + (f" \u2014 {matches} matches total]" if matches else "]")
    return cut + note


def model(path, text, start_line=None, end_line=None, grep=None, grep_context=None, max_matches=None,
          max_chars=None):
    lines = split_lines(text)
    count = len(lines)
    bounded = start_line is not None or end_line is not None
    start, end = 1, count
    if bounded:
        start = start_line if start_line and start_line > 1 else 1
        end = min(end_line, count) if end_line is not None else count
    selected = list(range(start - 1, end)) if end >= start else []
    if grep is None:
        body = "\n".join(lines[i] for i in selected)
        head = f"{path}  (lines {start}-{end} of {count})" if bounded else f"{path}  ({count} lines)"
        return truncate(head + "\n" + body, max_chars, 0)
    matches = [i for i in selected if re.search(grep, lines[i])]
    shown = matches if max_matches is None else matches[:max_matches]
    width = 2 if grep_context is None else grep_context
    windows = []
    for m in shown:
        lo, hi = max(m - width, selected[0]), min(m + width, selected[-1])
        if windows and lo <= windows[-1][1] + 1:
            windows[-1][1] = max(windows[-1][1], hi)
        else:
            windows.append([lo, hi])
    body = []
    for lo, hi in windows:
        if body:
            body.append("--")
        body.extend(f"{i + 1:>6}: {lines[i]}" for i in range(lo, hi + 1))
    counted = (f"showing {len(shown)} of {len(matches)} matches" if len(shown) < len(matches)
               else f"{len(matches)} matches")
    head = f"{path}  ({counted} in {count} lines)"
    if not body:
        return head
    return truncate(head + "\n" + "\n".join(body), max_chars, len(matches))


TWENTY = "".join(f"line {i}{' hit' if i in (3, 9) else ''}\n" for i in range(1, 21))
FILES = {
    "crlf.txt": "one\r\ntwo\r\nthree\r\n",
    "empty.txt": "",
    "ten.txt": "".join(f"row {i}\n" for i in range(1, 11)),
    "w37.txt": "".join(f"{'HIT' if i in (3, 7) else 'x'} {i}\n" for i in range(1, 21)),
    "w38.txt": "".join(f"{'HIT' if i in (3, 8) else 'x'} {i}\n" for i in range(1, 21)),
    "w39.txt": TWENTY,
    "five.txt": "m\nm\nm\nm\nm\n",
    "wide.txt": "é" * 20 + "\n",
    "spaces.txt": "  keep  \nno\n",
    "noeol.txt": "a\nlast\r",
}

CASES = [
    ("crlf.txt", {}),
    ("empty.txt", {}),
    ("ten.txt", {"start_line": 0}),
    ("ten.txt", {"end_line": 5}),
    ("ten.txt", {"start_line": 4, "end_line": 99}),
    ("ten.txt", {"start_line": 50}),
    ("ten.txt", {"grep": "nothing"}),
    ("ten.txt", {"grep": ""}),
    ("w37.txt", {"grep": "HIT"}),
    ("w38.txt", {"grep": "HIT"}),
    ("w39.txt", {"grep": "hit"}),
    ("w39.txt", {"grep": "hit", "grep_context": 0}),
    ("w39.txt", {"grep": "hit", "start_line": 9, "end_line": 12}),
    ("w39.txt", {"grep": "line 1", "max_matches": 3, "grep_context": 1}),
    ("five.txt", {"grep": "m", "max_matches": 0}),
    ("five.txt", {"grep": "m", "max_chars": 30}),
    ("wide.txt", {"max_chars": 21}),
    ("wide.txt", {"max_chars": 22}),
    ("wide.txt", {"max_chars": 10_000}),
    ("spaces.txt", {"grep": "keep", "grep_context": 0}),
    ("noeol.txt", {}),
]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    d = tmp_path_factory.mktemp("read")
    for name, text in FILES.items():
        (d / name).write_bytes(text.encode())
    return str(d)


@pytest.mark.parametrize("name, opts", CASES)
def test_matches_the_model(root, name, opts):
    assert mcp.read_source(name, [root], **opts) == model(name, FILES[name], **opts)


def test_known_shapes(root):
    assert mcp.read_source("empty.txt", [root]) == "empty.txt  (0 lines)\n"
    assert mcp.read_source("ten.txt", [root], start_line=50) == "ten.txt  (lines 50-10 of 10)\n"
    assert mcp.read_source("five.txt", [root], grep="m", max_matches=0) == \
        "five.txt  (showing 0 of 5 matches in 5 lines)"
    out = mcp.read_source("w39.txt", [root], grep="hit")
    assert out.split("\n")[1:] == ["     1: line 1", "     2: line 2", "     3: line 3 hit", "     4: line 4",
                                   "     5: line 5", "--", "     7: line 7", "     8: line 8",
                                   "     9: line 9 hit", "    10: line 10", "    11: line 11"]
    # A cut never splits the two-byte character; the note names the limit.
    assert mcp.read_source("wide.txt", [root], max_chars=21) == \
        "wide.txt  (1 lines)\n" + "\n\n[... truncated at 21 chars]"


def test_long_line_numbers_are_written_whole(tmp_path):
    (tmp_path / "big.txt").write_text("x\n" * 1_234_567)
    out = mcp.read_source("big.txt", [str(tmp_path)], start_line=1_234_567, grep="x", grep_context=0)
    assert out.endswith("\n1234567: x")


@pytest.mark.parametrize("setup, file_path, prefix", [
    (lambda d: os.mkdir(d / "sub"), "sub", "Error reading file: "),
    (lambda d: None, "", "Error reading file: "),
    (lambda d: (d / "latin1.txt").write_bytes(b"caf\xe9\n"), "latin1.txt", "Error reading file: "),
    (lambda d: os.mkfifo(d / "pipe"), "pipe", "Error reading file: "),
    (lambda d: None, "missing.txt", "Error: file not found or access denied: missing.txt"),
    (lambda d: (d / "a.txt").write_text("x\n"), "a.txt", "Error: invalid grep pattern: "),
])
def test_failure_texts(tmp_path, setup, file_path, prefix):
    setup(tmp_path)
    grep = "(" if file_path == "a.txt" else None
    # A FIFO must not block the call: it is refused as not a regular file.
    assert mcp.read_source(file_path, [str(tmp_path)], grep=grep).startswith(prefix)


def test_second_root_and_working_directory(tmp_path, monkeypatch):
    a, b = tmp_path / "a", tmp_path / "b"
    (a / "src").mkdir(parents=True)
    b.mkdir()
    (b / "only_b.txt").write_text("bee\n")
    (a / "src" / "deep.txt").write_text("deep\n")
    assert mcp.read_source("only_b.txt", [str(tmp_path / "missing"), str(a), str(b)]) == "only_b.txt  (1 lines)\nbee"
    monkeypatch.chdir(a / "src")
    assert mcp.read_source("deep.txt", [str(a)]) == "deep.txt  (1 lines)\ndeep"
