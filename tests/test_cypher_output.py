"""Cypher results as CSV text (FORMAT CSV) and as pandas DataFrames."""

import pytest

import ombrix


@pytest.fixture(scope="module")
def g():
    return ombrix.KnowledgeGraph()


def csv_of(graph, query):
    text = graph.cypher(query + " FORMAT CSV")
    assert isinstance(text, str)
    return text


@pytest.mark.parametrize("expr,field", [
    ("null", ""),
    ("true", "true"),
    ("false", "false"),
    ("-42", "-42"),
    ("3.0", "3"),
    ("0.1", "0.1"),
    ("1e21", "1" + "0" * 21),
    ("-0.0", "-0"),
    ("'a,b'", '"a,b"'),
    ("'say \"hi\"'", '"say ""hi"""'),
    ("'line\\nbreak'", '"line\nbreak"'),
    ("'cr\\ronly'", "cr\ronly"),
    ("''", ""),
    ("[1, 2]", '"[1, 2]"'),
])
def test_value_kinds(g, expr, field):
    assert csv_of(g, f"RETURN {expr} AS v") == f"v\n{field}\n"


@pytest.mark.parametrize("param,field", [
    (float("nan"), "NaN"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
])
def test_parameter_value_kinds(g, param, field):
    assert g.cypher("RETURN $v AS v FORMAT CSV", params={"v": param}) == f"v\n{field}\n"


def test_two_rows_with_null_and_float(g):
    q = "RETURN 'Alice' AS name, 30 AS age UNION ALL RETURN null AS name, 2.5 AS age"
    assert csv_of(g, q) == "name,age\nAlice,30\n,2.5\n"


def test_quoted_header_and_empty_result(g):
    assert csv_of(g, "UNWIND [] AS x RETURN x AS `x,y`") == '"x,y"\n'


def test_empty_frame_keeps_columns(g):
    df = g.cypher("UNWIND [] AS x RETURN x AS a, x AS b", to_df=True)
    assert list(df.columns) == ["a", "b"] and len(df) == 0


def test_frame_columns_in_result_order(g):
    df = g.cypher("RETURN 2 AS b, 1 AS a, 'x' AS c", to_df=True)
    assert list(df.columns) == ["b", "a", "c"]
    assert df.values.tolist() == [[2, 1, "x"]]
