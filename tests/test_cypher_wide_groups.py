"""Grouped counts and far-end totals over a graph wide enough for the worker
pool: a walk step of more than 65,536 connections and more than 4,096
groups, and one-node groups of more than 4,096 nodes. The totals are
gathered from per-range partial sums, the groups made on the pool; the
answers must be those of the row-by-row fold.

Each query runs on memory, mapped and disk graphs, with the optimiser on and
off and on the clause-by-clause path (streaming=False): the three give the
same rows in the same order, and the pandas answer over the frames the graph
was loaded from as a multiset. The persons hold ages, ranks with gaps (Null), scores
that are integers, floats or missing, some follow nobody or are followed by
nobody, and a share of them is deleted after the load."""

import warnings

import numpy as np
import pandas as pd
import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import plain, rows_of, sort_key

N_PERSON = 7000
DELETED = 50  # every person whose pid % DELETED == 7 is deleted after the load


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20261228)
    pid = np.arange(N_PERSON)
    age = rng.integers(18, 90, N_PERSON)
    rank = rng.integers(0, 1000, N_PERSON).astype(float)
    rank[rng.random(N_PERSON) < 0.15] = np.nan
    kind = pid % 3  # score: an Int, a Float or missing
    score = np.where(kind == 0, rng.integers(0, 6, N_PERSON).astype(float), rng.integers(0, 12, N_PERSON) / 2.0)
    person = pd.DataFrame({"pid": pid, "name": [f"p{i % 997}" for i in pid], "age": age, "rank": rank,
                           "score": score})
    # A tenth follows nobody; the popular half of the ids gathers most followers.
    out = np.where(rng.random(N_PERSON) < 0.1, 0, rng.integers(1, 31, N_PERSON))
    src = np.repeat(pid, out)
    dst = np.minimum(rng.zipf(1.3, len(src)) - 1 + (src * 7) % 3, N_PERSON - 1)
    dst = np.where(rng.random(len(src)) < 0.5, rng.integers(0, N_PERSON // 2, len(src)), dst)
    follows = pd.DataFrame({"src": src, "dst": dst})
    follows = follows[follows.src != follows.dst].drop_duplicates().reset_index(drop=True)
    assert len(follows) > 80_000
    return {"P": person, "F": follows}


def load(d, make):
    g = make()
    p = d["P"]
    kind = p.pid % 3
    # A store of one kind per property warns as the floats join the integers.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for part, ints, score in ((p[kind == 0], True, True), (p[kind == 1], False, True),
                                  (p[kind == 2], False, False)):
            part = part if score else part.drop(columns=["score"])
            if ints:
                part = part.assign(score=part.score.astype(np.int64))
            for ranked in (True, False):
                chunk = part[part["rank"].notna() == ranked]
                if ranked:
                    chunk = chunk.assign(rank=chunk["rank"].astype(np.int64))
                else:
                    chunk = chunk.drop(columns=["rank"])
                g.add_nodes(chunk, "Person", "pid", "name")
    g.add_connections(d["F"], "FOLLOWS", "Person", "src", "Person", "dst")
    g.cypher(f"MATCH (p:Person) WHERE p.id % {DELETED} = 7 DETACH DELETE p")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def graph(request, data, tmp_path_factory):
    return load(data, make_graph(request.param, tmp_path_factory))


def alive(d):
    """The persons and the connections left after the deletes."""
    p = d["P"][d["P"].pid % DELETED != 7]
    f = d["F"][d["F"].src.isin(p.pid) & d["F"].dst.isin(p.pid)]
    return p, f


def pairs(d):
    p, f = alive(d)
    return f.merge(p, left_on="src", right_on="pid").merge(p, left_on="dst", right_on="pid", suffixes=("", "_b"))


def per_follower(d, column, how):
    """Per follower id: `how` of the far end's `column`, over its connections."""
    out = []
    for pid, part in pairs(d).groupby("pid"):
        values = part[column].dropna()
        if how == "sum":
            out.append((int(pid), values.sum() if len(values) else 0))
        elif how == "avg":
            out.append((int(pid), values.mean() if len(values) else None))
        else:
            out.append((int(pid), len(values)))
    return out


def o_sum_count_avg(d):
    rows = []
    for pid, part in pairs(d).groupby("pid"):
        ranks = part.rank_b.dropna()
        rows.append((int(pid), int(part.age_b.sum()), len(part), len(ranks), ranks.mean() if len(ranks) else None))
    return rows


def o_top(d):
    sums = sorted(per_follower(d, "age_b", "sum"), key=lambda r: (-r[1], r[0]))
    return sums[:10]


def o_scores(d):
    # A float score anywhere makes a float total; the missing ones count nothing.
    rows = []
    for pid, part in pairs(d).groupby("pid"):
        scores = part[part.pid_b % 3 != 2].score_b
        rows.append((int(pid), scores.sum() if len(scores) else 0))
    return rows


def o_filtered(d):
    f = pairs(d)
    f = f[(f.age > 40) & (f.age_b < 60)]
    return [(int(pid), part.name.iloc[0], int(part.age_b.sum()), len(part)) for pid, part in f.groupby("pid")]


def o_two_steps(d):
    f = pairs(d)
    far = f[f.age_b > 80][["src", "dst", "age_b"]].rename(columns={"src": "mid", "dst": "end", "age_b": "age_c"})
    two = f[["src", "dst"]].merge(far, left_on="dst", right_on="mid")
    return [(int(s), int(part.age_c.sum()), len(part)) for s, part in two.groupby("src")]


def o_by_far_end(d):
    return [(int(pid), int(part.age.sum()), int(part["rank"].notna().sum())) for pid, part in pairs(d).groupby("pid_b")]


def o_by_far_name(d):
    return [(name, int(part.age.sum())) for name, part in pairs(d).groupby("name_b")]


def o_per_node(d, where=None):
    p, _ = alive(d)
    if where is not None:
        p = p[where(p)]
    return [(int(i), 1) for i in p.pid]


def o_per_node_named(d):
    p, _ = alive(d)
    return [(int(i), n, 1) for i, n in zip(p.pid, p.name)]


def o_per_node_top(d):
    p, _ = alive(d)
    return [(int(i), 1) for i in sorted(p.pid)[:10]]


def person_records(d, where=None):
    """The live persons as plain records: rank and score None where the
    graph holds none, a score an int or a float as it was loaded."""
    p, _ = alive(d)
    if where is not None:
        p = p[where(p)]
    return [{"id": int(r.pid), "name": r.name, "age": int(r.age),
             "rank": None if np.isnan(r.rank) else int(r.rank),
             "score": None if r.pid % 3 == 2 else int(r.score) if r.pid % 3 == 0 else float(r.score), "c": 1}
            for r in p.itertuples()]


def ordered_top(columns, order, k, where=None):
    """The first k records by `order` ((column, descending) pairs; Null
    sorts as the largest value, and 2 ties with 2.0), as rows of `columns`:
    each live person once, its count 1."""
    def oracle(d):
        rows = person_records(d, where)
        for column, descending in reversed(order):
            rows.sort(key=lambda r: (r[column] is None, 0 if r[column] is None else r[column]), reverse=descending)
        return [tuple(r[c] for c in columns) for r in rows[:k]]
    return oracle


def o_names(d):
    p, _ = alive(d)
    return [(n, len(part)) for n, part in p.groupby("name")]


FAR = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) "
# (name, query, oracle, ordered by the query itself)
CASES = [
    ("far_sum_count_avg", FAR + "RETURN a.id AS id, sum(b.age) AS s, count(*) AS n, count(b.rank) AS m, "
     "avg(b.rank) AS mean", o_sum_count_avg, False),
    # A sum meeting Null: its kind follows each group's first row.
    ("far_sum_with_nulls", FAR + "RETURN a.id AS id, sum(b.rank) AS s", lambda d: per_follower(d, "rank_b", "sum"),
     False),
    ("far_sum_top", FAR + "RETURN a.id AS id, sum(b.age) AS s ORDER BY s DESC, id LIMIT 10", o_top, True),
    ("far_sum_by_node", FAR + "WITH a, sum(b.age) AS s RETURN a.id AS id, s",
     lambda d: per_follower(d, "age_b", "sum"), False),
    ("far_sum_mixed_kinds", FAR + "RETURN a.id AS id, sum(b.score) AS s", o_scores, False),
    ("far_sum_filtered", FAR + "WHERE a.age > 40 AND b.age < 60 "
     "RETURN a.id AS id, a.name AS name, sum(b.age) AS s, count(*) AS n", o_filtered, False),
    ("far_two_steps", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) WHERE c.age > 80 "
     "RETURN a.id AS id, sum(c.age) AS s, count(*) AS n", o_two_steps, False),
    # Grouped by the far end in the written direction: the groups in the
    # order in which the walk first reaches each far end.
    ("near_sum_by_far_end", FAR + "RETURN b.id AS id, sum(a.age) AS s, count(a.rank) AS m", o_by_far_end, False),
    ("near_sum_by_far_name", FAR + "RETURN b.name AS name, sum(a.age) AS s", o_by_far_name, False),
    ("per_node_id", "MATCH (a:Person) RETURN a.id AS id, count(*) AS c", o_per_node, False),
    ("per_node_itself", "MATCH (a:Person) WITH a, count(a) AS c RETURN a.id AS id, c", o_per_node, False),
    ("per_node_id_and_name", "MATCH (a:Person) RETURN a.id AS id, a.name AS name, count(a) AS c",
     o_per_node_named, False),
    ("per_node_where", "MATCH (a:Person) WHERE a.rank > 400 RETURN a.id AS id, count(*) AS c",
     lambda d: o_per_node(d, lambda p: p["rank"] > 400), False),
    ("per_node_top", "MATCH (a:Person) RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 10",
     o_per_node_top, True),
    # Top-k of one group per node: the count is 1 everywhere, so the other
    # keys order the nodes (ties, Nulls, Ints beside Floats, a WHERE).
    ("per_node_top_name_ties", "MATCH (a:Person) RETURN a.name AS name, a.id AS id, count(a) AS c "
     "ORDER BY c DESC, name, id DESC LIMIT 12",
     ordered_top(["name", "id", "c"], [("name", False), ("id", True)], 12), True),
    ("per_node_top_nulls_first", "MATCH (a:Person) RETURN a.id AS id, a.rank AS rank, count(*) AS c "
     "ORDER BY rank DESC, c, id LIMIT 10", ordered_top(["id", "rank", "c"], [("rank", True), ("id", False)], 10),
     True),
    ("per_node_top_nulls_last", "MATCH (a:Person) RETURN a.id AS id, a.rank AS rank, count(*) AS c "
     "ORDER BY c DESC, rank, id LIMIT 10", ordered_top(["id", "rank", "c"], [("rank", False), ("id", False)], 10),
     True),
    ("per_node_top_mixed_kinds", "MATCH (a:Person) RETURN a.id AS id, a.score AS score, count(*) AS c "
     "ORDER BY c, score, id LIMIT 40", ordered_top(["id", "score", "c"], [("score", False), ("id", False)], 40),
     True),
    ("per_node_top_with_where", "MATCH (a:Person) WHERE a.age > 60 WITH a, count(a) AS c "
     "ORDER BY c DESC, a.age DESC, a.id LIMIT 8 RETURN a.id AS id, a.age AS age, c",
     ordered_top(["id", "age", "c"], [("age", True), ("id", False)], 8, lambda p: p.age > 60), True),
    ("per_node_top_count_written_out", "MATCH (a:Person) RETURN DISTINCT a.id AS id, count(*) "
     "ORDER BY count(*) DESC, id DESC LIMIT 3", ordered_top(["id", "c"], [("id", True)], 3), True),
    # A title alone does not tell the nodes apart: their groups merge.
    ("shared_names_merge", "MATCH (a:Person) RETURN a.name AS name, count(*) AS c", o_names, False),
]


def typed(result):
    """The rows with each value's kind beside it (7 and 7.0 differ)."""
    return [tuple((type(v).__name__, v) for v in r.values()) for r in result]


def bag(rows):
    return sorted([tuple(round(v, 9) if isinstance(v, float) else v for v in r) for r in rows], key=sort_key)


@pytest.mark.parametrize("query,oracle,ordered", [pytest.param(q, o, s, id=n) for n, q, o, s in CASES])
def test_wide_groups_agree_with_the_row_fold(graph, data, query, oracle, ordered):
    want = [tuple(plain(v) for v in row) for row in oracle(data)]
    fused = typed(graph.cypher(query))
    assert bag(rows_of(graph.cypher(query))) == bag(want)
    if ordered:
        assert rows_of(graph.cypher(query)) == want
    # The groups come in the order the row-by-row fold first meets them, each
    # value of the same kind (without the optimiser the plan, and so that
    # order, may differ).
    assert typed(graph.cypher(query, streaming=False)) == fused
    off = typed(graph.cypher(query, disable_optimizer=True))
    assert off == typed(graph.cypher(query, disable_optimizer=True, streaming=False))
    assert (off == fused) if ordered else (sorted(off, key=repr) == sorted(fused, key=repr))


def test_far_sum_beyond_the_integer_range_is_exact():
    # Sums of large integers over many connections leave the 64-bit range
    # on the way: the row fold's rules (an error, or a wider total) decide,
    # as they do row by row.
    import ombrix

    g = ombrix.KnowledgeGraph()
    n = 6000
    big = 2**62
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "v": np.full(n, big, dtype=np.int64)}), "N", "id")
    src = np.repeat(np.arange(n), 12)
    dst = (src + np.tile(np.arange(1, 13), n)) % n
    g.add_connections(pd.DataFrame({"s": src, "t": dst}), "R", "N", "s", "N", "t")
    query = "MATCH (a:N)-[:R]->(b:N) RETURN a.id AS id, sum(b.v) AS s"

    def outcome(**kwargs):
        try:
            return rows_of(g.cypher(query, **kwargs))
        except Exception as e:  # the same error on every path
            return (type(e), str(e))

    fused = outcome()
    assert fused == outcome(disable_optimizer=True) == outcome(streaming=False)
