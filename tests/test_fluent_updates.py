"""update, add_properties and create_connections: what they write, where, and what they refuse.

The fixture: Fields (polygon WKT) above Wells (latitude/longitude) above
Samples, one Sample under two Wells. Geodesic oracles come from pyproj.
"""

import datetime
import warnings

import pandas as pd
import pytest
import shapely
from pyproj import Geod

import ombrix

GEOD = Geod(ellps="WGS84")
FIELDS = pd.DataFrame({
    "id": [1, 2], "title": ["F1", "F2"], "operator": ["Acme", "Beta"],
    "wkt": ["POLYGON((5 60, 5.2 60, 5.2 60.1, 5 60.1, 5 60))", "POLYGON((2 56, 3 56, 3 57, 2 56))"],
})
WELLS = pd.DataFrame({"id": [11, 12, 13], "title": ["W1", "W2", "W3"], "lat": [60.05, 60.02, 56.5],
                      "lon": [5.1, 5.15, 2.4], "depth": [100, 200, 300]})
SAMPLES = pd.DataFrame({"id": [21, 22, 23, 24], "title": ["s1", "s2", "s3", "s4"],
                        "porosity": [0.1, "0.3", 0.5, "bad"]})
FIELD_WELL = pd.DataFrame({"f": [1, 1, 2], "w": [11, 12, 13]})
WELL_SAMPLE = pd.DataFrame({"w": [11, 11, 12, 13], "s": [21, 22, 22, 23]})  # s2 under W1 and W2


def build():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(FIELDS, "Field", "id", "title")
    g.add_nodes(WELLS, "Well", "id", "title")
    g.add_nodes(SAMPLES, "Sample", "id", "title")
    g.add_connections(FIELD_WELL, "HAS_WELL", "Field", "f", "Well", "w")
    g.add_connections(WELL_SAMPLE, "HAS_SAMPLE", "Well", "w", "Sample", "s")
    g.set_spatial("Field", geometry="wkt")
    g.set_spatial("Well", location=("lat", "lon"))
    return g


@pytest.fixture()
def g():
    return build()


def props(g, node_type, name):
    rows = g.cypher(f"MATCH (n:{node_type}) WHERE n.{name} IS NOT NULL RETURN n.title AS t, n.{name} AS v").to_list()
    return {r["t"]: r["v"] for r in rows}


def fingerprint(g):
    return (g.cypher("MATCH (n) RETURN n.title AS t, properties(n) AS p ORDER BY t").to_list(),
            g.cypher("MATCH (a)-[r]->(b) RETURN a.title, type(r) AS t, b.title ORDER BY t, a.title, b.title")
            .to_list())


# ---- update ----

def test_update_counts_per_property_and_keeps_the_chain_start(g):
    chain = g.select("Sample")
    result = chain.update({"a": 1, "b": "x"})
    assert result["nodes_updated"] == len(SAMPLES)  # nodes, not node-property writes
    assert result["report_index"] == chain.operation_index() + 1
    g2 = result["graph"]
    assert props(g2, "Sample", "a") == {t: 1 for t in SAMPLES["title"]}
    assert props(chain, "Sample", "a") == props(g2, "Sample", "a")  # the receiver holds the written graph
    assert props(g, "Sample", "a") == {}
    assert g2.indices() == []
    assert g2.last_report()["operation"] == "update"
    assert len(chain.update({"a": 2}, keep_selection=True)["graph"].indices()) == len(SAMPLES)
    assert chain.update({})["nodes_updated"] == 0


@pytest.mark.parametrize("value, stored, is_date", [
    (datetime.date(2020, 1, 2), "2020-01-02", True),
    (datetime.datetime(2021, 5, 6, 7, 8), "2021-05-06", True),
    (pd.Timestamp("2022-03-04"), "2022-03-04", True),
    ("2022-03-04", "2022-03-04", None),  # text stays text
    ([1, "a"], '[1, "a"]', None),
    (2.5, 2.5, None),
    (True, True, None),
])
def test_update_stores_values(g, value, stored, is_date):
    out = g.select("Sample").update({"v": value})["graph"]
    assert set(props(out, "Sample", "v").values()) == {stored}
    # Dates are stored as dates, not as their text.
    kinds = set(out.select("Sample").statistics("v")["value_type"])
    assert (kinds == {"datetime"}) if is_date else ("datetime" not in kinds)


def test_update_refusals_write_nothing(g):
    before = fingerprint(g)
    with pytest.raises(TypeError, match="property 'bad'"):
        g.select("Sample").update({"ok": 1, "bad": object()})
    with pytest.raises(ombrix.ArgumentError, match="Invalid argument: Property names must be strings"):
        g.select("Sample").update({1: "x"})
    with pytest.raises(ombrix.ArgumentError, match="Invalid argument: No nodes selected for update"):
        g.update({"a": 1})
    with pytest.raises(ombrix.ArgumentError, match="No nodes selected for update"):
        g.select("Sample").where({"title": "nope"}).update({"a": 1})
    assert fingerprint(g) == before


# ---- add_properties ----

def test_add_properties_copies_and_renames(g):
    chain = g.select("Well").traverse("HAS_SAMPLE")
    out = chain.add_properties({"Well": ["depth"], "Sample": {"p": "porosity"}})
    depth = props(out, "Sample", "depth")
    assert depth["s1"] == 100 and depth["s3"] == 300 and depth["s2"] in (100, 200)
    assert props(out, "Sample", "p") == {"s1": "0.1", "s2": "0.3", "s3": "0.5"}  # s4 is under no Well
    every = g.select("Field").traverse("HAS_WELL").add_properties({"Field": []})
    assert props(every, "Well", "operator") == {"W1": "Acme", "W2": "Acme", "W3": "Beta"}
    assert props(every, "Well", "wkt")["W3"] == FIELDS["wkt"][1]
    assert len(out.indices()) == len(chain.indices())  # the selection is kept
    assert out.explain().endswith("ADD_PROPERTIES (6 nodes)")  # values written: 3 depths + 3 p


def test_add_properties_aggregates_per_ancestor(g):
    out = g.select("Well").traverse("HAS_SAMPLE").add_properties({"Well": {
        "n": "count(*)", "total": "sum(porosity)", "avg": " mean( porosity ) ", "lo": "min(porosity)",
        "sd": "std(porosity)", "vals": "collect(porosity)", "copied": "depth"}})
    # s2 stands under W1 and W2 and counts for both.
    assert props(out, "Well", "n") == {"W1": 2, "W2": 1, "W3": 1}
    assert props(out, "Well", "total") == pytest.approx({"W1": 0.4, "W2": 0.3, "W3": 0.5})
    assert props(out, "Well", "avg") == pytest.approx({"W1": 0.2, "W2": 0.3, "W3": 0.5})
    assert props(out, "Well", "lo") == pytest.approx({"W1": 0.1, "W2": 0.3, "W3": 0.5})
    assert props(out, "Well", "sd") == pytest.approx({"W1": pd.Series([0.1, 0.3]).std(ddof=1), "W2": 0.0, "W3": 0.0})
    assert {k: sorted(v.split(", ")) for k, v in props(out, "Well", "vals").items()} == \
        {"W1": ["0.1", "0.3"], "W2": ["0.3"], "W3": ["0.5"]}
    assert props(out, "Sample", "copied")["s3"] == 300  # the plain entry goes onto the Samples
    assert props(out, "Sample", "n") == {}


def test_add_properties_spatial_values_equal_pyproj(g):
    out = g.select("Field").traverse("HAS_WELL").add_properties({"Field": {
        "dist": "distance", "area": "area", "perim": "perimeter", "clat": "centroid_lat", "clon": "centroid_lon"}})
    field_of = {"W1": 0, "W2": 0, "W3": 1}
    for well, f in field_of.items():
        poly = shapely.from_wkt(FIELDS["wkt"][f])
        area, perim = GEOD.geometry_area_perimeter(poly)
        centroid = poly.centroid
        row = WELLS[WELLS["title"] == well].iloc[0]
        _, _, dist = GEOD.inv(row["lon"], row["lat"], centroid.x, centroid.y)
        assert props(out, "Well", "area")[well] == pytest.approx(abs(area), rel=1e-6)
        assert props(out, "Well", "perim")[well] == pytest.approx(perim, rel=1e-6)
        assert props(out, "Well", "dist")[well] == pytest.approx(dist, rel=1e-6)
        assert props(out, "Well", "clat")[well] == pytest.approx(centroid.y)
        assert props(out, "Well", "clon")[well] == pytest.approx(centroid.x)


@pytest.mark.parametrize("spec, exc, message", [
    ({"X": []}, ombrix.ArgumentError, "Invalid argument: Source type 'X' not found in traversal chain. Available: ["),
    ({"Well": "name"}, ombrix.ArgumentError,
     "Value for type 'Well' must be a list (copy) or dict (rename/aggregate). Got: str"),
    ({"Well": ["name", 1]}, ombrix.ArgumentError,
     "Value for type 'Well' must be a list (copy) or dict (rename/aggregate). Got: list"),
    ({"Well": ("name", 1)}, ombrix.ArgumentError,
     "Value for type 'Well' must be a list (copy) or dict (rename/aggregate). Got: tuple"),
    ({"Well": {"a": 1}}, TypeError, "argument 'properties'"),
])
def test_add_properties_refusals_write_nothing(g, spec, exc, message):
    before = fingerprint(g)
    with pytest.raises(exc) as e:
        g.select("Well").traverse("HAS_SAMPLE").add_properties(spec)
    assert message in str(e.value)
    assert fingerprint(g) == before


# ---- create_connections ----

def edges(g, connection_type):
    return sorted((r["a"], r["b"]) for r in g.cypher(
        f"MATCH (a)-[:{connection_type}]->(b) RETURN a.title AS a, b.title AS b").to_list())


def test_create_connections_from_parents_and_ancestors(g):
    with pytest.warns(UserWarning) as caught:
        out = g.select("Well").traverse("HAS_SAMPLE").create_connections("X")
    assert str(caught[0].message).count("'X'") == 2
    assert edges(out, "X") == sorted(zip(WELL_SAMPLE["w"].map(dict(zip(WELLS["id"], WELLS["title"]))),
                                         WELL_SAMPLE["s"].map(dict(zip(SAMPLES["id"], SAMPLES["title"])))))
    assert edges(g, "X") == []
    assert out.last_report()["operation"] == "create_connections"
    assert out.last_report()["connections_created"] == len(WELL_SAMPLE)
    assert out.indices() == []
    chain = g.select("Field").traverse("HAS_WELL").traverse("HAS_SAMPLE")
    with pytest.warns(UserWarning):
        deep = chain.create_connections("FIELD_SAMPLE", properties={"Field": ["operator"], "Sample": []})
    assert edges(deep, "FIELD_SAMPLE") == [("F1", "s1"), ("F1", "s2"), ("F2", "s3")]
    rows = deep.cypher("MATCH (:Field)-[r:FIELD_SAMPLE]->(s {title: 's3'}) RETURN r.operator AS o, r.porosity AS p")
    assert rows.to_list() == [{"o": "Beta", "p": "0.5"}]


def test_create_connections_on_an_unshared_graph_does_not_warn():
    chain = build().select("Well").traverse("HAS_SAMPLE")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = chain.create_connections("X", conflict_handling="skip")
    again = out.select("Well").traverse("HAS_SAMPLE")
    with pytest.warns(UserWarning):
        twice = again.create_connections("X", conflict_handling="skip")
    assert len(edges(twice, "X")) == len(WELL_SAMPLE)


@pytest.mark.parametrize("call, message", [
    ("chain.create_connections('X', conflict_handling='Update')", "Unknown conflict handling mode: 'Update'"),
    ("g.select('Well').create_connections('X')", "source level (0) must be before target level (0)"),
    ("chain.create_connections('X', source_type='Sample')", "source level (1) must be before target level (1)"),
    ("chain.create_connections('X', source_type='Nope')", "source_type 'Nope' not found in traversal chain"),
    ("chain.create_connections('X', target_type='Nope')", "target_type 'Nope' not found in traversal chain"),
])
def test_create_connections_refusals_write_nothing(g, call, message):
    chain = g.select("Well").traverse("HAS_SAMPLE")
    before = fingerprint(g)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ombrix.ArgumentError, match="Invalid argument: " + message.replace("(", r"\(")
                           .replace(")", r"\)")):
            eval(call)
    assert fingerprint(g) == before and fingerprint(chain) == before


# ---- read-only graphs ----

WRITERS = [
    "g.select('Sample').update({'a': 1})",
    "g.select('Well').traverse('HAS_SAMPLE').add_properties({'Well': ['depth']})",
    "g.select('Well').traverse('HAS_SAMPLE').create_connections('X')",
    "g.select('Sample').calculate('porosity * 2', store_as='p2')",
    "g.select('Sample').count(store_as='n')",
    "g.select('Well').traverse('HAS_SAMPLE').unique_values('title', store_as='u')",
    "g.select('Well').traverse('HAS_SAMPLE').collect_children(store_as='c')",
    "g.set_temporal('Well', 'a', 'b')",
]


@pytest.mark.parametrize("call", WRITERS)
def test_writers_refuse_a_read_only_graph(g, call):
    g.read_only(True)
    before = fingerprint(g)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning before the refusal either
        with pytest.raises(ombrix.ArgumentError, match="read-only mode"):
            eval(call)
    assert fingerprint(g) == before
    # Reads still work, in place.
    assert g.select("Sample").calculate("porosity * 2")["s1"] == pytest.approx(0.2)
    assert g.select("Sample").count() == len(SAMPLES)


@pytest.mark.parametrize("mode", ["memory", "columnar", "disk"])
def test_writers_in_every_storage_mode(mode):
    h = build()
    if mode == "columnar":
        h.enable_columnar()
    elif mode == "disk":
        h.enable_disk_mode()
    chain = h.select("Well").traverse("HAS_SAMPLE")
    assert props(chain.calculate("count(porosity)", store_as="n"), "Well", "n") == {"W1": 2.0, "W2": 1.0, "W3": 1.0}
    assert props(chain.add_properties({"Well": {"c": "count(*)"}}), "Well", "c") == {"W1": 2, "W2": 1, "W3": 1}
    assert len(props(h.select("Sample").update({"z": 1})["graph"], "Sample", "z")) == len(SAMPLES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        linked = chain.create_connections("X")
    assert len(edges(linked, "X")) == len(WELL_SAMPLE)
