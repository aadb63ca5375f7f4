"""Building graphs from a blueprint and its CSV files (from_blueprint_native)."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ombrix


def write_blueprint(root, blueprint, files=None):
    for name, text in (files or {}).items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8", newline="")
    bp = root / "blueprint.json"
    bp.write_text(json.dumps(blueprint) if not isinstance(blueprint, str) else blueprint)
    return bp


def build(root, blueprint, files=None, **kwargs):
    graph, _ = ombrix.from_blueprint_native(str(write_blueprint(root, blueprint, files)), **kwargs)
    return graph


def nodes(g, label=None):
    where = f":`{label}`" if label else ""
    rows = g.cypher(f"MATCH (n{where}) RETURN labels(n)[0] AS t, n.id AS id, properties(n) AS p").to_list()
    return sorted((r["t"], repr(r["id"]), sorted(r["p"].items(), key=lambda kv: kv[0])) for r in rows)


def edges(g):
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS t, labels(a)[0] AS sl, a.id AS s, "
                    "labels(b)[0] AS tl, b.id AS d, properties(r) AS p").to_list()
    return sorted((r["t"], r["sl"], repr(r["s"]), r["tl"], repr(r["d"]), sorted(r["p"].items())) for r in rows)


def values(g, label, prop):
    rows = g.cypher(f"MATCH (n:`{label}`) RETURN n.id AS id, n.{prop} AS v").to_list()
    return {r["id"]: r["v"] for r in rows}


def run_child(code, env=None):
    """Runs `code` in a child interpreter that imports this build; returns (stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    prelude = "import sys; sys.path[:0] = %r; import ombrix\n" % [p for p in sys.path if p]
    out = subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                         env=full_env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout, out.stderr


# ---- the CSV dialect ----

DIALECT_CASES = [
    # (file bytes, expected {id: name})
    (b"id,v\n1,a\n2,b\n", {1: "a", 2: "b"}),
    (b"id,v\r\n1,a\r\n2,b\r\n", {1: "a", 2: "b"}),
    (b"id,v\r1,a\r2,b", {1: "a", 2: "b"}),
    (b"\xef\xbb\xbfid,v\n1,a\n", {1: "a"}),
    (b'id,v\n1,"x, ""y"""\n2,"multi\nline"\n', {1: 'x, "y"', 2: "multi\nline"}),
    (b"id,v,extra\n1\n2,b,c,d,e\n", {1: None, 2: "b"}),
    (b"id,v\n\n1,a\n\n\n2, b \n", {1: "a", 2: " b "}),
    (b"id,v\n1,\xc3\xa6\xc3\xb8\xc3\xa5\n", {1: "æøå"}),
]


@pytest.mark.parametrize("data, expected", DIALECT_CASES)
def test_the_csv_dialect(tmp_path, data, expected):
    g = build(tmp_path, {"nodes": {"T": {"csv": "t.csv"}}}, {"t.csv": data})
    assert values(g, "T", "v") == expected


def test_invalid_utf8_is_a_reported_error_and_other_types_still_load(tmp_path, capfd):
    g = build(tmp_path, {"nodes": {"Bad": {"csv": "bad.csv"}, "Good": {"csv": "good.csv"}}},
              {"bad.csv": b"id,name\n1,ok\n2,\xff\n", "good.csv": "id\n1\n"})
    err = capfd.readouterr().err
    assert "error: [Bad] CSV row " in err and "invalid UTF-8" in err
    assert [n[0] for n in nodes(g)] == ["Good"]


# ---- typed columns ----

TYPED_CASES = [
    # (declared type or None, cells, expected values in row order)
    (None, ["1", "2", "x"], ["1", "2", "x"]),
    (None, ["1", "2.5", ""], [1.0, 2.5, None]),
    (None, ["TRUE", "false", ""], [True, False, None]),
    (None, ["", "", ""], [None, None, None]),
    (None, [" 42 ", "7", "-3"], [42, 7, -3]),
    (None, ["1", "true", "2"], [1, None, 2]),
    ("int", ["1.5", "1e3", " 42 "], [None, 1000, 42]),
    ("float", ["inf", "-1e-3", "abc"], [math.inf, -0.001, None]),
    ("string", [" 42 ", "", "x"], [" 42 ", None, "x"]),
    ("bool", ["yes", "N", "1"], [True, False, True]),
    ("date", ["2024-03-05", "2024-03-05 10:11:12", "2024-03-05T10:11:12"], ["2024-03-05"] * 3),
    ("date", ["0", "-1", "2024/03/05"], ["1970-01-01", "1969-12-31", None]),
    # A compact YYYYMMDD stamp is that date; other integers are milliseconds.
    ("date", ["20240305", "20241399", "86400000"], ["2024-03-05", "1970-01-01", "1970-01-02"]),
    ("Int", ["1", "2", "3"], [1, 2, 3]),
]


@pytest.mark.parametrize("declared, cells, expected", TYPED_CASES)
def test_typed_columns(tmp_path, declared, cells, expected):
    rows = "".join(f'{i},"{c}"\n' for i, c in enumerate(cells))
    spec = {"csv": "t.csv", "properties": {"v": declared} if declared else {}}
    g = build(tmp_path, {"nodes": {"T": spec}}, {"t.csv": "id,v\n" + rows})
    got = values(g, "T", "v")
    out = [got[i] for i in range(len(cells))]
    out = [v.isoformat() if hasattr(v, "isoformat") else v for v in out]
    assert out == expected


# ---- row filters ----

FILTER_CASES = [
    # (filter, cells, ids kept)
    ({"v": "a"}, ["a", " a", "b"], [0]),
    ({"v": {">=": "a"}}, [" a", "b", ""], [0, 1]),
    ({"v": {">=": 10, "<": 20}}, ["10", "19.5", "20", "", "word"], [0, 1]),
    ({"v": 5}, ["5", "+5", "5.0", " 5 ", "6"], [0, 1, 2, 3]),
    ({"v": 5.5}, ["5.50", "5.5", "5"], [0, 1]),
    ({"v": {"!=": "x"}}, ["", "x", "y"], [0, 2]),
    ({"v": {"!=": None}}, ["", "x"], [1]),
    ({"v": None}, ["", "x"], [0]),
    ({"v": True}, ["yes", "Y", "1", "TRUE", "no"], [0, 1, 2, 3]),
    ({"v": False}, ["no", "0", "f", "yes"], [0, 1, 2]),
    ({"v": {"==": 1}}, ["1", "2"], [0, 1]),
    ({"v": {"gt": 1}}, ["1", "2"], [0, 1]),
    ({"v": [1]}, ["1", "2"], []),
    ({"v": {}}, ["1", "2"], [0, 1]),
]


@pytest.mark.parametrize("flt, cells, kept", FILTER_CASES)
def test_row_filters(tmp_path, flt, cells, kept):
    rows = "".join(f'{i},"{c}"\n' for i, c in enumerate(cells))
    g = build(tmp_path, {"nodes": {"T": {"csv": "t.csv", "filter": flt}}}, {"t.csv": "id,v\n" + rows})
    assert sorted(values(g, "T", "v")) == kept


def test_a_filter_on_a_missing_column_keeps_the_rows_and_warns(tmp_path, capfd):
    g = build(tmp_path, {"nodes": {"T": {"csv": "t.csv", "filter": {"colour": "red"}}}},
              {"t.csv": "id\n1\n2\n"}, verbose=True)
    assert sorted(values(g, "T", "id")) == [1, 2]
    assert "warning: [T] filter column 'colour' is not in the CSV file" in capfd.readouterr().err


# ---- ids ----

def test_id_texts_that_differ_stay_distinct_and_fk_values_follow_the_target_ids(tmp_path):
    g = build(tmp_path, {"nodes": {
        "Item": {"csv": "items.csv"},
        "Use": {"csv": "uses.csv", "connections": {"fk_edges": {"OF": {"target": "Item", "fk": "item"}}}}}},
        {"items.csv": "id\n007\n7\n8\n", "uses.csv": "id,item\n1,7\n2,007\n"})
    assert sorted(values(g, "Item", "id")) == ["007", "7", "8"]
    assert [(e[2], e[4]) for e in edges(g)] == [("1", "'7'"), ("2", "'007'")]
    assert g.cypher("MATCH (n:Item) RETURN count(n) AS c").to_list() == [{"c": 3}]


def test_fk_columns_read_as_the_kind_of_the_target_ids(tmp_path):
    # Float ids and integer-looking fk texts, and integer ids with "12.0".
    g = build(tmp_path, {"nodes": {
        "A": {"csv": "a.csv"}, "B": {"csv": "b.csv"},
        "Ref": {"csv": "ref.csv", "connections": {"fk_edges": {
            "TO_A": {"target": "A", "fk": "a"}, "TO_B": {"target": "B", "fk": "b"}}}}}},
        {"a.csv": "id\n1.5\n2.0\n", "b.csv": "id\n12\n13\n", "ref.csv": "id,a,b\n1,2,12.0\n2,1.5, 13\n"})
    assert [(e[0], e[4]) for e in edges(g)] == [("TO_A", "2.0"), ("TO_A", "1.5"), ("TO_B", "12"), ("TO_B", "13")]
    assert len(nodes(g)) == 6  # no stubs


def test_manual_types_take_trimmed_fk_values(tmp_path):
    g = build(tmp_path, {"nodes": {
        "Country": {"pk": "code", "title": "label"},
        "Order": {"csv": "o.csv", "connections": {"fk_edges": {"IN": {"target": "Country", "fk": "c"}}}}}},
        {"o.csv": "id,c\n1, NO \n2,NO\n3,\n4,SE\n"})
    assert sorted(values(g, "Country", "title")) == ["NO", "SE"]
    assert [(e[2], e[4]) for e in edges(g)] == [("1", "'NO'"), ("2", "'NO'"), ("4", "'SE'")]


def test_auto_ids_number_the_rows_a_filter_keeps(tmp_path):
    g = build(tmp_path, {"nodes": {"Well": {"csv": "w.csv", "pk": "auto", "filter": {"keep": 1}}}},
              {"w.csv": "tag,keep\na,1\nb,0\nc,1\nd,0\ne,1\n"})
    assert values(g, "Well", "tag") == {1: "a", 2: "c", 3: "e"}


def test_the_property_columns_of_a_header(tmp_path):
    g = build(tmp_path, {"nodes": {"T": {"csv": "t.csv", "skipped": ["name"]}}},
              {"t.csv": "id,name,id,_geometry,x\n1,a,9,{},5\n"})
    keys = g.cypher("MATCH (n:T) RETURN keys(n) AS k, n.x AS x, n.id AS id").to_list()[0]
    assert "name" not in keys["k"] and "_geometry" not in keys["k"]
    assert (keys["x"], keys["id"]) == (5, 1)


# ---- streaming and storage forms give one graph ----

def sample_files(n=40):
    rng = np.random.default_rng(3)
    people = pd.DataFrame({"id": np.arange(1, n + 1), "name": [f"p{i}" for i in range(n)],
                           "score": rng.normal(size=n).round(3), "group": rng.integers(0, 3, size=n)})
    visits = pd.DataFrame({"person": rng.integers(1, n + 5, size=3 * n), "place": rng.integers(0, 6, size=3 * n),
                           "note": [f"n{i}" for i in range(3 * n)]})
    return {"people.csv": people.to_csv(index=False), "visits.csv": visits.to_csv(index=False),
            "places.csv": "code,label\n" + "".join(f"{i},L{i}\n" for i in range(6))}


SAMPLE = {"nodes": {
    "Group": {"pk": "code"},
    "Person": {"csv": "people.csv", "filter": {"group": {"!=": 2}},
               "connections": {"fk_edges": {"IN": {"target": "Group", "fk": "group"}},
                               "junction_edges": {"VISITED": {
                   "csv": "visits.csv", "source_fk": "person", "target": "Place", "target_fk": "place",
                   "properties": ["note"]}}}},
    "Place": {"csv": "places.csv", "pk": "code", "title": "label"},
    "Visit": {"csv": "visits.csv", "pk": "auto",
              "connections": {"fk_edges": {"BY": {"target": "Person", "fk": "person"}}}}}}


@pytest.mark.parametrize("env", [
    {"OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB": "0", "OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE": "7",
     "OMBRIX_BLUEPRINT_JUNCTION_CHUNK_SIZE": "3"},
    {"OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE": "0", "OMBRIX_BLUEPRINT_JUNCTION_CHUNK_SIZE": "0"},
    {"OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB": "0", "OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE": "0"},
])
def test_streamed_builds_equal_the_default_build(tmp_path, monkeypatch, env):
    files = sample_files()
    default = build(tmp_path / "a", SAMPLE, files)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    streamed = build(tmp_path / "b", SAMPLE, files)
    assert nodes(streamed) == nodes(default)
    assert edges(streamed) == edges(default)
    assert sorted(values(streamed, "Visit", "id")) == list(range(1, 121))


@pytest.mark.parametrize("chunk", ["1", "2", "3"])
def test_streamed_chunks_reach_nodes_of_earlier_chunks(tmp_path, monkeypatch, chunk):
    # Later chunks update the nodes earlier ones made, as one load of the
    # whole file does.
    text = "id,v,w\n1,a,x\n2,b,\n3,c,y\n1,d,\n2,e,z\n4,f,\n3,g,q\n"
    bp = {"nodes": {"T": {"csv": "t.csv"}}}
    default = build(tmp_path / "a", bp, {"t.csv": text})
    monkeypatch.setenv("OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE", chunk)
    streamed = build(tmp_path / "b", bp, {"t.csv": text})
    assert nodes(streamed) == nodes(default)
    assert values(streamed, "T", "v") == {1: "d", 2: "e", 3: "g", 4: "f"}


# (chunk rows, filter, ids loaded): the chunk after the current one is read
# and typed ahead while the current one is added; a fault in it ends the
# type's load after the chunks before it, as a pass chunk by chunk does, and
# a first chunk the filter empties is skipped.
LATER_CHUNK_FAULTS = [
    ("1", None, [1, 2, 3, 4]),
    ("2", None, [1, 2, 3, 4]),
    ("3", None, [1, 2, 3]),
    ("2", {"id": {">": 2}}, [3, 4]),
]


@pytest.mark.parametrize("chunk, where, ids", LATER_CHUNK_FAULTS)
def test_a_fault_in_a_later_streamed_chunk(tmp_path, monkeypatch, capfd, chunk, where, ids):
    monkeypatch.setenv("OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("OMBRIX_BLUEPRINT_NODE_CHUNK_SIZE", chunk)
    spec = {"csv": "t.csv", **({"filter": where} if where else {})}
    g = build(tmp_path, {"nodes": {"T": spec}}, {"t.csv": b"id,v\n1,a\n2,b\n3,c\n4,d\n5,\xff\n6,f\n7,g\n"})
    assert sorted(values(g, "T", "v")) == ids
    err = capfd.readouterr().err
    assert "error: [T] CSV row " in err and "invalid UTF-8 in record 5" in err


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_storage_forms_build_the_same_graph(tmp_path, storage):
    files = sample_files()
    default = build(tmp_path / "a", SAMPLE, files)
    kwargs = {"storage": storage}
    if storage == "disk":
        kwargs["path"] = str(tmp_path / "disk")
    other = build(tmp_path / "b", SAMPLE, files, **kwargs)
    assert nodes(other) == nodes(default)
    assert edges(other) == edges(default)


def test_a_failed_disk_build_removes_only_the_directory_it_created(tmp_path):
    bad = {"nodes": {"T": {"csv": "t.csv", "properties": {"_provisional": "bool"}}}}
    target = tmp_path / "disk"
    with pytest.raises(ValueError, match="reserved"):
        build(tmp_path, bad, {"t.csv": "id\n1\n"}, storage="disk", path=str(target))
    assert not target.exists()
    # A JSON fault after the directory was made removes it too.
    with pytest.raises(ValueError, match="Invalid blueprint JSON"):
        build(tmp_path, "{", storage="disk", path=str(target))
    assert not target.exists()
    # A directory that was there before the call stays.
    target.mkdir()
    with pytest.raises(ValueError, match="Invalid blueprint JSON"):
        build(tmp_path, "{", storage="disk", path=str(target))
    assert target.is_dir()
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match=r"^Failed to create disk graph at '.*/file/g': "):
        build(tmp_path, {}, storage="disk", path=str(tmp_path / "file" / "g"))


# ---- geometry ----

def test_geometry_columns_match_shapely(tmp_path):
    shapely = pytest.importorskip("shapely")
    from shapely import wkt as swkt
    from shapely.geometry import shape

    geoms = [
        {"type": "Point", "coordinates": [10.5, 59]},
        {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 1], [1, 3], [0, 0]]]},
        {"type": "LineString", "coordinates": [[0, 0], [3, 0], [3, 7.25]]},
        {"type": "Feature", "properties": {}, "geometry": {"type": "MultiPoint", "coordinates": [[1, 1], [2, 5]]}},
        {"type": "FeatureCollection", "features": []},
        {"type": "Feature", "properties": {}, "geometry": None},
        None,
        "not json",
    ]
    cells = [json.dumps(g) if isinstance(g, dict) else (g or "") for g in geoms]
    frame = pd.DataFrame({"id": range(len(cells)), "_geometry": cells, "wkt": "old"})
    spec = {"csv": "s.csv", "properties": {"lat": "location.lat", "lon": "location.lon", "wkt": "geometry"}}
    g = build(tmp_path, {"nodes": {"Site": spec}}, {"s.csv": frame.to_csv(index=False)})
    lat, lon, wkt = values(g, "Site", "lat"), values(g, "Site", "lon"), values(g, "Site", "wkt")
    for i, gj in enumerate(geoms):
        if isinstance(gj, dict) and gj["type"] != "FeatureCollection" and gj.get("geometry", gj):
            shp = shape(gj["geometry"] if gj["type"] == "Feature" else gj)
            assert lat[i] == pytest.approx(shp.centroid.y, abs=1e-9)
            assert lon[i] == pytest.approx(shp.centroid.x, abs=1e-9)
            assert swkt.loads(wkt[i]).equals_exact(shp, 1e-12)
        else:
            assert (lat[i], lon[i], wkt[i]) == (None, None, None)
    assert (lat[0], lon[0]) == (59, 10.5)


# ---- timeseries ----

def test_level_timeseries_equal_a_pandas_groupby(tmp_path):
    rng = np.random.default_rng(5)
    n = 400
    df = pd.DataFrame({"well": rng.integers(1, 12, size=n), "year": rng.integers(2019, 2022, size=n),
                       "month": rng.integers(0, 13, size=n), "day": rng.integers(1, 29, size=n),
                       "hour": rng.integers(0, 3, size=n), "oil_m3": rng.normal(100, 5, size=n).round(4)})
    spec = {"csv": "prod.csv", "pk": "well",
            "timeseries": {"time_key": {"year": "year", "month": "month", "day": "day", "hour": "hour"},
                           "channels": {"oil": "oil_m3"}, "units": {"oil": "m3"}}}
    g = build(tmp_path, {"nodes": {"Well": spec}}, {"prod.csv": df.to_csv(index=False)})
    kept = df[df.month != 0].copy()
    kept["date"] = pd.to_datetime(dict(year=kept.year, month=kept.month, day=kept.day))
    assert (kept.hour == 0).any()
    for well, part in kept.sort_values("date", kind="stable").groupby("well"):
        got = g.timeseries(int(well))
        assert got["keys"] == part.date.dt.strftime("%Y-%m-%d").tolist()
        assert got["channels"]["oil"] == part.oil_m3.tolist()
    assert g.timeseries_config("Well") == {"resolution": "day", "channels": ["oil"], "units": {"oil": "m3"}}
    props = g.cypher("MATCH (n:Well) RETURN keys(n) AS k LIMIT 1").to_list()[0]["k"]
    assert not {"year", "month", "oil_m3", "oil"} & set(props)


def test_timeseries_rows_without_a_time_are_skipped_with_one_warning(tmp_path, capfd):
    spec = {"csv": "t.csv", "timeseries": {"time_key": "date", "channels": {"v": "v"}}}
    g = build(tmp_path, {"nodes": {"S": spec}}, {"t.csv": "id,date,v\n1,2020-01,1\n1,,2\n1,2020-03,3\n"},
              verbose=True)
    assert g.timeseries(1) == {"keys": ["2020-01-01", "2020-03-01"], "channels": {"v": [1.0, 3.0]}}
    assert "warning: [S] timeseries: 1 row(s) without a readable time skipped" in capfd.readouterr().err


@pytest.mark.parametrize("time_key, resolution, message", [
    ({"year": "y", "day": "d"}, None, "timeseries time_key has 'day' but is missing a higher-level component"),
    ({"when": "y"}, None, "timeseries time_key must contain at least 'year'"),
    ({"year": "y"}, "week", "Unknown timeseries resolution 'week'. Expected: year, month, or day"),
])
def test_bad_timeseries_specs_are_reported_errors(tmp_path, capfd, time_key, resolution, message):
    ts = {"time_key": time_key, "channels": {"v": "v"}}
    if resolution:
        ts["resolution"] = resolution
    build(tmp_path, {"nodes": {"S": {"csv": "t.csv", "timeseries": ts}}}, {"t.csv": "id,y,d,v\n1,2020,1,1\n"})
    assert f"error: {message}\n" in capfd.readouterr().err


# ---- the summary and the messages ----

def test_verbose_summary_lines(tmp_path):
    bp = write_blueprint(tmp_path, {"settings": {"auto_purge": True}, "nodes": {
        "A": {"csv": "a.csv", "connections": {"fk_edges": {"TO": {"target": "A", "fk": "next"}}}},
        "B": {"csv": "b.csv"}}},
        {"a.csv": "id,next\n1,2\n2,1\n3,9\n", "b.csv": "id,x\n1,2\n"})
    code = f"ombrix.from_blueprint_native({str(bp)!r}, verbose=True)"
    out, err = run_child(code)
    assert out == ("Loading blueprint...\n  A: 3 nodes\n  B: 1 nodes\n  [TO]: 2 edges (3 input rows, 1 deduped)\n"
                   "Loaded 4 nodes (2 types), 2 edges (1 types) \u2014 3 input rows, 1 deduped\n"
                   "  auto_purge: dropped 1 unpromoted provisional stub node(s)\n")
    assert err == "warning: [A] -[TO]-> A: 1 stub node(s) vivified for missing endpoints\n"
    out, err = run_child(f"ombrix.from_blueprint_native({str(bp)!r})")
    assert (out, err) == ("", "1 blueprint warning(s) \u2014 pass verbose=True for details.\n")


def test_an_empty_blueprint_and_the_profile_lines(tmp_path):
    bp = write_blueprint(tmp_path, {})
    out, err = run_child(f"print(ombrix.from_blueprint_native({str(bp)!r}, verbose=True)[1])",
                         env={"OMBRIX_BLUEPRINT_PROFILE": ""})
    assert out == "Loading blueprint...\nLoaded 0 nodes (0 types), 0 edges (0 types)\nNone\n"
    phases = [line.split(":")[0].strip() for line in err.splitlines() if not line.startswith("    ")]
    assert phases == ["collect_specs", "parse_in_parallel", "load_manual_nodes", "load_core_nodes",
                      "load_sub_nodes", "load_fk_edges", "load_junction_edges", "TOTAL build"]


@pytest.mark.parametrize("settings, expected", [
    ({}, None),
    ({"output_file": "g.obq"}, "{dir}/g.obq"),
    ({"output_file": "g.obq", "output_path": "out"}, "out/g.obq"),
    ({"output": "/abs/g.obq", "output_path": "out"}, "/abs/g.obq"),
])
def test_the_output_path(tmp_path, settings, expected):
    bp = write_blueprint(tmp_path, {"settings": settings})
    _, path = ombrix.from_blueprint_native(str(bp))
    assert path == (expected.format(dir=tmp_path) if expected else None)


BAD_BLUEPRINTS = [
    ('{"nodes": {}, "nodes": {}}', "Invalid blueprint JSON: duplicate field `nodes` at line 1 column 21"),
    ("{} []", "Invalid blueprint JSON: trailing characters at line 1 column 4"),
    ('{"nodes": {"A": {"connections": {"fk_edges": {"E": {"target": "B"}}}}}}',
     "Invalid blueprint JSON: missing field `fk` at line 1 column 66"),
    ('{"nodes": {"A": {"csv": "a.csv", "properties": {"_provisional": "bool"}}}}',
     "node type 'A': property '_provisional' is reserved (auto-vivification marker)"),
    ('{"nodes": {"A": {"sub_nodes": {"S": {"properties": {"_provisional": "x"}}}}}}',
     "node type 'S': property '_provisional' is reserved (auto-vivification marker)"),
    ('{"nodes": {"A": {"csv": "a.csv", "pk": "nope"}}}',
     "add_nodes 'A': Column 'nope' not found in DataFrame. Available columns: [id]"),
    ('{"compute": [{"op": "filter", "from": "A", "where": "x > 1"}]}',
     "blueprint compute[0]: filter: unknown source type 'A'"),
]


@pytest.mark.parametrize("text, message", BAD_BLUEPRINTS)
def test_bad_blueprints(tmp_path, text, message):
    bp = write_blueprint(tmp_path, text, {"a.csv": "id\n1\n"})
    with pytest.raises(ValueError) as e:
        ombrix.from_blueprint_native(str(bp))
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"storage": "Disk"}, ValueError, "Unknown storage mode 'Disk'. Expected 'default', 'mapped', or 'disk'."),
    ({"storage": "memory"}, ValueError, "Unknown storage mode 'memory'. Expected 'default', 'mapped', or 'disk'."),
    ({"storage": "disk"}, ValueError, "storage='disk' requires a path parameter"),
    ({"verbose": "yes"}, TypeError, "verbose"),
    ({"storage": 3}, TypeError, "storage"),
    ({"path": 3, "storage": "disk"}, TypeError, "path"),
])
def test_bad_arguments(tmp_path, kwargs, exc, message):
    bp = write_blueprint(tmp_path, {})
    with pytest.raises(exc) as e:
        ombrix.from_blueprint_native(str(bp), **kwargs)
    assert (message in str(e.value)) if exc is TypeError else str(e.value) == message


def test_missing_files_and_directories(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"^Blueprint file not found: /nowhere/bp\.json$"):
        ombrix.from_blueprint_native("/nowhere/bp.json")
    with pytest.raises(ValueError, match=r"^Blueprint file not found: " + str(tmp_path) + ": "):
        ombrix.from_blueprint_native(str(tmp_path))
    with pytest.raises(TypeError, match="blueprint_path"):
        ombrix.from_blueprint_native(5)


def test_storage_texts_that_mean_memory(tmp_path):
    bp = write_blueprint(tmp_path, {"nodes": {"T": {"csv": "t.csv"}}}, {"t.csv": "id\n1\n"})
    for storage in (None, "", "default"):
        g, _ = ombrix.from_blueprint_native(str(bp), storage=storage, path="ignored")
        assert values(g, "T", "id") == {1: 1}
    assert not (tmp_path / "ignored").exists()


def test_deeper_sub_nodes_warn_and_missing_files_are_errors(tmp_path, capfd):
    bp = {"nodes": {"A": {"csv": "a.csv", "sub_nodes": {"S": {"csv": "s.csv", "sub_nodes": {"D": {"csv": "a.csv"}}}}},
                    "M": {"csv": "missing.csv"}}}
    g = build(tmp_path, bp, {"a.csv": "id\n1\n", "s.csv": "id\n2\n"}, verbose=True)
    err = capfd.readouterr().err
    assert "warning: [S] sub_nodes below a sub-node type are not loaded" in err
    assert "error: [M] CSV open " in err
    assert sorted(n[0] for n in nodes(g)) == ["A", "S"]


# ---- a whole data set, checked against pandas ----

@pytest.fixture
def shop(tmp_path):
    rng = np.random.default_rng(42)
    n_c, n_p, n_o = 60, 25, 300
    customers = pd.DataFrame({
        "customer_id": np.arange(1, n_c + 1), "name": [f"Customer {i}" for i in range(n_c)],
        "age": pd.array(rng.integers(18, 90, size=n_c), dtype="Int64"),
        "joined": pd.date_range("2020-01-01", periods=n_c, freq="7D").strftime("%Y-%m-%d"),
        "vip": rng.choice(["true", "false"], size=n_c), "country": rng.choice([" NO", "SE ", "DK"], size=n_c)})
    customers.loc[customers.index % 7 == 0, "age"] = pd.NA
    products = pd.DataFrame({"sku": [f"P{i:03d}" for i in range(n_p)], "price": rng.uniform(1, 100, n_p).round(2),
                             "active": rng.choice([True, False], size=n_p)})
    orders = pd.DataFrame({"order_id": np.arange(1000, 1000 + n_o), "customer_id": rng.integers(1, n_c + 4, size=n_o),
                           "sku": rng.choice(products.sku, size=n_o), "amount": rng.uniform(0, 500, n_o).round(2)})
    lines = pd.DataFrame({"order_id": rng.choice(orders.order_id, size=2 * n_o),
                          "sku": rng.choice(products.sku, size=2 * n_o), "qty": rng.integers(1, 9, size=2 * n_o),
                          "discount": rng.uniform(0, 0.5, 2 * n_o).round(3)})
    addresses = pd.DataFrame({"customer_id": rng.integers(1, n_c + 1, size=80),
                              "lon": rng.uniform(4, 30, 80).round(4), "lat": rng.uniform(55, 70, 80).round(4)})
    addresses["_geometry"] = [json.dumps({"type": "Point", "coordinates": [x, y]})
                              for x, y in zip(addresses.lon, addresses.lat)]
    visits = pd.DataFrame({"customer_id": rng.integers(1, n_c + 1, size=200), "year": rng.integers(2021, 2023, 200),
                           "month": rng.integers(1, 13, 200), "visits": rng.integers(0, 50, 200)})
    frames = {"customers": customers, "products": products, "orders": orders, "lines": lines,
              "addresses": addresses.drop(columns=["lon", "lat"]), "visits": visits}
    for name, df in frames.items():
        df.to_csv(tmp_path / f"{name}.csv", index=False)
    blueprint = {"settings": {"input_root": ".", "auto_purge": True}, "nodes": {
        "Customer": {"csv": "customers.csv", "pk": "customer_id", "title": "name",
                     "properties": {"joined": "date", "vip": "bool"},
                     "connections": {"fk_edges": {"LIVES_IN": {"target": "Country", "fk": "country"}}},
                     "sub_nodes": {"Address": {"csv": "addresses.csv", "pk": "auto", "parent": "Customer",
                                               "parent_fk": "customer_id",
                                               "properties": {"lat": "location.lat", "lon": "location.lon"}}}},
        "Country": {"pk": "code"},
        "Product": {"csv": "products.csv", "pk": "sku", "filter": {"active": True}},
        "Order": {"csv": "orders.csv", "pk": "order_id", "filter": {"amount": {">=": 50}},
                  "connections": {
                      "fk_edges": {"PLACED_BY": {"target": "Customer", "fk": "customer_id"},
                                   "FOR": {"target": "Product", "fk": "sku"}},
                      "junction_edges": {"CONTAINS": {"csv": "lines.csv", "source_fk": "order_id", "target": "Product",
                                                      "target_fk": "sku", "properties": ["qty", "discount"],
                                                      "property_types": {"qty": "int", "discount": "float"}}}}},
        "Visitor": {"csv": "visits.csv", "pk": "customer_id",
                    "timeseries": {"time_key": {"year": "year", "month": "month"}, "channels": {"n": "visits"}}}}}
    write_blueprint(tmp_path, blueprint)
    return tmp_path, frames


def test_a_shop_equals_its_pandas_merges(shop):
    root, f = shop
    g, _ = ombrix.from_blueprint_native(str(root / "blueprint.json"))
    c, p, o, lines = f["customers"], f["products"], f["orders"], f["lines"]
    active = p[p.active]
    big = o[o.amount >= 50]
    count = lambda label: g.cypher(f"MATCH (n:`{label}`) RETURN count(n) AS c").to_list()[0]["c"]
    rels = lambda t: g.cypher(f"MATCH ()-[r:`{t}`]->() RETURN count(r) AS c").to_list()[0]["c"]
    assert count("Customer") == len(c)
    assert count("Product") == len(active)
    assert count("Order") == len(big)
    assert count("Country") == c.country.str.strip().nunique()
    assert count("Address") == len(f["addresses"])
    assert count("Visitor") == f["visits"].customer_id.nunique()
    # auto_purge removed the stubs of unknown customers and inactive products.
    assert rels("PLACED_BY") == len(big.merge(c, on="customer_id"))
    assert rels("FOR") == len(big.merge(active, on="sku"))
    joined = lines.drop_duplicates(["order_id", "sku"], keep="last").merge(big[["order_id"]]).merge(active[["sku"]])
    assert rels("CONTAINS") == len(joined)
    assert rels("OF_CUSTOMER") == len(f["addresses"])
    assert rels("LIVES_IN") == len(c)

    rows = g.cypher("MATCH (n:Customer) RETURN n.id AS id, n.title AS name, n.age AS age, n.joined AS joined, "
                    "n.vip AS vip").to_list()
    got = {r["id"]: r for r in rows}
    for rec in c.itertuples():
        r = got[rec.customer_id]
        assert r["name"] == rec.name
        assert r["age"] == (None if pd.isna(rec.age) else rec.age)
        assert str(r["joined"]) == rec.joined and r["vip"] == (rec.vip == "true")
    assert isinstance(rows[0]["id"], int)
    props = g.cypher("MATCH (a:`Order`)-[r:`CONTAINS`]->(b:Product) RETURN a.id AS o, b.id AS s, r.qty AS q, "
                     "r.discount AS d").to_list()
    want = {(x.order_id, x.sku): (x.qty, x.discount) for x in joined.itertuples()}
    assert {(r["o"], r["s"]): (r["q"], r["d"]) for r in props} == want
    prices = values(g, "Product", "price")
    assert prices == dict(zip(active.sku, active.price))
    loc = g.cypher("MATCH (a:Address) RETURN a.lat AS lat, a.lon AS lon ORDER BY a.id LIMIT 1").to_list()[0]
    first = json.loads(f["addresses"]["_geometry"][0])["coordinates"]
    assert (loc["lon"], loc["lat"]) == (first[0], first[1])


def test_large_files_parse_alike_in_pieces_and_whole(tmp_path, capfd):
    # Over 8 MB without a quote character, a file is parsed in pieces; one
    # quoted cell sends the same rows through the whole-file parse.
    n = 260_000
    rows = "".join(f"{i},name_{i},{i * 0.5},{'x' * (i % 17)}\r\n" for i in range(n))
    plain = "id,a,b,c\r\n" + rows
    quoted = plain.replace("name_7,", '"name_7",', 1)
    assert len(plain) > 9_000_000
    spec = {"nodes": {"T": {"csv": "t.csv"}}}
    query = ("MATCH (n:T) RETURN count(n) AS n, sum(n.id) AS ids, sum(n.b) AS b, sum(size(n.c)) AS c, "
             "collect(n.a)[0..3] AS a, max(n.id) AS last")
    got = [build(tmp_path / k, spec, {"t.csv": text}).cypher(query).to_list() for k, text in (("p", plain), ("q", quoted))]
    assert got[0] == got[1]
    assert got[0][0]["n"] == n and got[0][0]["ids"] == n * (n - 1) // 2 and got[0][0]["last"] == n - 1
    broken = plain.encode().replace(b"name_150000,", b"name_\xff,", 1)
    build(tmp_path / "b", spec, {"t.csv": broken})
    assert "error: [T] CSV row " in capfd.readouterr().err
