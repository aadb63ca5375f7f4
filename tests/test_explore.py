"""explore(): scoring, ranking, the walk along code relations, the layout
and the source slices over a hand-made code graph and temporary files, and
the rule that only files inside a source root the caller names are ever
shown (the working directory is no root of its own)."""
import pandas as pd
import pytest

import ombrix

P_LINES = ["def parse(text):", "    return text", "    # end", "def parse_all(items):", "    return items"]


def node(g, type_, id_, title, **props):
    g.add_nodes(pd.DataFrame({"id": [id_], "title": [title], **{k: [v] for k, v in props.items()}}), type_, "id",
                "title")


def link(g, conn, src, tgt):
    g.add_connections(pd.DataFrame({"s": [src[1]], "t": [tgt[1]]}), conn, src[0], "s", tgt[0], "t")


@pytest.fixture
def tree(tmp_path, monkeypatch):
    proj, root, out = tmp_path / "proj", tmp_path / "root", tmp_path / "outside"
    for d in (proj / "src", root / "lib", out):
        d.mkdir(parents=True)
    (proj / "src" / "p.py").write_text("\n".join(P_LINES) + "\n")
    (root / "lib" / "q.py").write_text("line one\r\nline two\r\nline three\r\n")
    (out / "secret.py").write_text("TOPSECRET = 1\nTOPSECRET = 2\n")
    monkeypatch.chdir(proj)
    g = ombrix.KnowledgeGraph()
    node(g, "Function", "pkg.parse", "parse", file_path="src/p.py", line_number=1, end_line=3,
         signature="def parse(text)")
    node(g, "Function", "pkg.parse_all", "parse_all", file_path="src/p.py", line_number=4, end_line=6,
         signature="def parse_all(items)", docstring="Parse everything")
    node(g, "Function", "pkg.helper", "helper", docstring="calls parse")
    node(g, "Class", "pkg.Parser", "Parser", file_path="../outside/secret.py", line_number=1, end_line=1)
    node(g, "Interface", "pkg.IParse", "IParse", file_path=str(root / "lib" / "q.py"), line_number=2, end_line=3)
    node(g, "Struct", "pkg.Secret", "parse_secret", file_path=str(out / "secret.py"), line_number=1, end_line=2)
    node(g, "Enum", "pkg.ParseMode", "ParseMode", file_path="src/p.py", line_number=50, end_line=60)
    node(g, "Class", "pkg.Node", "Node", file_path="src/n.py", line_number=10, end_line=12)
    node(g, "Function", "pkg.z_other", "other")
    node(g, "Function", "pkg.unrelated", "unrelated")
    node(g, "Module", "pkg", "pkg")
    link(g, "USES_TYPE", ("Function", "pkg.parse"), ("Class", "pkg.Node"))
    link(g, "DEFINES", ("Module", "pkg"), ("Function", "pkg.parse"))
    link(g, "DEFINES", ("Module", "pkg"), ("Function", "pkg.z_other"))
    link(g, "IMPORTS", ("Function", "pkg.parse_all"), ("Function", "pkg.unrelated"))
    return g, root, out


def expected_report(root, out):
    return f"""## Query

`Parse`

## Entry points (7)

1. **Function `pkg.parse`** — `src/p.py:1-3`
   signature: `def parse(text)`
2. **Function `pkg.parse_all`** — `src/p.py:4-6`
   signature: `def parse_all(items)`
3. **Interface `pkg.IParse`** — `{root}/lib/q.py:2-3`
4. **Class `pkg.Parser`** — `../outside/secret.py:1-1`
5. **Enum `pkg.ParseMode`** — `src/p.py:50-60`
6. **Struct `pkg.Secret`** — `{out}/secret.py:1-2`
7. **Function `pkg.helper`** — `(unknown):0-0`

## Related (2)

- Class `pkg.Node` — `src/n.py:10-12`
- Function `pkg.z_other` — `(unknown):0-0`

## Source

### `../outside/secret.py`
_could not read source_

### `{out}/secret.py`
_could not read source_

### `{root}/lib/q.py`

<!-- IParse -->
```
    2  line two
    3  line three
```

### `src/p.py`

<!-- parse, parse_all -->
```
    1  def parse(text):
    2      return text
    3      # end
    4  def parse_all(items):
    5      return items
```

"""


def test_report_computed_by_hand(tree):
    g, root, out = tree
    report = g.explore(" Parse\t", source_roots=[str(root), "."])
    assert report == expected_report(root, out)
    assert "TOPSECRET" not in report


def test_working_directory_is_no_implicit_root(tree):
    # src/p.py lies in the working directory, q.py under the root named:
    # without "." among the roots only the named root's file is read.
    g, root, _ = tree
    report = g.explore("parse", source_roots=[str(root)])
    assert "def parse(text)" in report  # the signature line, not the source
    assert "    1  def parse(text):" not in report
    assert "### `src/p.py`\n_could not read source_\n" in report
    assert "    2  line two" in report
    assert "### `src/p.py`\n_could not read source_\n" in g.explore("parse")


def test_scores_rank_entry_points(tree):
    # 100 + 10 for parse; 30 + 40 // 9 + 10 + 5 for parse_all; 30 + 40 // 6
    # twice, ordered by id; 30 + 40 // 9; 30 + 40 // 12; 5 for the docstring.
    g, root, _ = tree
    lines = [l for l in g.explore("parse", include_source=False).splitlines() if l[:1].isdigit()]
    assert [l.split("`")[1] for l in lines] == ["pkg.parse", "pkg.parse_all", "pkg.IParse", "pkg.Parser",
                                                "pkg.ParseMode", "pkg.Secret", "pkg.helper"]
    lines = g.explore("parse", max_entities=2, max_depth=0, include_source=False)
    assert lines == ("## Query\n\n`parse`\n\n## Entry points (2)\n\n"
                     "1. **Function `pkg.parse`** — `src/p.py:1-3`\n   signature: `def parse(text)`\n"
                     "2. **Function `pkg.parse_all`** — `src/p.py:4-6`\n   signature: `def parse_all(items)`\n\n")


def test_walk_depth(tree):
    g, _, _ = tree
    one = g.explore("parse", max_entities=1, max_depth=1, include_source=False)
    assert one.endswith("## Related (1)\n\n- Class `pkg.Node` — `src/n.py:10-12`\n\n")
    two = g.explore("parse", max_entities=1, include_source=False)
    assert "- Function `pkg.z_other`" in two and "`pkg`" not in two and "unrelated" not in two


@pytest.mark.parametrize("query, kwargs, text", [
    ("   ", {}, "## Query\n\n_empty query_\n"),
    ("", {}, "## Query\n\n_empty query_\n"),
    ("nomatch", {}, "## Query\n\n`nomatch`\n\n_No matching Function/Class/Interface nodes in this graph._\n"),
    ("parse", {"max_entities": 0},
     "## Query\n\n`parse`\n\n_No matching Function/Class/Interface nodes in this graph._\n"),
])
def test_fixed_texts(tree, query, kwargs, text):
    assert tree[0].explore(query, **kwargs) == text


@pytest.mark.parametrize("path_of", [
    lambda out: str(out / "secret.py"),                    # absolute, outside every allowed directory
    lambda out: "../outside/secret.py",                    # climbs out of the working directory
    lambda out: "src/../../outside/secret.py",             # climbs out from inside it
    lambda out: "link.py",                                 # a link inside that points outside
])
def test_files_outside_are_never_shown(tmp_path, monkeypatch, path_of):
    out, proj = tmp_path / "outside", tmp_path / "proj"
    (proj / "src").mkdir(parents=True)
    out.mkdir()
    (out / "secret.py").write_text("TOPSECRET\n")
    (proj / "link.py").symlink_to(out / "secret.py")
    monkeypatch.chdir(proj)
    g = ombrix.KnowledgeGraph()
    node(g, "Function", "f", "leak", file_path=path_of(out), line_number=1, end_line=1)
    report = g.explore("leak", source_roots=[str(proj / "src")])
    assert "TOPSECRET" not in report and report.endswith("_could not read source_\n\n")


def test_long_signature_cut_and_source_budget(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "big.py").write_text("".join("x" * 20 + "\n" for _ in range(5000)))
    (tmp_path / "later.py").write_text("LATER\n")
    g = ombrix.KnowledgeGraph()
    node(g, "Function", "a.big", "big", file_path="big.py", line_number=1, end_line=5000,
         signature="é" * 150)
    node(g, "Function", "b.bigger", "bigger", file_path="later.py", line_number=1, end_line=1)
    report = g.explore("big", source_roots=[str(tmp_path)])
    # 100 bytes of é end at byte 200 exactly; 101 would cross it.
    assert "   signature: `" + "é" * 100 + "…`\n" in report
    # Each numbered line is 5 + 2 + 20 + 1 = 28 bytes: line 1171 reaches 32768.
    assert report.endswith(" 1171  " + "x" * 20 + "\n```\n_… truncated …_\n\n")
    assert " 1172  " not in report and "LATER" not in report


def test_bad_arguments(tree):
    g = tree[0]
    with pytest.raises(TypeError):
        g.explore("x", max_entities=None)
    with pytest.raises(TypeError):
        g.explore("x", source_roots=["a", 1])
    with pytest.raises(TypeError):
        g.explore(1)
