"""Spatial functions in Cypher, checked against shapely and pyproj: geodesic
distances, areas of either winding with holes, lengths and perimeters,
centroids, overlays, buffers, hulls and validity; the contains/intersects
matrix under the strict boundary rule; and the edge cases with their
messages."""

import math

import numpy as np
import pandas as pd
import pytest
import shapely
from pyproj import Geod

import ombrix

GEOD = Geod(ellps="WGS84")


@pytest.fixture(scope="module")
def g():
    return ombrix.KnowledgeGraph()


def value(g, expr, **params):
    return g.cypher(f"RETURN {expr} AS v", params=params or None).to_list()[0]["v"]


def ring_area(ring):
    lons, lats = zip(*ring.coords)
    return abs(GEOD.polygon_area_perimeter(lons, lats)[0])


def oracle_area(geom):
    polys = geom.geoms if geom.geom_type == "MultiPolygon" else [geom]
    return sum(ring_area(p.exterior) - sum(ring_area(h) for h in p.interiors) for p in polys)


def line_length(coords):
    lons, lats = zip(*coords)
    return GEOD.line_length(lons, lats)


def rel_close(a, b, rel=1e-9):
    return math.isclose(a, b, rel_tol=rel, abs_tol=1e-6)


# ---- measures ------------------------------------------------------------------------

def test_geodesic_distances_match_pyproj(g):
    rng = np.random.default_rng(7)
    pts = np.column_stack([rng.uniform(-80, 80, 40), rng.uniform(-179, 179, 40),
                           rng.uniform(-80, 80, 40), rng.uniform(-179, 179, 40)])
    rows = g.cypher("UNWIND $p AS q RETURN distance(q[0], q[1], q[2], q[3]) AS d, "
                    "distance(point(q[0], q[1]), point(q[2], q[3])) AS e",
                    params={"p": pts.tolist()}).to_list()
    for (la1, lo1, la2, lo2), row in zip(pts, rows):
        want = GEOD.inv(lo1, la1, lo2, la2)[2]
        assert rel_close(row["d"], want) and rel_close(row["e"], want)
    assert value(g, "distance(0, 0, 0, 1)") == pytest.approx(111319.49, abs=0.01)
    assert value(g, "distance(point(5, 5), point(5, 5))") == 0.0


SQUARE = "POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))"
CW_SQUARE = "POLYGON((0 0, 0 1, 1 1, 1 0, 0 0))"
HOLED = "POLYGON((10 50, 12 50, 12 52, 10 52, 10 50), (10.5 50.5, 10.5 51, 11 51, 11 50.5, 10.5 50.5))"
HOLED_WRONG_WINDINGS = "POLYGON((10 50, 10 52, 12 52, 12 50, 10 50), (10.5 50.5, 11 50.5, 11 51, 10.5 51, 10.5 50.5))"
MULTI = "MULTIPOLYGON(((0 0, 2 0, 2 2, 0 2, 0 0)), ((5 5, 5 6, 6 6, 6 5, 5 5)))"
SHAPES = [SQUARE, CW_SQUARE, HOLED, HOLED_WRONG_WINDINGS, MULTI,
          "POLYGON((-70 -40, -60 -42, -58 -30, -69 -31, -70 -40))"]


@pytest.mark.parametrize("wkt", SHAPES)
def test_area_perimeter_length_and_centroid_match_oracles(g, wkt):
    geom = shapely.from_wkt(wkt)
    row = g.cypher("RETURN area($w) AS a, perimeter($w) AS p, geom_length($w) AS l, centroid($w) AS c",
                   params={"w": wkt}).to_list()[0]
    assert rel_close(row["a"], oracle_area(geom))
    polys = geom.geoms if geom.geom_type == "MultiPolygon" else [geom]
    assert rel_close(row["p"], sum(line_length(p.exterior.coords) for p in polys))
    assert rel_close(row["l"], sum(line_length(r.coords) for p in polys for r in [p.exterior, *p.interiors]))
    c = geom.centroid
    assert abs(row["c"]["latitude"] - c.y) < 1e-12 and abs(row["c"]["longitude"] - c.x) < 1e-12


def test_either_winding_measures_the_enclosed_area(g):
    ccw, cw = value(g, f"area('{SQUARE}')"), value(g, f"area('{CW_SQUARE}')")
    assert ccw == pytest.approx(1.23e10, rel=0.01) and rel_close(ccw, cw)
    assert rel_close(value(g, f"area('{HOLED}')"), value(g, f"area('{HOLED_WRONG_WINDINGS}')"))


def test_distance_between_geometries_uses_nearest_points(g):
    # Two long parallel lines about 100 m apart: the centroids are far apart,
    # the lines are not.
    a, b = "LINESTRING(0 0, 1 0)", "LINESTRING(0.5 0.0009, 3 0.0009)"
    want = GEOD.inv(0.5, 0.0, 0.5, 0.0009)[2]
    assert rel_close(value(g, f"distance('{a}', '{b}')"), want)
    # A point to a polygon: 0 on its edge, the geodesic to the closest point outside.
    assert value(g, f"distance(point(0.5, 0), '{SQUARE}')") == 0.0
    assert rel_close(value(g, f"distance(point(0.5, 2), '{SQUARE}')"), GEOD.inv(1, 0.5, 2, 0.5)[2])


OVERLAY_PAIRS = [
    ("POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", "POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))"),
    (HOLED, "POLYGON((10.7 50.7, 13 50.7, 13 53, 10.7 53, 10.7 50.7))"),
    (MULTI, "POLYGON((1 1, 5.5 1, 5.5 5.5, 1 5.5, 1 1))"),
]


@pytest.mark.parametrize("a,b", OVERLAY_PAIRS)
@pytest.mark.parametrize("fn,op", [("geom_union", shapely.union), ("geom_difference", shapely.difference),
                                   ("geom_intersection", shapely.intersection)])
def test_overlays_match_shapely_areas(g, a, b, fn, op):
    wkt = value(g, f"{fn}($a, $b)", a=a, b=b)
    got = shapely.from_wkt(wkt)
    assert got.geom_type == "MultiPolygon"
    assert rel_close(oracle_area(got), oracle_area(op(shapely.from_wkt(a), shapely.from_wkt(b))))


def test_point_buffer_is_the_32_gon(g):
    got = shapely.from_wkt(value(g, "geom_buffer('POINT(0 0)', 111320)"))
    ring = got.geoms[0].exterior.coords
    assert len(ring) == 33
    assert got.area == pytest.approx(math.pi, rel=0.01)
    assert ring[0] == pytest.approx((-1.0, 0.0))
    assert shapely.from_wkt(value(g, "geom_buffer('POINT(0 0)', 0)")).is_empty


def test_line_and_polygon_buffers(g):
    line = shapely.from_wkt(value(g, "geom_buffer('LINESTRING(0 0, 1 0)', 11132)"))
    assert line.geom_type == "MultiPolygon" and line.contains(shapely.Point(0.5, 0.09))
    assert shapely.from_wkt(value(g, "geom_buffer('LINESTRING(0 0, 1 0)', 0)")).is_empty
    same = shapely.from_wkt(value(g, f"geom_buffer('{SQUARE}', 0)"))
    assert same.area == pytest.approx(1.0)


HULL_SETS = [
    ["POINT(0 0)", "POINT(1 0)", "POINT(0 1)", "POINT(1 1)", "POINT(0.5 0.5)"],
    ["POINT(5 5)", SQUARE],
    [MULTI, "LINESTRING(-1 -1, 3 0)"],
]


@pytest.mark.parametrize("items", HULL_SETS)
def test_convex_hull_matches_shapely(g, items):
    got = shapely.from_wkt(value(g, "geom_convex_hull($l)", l=items))
    want = shapely.GeometryCollection([shapely.from_wkt(w) for w in items]).convex_hull
    assert got.area == pytest.approx(want.area, rel=1e-12)


VALIDITY = [SQUARE, HOLED, "POLYGON((0 0, 1 1, 1 0, 0 1, 0 0))", "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0), (1 1, 3 1, 3 3, 1 3, 1 1))",
            "LINESTRING(0 0, 1 1)", "MULTIPOLYGON(((0 0, 2 0, 2 2, 0 2, 0 0)), ((1 1, 3 1, 3 3, 1 3, 1 1)))"]


@pytest.mark.parametrize("wkt", VALIDITY)
def test_is_valid_matches_shapely(g, wkt):
    assert value(g, "geom_is_valid($w)", w=wkt) == shapely.is_valid(shapely.from_wkt(wkt))


# ---- the contains / intersects matrix ----------------------------------------------------------

MATRIX = [
    "POINT(5 5)", "POINT(0 5)", "POINT(20 5)", "POINT(2 2)", "POINT(12 5)",
    "LINESTRING(1 1, 4 4)", "LINESTRING(-5 5, 15 5)", "LINESTRING(0 0, 10 0)", "LINESTRING(20 20, 30 30)",
    "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))",
    "POLYGON((10 0, 20 0, 20 10, 10 10, 10 0))", "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (4 4, 6 4, 6 6, 4 6, 4 4))",
    "MULTIPOLYGON(((1 1, 3 1, 3 3, 1 3, 1 1)), ((11 1, 13 1, 13 3, 11 3, 11 1)))",
    "MULTIPOLYGON(((-1 -1, 11 -1, 11 11, -1 11, -1 -1)))",
    "MULTIPOINT((5 5), (50 50))", "MULTILINESTRING((2 2, 3 3), (40 40, 41 41))",
]


def members(geom):
    return list(geom.geoms) if hasattr(geom, "geoms") else None


def oracle_intersects(a, b):
    if members(a) is not None:
        return any(oracle_intersects(m, b) for m in members(a))
    if members(b) is not None:
        return any(oracle_intersects(a, m) for m in members(b))
    if a.geom_type == "Point" and b.geom_type == "Polygon":
        return b.contains(a)  # a point on the boundary does not count
    if b.geom_type == "Point" and a.geom_type == "Polygon":
        return a.contains(b)
    return a.intersects(b)


def oracle_contains(a, b):
    allowed = {"Polygon": {"Point", "LineString", "Polygon"},
               "MultiPolygon": {"Point", "LineString", "Polygon", "MultiPolygon"}}
    if b.geom_type not in allowed.get(a.geom_type, set()):
        return False
    return a.contains(b)


def test_contains_and_intersects_matrix_against_shapely(g):
    pairs = [(a, b) for a in MATRIX for b in MATRIX]
    rows = g.cypher("UNWIND $pairs AS p RETURN p[0] AS a, p[1] AS b, intersects(p[0], p[1]) AS i",
                    params={"pairs": [list(p) for p in pairs]}).to_list()
    for row in rows:
        a, b = shapely.from_wkt(row["a"]), shapely.from_wkt(row["b"])
        assert row["i"] == oracle_intersects(a, b), (row["a"], row["b"])
    containers = [w for w in MATRIX if not w.startswith("POINT")]
    rows = g.cypher("UNWIND $pairs AS p RETURN p[0] AS a, p[1] AS b, contains(p[0], p[1]) AS c",
                    params={"pairs": [[a, b] for a in containers for b in MATRIX]}).to_list()
    for row in rows:
        a, b = shapely.from_wkt(row["a"]), shapely.from_wkt(row["b"])
        assert row["c"] == oracle_contains(a, b), (row["a"], row["b"])


# ---- edge cases and messages -----------------------------------------------------------------

SQ10 = "'POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))'"

VALUES = [
    ("point(59.9, 10.7)", {"latitude": 59.9, "longitude": 10.7}),
    ("point(100, 200)", {"latitude": 100.0, "longitude": 200.0}),
    ("latitude(point(1, 2))", 1.0), ("longitude(point(1, 2))", 2.0),
    ("distance(point(0, 0), 'not wkt')", None),
    (f"contains({SQ10}, point(5, 5))", True), (f"contains({SQ10}, point(20, 5))", False),
    (f"contains({SQ10}, point(0, 5))", False),
    ("contains('x', point(1, 1))", False),
    ("intersects(point(1, 2), point(1, 2))", True),
    ("centroid(point(1, 2))", {"latitude": 1.0, "longitude": 2.0}),
    ("centroid('MULTIPOINT((0 0), (2 4))')", {"latitude": 2.0, "longitude": 1.0}),
    ("centroid('LINESTRING(0 0, 2 0)')", {"latitude": 0.0, "longitude": 1.0}),
    ("centroid('nothing')", None), ("area('nothing')", None), ("perimeter(null)", None),
    ("geom_union(null, 'POINT(1 1)')", None), ("geom_length('   ')", None), ("geom_is_valid(null)", None),
    ("geom_length('LINESTRING EMPTY')", 0.0), ("geom_length('POINT(5 5)')", 0.0),
    ("geom_convex_hull(null)", None),
    ("geom_difference('POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))', 'POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))')", "MULTIPOLYGON EMPTY"),
]


@pytest.mark.parametrize("expr,want", VALUES)
def test_values(g, expr, want):
    got = value(g, expr)
    if isinstance(want, float):
        assert got == pytest.approx(want)
    else:
        assert got == want


ERRORS = [
    ("point(1)", "point() requires 2 arguments: lat, lon"),
    ("point('59.9', 10.7)", "point(): lat must be numeric"),
    ("point(1, 'x')", "point(): lon must be numeric"),
    ("point(null, 1)", "point(): lat must be numeric"),
    ("latitude(null)", "latitude() requires a Point argument"),
    ("latitude('POINT(2 1)')", "latitude() requires a Point argument"),
    ("longitude(1, 2)", "longitude() requires 1 argument"),
    ("distance(1, 2, 3)", "distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments"),
    ("distance(0, 0, 'a', 1)", "distance(): args must be numeric"),
    ("distance(0, 0, null, 1)", "distance(): args must be numeric"),
    (f"contains(point(1, 1), {SQ10})", "contains(): first arg must be a geometry, not a point"),
    ("contains(1)", "contains() requires 2 arguments"),
    ("intersects('x', point(1, 2))", "spatial argument did not resolve to a geometry or point. Either pass "
     "column_types={'<col>': 'geometry'} (or 'location.lat'/'location.lon') during add_nodes(), or store the data "
     "under a conventional property name (wkt_geometry, geometry, geom, or wkt for WKT; latitude+longitude or "
     "lat+lon for points)."),
    ("area(point(1, 2))", "area(): arg must be a polygon geometry, not a point"),
    ("perimeter(point(1, 2))", "perimeter(): arg must be a geometry, not a point"),
    ("area('LINESTRING(0 0, 1 1)')", "area() requires a polygon geometry"),
    ("perimeter('POINT(1 1)')", "perimeter() requires a polygon or line geometry"),
    ("centroid('GEOMETRYCOLLECTION(POINT(1 1))')", "Could not calculate centroid for geometry"),
    ("geom_union('x', 'POINT(1 1)')", "Invalid WKT: "),
    ("geom_union('POINT(1 1)', 'POINT(1 1)')",
     "boolean ops require polygonal input \u2014 use buffer() to convert lines/points first"),
    ("geom_intersection('LINESTRING(0 0, 1 1)', 'POINT(1 1)')", "boolean ops require polygonal input"),
    ("geom_union(1)", "geom_union() requires 2 arguments: (g1, g2)"),
    ("geom_buffer('POINT(10 60)', -5)", "buffer(): negative distances are not supported"),
    ("geom_buffer('MULTIPOINT((1 1))', -1)", "buffer(): negative distances are not supported"),
    ("geom_buffer('POINT(10 60)', '5')", "geom_buffer(): second argument must be numeric (meters)"),
    ("geom_buffer('MULTIPOINT((1 1))', 5)", "buffer(): unsupported geometry type"),
    ("geom_length(5)", "expected a WKT string, Point, or spatial node/property"),
    ("geom_convex_hull()", "geom_convex_hull() requires at least 1 argument"),
    ("geom_convex_hull([])", "expected a WKT string, Point, or spatial node/property"),
    ("geom_convex_hull(['bad'])", "expected a WKT string, Point, or spatial node/property"),
    ("geom_convex_hull('GEOMETRYCOLLECTION EMPTY')", "convex_hull(): no points to hull"),
]


@pytest.mark.parametrize("expr,message", ERRORS)
def test_errors(g, expr, message):
    with pytest.raises(ombrix.CypherExecutionError) as exc:
        value(g, expr)
    assert str(exc.value).startswith(message) or message in str(exc.value)


def test_convex_hull_argument_forms(g):
    tri = shapely.from_wkt(value(g, "geom_convex_hull(['POINT(0 0)', 'POINT(1 0)', 'POINT(0 1)', 5, 'bad'])"))
    assert tri.area == pytest.approx(0.5)
    two = shapely.from_wkt(value(g, "geom_convex_hull('POINT(0 0)', 'POINT(1 1)')"))
    assert two.geom_type == "LineString" and two.length == pytest.approx(math.sqrt(2))
    text = shapely.from_wkt(value(g, "geom_convex_hull(\"['POINT(0 0)', 'POINT(2 0)', 'POINT(0 2)']\")"))
    assert text.area == pytest.approx(2.0)


# ---- nodes with conventional property names ----------------------------------------------------

@pytest.fixture(scope="module")
def places():
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4, 5], "name": ["a", "b", "c", "d", "e"],
                               "latitude": [5.0, 20.0, None, None, None],
                               "longitude": [5.0, 5.0, None, None, None],
                               "lat": [None, None, 2.0, None, None], "lon": [None, None, 3.0, None, None]}),
                 "Site", "id", "name")
    kg.add_nodes(pd.DataFrame({"id": [10, 11], "name": ["sq", "bad"],
                               "wkt_geometry": ["not wkt", "also not"],
                               "geometry": ["POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", None],
                               "geom": [None, "POINT(7 8)"]}), "Area", "id", "name")
    return kg


def test_node_arguments_resolve_through_conventional_names(places):
    rows = places.cypher("MATCH (a:Area {name: 'sq'}), (s:Site) RETURN s.name AS s, contains(a, s) AS c "
                         "ORDER BY s").to_list()
    assert [(r["s"], r["c"]) for r in rows] == [("a", True), ("b", False), ("c", True), ("d", False), ("e", False)]
    # "wkt_geometry" does not parse and "geometry" is missing: "geom" is used.
    got = places.cypher("MATCH (a:Area {name: 'bad'}) RETURN centroid(a) AS c").to_list()[0]
    assert got == {"c": {"latitude": 8.0, "longitude": 7.0}}
    sq = places.cypher("MATCH (a:Area {name: 'sq'}) RETURN area(a) AS x").to_list()[0]["x"]
    assert rel_close(sq, oracle_area(shapely.box(0, 0, 10, 10)))
    d = places.cypher("MATCH (s:Site {name: 'b'}), (a:Area {name: 'sq'}) RETURN distance(s, a) AS d").to_list()[0]["d"]
    # Without prefer-geometry a node argument is its location, else its centroid.
    assert rel_close(d, GEOD.inv(5, 20, 5, 5)[2])
