"""Cypher expressions without MATCH, checked against Python's own semantics
where the two agree and against the dialect's rules where they differ
(integer overflow wraps, % follows the dividend, division by zero is null)."""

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


def wrap(x):
    return (x + 2**63) % 2**64 - 2**63


def c_mod(a, b):
    return int(math.fmod(a, b))


ARITHMETIC = [
    ("1 + 2", 3), ("7 / 2", 3), ("-7 / 2", -3), ("7.0 / 2", 3.5), ("-7 % 3", c_mod(-7, 3)), ("7 % -3", c_mod(7, -3)),
    ("-7.5 % 2", math.fmod(-7.5, 2)), ("1 / 0", None), ("1.0 / 0.0", None), ("5 % 0", None),
    (f"{I64_MAX} * 2", wrap(I64_MAX * 2)), (f"{I64_MAX} + 1", wrap(I64_MAX + 1)),
    (f"-{I64_MAX} - 1 - 1", wrap(I64_MIN - 1)), ("2 * 3.5", 7.0), ("'a' * 2", None), ("'a' + 1", "a1"),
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
