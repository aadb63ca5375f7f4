#!/usr/bin/env python3
"""Spatial Cypher: the spatial join and the distance filter, ombrix against
shapely 2 and pyproj on the same data.

--polygons County nodes (default 10^3), each a random 12-gon about 0.1
degrees across, stored as WKT (column type "geometry"), and --points Well
nodes (default 10^6) with a latitude and longitude ("location.lat" /
"location.lon"), spread over lon 5..15, lat 55..65. Both systems run in this
one process, on geometries built before the timing starts.

  join             MATCH (c:County), (w:Well) WHERE contains(c, w)
                   RETURN count(*), sum(w.wid * 1000 + c.cid): the optimiser's
                   SpatialJoin (an R-tree over the counties, one probe per well)
  shapely          STRtree of the well points, .query(polygons,
                   predicate="contains"), the same count and checksum
  distance filter  MATCH (w:Well) WHERE distance(w.lat, w.lon, 59.9, 10.7) <
                   50000 RETURN count(*): the WHERE's distance fast path
                   inside the streaming one-node scan
  pyproj           Geod("WGS84").inv over the coordinate arrays, then the mask

Answers are compared (counts and checksums). Not a test: the numbers depend
on the machine and on its load.

    python3 bench/spatial_bench.py             # 10^3 polygons, 10^6 points
    python3 bench/spatial_bench.py --quick     # 10^2 polygons, 10^5 points
"""
import sys

import _harness as H

BENCH = "spatial"
SYSTEMS = ("ombrix", "shapely", "pyproj")
SEED = 20261216
CENTRE = (59.9, 10.7)
RADIUS_M = 50_000


def make_data(n_polygons, n_points, seed=SEED):
    import numpy as np

    rng = np.random.default_rng(seed)
    cx, cy = rng.uniform(5, 15, n_polygons), rng.uniform(55, 65, n_polygons)
    angles = np.sort(rng.uniform(0, 2 * np.pi, (n_polygons, 12)), axis=1)
    radii = rng.uniform(0.03, 0.06, (n_polygons, 12))
    xs = cx[:, None] + radii * np.cos(angles)
    ys = cy[:, None] + radii * np.sin(angles)
    wkts = ["POLYGON((" + ", ".join(f"{x:.6f} {y:.6f}" for x, y in zip(px, py)) + f", {px[0]:.6f} {py[0]:.6f}))"
            for px, py in zip(xs, ys)]
    lon, lat = rng.uniform(5, 15, n_points), rng.uniform(55, 65, n_points)
    return wkts, lat, lon


def build_graph(wkts, lat, lon):
    import numpy as np
    import pandas as pd

    import ombrix

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"cid": np.arange(len(wkts)), "name": [f"c{i}" for i in range(len(wkts))],
                              "wkt": wkts}), "County", "cid", "name", column_types={"wkt": "geometry"})
    g.add_nodes(pd.DataFrame({"wid": np.arange(len(lat)), "lat": lat, "lon": lon}), "Well", "wid",
                column_types={"lat": "location.lat", "lon": "location.lon"})
    return g


JOIN = ("MATCH (c:County), (w:Well) WHERE contains(c, w) "
        "RETURN count(*) AS n, sum(w.wid * 1000 + c.cid) AS k")
DIST = "MATCH (w:Well) WHERE distance(w.lat, w.lon, 59.9, 10.7) < 50000 RETURN count(*) AS n"


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--polygons", type=int, help="County polygons (default 10^3 x --scale)")
    ap.add_argument("--points", type=int, help="Well points (default 10^6 x --scale)")
    args = H.parse(ap)
    n_poly = H.scaled(args, args.polygons, 1_000)
    n_pts = H.scaled(args, args.points, 1_000_000)

    import numpy as np
    import ombrix

    wkts, lat, lon = make_data(n_poly, n_pts)
    records = []
    ok = True
    note = f"{n_poly:,} polygons x {n_pts:,} points"

    g = build_graph(wkts, lat, lon) if "ombrix" in args.systems else None
    om = None
    if g is not None:
        assert any(r["operation"].startswith("SpatialJoin") for r in g.cypher("EXPLAIN " + JOIN))
        s, rows = H.measure(lambda: g.cypher(JOIN).to_list()[0], args)
        om = (rows["n"], rows["k"] or 0)
        records.append(H.record(BENCH, "join", "ombrix", s=s, note=note, origin=ombrix.__file__))
    if "shapely" in args.systems:
        import shapely

        polys = shapely.from_wkt(wkts)
        points = shapely.points(lon, lat)

        def shapely_join():
            poly_i, point_i = shapely.STRtree(points).query(polys, predicate="contains")
            return len(poly_i), int((point_i.astype(np.int64) * 1000 + poly_i).sum())

        s, want = H.measure(shapely_join, args)
        agree = om == want if om is not None else None
        ok &= agree is not False
        if records:
            records[-1]["agree"] = agree
        records.append(H.record(BENCH, "join", "shapely", s=s, agree=agree, note=note))

    dist_note = f"{n_pts:,} points, radius {RADIUS_M:,} m"
    om_n = None
    if g is not None:
        s, rows = H.measure(lambda: g.cypher(DIST).to_list()[0]["n"], args)
        om_n = rows
        records.append(H.record(BENCH, "distance filter", "ombrix", s=s, note=dist_note))
    if "pyproj" in args.systems:
        from pyproj import Geod

        geod = Geod(ellps="WGS84")
        lat0, lon0 = np.full(n_pts, CENTRE[0]), np.full(n_pts, CENTRE[1])

        def pyproj_filter():
            _, _, d = geod.inv(lon, lat, lon0, lat0)
            return int((d < RADIUS_M).sum())

        s, want = H.measure(pyproj_filter, args)
        agree = om_n == want if om_n is not None else None
        ok &= agree is not False
        if om_n is not None:
            records[-1]["agree"] = agree
        records.append(H.record(BENCH, "distance filter", "pyproj", s=s, agree=agree, note=dist_note))

    H.publish(args, records)
    print(f"{note}; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = peer time / ombrix time (above 1: ombrix is faster)")
    H.print_results(records)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
