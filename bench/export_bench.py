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
is faster). Each system runs in a child process of its own, whose peak
resident memory is reported: ombrix's over all four exports, networkx's
over its three documents and pandas' over its CSV files; the twin's tables
are read from an ombrix graph in a child before them and reach the peers
as a pickle file. An export agrees when the file holds one record per node and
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


def twin_tables(g):
    """The exported graph's node table and connection table (endpoint ids
    and types), read from ombrix's own edge table."""
    import pandas as pd

    nodes = g.select("Node").to_df()
    links = g.cypher("MATCH (a:Node)-[r:LINK]->(b:Node) RETURN a.id AS s, b.id AS t, r.w AS w", to_df=True)
    edge_table = pd.DataFrame({"source_id": links["s"], "source_type": "Node", "target_id": links["t"],
                               "target_type": "Node", "w": links["w"]})
    return nodes[["id", "title", "age", "score"]], edge_table


def networkx_twin(node_table, edge_table):
    """The same graph in networkx: a MultiDiGraph whose nodes carry type,
    title, id and the properties, whose edges carry the connection type."""
    import networkx as nx

    m = nx.MultiDiGraph()
    m.add_nodes_from((i, {"type": "Node", "title": t, "id": str(i), "age": a, "score": s}) for i, t, a, s in
                     zip(node_table["id"].tolist(), node_table["title"].tolist(), node_table["age"].tolist(),
                         node_table["score"].tolist()))
    m.add_edges_from((s, t, {"connection_type": "LINK", "w": w}) for s, t, w in
                     zip(edge_table["source_id"].tolist(), edge_table["target_id"].tolist(),
                         edge_table["w"].tolist()))
    return m


def count(path, needle):
    with open(path, "rb") as f:
        return f.read().count(needle)


DOCUMENTS = (("GraphML", "g.graphml", b"<node ", b"<edge "), ("GEXF", "g.gexf", b"<node ", b"<edge "),
             ("D3 JSON", "g.json", b'{"id":', b'{"source":'))
CSV = "CSV directory"
PEER_OF = {"GraphML": "networkx", "GEXF": "networkx", "D3 JSON": "networkx", CSV: "pandas"}


def worker_ombrix(args, tmp):
    """{workload: [seconds, MB written, whether it holds every node and edge]}."""
    g, _, _ = build(args.nodes, args.edges)
    nodes, edges = g.shape
    out = {}
    for workload, name, node_tag, edge_tag in DOCUMENTS:
        path = os.path.join(tmp, name)
        s, _ = H.measure(lambda: g.export(path), args)
        same = (count(path, node_tag), count(path, edge_tag)) == (nodes, edges)
        out[workload] = [s, os.path.getsize(path) / 1e6, same]
        os.remove(path)
    csv = os.path.join(tmp, "csv")
    s, result = H.measure(lambda: g.export_csv(csv), args)
    mb = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(csv) for f in fs) / 1e6
    out[CSV] = [s, mb, (result["nodes"], result["connections"]) == ({"Node": nodes}, {"LINK": edges})]
    return out


def worker_tables(args, tmp):
    """Writes the twin's two tables, read from an ombrix graph, to
    --shared: in a child of its own, so that reading them costs neither the
    ombrix child nor the peers' children their peak."""
    import pickle

    g, _, _ = build(args.nodes, args.edges)
    with open(args.shared, "wb") as f:
        pickle.dump(twin_tables(g), f, protocol=pickle.HIGHEST_PROTOCOL)
    return {}


def worker_peer(args, tmp):
    """{workload: [seconds]} of networkx's documents or of pandas' CSV
    directory, from the tables worker_tables wrote."""
    import pickle

    import networkx as nx

    with open(args.shared, "rb") as f:
        node_table, edge_table = pickle.load(f)
    if args.worker == "pandas":
        def write_pandas(d):
            os.makedirs(os.path.join(d, "nodes"), exist_ok=True)
            os.makedirs(os.path.join(d, "connections"), exist_ok=True)
            node_table.to_csv(os.path.join(d, "nodes", "Node.csv"), index=False)
            edge_table.to_csv(os.path.join(d, "connections", "LINK.csv"), index=False)

        return {CSV: [H.measure(lambda: write_pandas(os.path.join(tmp, "pandas")), args)[0]]}

    m = networkx_twin(node_table, edge_table)
    del node_table, edge_table

    def write_d3(_, path):
        with open(path, "w") as f:
            f.write(json.dumps(nx.node_link_data(m, edges="links")))

    out = {}
    for (workload, name, _, _), write in zip(DOCUMENTS, (nx.write_graphml, nx.write_gexf, write_d3)):
        path = os.path.join(tmp, "peer_" + name)
        out[workload] = [H.measure(lambda: write(m, path), args)[0]]
        os.remove(path)
    return out


WORKERS = {"tables": worker_tables, "ombrix": worker_ombrix, "networkx": worker_peer, "pandas": worker_peer}


def main():
    ap = H.parser(__doc__, repeat=3)
    H.add_graph_size(ap)
    args = H.parse(ap)
    if args.worker:
        with tempfile.TemporaryDirectory() as tmp:
            out = WORKERS[args.worker](args, tmp)
        H.emit({"workloads": out, "peak_mb": H.own_peak_mb()})
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        tables = os.path.join(tmp, "tables.pickle")
        got = H.system_results(__file__, args, list(WORKERS), extra=["--shared", tables])
    records = []
    for workload, peer in PEER_OF.items():
        s, mb, same = got["ombrix"]["workloads"][workload]
        peer_s = got[peer]["workloads"][workload][0]
        for system, secs, agree in (("ombrix", s, same), (peer, peer_s, None)):
            records.append(H.record(BENCH, workload, system, s=secs, agree=agree, peak_mb=got[system]["peak_mb"],
                                    note=f"{mb / secs:.0f} MB/s of the ombrix output", mb_per_s=mb / secs))
    H.publish(args, records)

    print(f"{args.nodes:,} nodes, {args.edges:,} edges; median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = other time / ombrix time (above 1: ombrix is faster); "
          "MB/s = MB of the ombrix output per second; MB = peak of the system's own process "
          "(networkx, pandas: their twin read from a file)")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
