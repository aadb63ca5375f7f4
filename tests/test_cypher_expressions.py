"""Cypher expressions without MATCH, checked against Python's own semantics
where the two agree and against the dialect's rules where they differ
(% follows the dividend, division by zero is null). An integer result
outside the 64-bit range is an error, never a wrapped number."""

import math

import pytest

import ombrix

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


@pytest.fixture(scope="module")
def g():
    return ombrix.KnowledgeGraph()


def value(g, expr, **params):
    return g.cypher(f"RETURN {expr} AS v", params=params or None).to_list()[0]["v"]


def c_mod(a, b):
    return int(math.fmod(a, b))


ARITHMETIC = [
    ("1 + 2", 3), ("7 / 2", 3), ("-7 / 2", -3), ("7.0 / 2", 3.5), ("-7 % 3", c_mod(-7, 3)), ("7 % -3", c_mod(7, -3)),
    ("-7.5 % 2", math.fmod(-7.5, 2)), ("1 / 0", None), ("1.0 / 0.0", None), ("5 % 0", None),
    (f"{I64_MAX} + 0", I64_MAX), (f"-{I64_MAX} - 1", I64_MIN), (f"{I64_MIN} % -1", 0), (f"-({I64_MAX})", -I64_MAX),
    (f"abs(-{I64_MAX})", I64_MAX), (f"{I64_MIN} / 1", I64_MIN), ("3037000499 * 3037000499", 3037000499**2),
    ("2 * 3.5", 7.0), ("'a' * 2", None), ("'a' + 1", "a1"),
    ("-null", None), ("'ab' || 'cd'", "abcd"), ("null || 'x'", None),
]

LISTS = [
    ("[1, 2, 3][-1]", 3), ("[1, 2, 3][3]", None), ("[1, 2, 3][-4]", None), ("[1, 2, 3][1.9]", 2),
    ("null[0]", None), ("'[10, 20]'[1]", 20), ("[1, 2, 3, 4][1..3]", [2, 3]), ("[1, 2, 3][-2..]", [2, 3]),
    ("[1, 2, 3][2..1]", []), ("[1, 2, 3][..10]", [1, 2, 3]),
    ("[x IN [1, 2, 3, 4] WHERE x % 2 = 0 | x * 10]", [20, 40]), ("[x IN [1, 2, 3] | x + 1]", [2, 3, 4]),
    ("[x IN '[1, 2]' | x]", [1, 2]), ("reduce(s = 0, x IN [1, 2, 3] | s + x)", 6),
    ("reduce(s = 0, x IN null | s + x)", 0), ("reduce(s = '', x IN ['a', 'b'] | s + x)", "ab"),
    ("any(x IN [] WHERE x > 0)", False), ("all(x IN [] WHERE x > 0)", True), ("none(x IN [] WHERE x > 0)", True),
    ("single(x IN [] WHERE x > 0)", False), ("single(x IN [1, 1] WHERE x = 1)", False),
    ("any(x IN [1, 5] WHERE x > 3)", True), ("all(x IN [1, 5] WHERE x > 3)", False),
    ("{a: 1, a: 2}", {"a": 2}), ("{a: {b: 2}}", {"a": {"b": 2}}),
]

CONDITIONALS = [
    ("CASE null WHEN null THEN 1 ELSE 2 END", 2), ("CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "b"),
    ("CASE WHEN 1 > 2 THEN 'x' END", None), ("CASE WHEN null = 1 THEN 1 ELSE 0 END", 0),
    ("CASE WHEN 2 > 1 THEN 'yes' ELSE 'no' END", "yes"), ("coalesce(null, 'z')", "z"),
    ("1 = null", None), ("2 > 1", True), ("'abc' =~ 'b'", True), ("'abc' =~ '^b$'", False),
    ("1 =~ '1'", False), ("1 IS NULL", False), ("null IS NULL", True),
]


# A literal takes a property step like any other value: the component rules
# of an expression's value, not a syntax error.
LITERAL_STEPS = [
    ("'abc'.length", None), ("'2024-03-15'.year", 2024), ("'2024-03-15T10:20:30'.month", 3),
    ("'{a: 1}'.a", 1), ("'{a: 1}'.b", None), ("'abc'.a.b", None), ("1.x", None), ("null.x", None),
]


@pytest.mark.parametrize("expr,expected", ARITHMETIC + LISTS + CONDITIONALS + LITERAL_STEPS)
def test_expression_values(g, expr, expected):
    got = value(g, expr)
    if isinstance(expected, float):
        assert isinstance(got, float) and got == pytest.approx(expected)
    else:
        assert got == expected and type(got) is type(expected)


# Every integer operation whose exact result leaves the 64-bit range fails
# naming the operation (they used to wrap round: 9223372036854775807 + 1 gave
# the smallest integer), as sum() does; floats are not integers and never fail.
OVERFLOWS = [
    (f"{I64_MAX} + 1", "+"), (f"{I64_MIN} + -1", "+"), (f"4611686018427387904 * 2", "*"),
    (f"{I64_MAX} * -2", "*"), (f"-{I64_MAX} - 2", "-"), (f"0 - {I64_MIN}", "-"),
    (f"-({I64_MIN})", "unary minus"), (f"abs({I64_MIN})", "abs()"), (f"{I64_MIN} / -1", "/"),
    (f"reduce(s = {I64_MAX - 2}, x IN [1, 1, 1] | s + x)", "+"), (f"[x IN [{I64_MAX}] | x + 1]", "+"),
    (f"$big + 1", "+"), (f"CASE WHEN true THEN {I64_MAX} * 3 END", "*"),
]


@pytest.mark.parametrize("expr,op", OVERFLOWS)
def test_integer_overflow_fails_naming_the_operation(g, expr, op):
    with pytest.raises(ombrix.CypherExecutionError) as e:
        value(g, expr, big=I64_MAX)
    assert f"integer overflow in {op}" in str(e.value)


@pytest.mark.parametrize("query", [
    # Rows reach the overflow, each evaluator in its own way: the columnar
    # arithmetic over UNWIND, a WHERE, an ORDER BY key and a grouped value.
    f"UNWIND range(1, 3000) AS x RETURN x + {I64_MAX - 2000} AS v",
    f"UNWIND range(1, 3000) AS x WITH x WHERE x * {2**62} > 0 RETURN x",
    f"UNWIND [1, 2] AS x RETURN x ORDER BY -x * {I64_MAX}",
    f"UNWIND [1, 2] AS x RETURN x, collect(x * {I64_MAX}) AS c",
    f"UNWIND [{I64_MIN}, 1] AS x RETURN -x AS v",
])
def test_integer_overflow_fails_in_every_evaluator(g, query):
    with pytest.raises(ombrix.CypherExecutionError, match="integer overflow in"):
        g.cypher(query).to_list()


def test_float_arithmetic_near_the_limits_stays_float(g):
    assert value(g, f"{I64_MAX} + 1.0") == float(I64_MAX) + 1.0
    assert value(g, f"-{I64_MAX}.0 * 2") == -float(I64_MAX) * 2


# An integer node id (loaded from an integer column) is an integer in every
# expression; it used to compute as a float (78 / 5 gave 15.6, -n.id null,
# sum(n.id) 81.0). A text id stays text.
@pytest.fixture(scope="module")
def ids():
    import pandas as pd

    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": [78, 3], "i": [78, 3]}), "A", "id")
    kg.add_nodes(pd.DataFrame({"id": ["t1"], "i": [1]}), "T", "id")
    return kg


@pytest.mark.parametrize("expr,want", [
    ("n.id / 5", [15, 0]), ("n.i / 5", [15, 0]), ("n.id + 1", [79, 4]), ("n.id - 100", [-22, -97]),
    ("n.id * 2", [156, 6]), ("n.id % 5", [3, 3]), ("-n.id", [-78, -3]), ("abs(n.id)", [78, 3]),
    ("toString(n.id + n.id)", ["156", "6"]), ("n.id + n.i", [156, 6]), ("n.id / 2.0", [39.0, 1.5]),
    (f"n.id * {I64_MAX // 10}", None),
])
def test_an_integer_id_computes_as_an_integer(ids, expr, want):
    q = f"MATCH (n:A) RETURN {expr} AS v ORDER BY n.i DESC"
    if want is None:
        with pytest.raises(ombrix.CypherExecutionError, match=r"integer overflow in \*"):
            ids.cypher(q).to_list()
        return
    got = [r["v"] for r in ids.cypher(q).to_list()]
    assert got == want and [type(v) for v in got] == [type(v) for v in want]


def test_an_integer_id_filters_sums_and_text_ids_stay_text(ids):
    assert ids.cypher("MATCH (n:A) WHERE n.id / 5 = 15 RETURN n.i AS i").to_list() == [{"i": 78}]
    got = ids.cypher("MATCH (n:A) RETURN sum(n.id) AS s, sum(n.id * 2) AS d").to_list()
    assert got == [{"s": 81, "d": 162}] and type(got[0]["s"]) is int
    assert ids.cypher("MATCH (n:T) RETURN n.id + 1 AS v").to_list() == [{"v": "t11"}]


# Parsing: a parenthesised condition may start with a label test, and a
# binary minus may stand before CASE or a unary minus. Each used to fail
# ("Unexpected token in MATCH pattern: Or", "Unexpected token at start of
# clause: Dash").
@pytest.fixture(scope="module")
def labelled():
    kg = ombrix.KnowledgeGraph()
    kg.cypher("CREATE (:P {id: 1, i: 0}), (:P {id: 2, i: 5}), (:Q {id: 3, i: 2}), (:Q {id: 4, i: 0})")
    return kg


@pytest.mark.parametrize("cond,kept", [
    ("(n:P OR n.i > 1)", [1, 2, 3]), ("(n:P AND n.i > 1)", [2]), ("(n:P XOR n.i > 1)", [1, 3]),
    ("NOT (n:P OR n.i > 1)", [4]), ("(n:Q) AND n.i = 0", [4]), ("(n:P:P OR false)", [1, 2]),
    ("(CASE WHEN (n:P OR false) THEN 1 ELSE 0 END) = 1", [1, 2]),
    ("CASE WHEN (n:Q AND n.i > 0) THEN true ELSE false END", [3]),
    ("((n:P) OR (n:Q AND n.i = 0))", [1, 2, 4]), ("(n:P OR (n)-[]->())", [1, 2]),
])
def test_a_parenthesised_condition_may_start_with_a_label_test(labelled, cond, kept):
    rows = labelled.cypher(f"MATCH (n) WHERE {cond} RETURN n.id AS id ORDER BY id").to_list()
    assert [r["id"] for r in rows] == kept


@pytest.mark.parametrize("expr,want", [
    ("1 - CASE WHEN true THEN 1 END", 0), ("1 - -1", 2), ("1 - - -1", 0), ("- -1", 1), ("2 - $p", -1),
    ("10 - CASE 1 WHEN 1 THEN 3 END - 2", 5), ("-2 * -3", 6), ("1--1", 2), ("5 - 'a'", None),
])
def test_binary_minus_before_case_and_unary_minus(g, expr, want):
    assert value(g, expr, p=3) == want


def test_binary_minus_before_a_negated_property(labelled):
    rows = labelled.cypher("MATCH (n:P) RETURN n.i - -n.i AS v, -n.i - n.i AS w ORDER BY v").to_list()
    assert rows == [{"v": 0, "w": 0}, {"v": 10, "w": -10}]
    # The relationship's dash after a node is no subtraction.
    assert labelled.cypher("MATCH (n:P)-[]->(m) RETURN count(*) AS c").to_list() == [{"c": 0}]


# Three-valued logic: the truth tables of AND, OR, XOR and NOT over
# true / false / null, as WHERE sees them (only true keeps the row).
T3 = [True, False, None]


def and3(a, b):
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def or3(a, b):
    if a is True or b is True:
        return True
    return None if a is None or b is None else False


def xor3(a, b):
    return None if a is None or b is None else a != b


def lit(x):
    return "null" if x is None else str(x).lower()


@pytest.mark.parametrize("op,fn", [("AND", and3), ("OR", or3), ("XOR", xor3)])
def test_three_valued_tables(g, op, fn):
    for a in T3:
        for b in T3:
            rows = g.cypher(f"UNWIND [1] AS r WITH r WHERE ({lit(a)} = true) {op} ({lit(b)} = true) RETURN r").to_list()
            assert (rows == [{"r": 1}]) == (fn(a, b) is True), (a, op, b)
            rows = g.cypher(f"UNWIND [1] AS r WITH r WHERE NOT (({lit(a)} = true) {op} ({lit(b)} = true)) RETURN r")
            assert (len(rows) == 1) == (fn(a, b) is False), ("NOT", a, op, b)


@pytest.mark.parametrize("cond,kept", [
    ("2 IN [1, null]", False), ("1 IN [1, null]", True), ("null IN []", False), ("1 IN []", False),
    ("NOT (2 IN [1, null])", False), ("NOT (1 IN [])", True), ("'abc' STARTS WITH ''", True),
    ("1 STARTS WITH '1'", False), ("NOT (null CONTAINS 'a')", False), ("1.0 IN [1, 2]", True),
])
def test_in_and_string_conditions(g, cond, kept):
    rows = g.cypher(f"UNWIND [1] AS r WITH r WHERE {cond} RETURN r").to_list()
    assert bool(rows) == kept


@pytest.mark.parametrize("cond,kept", [
    ("(x * 3 + 1) % 4 = 0", [1, 5]), ("(x) = 2", [2]), ("(x + 1) IN [2, 3]", [1, 2]),
    ("(x - 1) * 2 > 6 OR (x = 1)", [1, 5, 6]), ("NOT (x % 2) = 0", [1, 3, 5]),
    ("(x > 2) AND (x + 1) < 6", [3, 4]), ("(x > 4)", [5, 6]), ("((x + 1)) % 3 = 0", [2, 5]),
    ("(toString(x) + 'a') STARTS WITH '3'", [3]), ("(x % 2) IS NULL OR (x % 2) = 1", [1, 3, 5]),
])
def test_parenthesised_operand_opens_a_condition(g, cond, kept):
    rows = g.cypher(f"UNWIND range(1, 6) AS x WITH x WHERE {cond} RETURN x ORDER BY x").to_list()
    assert [r["x"] for r in rows] == kept


def test_parenthesised_condition_compared_is_refused(g):
    # Parentheses followed by an operator hold an operand, and a comparison
    # is no operand.
    with pytest.raises(ombrix.CypherSyntaxError, match="Expected RParen, found GreaterThan"):
        g.cypher("UNWIND [1] AS x WITH x WHERE (x > 2) = true RETURN x")


def test_nested_parenthesised_operands_with_conditions_inside():
    cond = "x > 0"
    for _ in range(20):
        cond = f"(CASE WHEN {cond} THEN x ELSE 0 END) + 1 > 1"
    g = ombrix.KnowledgeGraph()
    rows = g.cypher(f"UNWIND [0, 1, 2] AS x WITH x WHERE {cond} RETURN x").to_list()
    assert [r["x"] for r in rows] == [1, 2]


def test_unwind_with_and_distinct_pipeline(g):
    rows = g.cypher(
        "UNWIND [3, 1, 3, 2, 1] AS x WITH DISTINCT x WHERE x > 1 RETURN x, x * x AS sq ORDER BY x DESC"
    ).to_list()
    assert rows == [{"x": 3, "sq": 9}, {"x": 2, "sq": 4}]
    assert g.cypher("UNWIND [1, 1.0, 1] AS v RETURN DISTINCT v").to_list() == [{"v": 1}, {"v": 1.0}]
    assert g.cypher("UNWIND [[1, 2], [3]] AS l UNWIND l AS x RETURN x").to_list() == [{"x": 1}, {"x": 2}, {"x": 3}]
    assert g.cypher("UNWIND [] AS x RETURN x").to_list() == []
    assert g.cypher("UNWIND null AS x RETURN x").to_list() == []
    assert g.cypher("UNWIND 5 AS x RETURN x").to_list() == [{"x": 5}]


@pytest.mark.parametrize("query,rows", [
    ("UNWIND [1, 2] AS order RETURN order", [{"order": 1}, {"order": 2}]),
    ("UNWIND [3, 1, 2] AS desc RETURN desc ORDER BY desc DESC", [{"desc": 3}, {"desc": 2}, {"desc": 1}]),
    ("WITH {k: 3} AS end RETURN end.k AS v", [{"v": 3}]),
    ("UNWIND [1, 2] AS in RETURN in - 1 AS v", [{"v": 0}, {"v": 1}]),
    ("UNWIND [[1, 2]] AS all RETURN size(all) AS v", [{"v": 2}]),
    ("UNWIND [1, 2, 3] AS where WITH where WHERE where > 1 RETURN sum(where) AS v", [{"v": 5}]),
    ("RETURN 1 AS limit ORDER BY limit", [{"limit": 1}]),
    ("UNWIND [1] AS `null` RETURN `null` AS v", [{"v": 1}]),
])
def test_a_keyword_bound_by_an_alias_reads_back(g, query, rows):
    assert g.cypher(query).to_list() == rows


def test_a_keyword_alias_names_a_variable_that_writes_can_use():
    kg = ombrix.KnowledgeGraph()
    assert kg.cypher("CREATE (n:T {x: 1}) WITH n AS order SET order.x = 2 RETURN order.x AS v").to_list() == [
        {"v": 2}]
    kg.cypher("MATCH (n:T) WITH n AS limit DETACH DELETE limit")
    assert kg.cypher("MATCH (n:T) RETURN count(*) AS c").to_list() == [{"c": 0}]


# Words that mean a value or a form of their own wherever a name is read
# could never be read back, so they are refused where they would be bound.
@pytest.mark.parametrize("query,word", [
    ("UNWIND [1] AS null RETURN 1", "null"), ("WITH 1 AS true RETURN 1", "true"), ("RETURN 1 AS case", "case"),
    ("RETURN 1 AS distinct", "distinct"), ("WITH 1 AS not RETURN 1", "not"), ("RETURN 1 AS exists", "exists"),
])
def test_a_keyword_that_cannot_read_back_is_refused_as_alias(g, query, word):
    with pytest.raises(ombrix.CypherSyntaxError) as e:
        g.cypher(query)
    assert f"Cannot use the reserved word {word} as an alias after AS: write it in backticks (`{word}`)" in str(
        e.value)


def test_column_names_keep_different_expressions_apart(g):
    r = g.cypher("RETURN (1 + 2) * 3, 1 + 2 * 3, 'abc', CASE WHEN 1 = 1 THEN 1 END, CASE WHEN 1 = 2 THEN 1 END")
    assert r.columns == ["(1 + 2) * 3", "1 + 2 * 3", "'abc'", "CASE WHEN 1 = 1 THEN 1 END",
                         "CASE WHEN 1 = 2 THEN 1 END"]
    assert list(r[0].values()) == [9, 7, "abc", 1, None]


@pytest.mark.parametrize("query,exc,text", [
    ("RETURN $missing", ombrix.CypherExecutionError, "Missing parameter: $missing"),
    ("RETURN [1, 2]['1']", ombrix.CypherExecutionError, 'Index must be an integer, got String("1")'),
    ("RETURN 'x' =~ '('", ombrix.CypherExecutionError, "Invalid regular expression '('"),
    ("UNWIND [1] AS x RETURN x SKIP -1", ombrix.CypherExecutionError, "SKIP requires a non-negative integer"),
    ("RETURN 1 +", ombrix.CypherSyntaxError, "Cypher syntax error"),
])
def test_errors(g, query, exc, text):
    with pytest.raises(exc) as e:
        g.cypher(query)
    assert text in str(e.value)


def test_params_and_set_operations(g):
    assert value(g, "$a + $b", a=2, b=3) == 5
    assert g.cypher("RETURN 1 AS x UNION RETURN 1 AS x").to_list() == [{"x": 1}]
    assert g.cypher("RETURN 1 AS x UNION ALL RETURN 1 AS x").to_list() == [{"x": 1}, {"x": 1}]
    assert g.cypher("UNWIND [1, 2, 2, 3] AS x RETURN x INTERSECT UNWIND [2, 3, 4] AS x RETURN x").to_list() == [
        {"x": 2}, {"x": 3}]
    assert g.cypher("UNWIND [1, 1, 2, 3] AS x RETURN x EXCEPT UNWIND [2] AS x RETURN x").to_list() == [
        {"x": 1}, {"x": 3}]


def test_optional_match_where_keeps_rows_without_a_fitting_match():
    import pandas as pd

    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "name": ["Ann", "Bob", "Cy"], "age": [30, 40, 50]}),
                 "Person", "pid", "name")
    kg.add_connections(pd.DataFrame({"a": [1, 1, 2], "b": [2, 3, 3]}), "KNOWS", "Person", "a", "Person", "b")
    rows = kg.cypher(
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f:Person) WHERE f.age > 45 "
        "RETURN p.name AS p, f.name AS f ORDER BY p"
    ).to_list()
    assert rows == [{"p": "Ann", "f": "Cy"}, {"p": "Bob", "f": "Cy"}, {"p": "Cy", "f": None}]
    rows = kg.cypher(
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f:Person) WHERE f.age > 99 RETURN p.name AS p, f.name AS f"
    ).to_list()
    assert sorted(r["p"] for r in rows) == ["Ann", "Bob", "Cy"] and all(r["f"] is None for r in rows)


@pytest.mark.parametrize("query,text", [
    ("", "Cypher syntax error at line 1, col 1: Empty query"),
    ("OPTIONAL RETURN 1", "Cypher syntax error at line 1, col 1: Expected MATCH after OPTIONAL\n   OPTIONAL RETURN 1\n   ^"),
    ("DELETE 5",
     "Cypher syntax error at line 1, col 8: Expected variable name in DELETE, got Some(IntLit(5))\n   DELETE 5\n          ^"),
    ("RETURN 9223372036854775808", "Cypher syntax error: Invalid integer: 9223372036854775808"),
])
def test_syntax_errors_keep_the_parser_text(g, query, text):
    with pytest.raises(ombrix.CypherSyntaxError) as e:
        g.cypher(query)
    assert str(e.value) == text
