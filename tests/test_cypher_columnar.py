"""A leading UNWIND of numbers through WITH, WHERE, windows and the closing
aggregate runs over columns; every answer and error equals the row-at-a-time
path (streaming=False), with the optimiser on and off. Values are compared
with their kind and exact text (1 and 1.0, -0.0, NaN all told apart)."""

import math

import pytest

import ombrix

PARAMS = {
    "n": 3000,
    # A list parameter reaches the query as its text: integral floats read as
    # integers there, and integers beyond 2^53 as floats.
    "xs": [5, -3, 0, 9007199254740993, -7, 7, 7, -1],
    "fs": [1.5, float("nan"), float("inf"), -float("inf"), 2.5, 1e300, 1e300, -0.25],
    "nan_first": [float("nan"), 2.5, 1.5],
    "mixed": [1, 2.5, None, 3],
    "with_null": [1, None, 2],
    "texts": ["a", "b"],
    "nested": [[1, 2], [3, 4]],
    "spaced": "[ 4, 5 ,6 ]",
    "empty": [],
    "k": 2.5,
    "big": 9223372036854775800,
}

WINDOWS = "UNWIND range(0, $n - 1) AS i WITH i, i % 37 AS g, (i * 7919) % 1009 AS x, i % 7 AS t "

# Each chain the columnar path takes whole (PROFILE names one columnar step).
COLUMNAR = [
    "UNWIND range(1, $n) AS x RETURN sum(x * 2), avg(x), min(x), max(x), count(x), count(*)",
    "UNWIND range(10, -10, -3) AS x RETURN sum(x), min(x), max(x), avg(x)",
    "UNWIND range(1, $n) AS x RETURN avg(x * 0.1 + 1.0), sum(x / 3.0), min(x * -0.5), max(x % 7 - 3.5)",
    "UNWIND range(1, $n) AS x RETURN avg(x * 0.5 + 1.0) AS a, sum(1.0 / x) AS h",
    "UNWIND range(1, 3) AS x RETURN sum(x * 4611686018427387904), min(x * 4611686018427387904)",
    "UNWIND range(1, 3) AS x RETURN sum(x + 9223372036854775800)",
    "UNWIND range(1, 3) AS x RETURN avg(x + $big), min(0 - x - ($big)), max(x + $big)",
    "UNWIND range(-20, 20) AS x RETURN sum(x / 3), sum(x % 3), sum(x % -1), sum(-x / 7), sum(x % -6), sum(x / -1)",
    "UNWIND $xs AS x RETURN min(x / -1), max(x / -1), sum(x % -1), min(-x), max(x * 3)",
    "UNWIND [9223372036854775807, -9223372036854775807 - 1, 3] AS x "
    "RETURN min(x / -1), max(x / -1), min(-x), max(x % -1), sum(x), avg(x)",
    "UNWIND $xs AS x RETURN sum(x)",
    "UNWIND $xs AS x RETURN avg(x), count(*)",
    "UNWIND range(1, $n) AS x WITH x WHERE x % 3 = 0 RETURN count(*)",
    "UNWIND range(1, $n) AS x WITH x, x * 2 AS y WHERE y > 100 AND NOT x % 5 = 0 OR x = 7 RETURN count(*), sum(y)",
    "UNWIND range(1, $n) AS x WITH x WHERE x * 0.5 = 2 OR x <> 3 XOR x < 10 RETURN count(*), sum(x)",
    "UNWIND range(1, 100) AS x WITH x WHERE x <= 50 AND x >= 10 AND x < 40 AND x > 20 RETURN count(*), sum(x)",
    "UNWIND range(1, 100) AS x WITH x WHERE x IN [3, 5.0, 7.5, $k * 2] OR x = 10 OR x = 11 RETURN count(*), sum(x)",
    "UNWIND range(1, 100) AS x WITH x WHERE NOT x % 10 IN [1, 2] RETURN count(*)",
    "UNWIND $fs AS f WITH f WHERE f IN [1.5, 2.5, $k] RETURN count(*)",
    "UNWIND range(1, 1000) AS x WITH x * 3 AS a, x AS b WITH a - b AS c, b WHERE c % 4 = 0 RETURN sum(c), max(b)",
    "UNWIND range(1, 1000) AS x WITH x WHERE x > 2000 RETURN sum(x), avg(x), min(x), max(x), count(*)",
    "UNWIND range(1, 10) AS x WITH x * $k AS y RETURN sum(y), avg(y), min(y), max(y)",
    "UNWIND range(-50, 50) AS x RETURN sum(abs(x)), sum(abs(x * 0.5)), avg(toFloat(x) / 3), min(abs(x - 7)), "
    "max(toFloat(x)), sum(abs(-3) * x), sum(toFloat(2) * x)",
    "UNWIND [-9223372036854775807 - 1, 5, -6] AS x RETURN min(abs(x)), max(abs(x)), sum(abs(x) % 7)",
    "UNWIND range(1, 100) AS x WITH x WHERE abs(x - 50) < 10 AND toFloat(x) <> 55.0 RETURN count(*), sum(x)",
    "UNWIND $fs AS f RETURN sum(abs(f)), max(toFloat(f)), min(abs(f))",
    "UNWIND [-0.0, -1.5] AS f RETURN max(abs(f)), min(abs(f)), sum(abs(f))",
    "UNWIND $fs AS f RETURN min(f), max(f), sum(f), avg(f), count(f)",
    "UNWIND $fs AS f WITH f WHERE f = f RETURN count(*), sum(f)",
    "UNWIND $fs AS f WITH f WHERE f <> f OR f > 1.0 RETURN count(*)",
    "UNWIND $fs AS f WITH f WHERE NOT f < 1.0 RETURN count(*), max(f)",
    "UNWIND $fs AS f RETURN sum(f * 0.0), min(f - f), max(-f)",
    "UNWIND $nan_first AS f RETURN min(f), max(f)",
    "UNWIND [0.0, -0.0, 0.0] AS f RETURN min(f), max(f), sum(f), avg(f)",
    "UNWIND [-0.0, 0.0] AS f RETURN min(f), max(f), sum(f), avg(f), sum(f * -1.0)",
    "UNWIND range(1, 10) AS x RETURN sum(x - ($k)), max(100 - ($n) - x), min(x - (-2))",
    "UNWIND $empty AS x RETURN sum(x), avg(x), min(x), max(x), count(x), count(*)",
    "UNWIND range(5, 1) AS x RETURN sum(x), avg(x), min(x), max(x), count(*)",
    "UNWIND range(1.5, 4.9) AS x RETURN sum(x), count(*)",
    "UNWIND [1, 2, 3] AS x RETURN sum(x * x)",
    "UNWIND [0.5, 1.5] AS x RETURN sum(x * 2), avg(x)",
    "UNWIND range(1, 100) AS x WITH sum(x) AS s, count(*) AS c WHERE s > 10 RETURN s, c",
    "UNWIND range(1, 100) AS x WITH sum(x) AS s WHERE s > 10000 RETURN s",
    "UNWIND range(1, 10) AS x RETURN DISTINCT sum(x) AS s",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x) AS r RETURN sum(r * x) AS s, max(r)",
    WINDOWS + "WITH g, t, rank() OVER (PARTITION BY g ORDER BY t DESC) AS r RETURN sum(r * t), sum(r), max(r)",
    WINDOWS + "WITH g, t, dense_rank() OVER (PARTITION BY g ORDER BY t) AS r RETURN sum(r * (g + 1)), max(r)",
    WINDOWS + "WITH i, t, row_number() OVER (PARTITION BY t ORDER BY i DESC) AS r RETURN sum(r * i), max(r)",
    WINDOWS + "WITH x, i, rank() OVER (ORDER BY x) AS r RETURN sum(r * i), max(r)",
    # Long partitions, many ties, keys of 29 bits and beyond 32 bits.
    WINDOWS + "WITH t, i, dense_rank() OVER (ORDER BY t DESC) AS r, rank() OVER (PARTITION BY t % 2 ORDER BY t) AS q "
    "RETURN sum(r * i), sum(q * i), max(q)",
    WINDOWS + "WITH x, i, rank() OVER (PARTITION BY i % 3 ORDER BY x * 300000) AS r RETURN sum(r * i), max(r)",
    WINDOWS + "WITH x, i, row_number() OVER (ORDER BY x * 10000000000 - i) AS r RETURN sum(r * i), max(r)",
    WINDOWS + "WITH g, i, rank() OVER (PARTITION BY (g - 18) * 1000000007 ORDER BY i % 5) AS r "
    "RETURN sum(r * i), max(r)",
    WINDOWS + "WITH g, i, t, row_number() OVER (PARTITION BY g ORDER BY i) AS r, "
    "rank() OVER (PARTITION BY g ORDER BY t) AS q RETURN sum(r * i), sum(q * i), max(r)",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g % 5 ORDER BY x * -1) AS r RETURN sum(r * x)",
    WINDOWS + "WITH g, x, row_number() OVER (PARTITION BY g ORDER BY x) AS rn WHERE rn <= 3 "
    "RETURN count(*), sum(x), sum(rn * g)",
    WINDOWS + "WITH g, x WHERE x % 2 = 0 WITH g, x, rank() OVER (PARTITION BY g ORDER BY x) AS r "
    "WITH r * 2 AS d, x RETURN sum(d * x), avg(d)",
    "UNWIND range(1, 0) AS i WITH i AS x, rank() OVER (ORDER BY x) AS r RETURN sum(r), count(*)",
    # Grouping keys: groups in order of their first row, keys bound first.
    "UNWIND range(1, $n) AS x RETURN x % 10 AS k, count(*), sum(x), avg(x * 0.5), min(x), max(x) ORDER BY k",
    "UNWIND range(1, 100) AS x RETURN (x * 7) % 5 AS k, count(*) AS c",
    "UNWIND range(1, 1000) AS x RETURN x % 3 AS a, x % 4 AS b, sum(x), avg(x / 7.0)",
    "UNWIND range(1, 100) AS x RETURN count(*) AS c, x % 3 AS k",
    "UNWIND range(1, 100) AS x WITH x % 7 AS k, sum(x) AS s WHERE s > 700 RETURN *",
    "UNWIND range(1, 0) AS x RETURN x % 2 AS k, count(*)",
    "UNWIND $xs AS x RETURN x, count(*), sum(x)",
    "UNWIND range(1, 5000) AS x RETURN x AS k, max(x * 2) AS m ORDER BY m DESC LIMIT 3",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x) AS r RETURN r, count(*) AS c, sum(x) ORDER BY r",
    # Chains that end in binding rows for the general clauses after them.
    "UNWIND range(1, 50) AS x WITH x, x * 2 AS y WHERE y % 3 = 0 RETURN x, y",
    "UNWIND range(1, 600) AS x WITH x WHERE x % 2 = 0 RETURN x",
    "UNWIND range(1, 50) AS x WITH x * 0.5 AS h RETURN h ORDER BY h DESC LIMIT 5",
    "UNWIND range(1, 10) AS x WITH x * 2 AS y RETURN y, toString(y) AS s",
    "UNWIND range(1, 10) AS x WITH x * 2 AS y RETURN y % 4 AS k, count(*) AS c ORDER BY k",
    "UNWIND range(1, 10) AS x WITH x * 2 AS y RETURN sum(y) + 1 AS s",
    "UNWIND range(1, 10) AS x WITH x * 2 AS y MATCH (n) RETURN count(*)",
    "UNWIND range(1, 3) AS x WITH x * 1 AS x UNWIND range(1, x) AS y RETURN x, y",
    "UNWIND range(1, 30) AS x WITH x WHERE x > 3 WITH DISTINCT x % 4 AS k RETURN k",
    "UNWIND range(1, 30) AS x WITH x WHERE x > 40 RETURN x",
    "UNWIND $fs AS f WITH f, f * 2.0 AS d RETURN f, d",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x) AS r RETURN g, x, r",
    WINDOWS + "WITH x, rank() OVER (ORDER BY x DESC) AS r, g RETURN *",
    WINDOWS + "WITH g, x, dense_rank() OVER (PARTITION BY g ORDER BY x) AS r WHERE r < 3 "
    "RETURN g, collect(x) AS xs ORDER BY g",
]

# Chains the columnar path leaves to the general one, at once or when the
# data meets a case it does not answer (a Null, a zero divisor).
GENERAL = [
    "UNWIND range(-2, 2) AS x RETURN sum(10 / x), count(10 / x), avg(10.0 / x)",
    "UNWIND range(0, 4) AS x RETURN sum(7 % x)",
    "UNWIND range(0, 4) AS x RETURN sum(7.5 % x), sum(7 / (x * 1.0))",
    "UNWIND range(-3, 3) AS x WITH x WHERE 6 / x > 1 RETURN count(*)",
    "UNWIND range(-3, 3) AS x WITH x WHERE x = 0 OR 6 / x > 1 RETURN count(*)",
    "UNWIND $mixed AS v RETURN sum(v), avg(v), min(v), max(v), count(v), count(*)",
    "UNWIND $with_null AS v RETURN sum(v), count(v), count(*)",
    "UNWIND $texts AS v RETURN count(v), min(v)",
    "UNWIND $nested AS p WITH p[0] AS a RETURN sum(a), count(*)",
    "UNWIND $xs AS x MATCH (n) RETURN count(*)",
    "UNWIND $spaced AS x WITH x * 2 AS y RETURN sum(y), collect(y)",
    "UNWIND range(1, 10, 0) AS x RETURN sum(x)",
    "UNWIND range(1, 'a') AS x RETURN sum(x)",
    "UNWIND range(1) AS x RETURN sum(x)",
    "UNWIND range(1, 200000000) AS x RETURN count(*)",
    "UNWIND range(1, $missing) AS x RETURN sum(x)",
    "UNWIND range(1, 10) AS x RETURN sum(x * $missing)",
    "UNWIND range(1, 10) AS x RETURN sum(y)",
    "UNWIND range(1, 10) AS x RETURN sum(DISTINCT x % 3), count(DISTINCT x % 4)",
    "UNWIND range(1, 10) AS x RETURN x % 3 AS k, sum(x) ORDER BY k",
    "UNWIND range(1, 10) AS x RETURN sum(x) + 1 AS s",
    "UNWIND range(1, 10) AS x WITH x WHERE x IS NOT NULL RETURN sum(x)",
    "UNWIND range(1, 10) AS x WITH toInteger(x * 1.5) AS f RETURN sum(f)",
    "UNWIND range(1, 10) AS x RETURN sum(abs(x, 1)), sum(toFloat(x, 2))",
    "UNWIND range(-2, 2) AS x RETURN sum(abs(10 / x))",
    "UNWIND range(1, 10) AS x WITH DISTINCT x % 3 AS k RETURN sum(k)",
    "UNWIND range(1, 10) AS x WITH x ORDER BY x DESC LIMIT 3 RETURN sum(x)",
    "UNWIND range(1, 10) AS x UNWIND range(1, x) AS y RETURN sum(y)",
    "UNWIND range(1, 10) AS x RETURN sum(x) AS s, max(x) AS s",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x * 0.5) AS r RETURN sum(r)",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g, t ORDER BY x) AS r RETURN sum(r)",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x, g) AS r RETURN sum(r)",
    WINDOWS + "WITH g, x, rank() OVER (PARTITION BY g ORDER BY 10 / (x - 5)) AS r RETURN sum(r)",
    "UNWIND range(1, 20) AS x WITH x, rank() OVER (ORDER BY x) AS r RETURN x, r",
    "UNWIND range(1, 5) AS i WITH i AS x, rank() OVER (ORDER BY i) AS r RETURN sum(r), count(*)",
    "UNWIND range(1, 10) AS x WITH x WHERE NOT x IN [1, null] RETURN count(*)",
    "UNWIND range(1, 10) AS x WITH x WHERE x IN [] RETURN count(*)",
    "UNWIND range(1, 10) AS x WITH x WHERE x IN ['1', 2] RETURN count(*)",
    "UNWIND range(1, 100) AS x RETURN x % 2 AS a, x % 3 AS b, x % 5 AS c, count(*)",
    "UNWIND range(1, 100) AS x RETURN x * 0.5 AS h, count(*)",
    "UNWIND range(1, 100) AS x RETURN x % 3 AS k, count(*) LIMIT 2",
    "UNWIND range(-3, 3) AS x RETURN 6 / x AS k, count(*)",
]


def answer(g, query, **kwargs):
    try:
        r = g.cypher(query, params=PARAMS, **kwargs)
    except Exception as e:  # the error is part of the answer
        return ("error", type(e).__name__, str(e))
    return ("rows", list(r.columns), [[(type(v).__name__, repr(v)) for v in row.values()] for row in r])


@pytest.fixture(scope="module")
def graph():
    return ombrix.KnowledgeGraph()


@pytest.mark.parametrize("disable_optimizer", [False, True])
@pytest.mark.parametrize("query", COLUMNAR + GENERAL)
def test_columns_answer_as_rows(graph, query, disable_optimizer):
    fast = answer(graph, query, disable_optimizer=disable_optimizer)
    rows = answer(graph, query, disable_optimizer=disable_optimizer, streaming=False)
    assert fast == rows


@pytest.mark.parametrize("query", COLUMNAR)
def test_profile_names_one_columnar_step(graph, query):
    plain = answer(graph, query)
    assert answer(graph, "PROFILE " + query) == plain
    if plain[0] == "error":
        return  # the sum overflow: no profile comes back
    steps = [p["clause"] for p in graph.cypher("PROFILE " + query, params=PARAMS).profile]
    assert steps[0].startswith("Columnar (Unwind + ")


def test_known_answers(graph):
    # Closed forms, so both paths cannot be wrong together.
    n = 10**5
    q = f"UNWIND range(1, {n}) AS x RETURN sum(x * 2) AS s, avg(x * 0.5 + 1.0) AS a, count(*) AS c"
    (row,) = graph.cypher(q).to_list()
    assert row["s"] == n * (n + 1) and type(row["s"]) is int
    assert row["a"] == sum(x * 0.5 + 1.0 for x in range(1, n + 1)) / n
    (row,) = graph.cypher(f"UNWIND range(1, {n}) AS x WITH x WHERE x % 3 = 0 RETURN count(*) AS c").to_list()
    assert row["c"] == n // 3
    # A NaN is never taken over an earlier value, nor a later value over it.
    (row,) = graph.cypher("UNWIND $fs AS f RETURN min(f) AS lo, max(f) AS hi", params=PARAMS).to_list()
    assert row["lo"] == -math.inf and row["hi"] == math.inf
    (row,) = graph.cypher("UNWIND $nan_first AS f RETURN min(f) AS lo, max(f) AS hi", params=PARAMS).to_list()
    assert math.isnan(row["lo"]) and math.isnan(row["hi"])


def test_sum_overflow_raises_the_same_error(graph):
    q = "UNWIND range(1, 3) AS x RETURN sum(x + 9223372036854775800)"
    with pytest.raises(ombrix.CypherExecutionError, match=r"sum\(\) overflow"):
        graph.cypher(q)


def test_timeout_stops_a_long_chain(graph):
    q = "UNWIND range(1, 100000000) AS x WITH x WHERE x % 3 = 0 RETURN sum(x * 2)"
    for streaming in (True, False):
        with pytest.raises(Exception, match="Query timed out"):
            graph.cypher(q, timeout_ms=1, streaming=streaming)



def random_expression(rng, names, depth=0):
    if depth > 2 or rng.random() < 0.3:
        pick = rng.random()
        if pick < 0.55:
            return rng.choice(names)
        if pick < 0.8:
            return f"({rng.randint(-5, 9)})"  # in parentheses: `a - -5` reads as a pattern
        return rng.choice(["0.5", "(-1.25)", "3.0", "($k)", "($n)"])
    if rng.random() < 0.1:
        return f"{rng.choice(['abs', 'toFloat'])}({random_expression(rng, names, depth + 1)})"
    op = rng.choice(["+", "-", "*", "/", "%", "*", "+"])
    left = random_expression(rng, names, depth + 1)
    right = random_expression(rng, names, depth + 1)
    return f"({left} {op} {right})"


def random_condition(rng, names):
    # The left side starts with a number: a condition that opens with "("
    # reads as a parenthesised condition.
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    cond = f"0 + {random_expression(rng, names, 1)} {op} {random_expression(rng, names, 1)}"
    if rng.random() < 0.4:
        cond = f"{cond} {rng.choice(['AND', 'OR', 'XOR'])} NOT ({random_condition(rng, names)})"
    return cond


def test_random_chains_answer_as_rows(graph):
    # Divisors that meet zero, mixed kinds, wrapping products and NaN from
    # 0.0 / 0.0 or fmod all come up; each chain must answer as the rows do.
    import random

    rng = random.Random(20261216)
    for _ in range(300):
        a, b = random_expression(rng, ["x"]), random_expression(rng, ["x"])
        span = rng.choice(["-40, 60", "1, 100", "7, 2000, 3"])
        query = f"UNWIND range({span}) AS x WITH x, {a} AS a, {b} AS b "
        if rng.random() < 0.6:
            query += f"WHERE {random_condition(rng, ['x', 'a', 'b'])} "
        if rng.random() < 0.3:
            query += "WITH x, a, b, rank() OVER (PARTITION BY x % 3 ORDER BY x * 7 % 11) AS r "
            names = ["x", "a", "b", "r"]
        else:
            names = ["x", "a", "b"]
        aggs = [f"{rng.choice(['sum', 'avg', 'min', 'max', 'count'])}({random_expression(rng, names, 1)})"
                for _ in range(3)]
        key = f"x % {rng.randint(2, 5)} AS k, " if rng.random() < 0.3 else ""
        query += f"RETURN {key}{', '.join(aggs)}"
        got = answer(graph, query)
        assert got[:2] != ("error", "CypherSyntaxError"), (query, got)  # the generator writes valid text
        assert got == answer(graph, query, streaming=False), query
