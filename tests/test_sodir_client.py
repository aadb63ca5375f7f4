"""The FactMaps client inside a refresh: retries with backoff, the errors of
throttling, server errors, non-JSON bodies and a service that ignores the
page offset, and a failed dataset leaving its old CSV alone."""
import json

import pytest

import ombrix
from factmaps_server import LAYER_IDS, RemoteFactMaps, feature, point

sodir = ombrix._sodir_internal


@pytest.fixture(scope="module")
def server():
    srv = RemoteFactMaps()
    yield srv
    srv.stop()


@pytest.fixture
def env(server, monkeypatch):
    monkeypatch.setenv("OMBRIX_FACTMAPS_URL", server.root)
    server.reset()
    server.clear_log()
    yield server
    server.reset()


def refresh_one(workdir, name, **kw):
    return sodir.refresh(str(workdir), json.dumps({"nodes": {"N": {"csv": f"{name}.csv"}}}), **kw)


def page_url(server, name, offset=0):
    base, layer = LAYER_IDS[name]
    return (f"{server.root}{base}/{layer}/query?where=1%3D1&outFields=*&returnGeometry=true"
            f"&resultOffset={offset}&resultRecordCount=1000&f=geojson")


def test_throttling_is_retried_after_growing_sleeps(env, tmp_path):
    env.set_layer("tuf", features=[feature({"a": 1})], fail_first=[429, 429, 429])
    r = refresh_one(tmp_path, "tuf")
    assert r["fetched"] == ["tuf"] and r["errors"] == []
    times = [t for t, _, _ in env.log]
    assert len(times) == 4
    gaps = [b - a for a, b in zip(times, times[1:])]
    for gap, want in zip(gaps, [0.5, 1.0, 2.0]):
        assert want - 0.05 <= gap <= want + 0.4


@pytest.mark.parametrize("drops, fetched", [(3, True), (4, False)])
def test_dropped_connections_are_retried_after_growing_sleeps(env, tmp_path, drops, fetched):
    """A connection closed without an answer is a transport failure: retried
    like throttling (0.5 s, 1 s, 2 s), and after the third retry an error."""
    env.set_layer("tuf", features=[feature({"a": 1})], fail_first=["drop"] * drops)
    r = refresh_one(tmp_path, "tuf")
    times = [t for t, _, _ in env.log]
    assert len(times) == 4
    for gap, want in zip([b - a for a, b in zip(times, times[1:])], [0.5, 1.0, 2.0]):
        assert want - 0.05 <= gap <= want + 0.4
    if fetched:
        assert r["fetched"] == ["tuf"] and r["errors"] == []
    else:
        assert r["fetched"] == []
        [(name, text)] = r["errors"]
        assert name == "tuf" and text.startswith(f"http error: error sending request for url ({page_url(env, 'tuf')})")


@pytest.mark.parametrize("layer, message", [
    ({"status": 500}, "rate limited after 3 retries; back off and try again later"),
    ({"status": 403}, "bad response: 403 for {url}"),
    ({"body": "<html>busy</html>"}, "decode error: json from {url}: "),
    ({"body": "[" * 200 + "]" * 200}, "decode error: json from {url}: nesting deeper than 128 levels"),
])
def test_request_failures_become_dataset_errors(env, tmp_path, layer, message):
    env.set_layer("tuf", **layer)
    r = refresh_one(tmp_path, "tuf")
    assert r["fetched"] == [] and len(r["errors"]) == 1
    name, text = r["errors"][0]
    assert name == "tuf" and text.startswith(message.format(url=page_url(env, "tuf")))
    assert len(env.log) == (4 if layer.get("status") == 500 else 1)


def test_a_service_that_ignores_the_offset_is_malformed(env, tmp_path):
    env.set_layer("tuf", features=[feature({"i": i}, point(i, 0)) for i in range(1000)], ignore_offset=True)
    r = refresh_one(tmp_path, "tuf")
    assert [e[0] for e in r["errors"]] == ["tuf"] and r["errors"][0][1].startswith("malformed: ")
    assert len(env.log) <= 3
    assert not (tmp_path / "csv" / "tuf.csv").exists()


def test_a_failed_dataset_keeps_its_old_csv_and_entry(env, tmp_path):
    env.set_layer("tuf", features=[feature({"a": "old"})])
    # A permit count beyond what the semaphore holds is clamped, not refused.
    assert refresh_one(tmp_path, "tuf", concurrency=2 ** 62)["fetched"] == ["tuf"]
    csv = tmp_path / "csv" / "tuf.csv"
    before_csv, before_index = csv.read_bytes(), json.loads((tmp_path / "sodir_index.json").read_text())
    env.set_layer("tuf", status=503)
    r = refresh_one(tmp_path, "tuf", dataset_cooldown_days=0)
    assert r["errors"][0][1].startswith("rate limited")
    assert csv.read_bytes() == before_csv
    after_index = json.loads((tmp_path / "sodir_index.json").read_text())
    assert after_index["datasets"] == before_index["datasets"]
    assert sorted(p.name for p in csv.parent.iterdir()) == ["tuf.csv"]


@pytest.mark.parametrize("pages, count, expected_pages", [
    (1000, {"count": 1000}, [0, 1000]),
    (0, {"nocount": 1}, [0]),
    (3, "weird", [0]),
])
def test_layer_sizes_and_count_answers(env, tmp_path, pages, count, expected_pages):
    env.set_layer("tuf", features=[feature({"i": i}) for i in range(pages)], count=count)
    r = refresh_one(tmp_path, "tuf")
    assert r["fetched"] == ["tuf"]
    offsets = [int(p.split("resultOffset=")[1].split("&")[0]) for p in env.paths() if "resultOffset" in p]
    assert offsets == expected_pages
    text = (tmp_path / "csv" / "tuf.csv").read_text()
    assert text.count("\n") == pages + 1
    if pages == 0:
        # No rows: the header comes from the description, and wkt_geometry always ends it.
        assert text == "wkt_geometry\n"
    # A full count check: equal counts leave the dataset unchanged, a different answer downloads again.
    env.clear_log()
    r = refresh_one(tmp_path, "tuf", index_cooldown_days=0)
    assert (r["unchanged"], r["fetched"]) == ((["tuf"], []) if pages in (1000, 0) else ([], ["tuf"]))
    assert "returnCountOnly=true" in env.paths()[0]


def test_an_unusable_service_root_is_refused(monkeypatch, tmp_path):
    monkeypatch.setenv("OMBRIX_FACTMAPS_URL", "http://example.invalid")
    with pytest.raises(ValueError, match="^decode error: .*OMBRIX_FACTMAPS_URL"):
        refresh_one(tmp_path, "tuf")


def test_a_body_over_256_mib_is_refused(env, tmp_path):
    env.set_layer("tuf", huge_body_mib=257)
    r = refresh_one(tmp_path, "tuf")
    assert r["fetched"] == [] and r["errors"][0][1].startswith("http error: response body from ")
    assert "exceeds the limit of 268435456 bytes" in r["errors"][0][1]
