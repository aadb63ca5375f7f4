"""Grouping and aggregate functions: grouped results against pandas, exact
integer sums, the aggregate rules and errors, and the streaming path against
the clause-by-clause path."""

import math

import numpy as np
import pandas as pd
import pytest

import ombrix


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, float) or isinstance(b, float):
        if math.isnan(a) and math.isnan(b):
            return True
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(7)
    n = 600
    cities = np.array(["Oslo", "Bergen", "Tromsø", "Ålesund", "Bodø", "Molde"], dtype=object)
    city = cities[rng.integers(0, len(cities), n)]
    city[rng.random(n) < 0.05] = None
    x = rng.normal(50.0, 20.0, n)
    x[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "rid": np.arange(n),
        "name": [f"r{i}" for i in range(n)],
        "city": city,
        "i": rng.integers(-1000, 1000, n),
        "x": x,
    })


@pytest.fixture(scope="module")
def g(frame):
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(frame, "Row", "rid", "name")
    return kg


def expected_groups(frame):
    """Per city in order of first appearance (the null city included)."""
    out = []
    for city, part in frame.groupby("city", sort=False, dropna=False):
        xs = part["x"].dropna().to_numpy()
        out.append({
            "city": None if isinstance(city, float) and math.isnan(city) else city,
            "c": len(part),
            "cx": len(xs),
            "s": int(part["i"].sum()),
            "a": float(xs.mean()) if len(xs) else None,
            "lo": float(xs.min()) if len(xs) else None,
            "hi": float(xs.max()) if len(xs) else None,
            "sd": float(part["x"].std(ddof=1)) if len(xs) > 1 else None,
            "var": float(part["x"].var(ddof=1)) if len(xs) > 1 else None,
            "med": float(np.median(xs)) if len(xs) else None,
            "pc": float(np.percentile(xs, 30, method="linear")) if len(xs) else None,
            "pd": float(np.percentile(xs, 30, method="inverted_cdf")) if len(xs) else None,
        })
    return out


GROUPED = (
    "MATCH (n:Row) RETURN n.city AS city, count(*) AS c, count(n.x) AS cx, sum(n.i) AS s, avg(n.x) AS a, "
    "min(n.x) AS lo, max(n.x) AS hi, stdev(n.x) AS sd, variance(n.x) AS var, median(n.x) AS med, "
    "percentile_cont(n.x, 0.3) AS pc, percentile_disc(n.x, 0.3) AS pd"
)


def test_grouped_results_equal_pandas(g, frame):
    got = g.cypher(GROUPED).to_list()
    want = expected_groups(frame)
    # Missing floats are stored as null, so groups line up by first appearance.
    assert [r["city"] for r in got] == [w["city"] for w in want]
    for r, w in zip(got, want):
        for k, v in w.items():
            assert close(r[k], v), (w["city"], k, r[k], v)


@pytest.mark.parametrize("streaming", [True, False])
def test_simple_aggregates_agree_on_both_paths(g, frame, streaming):
    q = "MATCH (n:Row) RETURN n.city AS city, count(*) AS c, sum(n.i) AS s, avg(n.x) AS a, min(n.i) AS lo, max(n.x) AS hi"
    got = g.cypher(q, streaming=streaming).to_list()
    want = expected_groups(frame)
    assert [(r["city"], r["c"], r["s"]) for r in got] == [(w["city"], w["c"], w["s"]) for w in want]
    for r, w in zip(got, want):
        assert close(r["a"], w["a"]) and close(r["hi"], w["hi"])
    assert [r["lo"] for r in got] == [int(frame[frame["city"].isna()]["i"].min()) if w["city"] is None else
                                     int(frame[frame["city"] == w["city"]]["i"].min()) for w in want]


@pytest.mark.parametrize("streaming", [True, False])
def test_top_k_equals_a_stable_sort(g, frame, streaming):
    q = "MATCH (n:Row) RETURN n.city AS city, count(*) AS c ORDER BY c DESC LIMIT 3"
    got = [(r["city"], r["c"]) for r in g.cypher(q, streaming=streaming).to_list()]
    counts = frame.groupby("city", sort=False, dropna=False).size().reset_index(name="c")
    counts = counts.sort_values("c", ascending=False, kind="stable").head(3)
    want = [(None if isinstance(c, float) else c, int(n)) for c, n in zip(counts["city"], counts["c"])]
    assert got == want


def literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(v)


def agg(expr, values, streaming=True):
    # Written into the query: list parameters arrive as text and lose kinds.
    kg = ombrix.KnowledgeGraph()
    items = ", ".join(literal(v) for v in values)
    rows = kg.cypher(f"UNWIND [{items}] AS x RETURN {expr} AS v", streaming=streaming).to_list()
    return rows[0]["v"]


BIG = 2**62
SUMS = [
    ([1, 2], 3, int),
    ([1, 2.5], 3.5, float),
    ([2.5, 1], 3.5, float),
    ([1.5, 1.5], 3.0, float),
    # the kind follows the value of the first row: an integer keeps a whole
    # total an integer, anything else (a float, Null, a text) makes it a float
    ([1, 2.0], 3, int),
    ([2.0, 1], 3.0, float),
    ([None, 1, 2], 3.0, float),
    ([1, 2, None], 3, int),
    (["a", 1, 2], 3.0, float),
    ([1, 0.5, 0.5], 2, int),
    # a whole total no Int64 holds stays the float rather than a cut bound
    ([1, 1e300], 1e300, float),
    ([True, True], 0, int),
    (["a", "b"], 0, int),
    ([], 0, int),
    # exact beyond 2^53, where a double would round
    ([2**53 + 1, 0], 2**53 + 1, int),
    ([BIG + 1, BIG - 3, -(2**61) + 5], BIG + 1 + BIG - 3 - 2**61 + 5, int),
    ([BIG, BIG - 1, -BIG], BIG - 1, int),
    ([-BIG, -BIG], -(2**63), int),
]


@pytest.mark.parametrize("streaming", [True, False])
@pytest.mark.parametrize("values,want,kind", SUMS)
def test_sum_is_exact_and_its_kind_follows_the_first_row(values, want, kind, streaming):
    got = agg("sum(x)", values, streaming)
    assert type(got) is kind and got == want
    # the number itself does not depend on the row order
    assert agg("sum(x)", list(reversed(values)), streaming) == want


@pytest.mark.parametrize("streaming", [True, False])
@pytest.mark.parametrize("values,want,kind", [
    ([1, 1.0, 2], 3, int), ([1, 2.0, 2], 3, int), ([2.0, 2, 1], 3.0, float), ([None, 1, 1, 2], 3.0, float),
])
def test_distinct_sum_kind_follows_the_first_row(values, want, kind, streaming):
    got = agg("sum(DISTINCT x)", values, streaming)
    assert type(got) is kind and got == want


# Enough nodes for the node scan to fold in parallel parts: the kind still
# follows the group's first node, wherever the Null stands.
@pytest.mark.parametrize("null_at,kind", [(0, float), (1, float), (2, int), (30_001, int)])
@pytest.mark.parametrize("optimise", [True, False])
def test_sum_kind_of_a_large_scan_follows_the_first_node(null_at, kind, optimise):
    n = 40_000
    v = pd.Series([1] * n, dtype="Int64")
    v[null_at] = pd.NA
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(n), "name": [f"n{i}" for i in range(n)], "g": [i % 2 for i in range(n)],
                               "v": v}), "P", "id", "name")
    rows = kg.cypher("MATCH (n:P) RETURN n.g AS g, sum(n.v) AS s", disable_optimizer=not optimise).to_list()
    want = {null_at % 2: (n // 2 - 1, kind), 1 - null_at % 2: (n // 2, int)}
    assert {r["g"]: (r["s"], type(r["s"])) for r in rows} == want


# Nodes made in this order, so every path meets each city's values in it.
SUM_NODES = [("A", 1), ("A", 2.0), ("B", None), ("B", 1), ("B", 2), ("C", 2.0), ("C", 1), ("D", 1), ("D", 2)]


@pytest.fixture(scope="module")
def sum_graph():
    kg = ombrix.KnowledgeGraph()
    for city, v in SUM_NODES:
        props = f"city: '{city}'" + ("" if v is None else f", v: {v!r}")
        kg.cypher(f"CREATE (:S {{{props}}})")
    return kg


@pytest.mark.parametrize("streaming", [True, False])
@pytest.mark.parametrize("optimise", [True, False])
def test_grouped_sum_kind_follows_each_group_first_row(sum_graph, streaming, optimise):
    rows = sum_graph.cypher("MATCH (n:S) RETURN n.city AS city, sum(n.v) AS s", streaming=streaming,
                            disable_optimizer=not optimise).to_list()
    got = {r["city"]: (r["s"], type(r["s"])) for r in rows}
    assert got == {"A": (3, int), "B": (3.0, float), "C": (3.0, float), "D": (3, int)}


@pytest.mark.parametrize("streaming", [True, False])
@pytest.mark.parametrize("values", [[BIG, BIG], [-BIG, -BIG, -1], [2**63 - 1, 1]])
def test_integer_sum_overflow_is_an_error(values, streaming):
    with pytest.raises(ombrix.CypherExecutionError, match="sum\\(\\) overflow"):
        agg("sum(x)", values, streaming)


def test_average_of_large_integers_keeps_precision():
    assert agg("avg(x)", [2**62 + 1, 2**62 + 3]) == float(2**62 + 2)


VALUES = [
    ("avg(x)", [None, None], None),
    ("stdev(x)", [4], None),
    ("variance(x)", [4], None),
    ("variance(x)", [1, 2, 3, 4], 1.6666666666666667),
    ("sum(DISTINCT x)", [1, 1.0, 2], 3),
    ("avg(DISTINCT x)", [1, 1.0, 3], 2.0),
    ("count(DISTINCT x)", [1, 1, "1", None], 2),
    ("collect(DISTINCT x)", [1, "1", 1, None], [1, "1"]),
    ("collect(x)", [None, 2, None, 1], [2, 1]),
    ("count(x)", [None, 0, None], 1),
    ("min(x)", [3, "a", 1], 1),
    ("max(x)", [3, "a", 1], 3),
    ("percentile_disc(x, 0)", [10, 20, 30], 10.0),
    ("percentile_disc(x, 0.5)", [10, 20, 30], 20.0),
    ("percentile_cont(x, 0.5)", [10, 20, 30, 40], 25.0),
    ("percentile_cont(x, 1)", [40, 10], 40.0),
    ("median(x)", [3, 1, 2, 10], 2.5),
    ("median(x)", [], None),
    ("collect(x)[0..2]", [1, 2, 3], "[1, 2]"),
    ("collect(x)[-1]", [1, 2, 3], 3),
    ("collect(x)[5]", [1, 2, 3], None),
    ("collect(x)[..-1]", ["a", 'b"c'], '["a"]'),
    ("round(avg(x), 1)", [1, 2, 2], 1.7),
    ("sum(x) + count(*)", [1, 2], 5),
    ("-sum(x)", [1, 2], -3),
    ("CASE count(*) WHEN 1 THEN 'one' ELSE 'many' END", [1], "one"),
    ("CASE WHEN count(*) > 1 AND sum(x) > 2 THEN 'many' ELSE 'few' END", [1, 2], "many"),
    ("size(collect(x))", [1, None, 3], 2),
]


@pytest.mark.parametrize("expr,values,want", VALUES)
def test_aggregate_values(expr, values, want):
    got = agg(expr, values)
    assert close(got, want) if not isinstance(want, list) else got == want


ERRORS = [
    ("percentile_cont(x, 1.5)", "percentile_cont(): p must be between 0 and 1"),
    ("percentile_disc(x, 'a')", "percentile_disc(): p must be numeric"),
    ("percentile_cont(x)", "percentile_cont() requires 2 arguments: percentile_cont(expr, p)"),
    ("collect(x)['a'..]", "Slice start must be integer, got String(\"a\")"),
    ("sum(range(1, 2, 0))", "range() step must not be zero"),
    ("count()", "count() requires an argument"),
]


@pytest.mark.parametrize("expr,text", ERRORS)
def test_aggregate_errors(expr, text):
    with pytest.raises(ombrix.CypherExecutionError) as e:
        agg(expr, [1, 2])
    assert text in str(e.value)


def test_empty_tables():
    kg = ombrix.KnowledgeGraph()
    assert kg.cypher("MATCH (n:Missing) RETURN count(*) AS c, sum(n.x) AS s, avg(n.x) AS a, min(n.x) AS m, "
                     "collect(n.x) AS l").to_list() == [{"c": 0, "s": 0, "a": None, "m": None, "l": []}]
    assert kg.cypher("MATCH (n:Missing) RETURN n.city, count(*)").to_list() == []


@pytest.fixture(scope="module")
def people():
    kg = ombrix.KnowledgeGraph()
    # Two people share the name "x"; their rows interleave with another's.
    kg.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "name": ["x", "y", "x"], "age": [30, 40, 50]}), "P", "pid", "name")
    cities = [f"c{i % 5}" for i in range(100)]
    kg.add_nodes(pd.DataFrame({"cid": range(100), "label": [f"n{i}" for i in range(100)], "city": cities}),
                 "C", "cid", "label")
    return kg


@pytest.mark.parametrize("streaming", [True, False])
def test_groups_merge_by_value_across_nodes(people, streaming):
    rows = people.cypher("UNWIND [1, 2, 3, 1, 2, 3] AS k MATCH (n:P) WHERE n.pid = k "
                         "RETURN n.name AS name, collect(n.age) AS ages, count(*) AS c", streaming=streaming).to_list()
    assert rows[0]["name"] == "x" and rows[0]["c"] == 4
    if not streaming:
        # the first node's rows come before the second node's
        assert rows[0]["ages"] == [30, 30, 50, 50]


def test_group_keys_keep_kinds_and_failed_keys_fail_the_query():
    kg = ombrix.KnowledgeGraph()
    rows = kg.cypher("UNWIND [1, 1.0, 1] AS x RETURN x, count(*) AS c").to_list()
    assert [(type(r["x"]), r["c"]) for r in rows] == [(int, 2), (float, 1)]
    # A key that fails to evaluate used to group its row under Null, hiding
    # the error that the same item raises without an aggregate beside it.
    with pytest.raises(ombrix.CypherExecutionError, match="range\\(\\) step must not be zero"):
        kg.cypher("UNWIND [1, 2] AS x RETURN range(1, 2, x - 1) AS k, count(*) AS c")


@pytest.mark.parametrize("streaming", [True, False])
def test_limit_never_cuts_rows_of_returned_groups(people, streaming):
    for key in ("n.city", "toUpper(n.city)"):
        rows = people.cypher(f"MATCH (n:C) RETURN {key} AS city, count(*) AS c LIMIT 3", streaming=streaming).to_list()
        assert [r["c"] for r in rows] == [20, 20, 20]


def test_count_distinct_by_node_and_relationship():
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "name": ["a", "b", "c"]}), "P", "pid", "name")
    kg.add_connections(pd.DataFrame({"s": [1, 1, 2], "t": [2, 3, 3]}), "K", "P", "s", "P", "t")
    rows = kg.cypher("MATCH (a:P)-[r:K]->(b:P) MATCH (b)<-[:K]-(c:P) "
                     "RETURN count(*) AS rows, count(DISTINCT b) AS nb, count(DISTINCT r) AS nr").to_list()
    assert rows == [{"rows": 5, "nb": 2, "nr": 3}]


def test_with_filters_aggregated_rows_on_both_paths(people):
    q = "MATCH (n:C) WITH n.city AS city, count(*) AS c WHERE c > 19 RETURN city, c ORDER BY city DESC LIMIT 2"
    for streaming in (True, False):
        assert people.cypher(q, streaming=streaming).to_list() == [{"city": "c4", "c": 20}, {"city": "c3", "c": 20}]


def test_streaming_keeps_the_grouping_variable_for_ordering(people):
    # Only the streaming path keeps n bound after grouping on n.city.
    q = "MATCH (n:C) WHERE n.cid >= 3 RETURN n.city, count(*) ORDER BY n.city LIMIT 2"
    assert [r["n.city"] for r in people.cypher(q).to_list()] == ["c0", "c1"]
    assert [r["n.city"] for r in people.cypher(q, streaming=False).to_list()] == ["c3", "c4"]
