"""row_number, rank and dense_rank OVER windows against pandas groupby().rank."""

import random

import pandas as pd
import pytest

import ombrix

METHODS = {"row_number": "first", "rank": "min", "dense_rank": "dense"}


@pytest.fixture(scope="module")
def graph():
    rng = random.Random(5)
    n = 400
    frame = pd.DataFrame({
        "id": range(n),
        "g": [rng.choice(["a", "b", "c"]) for _ in range(n)],
        "h": [rng.randrange(3) for _ in range(n)],
        "x": [rng.randrange(12) for _ in range(n)],
    })
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "T", "id")
    return g, frame


@pytest.mark.parametrize("fn", list(METHODS))
@pytest.mark.parametrize("partition, keys", [("", []), ("PARTITION BY n.g ", ["g"]), ("PARTITION BY n.g, n.h ", ["g", "h"])])
@pytest.mark.parametrize("ascending", [True, False])
def test_windows_equal_pandas_rank(graph, fn, partition, keys, ascending):
    g, frame = graph
    order = "n.x" + ("" if ascending else " DESC")
    rows = g.cypher(f"MATCH (n:T) RETURN n.id AS id, {fn}() OVER ({partition}ORDER BY {order}) AS r").to_list()
    got = {r["id"]: r["r"] for r in rows}
    # pandas' "first" breaks ties by frame order, as the stable sort does by row order.
    ranked = (frame.groupby(keys)["x"] if keys else frame["x"]).rank(method=METHODS[fn], ascending=ascending)
    expected = dict(zip(frame["id"], ranked.astype(int)))
    assert got == expected
    assert [r["id"] for r in rows] == list(frame["id"])  # row order unchanged


@pytest.mark.parametrize("order, expected", [
    # Default: Null first on an ascending key, last on a descending one.
    ("x", [3, 1, 2, 4]),
    ("x DESC", [2, 4, 3, 1]),
    ("x NULLS LAST", [2, 4, 1, 3]),
    ("x ASC NULLS FIRST", [3, 1, 2, 4]),
    ("x DESC NULLS FIRST", [3, 1, 4, 2]),
    ("x DESC NULLS LAST", [2, 4, 3, 1]),
])
def test_nulls_placement(order, expected):
    g = ombrix.KnowledgeGraph()
    rows = g.cypher(f"UNWIND [3, null, 1, 5] AS v RETURN v AS x, row_number() OVER (ORDER BY {order}) AS r").to_list()
    assert [r["r"] for r in rows] == expected


def test_partitions_are_keyed_by_value():
    g = ombrix.KnowledgeGraph()
    q = ("UNWIND [[1, 1], ['1', 2], [null, 3], ['null', 4], [1.0, 5], [1, 6], [null, 7]] AS p "
         "WITH p[0] AS k, p[1] AS v RETURN k, v, row_number() OVER (PARTITION BY k ORDER BY v) AS r")
    assert [r["r"] for r in g.cypher(q).to_list()] == [1, 1, 1, 1, 1, 2, 2]


@pytest.mark.parametrize("query, expected", [
    ("UNWIND [10, 10, 20] AS x RETURN x, rank() OVER (ORDER BY x) AS r", [1, 1, 3]),
    ("UNWIND [10, 10, 20] AS x RETURN x, dense_rank() OVER (ORDER BY x) AS r", [1, 1, 2]),
    ("UNWIND [1, 1.0] AS x RETURN x, rank() OVER (ORDER BY x) AS r", [1, 2]),
    # Keys read the projected row: an UNWIND variable not returned is Null, so all rows tie.
    ("UNWIND [3, 1, 2] AS x RETURN rank() OVER (ORDER BY x) AS r", [1, 1, 1]),
    ("UNWIND [2, 1, 2, 1] AS x RETURN DISTINCT x, rank() OVER (ORDER BY x) AS r", [3, 1]),
    ("UNWIND [[1, 'b'], [1, 'a'], [0, 'z']] AS p WITH p[0] AS a, p[1] AS b "
     "RETURN a, b, dense_rank() OVER (ORDER BY a, b DESC) AS r", [2, 3, 1]),
])
def test_ties_and_distinct(query, expected):
    rows = ombrix.KnowledgeGraph().cypher(query).to_list()
    assert [r["r"] for r in rows] == expected


def test_window_in_with_feeds_later_clauses():
    q = ("UNWIND [5, 3, 9] AS x WITH x, row_number() OVER (ORDER BY x DESC) AS r WHERE r <= 2 "
         "RETURN x ORDER BY x")
    assert ombrix.KnowledgeGraph().cypher(q).to_list() == [{"x": 5}, {"x": 9}]


@pytest.fixture(scope="module")
def int_rows():
    rng = random.Random(9)
    return [[rng.randrange(7), rng.randrange(15)] for _ in range(600)]


@pytest.mark.parametrize("fn", list(METHODS))
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("partition, order, with_float", [
    # Integer columns of the projection (read as numbers), expressions over
    # them (read as values), and a column that also holds a float.
    ("g", "x", False),
    ("g + 0", "x + 0", False),
    ("g", "x", True),
    ("toString(g)", "x", False),
    ("g", "toString(x + 100)", False),
])
def test_integer_columns_rank_as_the_general_keys(int_rows, fn, ascending, partition, order, with_float):
    pairs = [list(p) for p in int_rows]
    if with_float:
        pairs[17][1] = 6.5
    frame = pd.DataFrame(pairs, columns=["g", "x"])
    direction = "" if ascending else " DESC"
    rows = ombrix.KnowledgeGraph().cypher(
        "UNWIND $pairs AS p WITH p[0] AS g, p[1] AS x "
        f"WITH g, x, {fn}() OVER (PARTITION BY {partition} ORDER BY {order}{direction}) AS r RETURN g, x, r",
        params={"pairs": pairs}).to_list()
    expected = frame.groupby("g")["x"].rank(method=METHODS[fn], ascending=ascending).astype(int)
    assert [r["r"] for r in rows] == expected.tolist()
    assert [[r["g"], r["x"]] for r in rows] == pairs
