"""Grouping the nodes of a one-node MATCH straight from the node list and
its property columns, against the row-by-row path.

Two references, as for the fused path count: the same query with a no-op
`WITH p` between MATCH and the aggregate (the fold of the rows one by one,
so group order and every value must agree exactly, float totals included)
and streaming=False, the clause-by-clause path (compared as a multiset).

Fixtures: loaded frames in the default record layout and in columnar form,
columnar stores after writes that turn a column Mixed or clear cells, nodes
made by CREATE with values of several kinds and missing properties, an
empty type, and a frame large enough to be folded in parallel chunks."""

import math

import numpy as np
import pandas as pd
import pytest

import ombrix


def frame(n, seed, cities=7):
    rng = np.random.default_rng(seed)
    city = np.array([f"c{k}" for k in rng.integers(0, cities, n)], dtype=object)
    city[rng.random(n) < 0.1] = None
    age = pd.array(rng.integers(0, 90, n), dtype="Int64")
    age[rng.random(n) < 0.15] = pd.NA
    score = rng.normal(50.0, 20.0, n)
    score[rng.random(n) < 0.1] = np.nan
    flag = rng.random(n) < 0.4
    return pd.DataFrame({"id": np.arange(1, n + 1) * 2, "city": city, "age": age, "score": score, "flag": flag})


def loaded(n, seed, columnar=False):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame(n, seed), "Person", "id")
    if columnar:
        g.enable_columnar()
    return g


def written(n, seed):
    """Columnar, then written to: a text into the int column (Mixed), cells
    cleared, a property only some nodes have."""
    g = loaded(n, seed, columnar=True)
    g.cypher("MATCH (p:Person) WHERE p.id % 7 = 0 SET p.age = 'old'")
    g.cypher("MATCH (p:Person) WHERE p.id % 11 = 0 SET p.city = null")
    g.cypher("MATCH (p:Person) WHERE p.id % 5 = 0 SET p.extra = p.id % 3")
    return g


def created():
    """Nodes of one type whose values differ in kind from node to node."""
    g = ombrix.KnowledgeGraph()
    values = [1, 2, "2", 2.0, True, None, 1, "a", -0.0, 0.0, 3, 2.5, "b", 1, False]
    for i, v in enumerate(values):
        props = f"id: {i}, age: {i % 4}"
        if v is not None:
            lit = repr(v).lower() if isinstance(v, bool) else (f"'{v}'" if isinstance(v, str) else repr(v))
            props += f", city: {lit}, score: {lit}"
        g.cypher(f"CREATE (:Person {{{props}}})")
    g.cypher("CREATE (:Other {id: 100, city: 'c0', age: 5})")
    return g


# Texts of each length the one-text grouping keys differently (empty, under
# 4 bytes, under 8, up to 16, longer), each next to texts that differ from it
# in a single byte or only in length.
TEXTS = ["", "a", "b", "ab", "ba", "aa", "aXa", "aYa", "abcd", "abce", "xbcd", "abcde", "abXde", "abcdefg",
         "abcXefg", "abcdefgh", "abcdefgi", "abcdefghi", "abcdXfghi", "0123456789abcdef", "0123456X89abcdef",
         "0123456789abcdeX", "0123456789abcdef0", "0123456789abXdef0", "1", "12", "é", "éa", "\x00", "\x00\x00"]


def texts(n, seed, columnar=False):
    """A frame whose texts and integers are also met through nodes of the
    same type that CREATE and SET added later (another record layout), so
    one key arrives through both kinds of read."""
    rng = np.random.default_rng(seed)
    df = frame(n, seed)
    df["city"] = pd.Series(np.array(TEXTS, dtype=object)[rng.integers(0, len(TEXTS), n)], dtype=object)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "Person", "id")
    if columnar:
        g.enable_columnar()
    for i, t in enumerate(TEXTS):
        g.cypher("CREATE (:Person {id: $id, city: $c, age: $a, extra: 1})", params={"id": -1 - i, "c": t, "a": i % 5})
    g.cypher("MATCH (p:Person) WHERE p.id % 13 = 0 SET p.city = p.id % 4")
    g.cypher("MATCH (p:Person) WHERE p.id % 17 = 0 SET p.age = toString(p.age)")
    return g


FIXTURES = {
    "records": lambda: loaded(300, 1),
    "columnar": lambda: loaded(300, 2, columnar=True),
    "written": lambda: written(300, 3),
    "created": created,
    "chunked": lambda: loaded(40_000, 4),
    "chunked-columnar": lambda: loaded(40_000, 5, columnar=True),
    "chunked-written": lambda: written(40_000, 6),
    "texts": lambda: texts(300, 7),
    "chunked-texts": lambda: texts(40_000, 8),
    "chunked-texts-columnar": lambda: texts(40_000, 9, columnar=True),
}

_graphs = {}


def graph(name):
    if name not in _graphs:
        _graphs[name] = FIXTURES[name]()
    return _graphs[name]


# (MATCH [WHERE], the aggregating part)
CASES = [
    ("MATCH (p:Person)", "RETURN p.city AS c, count(*) AS n, avg(p.age) AS a"),
    ("MATCH (p:Person)", "RETURN p.city AS c, count(*) AS n, avg(p.age) AS a ORDER BY n DESC LIMIT 3"),
    ("MATCH (p:Person)", "RETURN p.city AS c, sum(p.age) AS s, min(p.age) AS lo, max(p.age) AS hi, count(p.age) AS k"),
    ("MATCH (p:Person)", "RETURN p.age AS a, count(*) AS n ORDER BY n DESC, a LIMIT 4"),
    ("MATCH (p:Person)", "RETURN p.city AS c, p.flag AS f, count(p) AS n, min(p.city) AS m, max(p.city) AS x"),
    ("MATCH (p:Person)", "RETURN sum(p.score) AS s, avg(p.score) AS a, min(p.score) AS lo, max(p.score) AS hi"),
    ("MATCH (p:Person)", "RETURN p.score AS k, count(*) AS n, sum(p.age) AS s"),
    ("MATCH (p:Person)", "RETURN p.city AS c, sum(p.score) AS s, max(p.flag) AS f"),
    ("MATCH (p:Person)", "RETURN count(*) AS n, avg(p.age) AS a, sum(p.extra) AS e"),
    ("MATCH (p:Person)", "RETURN p.extra AS e, count(*) AS n, min(p.age) AS m"),
    ("MATCH (p:Person)", "RETURN p.id % 2 AS k, count(*) AS n"),
    ("MATCH (p:Person)", "RETURN p.id AS i, p.city AS c, count(*) AS n ORDER BY n DESC, i LIMIT 5"),
    ("MATCH (p:Person) WHERE p.age > 30", "RETURN p.city AS c, count(*) AS n, avg(p.score) AS s"),
    ("MATCH (p:Person) WHERE p.city STARTS WITH 'c1' OR p.city IS NULL", "RETURN p.city AS c, count(*) AS n"),
    ("MATCH (p:Person {flag: true})", "RETURN p.city AS c, count(*) AS n, max(p.age) AS m"),
    ("MATCH (p:Person)", "WITH p.city AS c, count(*) AS n WHERE n > 2 RETURN c, n"),
    ("MATCH (p:Person)", "RETURN DISTINCT p.flag AS f, count(*) AS n"),
    # Shapes left to the row-by-row path: the answers stay the same.
    ("MATCH (p:Person)", "RETURN p.city AS c, count(DISTINCT p.age) AS d, sum(DISTINCT p.age) AS s"),
    ("MATCH (p:Person)", "RETURN p.city AS c, count(*) + 1 AS n"),
    ("MATCH (p:Nobody)", "RETURN p.city AS c, count(*) AS n"),
    ("MATCH (p:Nobody)", "RETURN count(*) AS n, sum(p.age) AS s, avg(p.age) AS a, min(p.age) AS m"),
    ("MATCH (p)", "RETURN p.city AS c, count(*) AS n, max(p.age) AS m"),
]


def rows(result):
    return [tuple(sorted(r.items())) for r in result]


def same(a, b):
    """Exact equality, NaN equal to NaN and -0.0 told apart from 0.0."""
    def norm(v):
        if isinstance(v, float):
            return ("nan",) if math.isnan(v) else ("f", v, math.copysign(1.0, v))
        return v
    return [[(k, norm(v)) for k, v in r] for r in a] == [[(k, norm(v)) for k, v in r] for r in b]


def outcome(g, query, **kw):
    try:
        return rows(g.cypher(query, **kw))
    except Exception as e:  # the error text is part of the answer
        return type(e).__name__, str(e)


@pytest.mark.parametrize("fixture", list(FIXTURES))
@pytest.mark.parametrize("match, rest", CASES)
def test_grouped_nodes_agree_with_row_by_row(fixture, match, rest):
    g = graph(fixture)
    fused = outcome(g, f"{match} {rest}")
    folded = outcome(g, f"{match} WITH p {rest}")
    clause_by_clause = outcome(g, f"{match} {rest}", streaming=False)
    unoptimised = outcome(g, f"{match} {rest}", disable_optimizer=True)
    if isinstance(fused, tuple):  # an error: the same one everywhere
        assert fused == folded == clause_by_clause == unoptimised
        return
    assert same(fused, folded), (fused[:5], folded[:5])
    assert same(fused, unoptimised), (fused[:5], unoptimised[:5])
    if "LIMIT" not in rest:  # ties at the cut may keep other rows
        assert same(sorted(fused, key=repr), sorted(clause_by_clause, key=repr))


def test_the_benchmark_shape_takes_the_fused_step():
    g = graph("chunked")
    q = "MATCH (p:Person) RETURN p.city, count(*), avg(p.age) ORDER BY count(*) DESC LIMIT 10"
    profiled = g.cypher("PROFILE " + q)
    # The top-k after it runs inside the fused step, over the groups.
    assert [p["clause"] for p in profiled.profile] == ["FusedNodeScanAggregate (FusedMatchGroup + OrderBy + Limit)"]
    assert rows(profiled) == rows(g.cypher(q))
    # A frame groupby gives the same groups.
    df = frame(40_000, 4).fillna({"city": "<none>"})
    top = df.groupby("city").agg(n=("age", "size"), a=("age", "mean")).sort_values("n", ascending=False)
    got = g.cypher(q).to_list()
    assert [(r["p.city"] or "<none>", r["count(*)"]) for r in got[:5]] == list(zip(top.index[:5], top["n"][:5]))
    for r in got:
        assert r["avg(p.age)"] == pytest.approx(top.loc[r["p.city"] or "<none>", "a"], rel=1e-12)


@pytest.mark.parametrize("rest", [
    "RETURN sum(p.big) AS s",                        # the total leaves the 64-bit range
    "RETURN p.city AS c, sum(p.big) AS s",
    "RETURN avg(p.big) AS a, count(*) AS n",         # exact: no overflow in an average
])
def test_integer_totals_overflow_as_row_by_row(rest):
    g = ombrix.KnowledgeGraph()
    n = 40_000
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "city": ["a", "b"] * (n // 2),
                              "big": np.full(n, 2**62, dtype=np.int64)}), "Person", "id")
    fused = outcome(g, f"MATCH (p:Person) {rest}")
    assert fused == outcome(g, f"MATCH (p:Person) WITH p {rest}")
    assert fused == outcome(g, f"MATCH (p:Person) {rest}", streaming=False)


@pytest.mark.parametrize("rest", [
    "RETURN p.city AS c, count(*) AS n, avg(p.age) AS a",
    "RETURN p.city AS c, sum(p.age) AS s, count(p.age) AS k, count(p) AS m",
    "RETURN p.city AS c, count(*) AS n ORDER BY n DESC LIMIT 3",
    "RETURN p.city AS c, sum(p.big) AS s",  # the total leaves the 64-bit range
    "RETURN p.city AS c, avg(p.big) AS a",
])
def test_scans_that_read_the_kept_columns_answer_as_row_by_row(rest):
    """The first scan reads the records, the second builds the columns, the
    third reads them: each answers exactly as the rows one by one (groups in
    the order of their first node, nodes without the key or the argument in
    the same chunks as those with them)."""
    df = frame(40_000, 11)
    df["big"] = pd.array(np.full(len(df), 2**62, dtype=np.int64), dtype="Int64")
    df.loc[df.index % 9 == 0, "big"] = pd.NA
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "Person", "id")
    folded = outcome(g, f"MATCH (p:Person) WITH p {rest}")
    for _ in range(3):
        fused = outcome(g, f"MATCH (p:Person) {rest}")
        if isinstance(fused, tuple):
            assert fused == folded
        else:
            assert same(fused, folded), (fused[:3], folded[:3])


def test_nan_keys_and_condition_errors_match_row_by_row():
    g = ombrix.KnowledgeGraph()
    for i, s in enumerate(["0.0/0.0", "1.0", "0.0/0.0", "1.0", "2.0"]):
        g.cypher(f"CREATE (:Person {{id: {i}, score: {s}, city: 'c{i % 2}'}})")
    for match, rest in [
        ("MATCH (p:Person)", "RETURN p.score AS k, count(*) AS n"),
        ("MATCH (p:Person) WHERE p.city =~ '['", "RETURN p.city AS c, count(*) AS n"),
        ("MATCH (p:Person)", "RETURN p.city AS c, min(p.score) AS lo, max(p.score) AS hi, sum(p.score) AS s"),
    ]:
        fused = outcome(g, f"{match} {rest}")
        folded = outcome(g, f"{match} WITH p {rest}")
        if isinstance(fused, tuple):
            assert fused == folded
        else:
            assert len(fused) == len(folded) and same(fused, folded) or repr(fused) == repr(folded)


def test_max_rows_counts_the_nodes_not_the_groups():
    g = graph("records")
    q = "MATCH (p:Person) WHERE p.age > 10 RETURN p.city AS c, count(*) AS n"
    total = g.cypher("MATCH (p:Person) WHERE p.age > 10 RETURN count(*) AS n").to_list()[0]["n"]
    assert len(g.cypher(q, max_rows=total)) >= 1
    for streaming in (True, False):
        with pytest.raises(Exception, match=f"produced {total} rows, exceeding max_rows limit of {total - 1}"):
            g.cypher(q, max_rows=total - 1, streaming=streaming)


def test_a_group_shows_the_key_of_its_first_node():
    """0.0 and -0.0 are one key; the group shows the first node's, however
    the workers took up the nodes."""
    n = 40_000
    score = np.zeros(n)
    score[0] = -0.0
    score[n // 2] = -0.0
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "score": score, "k": np.arange(n) % 3}), "Person", "id")
    for rest in ["RETURN p.score AS s, count(*) AS n", "RETURN p.k AS k, p.score AS s, count(*) AS n"]:
        fused = rows(g.cypher(f"MATCH (p:Person) {rest}"))
        assert same(fused, rows(g.cypher(f"MATCH (p:Person) WITH p {rest}")))
    got = g.cypher("MATCH (p:Person) RETURN p.score AS s, count(*) AS n").to_list()
    assert len(got) == 1 and got[0]["n"] == n and math.copysign(1.0, got[0]["s"]) == -1.0


# ---- the kept property columns: every write is seen by the next scan ----

GROUPINGS = [
    "RETURN p.city AS c, count(*) AS n, avg(p.age) AS a",
    "RETURN p.age AS k, count(*) AS n, sum(p.age) AS s, min(p.age) AS lo, max(p.age) AS hi",
    "RETURN p.city AS c, count(p.age) AS k, count(p.city) AS m",
    "RETURN count(*) AS n, sum(p.age) AS s",
]


def agrees(g):
    """Each grouping answers as the same grouping over a MATCH that follows
    an UNWIND (its matches are rows that read each node's values); the
    fused answers."""
    out = []
    for rest in GROUPINGS:
        fused = outcome(g, f"MATCH (p:Person) {rest}")
        by_rows = outcome(g, f"UNWIND [0] AS zero MATCH (p:Person) {rest}")
        assert same(sorted(fused, key=repr), sorted(by_rows, key=repr)), rest
        out.append(fused)
    return out


def add_more(g):
    df = frame(60, 99)
    df["id"] = np.arange(60) * 2 + 1  # a third new, the rest already there
    df.loc[df.index % 3 == 0, "id"] = 1_000_001 + df.index[df.index % 3 == 0]
    g.add_nodes(df, "Person", "id")
    return g


def rolled_back(g):
    tx = g.begin()
    tx.cypher("MATCH (p:Person) WHERE p.id % 6 = 0 SET p.city = 'tx', p.age = 1")
    assert agrees(tx) != agrees(g)  # the transaction sees its own write, the owner does not
    tx.rollback()
    return g


def committed(g):
    with g.begin() as tx:
        agrees(tx)
        tx.cypher("MATCH (p:Person) WHERE p.id % 6 = 0 SET p.city = 'tx', p.age = 1")
    return g


def in_one_query(g):
    g.cypher("MATCH (p:Person) WHERE p.id % 4 = 0 SET p.age = p.id "
             "WITH count(*) AS changed MATCH (q:Person) RETURN q.city, count(*), avg(q.age)")
    return g


def updated(g):
    chain = g.select("Person")
    agrees(chain)
    return chain.update({"age": 7})["graph"]


def run(*queries):
    def write(g):
        for q in queries:
            g.cypher(q)
        return g
    return write


def vacuumed(g):
    g.cypher("MATCH (p:Person) WHERE p.id % 3 = 0 DELETE p")
    g.vacuum()
    return g


WRITES = {
    "set": run("MATCH (p:Person) WHERE p.id % 7 = 0 SET p.city = 'moved', p.age = p.age + 1000"),
    "set-other-kinds": run("MATCH (p:Person) WHERE p.id % 5 = 0 SET p.age = toString(p.age), p.city = p.id % 3"),
    "set-null": run("MATCH (p:Person) WHERE p.id % 3 = 0 SET p.city = null, p.age = null"),
    "remove": run("MATCH (p:Person) WHERE p.id % 4 = 0 REMOVE p.city, p.age"),
    "create": run("UNWIND range(1, 40) AS i CREATE (:Person {id: -i, city: 'new', age: i})"),
    "merge": run("MERGE (p:Person {id: 10}) SET p.city = 'merged', p.age = 500"),
    "delete": run("MATCH (p:Person) WHERE p.id % 3 = 0 DELETE p"),
    "delete-then-vacuum": vacuumed,
    "add_nodes": add_more,
    "update": updated,
    "in-one-query": in_one_query,
    "rolled-back": rolled_back,
    "committed": committed,
}


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("write", list(WRITES))
def test_a_grouping_after_a_write_reads_the_written_values(storage, write):
    g = ombrix.KnowledgeGraph(storage=storage) if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(frame(20_000, 10), "Person", "id")
    before = agrees(g)  # the scan keeps its columns
    assert agrees(g) == before
    g = WRITES[write](g)
    after = agrees(g)
    if write != "rolled-back":
        assert after != before, "the write changed nothing the groupings show"
    else:
        assert after == before


@pytest.mark.parametrize("query", [
    "MATCH (p:Person) WHERE p.age = 42 RETURN count(p.city) AS n",
    "MATCH (p:Person) WHERE p.age > 80 RETURN count(*) AS n",
    "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 32 RETURN p.city AS c, count(*) AS n",
    "MATCH (p:Person) WHERE p.age = $v RETURN count(*) AS n",
    "MATCH (p:Person) RETURN p.id AS id ORDER BY p.age DESC, p.id LIMIT 10",
    "MATCH (p:Person) RETURN p.id AS id, p.age AS a ORDER BY p.age, p.id DESC LIMIT 7",
    "MATCH (p:Person) WHERE p.city = 'c3' RETURN p.id AS id ORDER BY p.age DESC, p.id LIMIT 10",
])
def test_scans_settled_by_the_kept_integer_column_answer_as_row_by_row(query):
    """A node whose stored integer the column holds is settled there (out
    of a tested range, or behind every kept top-k entry by the first key);
    a node holding a float, a text or nothing there takes its record: the
    floats 42.0 and 81.5 still match, the texts never do. Repeated so that
    the second run builds the columns and the third reads them."""
    df = frame(40_000, 5)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "Person", "id")
    g.cypher("MATCH (p:Person) WHERE p.id % 13 = 0 SET p.age = 42.0")
    g.cypher("MATCH (p:Person) WHERE p.id % 17 = 0 SET p.age = 81.5")
    g.cypher("MATCH (p:Person) WHERE p.id % 19 = 0 SET p.age = 'old'")
    g.cypher("MATCH (p:Person) WHERE p.id % 23 = 0 SET p.age = 95.0")
    params = {"v": 42}
    want = outcome(g, query, params=params, disable_optimizer=True, streaming=False)
    assert want and not isinstance(want, tuple)
    for _ in range(3):
        got = outcome(g, query, params=params)
        assert same(got, want), (got[:3], want[:3])


def mixed_cities(df):
    """The frame's cities with other kinds mixed in, as mixed_city_graph
    writes them: the integer 7, the text '7', Null and no value at all."""
    df = df.copy()
    df["city"] = df["city"].astype(object)
    df.loc[df.id % 13 == 0, "city"] = 7
    df.loc[df.id % 29 == 0, "city"] = "7"
    df.loc[df.id % 17 == 0, "city"] = None
    df["name"] = df["name"].astype(object)
    df.loc[df.id % 37 == 0, "name"] = 7
    df.loc[df.id % 41 == 0, "name"] = "7"
    return df


def named(df):
    """The frame with titles: shared by a few nodes each, none on some."""
    df = df.copy()
    df["name"] = [None if i % 23 == 0 else f"n{i % 997}" for i in df.id]
    return df


def mixed_city_graph(make, df):
    g = make()
    g.add_nodes(df, "Person", "id", "name")
    g.cypher("MATCH (p:Person) WHERE p.id % 13 = 0 SET p.city = 7")
    g.cypher("MATCH (p:Person) WHERE p.id % 29 = 0 SET p.city = '7'")
    g.cypher("MATCH (p:Person) WHERE p.id % 17 = 0 REMOVE p.city")
    g.cypher("MATCH (p:Person) WHERE p.id % 37 = 0 SET p.name = 7")
    g.cypher("MATCH (p:Person) WHERE p.id % 41 = 0 SET p.name = '7'")
    return g


def ordered_ids(part, descending, k):
    """The ids of the first k rows by age (Null the largest) and then id."""
    part = part.sort_values("id").sort_values("age", ascending=not descending, kind="stable",
                                              na_position="first" if descending else "last")
    return [[int(i)] for i in part.id[:k]]


TEXT_CASES = [
    ("MATCH (p:Person) WHERE p.city = 'c3' RETURN p.id AS id ORDER BY p.age DESC, p.id LIMIT 10",
     lambda d: ordered_ids(d[d.city == "c3"], True, 10)),
    ("MATCH (p:Person) WHERE p.city = $c RETURN p.id AS id ORDER BY p.age, p.id LIMIT 7",
     lambda d: ordered_ids(d[d.city == "c2"], False, 7)),
    ("MATCH (p:Person) WHERE p.city = $c AND p.age >= 30 AND p.age < 60 RETURN count(*) AS n",
     lambda d: [[int(((d.city == "c2") & (d.age >= 30) & (d.age < 60)).sum())]]),
    ("MATCH (p:Person {city: 'c1'}) RETURN p.id AS id",
     lambda d: [[int(i)] for i in d[d.city == "c1"].id]),
    # The text '7' matches, the integer 7 does not.
    ("MATCH (p:Person) WHERE p.city = '7' RETURN p.id AS id", lambda d: [[int(i)] for i in d[d.city == "7"].id]),
    # No node stores the text until the write.
    ("MATCH (p:Person) WHERE p.city = 'nowhere' RETURN count(*) AS n",
     lambda d: [[int((d.city == "nowhere").sum())]]),
    ("MATCH (p:Person) WHERE p.city = 'c4' RETURN p.city AS c, count(*) AS n, sum(p.age) AS s",
     lambda d: [["c4", int((d.city == "c4").sum()), int(d[d.city == "c4"].age.sum())]]),
    # The node titles, under their own name and as "title".
    ("MATCH (p:Person) WHERE p.name = 'n5' RETURN p.id AS id", lambda d: [[int(i)] for i in d[d.name == "n5"].id]),
    ("MATCH (p:Person {title: '7'}) RETURN count(*) AS n", lambda d: [[int((d.name == "7").sum())]]),
    ("MATCH (p:Person) WHERE p.name = 'n5' AND p.city = 'c3' RETURN p.id AS id ORDER BY p.age DESC, p.id LIMIT 3",
     lambda d: ordered_ids(d[(d.name == "n5") & (d.city == "c3")], True, 3)),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("query,oracle", TEXT_CASES)
def test_text_equalities_settled_by_the_kept_text_column(storage, tmp_path_factory, query, oracle):
    """A node storing a text is settled by the code of its text in the
    column; one holding an integer, Null or nothing takes its record. The
    second run builds the columns, the third reads them; a write after that
    drops them, and the next runs answer from the records as written."""
    from test_cypher_fusions import make_graph

    base = named(frame(40_000, 8))
    g = mixed_city_graph(make_graph(storage, tmp_path_factory), base)
    df = mixed_cities(base)
    params = {"c": "c2"} if "$c" in query else {}

    def check(d):
        want = oracle(d)
        off = outcome(g, query, params=params, disable_optimizer=True, streaming=False)
        assert not isinstance(off, tuple), off
        values = [[v for _, v in r] for r in off]
        assert values == want if "ORDER" in query else sorted(values) == sorted(want)
        for _ in range(3):
            got = outcome(g, query, params=params)
            assert same(got, off) if "ORDER" in query else same(sorted(got, key=repr), sorted(off, key=repr))

    check(df)
    g.cypher("MATCH (p:Person) WHERE p.id % 11 = 0 SET p.city = 'c3', p.age = 89")
    g.cypher("MATCH (p:Person) WHERE p.id % 7 = 0 SET p.city = 'c2'")
    g.cypher("MATCH (p:Person) WHERE p.id % 31 = 0 SET p.city = 'nowhere'")
    g.cypher("MATCH (p:Person) WHERE p.id % 19 = 0 SET p.name = 'n5'")
    d = df.copy()
    d.loc[d.id % 19 == 0, "name"] = "n5"
    d.loc[d.id % 11 == 0, "city"] = "c3"
    d.loc[d.id % 11 == 0, "age"] = 89
    d.loc[d.id % 7 == 0, "city"] = "c2"
    d.loc[d.id % 31 == 0, "city"] = "nowhere"
    check(d)
