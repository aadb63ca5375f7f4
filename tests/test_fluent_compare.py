"""compare(): containment and intersection against a shapely cross product, distance against
pyproj, clustering against known blobs and text_score against a numpy float32 cosine filter."""

import numpy as np
import pandas as pd
import pytest
import shapely
from pyproj import Geod

import ombrix

GEOD = Geod(ellps="WGS84")
RNG = np.random.default_rng(7)

FIELDS = pd.DataFrame({
    "id": [1, 2, 3], "title": ["F1", "F2", "F3"],
    "wkt": ["POLYGON((5 60, 5.5 60, 5.5 60.5, 5 60.5, 5 60))",
            "POLYGON((5.3 60.3, 6 60.3, 6 61, 5.3 61, 5.3 60.3))",
            "POLYGON((2 56, 3 56, 2.5 57, 2 56))"],
})
N_WELLS = 60
WELLS = pd.DataFrame({
    "id": range(100, 100 + N_WELLS), "title": [f"W{i}" for i in range(N_WELLS)],
    "lat": RNG.uniform(55.5, 61.2, N_WELLS), "lon": RNG.uniform(1.5, 6.5, N_WELLS),
})


@pytest.fixture(scope="module")
def g():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(FIELDS, "Field", "id", "title")
    g.add_nodes(WELLS, "Well", "id", "title")
    g.set_spatial("Field", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    return g


def pairs(result):
    """{source title: set of target titles} of the comparison's level."""
    return {k: set(v) for k, v in result.titles(flatten_single_parent=False).items()} if result.indices() else {}


def test_contains_equals_a_shapely_cross_product(g):
    want = {}
    for _, f in FIELDS.iterrows():
        poly = shapely.from_wkt(f["wkt"])
        inside = {w["title"] for _, w in WELLS.iterrows() if poly.contains(shapely.Point(w["lon"], w["lat"]))}
        if inside:
            want[f["title"]] = inside
    result = g.select("Field").compare("Well", "contains")
    assert pairs(result) == want
    assert result.explain().endswith(f"COMPARE Well ({sum(map(len, want.values()))} nodes)")
    # filter and limit act per group.
    limited = g.select("Field").compare("Well", "contains", sort="lat", limit=1)
    assert all(len(v) == 1 for v in pairs(limited).values())


def test_intersects_and_contains_of_geometries(g):
    got = pairs(g.select("Field").compare("Field", "intersects"))
    polys = {f["title"]: shapely.from_wkt(f["wkt"]) for _, f in FIELDS.iterrows()}
    want = {a: {b for b in polys if pa.intersects(polys[b])} for a, pa in polys.items()}
    assert got == {k: v for k, v in want.items() if v}
    inner = {a: {b for b in polys if pa.contains(polys[b])} for a, pa in polys.items()}
    assert pairs(g.select("Field").compare("Field", {"type": "contains", "resolve": "geometry"})) == \
        {k: v for k, v in inner.items() if v}


@pytest.mark.parametrize("max_m", [0.0, 25_000.0, 120_000.0])
def test_distance_equals_a_pyproj_filter(g, max_m):
    lat = WELLS["lat"].to_numpy()
    lon = WELLS["lon"].to_numpy()
    want = {}
    for i in range(N_WELLS):
        _, _, d = GEOD.inv(np.full(N_WELLS, lon[i]), np.full(N_WELLS, lat[i]), lon, lat)
        near = {WELLS["title"][j] for j in range(N_WELLS) if d[j] <= max_m}
        want[WELLS["title"][i]] = near
    got = pairs(g.select("Well").compare("Well", {"type": "distance", "max_m": max_m}))
    assert got == {k: v for k, v in want.items() if v}


def test_distance_bound_is_inclusive(g):
    h = ombrix.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"id": [1, 2], "title": ["a", "b"], "lat": [60.0, 60.1], "lon": [5.0, 5.0]}), "P", "id",
                "title")
    h.set_spatial("P", location=("lat", "lon"))
    _, _, d = GEOD.inv(5.0, 60.0, 5.0, 60.1)
    assert pairs(h.select("P").where({"title": "a"}).compare("P", {"type": "distance", "max_m": d})) == \
        {"a": {"a", "b"}}
    assert pairs(h.select("P").where({"title": "a"}).compare("P", {"type": "distance", "max_m": d * 0.999})) == \
        {"a": {"a"}}


def blobs():
    centres = [(0.0, 0.0), (100.0, 100.0), (-100.0, 50.0)]
    rows = []
    for c, (x, y) in enumerate(centres):
        for i in range(6):
            rows.append({"id": len(rows), "title": f"b{c}_{i}", "x": x + RNG.uniform(-1, 1), "y": y + RNG.uniform(-1, 1),
                         "blob": c})
    rows.append({"id": len(rows), "title": "lone1", "x": 300.0, "y": -300.0, "blob": 3})
    rows.append({"id": len(rows), "title": "lone2", "x": -300.0, "y": 300.0, "blob": 4})
    return pd.DataFrame(rows)


@pytest.mark.parametrize("method", [
    {"type": "cluster", "algorithm": "kmeans", "k": 5, "features": ["x", "y"]},
    {"type": "cluster", "algorithm": "dbscan", "eps": 0.05, "min_samples": 2, "features": ["x", "y"]},
])
def test_clusters_of_separated_blobs_are_the_blobs(method):
    df = blobs()
    h = ombrix.KnowledgeGraph()
    h.add_nodes(df, "B", "id", "title")
    result = h.select("B").compare("B", method)
    clusters = [{parent} | set(children) for parent, children in result.titles(flatten_single_parent=False).items() if parent != "Root"]
    titles = result.titles(flatten_single_parent=False)
    singles = titles.get("Root", [])
    got = sorted(sorted(c) for c in clusters) + sorted([t] for t in singles)
    want = sorted(sorted(g["title"]) for _, g in df.groupby("blob") if len(g) > 1) + \
        sorted([t] for t in df.groupby("blob").filter(lambda g: len(g) == 1)["title"])
    if method["algorithm"] == "dbscan":
        # The two lone points are noise: together one cluster of their own.
        want = sorted(sorted(g["title"]) for _, g in df[df["blob"] < 3].groupby("blob")) + [["lone1", "lone2"]]
        got = sorted(sorted(c) for c in clusters)
    assert sorted(got) == sorted(want)


def test_text_score_equals_a_float32_cosine_filter():
    n = 12
    vectors = RNG.normal(size=(n, 8)).astype(np.float32)
    h = ombrix.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"id": range(n), "title": [f"d{i}" for i in range(n)], "text": ["t"] * n}), "Doc", "id",
                "title")
    h.set_embeddings("Doc", "text", {i: vectors[i].tolist() for i in range(n)})
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    scores = unit @ unit.T
    threshold = 0.2
    want = {f"d{i}": {f"d{j}" for j in range(n) if j != i and scores[i, j] >= threshold} for i in range(n)}
    got = pairs(h.select("Doc").compare("Doc", {"type": "text_score", "property": "text", "threshold": threshold}))
    assert got == {k: v for k, v in want.items() if v}


@pytest.mark.parametrize("target, method, exc, message", [
    ("Well", "nearest", ValueError, "Unknown traversal method: 'nearest'. Valid: 'contains', 'intersects', "
                                    "'distance', 'text_score', 'cluster'"),
    ("Well", "distance", ValueError, "method 'distance' requires 'max_m' (dict) or max_distance_m parameter"),
    ([], "contains", ValueError, "method 'contains' requires a target_type (first arg to traverse)"),
    ("Nope", "contains", ValueError, 'Target type \'Nope\' not found in graph. Available: ['),
    ("Well", {"type": "text_score"}, ValueError, "method 'text_score' requires 'property'"),
    ("Well", {"type": "text_score", "property": "x"}, ValueError, "No embeddings found for type 'Field', property 'x'"),
    ("Well", {"max_m": 5}, ValueError, "method dict must contain 'type' key"),
    ("Well", {"type": "contains", "resolve": "middle"}, ValueError, "Unknown resolve mode: 'middle'"),
    ("Well", ["contains"], TypeError, "method= must be a string"),
    ("Well", {"type": "cluster", "features": ["lat"]}, ValueError, "method 'cluster' requires 'algorithm'"),
    ("Well", {"type": "cluster", "algorithm": "kmeans", "features": ["lat"]}, ValueError,
     "No nodes remain after type filter for clustering"),
    (None, {"type": "cluster", "algorithm": "kmeans", "features": ["lat"]}, ombrix.ArgumentError,
     "Invalid argument: target_type must be a string or list of strings"),
    (["Well", 5], "contains", ombrix.ArgumentError, "Invalid argument: target_type must be a string or list of strings"),
    ("Field", {"type": "cluster", "algorithm": "kmeans", "features": ["lat"]}, ValueError,
     "method='cluster' with algorithm='kmeans' requires k parameter"),
    ("Field", {"type": "cluster", "algorithm": "optics", "features": ["lat"]}, ValueError,
     "Unknown clustering algorithm: 'optics'. Valid: 'kmeans', 'dbscan'"),
])
def test_compare_refusals_leave_the_selection(g, target, method, exc, message):
    chain = g.select("Field")
    with pytest.raises(exc) as e:
        chain.compare(target, method)
    assert message in str(e.value)
    assert len(chain.indices()) == len(FIELDS)


def test_distance_across_the_antimeridian():
    h = ombrix.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"id": [1, 2, 3], "title": ["east", "west", "far"], "lat": [0.0, 0.0, 0.0],
                              "lon": [179.99, -179.99, 170.0]}), "P", "id", "title")
    h.set_spatial("P", location=("lat", "lon"))
    _, _, d = GEOD.inv(179.99, 0.0, -179.99, 0.0)
    got = pairs(h.select("P").where({"title": "east"}).compare("P", {"type": "distance", "max_m": d + 1}))
    assert got == {"east": {"east", "west"}}


def test_dbscan_on_located_features_measures_metres():
    # Two clusters 1 km wide, 100 km apart; eps in metres because the features are the location.
    lats = [60.0, 60.003, 60.006, 60.9, 60.903]
    h = ombrix.KnowledgeGraph()
    h.add_nodes(pd.DataFrame({"id": range(5), "title": list("abcde"), "lat": lats, "lon": [5.0] * 5}), "W", "id",
                "title")
    h.set_spatial("W", location=("lat", "lon"))
    result = h.select("W").compare("W", {"type": "cluster", "algorithm": "dbscan", "eps": 1000.0, "min_samples": 1,
                                         "features": ["lat", "lon"]})
    assert {k: set(v) for k, v in result.titles(flatten_single_parent=False).items()} == {"a": {"b", "c"}, "d": {"e"}}
