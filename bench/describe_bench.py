#!/usr/bin/env python3
"""describe and the schema methods against pandas computing the same counts
from the frames the graph was built from.

Graph "typed": --nodes nodes (default 10^6) in 20 node types (id, x int,
cat str) and --edges connections (default 5 x 10^6) in 10 connection types,
each between two source and two target types. Workloads:

  describe_tier1        describe() (20 core types: the compact inventory);
                        pandas: node counts per type and, per connection
                        type, its count and endpoint type sets
  connection_types      connection_types(); pandas: the same per connection
                        type from the edge frame
  properties            properties(T) of one type (sampled: 500 nodes);
                        pandas: count() and nunique() of its frame
  describe_type         describe(types=[T]); pandas: the same statistics plus
                        its neighbour counts from the edge frame
  deep_dive             describe(connections=[C]) (a walk over C's
                        connections); pandas: groupby([src type, tgt type])
                        .size() and the statistics of C's property column

Graph "huge": 5001 node types at --huge-nodes nodes (10^5 and 10^6 by
default) without connections. Workload describe_tier3_<n>: describe()
(type distribution only); pandas: value_counts() of the type column and its
size classes.

Answers are compared where both sides compute the same numbers (counts of
connections per type, properties' non-null and unique counts). Not a test:
the numbers depend on the machine and its load.

    python3 bench/describe_bench.py                  # full scale
    python3 bench/describe_bench.py --quick          # sizes x 0.1
"""
import re
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd

import _harness as H

BENCH = "describe"
TYPES = [f"T{i:02d}" for i in range(20)]
CONNS = [f"C{i}" for i in range(10)]
SEED = 20261216


def typed_frames(n_nodes, n_edges):
    rng = np.random.default_rng(SEED)
    per = n_nodes // len(TYPES)
    nodes = {}
    for k, t in enumerate(TYPES):
        ids = np.arange(k * per, (k + 1) * per, dtype=np.int64)
        nodes[t] = pd.DataFrame({"id": ids, "x": rng.integers(0, 1000, per),
                                 "cat": rng.choice(["a", "b", "c", "d", "e"], per)})
    edges = []
    per_group = n_edges // (len(CONNS) * 4)
    for c, conn in enumerate(CONNS):
        for s in (TYPES[2 * c], TYPES[2 * c + 1]):
            for t in (TYPES[(2 * c + 5) % 20], TYPES[(2 * c + 6) % 20]):
                edges.append(pd.DataFrame({
                    "conn": conn, "src_type": s, "tgt_type": t,
                    "src": rng.choice(nodes[s]["id"].to_numpy(), per_group),
                    "dst": rng.choice(nodes[t]["id"].to_numpy(), per_group),
                    "w": rng.integers(0, 10, per_group)}))
    # A repeated (source, target) pair of one type would update the first
    # connection instead of adding one.
    return nodes, pd.concat(edges, ignore_index=True).drop_duplicates(["conn", "src", "dst"], ignore_index=True)


def load_typed(nodes, edges):
    import ombrix

    g = ombrix.KnowledgeGraph()
    for t, df in nodes.items():
        g.add_nodes(df, t, "id")
    for (conn, s, t), grp in edges.groupby(["conn", "src_type", "tgt_type"]):
        g.add_connections(grp[["src", "dst", "w"]], conn, s, "src", t, "dst", columns=["w"])
    return g


def pandas_connection_types(edges):
    out = []
    for conn, grp in edges.groupby("conn"):
        out.append([conn, len(grp), sorted(grp.src_type.unique()), sorted(grp.tgt_type.unique())])
    return out


def pandas_properties(df):
    return {c: [int(df[c].count()), int(df[c].nunique())] for c in df.columns}


def run_typed(args, records):
    n_nodes = H.scaled(args, args.nodes, 1_000_000)
    n_edges = H.scaled(args, args.edges, 5_000_000)
    nodes, edges = typed_frames(n_nodes, n_edges)
    g = load_typed(nodes, edges)
    node_frame = pd.concat([df.assign(type=t) for t, df in nodes.items()], ignore_index=True)
    t0, c0 = TYPES[0], CONNS[0]

    def pd_tier1():
        return [node_frame["type"].value_counts().to_dict(), pandas_connection_types(edges)]

    def pd_type():
        out = edges[edges.src_type == t0].groupby(["conn", "tgt_type"]).size()
        inc = edges[edges.tgt_type == t0].groupby(["conn", "src_type"]).size()
        return [pandas_properties(nodes[t0]), out.to_dict(), inc.to_dict()]

    def pd_deep():
        grp = edges[edges.conn == c0]
        return [grp.groupby(["src_type", "tgt_type"]).size().to_dict(), int(grp.w.count()), int(grp.w.nunique())]

    def ob_connection_types():
        return [[c["type"], c["count"], c["source_types"], c["target_types"]] for c in g.connection_types()]

    def ob_deep():
        el = ET.fromstring(g.describe(connections=[c0]))[0]
        pairs = {(p.get("from"), p.get("to")): int(p.get("count")) for p in el.find("endpoints")}
        w = el.find("properties/prop")
        return [pairs, int(w.get("non_null")), int(w.get("unique"))]

    def ob_properties():
        p = g.properties(t0)
        return {"x": p["x"]["non_null"], "cat": p["cat"]["non_null"]}

    work = [
        ("describe_tier1", g.describe, pd_tier1, None),
        ("connection_types", ob_connection_types, lambda: pandas_connection_types(edges), "same"),
        ("properties", ob_properties, lambda: pandas_properties(nodes[t0]),
         lambda a, b: a == {"x": b["x"][0], "cat": b["cat"][0]}),
        ("describe_type", lambda: g.describe(types=[t0]), pd_type, None),
        ("deep_dive", ob_deep, pd_deep, "same"),
    ]
    # The metadata reads take microseconds: both sides are timed over
    # repeated calls (see measure_calls) so that the figure is the call's.
    quick = {"connection_types", "properties"}
    for name, ob, pdf, cmp in work:
        measure = H.measure_calls if name in quick else H.measure
        s_ob, a_ob = measure(ob, args)
        s_pd, a_pd = measure(pdf, args)
        agree = None
        if cmp == "same":
            agree = H.plain(a_ob) == H.plain(a_pd) if name != "deep_dive" else a_ob == [
                {k: int(v) for k, v in a_pd[0].items()}, a_pd[1], a_pd[2]]
        elif cmp:
            agree = cmp(a_ob, a_pd)
        records.append(H.record(BENCH, name, "ombrix", s_ob, agree))
        records.append(H.record(BENCH, name, "pandas", s_pd, agree))


def run_huge(args, records, n_nodes):
    import ombrix

    rng = np.random.default_rng(SEED)
    n_types = 5001
    sizes = rng.multinomial(n_nodes - n_types, np.full(n_types, 1 / n_types)) + 1
    g = ombrix.KnowledgeGraph()
    types = []
    start = 0
    for i, k in enumerate(sizes):
        g.add_nodes(pd.DataFrame({"id": np.arange(start, start + k)}), f"Q{i:05d}", "id")
        types.append(np.full(k, f"Q{i:05d}"))
        start += k
    frame = pd.DataFrame({"type": np.concatenate(types)})

    def pd_tier3():
        counts = frame["type"].value_counts()
        classes = pd.cut(counts, [-1, 9, 99, 999, 9999, np.inf], labels=["vs", "s", "m", "l", "vl"])
        return classes.value_counts().to_dict(), counts.head(20).to_dict()

    def ob_tier3():
        el = ET.fromstring(g.describe()).find("type_distribution/by_size")
        return {k: int(v) for k, v in el.attrib.items()}

    s_ob, a_ob = H.measure_calls(ob_tier3, args)
    s_pd, a_pd = H.measure_calls(pd_tier3, args)
    agree = {k: v for k, v in a_ob.items()} == {k: int(v) for k, v in a_pd[0].items()}
    name = f"describe_tier3_{n_nodes}"
    records.append(H.record(BENCH, name, "ombrix", s_ob, agree))
    records.append(H.record(BENCH, name, "pandas", s_pd, agree))


def main():
    ap = H.parser(__doc__)
    ap.add_argument("--nodes", type=int, help="nodes of the typed graph (default 10^6)")
    ap.add_argument("--edges", type=int, help="connections of the typed graph (default 5 x 10^6)")
    ap.add_argument("--huge-nodes", help="comma-separated node counts of the 5001-type graphs (default 10^5,10^6)")
    args = H.parse(ap)
    records = []
    run_typed(args, records)
    huge = ([int(x) for x in args.huge_nodes.split(",")] if args.huge_nodes
            else [H.scaled(args, None, 100_000, 5001), H.scaled(args, None, 1_000_000, 5001)])
    for n in huge:
        run_huge(args, records, max(n, 5001))
    H.publish(args, records)
    H.print_records(records)


if __name__ == "__main__":
    main()
