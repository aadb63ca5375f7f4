#!/usr/bin/env python3
"""Triangle counts in Cypher against networkx's triangles() and igraph's
triangle listing (the floor: a C library's adjacency walk).

The graph: a seeded power-law graph (networkx's powerlaw_cluster_graph,
each new node attached to --attach earlier ones, a triangle closed with
probability 0.3), --nodes nodes, stored one direction per pair (from the
smaller id to the larger) as FRIEND. Two sizes by default: 10^5 nodes /
about 10^6 connections, and 10^4 nodes / about 10^5. The three forms every
user writes:

  undirected      MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a)
                  WHERE a.id < b.id AND b.id < c.id RETURN count(*)
  second-pattern  MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c), (a)-[:FRIEND]->(c) RETURN count(*)
  exists          MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c) WHERE EXISTS { (a)-[:FRIEND]->(c) } RETURN count(*)

With connections from the smaller id to the larger, each triangle is one
row of each form, so all three equal networkx's sum(triangles()) / 3 and
igraph's len(list_triangles()). Each system runs in a child of its own
(its peak memory is its own, the graph included); the table gives the
median of --repeat runs after --warmup, ratio = peer time / ombrix time.

    python3 bench/triangle_bench.py                 # 10^5 and 10^4 nodes
    python3 bench/triangle_bench.py --quick         # a tenth of each
"""
import sys

import _harness as H

BENCH = "triangles"
SYSTEMS = ("ombrix", "networkx", "igraph")
SEED = 20261219
FORMS = {
    "undirected": "MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) "
                  "WHERE a.id < b.id AND b.id < c.id RETURN count(*) AS n",
    "second-pattern": "MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c), (a)-[:FRIEND]->(c) RETURN count(*) AS n",
    "exists": "MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c) WHERE EXISTS { (a)-[:FRIEND]->(c) } RETURN count(*) AS n",
}


def make_edges(nodes, attach):
    import networkx as nx
    G = nx.powerlaw_cluster_graph(nodes, attach, 0.3, seed=SEED)
    return [(min(a, b), max(a, b)) for a, b in G.edges()]


def run_worker(args):
    nodes = args.worker_nodes
    edges = make_edges(nodes, args.attach)
    system = args.worker
    out = {"connections": len(edges)}
    if system == "ombrix":
        import ombrix
        import pandas as pd
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": list(range(nodes))}), "N", "id")
        g.add_connections(pd.DataFrame({"s": [a for a, _ in edges], "t": [b for _, b in edges]}),
                          "FRIEND", "N", "s", "N", "t")
        del edges
        for form, q in FORMS.items():
            s, rows = H.measure(lambda: g.cypher(q, timeout_ms=0).to_list(), args)
            out[form] = {"s": s, "n": rows[0]["n"]}
    elif system == "networkx":
        import networkx as nx
        G = nx.Graph(edges)
        del edges
        s, n = H.measure(lambda: sum(nx.triangles(G).values()) // 3, args)
        out["triangles"] = {"s": s, "n": n}
    else:
        import igraph
        G = igraph.Graph(n=nodes, edges=edges)
        del edges
        s, n = H.measure(lambda: len(G.list_triangles()), args)
        out["triangles"] = {"s": s, "n": n}
    out["peak_mb"] = H.own_peak_mb()
    H.emit(out)
    return 0


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--nodes", type=int, action="append",
                    help="graph sizes in nodes (repeatable; default 10^5 and 10^4 times --scale)")
    ap.add_argument("--attach", type=int, default=10, help="connections of each new node (default 10)")
    ap.add_argument("--worker-nodes", type=int, help="the size a worker child builds (internal)")
    args = H.parse(ap)
    if args.worker:
        return run_worker(args)
    sizes = args.nodes or [H.scaled(args, None, 100_000, minimum=100), H.scaled(args, None, 10_000, minimum=100)]
    records = []
    for nodes in sizes:
        results = {}
        for system in args.systems:
            print(f"running {system} at {nodes:,} nodes ...", file=sys.stderr, flush=True)
            child = H.run_worker_child(__file__, args, system, extra=["--worker-nodes", str(nodes)])
            got, why = H.worker_result(child)
            results[system] = (got or {}, why, child.peak_mb)
        truth = results.get("networkx", ({},))[0].get("triangles", {}).get("n")
        base = results.get("ombrix", ({},))[0]
        size = f"{nodes // 1000:,}k nodes / {base.get('connections', 0) // 1000:,}k"
        # One workload per form: ombrix's form first, the peers' one count after it.
        for form in FORMS:
            for system, (got, why, peak) in results.items():
                r = got.get(form if system == "ombrix" else "triangles", {})
                records.append(H.record(BENCH, f"{size} {form}", system, s=r.get("s"),
                                        agree=None if truth is None else r.get("n") == truth,
                                        peak_mb=peak, error=why, note=f"{r.get('n')} triangles"))
    H.publish(args, records)
    print(f"seeded power-law graphs (attach {args.attach}); median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = peer time / ombrix time (above 1: ombrix is faster); MB = peak resident memory of the "
          "system's process, graph included; agree = the count equals networkx's")
    H.print_results(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
