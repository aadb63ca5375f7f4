"""Scalar functions as a Cypher caller sees them: numbers, lists, graph
elements and text, with their errors."""

import math

import pandas as pd
import pytest

import ombrix


@pytest.fixture(scope="module")
def g():
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"pid": [1, 2], "name": ["Ann", "Bob"], "age": [30, 40]}), "Person", "pid", "name")
    kg.add_connections(pd.DataFrame({"a": [1], "b": [2], "since": [2001]}), "KNOWS", "Person", "a", "Person", "b", columns=["since"])
    return kg


def value(g, expr, **params):
    rows = g.cypher(f"RETURN {expr} AS v", params=params or None).to_list()
    return rows[0]["v"]


CASES = [
    # numbers
    ("abs(-3)", 3), ("abs(-2.5)", 2.5), ("abs('x')", None), ("abs(null)", None), ("abs(-3, 'ignored')", 3),
    ("ln(0)", None), ("log10(-1)", None), ("sqrt(-1)", None), ("sign(-0.0)", 0), ("sign(5)", 1),
    ("ceil(3)", 3.0), ("round(2.5)", 3.0), ("round(-2.5)", -3.0), ("round(1.2345, 2)", 1.23),
    ("round(1250, -2)", 1300.0), ("round(1.5, null)", 2.0), ("pow(2, 10)", 1024.0), ("pi()", math.pi),
    ("tointeger('+7')", 7), ("tointeger('7.0')", None), ("tointeger('')", None),
    ("tointeger('99999999999999999999')", None), ("tointeger(true)", 1), ("tointeger(2.9)", 2),
    ("tointeger(-2.9)", -2), ("tofloat('1e-3')", 0.001),
    # lists
    ("size('abc')", 3), ("size([1, 2, 3])", 3), ("size([])", 0),
    ("size({a: 1})", 1), ("size(5)", None), ("head([])", None), ("last('abc')", None), ("head('[7, 8]')", 7),
    ("range(1, 5, 2)", [1, 3, 5]), ("range(5, 1)", []), ("range(5, 1, -2)", [5, 3, 1]), ("range('1', 3)", [1, 2, 3]),
    ("range(1.9, 3)", [1, 2, 3]), ("range(9223372036854775806, 9223372036854775807, 2)", [9223372036854775806]),
    ("coalesce()", None), ("coalesce(null, 1, 1 / 0)", 1),
    # text
    ("toUpper('a')", "A"), ("TOUPPER('stra\u00dfe')", "STRASSE"), ("toupper(DISTINCT 'a')", "A"), ("toupper(5)", None),
    ("left('h\u00e9llo', 2)", "h\u00e9"), ("left('abc', -1)", "abc"), ("right('abc', 5)", "abc"), ("left(12345, 2)", "12"),
    ("substring('abc', -2, 2)", "ab"), ("substring('abc', 1, -1)", ""), ("substring('abc', 5)", ""),
    ("substring('abc', '1')", None), ("replace('abc', 'b', null)", None), ("replace(123, '2', 'x')", "1x3"),
    ("replace('ab', '', '-')", "-a-b-"), ("split('a,,b', ',')", ["a", "", "b"]), ("split('a', 1)", None),
    # tostring(null) is Null, as every function of Null is; it used to be the text null.
    ("size(split('a,b', ','))", 2), ("tostring(null)", None), ("trim('\u00a0 x \u3000')", "x"),
    ("reverse('ab\u00e9')", "\u00e9ba"), ("text_normalize('\u00c7a  va?')", "\u00e7a va"),
    ("text_normalize('  Hello,   World! ')", "hello world"), ("text_jaccard('a b', 'b c')", 1 / 3),
    ("text_jaccard('', '')", 1.0), ("text_jaccard('a,,b', 'a,b', ',')", 2 / 3), ("text_jaccard(null, 'x')", None),
    ("text_ngrams('abcd', 2)", ["ab", "bc", "cd"]), ("text_ngrams('ab', 3)", []), ("text_ngrams('ab', -1)", []),
    ("text_ngrams(null, 0)", None), ("text_edit_distance('flaw', 'lawn')", 2),
    ("text_contains_any('hello', 'x', 'ell')", True), ("text_contains_any('hello', ['x', 'ell'])", True),
    ("text_contains_any('hello')", False), ("text_contains_any('hello', 5)", False),
    ("text_contains_any(null, 'a')", None), ("text_starts_with_any('hello', '')", True),
]


# Texts are texts and lists are lists. Each case used to give another answer:
# size() counted bytes (size('h\u00e9llo') was 6) and read a bracketed text as
# a list (size('[ab, cd]') was 2), a bracketed one-item text equalled its item,
# split() gave list text (so + joined two texts), reverse() of a list reversed
# its text, list + list and keys() of a map were null, and date() read a
# six-digit text as a year (date('201507') was +201507-01-01).
TEXTS_AND_LISTS = [
    ("size('h\u00e9llo')", 5), ("size('\U0001f642ab')", 3), ("length('h\u00e9llo')", 5), ("size('')", 0),
    ("size('[ab, cd]')", 8), ("size('[]')", 2), ("size('[1, 2, 3]')", 9),
    ("'[\"abc\"]' = 'abc'", False), ("'abc' = '[\"abc\"]'", False), ("'[\"abc\"]' = '[\"abc\"]'", True),
    ("'abc' IN ['[\"abc\"]']", False), ("['abc'] = 'abc'", False),
    ("split('a,b,,c', ',')", ["a", "b", "", "c"]), ("split('h\u00e9-\U0001f642', '-')", ["h\u00e9", "\U0001f642"]),
    ("split('ab', '')", ["", "a", "b", ""]), ("split('a\"b\\\\c', ',')", ['a"b\\c']),
    ("split('a,b', ',') + ['c']", ["a", "b", "c"]), ("size(split('a,b,,c', ','))", 4),
    ("split('a,b', ',')[1]", "b"), ("'b' IN split('a,b', ',')", True), ("head(split('x;y', ';'))", "x"),
    ("reverse([1, 2, 3])", [3, 2, 1]), ("reverse([])", []), ("reverse(['a', [1, 2], null])", [None, [1, 2], "a"]),
    ("reverse('h\u00e9llo')", "oll\u00e9h"), ("reverse(null)", None),
    ("[1, 2] + [3]", [1, 2, 3]), ("[1] + 2", [1, 2]), ("0 + [1]", [0, 1]), ("[] + []", []),
    ("[1] + [[2]]", [1, [2]]), ("['a'] + 'b'", ["a", "b"]), ("'a' + ['b']", ["a", "b"]),
    ("[1] + null", None), ("null + [1]", None), ("size([1, 2] + [3, 4])", 4),
    ("keys({a: 1})", ["a"]), ("keys({b: 1, a: {c: 2}})", ["a", "b"]), ("keys({})", []), ("keys(null)", None),
    ("keys(5)", None), ("left('h\u00e9llo', 2)", "h\u00e9"), ("substring('\U0001f642ab', 1, 1)", "a"),
    ("date('201507')", None), ("date('20150721')", None), ("date('99999')", None), ("date('0-1-1')", None),
    ("date('2015-07')", "2015-07-01"), ("date('+201507-01-01')", "+201507-01-01"), ("date('0999-1-1')", "0999-01-01"),
]


@pytest.mark.parametrize("expr,expected", TEXTS_AND_LISTS)
def test_texts_are_texts_and_lists_are_lists(g, expr, expected):
    got = value(g, expr)
    assert got == expected and type(got) is type(expected)


def test_keys_of_a_map_variable_and_of_elements(g):
    got = g.cypher("WITH {z: 1, y: null} AS m MATCH (a:Person {name: 'Ann'})-[r]->() "
                   "RETURN keys(m) AS km, keys(a) AS ka, keys(r) AS kr").to_list()
    assert got[0]["km"] == ["y", "z"]
    assert {"id", "name", "age", "pid"} <= set(got[0]["ka"]) and got[0]["kr"] == ["since", "type"]


@pytest.mark.parametrize("expr,expected", CASES)
def test_function_values(g, expr, expected):
    got = value(g, expr)
    if isinstance(expected, float):
        assert got == pytest.approx(expected) and isinstance(got, float)
    else:
        assert got == expected and type(got) is type(expected)


def test_rand_is_in_unit_interval(g):
    vals = g.cypher("UNWIND [1, 2, 3, 4, 5, 6, 7, 8] AS x RETURN rand() AS r").to_list()
    rs = [row["r"] for row in vals]
    assert all(0.0 <= r < 1.0 for r in rs) and len(set(rs)) > 1


ERRORS = [
    ("TOUPPERx('a')", "Unknown function: toupperx"),
    ("pow(2)", "pow() requires 2 arguments: base, exponent"),
    ("head(1, 2)", "head() requires 1 argument"),
    ("range(1, 3, 0)", "range() step must not be zero"),
    ("range(true, 3)", "Expected integer, got Boolean(true)"),
    ("range(0, 1000000000000)", "range() would produce 1000000000001 values"),
    ("left('a')", "left() requires 2 arguments: string, length"),
    ("text_jaccard(null, 'x', 5)", "text_jaccard(): separator must be a string"),
    ("text_ngrams('ab', 0)", "text_ngrams(): n must be \u2265 1"),
    ("abs()", "abs() requires an argument"),
]


@pytest.mark.parametrize("expr,text", ERRORS)
def test_function_errors(g, expr, text):
    with pytest.raises(ombrix.CypherExecutionError) as e:
        value(g, expr)
    assert text in str(e.value)


def test_aggregate_outside_projection_is_refused(g):
    with pytest.raises(ombrix.CypherExecutionError, match="Aggregate function 'stdev' cannot be used outside"):
        g.cypher("UNWIND [1] AS x WITH x WHERE stdev(x) > 0 RETURN x")


def test_graph_element_functions(g):
    rows = g.cypher(
        "MATCH (a:Person)-[r:KNOWS]->(b:Person) "
        "RETURN id(a) AS ida, labels(a) AS la, type(r) AS t, keys(r) AS kr, properties(r) AS pr, "
        "keys(a) AS ka, id(r) AS idr, labels(1) AS l1"
    ).to_list()
    assert rows == [{
        "ida": 1, "la": ["Person"], "t": "KNOWS", "kr": ["since", "type"],
        "pr": {"since": 2001, "type": "KNOWS"}, "ka": ["age", "id", "name", "pid", "title", "type"],
        "idr": None, "l1": None,
    }]
