#!/usr/bin/env python3
"""Export throughput: GraphML, GEXF, D3 JSON and the CSV directory.

A graph of --nodes nodes (int id, text title, int and float properties) and
--edges random connections (with one float property each) is exported by
KnowledgeGraph.export to a .graphml, a .gexf and a .json file and by
export_csv to a directory. Against it, the same graph in networkx (a
MultiDiGraph whose nodes carry type, title, id and the properties, whose
edges carry the connection type and the property):

  networkx     write_graphml, write_gexf, node_link_data + json.dumps to a
               file, for the three documents
  pandas       DataFrame.to_csv of the same two tables (the node table and
               the connection table with its endpoint ids and types), for
               the CSV directory

Every time is the median of --repeat runs after --warmup. Rates are MB of
the ombrix output per second, so that both rows of a workload divide the
same bytes; the ratio is the other time / the ombrix time (above 1: ombrix
is faster). An export agrees when the file holds one record per node and
per edge. Not a test: the numbers depend on the machine and on its load.

    python3 bench/export_bench.py                 # 10^6 nodes, 5 x 10^6 edges
    python3 bench/export_bench.py --quick         # 10^5 nodes, 5 x 10^5 edges
"""
import json
import os
import sys
import tempfile

import _harness as H

BENCH = "export"


def build(nodes, edges, seed=5):
    import numpy as np
    import pandas as pd

    import ombrix

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"id": np.arange(nodes), "title": [f"node {i}" for i in range(nodes)],
                          "age": rng.integers(0, 100, nodes), "score": rng.random(nodes).round(6)})
    links = pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                          "w": rng.random(edges).round(6)})
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "Node", "id", node_title_field="title")
    g.add_connections(links, "LINK", "Node", "s", "Node", "t", columns=["w"])
    return g, frame, links


def networkx_twin(g):
    """The exported graph in networkx, read from ombrix's own edge table."""
    import networkx as nx
    import pandas as pd

    nodes = g.select("Node").to_df()
    links = g.cypher("MATCH (a:Node)-[r:LINK]->(b:Node) RETURN a.id AS s, b.id AS t, r.w AS w", to_df=True)
    m = nx.MultiDiGraph()
    m.add_nodes_from((i, {"type": "Node", "title": t, "id": str(i), "age": a, "score": s}) for i, t, a, s in
                     zip(nodes["id"].tolist(), nodes["title"].tolist(), nodes["age"].tolist(),
                         nodes["score"].tolist()))
    m.add_edges_from((s, t, {"connection_type": "LINK", "w": w}) for s, t, w in
                     zip(links["s"].tolist(), links["t"].tolist(), links["w"].tolist()))
    edge_table = pd.DataFrame({"source_id": links["s"], "source_type": "Node", "target_id": links["t"],
                               "target_type": "Node", "w": links["w"]})
    node_table = nodes[["id", "title", "age", "score"]]
    return m, node_table, edge_table


def count(path, needle):
    with open(path, "rb") as f:
        return f.read().count(needle)


def main():
    ap = H.parser(__doc__, repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes (default 10^6 times --scale)")
    ap.add_argument("--edges", type=int, help="connections (default 5 x 10^6 times --scale)")
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 1_000_000, minimum=2)
    args.edges = H.scaled(args, args.edges, 5_000_000)
    import networkx as nx

    g, _, _ = build(args.nodes, args.edges)
    nodes, edges = g.shape
    m, node_table, edge_table = networkx_twin(g)
    records = []

    def add(workload, system, s, mb, agree=None):
        records.append(H.record(BENCH, workload, system, s=s, agree=agree,
                                note=f"{mb / s:.0f} MB/s of the ombrix output", mb_per_s=mb / s))

    def write_d3(path):
        with open(path, "w") as f:
            f.write(json.dumps(nx.node_link_data(m, edges="links")))

    def write_pandas(d):
        os.makedirs(os.path.join(d, "nodes"), exist_ok=True)
        os.makedirs(os.path.join(d, "connections"), exist_ok=True)
        node_table.to_csv(os.path.join(d, "nodes", "Node.csv"), index=False)
        edge_table.to_csv(os.path.join(d, "connections", "LINK.csv"), index=False)

    documents = [("GraphML", "g.graphml", b"<node ", b"<edge ", nx.write_graphml),
                 ("GEXF", "g.gexf", b"<node ", b"<edge ", nx.write_gexf),
                 ("D3 JSON", "g.json", b'{"id":', b'{"source":', write_d3)]
    with tempfile.TemporaryDirectory() as tmp:
        for workload, name, node_tag, edge_tag, peer in documents:
            path = os.path.join(tmp, name)
            s, _ = H.measure(lambda: g.export(path), args)
            mb = os.path.getsize(path) / 1e6
            same = (count(path, node_tag), count(path, edge_tag)) == (nodes, edges)
            os.remove(path)
            peer_path = os.path.join(tmp, "peer_" + name)
            peer_s, _ = H.measure(lambda: peer(m, peer_path) if peer is not write_d3 else peer(peer_path), args)
            os.remove(peer_path)
            add(workload, "ombrix", s, mb, agree=same)
            add(workload, "networkx", peer_s, mb)
        out = os.path.join(tmp, "csv")
        s, result = H.measure(lambda: g.export_csv(out), args)
        mb = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(out) for f in fs) / 1e6
        same = (result["nodes"], result["connections"]) == ({"Node": nodes}, {"LINK": edges})
        peer_dir = os.path.join(tmp, "pandas")
        peer_s, _ = H.measure(lambda: write_pandas(peer_dir), args)
        add("CSV directory", "ombrix", s, mb, agree=same)
        add("CSV directory", "pandas", peer_s, mb)
    H.publish(args, records)

    print(f"{nodes:,} nodes, {edges:,} edges; median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = other time / ombrix time (above 1: ombrix is faster); "
          "MB/s = MB of the ombrix output per second")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
