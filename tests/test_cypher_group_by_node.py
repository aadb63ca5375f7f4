"""Grouping by properties of one node variable groups by the node and reads
its properties once per group: the node's id over one node type tells the
nodes apart, so their groups never merge; other properties (a name many
nodes share, Null) merge the nodes' groups by value.

Each query is checked on memory, mapped and disk graphs against a pandas
answer over the frames the graph was loaded from, with the optimiser off
and on the clause-by-clause path (streaming=False). Answers compare as
multisets; top-k queries order on every column, so their rows are fixed."""

import pandas as pd
import pytest

import ombrix
from test_cypher_fusions import make_graph
from test_cypher_optimizer import generate, load, plain, rows_of, sort_key


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


def out_degree(d):
    """Per follower: pid, nick, name, age and c, the people it follows."""
    c = d["F"].groupby("src").size().rename("c").reset_index()
    return c.merge(d["P"], left_on="src", right_on="pid")


def top(frame, columns, by, ascending, k):
    head = frame.sort_values(by, ascending=ascending).head(k)
    return [tuple(r) for r in head[columns].itertuples(index=False, name=None)]


def by_value(frame, key, *sums):
    """Groups of `frame` by `key` with Null a group of its own: the size and
    the count of the non-Null values of each of `sums`."""
    f = frame.assign(_k=frame[key].astype(object).where(frame[key].notna(), "<null>"))
    rows = []
    for k, part in f.groupby("_k"):
        rows.append((None if k == "<null>" else k, len(part), *(int(part[s].notna().sum()) for s in sums)))
    return rows


def younger_follows(d):
    """FOLLOWS pairs whose follower is younger than the followee."""
    pairs = d["F"].merge(d["P"], left_on="src", right_on="pid").merge(d["P"], left_on="dst", right_on="pid",
                                                                     suffixes=("", "_b"))
    return pairs[pairs.age < pairs.age_b]


def o_younger_score_sums(d):
    pairs = younger_follows(d)
    out = []
    for pid, part in pairs.groupby("pid"):
        # The graph holds no score for every third person.
        scores = part[part.pid_b % 3 != 2].score_b.dropna()
        out.append((int(pid), float(scores.sum()) if len(scores) else 0))
    return out


FOLLOWS = "MATCH (a:Person)-[:FOLLOWS]->(b) "
# (name, query, oracle)
CASES = [
    ("id_top", FOLLOWS + "RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 10",
     lambda d: top(out_degree(d), ["pid", "c"], ["c", "pid"], [False, True], 10)),
    ("id_top_ascending", FOLLOWS + "RETURN a.id AS id, count(*) AS c ORDER BY c, id LIMIT 10",
     lambda d: top(out_degree(d), ["pid", "c"], ["c", "pid"], [True, True], 10)),
    ("id_all", FOLLOWS + "RETURN a.id AS id, count(*) AS c",
     lambda d: [(int(p), int(c)) for p, c in zip(out_degree(d).pid, out_degree(d).c)]),
    ("id_and_name", FOLLOWS + "RETURN a.id AS id, a.name AS name, count(b) AS c ORDER BY c DESC, id LIMIT 10",
     lambda d: top(out_degree(d), ["pid", "name", "c"], ["c", "pid"], [False, True], 10)),
    ("name_and_id_with_null_nick", FOLLOWS + "RETURN a.nick AS nick, a.id AS id, count(*) AS c",
     lambda d: [(n if n == n else None, int(p), int(c)) for n, p, c in zip(out_degree(d).nick, out_degree(d).pid,
                                                                           out_degree(d).c)]),
    ("through_with", FOLLOWS + "WITH a.id AS id, count(*) AS c RETURN id, c ORDER BY c DESC, id LIMIT 10",
     lambda d: top(out_degree(d), ["pid", "c"], ["c", "pid"], [False, True], 10)),
    ("through_with_ascending",
     FOLLOWS + "WITH a.id AS id, count(*) AS c RETURN c, id ORDER BY c, id DESC LIMIT 10",
     lambda d: top(out_degree(d), ["c", "pid"], ["c", "pid"], [True, False], 10)),
    ("through_with_computed_column",
     FOLLOWS + "WITH a.id AS id, count(*) AS c RETURN id, c * 2 AS c2 ORDER BY c2 DESC, id LIMIT 10",
     lambda d: top(out_degree(d).assign(c2=lambda f: f.c * 2), ["pid", "c2"], ["c2", "pid"], [False, True], 10)),
    # An untyped start whose connections all leave persons: its id still
    # tells the nodes apart.
    ("untyped_id_top", "MATCH (a)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 10",
     lambda d: top(out_degree(d), ["pid", "c"], ["c", "pid"], [False, True], 10)),
    ("untyped_id_all", "MATCH (a)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c",
     lambda d: [(int(p), int(c)) for p, c in zip(out_degree(d).pid, out_degree(d).c)]),
    ("typed_far_end", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, count(b) AS c "
     "ORDER BY c DESC, id LIMIT 10", lambda d: top(out_degree(d), ["pid", "c"], ["c", "pid"], [False, True], 10)),
    # Many nodes share a nick (or have none): their groups merge.
    ("shared_values_merge", FOLLOWS + "RETURN a.nick AS nick, count(*) AS c",
     lambda d: [(k, n) for k, n, in by_value(d["F"].merge(d["P"], left_on="src", right_on="pid"), "nick")]),
    # Rows the MATCH makes (a WHERE over two nodes): folded per node first.
    ("rows_by_id", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < b.age "
     "RETURN a.id AS id, count(*) AS c, count(b.nick) AS m",
     lambda d: [(int(p), len(part), int(part.nick_b.notna().sum())) for p, part in younger_follows(d).groupby("pid")]),
    ("rows_shared_values", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < b.age "
     "RETURN a.nick AS nick, count(*) AS c, count(b.nick) AS m",
     lambda d: by_value(younger_follows(d), "nick", "nick_b")),
    ("rows_node_key_sum", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < b.age "
     "WITH a, sum(b.score) AS s RETURN a.id AS id, s", o_younger_score_sums),
    # Totals of the far end grouped by the first node: gathered walking
    # from the far end.
    ("far_sum_top", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, sum(b.age) AS s "
     "ORDER BY s DESC, id LIMIT 10",
     lambda d: top(far(d).groupby("pid").age_b.sum().rename("s").reset_index(), ["pid", "s"], ["s", "pid"],
                   [False, True], 10)),
    ("far_avg_and_count_by_shared_nick", FOLLOWS + "RETURN a.nick AS nick, avg(b.age) AS m, count(b.nick) AS c",
     lambda d: [(None if k == "<null>" else k, part.age_b.mean(), int(part.nick_b.notna().sum()))
                for k, part in far(d).assign(_k=lambda f: f.nick.where(f.nick.notna(), "<null>")).groupby("_k")]),
    # Mixed kinds and missing values: floats are summed row by row.
    ("far_sum_mixed_kinds", FOLLOWS + "RETURN a.id AS id, sum(b.score) AS s",
     lambda d: [(int(p), float(part[part.pid_b % 3 != 2].score_b.sum())) for p, part in far(d).groupby("pid")]),
    # A few starts with many connections each (the cities of one country):
    # the walk reaches much of the graph from them.
    ("few_starts_many_connections", "MATCH (c:City {country: 'NO'})<-[:LIVES_IN]-(p:Person)-[:FOLLOWS]->(b:Person) "
     "WHERE p.age > 30 RETURN b.nick AS nick, count(*) AS n, sum(p.age) AS s",
     lambda d: [(None if k == "<null>" else k, len(part), int(part.age.sum())) for k, part in
                d["C"][d["C"].country == "NO"].merge(d["L"], on="cid").merge(d["P"], on="pid")
                [lambda f: f.age > 30].merge(d["F"], left_on="pid", right_on="src")
                .merge(d["P"], left_on="dst", right_on="pid", suffixes=("", "_b"))
                .assign(_k=lambda f: f.nick_b.where(f.nick_b.notna(), "<null>")).groupby("_k")]),
    ("far_sum_with_condition", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) "
     "WHERE b.age > 40 AND c.country = 'NO' RETURN a.id AS id, sum(b.age) AS s, count(*) AS n",
     lambda d: [(int(p), int(part.age_b.sum()), len(part)) for p, part in
                far(d).merge(d["L"], left_on="pid_b", right_on="pid", suffixes=("", "_l"))
                .merge(d["C"], on="cid")[lambda f: (f.age_b > 40) & (f.country == "NO")].groupby("pid")]),
]


def far(d):
    """FOLLOWS pairs with both ends' columns (the far end's with _b)."""
    return d["F"].merge(d["P"], left_on="src", right_on="pid").merge(d["P"], left_on="dst", right_on="pid",
                                                                     suffixes=("", "_b"))


def bag(rows):
    return sorted([tuple(round(v, 9) if isinstance(v, float) else v for v in r) for r in rows], key=sort_key)


@pytest.mark.parametrize("query,oracle", [pytest.param(q, o, id=n) for n, q, o in CASES])
def test_grouped_by_node_properties(graph, data, query, oracle):
    want = bag([tuple(plain(v) for v in row) for row in oracle(data)])
    for kwargs in ({}, {"disable_optimizer": True}, {"streaming": False}):
        assert bag(rows_of(graph.cypher(query, **kwargs))) == want, kwargs


def two_types_sharing_ids(make):
    """Nodes of two types with the same ids, each with its own connections:
    an untyped variable's id does not tell them apart."""
    g = make()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a1", "a2", "a3"]}), "A", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["b1", "b2", "b3"]}), "B", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [9, 10, 11]}), "T", "id")
    g.add_connections(pd.DataFrame({"s": [1, 1, 2], "t": [9, 10, 9]}), "R", "A", "s", "T", "t")
    g.add_connections(pd.DataFrame({"s": [1, 3, 3, 3], "t": [9, 9, 10, 11]}), "R", "B", "s", "T", "t")
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("query,want", [
    ("MATCH (x)-[:R]->(t) RETURN x.id AS id, count(*) AS c", [(1, 3), (2, 1), (3, 3)]),
    ("MATCH (x)-[:R]->(t) RETURN x.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 2", [(1, 3), (3, 3)]),
    ("MATCH (x)-[:R]->(t) RETURN x.id AS id, count(*) AS c ORDER BY c DESC LIMIT 1", [(1, 3)]),
    ("MATCH (x)-[:R]->(t) WITH x, count(*) AS c RETURN x.id AS id, c ORDER BY c DESC LIMIT 1", [(3, 3)]),
    ("MATCH (x)-[:R]->(t) WITH x.id AS id, count(*) AS c RETURN id, c", [(1, 3), (2, 1), (3, 3)]),
    ("MATCH (x:A)-[:R]->(t) RETURN x.id AS id, count(*) AS c", [(1, 2), (2, 1)]),
    # One node of any type: an id names a node of each type.
    ("MATCH (x) RETURN x.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 4", [(1, 2), (2, 2), (3, 2), (9, 1)]),
    ("MATCH (x:B) RETURN x.id AS id, count(*) AS c ORDER BY c DESC, id DESC LIMIT 2", [(3, 1), (2, 1)]),
    # Rows made by a WHERE over two nodes: the id groups merge across types.
    ("MATCH (x)-[:R]->(t) WHERE x.id < t.id RETURN x.id AS id, count(*) AS c", [(1, 3), (2, 1), (3, 3)]),
    ("MATCH (x)-[:R]->(t) WHERE x.id < t.id RETURN x.name AS name, x.id AS id, count(*) AS c",
     [("a1", 1, 2), ("a2", 2, 1), ("b1", 1, 1), ("b3", 3, 3)]),
])
def test_ids_of_several_types_merge(storage, tmp_path_factory, query, want):
    g = two_types_sharing_ids(make_graph(storage, tmp_path_factory))
    for kwargs in ({}, {"disable_optimizer": True}, {"streaming": False}):
        got = rows_of(g.cypher(query, **kwargs))
        if "ORDER BY" in query:
            assert got == want, kwargs
        else:
            assert bag(got) == bag(want), kwargs


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("query,want", [
    ("MATCH (x)-[:R]->(t) RETURN x.id AS id, count(*) AS c ORDER BY c DESC LIMIT 5", [(1, 3), (2, 1)]),
    ("MATCH (x)-[:R]->(t) WITH x, count(*) AS c RETURN x.name AS name, c ORDER BY c DESC LIMIT 2",
     [("a1", 2), ("a2", 1)]),
    ("MATCH (x:B)-[:R]->(t) RETURN x.id AS id, count(*) AS c ORDER BY c DESC LIMIT 5", [(1, 1)]),
])
def test_deleted_nodes_leave_the_counts(storage, tmp_path_factory, query, want):
    g = two_types_sharing_ids(make_graph(storage, tmp_path_factory))
    g.cypher("MATCH (x:B {id: 3}) DETACH DELETE x")
    for kwargs in ({}, {"disable_optimizer": True}, {"streaming": False}):
        assert rows_of(g.cypher(query, **kwargs)) == want, kwargs


@pytest.mark.parametrize("order,ascending", [("c DESC", False), ("c", True)])
@pytest.mark.parametrize("shape", [
    FOLLOWS + "WITH a.id AS id, count(*) AS c RETURN id, c",
    "MATCH (a)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c",
    "MATCH (a)-[:FOLLOWS]->(b) WITH a, count(*) AS c RETURN a.id AS id, c",
])
def test_top_counts_through_with_and_return(graph, data, shape, order, ascending):
    # One key: rows tied at the cut may be any of them, their counts not.
    query = shape + f" ORDER BY {order} LIMIT 7"
    want = sorted(out_degree(data).c, reverse=not ascending)[:7]
    full = {int(p): int(c) for p, c in zip(out_degree(data).pid, out_degree(data).c)}
    for kwargs in ({}, {"disable_optimizer": True}, {"streaming": False}):
        rows = rows_of(graph.cypher(query, **kwargs))
        assert [c for _, c in rows] == want, kwargs
        assert all(full[i] == c for i, c in rows)


@pytest.mark.parametrize("query", [
    FOLLOWS + "RETURN a.id AS id, sum(b.age) AS s",
    FOLLOWS + "RETURN a.nick AS nick, sum(b.age) AS s, count(*) AS n",
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE c.country = 'NO' "
    "RETURN a.name AS name, sum(b.age) AS s",
    FOLLOWS + "WHERE a.age > 50 AND b.nick IS NOT NULL RETURN a.id AS id, sum(b.age) AS s, avg(b.age) AS m",
])
def test_far_totals_keep_the_row_order(graph, query):
    # Walked from the far end, the groups still come in the order in which
    # the row-by-row fold first meets them.
    assert rows_of(graph.cypher(query)) == rows_of(graph.cypher(query, streaming=False))
