"""bug_report(): the file layout (title, newest first), the cleaning of the
four texts, concurrent reports from several processes, and the files it
must never overwrite."""
import multiprocessing
import os
import re

import pytest

import ombrix

ENTRY_RE = re.compile(
    r"---\n\n### Bug Report — \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \| Ombrix v0\.10\.0\n\n"
    r"\*\*Query:\*\*\n```cypher\n(.*?)\n```\n\n\*\*Result:\*\*\n```\n(.*?)\n```\n\n"
    r"\*\*Expected:\*\*\n```\n(.*?)\n```\n\n\*\*Description:\*\*\n(.*?)\n\n", re.S)


@pytest.fixture
def g():
    return ombrix.KnowledgeGraph()


def entries(text):
    return ENTRY_RE.findall(text)


def test_first_creates_file_and_second_lands_above(g, tmp_path):
    path = tmp_path / "bugs.md"
    assert g.bug_report("MATCH (n) RETURN n", "[]", "[1]", "first", path=str(path)) == \
        "Bug report saved to " + str(path)
    text = path.read_text()
    assert text.startswith("# Ombrix Bug Reports\n\n---\n")
    assert ENTRY_RE.fullmatch(text[len("# Ombrix Bug Reports\n\n"):])
    g.bug_report("RETURN 2", "1", "2", "second", path=str(path))
    assert [e[3] for e in entries(path.read_text())] == ["second", "first"]


def test_default_path_is_in_the_working_directory(g, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert g.bug_report("q", "r", "e", "d") == "Bug report saved to reported_bugs.md"
    assert (tmp_path / "reported_bugs.md").read_text().startswith("# Ombrix Bug Reports\n\n---")


def test_file_without_blank_line_keeps_old_content_below(g, tmp_path):
    path = tmp_path / "bugs.md"
    path.write_text("old notes\n")
    g.bug_report("q", "r", "e", "d", path=str(path))
    text = path.read_text()
    assert text.startswith("# Ombrix Bug Reports\n\n---") and text.endswith("\n\nold notes\n")


@pytest.mark.parametrize("given, cleaned", [
    ("x" * 12000, "x" * 10000),
    ("é" * 10001, "é" * 10000),
    ("<script>alert(1)</script>", "alert(1)"),
    ("a < b and 3<4 and <!-- c -->", "a < b and 3<4 and "),
    ("```", "\\`\\`\\`"),
    ("````", "\\`\\`\\``"),
    ("javascript:x JAVASCRIPT:y Javascript:z JaVaScRiPt:w", "x y z w"),
    ("javajavascript:script:go", "go"),
    ("<<b>script>alert(1)", "alert(1)"),
    ("java<b>script:y", "y"),
    ("``javascript:`", "\\`\\`\\`"),
])
def test_texts_are_cleaned(g, tmp_path, given, cleaned):
    path = tmp_path / "bugs.md"
    g.bug_report(given, given, given, given, path=str(path))
    (entry,) = entries(path.read_text())
    assert entry == (cleaned,) * 4


def test_no_environment_or_home_in_file(g, tmp_path, monkeypatch):
    monkeypatch.setenv("OMBRIX_SECRET_TOKEN", "s3cr3t-value")
    path = tmp_path / "bugs.md"
    g.bug_report("q", "r", "e", "d", path=str(path))
    text = path.read_text()
    assert "s3cr3t-value" not in text and os.path.expanduser("~") not in text


def _report_many(path, who):
    g = ombrix.KnowledgeGraph()
    for i in range(10):
        g.bug_report("q", "r", "e", "%s-%d" % (who, i), path=path)


def test_concurrent_processes_lose_no_entry(tmp_path):
    path = str(tmp_path / "bugs.md")
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_report_many, args=(path, "p%d" % k)) for k in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(60)
    assert [p.exitcode for p in procs] == [0] * 4
    got = [e[3] for e in entries(open(path).read())]
    assert sorted(got) == sorted("p%d-%d" % (k, i) for k in range(4) for i in range(10))


@pytest.mark.parametrize("setup", ["missing-dir", "not-utf8"])
def test_write_failures(g, tmp_path, setup):
    path = tmp_path / "bugs.md"
    if setup == "missing-dir":
        path = tmp_path / "nope" / "bugs.md"
    else:
        path.write_bytes(b"# Ombrix Bug Reports\n\n\xff\xfe old\n")
    before = path.read_bytes() if path.exists() else None
    with pytest.raises(OSError, match=r"^Failed to write bug report: "):
        g.bug_report("q", "r", "e", "d", path=str(path))
    assert (path.read_bytes() if path.exists() else None) == before


def test_bad_arguments(g):
    with pytest.raises(TypeError):
        g.bug_report("q", "r", "e", 5)
    with pytest.raises(TypeError):
        g.bug_report("q", "r", "e")
