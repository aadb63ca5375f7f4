"""Spatial WHERE conditions and the spatial join: every fast-path WHERE gives
the rows of the same condition written so that no fast path applies, and
the shapely or pyproj answer; the fused SpatialJoin gives the rows of the
unfused query and of a shapely brute force, and is not built where its
MATCH does not open the query."""

import re

import numpy as np
import pandas as pd
import pytest
import shapely
from pyproj import Geod

import ombrix

GEOD = Geod(ellps="WGS84")
CENTRE = (59.9, 10.7)


def polygon_ring(rng, cx, cy, r):
    angles = np.sort(rng.uniform(0, 2 * np.pi, 7))
    radii = rng.uniform(0.4 * r, r, 7)
    return [(cx + a * np.cos(t), cy + a * np.sin(t)) for a, t in zip(radii, angles)]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(33)
    counties, fields = [], []
    for i in range(25):
        cx, cy = rng.uniform(9, 12.5), rng.uniform(59, 61)
        ring = polygon_ring(rng, cx, cy, 0.6)
        poly = shapely.Polygon(ring)
        if i % 4 == 0:  # a hole, wound either way
            poly = shapely.Polygon(ring, [polygon_ring(rng, cx, cy, 0.15)[::(-1) ** i]])
        if i % 3 == 0:  # clockwise exteriors are common in the wild
            poly = shapely.Polygon(list(poly.exterior.coords)[::-1], [list(h.coords) for h in poly.interiors])
        counties.append({"cid": i, "name": f"c{i}", "wkt": poly.wkt, "min_depth": int(rng.integers(0, 400))})
    counties.append({"cid": 99, "name": "nowhere", "wkt": None, "min_depth": 0})
    n = 1500
    lats, lons = rng.uniform(58.8, 61.2, n), rng.uniform(8.8, 12.8, n)
    wells = pd.DataFrame({"wid": np.arange(n), "name": [f"w{i}" for i in range(n)], "lat": lats, "lon": lons,
                          "depth": rng.integers(0, 500, n)})
    wells.loc[wells.wid % 50 == 7, ["lat", "lon"]] = np.nan  # no location
    for i in range(60):
        cx, cy = rng.uniform(9, 12.5), rng.uniform(59, 61)
        fields.append({"fid": i, "name": f"f{i}", "wkt": shapely.Polygon(polygon_ring(rng, cx, cy, 0.05)).wkt})
    return pd.DataFrame(counties), wells, pd.DataFrame(fields)


@pytest.fixture(scope="module")
def g(data):
    counties, wells, fields = data
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(counties, "County", "cid", "name", column_types={"wkt": "geometry"})
    kg.add_nodes(wells, "Well", "wid", "name", column_types={"lat": "location.lat", "lon": "location.lon"})
    kg.add_nodes(fields, "Field", "fid", "name", column_types={"wkt": "geometry"})
    return kg


def pairs(rows, a="c", b="w"):
    return sorted((r[a], r[b]) for r in rows)


def brute_contains(counties, points, keep=lambda county, item: True):
    out = []
    for _, c in counties.iterrows():
        if not isinstance(c.wkt, str):
            continue
        poly = shapely.from_wkt(c.wkt)
        for item, (lon, lat) in points:
            if lat == lat and poly.contains(shapely.Point(lon, lat)) and keep(c, item):
                out.append((c["name"], item["name"]))
    return sorted(out)


def well_points(wells):
    return [(w, (w.lon, w.lat)) for _, w in wells.iterrows()]


def ops(g, query, **kw):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **kw)]


JOIN = "MATCH (c:County), (w:Well) WHERE {cond} RETURN c.name AS c, w.name AS w"


def test_join_is_explained_and_equals_brute_force_and_unfused_rows(g, data):
    counties, wells, _ = data
    q = JOIN.format(cond="contains(c, w) AND w.depth > c.min_depth")
    assert "SpatialJoin :County \u2287 :Well" in ops(g, q)
    want = brute_contains(counties, well_points(wells), lambda c, w: w.depth > c.min_depth)
    assert want
    assert pairs(g.cypher(q).to_list()) == want
    assert pairs(g.cypher(q, disable_optimizer=True).to_list()) == want
    swapped = JOIN.format(cond="w.depth > c.min_depth AND contains(c, w)")
    assert "SpatialJoin :County \u2287 :Well" in ops(g, swapped)
    assert pairs(g.cypher(swapped).to_list()) == want


def test_centroid_join_equals_brute_force(g, data):
    counties, _, fields = data
    q = ("MATCH (c:County) MATCH (f:Field) WHERE contains(c, centroid(f)) "
         "RETURN c.name AS c, f.name AS f")
    assert "SpatialJoin :County \u2287 :Field" in ops(g, q)
    centroids = [(f, (shapely.from_wkt(f.wkt).centroid.x, shapely.from_wkt(f.wkt).centroid.y))
                 for _, f in fields.iterrows()]
    want = brute_contains(counties, centroids)
    assert want
    assert pairs(g.cypher(q).to_list(), "c", "f") == want
    assert pairs(g.cypher(q, disable_optimizer=True).to_list(), "c", "f") == want
    # A WHERE between the two MATCH clauses joins the remainder (or, pushed
    # into the node pattern first, is tested by the join on each county).
    q1 = ("MATCH (c:County) WHERE c.min_depth > 150 MATCH (f:Field) WHERE contains(c, centroid(f)) "
          "RETURN c.name AS c, f.name AS f")
    assert "SpatialJoin :County \u2287 :Field" in ops(g, q1)
    deep = set(counties.name[counties.min_depth > 150])
    assert pairs(g.cypher(q1).to_list(), "c", "f") == [p for p in want if p[0] in deep]
    assert pairs(g.cypher(q1, disable_optimizer=True).to_list(), "c", "f") == [p for p in want if p[0] in deep]
    # Written on the nodes themselves this shape is not fused.
    assert not any(o.startswith("SpatialJoin") for o in
                   ops(g, "MATCH (c:County) MATCH (f:Field) WHERE contains(c, f) RETURN c.name"))


def test_join_after_unwind_is_not_fused_and_keeps_bindings(g, data):
    counties, wells, _ = data
    q = ("UNWIND [1, 2] AS k MATCH (c:County), (w:Well) WHERE contains(c, w) "
         "RETURN k, c.name AS c, w.name AS w")
    assert not any(o.startswith("SpatialJoin") for o in ops(g, q))
    rows = g.cypher(q).to_list()
    once = brute_contains(counties, well_points(wells))
    assert sorted((r["k"], r["c"], r["w"]) for r in rows) == sorted((k, c, w) for k in (1, 2) for c, w in once)


def test_pushed_down_conditions_are_kept_by_the_join(g, data):
    counties, wells, _ = data
    q = JOIN.format(cond="contains(c, w) AND w.depth > 100 AND c.min_depth < 200")
    assert "SpatialJoin :County \u2287 :Well" in ops(g, q)
    want = brute_contains(counties, well_points(wells), lambda c, w: w.depth > 100 and c.min_depth < 200)
    assert want and pairs(g.cypher(q).to_list()) == want
    assert pairs(g.cypher(q, disable_optimizer=True).to_list()) == want


NOT_FUSED = [
    "contains(c, w) OR w.depth > c.min_depth",
    "NOT contains(c, w)",
    "contains(c, c)",
]


@pytest.mark.parametrize("cond", NOT_FUSED)
def test_other_shapes_are_not_fused_and_agree(g, cond):
    q = JOIN.format(cond=cond)
    assert not any(o.startswith("SpatialJoin") for o in ops(g, q))
    assert pairs(g.cypher(q).to_list()) == pairs(g.cypher(q, disable_optimizer=True).to_list())


# ---- fast paths of WHERE against the general evaluator ------------------------------------------

# (fast form, the same condition that no fast path recognises)
FAST_FORMS = [
    ("contains(c, w)", "contains(c, w) = true"),
    ("NOT contains(c, w)", "NOT (contains(c, w) = true)"),
    ("contains(c, w) AND w.depth > 100", "contains(c, w) = true AND w.depth > 100"),
    ("contains(c, point(60.0, 10.5))", "contains(c, point(60.0, 10.5)) = true"),
    ("NOT contains(c, point(60.0, 10.5))", "NOT (contains(c, point(60.0, 10.5)) = true)"),
]


@pytest.mark.parametrize("fast,plain", FAST_FORMS)
def test_contains_fast_path_equals_general_evaluator(g, fast, plain):
    q = "MATCH (c:County), (w:Well) WHERE {} RETURN c.name AS c, w.name AS w"
    got = pairs(g.cypher(q.format(fast), disable_optimizer=True).to_list())
    assert got == pairs(g.cypher(q.format(plain), disable_optimizer=True).to_list())
    assert got == pairs(g.cypher(q.format(fast)).to_list())


def test_container_without_geometry_keeps_rows_under_not(g):
    rows = g.cypher("MATCH (c:County {name: 'nowhere'}), (w:Well) WHERE NOT contains(c, w) RETURN count(*) AS n",
                    disable_optimizer=True).to_list()
    assert rows[0]["n"] == 1500


def test_contained_polygon_is_tested_at_its_centroid(g, data):
    counties, _, fields = data
    got = pairs(g.cypher("MATCH (c:County), (f:Field) WHERE contains(c, f) RETURN c.name AS c, f.name AS f",
                         disable_optimizer=True).to_list(), "c", "f")
    plain = pairs(g.cypher("MATCH (c:County), (f:Field) WHERE contains(c, f) = true RETURN c.name AS c, "
                           "f.name AS f", disable_optimizer=True).to_list(), "c", "f")
    assert got == plain


DIST_FORMS = [
    ("distance(w.lat, w.lon, 59.9, 10.7) < 40000", "distance(w.lat, w.lon, 59.9, 10.7) + 0 < 40000", False),
    ("40000 >= distance(w.lat, w.lon, 59.9, 10.7)", "distance(w.lat, w.lon, 59.9, 10.7) + 0 <= 40000", True),
    ("distance(point(w.lat, w.lon), point(59.9, 10.7)) <= 40000",
     "distance(point(w.lat, w.lon), point(59.9, 10.7)) + 0 <= 40000", True),
    ("w.depth > 100 AND distance(w.lat, w.lon, 59.9, 10.7) < 40000",
     "w.depth > 100 AND distance(w.lat, w.lon, 59.9, 10.7) + 0 < 40000", False),
    ("distance(w.lat, w.lon, 59.9, 10.7) < 40000 AND w.depth > 100",
     "distance(w.lat, w.lon, 59.9, 10.7) + 0 < 40000 AND w.depth > 100", False),
]


# The WHERE after WITH (filter_rows), inside the leading MATCH, and in the
# streaming count of a one-node scan.
DIST_QUERIES = ["MATCH (w:Well) WITH w WHERE {} RETURN w.name AS w", "MATCH (w:Well) WHERE {} RETURN w.name AS w"]


def outcome(kg, query):
    """The sorted rows of a query, or the message it fails with: the fast
    path and the general evaluator must agree on either."""
    try:
        return sorted(r["w"] for r in kg.cypher(query).to_list())
    except ombrix.CypherExecutionError as e:
        return str(e)


@pytest.fixture(scope="module")
def located(data):
    """The wells that have a location: a distance over a missing coordinate
    fails, so the comparison with pyproj runs where every row has one."""
    _, wells, _ = data
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(wells.dropna(subset=["lat", "lon"]), "Well", "wid", "name",
                 column_types={"lat": "location.lat", "lon": "location.lon"})
    return kg


@pytest.mark.parametrize("query", DIST_QUERIES)
@pytest.mark.parametrize("fast,plain,inclusive", DIST_FORMS)
def test_distance_fast_path_equals_general_evaluator_and_pyproj(located, data, query, fast, plain, inclusive):
    _, wells, _ = data
    wells = wells.dropna(subset=["lat", "lon"])
    q = query
    got = sorted(r["w"] for r in located.cypher(q.format(fast)).to_list())
    assert got == sorted(r["w"] for r in located.cypher(q.format(plain)).to_list())
    count = located.cypher(f"MATCH (w:Well) WHERE {fast} RETURN count(*) AS n").to_list()[0]["n"]
    assert count == len(got)
    d = GEOD.inv(wells.lon.to_numpy(), wells.lat.to_numpy(), np.full(len(wells), CENTRE[1]),
                 np.full(len(wells), CENTRE[0]))[2]
    keep = (d <= 40000) if inclusive else (d < 40000)
    if "depth" in fast:
        keep &= wells.depth.to_numpy() > 100
    assert got == sorted(wells.name[keep])
    assert got


@pytest.mark.parametrize("query", DIST_QUERIES)
@pytest.mark.parametrize("fast,plain,inclusive", DIST_FORMS)
def test_distance_fast_path_fails_like_the_evaluator_on_missing_coordinates(g, query, fast, plain, inclusive):
    got = outcome(g, query.format(fast))
    assert got == outcome(g, query.format(plain))
    assert isinstance(got, str) and "must be numeric" in got


# The expectation changed with the behaviour: a missing coordinate used to
# give Null, it now fails as a value that is not a number does.
def test_distance_of_null_coordinates_fails(g):
    for expr, message in [("distance(w.lat, w.lon, 59.9, 10.7)", "distance(): args must be numeric"),
                          ("point(w.lat, w.lon)", "point(): lat must be numeric")]:
        with pytest.raises(ombrix.CypherExecutionError, match=re.escape(message)):
            g.cypher(f"MATCH (w:Well) WHERE w.wid = 7 RETURN {expr} AS v").to_list()


@pytest.mark.parametrize("missing", [False, True])
def test_distance_fast_path_on_odd_coordinates(missing):
    lats = [100.0, -95.0, 59.9, float("nan"), 59.9, 0.0, None]
    lons = [10.7, 10.7, 370.7, 10.7, float("inf"), 10.7, 10.7]
    frame = pd.DataFrame({"id": range(7), "lat": lats, "lon": lons})
    if not missing:
        frame = frame.dropna(subset=["lat"])
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(frame, "P", "id")
    for bound in (1000, 7_000_000, 20_000_000):
        fast = outcome(kg, f"MATCH (p:P) WHERE distance(p.lat, p.lon, 59.9, 10.7) < {bound} RETURN p.id AS w")
        plain = outcome(kg, f"MATCH (p:P) WHERE distance(p.lat, p.lon, 59.9, 10.7) + 0 < {bound} RETURN p.id AS w")
        assert fast == plain
        assert isinstance(fast, str) == missing
