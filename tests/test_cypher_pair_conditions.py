"""WHERE conditions between two nodes of a pattern (b.age > a.age, a.id < b.id), also when written
in a WITH ... WHERE that only passes the pattern's variables on, are tested while the pattern is
walked. Every shape gives the rows of the optimiser-off path and of a pandas answer, on memory,
mapped and disk graphs; the WITH's conditions move only where that cannot change an answer."""

import pandas as pd
import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import generate, load, plain, rows_of, sort_key

STORAGES = ["memory", "mapped", "disk"]


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


def follows(d):
    """One row per FOLLOWS connection with both ends' properties (suffixes _a and _b)."""
    p = d["P"].copy()
    # Persons with pid % 3 == 2 are loaded without a score.
    p.loc[p.pid % 3 == 2, "score"] = float("nan")
    f = d["F"][["src", "dst"]]
    return f.merge(p.add_suffix("_a"), left_on="src", right_on="pid_a").merge(
        p.add_suffix("_b"), left_on="dst", right_on="pid_b")


def pairs(frame, a="src", b="dst"):
    return [(int(x), int(y)) for x, y in zip(frame[a], frame[b])]


def mutual(d):
    f = d["F"][["src", "dst"]]
    both = f.merge(f.rename(columns={"src": "dst", "dst": "src"}), on=["src", "dst"])
    return both[both.src < both.dst]


def top_counts(frame, key, k):
    n = frame.groupby(key).size().rename("n").reset_index().sort_values(["n", key], ascending=[False, True])
    return [(int(x), int(c)) for x, c in zip(n[key][:k], n.n[:k])]


def strings_less(f):
    both = f.nick_a.notna() & f.nick_b.notna()
    return f[both & (f.nick_a.where(both, "") < f.nick_b.where(both, ""))]


CASES = [
    ("older_followee", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > a.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    ("operands_swapped", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age <= b.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_a <= f.age_b])),
    ("walked_backwards", "MATCH (b:Person)<-[:FOLLOWS]-(a:Person) WHERE b.age > a.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    # Integers against floats, missing values on either side.
    ("mixed_numbers", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.score = b.score RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.score_a == f.score_b])),
    ("texts_with_nulls", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.nick < b.nick RETURN a.id AS a, b.id AS b",
     lambda d: pairs(strings_less(follows(d)))),
    ("mutual_pairs", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) WHERE a.id < b.id "
     "RETURN a.id AS a, b.id AS b", lambda d: pairs(mutual(d))),
    ("mutual_count", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) WHERE a.id < b.id "
     "RETURN count(*) AS n", lambda d: [(len(mutual(d)),)]),
    # A condition between the first two nodes prunes before the third is walked.
    ("chain_pruned_early", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
     "WHERE a.age < b.age AND c.age > b.age AND a.id < 200 RETURN count(*) AS n",
     lambda d: [(int(len(follows(d).merge(d["F"][["src", "dst"]].merge(d["P"][["pid", "age"]], left_on="dst",
                                                                       right_on="pid"),
                                          left_on="dst", right_on="src", suffixes=("", "_c"))
                         [lambda f: (f.age_a < f.age_b) & (f.age > f.age_b) & (f.src < 200)])),)]),
    ("with_having_top", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, b WHERE b.age > a.age "
     "RETURN a.id AS a, count(*) AS n ORDER BY n DESC, a LIMIT 10",
     lambda d: top_counts(follows(d)[lambda f: f.age_b > f.age_a], "src", 10)),
    ("with_distinct", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH DISTINCT a, b WHERE a.age = b.age "
     "RETURN a.id AS a, b.id AS b", lambda d: pairs(follows(d)[lambda f: f.age_a == f.age_b])),
    # Kept whole groups: the key's condition moves, the count's stays.
    ("with_group_key", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, count(b) AS n WHERE a.age > 60 AND n > 5 "
     "RETURN a.id AS a, n", lambda d: [(a, n) for a, n in top_counts(follows(d), "src", 10 ** 6)
                                        if n > 5 and int(d["P"].age[a]) > 60]),
    # A renamed variable is not passed on unchanged: its condition stays on the WITH.
    ("with_renamed", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a AS x, b WHERE b.age > x.age "
     "RETURN x.id AS a, b.id AS b", lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    # The bound pair's connection test beside the property comparison.
    ("with_not_back", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, b WHERE b.age > a.age AND NOT (b)-[:FOLLOWS]->(a) "
     "RETURN a.id AS a, b.id AS b",
     lambda d: sorted(set(pairs(follows(d)[lambda f: f.age_b > f.age_a])) - set(pairs(mutual(d))) -
                      set(pairs(mutual(d), "dst", "src")))),
    # A condition on nothing but the count's one row stays after the grouping.
    ("with_count_of_nothing", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < 0 WITH count(*) AS n WHERE n = 0 "
     "RETURN n", lambda d: [(0,)]),
]


@pytest.mark.parametrize("name,query,oracle", CASES, ids=[c[0] for c in CASES])
def test_pair_conditions_match_plain_path_and_oracle(graph, data, name, query, oracle):
    on = rows_of(graph.cypher(query))
    off = rows_of(graph.cypher(query, disable_optimizer=True))
    ordered = "ORDER BY" in query
    if not ordered:
        on, off = sorted(on, key=sort_key), sorted(off, key=sort_key)
    want = [tuple(plain(v) for v in r) for r in oracle(data)]
    if not ordered:
        want = sorted(want, key=sort_key)
    assert on == off
    assert on == want
    assert on, "the case should select something"


def test_pair_condition_under_limit_keeps_only_passing_rows(graph, data):
    q = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > a.age + 0 AND b.age > a.age RETURN a.id, b.id LIMIT 7"
    good = set(pairs(follows(data)[lambda f: f.age_b > f.age_a]))
    rows = rows_of(graph.cypher(q))
    assert len(rows) == 7 and set(rows) <= good


def operations(g, query, **kwargs):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **kwargs)]


@pytest.mark.parametrize("query", [CASES[8][1], CASES[9][1], CASES[12][1]], ids=["having", "distinct", "not_back"])
def test_with_conditions_move_into_the_match(graph, query):
    # The MATCH's step takes the moved WHERE with it; left on the WITH, it is not there.
    moved = operations(graph, query)
    kept = operations(graph, query, disabled_passes=["fold_pass_through_with"])
    assert "Where" in moved[0], moved
    assert "Where" not in kept[0] and "With" in kept, kept
