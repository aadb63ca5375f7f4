"""Timeseries on nodes: per-type configuration, per-node time index and channels,
range reads, bulk loading from DataFrames (checked against pandas), ids shared
between node types, saving, transactions.

Refusals with their exact texts, and that they leave every timeseries as it
was, are rows of bad_input_cases.py.
"""

import math

import numpy as np
import pandas as pd
import pytest

import ombrix

CONFLICT = "Transaction conflict: graph was modified since begin(). Retry the transaction."


def graph(storage=None, wells=5, fields=0):
    g = ombrix.KnowledgeGraph() if storage in (None, "columnar") else ombrix.KnowledgeGraph(storage=storage)
    g.add_nodes(pd.DataFrame({"id": list(range(1, wells + 1)), "name": [f"W{i}" for i in range(1, wells + 1)]}),
                "Well", "id", node_title_field="name")
    if fields:
        g.add_nodes(pd.DataFrame({"id": list(range(1, fields + 1)), "name": [f"F{i}" for i in range(1, fields + 1)]}),
                    "Field", "id", node_title_field="name")
    if storage == "columnar":
        g.enable_columnar()
    return g


def same_floats(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


# ---- configuration ----

@pytest.mark.parametrize("kwargs, expected", [
    (dict(resolution="month"), {"resolution": "month"}),
    (dict(resolution="day", channels=[], units={}), {"resolution": "day"}),
    (dict(resolution="year", bin_type="weekly"), {"resolution": "year", "bin_type": "weekly"}),
    (dict(resolution="month", channels=["oil", "oil", "gas"], units={"oil": "MSm3", "water": "m3"}),
     {"resolution": "month", "channels": ["oil", "oil", "gas"], "units": {"oil": "MSm3", "water": "m3"}}),
])
def test_set_timeseries_stores_the_record_as_given(kwargs, expected):
    g = graph()
    g.set_timeseries("Well", **kwargs)
    assert g.timeseries_config("Well") == expected
    assert list(g.timeseries_config("Well")) == list(expected)  # key order
    assert g.timeseries_config() == {"Well": expected}


def test_configuration_is_replaced_whole_and_absent_types_give_none():
    g = graph()
    assert g.timeseries_config() is None and g.timeseries_config("Well") is None
    g.set_timeseries("Well", resolution="month", channels=["oil"], units={"oil": "MSm3"}, bin_type="total")
    g.set_time_index(1, ["2020"])
    g.add_ts_channel(1, "gas", [1.0])
    assert g.timeseries_config("Well")["channels"] == ["oil", "gas"]
    g.set_timeseries("Well", resolution="day")
    assert g.timeseries_config("Well") == {"resolution": "day"}
    g.set_timeseries("Nowhere", resolution="year")  # a type without nodes
    assert g.timeseries_config("Nowhere") == {"resolution": "year"}
    assert g.timeseries_config("Field") is None


# ---- per-node keys ----

@pytest.mark.parametrize("keys, expected", [
    (["2020", "2020-2", "2020-02-15"], ["2020-01-01", "2020-02-01", "2020-02-15"]),
    ([" 2019-12 ", "2020-1-5"], ["2019-12-01", "2020-01-05"]),
    ([[2020], [2020, 2], [2020, 2, 15, 9]], ["2020-01-01", "2020-02-01", "2020-02-15"]),
    ([[]], ["2000-01-01"]),
    (([2020, 2, 29], (2021, 1)), ["2020-02-29", "2021-01-01"]),
    ([], []),
])
def test_set_time_index_converts_keys(keys, expected):
    g = graph()
    g.set_time_index(1, keys)
    assert g.time_index(1) == expected
    assert g.timeseries(1) == {"keys": expected, "channels": {}}


def test_a_new_index_drops_the_channels_and_empty_indexes_take_empty_channels():
    g = graph()
    g.set_time_index(1, ["2020", "2021"])
    g.add_ts_channel(1, "oil", [1, 2.5])
    assert g.timeseries(1, "oil") == {"keys": ["2020-01-01", "2021-01-01"], "values": [1.0, 2.5]}
    g.set_time_index(1, ["2022"])
    assert g.timeseries(1) == {"keys": ["2022-01-01"], "channels": {}}
    g.set_time_index(2, [])
    g.add_ts_channel(2, "oil", [])
    assert g.timeseries(2, "oil") == {"keys": [], "values": []}
    with pytest.raises(ValueError, match=r"Channel 'oil' has 1 values but time index has 0 keys"):
        g.add_ts_channel(2, "oil", [1.0])


def test_nodes_without_a_record_read_as_none_and_bad_bounds_only_matter_with_one():
    g = graph()
    assert g.time_index(3) is None
    assert g.timeseries(3, "oil", start="not a date") is None
    g.set_time_index(3, ["2020"])
    with pytest.raises(ValueError, match="Invalid year 'not a date' in date string 'not a date'"):
        g.timeseries(3, "oil", start="not a date")


def test_add_ts_channel_registers_the_name_once_only_where_a_configuration_exists():
    g = graph(fields=8)
    g.set_timeseries("Well", resolution="month", channels=["oil"])
    g.set_time_index(1, ["2020"])
    for name in ("oil", "gas", "gas"):
        g.add_ts_channel(1, name, [1.0])
    assert g.timeseries_config("Well")["channels"] == ["oil", "gas"]
    g.set_time_index(7, ["2020"])  # only a Field has id 7
    g.add_ts_channel(7, "oil", [float("nan")])
    assert g.timeseries_config("Field") is None
    assert math.isnan(g.timeseries(7, "oil")["values"][0])


# ---- range reads ----

RANGE_KEYS = ["2019-12-01", "2020-01-01", "2020-02-01", "2021-01-01"]


@pytest.mark.parametrize("start, end, expected", [
    ("2020", "2020", ["2020-01-01", "2020-02-01"]),
    ("2020-2", None, ["2020-02-01", "2021-01-01"]),
    (None, "2020-01-31", ["2019-12-01", "2020-01-01"]),
    (None, "2020-1", ["2019-12-01", "2020-01-01"]),
    ("2019-12-01", "2019-12-01", ["2019-12-01"]),
    ("2019-12-02", "2020-01-01", ["2020-01-01"]),
    (None, None, RANGE_KEYS),
    ("2022", None, []),
    ("2020-2", "2020-1", []),  # starts after the end period: empty, not an error
    ("2021-06", "2019", []),
])
def test_range_bounds_are_inclusive_periods(start, end, expected):
    g = graph()
    g.set_time_index(1, RANGE_KEYS)
    g.add_ts_channel(1, "oil", [1, 2, 3, 4])
    got = g.timeseries(1, "oil", start, end)
    assert got["keys"] == expected
    assert got["values"] == [float(RANGE_KEYS.index(k) + 1) for k in expected]
    assert g.timeseries(1, start=start, end=end)["channels"] == {"oil": got["values"]}


@pytest.mark.parametrize("keys, end, included", [
    (["2020-02-28", "2020-02-29", "2020-03-01"], "2020-2", 2),
    (["2021-02-27", "2021-02-28", "2021-03-01"], "2021-2", 2),
    (["2020-12-31", "2021-01-01"], "2020", 1),
])
def test_the_end_widens_to_the_last_day_of_its_period(keys, end, included):
    g = graph()
    g.set_time_index(1, keys)
    assert g.timeseries(1, end=end)["keys"] == keys[:included]


def test_equal_keys_of_a_bulk_load_are_all_in_or_all_out():
    g = graph()
    df = pd.DataFrame({"fk": [1, 1, 1, 1], "y": [2020, 2020, 2020, 2021], "m": [1, 2, 2, 1], "v": [1., 2., 3., 4.]})
    g.add_timeseries("Well", data=df, fk="fk", time_key=["y", "m"], channels=["v"])
    assert g.timeseries(1, "v", "2020-2", "2020-2") == {"keys": ["2020-02-01"] * 2, "values": [2.0, 3.0]}
    assert g.timeseries(1, "v", "2020-3", "2020-12")["keys"] == []


# ---- ids shared between node types ----

def test_a_shared_id_resolves_among_the_configured_types():
    g = graph(wells=6, fields=8)
    with pytest.raises(ValueError) as info:  # no type configured: both hold 5
        g.time_index(5)
    assert str(info.value) == "Node id Int64(5) is ambiguous: it exists in node types ['Field', 'Well']"
    g.set_timeseries("Well", resolution="month", channels=["oil"])
    g.set_time_index(5, ["2020-1"])
    g.add_ts_channel(5, "oil", [42.0])
    assert g.timeseries(5, "oil") == {"keys": ["2020-01-01"], "values": [42.0]}
    assert g.cypher("MATCH (w:Well {id: 5}) RETURN ts_sum(w.oil) AS s").to_list() == [{"s": 42.0}]
    g.set_time_index(7, ["2021"])  # unique to Field, which has no configuration
    assert g.time_index(7) == ["2021-01-01"]
    g.set_timeseries("Field", resolution="year")
    for call in (lambda: g.timeseries(5, "oil"), lambda: g.set_time_index(5, ["2022"]),
                 lambda: g.add_ts_channel(5, "oil", [1.0])):
        with pytest.raises(ValueError, match=r"Node id Int64\(5\) is ambiguous: it exists in node types "
                                             r"\['Field', 'Well'\]"):
            call()
    assert g.time_index(7) == ["2021-01-01"]  # a unique id still resolves
    assert g.cypher("MATCH (w:Well {id: 5}) RETURN ts_sum(w.oil) AS s").to_list() == [{"s": 42.0}]


def test_ids_are_matched_across_their_forms():
    g = graph()
    g.set_time_index(3.0, ["2020"])  # an integral float finds the integer id
    assert g.time_index(3) == ["2020-01-01"]
    with pytest.raises(KeyError, match=r"No node found with id Int64\(42\)"):
        g.time_index(42)


# ---- bulk loading, against pandas ----

def well_frame(seed=7, wells=350, rows=11_000):
    rng = np.random.default_rng(seed)
    fk = rng.integers(1, wells + 40, size=rows)  # ids above `wells` match no node
    year = rng.integers(2015, 2021, size=rows)
    month = rng.integers(1, 13, size=rows)
    gas = rng.normal(50, 10, size=rows)
    gas[rng.random(rows) < 0.1] = np.nan
    return pd.DataFrame({"wellbore": fk, "year": year, "month": month,
                         "oil": rng.normal(100, 20, size=rows), "gas": gas})


@pytest.mark.parametrize("storage", [None, "mapped", "columnar"])
def test_bulk_load_equals_the_pandas_stable_sort(storage):
    wells = 350
    g = graph(storage, wells=wells)
    df = well_frame(wells=wells)
    result = g.add_timeseries("Well", data=df, fk="wellbore", time_key=["year", "month"],
                              channels=["oil", "gas"], units={"oil": "MSm3", "gas": "BSm3"})
    matched = df[df.wellbore <= wells].copy()
    assert result == {"nodes_loaded": matched.wellbore.nunique(), "total_records": len(matched),
                      "total_rows": len(df)}
    assert list(result) == ["nodes_loaded", "total_records", "total_rows"]
    assert g.timeseries_config("Well") == {"resolution": "month", "channels": ["oil", "gas"],
                                           "units": {"oil": "MSm3", "gas": "BSm3"}}

    matched["date"] = pd.to_datetime(dict(year=matched.year, month=matched.month, day=1))
    ordered = matched.sort_values("date", kind="stable")
    per_well = {w: part for w, part in ordered.groupby("wellbore")}
    for w, part in per_well.items():
        got = g.timeseries(int(w))
        assert got["keys"] == part.date.dt.strftime("%Y-%m-%d").tolist()
        assert same_floats(got["channels"]["oil"], part.oil.tolist())
        assert same_floats(got["channels"]["gas"], part.gas.tolist())

    rng = np.random.default_rng(11)
    for _ in range(120):
        w = int(rng.choice(list(per_well)))
        y0, y1 = sorted(int(y) for y in rng.integers(2014, 2022, size=2))
        m0, m1 = (int(m) for m in rng.integers(1, 13, size=2))
        start, end = f"{y0}-{m0}", f"{y1}-{m1}"
        first = pd.Timestamp(y0, m0, 1)
        last = pd.Timestamp(y1, m1, 1) + pd.offsets.MonthEnd(0)
        part = per_well[w]
        want = part[(part.date >= first) & (part.date <= last)]
        got = g.timeseries(w, "oil", start, end)
        assert got["keys"] == want.date.dt.strftime("%Y-%m-%d").tolist()
        assert got["values"] == want.oil.tolist()


def test_a_second_load_replaces_records_whole_and_appends_the_channel_once():
    g = graph()
    first = pd.DataFrame({"fk": [1, 1, 2], "d": ["2020-1", "2020-2", "2020-1"], "oil": [1., 2., 3.]})
    g.add_timeseries("Well", data=first, fk="fk", time_key=["d"], channels=["oil"])
    second = pd.DataFrame({"fk": [1], "d": ["2021-5"], "water": [9.]})
    for _ in range(2):
        g.add_timeseries("Well", data=second, fk="fk", time_key=["d"], channels=["water"])
    assert g.timeseries(1) == {"keys": ["2021-05-01"], "channels": {"water": [9.0]}}
    assert g.timeseries(2) == {"keys": ["2020-01-01"], "channels": {"oil": [3.0]}}
    assert g.timeseries_config("Well")["channels"] == ["oil", "water"]


@pytest.mark.parametrize("frame, time_key, expected", [
    # one text column, out of order
    ({"fk": [1, 1], "t": ["2020-03", "2020-01"], "v": [1., 2.]}, ["t"],
     {1: (["2020-01-01", "2020-03-01"], [2., 1.])}),
    # full dates in one column still record "month"
    ({"fk": [1, 1], "t": ["2020-03-05", "2020-03-04"], "v": [1., 2.]}, ["t"],
     {1: (["2020-03-04", "2020-03-05"], [2., 1.])}),
    # three integer columns: year, month, day
    ({"fk": [2, 2], "y": [2020, 2020], "m": [2, 2], "d": [29, 1], "v": [1., 2.]}, ["y", "m", "d"],
     {2: (["2020-02-01", "2020-02-29"], [2., 1.])}),
    # equal dates keep frame order
    ({"fk": [1, 1, 1], "y": [2020, 2019, 2020], "m": [1, 5, 1], "v": [1., 2., 3.]}, ["y", "m"],
     {1: (["2019-05-01", "2020-01-01", "2020-01-01"], [2., 1., 3.])}),
    # "+2" is no text id, so it is looked up as the integer 2
    ({"fk": ["+2", "+2"], "y": [2021, 2020], "v": [1., 2.]}, ["y"], {2: (["2020-01-01", "2021-01-01"], [2., 1.])}),
    # 5, "5" and "+5" reach one node: one record of the union, frame order among equal dates
    ({"fk": [5, "+5", "5", 5], "y": [2021, 2020, 2020, 2019], "v": [1., 2., 3., 4.]}, ["y"],
     {5: (["2019-01-01", "2020-01-01", "2020-01-01", "2021-01-01"], [4., 2., 3., 1.])}),
])
def test_bulk_load_shapes(frame, time_key, expected):
    g = graph()
    df = pd.DataFrame(frame)
    result = g.add_timeseries("Well", data=df, fk="fk", time_key=time_key, channels=["v"])
    assert result == {"nodes_loaded": len(expected), "total_records": len(df), "total_rows": len(df)}
    for node, (keys, values) in expected.items():
        assert g.timeseries(node, "v") == {"keys": keys, "values": values}
    assert g.timeseries_config("Well")["resolution"] == ("day" if len(time_key) == 3 else "month")


@pytest.mark.parametrize("configured, argument, recorded", [
    (None, None, "month"),
    ("year", None, "year"),
    ("year", "day", "day"),
    (None, "year", "year"),
])
def test_resolution_comes_from_the_argument_then_the_configuration(configured, argument, recorded):
    g = graph()
    if configured:
        g.set_timeseries("Well", resolution=configured, channels=["old"], units={"old": "t"}, bin_type="mean")
    df = pd.DataFrame({"fk": [1], "y": [2020], "m": [4], "prfOil": [1.0]})
    g.add_timeseries("Well", data=df, fk="fk", time_key=["y", "m"], channels={"oil": "prfOil"},
                     resolution=argument, units={"oil": "MSm3"})
    config = g.timeseries_config("Well")
    assert config["resolution"] == recorded
    assert config["channels"] == (["old", "oil"] if configured else ["oil"])
    assert config["units"] == ({"old": "t", "oil": "MSm3"} if configured else {"oil": "MSm3"})
    assert config.get("bin_type") == ("mean" if configured else None)
    assert g.timeseries(1) == {"keys": ["2020-04-01"], "channels": {"oil": [1.0]}}


def test_a_type_without_nodes_only_writes_the_configuration():
    g = graph()
    df = pd.DataFrame({"fk": [1, 2], "y": [2020, 2021], "v": [1.0, 2.0]})
    assert g.add_timeseries("Field", data=df, fk="fk", time_key=["y"], channels=["v"]) == {
        "nodes_loaded": 0, "total_records": 0, "total_rows": 2}
    assert g.timeseries_config("Field") == {"resolution": "month", "channels": ["v"]}
    assert g.time_index(1) is None


# ---- saving, transactions, shared graphs ----

def test_save_and_load_keep_every_configuration_and_series(tmp_path):
    g = graph()
    g.set_timeseries("Well", resolution="month", channels=["oil"], units={"oil": "MSm3"}, bin_type="total")
    g.set_timeseries("Field", resolution="year")
    df = well_frame(wells=5, rows=200)
    g.add_timeseries("Well", data=df, fk="wellbore", time_key=["year", "month"], channels=["oil", "gas"])
    path = str(tmp_path / "ts.obq")
    g.save(path)
    h = ombrix.load(path)
    assert h.timeseries_config() == g.timeseries_config()
    loaded = [w for w in range(1, 6) if g.timeseries(w) is not None]
    assert len(loaded) >= 3
    for w in loaded:
        a, b = g.timeseries(w), h.timeseries(w)
        assert a["keys"] == b["keys"]
        assert all(same_floats(a["channels"][c], b["channels"][c]) for c in ("oil", "gas"))


@pytest.mark.parametrize("write", [
    lambda g: g.set_timeseries("Well", resolution="day"),
    lambda g: g.set_time_index(1, ["2020"]),
    lambda g: g.add_ts_channel(2, "oil", [1.0]),
    lambda g: g.add_timeseries("Well", data=pd.DataFrame({"fk": [1], "y": [2020], "v": [1.0]}), fk="fk",
                               time_key=["y"], channels=["v"]),
])
def test_every_writer_makes_an_open_transaction_conflict(write):
    g = graph()
    g.set_time_index(2, ["2019"])
    tx = g.begin()
    tx.cypher("CREATE (:Well {id: 99})")
    write(g)
    with pytest.raises(ombrix.ArgumentError) as info:
        tx.commit()
    assert str(info.value).endswith(CONFLICT)


def test_a_write_leaves_objects_sharing_the_graph_alone():
    g = graph()
    g.set_time_index(1, ["2020"])
    other = g.select("Well")
    g.set_time_index(1, ["2021"])
    g.set_timeseries("Well", resolution="year")
    assert other.time_index(1) == ["2020-01-01"]
    assert other.timeseries_config() is None
