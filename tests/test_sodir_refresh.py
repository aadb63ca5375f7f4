"""The offshore refresh against a FactMaps-like server on 127.0.0.1: report,
request log, CSV contents, index file, cooldown runs and key derivations."""
import datetime
import json
import os
import shutil
import stat
import subprocess
import sys

import pandas as pd
import pytest
import shapely.geometry
import shapely.wkt

import ombrix
from factmaps_server import (DATA_BASE, FACTMAPS_BASE, JAN_2010_MS, LAYER_IDS, ODD_FEATURES, RemoteFactMaps,
                             feature, offshore_layers)

sodir = ombrix._sodir_internal

# The request-rate checks read wall-clock times: these run after the parallel part of the suite.
pytestmark = pytest.mark.serial

NAMES = ["field", "wellbore", "licence", "company", "discovery", "field_by_status", "petreg_licence",
         "petreg_licence_message", "petreg_licence_licensee", "seismic_acquisition", "seismic_acquisition_progress",
         "strat_chrono", "block", "announced_history", "facility", "quadrant", "my_table", "nowhere"]


def blueprint_of(names):
    return json.dumps({"nodes": {n: {"csv": f"csv/{n}.csv"} for n in names}})


def read_csv(workdir, name):
    return pd.read_csv(workdir / "csv" / f"{name}.csv", dtype=str, keep_default_na=False)


@pytest.fixture(scope="module")
def server():
    srv = RemoteFactMaps()
    yield srv
    srv.stop()


@pytest.fixture(scope="module")
def first(server, tmp_path_factory):
    """The first refresh of the 18 names into a fresh work directory."""
    layers = offshore_layers()
    work = tmp_path_factory.mktemp("offshore") / "work"
    mp = pytest.MonkeyPatch()
    mp.setenv("OMBRIX_FACTMAPS_URL", server.root)
    (work / "csv").mkdir(parents=True)
    (work / "csv" / "my_table.csv").write_text("a,b\n1,2\n3,4")
    server.clear_log()
    report = sodir.refresh(str(work), blueprint_of(NAMES + ["field"]))
    log = list(server.log)
    yield {"work": work, "report": report, "log": log, "layers": layers, "server": server}
    mp.undo()


@pytest.fixture
def env(server, monkeypatch):
    monkeypatch.setenv("OMBRIX_FACTMAPS_URL", server.root)
    return server


def copy_work(first, tmp_path):
    dst = tmp_path / "work"
    shutil.copytree(first["work"], dst)
    return dst


def test_first_refresh_report(first, server):
    r = first["report"]
    assert list(r) == ["fetched", "unchanged", "user_supplied", "cached", "unfetchable", "errors", "preprocess"]
    expected = sorted(set(NAMES) - {"facility", "my_table", "nowhere"})
    assert sorted(r["fetched"]) == expected
    assert r["unchanged"] == [] and r["cached"] == []
    assert r["user_supplied"] == ["my_table"] and r["unfetchable"] == ["nowhere"]
    base, layer = LAYER_IDS["facility"]
    url = (f"{server.root}{base}/{layer}/query?where=1%3D1&outFields=*&returnGeometry=true"
           f"&resultOffset=0&resultRecordCount=1000&f=geojson")
    assert r["errors"] == [("facility", f"bad response: 404 for {url}")]
    assert list(r["preprocess"]) == ["petreg_licence_pk", "seismic_progress_fk", "chrono_parent_fk",
                                     "announced_block_fk"]


def test_first_refresh_request_log(first, server):
    log = first["log"]
    paths = [p for _, p, _ in log]
    assert {ua for _, _, ua in log} == {"ombrix-datasets-sodir/1"}
    assert not any("returnCountOnly" in p for p in paths)

    def pages(name):
        base, layer = LAYER_IDS[name]
        prefix = f"{base}/{layer}/query?where=1%3D1&outFields=*&returnGeometry=true&resultOffset="
        return [int(p[len(prefix):].split("&")[0]) for p in paths if p.startswith(prefix)]

    assert pages("field") == [0, 1000, 2000]
    assert pages("wellbore") == [0, 1000]
    assert pages("company") == [0]
    descriptions = [p for p in paths if p.endswith("?f=json")]
    base, layer = LAYER_IDS["licence"]
    assert descriptions == [f"{base}/{layer}?f=json"]
    assert any(p.startswith(FACTMAPS_BASE + "/502/query?") for p in paths)
    assert len(paths) == 20
    # A burst of five, then no more than five a second. The times are the
    # server's arrival times, so each one can be late by the scheduling of two
    # processes on a busy machine: a window of five may look shorter than the
    # client's one second, but the sustained rate over the whole tail may not.
    times = sorted(t for t, _, _ in log)
    assert times[4] - times[0] < 0.15
    after = times[5:]
    for i in range(len(after) - 5):
        assert after[i + 5] - after[i] >= 0.6
    assert after[-1] - after[0] >= (len(after) - 1) / 5 - 0.25


def test_csv_header_and_cell_texts(first):
    work = first["work"]
    company = read_csv(work, "company")
    assert list(company.columns) == sorted(company.columns)  # no geometry in this layer
    rows = {r["cmpName"]: r for _, r in company.iterrows()}
    assert [rows[n]["cmpValue"] for n in ["int", "float", "big", "tiny", "neg"]] == ["12", "12.0", "1e+16",
                                                                                    "1.5e-6", "-0.5"]
    assert rows["json"]["cmpValue"] == '{"a":null,"b":[1,2.5,1e+16],"c":"x\\"y"}'
    assert (rows["int"]["flag"], rows["float"]["flag"], rows["big"]["flag"]) == ("true", "false", "")
    assert (rows["big"]["note"], rows["tiny"]["note"], rows["json"]["note"], rows["neg"]["note"]) == (
        'he said "hi"', "a,b", "line\nfeed", "crlf\r\n")
    # The date column converts every integer; strings and nulls stay.
    to_date = lambda ms: datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime("%Y-%m-%d")
    assert [rows[n]["cmpDateUpdated"] for n in ["int", "float", "big", "tiny", "json", "neg"]] == [
        to_date(JAN_2010_MS), to_date(JAN_2010_MS + 86400000 * 31), "2011-01-01", "", "", to_date(-86400001)]
    assert rows["int"]["cmpDateUpdated"] == "2010-01-01"
    # validTo starts below 2000-01-01: left as numbers.
    assert (rows["int"]["validTo"], rows["float"]["validTo"]) == ("100", str(JAN_2010_MS))

    field = read_csv(work, "field")
    assert list(field.columns) == ["fldDateUpdated", "fldName", "fldNpdidField", "wkt_geometry"]
    assert len(field) == 2500
    assert field["wkt_geometry"][0] == "POINT(5 60.25)"
    assert field["fldDateUpdated"][0] == "" and field["fldDateUpdated"][1] == to_date(JAN_2010_MS + 86400000)

    licence = (work / "csv" / "licence.csv").read_bytes()
    assert licence == b"prlName,prlNpdidLicence,wkt_geometry\n"


def test_every_geometry_matches_shapely(first):
    layers = first["layers"]
    for name in ["field", "wellbore", "block", "field_by_status"]:
        df = read_csv(first["work"], name)
        for f, wkt in zip(layers[name].features, df["wkt_geometry"]):
            assert shapely.wkt.loads(wkt).equals_exact(shapely.geometry.shape(f["geometry"]), 0)
    disc = read_csv(first["work"], "discovery")
    assert list(disc.columns) == ["dscName", "wkt_geometry"]
    assert len(disc) == len(ODD_FEATURES)
    for (f, expected), (_, row) in zip(ODD_FEATURES, disc.iterrows()):
        assert row["wkt_geometry"] == (expected or "")
        if expected and isinstance(f, dict) and f["geometry"]["type"] in ("Polygon", "Point"):
            assert shapely.wkt.loads(expected).equals(shapely.geometry.shape(f["geometry"]))
    assert disc.iloc[-1].tolist() == ["", ""]  # the element that is no object


def test_derived_keys_and_counts(first):
    work, pre = first["work"], first["report"]["preprocess"]
    parent = read_csv(work, "petreg_licence")
    assert parent.columns[-1] == "ptl_id" and parent["ptl_id"].tolist() == [str(i) for i in range(1, 7)]
    ids = dict(zip(parent["ptlPetregLicenceID"], parent["ptl_id"]))  # a later row wins
    misses = 0
    for child in ["petreg_licence_message", "petreg_licence_licensee"]:
        df = read_csv(work, child)
        want = [ids.get(k, "") if k else "" for k in df["ptlPetregLicenceID"]]
        assert df["ptl_id"].tolist() == want
        misses += want.count("")
    assert pre["petreg_licence_pk"] == misses == 2

    sea = dict(zip(read_csv(work, "seismic_acquisition")["seaName"], read_csv(work, "seismic_acquisition")["seaNpdidSurvey"]))
    prog = read_csv(work, "seismic_acquisition_progress")
    assert prog["seaNpdidSurvey"].tolist() == [sea.get(n, "") for n in prog["seaSurveyName"]]
    assert pre["seismic_progress_fk"] == 1

    chrono = read_csv(work, "strat_chrono")
    ids = dict(zip(chrono["strat_chrono_name"], chrono["NPDID_strat_chrono"]))
    assert chrono["strat_chrono_parent_npdid"].tolist() == [ids.get(p, "") for p in chrono["strat_chrono_parent_name"]]
    assert pre["chrono_parent_fk"] == 2  # no parent name, and an unknown one

    blocks = read_csv(work, "block")
    ids = dict(zip(blocks["blcName"], blocks["blcNpdidBlock"]))
    hist = read_csv(work, "announced_history")
    assert hist["blcNpdidBlock"].tolist() == [ids.get(b, "") for b in hist["block"]]
    assert pre["announced_block_fk"] == 1


def test_index_file_form(first):
    work = first["work"]
    text = (work / "sodir_index.json").read_text()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2) and not text.endswith("\n")
    assert list(doc) == ["schema_version", "endpoint", "last_full_check_iso", "datasets"]
    assert doc["schema_version"] == 1 and doc["endpoint"] == first["server"].root + "/api/rest/services/DataService"
    assert list(doc["datasets"]) == sorted(doc["datasets"]) and "facility" not in doc["datasets"]
    entry = doc["datasets"]["field"]
    assert list(entry) == ["kind", "layer_id", "base_url", "csv_path", "row_count", "fetched_at_iso",
                           "count_checked_at_iso", "fetch_duration_secs"]
    assert (entry["kind"], entry["layer_id"], entry["csv_path"], entry["row_count"]) == ("layer", 7100,
                                                                                      "csv/field.csv", 2500)
    assert entry["base_url"] == first["server"].root + DATA_BASE
    assert doc["datasets"]["company"]["kind"] == "table"
    assert doc["datasets"]["field_by_status"]["kind"] == "factmaps"
    assert doc["datasets"]["field_by_status"]["base_url"] == first["server"].root + FACTMAPS_BASE
    assert round(entry["fetch_duration_secs"], 2) == entry["fetch_duration_secs"]
    user = doc["datasets"]["my_table"]
    assert list(user) == ["kind", "csv_path", "row_count", "fetched_at_iso", "count_checked_at_iso"]
    assert (user["kind"], user["row_count"]) == ("user_supplied", 2)
    for e in doc["datasets"].values():
        t = datetime.datetime.fromisoformat(e["fetched_at_iso"])
        assert e["fetched_at_iso"].endswith("+00:00") and t.utcoffset() == datetime.timedelta(0)
        frac = e["fetched_at_iso"][19:-6]
        assert frac == "" or len(frac) in (4, 7, 10)


def test_new_directories_and_files_are_private(first):
    # csv/ existed already (it holds the user's table); graph/ is new.
    assert stat.S_IMODE(os.stat(first["work"] / "graph").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(first["work"] / "csv" / "field.csv").st_mode) == 0o600
    assert not [p for p in (first["work"] / "csv").iterdir() if "tmp" in p.name]


def test_cached_run_requests_only_the_failed_dataset(first, env, tmp_path):
    work = copy_work(first, tmp_path)
    keep_index, keep_csv = tmp_path / "index.link", tmp_path / "hist.link"
    os.link(work / "sodir_index.json", keep_index)
    # Empty the derived column so that the preprocessing derives it again.
    hist = read_csv(work, "announced_history")
    hist["blcNpdidBlock"] = ""
    hist.to_csv(work / "csv" / "announced_history.csv", index=False)
    os.link(work / "csv" / "announced_history.csv", keep_csv)
    old_hist = keep_csv.read_bytes()
    env.clear_log()
    r = sodir.refresh(str(work), blueprint_of(NAMES))
    base, layer = LAYER_IDS["facility"]
    assert all(p.startswith(f"{base}/{layer}/") for p in env.paths()) and len(env.paths()) == 1
    assert sorted(r["cached"]) == sorted(set(NAMES) - {"facility", "my_table", "nowhere"})
    assert r["fetched"] == [] and len(r["errors"]) == 1
    assert r["preprocess"] == {"petreg_licence_pk": 0, "seismic_progress_fk": 0, "chrono_parent_fk": 0,
                               "announced_block_fk": 1}
    # Both files were replaced by a rename: the old links keep the old bytes.
    assert keep_csv.read_bytes() == old_hist and read_csv(work, "announced_history")["blcNpdidBlock"][0] != ""
    assert os.stat(keep_index).st_ino != os.stat(work / "sodir_index.json").st_ino
    assert json.loads(keep_index.read_text())["datasets"] == json.loads(
        (work / "sodir_index.json").read_text())["datasets"]


def test_count_checks_largest_first_and_a_grown_layer_is_fetched(first, env, tmp_path):
    work = copy_work(first, tmp_path)
    before = json.loads((work / "sodir_index.json").read_text())
    layers = first["layers"]
    env.set_layer("quadrant", features=layers["quadrant"].features + [feature({"qdrName": "new"})])
    try:
        env.clear_log()
        r = sodir.refresh(str(work), blueprint_of(NAMES), index_cooldown_days=0, concurrency=1)
    finally:
        env.reset()
    counts = [p for p in env.paths() if "returnCountOnly" in p]
    by_path = {f"{b}/{i}/": n for n, (b, i) in LAYER_IDS.items()}
    order = [next(n for pre, n in by_path.items() if p.startswith(pre)) for p in counts]
    rows = {n: e["row_count"] for n, e in before["datasets"].items()}
    assert order == sorted(order, key=lambda n: -rows[n])
    assert r["fetched"] == ["quadrant"] and [e[0] for e in r["errors"]] == ["facility"]
    assert sorted(r["unchanged"]) == sorted(set(rows) - {"quadrant", "my_table"})
    after = json.loads((work / "sodir_index.json").read_text())
    assert after["datasets"]["quadrant"]["row_count"] == 4
    assert after["last_full_check_iso"] != before["last_full_check_iso"]
    for n in r["unchanged"]:
        b, a = before["datasets"][n], after["datasets"][n]
        assert a["count_checked_at_iso"] != b["count_checked_at_iso"]
        assert {k: v for k, v in a.items() if k != "count_checked_at_iso"} == {
            k: v for k, v in b.items() if k != "count_checked_at_iso"}


def test_zero_dataset_cooldown_fetches_everything_two_at_a_time(first, env, tmp_path):
    work = copy_work(first, tmp_path)
    env.set_delay(0.05)
    try:
        env.clear_log()
        r = sodir.refresh(str(work), blueprint_of(NAMES), dataset_cooldown_days=0, concurrency=2)
    finally:
        env.set_delay(0.0)
    assert sorted(r["fetched"]) == sorted(first["report"]["fetched"])
    assert not any("returnCountOnly" in p for p in env.paths())
    assert env.peak_in_flight == 2


def test_a_refresh_with_no_datasets_saves_an_index(env, tmp_path):
    work = tmp_path / "a" / "b"
    r = sodir.refresh(str(work), '{"nodes": {}}')
    assert all(r[k] == [] for k in ["fetched", "unchanged", "user_supplied", "cached", "unfetchable", "errors"])
    assert set(r["preprocess"].values()) == {None}
    for d in [tmp_path / "a", work, work / "csv", work / "graph"]:
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    doc = json.loads((work / "sodir_index.json").read_text())
    assert doc["datasets"] == {} and doc["last_full_check_iso"] is not None


@pytest.mark.parametrize("text, message", [
    ('{"schema_version": 1, "endpoint": "x", "datas', "decode error: sodir_index.json: "),
    ('{"schema_version": 1, "endpoint": "x", "datasets": {"f": {"kind": "layer"}}}', "missing field `csv_path`"),
    ('{"schema_version": "1", "endpoint": "x", "datasets": {}}', "schema_version"),
    ('{"schema_version": 1, "schema_version": 1, "endpoint": "x", "datasets": {}}', "duplicate field"),
    ('{"schema_version": 1, "endpoint": "x", "datasets": {}} x', "decode error: sodir_index.json: "),
])
def test_a_bad_index_fails_the_refresh(env, tmp_path, text, message):
    (tmp_path / "sodir_index.json").write_text(text)
    with pytest.raises(ValueError, match="^decode error: sodir_index.json: ") as e:
        sodir.refresh(str(tmp_path), blueprint_of(["field"]))
    assert message in str(e.value)


def test_the_array_form_and_unknown_members_load(env, tmp_path):
    entry = ["layer", 1002, "u", "csv/quadrant.csv", 3, "2999-01-01T00:00:00Z", "2999-01-01T00:00:00+00:00", None]
    (tmp_path / "sodir_index.json").write_text(json.dumps(
        [1, "e", "2999-01-01T00:00:00+00:00", {"quadrant": entry}]))
    (tmp_path / "csv").mkdir()
    (tmp_path / "csv" / "quadrant.csv").write_text("qdrName\n0\n1\n2\n")
    env.clear_log()
    r = sodir.refresh(str(tmp_path), blueprint_of(["quadrant"]))
    assert r["cached"] == ["quadrant"] and env.paths() == []
    doc = json.loads((tmp_path / "sodir_index.json").read_text())
    assert doc["endpoint"] == "e" and list(doc["datasets"]["quadrant"]) == [
        "kind", "layer_id", "base_url", "csv_path", "row_count", "fetched_at_iso", "count_checked_at_iso"]


def test_a_work_directory_below_a_file(env, tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError, match="^io error: "):
        sodir.refresh(str(tmp_path / "file" / "work"), blueprint_of(["field"]))


def test_from_blueprint_native_over_the_refreshed_csvs(first, tmp_path):
    work = first["work"]
    bp = {"nodes": {
        "Field": {"csv": "csv/field.csv", "pk": "fldNpdidField", "title": "fldName"},
        "Wellbore": {"csv": "csv/wellbore.csv", "pk": "wlbNpdidWellbore", "title": "wlbName",
                     "connections": {"fk_edges": {"IN_FIELD": {"target": "Field", "fk": "fldNpdidField"}}}},
        "Block": {"csv": "csv/block.csv", "pk": "blcNpdidBlock", "title": "blcName"},
        "Announcement": {"csv": "csv/announced_history.csv", "pk": "auto",
                         "connections": {"fk_edges": {"OF_BLOCK": {"target": "Block", "fk": "blcNpdidBlock"}}}}}}
    path = work / "graph_blueprint.json"
    path.write_text(json.dumps(bp))
    g, _ = ombrix.from_blueprint_native(str(path))
    count = lambda q: g.cypher(q).to_list()[0]["c"]
    fields = pd.read_csv(work / "csv" / "field.csv")
    wells = pd.read_csv(work / "csv" / "wellbore.csv")
    blocks = pd.read_csv(work / "csv" / "block.csv")
    hist = pd.read_csv(work / "csv" / "announced_history.csv")
    assert count("MATCH (n:Field) RETURN count(n) AS c") == len(fields)
    assert count("MATCH (n:Wellbore) RETURN count(n) AS c") == len(wells)
    assert count("MATCH (n:Announcement) RETURN count(n) AS c") == len(hist)
    assert count("MATCH ()-[r:IN_FIELD]->(:Field) RETURN count(r) AS c") == len(
        wells.merge(fields, on="fldNpdidField"))
    assert count("MATCH ()-[r:OF_BLOCK]->(:Block) RETURN count(r) AS c") == len(
        hist.dropna(subset=["blcNpdidBlock"]).merge(blocks, on="blcNpdidBlock"))


def test_an_index_save_failing_mid_run_stops_the_refresh(env, tmp_path):
    """The index is saved after every dataset; when a save fails (here the
    index name is taken by a directory), the refresh stops with that error
    instead of fetching on with nothing recorded, and leaves no temporary
    file behind."""
    (tmp_path / "sodir_index.json").mkdir()
    env.clear_log()
    with pytest.raises(OSError, match="^io error: .*sodir_index.json: "):
        sodir.refresh(str(tmp_path), blueprint_of(["field", "wellbore", "company", "discovery", "licence"]),
                      concurrency=1)
    assert (tmp_path / "sodir_index.json").is_dir() and list((tmp_path / "sodir_index.json").iterdir()) == []
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".sodir_index")] == []
    # One dataset in flight at a time: the run stopped after the first.
    first_layers = {p.split("/query")[0] for p in env.paths() if "/query?" in p}
    assert len(first_layers) == 1


@pytest.mark.parametrize("argument", ["index_cooldown_days", "dataset_cooldown_days"])
def test_a_negative_cooldown_is_refused(env, tmp_path, argument):
    with pytest.raises(ValueError, match=f"^{argument} must be 0 or more, got -1$"):
        sodir.refresh(str(tmp_path), blueprint_of(["field"]), **{argument: -1})
    assert list(tmp_path.iterdir()) == []


def test_a_server_in_a_thread_of_the_same_process_is_answered(tmp_path):
    """The refresh lets go of the interpreter lock while it waits on the
    network, so a stand-in server on a thread of the calling process (as an
    agent's own tools may be) answers it instead of the call waiting for
    ever. Run in a child so that a hang fails the test by its timeout."""
    code = f"""
import json, os, sys
sys.path[:0] = {[os.path.dirname(__file__)] + [p for p in sys.path if p]!r}
import ombrix
from factmaps_server import FactMapsServer, install, offshore_layers
srv = FactMapsServer().start()
install(srv, offshore_layers())
os.environ["OMBRIX_FACTMAPS_URL"] = srv.root
r = ombrix._sodir_internal.refresh({str(tmp_path / "work")!r}, {blueprint_of(["field"])!r})
print(r["fetched"])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['field']"
