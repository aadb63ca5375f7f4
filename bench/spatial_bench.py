#!/usr/bin/env python3
"""Spatial Cypher: the spatial join and the distance filter, ombrix against
shapely 2 and pyproj on the same data.

--polygons County nodes (default 10^3), each a random 12-gon about 0.1
degrees across, stored as WKT (column type "geometry"), and --points Well
nodes (default 10^6) with a latitude and longitude ("location.lat" /
"location.lon"), spread over lon 5..15, lat 55..65. Each system runs in a
child process of its own (its peak resident memory is reported), on
geometries built there before the timing starts.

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
WORKLOADS_OF = {"ombrix": ("join", "distance filter"), "shapely": ("join",), "pyproj": ("distance filter",)}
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


# Each system runs in a child process of its own that makes the data
# (same seed) and builds its structures before the timing; it prints
# {workload: [seconds, answer]} and its peak.

def worker_ombrix(wkts, lat, lon, args):
    g = build_graph(wkts, lat, lon)
    assert any(r["operation"].startswith("SpatialJoin") for r in g.cypher("EXPLAIN " + JOIN))
    s, rows = H.measure(lambda: g.cypher(JOIN).to_list()[0], args)
    ds, n = H.measure(lambda: g.cypher(DIST).to_list()[0]["n"], args)
    return {"join": [s, [rows["n"], rows["k"] or 0]], "distance filter": [ds, n]}


def worker_shapely(wkts, lat, lon, args):
    import numpy as np
    import shapely

    polys = shapely.from_wkt(wkts)
    points = shapely.points(lon, lat)

    def shapely_join():
        poly_i, point_i = shapely.STRtree(points).query(polys, predicate="contains")
        return [len(poly_i), int((point_i.astype(np.int64) * 1000 + poly_i).sum())]

    return {"join": list(H.measure(shapely_join, args))}


def worker_pyproj(wkts, lat, lon, args):
    import numpy as np
    from pyproj import Geod

    geod = Geod(ellps="WGS84")
    lat0, lon0 = np.full(len(lat), CENTRE[0]), np.full(len(lat), CENTRE[1])

    def pyproj_filter():
        _, _, d = geod.inv(lon, lat, lon0, lat0)
        return int((d < RADIUS_M).sum())

    return {"distance filter": list(H.measure(pyproj_filter, args))}


WORKERS = {"ombrix": worker_ombrix, "shapely": worker_shapely, "pyproj": worker_pyproj}


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--polygons", type=int, help="County polygons (default 10^3 x --scale)")
    ap.add_argument("--points", type=int, help="Well points (default 10^6 x --scale)")
    args = H.parse(ap)
    n_poly = H.scaled(args, args.polygons, 1_000)
    n_pts = H.scaled(args, args.points, 1_000_000)
    if args.worker:
        out = WORKERS[args.worker](*make_data(n_poly, n_pts), args)
        origin = getattr(sys.modules.get("ombrix"), "__file__", None)
        H.emit({"workloads": out, "peak_mb": H.own_peak_mb(), "origin": origin})
        return 0

    notes = {"join": f"{n_poly:,} polygons x {n_pts:,} points",
             "distance filter": f"{n_pts:,} points, radius {RADIUS_M:,} m"}
    got = {}
    for system, child in H.run_system_children(__file__, args, args.systems).items():
        got[system] = H.worker_result(child) + (child,)
    mine = (got.get("ombrix") or (None,))[0]
    records = []
    ok = True
    for workload, note in notes.items():
        for system, (r, why, child) in got.items():
            if why:
                if workload in WORKLOADS_OF[system]:
                    records.append(H.record(BENCH, workload, system, error=why, peak_mb=child.peak_mb))
                continue
            if workload not in r["workloads"]:
                continue
            s, answer = r["workloads"][workload]
            agree = None
            if system != "ombrix" and mine and workload in mine["workloads"]:
                agree = mine["workloads"][workload][1] == answer
                ok &= agree
                ref = next((x for x in records if x["workload"] == workload and x["system"] == "ombrix"), None)
                if ref:
                    ref["agree"] = agree
            records.append(H.record(BENCH, workload, system, s=s, agree=agree, peak_mb=r["peak_mb"], note=note,
                                    origin=r.get("origin")))

    H.publish(args, records)
    print(f"{notes['join']}; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = peer time / ombrix time (above 1: ombrix is faster); "
          "MB = peak of the system's own process (ombrix: both workloads)")
    H.print_results(records)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
