#!/usr/bin/env python3
"""Fluent calculations and comparisons, ombrix against pandas, shapely and pyproj.

Grouped computations: --items Item nodes (default 10^6) under --groups Group
nodes (default 10^4), one HAS connection each, a float property v. The
selection g.select('Group').traverse('HAS') is made before the timing starts.

  calculate   chain.calculate('sum(v)')       pandas: df.groupby('g')['v'].sum()
  count       chain.count()                   pandas: df.groupby('g').size()
  statistics  chain.statistics('v')           pandas: groupby agg count, sum, mean, min, max

Comparisons: --polygons Field nodes (default 10^3, random 12-gons about 0.1
degrees across) and --points Well nodes (default 10^5, latitude/longitude).

  contains    g.select('Field').compare('Well', 'contains')
              shapely: STRtree of the points, query(polygons, predicate='contains')
  distance    g.select('Probe').compare('Well', {'type': 'distance', 'max_m': 5000})
              with 10^3 Probe points; shapely + pyproj: STRtree candidates in a
              rectangle around each probe, then Geod('WGS84').inv on the candidates

Answers are compared (group sums, counts, pair counts). Not a test.

    python3 bench/calc_bench.py             # full sizes
    python3 bench/calc_bench.py --quick     # sizes x 0.1
"""
import math
import sys

import _harness as H

BENCH = "calc"
SYSTEMS = ("ombrix", "pandas", "shapely")
SEED = 20261216
MAX_M = 5000.0


def grouped_data(n_items, n_groups, seed=SEED):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    g = rng.integers(0, n_groups, n_items)
    v = rng.uniform(0, 100, n_items)
    return pd.DataFrame({"id": np.arange(n_items), "g": g, "v": v})


def spatial_data(n_polygons, n_points, n_probes, seed=SEED):
    import numpy as np

    rng = np.random.default_rng(seed)
    cx, cy = rng.uniform(5, 15, n_polygons), rng.uniform(55, 65, n_polygons)
    angles = np.sort(rng.uniform(0, 2 * np.pi, (n_polygons, 12)), axis=1)
    radii = rng.uniform(0.03, 0.06, (n_polygons, 12))
    xs, ys = cx[:, None] + radii * np.cos(angles), cy[:, None] + radii * np.sin(angles)
    wkts = ["POLYGON((" + ", ".join(f"{x:.6f} {y:.6f}" for x, y in zip(px, py)) + f", {px[0]:.6f} {py[0]:.6f}))"
            for px, py in zip(xs, ys)]
    lon, lat = rng.uniform(5, 15, n_points), rng.uniform(55, 65, n_points)
    plon, plat = rng.uniform(5, 15, n_probes), rng.uniform(55, 65, n_probes)
    return wkts, lat, lon, plat, plon


def ombrix_worker(args, sizes):
    import numpy as np
    import pandas as pd
    import ombrix

    n_items, n_groups, n_poly, n_pts = sizes
    out = {}
    df = grouped_data(n_items, n_groups)
    groups = [f"g{i}" for i in sorted(set(df["g"]))]
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"gid": np.arange(n_groups), "title": [f"g{i}" for i in range(n_groups)]}),
                 "Group", "gid", "title")
    kg.add_nodes(df[["id", "v"]], "Item", "id")
    kg.add_connections(pd.DataFrame({"s": df["g"], "t": df["id"]}), "HAS", "Group", "s", "Item", "t")
    chain = kg.select("Group").traverse("HAS")
    s, r = H.measure(lambda: chain.calculate("sum(v)"), args)
    out["calculate"] = [s, [r[g] for g in groups]]
    s, r = H.measure(lambda: chain.count(), args)
    out["count"] = [s, [r[g] for g in groups]]
    s, r = H.measure(lambda: chain.statistics("v"), args)
    st = pd.DataFrame(r).set_index("parent_title")
    out["statistics"] = [s, st.loc[groups, ["valid_count", "sum", "avg", "min", "max"]].to_numpy(dtype=float).tolist()]

    wkts, lat, lon, plat, plon = spatial_data(n_poly, n_pts, n_poly)
    sg = ombrix.KnowledgeGraph()
    sg.add_nodes(pd.DataFrame({"fid": np.arange(n_poly), "wkt": wkts}), "Field", "fid")
    sg.add_nodes(pd.DataFrame({"wid": np.arange(n_pts), "lat": lat, "lon": lon}), "Well", "wid")
    sg.add_nodes(pd.DataFrame({"pid": np.arange(n_poly), "lat": plat, "lon": plon}), "Probe", "pid")
    sg.set_spatial("Field", geometry="wkt")
    sg.set_spatial("Well", location=("lat", "lon"))
    sg.set_spatial("Probe", location=("lat", "lon"))
    fields, probes = sg.select("Field"), sg.select("Probe")
    s, r = H.measure(lambda: fields.compare("Well", "contains"), args)
    out["contains"] = [s, len(r.indices())]
    s, r = H.measure(lambda: probes.compare("Well", {"type": "distance", "max_m": MAX_M}), args)
    out["distance"] = [s, len(r.indices())]
    return out, ombrix.__file__


def pandas_worker(args, sizes):
    n_items, n_groups = sizes[:2]
    df = grouped_data(n_items, n_groups)
    out = {}
    s, r = H.measure(lambda: df.groupby("g")["v"].sum(), args)
    out["calculate"] = [s, r.to_numpy().tolist()]
    s, r = H.measure(lambda: df.groupby("g").size(), args)
    out["count"] = [s, r.to_numpy().tolist()]
    s, r = H.measure(lambda: df.groupby("g")["v"].agg(["count", "sum", "mean", "min", "max"]), args)
    out["statistics"] = [s, r.to_numpy(dtype=float).tolist()]
    return out, None


def shapely_worker(args, sizes):
    import numpy as np
    import shapely
    from pyproj import Geod

    n_poly, n_pts = sizes[2:]
    wkts, lat, lon, plat, plon = spatial_data(n_poly, n_pts, n_poly)
    polys = shapely.from_wkt(wkts)
    points = shapely.points(lon, lat)

    def contains():
        poly_i, _ = shapely.STRtree(points).query(polys, predicate="contains")
        return len(poly_i)

    out = {}
    s, r = H.measure(contains, args)
    out["contains"] = [s, r]
    geod = Geod(ellps="WGS84")

    def distance():
        dlat = MAX_M / 110000.0
        dlon = dlat / np.cos(np.radians(np.minimum(np.abs(plat) + dlat, 89.0)))
        boxes = shapely.box(plon - dlon, plat - dlat, plon + dlon, plat + dlat)
        probe_i, point_i = shapely.STRtree(points).query(boxes, predicate="intersects")
        _, _, d = geod.inv(plon[probe_i], plat[probe_i], lon[point_i], lat[point_i])
        return int((d <= MAX_M).sum())

    s, r = H.measure(distance, args)
    out["distance"] = [s, r]
    return out, None


WORKERS = {"ombrix": ombrix_worker, "pandas": pandas_worker, "shapely": shapely_worker}
GROUPED = ("calculate", "count", "statistics")
WORKLOADS = (*GROUPED, "contains", "distance")


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--items", type=int, help="Item nodes (default 10^6 x --scale)")
    ap.add_argument("--groups", type=int, help="Group nodes (default 10^4 x --scale)")
    ap.add_argument("--polygons", type=int, help="Field polygons (default 10^3 x --scale)")
    ap.add_argument("--points", type=int, help="Well points (default 10^5 x --scale)")
    args = H.parse(ap)
    sizes = (H.scaled(args, args.items, 1_000_000), H.scaled(args, args.groups, 10_000),
             H.scaled(args, args.polygons, 1_000), H.scaled(args, args.points, 100_000))
    if args.worker:
        # Each system runs in a child of its own, so that its peak resident
        # memory is its own (data, graph and every workload included).
        out, origin = WORKERS[args.worker](args, sizes)
        H.emit({"workloads": out, "peak_mb": H.own_peak_mb(), "origin": origin})
        return 0

    import numpy as np

    got = {}
    for system, child in H.run_system_children(__file__, args, args.systems).items():
        got[system] = H.worker_result(child) + (child,)
    notes = {w: f"{sizes[0]:,} nodes in {sizes[1]:,} groups" for w in GROUPED}
    notes |= {w: f"{sizes[2]:,} x {sizes[3]:,}" for w in ("contains", "distance")}
    records, ok = [], True
    for workload in WORKLOADS:
        answers = {system: r["workloads"][workload] for system, (r, why, _) in got.items()
                   if not why and workload in r["workloads"]}
        om = answers.get("ombrix")
        for system, (r, why, child) in got.items():
            if why:
                if workload == WORKLOADS[0]:
                    records.append(H.record(BENCH, workload, system, error=why, peak_mb=child.peak_mb))
                continue
            if system not in answers:
                continue
            agree = None
            if system != "ombrix" and om is not None:
                peer = answers[system][1]
                agree = bool(np.allclose(om[1], peer)) if workload in GROUPED else om[1] == peer
                ok &= agree
                for rec in records:
                    if rec["workload"] == workload and rec["system"] == "ombrix":
                        rec["agree"] = agree
            records.append(H.record(BENCH, workload, system, s=answers[system][0], agree=agree,
                                    note=notes[workload], peak_mb=r["peak_mb"], origin=r.get("origin")))

    H.publish(args, records)
    print(f"{notes['calculate']}; {notes['contains']}; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = peer time / ombrix time (above 1: ombrix is faster); "
          "MB = peak of the system's own process (its data and all its workloads)")
    H.print_results(records)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
