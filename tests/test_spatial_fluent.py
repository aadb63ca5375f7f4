"""set_spatial / spatial and the fluent spatial filters and measures: field
resolution, the edge cases of the filters, and answers equal to the Cypher
spatial functions (and pyproj) on the same data."""

import sys

import numpy as np
import pandas as pd
import pytest
import shapely
from pyproj import Geod

import ombrix

GEOD = Geod(ellps="WGS84")


@pytest.fixture
def g():
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4, 5], "name": list("abcde"),
                               "latitude": [59.9, 60.5, None, 59.91, 61.0],
                               "longitude": [10.7, 11.0, None, 10.71, 12.0],
                               "y": [1.0, 2.0, 3.0, 4.0, 5.0], "x": [10.0, 20.0, 30.0, 40.0, 50.0],
                               "geometry": ["POLYGON((10 59, 11 59, 11 60, 10 60, 10 59))", "POINT(11 60.5)",
                                            "POLYGON((12 61, 13 61, 13 62, 12 62, 12 61))", "LINESTRING(10 59, 11 60)",
                                            None]}), "Site", "id", "name")
    return kg


def selected(kg):
    return sorted(kg.to_df()["title"]) if len(kg) else []


def test_set_spatial_and_spatial(g):
    assert g.spatial() is None and g.spatial("Site") is None
    g.set_spatial("Site")
    assert g.spatial("Site") == {} and g.spatial() == {"Site": {}}
    g.set_spatial("Site", location=("y", "x"), geometry="geometry", points={"home": ("y", "x")},
                  shapes={"outline": "geometry"})
    assert g.spatial("Site") == {"location": ("y", "x"), "geometry": "geometry", "points": {"home": ("y", "x")},
                                 "shapes": {"outline": "geometry"}}
    g.set_spatial("Site", geometry="geometry", points={})
    assert g.spatial("Site") == {"geometry": "geometry"}
    g.set_spatial("Nobody", location=("a", "b"))
    assert set(g.spatial()) == {"Site", "Nobody"}


@pytest.mark.parametrize("kwargs", [{"location": ["y", "x"]}, {"location": ("y",)}, {"location": ("a", "b", "c")},
                                    {"points": {"p": ["a", "b"]}}, {"points": [("a", "b")]}, {"shapes": {"s": 1}},
                                    {"geometry": 5}])
def test_set_spatial_refuses_bad_arguments(g, kwargs):
    g.set_spatial("Site", geometry="geometry")
    with pytest.raises(TypeError) as exc:
        g.set_spatial("Site", **kwargs)
    assert next(iter(kwargs)) in str(exc.value)
    assert g.spatial("Site") == {"geometry": "geometry"}


def test_filters_and_their_edge_cases(g):
    sites = g.select("Site")
    assert selected(sites.within_bounds(59.9, 60.5, 10.7, 11.0)) == ["a", "b", "d"]
    assert selected(sites.within_bounds(61, 59, 0, 20)) == []
    assert selected(sites.near_point(59.9, 10.7, 0)) == ["a"]
    assert selected(sites.near_point(59.9, 10.7, -1)) == []
    d = GEOD.inv(10.7, 59.9, 10.71, 59.91)[2]
    assert selected(sites.near_point_m(59.9, 10.7, d)) == ["a", "d"]
    assert selected(sites.near_point_m(59.9, 10.7, d * 0.999)) == ["a"]
    assert selected(sites.contains_point(59.5, 10.5)) == ["a"]
    assert selected(sites.contains_point(59.0, 10.5)) == []  # on the edge
    assert selected(sites.intersects_geometry("POLYGON((10.9 60.4, 11.1 60.4, 11.1 60.6, 10.9 60.6, 10.9 60.4))")) == ["b"]
    assert selected(sites.intersects_geometry(shapely.box(12.5, 61.5, 14, 63))) == ["c"]
    with pytest.raises(TypeError, match="Expected a WKT string or a geometry object"):
        sites.intersects_geometry(5)
    with pytest.raises(ValueError, match="^Invalid WKT: "):
        sites.intersects_geometry("POLYGON((0 0, 1 0")
    # The receiver keeps its selection.
    assert len(sites) == 5


def test_fields_come_from_the_declaration_of_the_first_node(g):
    g.set_spatial("Site", location=("y", "x"))
    sites = g.select("Site")
    assert selected(sites.within_bounds(1.5, 3.5, 0, 100)) == ["b", "c"]
    # Only lat_field given: the other field is the default "longitude".
    assert selected(sites.within_bounds(0, 100, 10, 11, lat_field="latitude")) == ["a", "b", "d"]


def test_geometry_centroid_is_the_fallback_location(g):
    g.set_spatial("Site", geometry="geometry")
    # c has no coordinates: its polygon's centroid (61.5, 12.5) stands in.
    assert selected(g.select("Site").within_bounds(61.4, 61.6, 12.4, 12.6)) == ["c"]


def test_measures(g):
    sites = g.select("Site")
    b = sites.bounds()
    assert b == {"min_lat": 59.9, "max_lat": 61.0, "min_lon": 10.7, "max_lon": 12.0}
    c = sites.centroid()
    assert c["latitude"] == pytest.approx(np.mean([59.9, 60.5, 59.91, 61.0]))
    assert sites.bounds(as_shapely=True).equals(shapely.box(10.7, 59.9, 12.0, 61.0))
    assert sites.centroid(as_shapely=True).x == pytest.approx(c["longitude"])
    assert g.bounds() is None and g.centroid() is None
    assert g.wkt_centroid("POINT(10 20)") == {"latitude": 20.0, "longitude": 10.0}
    with pytest.raises(ValueError, match="^Failed to calculate centroid: Could not calculate centroid for geometry$"):
        g.wkt_centroid("GEOMETRYCOLLECTION(POINT(1 1))")


def test_as_shapely_without_shapely(g, monkeypatch):
    monkeypatch.setitem(sys.modules, "shapely", None)
    with pytest.raises(ImportError, match="shapely is required for as_shapely=True"):
        g.select("Site").bounds(as_shapely=True)


def test_filter_records_its_operation(g):
    out = g.select("Site").near_point(0, 0, 1)
    assert len(out) == 0
    assert "NEAR_POINT" in str(out.explain())


def test_filters_equal_the_cypher_functions(g):
    rng = np.random.default_rng(4)
    polys = [shapely.Polygon([(x, y), (x + 1, y), (x + 1.5, y + 1), (x, y + 1.2)]).wkt
             for x, y in zip(rng.uniform(0, 5, 20), rng.uniform(50, 55, 20))]
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(20), "name": [f"p{i}" for i in range(20)], "wkt": polys}),
                 "Shape", "id", "name", column_types={"wkt": "geometry"})
    shapes = kg.select("Shape")
    for lat, lon in zip(rng.uniform(50, 56, 15), rng.uniform(0, 6, 15)):
        fluent = selected(shapes.contains_point(lat, lon))
        cy = sorted(r["n"] for r in kg.cypher("MATCH (s:Shape) WHERE contains(s, point($a, $b)) RETURN s.name AS n",
                                              params={"a": lat, "b": lon}))
        assert fluent == cy
    query = "LINESTRING(0 52, 6 53)"
    fluent = selected(shapes.intersects_geometry(query))
    cy = sorted(r["n"] for r in kg.cypher("MATCH (s:Shape) WHERE intersects(s, $q) RETURN s.name AS n",
                                          params={"q": query}))
    assert fluent == cy and fluent == sorted(f"p{i}" for i, w in enumerate(polys)
                                             if shapely.from_wkt(w).intersects(shapely.from_wkt(query)))


def test_declarations_travel_with_the_saved_graph(g, tmp_path):
    g.set_spatial("Site", location=("y", "x"), geometry="geometry", points={"home": ("y", "x")},
                  shapes={"outline": "geometry"})
    path = str(tmp_path / "g.obq")
    g.save(path)
    assert ombrix.load(path).spatial() == g.spatial()
