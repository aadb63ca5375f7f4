"""The code lookups (`find`, `source`, `context`, `toc`) on the graph that
`build` makes of the standard library's email package, against an `ast`
walk of the same files."""

import re
import os

import pytest

import ombrix
from test_code_tree_build_stdlib import STDLIB, Oracle

ct = ombrix._ombrix_code_tree

ROOT = os.path.join(STDLIB, "email")


@pytest.fixture(scope="module")
def email_graph():
    oracle = Oracle(ROOT)
    entities = {}  # qualified name -> (label, rel, line), Function/Class/Constant only
    for label in ("Function", "Class", "Constant"):
        for qn, records in oracle.labels[label].items():
            rel, line, _ = records[0]  # the first of a name keeps it
            entities[qn] = (label, rel, line)
    return ct.build(ROOT), oracle, entities


def sample(entities, label, n=25):
    names = sorted(qn for qn, e in entities.items() if e[0] == label)
    step = max(1, len(names) // n)
    return names[::step]


def test_find_by_name(email_graph):
    g, _, entities = email_graph
    for qn in sample(entities, "Function") + sample(entities, "Class") + sample(entities, "Constant"):
        name = qn.rsplit(".", 1)[1]
        found = g.find(name)
        want = {q for q, e in entities.items() if q.rsplit(".", 1)[1] == name}
        assert {d["id"] for d in found} == want, name
        for d in found:
            assert (d["type"], d["file_path"], d["line_number"]) == entities[d["id"]], d["id"]


def test_source(email_graph):
    g, _, entities = email_graph
    for qn in sample(entities, "Function") + sample(entities, "Class"):
        label, rel, line = entities[qn]
        got = g.source(qn)
        assert (got["type"], got["qualified_name"], got["file_path"], got["line_number"]) == (label, qn, rel, line)
        assert got["line_count"] == got["end_line"] - line + 1 >= 1
    for qn in sample(entities, "Constant"):
        got = g.source(qn)
        assert got["line_number"] == entities[qn][2] and "end_line" not in got
    assert g.source("email.nope") == {"name": "email.nope", "error": "Node not found: email.nope"}


def test_context_names_the_defining_file(email_graph):
    g, _, entities = email_graph
    for qn in sample(entities, "Function", 10) + sample(entities, "Class", 10):
        got = g.context(qn)
        assert got["node"]["id"] == qn and got["defined_in"] == entities[qn][1]
        assert [n["id"] for n in got["defined_by"]] == [entities[qn][1]]


def test_toc_of_every_file(email_graph):
    g, oracle, _ = email_graph
    for rel in oracle.files:
        want = sorted((label, qn, line) for label, table in oracle.labels.items()
                      for qn, records in table.items() for r, line, _ in records if r == rel)
        got = g.toc(rel)
        assert got["file"] == rel
        # Same-name definitions are all listed, the later ones as "<name>#n".
        assert sorted((d["type"], re.sub(r"#\d+$", "", d["qualified_name"]), d["line_number"])
                      for d in got["entities"]) == want
        assert [d["line_number"] for d in got["entities"]] == sorted(d["line_number"] for d in got["entities"])
        summary = {}
        for label, _, _ in want:
            summary[label] = summary.get(label, 0) + 1
        assert got["summary"] == dict(sorted(summary.items()))
