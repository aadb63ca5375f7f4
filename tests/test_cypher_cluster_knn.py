"""CALL cluster (DBSCAN and k-means, property and spatial mode) against a
Python restatement of the deterministic clustering rules, and CALL ob_knn
against a pyproj brute force."""

import math
import random

import pandas as pd
import pytest

import ombrix

pyproj = pytest.importorskip("pyproj")
GEOD = pyproj.Geod(ellps="WGS84")


STORAGES = [None, "mapped"]


def new_graph(storage):
    return ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()


def error_of(g, query, **kw):
    with pytest.raises(ombrix.CypherError) as exc:
        g.cypher(query, **kw)
    return str(exc.value)


# ---- the reference rules ---------------------------------------------------------------------

def normalized(rows):
    out = [list(r) for r in rows]
    for d in range(len(rows[0])):
        lo, hi = min(r[d] for r in rows), max(r[d] for r in rows)
        for r in out:
            r[d] = (r[d] - lo) / (hi - lo) if hi - lo > 0 else 0.0
    return out


def euclid(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def geodesic(a, b):
    return GEOD.inv(a[1], a[0], b[1], b[0])[2]


def ref_dbscan(points, distance, eps, min_samples):
    n = len(points)
    nbrs = [[j for j in range(n) if j != i and distance(points[i], points[j]) <= eps] for i in range(n)]
    core = [bool(nb) and len(nb) >= min_samples for nb in nbrs]
    label, nxt = [-2] * n, 0
    for i in range(n):
        if label[i] != -2:
            continue
        if len(nbrs[i]) < min_samples:
            label[i] = -1
            continue
        label[i] = nxt
        seeds = list(nbrs[i])
        seen = set(seeds)
        k = 0
        while k < len(seeds):
            s = seeds[k]
            k += 1
            if label[s] == -1:
                label[s] = nxt
            elif label[s] == -2:
                label[s] = nxt
                if core[s]:
                    for t in nbrs[s]:
                        if label[t] in (-2, -1) and t not in seen:
                            seen.add(t)
                            seeds.append(t)
        nxt += 1
    return label


def ref_kmeans(rows, k, max_iterations):
    n = len(rows)
    if n == 0 or k == 0:
        return []
    k, dim = min(k, n), len(rows[0])
    mean = [sum(r[d] for r in rows) / n for d in range(dim)]
    best = 0
    for i in range(1, n):
        if euclid(rows[i], mean) < euclid(rows[best], mean):
            best = i
    centres = [list(rows[best])]
    while len(centres) < k:
        far, far_d = 0, -1.0
        for i in range(n):
            d = min(euclid(rows[i], c) for c in centres)
            if d > far_d:
                far, far_d = i, d
        centres.append(list(rows[far]))
    assign = [0] * n
    for _ in range(max_iterations):
        new = []
        for r in rows:
            b = 0
            for c in range(1, k):
                if euclid(r, centres[c]) < euclid(r, centres[b]):
                    b = c
            new.append(b)
        if new == assign:
            break
        assign = new
        for c in range(k):
            members = [rows[i] for i in range(n) if assign[i] == c]
            if members:
                centres[c] = [sum(m[d] for m in members) / len(members) for d in range(dim)]
    return assign


# ---- property mode ---------------------------------------------------------------------------

def property_table(seed=5, n=60):
    rng = random.Random(seed)
    centres = [(0.0, 0.0), (6.0, 40.0), (12.0, 5.0)]
    depth, temp = [], []
    for i in range(n):
        cx, cy = centres[i % 3]
        depth.append(cx + rng.gauss(0, 0.8))
        temp.append(cy + rng.gauss(0, 3.0))
    temp[7] = None           # missing: left out
    return pd.DataFrame({"id": range(n), "name": [f"w{i}" for i in range(n)], "depth": depth, "temp": temp})


@pytest.fixture(scope="module", params=STORAGES, ids=["memory", "mapped"])
def wells(request):
    g = new_graph(request.param)
    df = property_table()
    g.add_nodes(df, "Well", "id", "name")
    # Text is not a number: the node is left out; an integer takes part.
    g.cypher("MATCH (w:Well {id: 3}) SET w.depth = '12'")
    g.cypher("MATCH (w:Well {id: 10}) SET w.depth = 11")
    df = df.astype({"depth": object})
    df.loc[3, "depth"], df.loc[10, "depth"] = "12", 11
    return g, df


def feature_rows(df):
    ids, rows = [], []
    for i, d, t in zip(df["id"], df["depth"], df["temp"]):
        if isinstance(d, str) or t is None or (isinstance(t, float) and math.isnan(t)):
            continue
        ids.append(i)
        rows.append([float(d), float(t)])
    return ids, rows


@pytest.mark.parametrize("options, normalize", [
    ("method: 'dbscan', eps: 2.5, min_points: 3", False),
    ("method: 'dbscan', eps: 0.08, min_points: 2", True),
    ("method: 'DBSCAN', eps: 1.0, min_points: 0", False),
    ("method: 'kmeans', k: 3", False),
    ("method: 'KMeans', k: 4, max_iterations: 2", True),
    ("method: 'kmeans', k: 100", False),
])
def test_property_mode_equals_reference(wells, options, normalize):
    g, df = wells
    ids, rows = feature_rows(df)
    opts = dict(kv.split(": ") for kv in options.split(", "))
    pts = normalized(rows) if normalize else rows
    if "dbscan" in opts["method"].lower():
        expected = ref_dbscan(pts, euclid, float(opts["eps"]), int(opts["min_points"]))
    else:
        expected = ref_kmeans(pts, int(opts["k"]), int(opts.get("max_iterations", 100)))
    q = (f"MATCH (w:Well) CALL cluster({{{options}, normalize: {str(normalize).lower()}, "
         "properties: ['depth', 'temp']}) YIELD node, cluster RETURN node.id AS id, cluster")
    got = [(r["id"], r["cluster"]) for r in g.cypher(q).to_list()]
    assert got == list(zip(ids, expected))
    assert len(set(expected)) > 1


def test_candidates_are_distinct_nodes_in_first_seen_order():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"], "x": [0.0, 10.0, 0.5]}), "P", "id", "name")
    g.add_connections(pd.DataFrame({"s": [3, 3, 2], "t": [1, 2, 1]}), "R", "P", "s", "P", "t")
    q = ("MATCH (a)-[:R]->(b) CALL cluster({properties: ['x'], eps: 1, min_points: 1}) "
         "YIELD node AS n, cluster AS c RETURN n.id AS id, c")
    # Rows (2,1), (3,1), (3,2): seen order 2, 1, 3, each node once; 1 and 3 are within eps, 2 is alone.
    assert [(r["id"], r["c"]) for r in g.cypher(q).to_list()] == [(2, -1), (1, 0), (3, 0)]


# ---- spatial mode ----------------------------------------------------------------------------

def spatial_points(seed=9, n=45):
    rng = random.Random(seed)
    centres = [(60.0, 5.0), (60.4, 5.6), (61.5, 2.0)]
    pts = []
    for i in range(n):
        lat, lon = centres[i % 3]
        pts.append((lat + rng.gauss(0, 0.05), lon + rng.gauss(0, 0.1)))
    return pts


@pytest.fixture(scope="module", params=STORAGES, ids=["memory", "mapped"])
def fields(request):
    g = new_graph(request.param)
    pts = spatial_points()
    g.add_nodes(pd.DataFrame({"id": range(len(pts)), "name": [f"f{i}" for i in range(len(pts))],
                              "lat": [p[0] for p in pts], "lon": [p[1] for p in pts]}),
                "Field", "id", "name", column_types={"lat": "location.lat", "lon": "location.lon"})
    # Only a geometry: clustered by the centroids of the squares.
    squares = [(60.0 + 0.01 * i, 5.0 + 0.02 * i) for i in range(4)] + [(59.0, 9.0)]
    wkt = [f"POLYGON(({lo - .01} {la - .01}, {lo + .01} {la - .01}, {lo + .01} {la + .01}, {lo - .01} {la + .01}, "
           f"{lo - .01} {la - .01}))" for la, lo in squares]
    g.add_nodes(pd.DataFrame({"id": range(100, 105), "name": [f"s{i}" for i in range(5)], "wkt": wkt}),
                "Block", "id", "name", column_types={"wkt": "geometry"})
    g.add_nodes(pd.DataFrame({"id": [200], "name": ["plain"], "latitude": [60.0], "longitude": [5.0]}),
                "Plain", "id", "name")
    return g, pts, squares


@pytest.mark.parametrize("options", [
    "method: 'dbscan', eps: 12000, min_points: 3",
    "method: 'dbscan', eps: 4000, min_points: 2",
    "method: 'kmeans', k: 3",
    "method: 'kmeans', k: 5, max_iterations: 1",
])
def test_spatial_mode_equals_reference(fields, options):
    g, pts, _ = fields
    opts = dict(kv.split(": ") for kv in options.split(", "))
    if "dbscan" in opts["method"]:
        expected = ref_dbscan(pts, geodesic, float(opts["eps"]), int(opts["min_points"]))
    else:
        expected = ref_kmeans([list(p) for p in pts], int(opts["k"]), int(opts.get("max_iterations", 100)))
    # Plain has no spatial configuration: skipped, no row.
    q = (f"MATCH (f) WHERE f:Field OR f:Plain CALL cluster({{{options}}}) YIELD node, cluster "
         "RETURN node.id AS id, cluster")
    got = [(r["id"], r["cluster"]) for r in g.cypher(q).to_list()]
    assert got == list(enumerate(expected))
    assert len(set(expected)) > 1


def test_geometry_only_type_clusters_by_centroids(fields):
    g, _, squares = fields
    expected = ref_dbscan(squares, geodesic, 2500.0, 1)
    got = g.cypher("MATCH (b:Block) CALL cluster({eps: 2500, min_points: 1}) YIELD node, cluster "
                   "RETURN node.id AS id, cluster").to_list()
    assert [(r["id"], r["cluster"]) for r in got] == list(zip(range(100, 105), expected))
    assert expected == [0, 0, 0, 0, -1]


@pytest.mark.parametrize("query, message", [
    ("CALL cluster({}) YIELD node", "cluster() requires a preceding MATCH clause that binds nodes"),
    ("MATCH (n:Nobody) CALL cluster({method: 'nope'}) YIELD node",
     "cluster() requires a preceding MATCH clause that binds nodes"),
    ("MATCH (f:Field) CALL cluster({method: 'hdbscan'}) YIELD node",
     "Unknown clustering method 'hdbscan'. Available: dbscan, kmeans"),
    ("MATCH (p:Plain) CALL cluster({}) YIELD node",
     "No nodes have spatial data. Either configure spatial fields with set_spatial_config() or provide explicit "
     "'properties' parameter."),
    # A plain string is not a list: spatial mode.
    ("MATCH (p:Plain) CALL cluster({properties: 'latitude'}) YIELD node", "No nodes have spatial data."),
    ("MATCH (f:Field) CALL cluster({properties: ['depth', 'name']}) YIELD node",
     'No nodes have all required numeric properties: ["depth", "name"]'),
])
def test_cluster_errors(fields, query, message):
    g, _, _ = fields
    assert message in error_of(g, query)


def test_list_text_properties_give_property_mode(fields):
    g, _, _ = fields
    rows = g.cypher("MATCH (p:Plain) CALL cluster({properties: '[latitude]', min_points: 0}) YIELD cluster").to_list()
    assert rows == [{"cluster": 0}]


# ---- the DBSCAN size cap and the deadline ----------------------------------------------------

def test_dbscan_refuses_more_points_than_the_cap_and_kmeans_does_not():
    n = 10_001
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [str(i) for i in range(n)], "x": [float(i) for i in range(n)]}),
                "P", "id", "name")
    message = error_of(g, "MATCH (p:P) CALL cluster({properties: ['x']}) YIELD node")
    assert message.endswith("cluster(): DBSCAN over 10001 points would build a 10001 x 10001 distance matrix; at "
                            "most 10000 points can be clustered with DBSCAN. Bind fewer nodes or use method 'kmeans'.")
    assert g.cypher("MATCH (p:P) CALL cluster({method: 'kmeans', properties: ['x'], k: 2}) YIELD cluster "
                    "RETURN cluster, count(*) AS c ORDER BY cluster").to_list() == [
        {"cluster": 0, "c": 5001}, {"cluster": 1, "c": 5000}]


def test_deadline_stops_the_distance_matrix():
    n = 4000
    rng = random.Random(3)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [str(i) for i in range(n)],
                              "lat": [rng.uniform(-60, 60) for _ in range(n)],
                              "lon": [rng.uniform(-180, 180) for _ in range(n)]}),
                "Site", "id", "name", column_types={"lat": "location.lat", "lon": "location.lon"})
    with pytest.raises(ombrix.CypherTimeoutError, match="^Query timed out"):
        g.cypher("MATCH (s:Site) CALL cluster({eps: 1000}) YIELD node RETURN count(*)", timeout_ms=150)


# ---- ob_knn ----------------------------------------------------------------------------------

QUERY_POINT = (60.0, 5.0)


@pytest.fixture(scope="module", params=STORAGES, ids=["memory", "mapped"])
def sites(request):
    rng = random.Random(21)
    n = 40
    lat = [60.0 + rng.uniform(-1, 1) for _ in range(n)]
    lon = [5.0 + rng.uniform(-2, 2) for _ in range(n)]
    lat[5], lon[5] = lat[17], lon[17]        # two nodes at one place: equal distances
    lat[30], lon[30] = lat[17], lon[17]
    lon[9] = None
    g = new_graph(request.param)
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"s{i}" for i in range(n)], "lat": lat, "lon": lon}),
                "Site", "id", "name", column_types={"lat": "location.lat", "lon": "location.lon"})
    # Text is no coordinate, and Site has no geometry: left out.
    g.cypher("MATCH (s:Site {id: 8}) SET s.lat = '60.1'")
    lat[8] = "60.1"
    # Location and geometry: a text latitude falls back to the centroid.
    g.add_nodes(pd.DataFrame({"id": [100, 101, 102], "name": ["a", "b", "c"], "lat": [60.1, 61.0, 62.0],
                              "lon": [5.1, 6.0, 4.0],
                              "wkt": ["POINT(5.3 60.2)", "POINT(0 0)", "not wkt"]}),
                "Mixed", "id", "name",
                column_types={"lat": "location.lat", "lon": "location.lon", "wkt": "geometry"})
    g.cypher("MATCH (m:Mixed) WHERE m.id <> 101 SET m.lat = toString(m.lat)")
    g.add_nodes(pd.DataFrame({"id": [200], "name": ["p"], "latitude": [60.0], "longitude": [5.0]}), "Plain",
                "id", "name")
    return g, lat, lon


def brute_force(lat, lon, ids):
    ranked = []
    for i, la, lo in zip(ids, lat, lon):
        if isinstance(la, (int, float)) and isinstance(lo, (int, float)) and not (
                math.isnan(la) or math.isnan(lo)):
            ranked.append((GEOD.inv(QUERY_POINT[1], QUERY_POINT[0], lo, la)[2], i))
    # Nearest first; equal distances by descending node index.
    ranked.sort(key=lambda t: (t[0], -t[1]))
    return ranked


@pytest.mark.parametrize("k, expected_rows", [
    ("", 10), (", k: 3", 3), (", k: 0", 1), (", k: -3", 1), (", k: 2.9", 2), (", k: 1000000000000", 38),
])
def test_knn_equals_brute_force(sites, k, expected_rows):
    g, lat, lon = sites
    ranked = brute_force(lat, lon, range(len(lat)))
    rows = g.cypher(f"CALL ob_knn({{lat: 60, lon: 5.0, target_type: 'Site'{k}}}) YIELD node AS f, distance_m AS d "
                    "RETURN f.id AS id, d").to_list()
    assert len(rows) == expected_rows
    assert [r["id"] for r in rows] == [i for _, i in ranked[:expected_rows]]
    for r, (d, _) in zip(rows, ranked):
        assert r["d"] == pytest.approx(d, abs=1e-6)


def test_knn_ties_come_in_descending_node_order(sites):
    g, lat, lon = sites
    rows = g.cypher("CALL ob_knn({lat: $lat, lon: $lon, target_type: 'Site', k: 3}) YIELD node, distance_m "
                    "RETURN node.id AS id, distance_m", params={"lat": lat[17], "lon": lon[17]}).to_list()
    assert [r["id"] for r in rows] == [30, 17, 5]
    assert [r["distance_m"] for r in rows] == [0.0, 0.0, 0.0]


def test_knn_falls_back_to_the_geometry_centroid(sites):
    g, _, _ = sites
    rows = g.cypher("CALL ob_knn({lat: 60.0, lon: 5.0, target_type: 'Mixed'}) YIELD node, distance_m "
                    "RETURN node.id AS id, distance_m").to_list()
    expected = sorted([(GEOD.inv(5.0, 60.0, 5.3, 60.2)[2], 100), (GEOD.inv(5.0, 60.0, 6.0, 61.0)[2], 101)])
    assert [r["id"] for r in rows] == [i for _, i in expected]
    assert [r["distance_m"] for r in rows] == pytest.approx([d for d, _ in expected], abs=1e-6)


HINT = " Accepted parameters \u2014 required: [lat, lon, target_type], optional: [k]."


@pytest.mark.parametrize("call, message", [
    ("ob_knn({lon: 5, target_type: 'Site'}) YIELD node, distance_m",
     "CALL ob_knn: missing required parameter 'lat'." + HINT),
    ("ob_knn({lat: 60, target_type: 'Site'}) YIELD node, distance_m",
     "CALL ob_knn: missing required parameter 'lon'." + HINT),
    ("ob_knn({lat: '60.0', lon: 5, target_type: 'Site'}) YIELD node, distance_m",
     "CALL ob_knn: parameter 'lat' must be numeric, got String(\"60.0\")"),
    ("ob_knn({lat: 60, lon: 5, target_type: 7}) YIELD node, distance_m",
     "CALL ob_knn: parameter 'target_type' must be a string, got Int64(7)"),
    ("ob_knn({lat: 60, lon: 5, target_type: 'Site'}) YIELD node",
     "CALL ob_knn: must YIELD 'distance_m'. Got [\"node\"]."),
    ("ob_knn({lat: 60, lon: 5, target_type: 'Nobody'}) YIELD node, distance_m",
     "Type 'Nobody' has no nodes in this graph"),
])
def test_knn_errors(sites, call, message):
    g, _, _ = sites
    assert error_of(g, f"CALL {call}").endswith(message)


def test_knn_without_spatial_configuration_is_empty(sites):
    g, _, _ = sites
    assert g.cypher("CALL ob_knn({lat: 60, lon: 5, target_type: 'Plain'}) YIELD node, distance_m").to_list() == []
