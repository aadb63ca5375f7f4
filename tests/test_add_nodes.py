"""KnowledgeGraph.add_nodes: conflict modes, column roles, embeddings,
timeseries, the result dictionary and its warnings."""

import warnings

import pandas as pd
import pytest

import ombrix

t = pytest.importorskip("_ombrix_testing")

STORAGES = [None, "mapped"]


@pytest.fixture(params=STORAGES, ids=["memory", "mapped"])
def graph(request):
    return t.nodes_new_graph(request.param)


@pytest.fixture(params=STORAGES, ids=["memory", "mapped"])
def public_graph(request):
    # The public class, for the exception classes of the public module.
    return ombrix.KnowledgeGraph(storage=request.param)


def nodes(g, node_type="P"):
    """{id: (title, properties)} of a type; fails on a repeated id."""
    out = {}
    for node_id, title, props in t.nodes_of_type(g, node_type):
        assert node_id not in out, f"two nodes with id {node_id!r}"
        out[node_id] = (title, props)
    return out


def quiet_add(g, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return g.add_nodes(*args, **kwargs)


# ---- conflict modes ----------------------------------------------------------

FIRST = pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "score": [10, 20], "extra": ["x", "y"]})
# Row 1 hits node 2 of the first load; rows 2 and 3 repeat the new id 3, and
# row 3 has an empty title cell.
SECOND = pd.DataFrame({"id": [2, 3, 3], "name": ["B", "c", None], "score": [21, 30, 31]})

MODE_CASES = [
    # mode, expected nodes after both loads, (created, updated) of the second load
    ("update", {1: ("a", {"score": 10, "extra": "x"}), 2: ("B", {"score": 21, "extra": "y"}),
                3: (None, {"score": 31})}, (1, 2)),
    ("sum", {1: ("a", {"score": 10, "extra": "x"}), 2: ("B", {"score": 21, "extra": "y"}),
             3: (None, {"score": 31})}, (1, 2)),
    ("replace", {1: ("a", {"score": 10, "extra": "x"}), 2: ("B", {"score": 21}),
                 3: (None, {"score": 31})}, (1, 2)),
    ("skip", {1: ("a", {"score": 10, "extra": "x"}), 2: ("b", {"score": 20, "extra": "y"}),
              3: ("c", {"score": 30})}, (1, 0)),
    ("preserve", {1: ("a", {"score": 10, "extra": "x"}), 2: ("b", {"score": 20, "extra": "y"}),
                  3: ("c", {"score": 30})}, (1, 2)),
]


@pytest.mark.parametrize("columnar", [False, True], ids=["rows", "columnar"])
@pytest.mark.parametrize("mode,expected,counts", MODE_CASES, ids=[c[0] for c in MODE_CASES])
def test_conflict_modes_with_duplicate_rows(graph, mode, expected, counts, columnar):
    graph.add_nodes(FIRST, "P", "id", "name")
    if columnar:
        # Existing nodes then keep title and properties in the type's column store.
        graph.enable_columnar()
    r = graph.add_nodes(SECOND, "P", "id", "name", conflict_handling=mode)
    assert (r["nodes_created"], r["nodes_updated"], r["nodes_skipped"]) == (*counts, 0)
    assert nodes(graph) == expected
    assert graph.shape[0] == 3


@pytest.mark.parametrize("mode,expected", [
    ("update", {"title": 7, "a": 2, "b": 1}),
    ("replace", {"title": 7, "a": 2}),
    ("skip", {"title": 7, "a": 1, "b": 1}),
    ("preserve", {"title": 7, "a": 1, "b": 1}),
])
def test_repeated_new_id_within_one_load(graph, mode, expected):
    # Without a title column the id is the title and a later row leaves it.
    df = pd.DataFrame({"id": [7, 7], "a": [1.0, 2.0], "b": [1.0, None]})
    r = graph.add_nodes(df, "P", "id", conflict_handling=mode)
    assert r["nodes_created"] == 1
    ((title, props),) = nodes(graph).values()
    assert {"title": title, **props} == expected


def test_repeated_id_across_a_batch_boundary_reaches_one_node(graph):
    # 2500 rows run in three executions; the last row repeats the first id
    # after that node was already written.
    ids = list(range(2499)) + [0]
    df = pd.DataFrame({"id": ids, "v": list(range(2500))})
    r = graph.add_nodes(df, "P", "id")
    assert (r["nodes_created"], r["nodes_updated"]) == (2499, 1)
    assert nodes(graph)[0][1] == {"v": 2499}


def test_copy_taken_before_a_load_is_unchanged(graph):
    graph.add_nodes(FIRST, "P", "id", "name")
    before = graph.copy()
    graph.add_nodes(SECOND, "P", "id", "name", conflict_handling="replace")
    assert nodes(before) == {1: ("a", {"score": 10, "extra": "x"}), 2: ("b", {"score": 20, "extra": "y"})}
    assert nodes(graph)[2] == ("B", {"score": 21})


# ---- result, warnings and history ------------------------------------------------

def test_result_dict_and_stored_report(graph):
    r = graph.add_nodes(FIRST, "P", "id", "name")
    assert list(r) == ["operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped",
                       "processing_time_ms", "has_errors"]
    assert (r["operation"], r["nodes_created"], r["has_errors"]) == ("add_nodes", 2, False)
    assert graph.last_report()["nodes_created"] == 2


def test_skipped_rows_warn_and_report():
    g = t.nodes_new_graph()
    df = pd.DataFrame({"id": [1, None, 3, None, 5]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = g.add_nodes(df, "P", "id")
    detail = ("Skipped 2 rows: could not parse ID field 'id'. If IDs are strings, pass "
              "column_types={'id'\n: 'string'}")
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, "add_nodes: 2 of 5 rows skipped. " + detail)]
    assert (r["nodes_created"], r["nodes_skipped"], r["has_errors"], r["errors"]) == (3, 2, True, [detail])


def test_warning_turned_into_error_propagates_after_the_load():
    g = t.nodes_new_graph()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^add_nodes: 1 of 2 rows skipped\."):
            g.add_nodes(pd.DataFrame({"id": [1, None]}), "P", "id")
    assert list(nodes(g)) == [1]
    assert g.operation_index() == 1


def test_type_mismatch_is_reported_not_refused():
    g = t.nodes_new_graph()
    g.add_nodes(pd.DataFrame({"id": [1], "score": [1]}), "P", "id")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = g.add_nodes(pd.DataFrame({"id": [2], "score": ["high"]}), "P", "id")
    assert r["errors"] == ["Type mismatch for property 'score': existing schema has 'Int64', "
                           "but data has 'String'"]
    assert str(caught[0].message).startswith("add_nodes: completed with errors.")
    assert nodes(g)[2][1] == {"score": "high"}


def test_twelve_calls_keep_ten_reports():
    g = t.nodes_new_graph()
    for i in range(12):
        g.add_nodes(pd.DataFrame({"id": [i]}), "P", "id")
    history = g.report_history()
    assert len(history) == 10 and g.operation_index() == 12
    assert all(h["nodes_created"] == 1 for h in history)


# ---- failures that change nothing ------------------------------------------------

@pytest.mark.parametrize("kwargs,exc,message", [
    ({"conflict_handling": "Update"}, ombrix.ArgumentError,
     "Invalid argument: Unknown conflict handling mode: 'Update'. Valid options: 'update' (default), "
     "'replace', 'skip', 'preserve', 'sum'"),
    ({"unique_id_field": "key", "columns": None}, ombrix.ArgumentError,
     "Invalid argument: Column 'key' not found in DataFrame. Available columns: [id, name]"),
    ({"node_type": ""}, ombrix.ArgumentError, "Invalid argument: Node type cannot be empty"),
    ({"node_title_field": "label"}, ombrix.ArgumentError, "Invalid argument: Column 'label' not found"),
    ({"columns": ("id",)}, TypeError, "argument 'columns': 'tuple' object is not an instance of 'list'"),
    ({"columns": ["name", "zz"]}, ombrix.ArgumentError,
     "Invalid argument: Column 'zz' named in columns is not in the data"),
    ({"conflict_handling": 1}, TypeError,
     "argument 'conflict_handling': 'int' object is not an instance of 'str'"),
    ({"column_types": {"a": "location.lat"}}, ValueError,
     "Incomplete location: both 'location.lat' and 'location.lon' must be specified."),
    ({"column_types": {"b": "location.LON"}}, ValueError,
     "Incomplete location: both 'location.lat' and 'location.lon' must be specified."),
    ({"column_types": {"a": "point.Home.lat"}}, ValueError,
     "Incomplete point 'home': both 'point.home.lat' and 'point.home.lon' must be specified."),
    ({"column_types": {"a": "point.home"}}, ValueError,
     "Invalid spatial type 'point.home' for column 'a'. Expected 'point.<name>.lat' or 'point.<name>.lon'."),
    ({"column_types": {"a": "point.A.b.lat"}}, ValueError,
     "Invalid spatial type 'point.A.b.lat' for column 'a'. Expected 'point.<name>.lat' or 'point.<name>.lon'."),
    ({"column_types": {"a": "validFrom"}}, ValueError,
     "Incomplete temporal config: both 'validFrom' and 'validTo' column types must be specified."),
    ({"column_types": {"a": 3}}, TypeError, "argument 'column_types': 'int' object is not an instance of 'str'"),
])
def test_refused_calls_change_nothing(public_graph, kwargs, exc, message):
    graph = public_graph
    df = pd.DataFrame({"id": [1, 2], "name": ["a", "b"]})
    args = {"data": df, "node_type": "P", "unique_id_field": "id", **kwargs}
    with pytest.raises(exc) as info:
        graph.add_nodes(**args)
    assert str(info.value) == message
    assert graph.shape == (0, 0) and graph.operation_index() == 0


def test_read_only_graph_refuses(public_graph):
    graph = public_graph
    graph.read_only(True)
    with pytest.raises(ombrix.ArgumentError, match="add_nodes: the graph is in read-only mode"):
        graph.add_nodes(FIRST, "P", "id")
    graph.read_only(False)
    assert graph.shape == (0, 0) and graph.operation_index() == 0


@pytest.mark.parametrize("data", [{"id": [1]}, [{"id": 1}], None, pd.Series([1], name="id")],
                         ids=["dict", "list", "None", "Series"])
def test_plain_objects_are_no_frames(graph, data):
    with pytest.raises(TypeError, match="^argument 'data': '[A-Za-z]+' object is not an instance of 'DataFrame'$"):
        graph.add_nodes(data, "P", "id")
    assert graph.shape == (0, 0)


# ---- roles, embeddings, indexes ------------------------------------------------

def test_spatial_and_temporal_roles(graph):
    df = pd.DataFrame({"id": [1], "lat": ["52.5"], "lon": [13], "hlat": [1.5], "hlon": [2.5],
                       "outline": ["POLYGON((0 0,1 0,1 1,0 0))"], "from": ["2020-01-01"],
                       "to": ["2020-12-31"]})
    graph.add_nodes(df, "P", "id", column_types={
        "lat": "Location.Lat", "lon": "LOCATION.LON", "hlat": "point.Home.lat", "hlon": "point.home.lon",
        "outline": "shape.outline", "from": "validFrom", "to": "VALIDTO"})
    cfg = t.nodes_configs(graph, "P")
    assert cfg["spatial"] == {"location": ("lat", "lon"), "geometry": None,
                              "points": {"home": ("hlat", "hlon")}, "shapes": {"outline": "outline"}}
    assert cfg["temporal"] == ("from", "to")
    _, props = nodes(graph)[1]
    assert props["lat"] == 52.5 and props["lon"] == 13.0
    assert props["from"] == "2020-01-01"


def test_embedding_columns(graph):
    df = pd.DataFrame({"id": [1, 2, 3], "vec": [[1, 2, 3], [4, 5, 6, 7], [7, 8, 9]],
                       "text_emb": [[0.5], [0.25], [1]], "n": [1, 2, 3]})
    graph.add_nodes(df, "P", "id", column_types={"vec": "Embedding", "text_emb": "embedding"})
    # Vectors of another length than the first row's are passed over.
    assert t.nodes_embedding(graph, "P", "vec_emb") == {1: [1.0, 2.0, 3.0], 3: [7.0, 8.0, 9.0]}
    assert t.nodes_embedding(graph, "P", "text_emb") == {1: [0.5], 2: [0.25], 3: [1.0]}
    assert nodes(graph)[2][1] == {"n": 2}
    # Ids without a node store nothing, and an empty store leaves the old one.
    graph.add_nodes(pd.DataFrame({"id": [9], "vec": [[0, 0]]}), "Q", "id", columns=["vec"],
                    column_types={"vec": "embedding"})
    graph.add_nodes(pd.DataFrame({"id": [1], "vec": [[]]}), "P", "id", column_types={"vec": "embedding"})
    assert t.nodes_embedding(graph, "P", "vec_emb") == {1: [1.0, 2.0, 3.0], 3: [7.0, 8.0, 9.0]}


def test_index_finds_nodes_loaded_later(graph):
    graph.add_nodes(pd.DataFrame({"id": [1, 2], "city": ["Oslo", "Rome"]}), "P", "id")
    graph.create_index("P", "city")
    graph.add_nodes(pd.DataFrame({"id": [3, 2], "city": ["Oslo", "Oslo"]}), "P", "id")
    assert t.nodes_index_lookup(graph, "P", "city", "Oslo") == [1, 2, 3]
    assert t.nodes_index_lookup(graph, "P", "city", "Rome") == []


# ---- timeseries ------------------------------------------------------------------

def test_timeseries_rows_become_sorted_series(graph):
    df = pd.DataFrame({"id": [7, 7, 7, 8], "name": ["a", "x", "y", "b"],
                       "ym": ["2020-3", "2020-1", "2020-1", "2021"], "v": [3.0, 1.0, 2.0, 9.0]})
    r = graph.add_nodes(df, "P", "id", "name", timeseries={"time": "ym", "channels": ["v"], "units": {"v": "kg"}})
    assert r["nodes_created"] == 2
    assert nodes(graph) == {7: ("a", {}), 8: ("b", {})}
    series = t.nodes_timeseries(graph, "P")
    # Equal dates keep their input order.
    assert series[7] == (["2020-01-01"] * 2 + ["2020-03-01"], {"v": [1.0, 2.0, 3.0]})
    assert series[8] == (["2021-01-01"], {"v": [9.0]})
    assert t.nodes_configs(graph, "P")["timeseries"] == {"resolution": "month", "channels": ["v"],
                                                          "units": {"v": "kg"}}
    # A later load appends new channels and writes units over the old ones.
    df2 = pd.DataFrame({"id": [8], "y": [2022], "w": [1.0], "v": [2.0]})
    graph.add_nodes(df2, "P", "id", timeseries={"time": {"year": "y"}, "channels": ["w", "v"],
                                                 "units": {"v": "g"}})
    assert t.nodes_configs(graph, "P")["timeseries"] == {"resolution": "year", "channels": ["v", "w"],
                                                          "units": {"v": "g"}}


@pytest.mark.parametrize("time,resolution", [
    ({"year": "y"}, "year"), ({"year": "y", "month": "m"}, "month"),
    ({"year": "y", "month": "m", "day": "d"}, "day"),
])
def test_timeseries_component_resolution(time, resolution):
    g = t.nodes_new_graph()
    df = pd.DataFrame({"id": ["k"], "y": [2020], "m": [2], "d": [29], "v": [1]})
    g.add_nodes(df, "P", "id", timeseries={"time": time, "channels": ["v"]})
    assert t.nodes_configs(g, "P")["timeseries"]["resolution"] == resolution
    assert list(nodes(g)) == ["k"]


@pytest.mark.parametrize("spec,message", [
    ({"channels": ["v"]},
     "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)"),
    ({"time": 3, "channels": ["v"]},
     "timeseries 'time' must be a column name (str) or dict of {year/month/day/hour/minute: col_name}"),
    ({"time": {"month": "m"}, "channels": ["v"]},
     "timeseries time dict has 'month' but is missing a higher-level component"),
    ({"time": {"year": "y", "day": "d"}, "channels": ["v"]},
     "timeseries time dict has 'day' but is missing a higher-level component"),
    ({"time": {}, "channels": ["v"]}, "timeseries time dict must contain at least 'year'"),
    ({"time": "y"}, "timeseries dict requires a 'channels' key (list of column names)"),
    ({"time": "y", "channels": []}, "timeseries 'channels' must not be empty"),
    ({"time": "y", "channels": ["v"], "resolution": "week"},
     "Unknown timeseries resolution 'week'. Expected: year, month, or day"),
])
def test_timeseries_spec_errors_change_nothing(spec, message):
    g = t.nodes_new_graph()
    df = pd.DataFrame({"id": [1], "y": [2020], "m": [1], "d": [1], "v": [1.0]})
    with pytest.raises(ValueError) as info:
        g.add_nodes(df, "P", "id", timeseries=spec)
    assert str(info.value) == message
    assert g.shape == (0, 0)


def test_bad_timeseries_date_keeps_nodes_but_records_no_report():
    g = ombrix.KnowledgeGraph()
    df = pd.DataFrame({"id": [1], "ym": ["2020-13"], "v": [1.0]})
    with pytest.raises(ombrix.ArgumentError) as info:
        g.add_nodes(df, "P", "id", timeseries={"time": "ym", "channels": ["v"]})
    assert str(info.value).startswith("Invalid argument: Invalid ")
    assert g.shape == (1, 0) and g.operation_index() == 0


def test_timeseries_without_matching_nodes_warns():
    g = t.nodes_new_graph()
    df = pd.DataFrame({"id": [float("nan")] * 2, "y": [2020, 2021], "v": [1.0, 2.0]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_nodes(df, "P", "id", timeseries={"time": {"year": "y"}, "channels": ["v"]})
    texts = [str(w.message) for w in caught]
    assert "add_nodes: timeseries data found for 1 groups but no matching nodes were created" in texts
    assert t.nodes_configs(g, "P")["timeseries"]["resolution"] == "year"


# ---- a type's first load built at once against the row-by-row batch ----
# A first load of a type in the memory form whose integer ids are all new
# and distinct is built on several threads, into the type's column store; a
# graph that already holds one node of the type appends to that store, and
# one whose node was moved into a record (disable_columnar) takes the
# row-by-row batch of records. Apart from that extra node all must end
# alike: the same nodes in the same order, titles, properties, and the same
# report.

def _fresh_frame(n, *, null_ids=False, null_cells=False, titled=True, float_ids=False):
    import numpy as np
    rng = np.random.default_rng(n)
    ids = rng.permutation(n).astype(np.int64) * 7 + 3
    frame = pd.DataFrame({"id": ids, "name": [f"n{i}" for i in range(n)], "age": rng.integers(0, 90, n),
                          "score": rng.random(n), "city": [f"c{i % 9}" for i in range(n)]})
    if null_cells:
        frame.loc[frame.index[::5], "score"] = np.nan
        frame["city"] = frame["city"].astype(object)
        frame.loc[frame.index[::3], "city"] = None
    if null_ids or float_ids:
        frame["id"] = frame["id"].astype(float)
    if null_ids:
        frame.loc[frame.index[::13], "id"] = np.nan
    if not titled:
        frame = frame.drop(columns=["name"])
    return frame


FRESH_CASES = [
    ("small", dict(n=30)),
    ("large", dict(n=40000)),
    ("null cells", dict(n=40000, null_cells=True)),
    ("null ids", dict(n=30000, null_ids=True)),
    ("float ids, no title", dict(n=20000, float_ids=True, titled=False)),
]


@pytest.mark.parametrize("name,frame_args", FRESH_CASES, ids=[c[0] for c in FRESH_CASES])
@pytest.mark.parametrize("conflict", [None, "skip", "replace"])
def test_first_load_at_once_matches_row_by_row(name, frame_args, conflict):
    frame = _fresh_frame(**frame_args)
    title = "name" if "name" in frame.columns else None
    outcomes = []
    for held, records in ((None, False), (10 ** 9, False), (10 ** 9, True)):
        g = t.nodes_new_graph(None)
        if held is not None:
            first = frame.iloc[:1].copy()
            first["id"] = held
            g.add_nodes(first, "P", "id", node_title_field=title)
            if records:
                g.disable_columnar()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            report = g.add_nodes(frame, "P", "id", node_title_field=title, conflict_handling=conflict)
        order = [r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id") if r["id"] != held]
        got = nodes(g)
        got.pop(held, None)
        outcomes.append(({k: v for k, v in report.items() if k not in ("timestamp", "processing_time_ms")},
                         order, got))
    assert outcomes[0] == outcomes[1] == outcomes[2]
    assert outcomes[0][0]["nodes_created"] == len(outcomes[0][2]) > 0


# ---- a type loaded in several calls ---------------------------------------------

LOADS = [
    # (ids of each call): later calls with new ids, with ids of earlier calls,
    # with both, with an id twice, and with ids that only equal as numbers.
    [[1, 2, 3], [4, 5], [6]],
    [[1, 2, 3], [3, 4], [1, 2, 5]],
    [[1, 2], [3, 3, 4], [4, 2]],
    [[1.0, 2.0], [2, 3], [3.0, 1]],
]


@pytest.mark.parametrize("loads", LOADS)
def test_loads_in_several_calls_equal_one_load(public_graph, loads):
    # Each call finds the nodes of the calls before it (and of its own
    # earlier rows), so the type ends as one load of all rows would leave it.
    one = ombrix.KnowledgeGraph()
    rows = [(i, f"v{c}_{k}") for c, ids in enumerate(loads) for k, i in enumerate(ids)]
    quiet_add(one, pd.DataFrame({"id": [i for i, _ in rows], "v": [v for _, v in rows]}), "P", "id")
    for c, ids in enumerate(loads):
        quiet_add(public_graph, pd.DataFrame({"id": ids, "v": [f"v{c}_{k}" for k in range(len(ids))]}), "P", "id")
    q = "MATCH (n:P) RETURN n.id AS id, n.v AS v ORDER BY v"
    want = [(float(r["id"]), r["v"]) for r in one.cypher(q).to_list()]
    assert [(float(r["id"]), r["v"]) for r in public_graph.cypher(q).to_list()] == want
    for i, v in want:
        assert public_graph.cypher("MATCH (n:P) WHERE n.id = $i RETURN n.v AS v", params={"i": i}).to_list() == [
            {"v": v}]


# ---- many chunks with repeated ids against one load -------------------------------
# A type streamed in many calls keeps its id index across them: chunks whose
# ids are all new take the bulk path, the others the row-by-row batch (with
# executions inside the chunk once it holds 1000 rows or more). Whatever the
# mix, the type must end as one load of all rows leaves it.

def _chunks():
    import numpy as np
    rng = np.random.default_rng(48)
    ids = [np.arange(0, 1500), np.arange(1500, 2700),   # all new: bulk path
           rng.integers(0, 4000, 2500),                   # repeats inside and across, crosses a batch
           rng.integers(0, 2700, 7), rng.integers(2600, 2800, 40),
           np.arange(4000, 5200),                         # all new again, after row-path chunks
           rng.integers(0, 5200, 1800), np.array([5200, 5200, 3, 5200])]
    out, row = [], 0
    for chunk in ids:
        n = len(chunk)
        w = [None if (row + k) % 4 == 0 else float(row + k) for k in range(n)]
        out.append(pd.DataFrame({"id": chunk.astype("int64"), "name": [f"t{row + k}" for k in range(n)],
                                 "v": [f"r{row + k}" for k in range(n)], "w": w}))
        row += n
    return out


@pytest.mark.parametrize("mode", [None, "skip", "replace", "preserve"])
def test_many_chunks_with_repeated_ids_equal_one_load(graph, mode):
    chunks = _chunks()
    one = t.nodes_new_graph(None)
    whole = quiet_add(one, pd.concat(chunks, ignore_index=True), "P", "id", node_title_field="name",
                      conflict_handling=mode)
    created = updated = 0
    for chunk in chunks:
        r = quiet_add(graph, chunk, "P", "id", node_title_field="name", conflict_handling=mode)
        created, updated = created + r["nodes_created"], updated + r["nodes_updated"]
    assert (created, updated) == (whole["nodes_created"], whole["nodes_updated"])
    assert [i for i, _, _ in t.nodes_of_type(graph, "P")] == [i for i, _, _ in t.nodes_of_type(one, "P")]
    assert nodes(graph) == nodes(one)
    for i in (0, 1499, 2699, 4000, 5200):
        assert graph.cypher("MATCH (n:P) WHERE n.id = $i RETURN n.v AS v", params={"i": i}).to_list() == \
            one.cypher("MATCH (n:P) WHERE n.id = $i RETURN n.v AS v", params={"i": i}).to_list()


def test_later_loads_see_nodes_that_other_writes_added_or_removed(graph):
    # The kept id index follows CREATE and DELETE between loads, for node
    # loads and for the endpoint look-ups of connection loads.
    def conns(rows):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return graph.add_connections(pd.DataFrame(rows, columns=["s", "d"]), "E", "P", "s", "P", "d")

    quiet_add(graph, pd.DataFrame({"id": [1, 2, 3], "v": ["a", "b", "c"]}), "P", "id")
    assert conns([(1, 2)])["stubs_vivified"] == 0
    quiet_add(graph, pd.DataFrame({"id": [4, 5], "v": ["d", "e"]}), "P", "id")
    assert conns([(3, 4)])["stubs_vivified"] == 0
    graph.cypher("MATCH (n:P) WHERE n.id = 2 DETACH DELETE n")
    graph.cypher("CREATE (:P {id: 9, v: 'z'})")
    assert conns([(1, 2), (9, 5)])["stubs_vivified"] == 1
    r = quiet_add(graph, pd.DataFrame({"id": [9, 3, 2, 6], "v": ["Z", "C", "B", "f"]}), "P", "id")
    assert (r["nodes_created"], r["nodes_updated"]) == (1, 3)
    got = nodes(graph)
    assert sorted(got) == [1, 2, 3, 4, 5, 6, 9]
    assert {i: p["v"] for i, (_, p) in got.items() if "v" in p} == {1: "a", 2: "B", 3: "C", 4: "d", 5: "e",
                                                                   6: "f", 9: "Z"}
    assert "_provisional" not in got[2][1]
    assert sorted(graph.cypher("MATCH (a:P)-[:E]->(b:P) RETURN a.id AS a, b.id AS b").to_list(),
                  key=lambda r: (r["a"], r["b"])) == [{"a": 1, "b": 2}, {"a": 3, "b": 4}, {"a": 9, "b": 5}]


# ---- ids of the whole signed 64-bit range ------------------------------------------

ID_CASES = [-1, 0, 4294967295, 4294967296, -(2 ** 63), 2 ** 63 - 1, 1 << 40]


def test_every_signed_64_bit_id_loads_and_is_found(public_graph):
    g = public_graph
    report = g.add_nodes(pd.DataFrame({"id": ID_CASES, "v": range(len(ID_CASES))}), "P", "id")
    assert report["nodes_created"] == len(ID_CASES) and "errors" not in report
    for i, node_id in enumerate(ID_CASES):
        assert g.node("P", node_id)["v"] == i, node_id
    # An update load reaches the same nodes rather than making new ones.
    g.add_nodes(pd.DataFrame({"id": ID_CASES, "v": [7] * len(ID_CASES)}), "P", "id")
    assert g.shape[0] == len(ID_CASES)
    got = g.cypher("MATCH (n:P) RETURN n.id AS id, n.v AS v ORDER BY id").to_list()
    assert got == [{"id": i, "v": 7} for i in sorted(ID_CASES)]


def test_ids_asked_for_as_32_bit_name_the_range_not_strings(public_graph):
    frame = pd.DataFrame({"id": [1, -1]})
    with pytest.raises(ValueError, match=r"^Column 'id' holds ids outside 0\.\.4294967295, the range of the 32-bit"):
        public_graph.add_nodes(frame, "P", "id", column_types={"id": "uniqueid"})
    assert public_graph.shape == (0, 0)
    public_graph.add_nodes(frame, "P", "id", column_types={"id": "int"})
    assert public_graph.node("P", -1) is not None


def test_ids_made_by_cypher_outside_32_bits_meet_loaded_ones(public_graph):
    g = public_graph
    g.cypher("CREATE (:P {id: -1, title: 'made'})")
    g.add_nodes(pd.DataFrame({"id": [-1], "v": [3]}), "P", "id")
    assert g.cypher("MATCH (n:P) RETURN n.id AS id, n.title AS t, n.v AS v").to_list() == [
        {"id": -1, "t": "made", "v": 3}]


# ---- node() after a load changed the title -------------------------------------------

@pytest.mark.parametrize("mode", [None, "update", "sum", "replace"])
def test_node_lookup_shows_the_title_a_load_gave(public_graph, mode):
    g = public_graph
    g.cypher("CREATE (n:B {id: 'b1', title: 'old', k: 1})")
    kw = {} if mode is None else {"conflict_handling": mode}
    g.add_nodes(pd.DataFrame({"id": ["b1"], "title": ["new"]}), "B", "id", node_title_field="title", **kw)
    assert g.node("B", "b1")["title"] == "new"
    assert g.cypher("MATCH (n:B) RETURN n.title AS t").to_list() == [{"t": "new"}]
    assert g.select("B").to_df()["title"].tolist() == ["new"]


# ---- values stored as text -----------------------------------------------------------

@pytest.mark.parametrize("values,count", [
    ([1, "a", None], 1),                      # kinds mixed
    ([2 ** 70, 1], 2),                        # beyond 64 bits (the column is objects)
    ([__import__("decimal").Decimal("1.5"), "x"], 1),
    ([{1, 2}, "x"], 1),
    ([{"a": {"b": 1}}, "x"], 1),
    ([["a"], "b", None], 1),                  # lists mixed with texts
    ([[__import__("datetime").date(2020, 1, 1)], ["x"]], 2),  # an item no list value holds
])
def test_values_stored_as_text_warn_naming_the_column(public_graph, values, count):
    frame = pd.DataFrame({"id": range(len(values)), "mixed": pd.Series(values, dtype=object)})
    with pytest.warns(UserWarning, match=f"^column 'mixed': {count} value\\(s\\) that are not str were stored as text"):
        public_graph.add_nodes(frame, "P", "id")
    assert public_graph.shape[0] == len(values)


def test_text_columns_and_declared_kinds_load_without_a_word(public_graph):
    frame = pd.DataFrame({"id": [1, 2], "s": ["a", None], "m": pd.Series([1, "a"], dtype=object)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        public_graph.add_nodes(frame, "P", "id", column_types={"m": "string"})


# ---- columns of Python lists ---------------------------------------------------------

LIST_CELLS = [["a", "b"], [1, 2.5, None, True, 2 ** 53 + 1], None, [], ("x", ["n", 2])]
LIST_FORMS = [(st, reload) for st in ["memory", "mapped", "disk"] for reload in [False, True]]


def _list_graph(storage, tmp_path, build):
    kw = {"storage": "disk", "path": str(tmp_path / "g")} if storage == "disk" else \
        {"storage": "mapped" if storage == "mapped" else None}
    g = ombrix.KnowledgeGraph(**kw)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a list column is no text: no warning
        build(g)
    return g


def _reload(g, tmp_path):
    g.save(str(tmp_path / "g.obq"))
    return ombrix.load(str(tmp_path / "g.obq"))


def _as_list(v):
    return None if v is None else [_as_list(x) if isinstance(x, (list, tuple)) else x for x in v]


@pytest.mark.parametrize("storage,reload", LIST_FORMS, ids=[f"{s}{'-reloaded' if r else ''}" for s, r in LIST_FORMS])
def test_list_column_is_stored_as_lists(storage, reload, tmp_path):
    frame = pd.DataFrame({"id": range(len(LIST_CELLS)), "tags": pd.Series(LIST_CELLS, dtype=object)})
    g = _list_graph(storage, tmp_path, lambda g: g.add_nodes(frame, "T", "id"))
    if reload:
        g = _reload(g, tmp_path)
    expected = [_as_list(v) for v in LIST_CELLS]
    rows = g.cypher("MATCH (n:T) RETURN n.id AS id, size(n.tags) AS k, n.tags AS tags, n.tags[0] AS first, "
                    "last(n.tags) AS last ORDER BY id").to_list()
    assert rows == [{"id": i, "k": None if v is None else len(v), "tags": v, "first": v[0] if v else None,
                     "last": v[-1] if v else None} for i, v in enumerate(expected)]
    # Equality with a literal and with a list parameter, membership, UNWIND.
    assert g.cypher("MATCH (n:T) WHERE n.tags = ['a', 'b'] RETURN n.id AS id").to_list() == [{"id": 0}]
    assert g.cypher("MATCH (n:T) WHERE n.tags = $l RETURN n.id AS id", params={"l": ["x", ["n", 2]]}).to_list() == [
        {"id": 4}]
    assert g.cypher("MATCH (n:T) WHERE 'a' IN n.tags OR 2.5 IN n.tags RETURN n.id AS id ORDER BY id").to_list() == [
        {"id": 0}, {"id": 1}]
    unwound = g.cypher("MATCH (n:T) UNWIND n.tags AS x RETURN n.id AS id, x").to_list()
    assert sorted(unwound, key=repr) == sorted(({"id": i, "x": x} for i, v in enumerate(expected) if v for x in v),
                                               key=repr)
    # to_df() gives the Python lists back; the schema names the kind as CREATE does.
    back = g.select("T").to_df().sort_values("id")
    assert [_as_list(v) if isinstance(v, list) else None for v in back["tags"]] == expected
    assert g.schema()["node_types"]["T"]["properties"]["tags"] == "List"


@pytest.mark.parametrize("storage,reload", LIST_FORMS, ids=[f"{s}{'-reloaded' if r else ''}" for s, r in LIST_FORMS])
def test_list_column_of_connection_properties(storage, reload, tmp_path):
    def build(g):
        g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "T", "id")
        g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3], "w": [["x", "y"], ("z",)]}), "R", "T", "s", "T",
                          "t", columns=["w"])
    g = _list_graph(storage, tmp_path, build)
    if reload:
        g = _reload(g, tmp_path)
    assert g.cypher("MATCH (a)-[r:R]->() RETURN a.id AS a, r.w AS w, size(r.w) AS k, r.w = ['z'] AS z, "
                    "'x' IN r.w AS x ORDER BY a").to_list() == [
        {"a": 1, "w": ["x", "y"], "k": 2, "z": False, "x": True}, {"a": 2, "w": ["z"], "k": 1, "z": True, "x": False}]
