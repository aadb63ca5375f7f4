"""calculate, count, statistics, unique_values and collect_children against pandas and plain Python.

The fixture: Wells with Samples below them (one Sample under two Wells), Sample
values as numbers and as numeric text, weights on the Well-Sample connections.
The same data as pandas frames serve as the oracle.
"""

import math

import numpy as np
import pandas as pd
import pytest

import ombrix

SAMPLES = pd.DataFrame({
    "id": [1, 2, 3, 4, 5, 6],
    "title": ["s1", "s2", "s3", "s4", "s5", "s6"],
    "value": [10, 20, 30, 40, 50, 60],
    "porosity": ["0.25", "0.5", "0.125", None, "2", "1.5"],
    "grade": [1.5, np.nan, 3.0, 4.5, 2.0, 7.25],
})
WELLS = pd.DataFrame({"id": [101, 102, 103], "title": ["W1", "W2", "W3"], "depth": [1000, 2000, 0]})
# s3 is under W1 and W2.
EDGES = pd.DataFrame({"well": [101, 101, 101, 102, 102, 103, 103],
                      "sample": [1, 2, 3, 3, 4, 5, 6],
                      "weight": [0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0]})


def build():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(SAMPLES, "Sample", "id", "title")
    g.add_nodes(WELLS, "Well", "id", "title")
    g.add_connections(EDGES, "HAS", "Well", "well", "Sample", "sample", columns=["weight"])
    return g


@pytest.fixture(scope="module")
def g():
    return build()


@pytest.fixture()
def fresh():
    return build()


def per_well(column):
    """The edge frame joined with the samples: one row per (well, sample) listing."""
    joined = EDGES.merge(SAMPLES, left_on="sample", right_on="id").merge(
        WELLS[["id", "title"]].rename(columns={"id": "wid", "title": "well_title"}), left_on="well", right_on="wid")
    return joined.groupby("well_title")[column]


def props(g, node_type, name):
    """title -> value of the nodes of a type that have the property (read past any selection)."""
    rows = g.cypher(f"MATCH (n:{node_type}) WHERE n.{name} IS NOT NULL RETURN n.title AS t, n.{name} AS v").to_list()
    return {r["t"]: r["v"] for r in rows}


# ---- calculate ----

def num(df, col):
    return pd.to_numeric(df[col], errors="coerce")


@pytest.mark.parametrize("expression, oracle", [
    ("value * 2", lambda d: d["value"] * 2.0),
    ("value - grade - 1", lambda d: d["value"] - d["grade"].fillna(0) - 1),
    ("porosity * value", lambda d: num(d, "porosity") * d["value"]),
    ("(value + porosity) / 4", lambda d: (d["value"] + num(d, "porosity").fillna(0)) / 4),
    ("value / 0", lambda d: pd.Series([None] * len(d))),
])
def test_calculate_per_node_equals_pandas(g, expression, oracle):
    got = g.select("Sample").calculate(expression)
    want = oracle(SAMPLES)
    for title, expected in zip(SAMPLES["title"], want):
        if expected is None or (isinstance(expected, float) and math.isnan(expected)):
            assert got[title] is None or math.isnan(got[title]), (title, got[title])
        else:
            assert got[title] == pytest.approx(expected), title


@pytest.mark.parametrize("func, pandas_func", [
    ("sum", lambda s: s.sum()), ("mean", lambda s: s.mean()), ("avg", lambda s: s.mean()),
    ("min", lambda s: s.min()), ("max", lambda s: s.max()), ("count", lambda s: s.count()),
    ("std", lambda s: s.std(ddof=0)),
])
@pytest.mark.parametrize("column", ["value", "grade", "porosity"])
def test_calculate_per_parent_group_equals_pandas(g, func, pandas_func, column):
    got = g.select("Well").traverse("HAS").calculate(f"{func}({column})")
    frame = EDGES.merge(SAMPLES, left_on="sample", right_on="id")
    frame[column] = pd.to_numeric(frame[column], errors="coerce")
    frame = frame.merge(WELLS[["id", "title"]].rename(columns={"id": "wid", "title": "wt"}), left_on="well",
                        right_on="wid")
    want = frame.groupby("wt")[column].agg(pandas_func)
    assert set(got) == set(want.index)
    for title, expected in want.items():
        assert got[title] == pytest.approx(float(expected)), title


def test_calculate_on_the_root_level_and_by_connections(g):
    assert g.select("Sample").calculate("sum(value)") == {"result_0": float(SAMPLES["value"].sum())}
    got = g.select("Well").traverse("HAS").calculate("sum(weight)", aggregate_connections=True)
    want = EDGES.merge(WELLS, left_on="well", right_on="id").groupby("title")["weight"].sum()
    assert got == pytest.approx(want.to_dict())
    # "connection_type" is text, so it counts nothing; weights count per connection.
    assert g.select("Well").traverse("HAS").calculate("count(connection_type)", aggregate_connections=True) == \
        {"W1": 0.0, "W2": 0.0, "W3": 0.0}
    with pytest.raises(ValueError, match="Connection aggregation requires a traversal"):
        g.select("Well").calculate("sum(weight)", aggregate_connections=True)


@pytest.mark.parametrize("expression, message", [
    ("sqrt(value)", "Unknown aggregate function 'sqrt'. Supported functions are: sum, mean, avg, std, min, max, count"),
    ("MEDIAN(value)", "Unknown aggregate function 'median'."),
    ("(value + grade", "Missing closing parenthesis in expression."),
    ("value + grade)", "Unexpected closing parenthesis in expression."),
    ("sum", "Function 'sum' requires parentheses. Try 'sum(property)' instead."),
    ("median", "Function 'median' requires parentheses. Try 'median(property)' instead."),
    ("", "Expression cannot be empty."),
    ("sum(value) * 2", "Failed to parse expression: Unexpected token after expression."),
    ("value grade", "Failed to parse expression: Unexpected token after expression."),
    ("2 * sum(value)", "Failed to parse expression: Unexpected token in factor."),
    ("-5", "Failed to parse expression: Unexpected token in factor."),
    ("value % 2", "Failed to parse expression: Unexpected end of expression."),
    ("sum(value", "Missing closing parenthesis in expression."),
])
def test_calculate_refusals_name_the_expression(g, expression, message):
    with pytest.raises(ombrix.ArgumentError) as e:
        g.select("Sample").calculate(expression)
    assert str(e.value).startswith(f"Invalid argument: Error evaluating expression '{expression}': {message}")


def test_calculate_selection_refusals(g):
    with pytest.raises(ombrix.ArgumentError, match="No nodes found at level 0"):
        g.calculate("value * 2")
    with pytest.raises(ombrix.ArgumentError, match=r"Invalid level index: 5\. Selection only has 2 levels\."):
        g.select("Well").traverse("HAS").calculate("value", level_index=5)


def test_integer_arithmetic_never_wraps(fresh):
    big = 2**62
    fresh.add_nodes(pd.DataFrame({"id": [1, 2], "title": ["a", "b"], "x": [big, big], "y": [3, -3]}), "Big", "id",
                    "title")
    got = fresh.select("Big").calculate("x + x + x")
    assert got["a"] == pytest.approx(3.0 * big) and isinstance(got["a"], float)
    assert fresh.select("Big").calculate("x * y") == pytest.approx({"a": 3.0 * big, "b": -3.0 * big})
    assert fresh.select("Big").calculate("y - y") == {"a": 0, "b": 0}
    assert isinstance(fresh.select("Big").calculate("y + y")["a"], int)


def test_calculate_failed_rows_are_dropped_and_all_failed_is_refused(fresh, capfd):
    fresh.add_nodes(pd.DataFrame({"id": [1, 2], "title": ["a", "b"], "word": ["x", "y"], "n": [1, 2]}), "T", "id",
                    "title")
    with pytest.raises(ValueError, match=r"Error in calculation 'word \+ 1': Cannot add values: String\(\"x\"\)"):
        fresh.select("T").calculate("word + 1")
    assert fresh.select("T").calculate("mean(word + n)") == {"result_0": None}
    assert capfd.readouterr().out == (
        'Warning: All evaluations failed. Sample errors: ["Cannot add values: String(\\"x\\") and Int64(1)", '
        '"Cannot add values: String(\\"y\\") and Int64(2)"]\n')


def test_result_keys_never_collide(fresh):
    fresh.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["same", "same", "same"], "v": [1, 2, 3]}), "D", "id",
                    "title")
    assert fresh.select("D").calculate("v * 10") == {"same": 10.0, "same_2": 20.0, "same_3": 30.0}


# ---- store_as ----

def test_calculate_store_as(g):
    chain = g.select("Well").traverse("HAS")
    before = chain.operation_index()
    stored = chain.calculate("sum(value)", store_as="total")
    assert props(stored, "Well", "total") == pytest.approx(per_well("value").sum().to_dict())
    assert "total" not in g.select("Well").to_df()  # the chain's first object keeps the old graph
    assert stored.operation_index() == before + 1
    report = stored.last_report()
    assert report["operation"] == "process_equation"
    assert report["nodes_processed"] == len(EDGES)  # a node counted once per group
    assert report["nodes_updated"] == 3 and report["is_aggregation"] is True
    assert stored.indices() == []  # a fresh selection
    assert len(chain.calculate("sum(value)", store_as="t2", keep_selection=True)) == len(EDGES)


def test_a_failed_row_keeps_its_old_value(fresh):
    fresh.add_nodes(pd.DataFrame({"id": [1, 2], "title": ["a", "b"], "x": ["word", 4], "old": [7, 8]}), "T", "id",
                    "title")
    stored = fresh.select("T").calculate("x * 2", store_as="old")
    assert props(stored, "T", "old") == {"a": 7, "b": 8.0}
    assert stored.last_report()["nodes_with_errors"] == 1


def test_store_with_nothing_to_store_changes_nothing(g):
    with pytest.raises(ombrix.ArgumentError,
                       match=r"No valid nodes found to store 'z'\. Selection level: 0, Aggregation: true"):
        g.select("Sample").calculate("sum(value)", store_as="z")


# ---- count ----

def test_count_shapes(g):
    assert g.select("Sample").count() == len(SAMPLES)
    by_parent = g.select("Well").traverse("HAS").count()
    assert by_parent == per_well("value").size().to_dict()
    assert g.select("Well").traverse("HAS").count(group_by_parent=False) == len(EDGES)
    assert g.select("Sample").count(group_by_parent=True) == {"result_0": len(SAMPLES)}
    assert g.select("Sample").count(level_index=7) == 0
    assert g.select("Sample").count(level_index=7, group_by_parent=True) == {}


def test_count_group_by_equals_pandas(g):
    got = g.select("Sample").count(group_by="porosity")
    want = SAMPLES["porosity"].fillna("null").value_counts().to_dict()
    assert got == want
    assert g.select("Sample").count(group_by="") == len(SAMPLES)  # empty text: not given


def test_count_store_as(g):
    stored = g.select("Well").traverse("HAS").count(store_as="n")
    assert props(stored, "Well", "n") == per_well("value").size().to_dict()
    report = stored.last_report()
    assert report["operation"] == "count" and report["expression"] == "count(current level)"
    flat = g.select("Sample").count(store_as="every", level_index=0)
    assert set(props(flat, "Sample", "every").values()) == {len(SAMPLES)}
    with pytest.raises(ValueError, match=r"No valid nodes found to store 'n' count values\."):
        g.select("Sample").count(store_as="n", group_by_parent=True)


# ---- statistics ----

def test_statistics_by_parent_table(g):
    table = g.select("Well").traverse("HAS").statistics("porosity")
    assert list(table) == ["parent_idx", "parent_type", "parent_title", "parent_id", "property", "value_type",
                           "children_count", "property_count", "valid_count", "sum", "avg", "min", "max"]
    df = pd.DataFrame(table).set_index("parent_title")
    frame = EDGES.merge(SAMPLES, left_on="sample", right_on="id").merge(
        WELLS[["id", "title"]].rename(columns={"id": "wid", "title": "wt"}), left_on="well", right_on="wid")
    frame["p"] = pd.to_numeric(frame["porosity"], errors="coerce")
    grouped = frame.groupby("wt")["p"]
    for title in WELLS["title"]:
        assert df.loc[title, "sum"] == pytest.approx(grouped.sum()[title])
        assert df.loc[title, "min"] == pytest.approx(grouped.min()[title])
        assert df.loc[title, "max"] == pytest.approx(grouped.max()[title])
        assert df.loc[title, "valid_count"] == grouped.count()[title]
        assert df.loc[title, "children_count"] == frame.groupby("wt").size()[title]
    assert set(df["value_type"]) == {"string"}
    root = g.select("Sample").statistics("title")
    assert root["parent_idx"] == [None] and root["parent_type"] == [""] and root["value_type"] == ["null"]
    assert root["sum"] == [None] and root["valid_count"] == [0]


def test_statistics_group_by_equals_pandas(fresh):
    fresh.add_nodes(pd.DataFrame({"id": range(7), "title": list("abcdefg"), "kind": list("xxyyyzw"),
                                  "v": [1.0, 3.0, 2.0, 4.0, 9.0, 5.0, None]}), "V", "id", "title")
    got = fresh.select("V").statistics("v", group_by="kind")
    df = pd.DataFrame({"kind": list("xxyyyzw"), "v": [1.0, 3.0, 2.0, 4.0, 9.0, 5.0, None]})
    for kind, s in df.groupby("kind")["v"]:
        s = s.dropna()
        stats = got[kind]
        assert stats["count"] == len(s)
        if len(s) == 0:
            assert stats == {"count": 0}
            continue
        assert list(stats)[:5] == ["count", "sum", "mean", "min", "max"]
        assert stats["sum"] == pytest.approx(s.sum()) and stats["mean"] == pytest.approx(s.mean())
        assert ("std" in stats) == (len(s) >= 2)
        if len(s) >= 2:
            assert stats["std"] == pytest.approx(s.std(ddof=1))


# ---- unique_values and collect_children ----

def test_unique_values_equal_python_sets(g):
    got = g.select("Well").traverse("HAS").unique_values("value")
    want = {k: set(v) for k, v in per_well("value").apply(list).items()}
    assert {k: set(v) for k, v in got.items()} == want
    assert sorted(g.select("Well").traverse("HAS").unique_values("title", group_by_parent=False)["All"]) == \
        sorted(SAMPLES["title"])


def test_unique_values_store_as(g, capfd):
    chain = g.select("Well").traverse("HAS")
    stored = chain.unique_values("value", store_as="vals", max_length=2)
    assert props(stored, "Well", "vals") == {"W1": "10, 20", "W2": "30, 40", "W3": "50, 60"}
    assert "Warning: Truncating value list from 3 to 2 items for parent: W1" in capfd.readouterr().out
    assert len(chain) == len(g)  # the receiver's selection is spent, as the result's
    assert stored.indices() == []
    # The one entry "All" has no node: nothing to write, and no failure.
    assert isinstance(chain.unique_values("value", group_by_parent=False, store_as="vals"), ombrix.KnowledgeGraph)


@pytest.mark.parametrize("max_length", [None, 3, 5, 6, 100])
def test_collect_children_equals_joins(g, max_length):
    got = g.select("Well").traverse("HAS").collect_children(max_length=max_length)
    titles = g.select("Well").traverse("HAS").titles()
    for well, children in titles.items():
        joined = ", ".join(children)
        if max_length is not None and len(joined.encode()) > max_length:
            joined = joined.encode()[:max_length - 3].decode(errors="ignore") + "..."
        assert got[well] == joined
    assert set(got) == set(WELLS["title"])


def test_collect_children_filters_and_stores(g):
    chain = g.select("Well").traverse("HAS")
    got = chain.collect_children("value", where={"value": {">": 15}}, sort=("value", False), limit=1)
    assert got == {"W1": "30", "W2": "40", "W3": "60"}
    stored = chain.collect_children("title", store_as="kids", keep_selection=True)
    assert props(stored, "Well", "kids")["W2"] in ("s3, s4", "s4, s3")
    assert len(stored) == len(chain)
    assert stored.last_report()["operation"] == "update_node_properties"


def test_a_schema_node_names_the_properties_an_expression_may_use(fresh):
    fresh.add_nodes(pd.DataFrame({"id": ["Sample"], "title": ["Sample"], "value": [0]}), "SchemaNode", "id", "title")
    assert fresh.select("Sample").calculate("value + 1")["s1"] == 11
    # title passes the check (it is no stored property, so it reads as null).
    assert set(fresh.select("Sample").calculate("title").values()) == {None}
    with pytest.raises(ombrix.ArgumentError,
                       match=r"Property 'grade' does not exist on 'Sample' nodes\. Available properties: value"):
        fresh.select("Sample").calculate("sum(grade)")
    # Connection aggregation reads connection properties: no schema check.
    fresh.select("Well").traverse("HAS").calculate("sum(weight)", aggregate_connections=True)


@pytest.fixture(scope="module")
def large():
    """A level big enough for the one-pass, many-thread read (200 000 listed nodes)."""
    rng = np.random.default_rng(3)
    n, groups = 200_000, 500
    items = pd.DataFrame({"id": np.arange(n), "g": rng.integers(0, groups, n), "v": rng.uniform(-5, 5, n)})
    items["v"] = items["v"].astype(object)
    items.loc[items.index % 7 == 0, "v"] = None
    items.loc[items.index % 11 == 0, "v"] = "2.5"  # numeric text counts as a number
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"gid": np.arange(groups), "title": [f"g{i}" for i in range(groups)]}), "G", "gid",
                "title")
    g.add_nodes(items[["id", "v"]], "I", "id")
    g.add_connections(pd.DataFrame({"s": items["g"], "t": items["id"]}), "HAS", "G", "s", "I", "t")
    items["x"] = pd.to_numeric(items["v"], errors="coerce")
    items["title"] = "g" + items["g"].astype(str)
    return g.select("G").traverse("HAS"), items


@pytest.mark.parametrize("func, pandas_func", [
    ("sum", "sum"), ("mean", "mean"), ("min", "min"), ("max", "max"), ("count", "count"),
    ("std", lambda s: s.std(ddof=0)),
])
def test_large_levels_equal_pandas(large, func, pandas_func):
    chain, items = large
    want = items.groupby("title")["x"].agg(pandas_func)
    assert chain.calculate(f"{func}(v)") == pytest.approx(want.to_dict())


def test_large_level_statistics_equal_pandas(large):
    chain, items = large
    table = pd.DataFrame(chain.statistics("v")).set_index("parent_title")
    grouped = items.groupby("title")["x"]
    assert table["valid_count"].to_dict() == grouped.count().to_dict()
    assert table["sum"].to_dict() == pytest.approx(grouped.sum().to_dict())
    assert table["min"].to_dict() == pytest.approx(grouped.min().to_dict())
    assert set(table["value_type"]) == {"string"}  # an object column loads as text
