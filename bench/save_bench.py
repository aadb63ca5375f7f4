#!/usr/bin/env python3
"""Save and load throughput of the single-file format.

A graph of --nodes nodes (int id, text name, int and float properties) and
--edges random connections (a repeated source-target pair is summed) is
saved with KnowledgeGraph.save and loaded with ombrix.load. Against it:

  zstd-1           raw zstd level-1 compression of the same file's bytes
                   uncompressed, and decompression of what that gives: the
                   floor for any zstd-based format
  networkx-pickle  pickling and unpickling the equivalent networkx DiGraph
                   (the same nodes, properties and summed connections)

Every time is the median of --repeat runs after --warmup. Rates are MB of
the saved ombrix file per second, so that every row divides the same
bytes; the ratio is the other time / the ombrix time (above 1: ombrix is
faster). A load agrees when it gives back what was saved (the ombrix graph's
shape, zstd's exact bytes, the networkx graph's node and edge counts). Not
a test: the numbers depend on the machine and on its load.

    python3 bench/save_bench.py                       # 10^6 nodes, 5 x 10^6 edges
    python3 bench/save_bench.py --quick               # 10^5 nodes, 5 x 10^5 edges
"""
import json
import os
import pickle
import struct
import sys
import tempfile

import _harness as H

BENCH = "save"


def build(nodes, edges, seed=11):
    import numpy as np
    import pandas as pd

    import ombrix

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"id": np.arange(nodes), "name": [f"n{i}" for i in range(nodes)],
                          "age": rng.integers(0, 100, nodes), "score": rng.random(nodes)})
    links = pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                          "w": rng.random(edges)})
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "Node", "id", node_title_field="name")
    g.add_connections(links, "LINK", "Node", "s", "Node", "t", columns=["w"], conflict_handling="sum")
    return g, frame, links


def networkx_twin(frame, links):
    """The same graph in networkx: repeated pairs summed, as ombrix did."""
    import networkx as nx

    summed = links.groupby(["s", "t"], as_index=False, sort=False)["w"].sum()
    g = nx.DiGraph()
    g.add_nodes_from((i, {"name": n, "age": a, "score": s}) for i, n, a, s in
                     zip(frame["id"].tolist(), frame["name"].tolist(), frame["age"].tolist(),
                         frame["score"].tolist()))
    g.add_edges_from((s, t, {"w": w}) for s, t, w in
                     zip(summed["s"].tolist(), summed["t"].tolist(), summed["w"].tolist()))
    return g


def raw_bytes(path):
    """The file's header plus every blob decompressed: what zstd alone would have to handle."""
    import zstandard
    with open(path, "rb") as f:
        data = f.read()
    length = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + length])
    pos = 12 + length
    sizes = [meta["topology_compressed_size"]] + [s["compressed_size"] for s in meta["column_sections"]]
    sizes += [meta["embeddings_compressed_size"], meta["timeseries_compressed_size"]]
    out = [data[:pos]]
    d = zstandard.ZstdDecompressor()
    for size in sizes:
        if size:
            out.append(d.stream_reader(data[pos:pos + size]).read())
        pos += size
    return b"".join(out)


def main():
    ap = H.parser(__doc__, repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes (default 10^6 times --scale)")
    ap.add_argument("--edges", type=int, help="connections (default 5 x 10^6 times --scale)")
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 1_000_000, minimum=2)
    args.edges = H.scaled(args, args.edges, 5_000_000)
    import zstandard

    import ombrix

    g, frame, links = build(args.nodes, args.edges)
    records = []

    def add(workload, system, s, mb, agree=None, note=None):
        records.append(H.record(BENCH, workload, system, s=s, agree=agree,
                                note=note or f"{mb / s:.0f} MB/s of the file", mb_per_s=mb / s))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "g.obq")
        save_s, _ = H.measure(lambda: g.save(path), args)
        mb = os.path.getsize(path) / 1e6
        load_s, loaded = H.measure(lambda: ombrix.load(path), args)
        same = tuple(loaded.shape) == tuple(g.shape)
        del loaded
        raw = raw_bytes(path)
    comp = zstandard.ZstdCompressor(level=1)
    zc_s, blob = H.measure(lambda: comp.compress(raw), args)
    zd_s, back = H.measure(lambda: zstandard.ZstdDecompressor().decompress(blob), args)
    zstd_same = back == raw
    del back, blob

    nxg = networkx_twin(frame, links)
    del frame, links
    pk_s, pk = H.measure(lambda: pickle.dumps(nxg, protocol=pickle.HIGHEST_PROTOCOL), args)
    up_s, nx_back = H.measure(lambda: pickle.loads(pk), args)
    nx_same = (nx_back.number_of_nodes(), nx_back.number_of_edges()) == tuple(g.shape)

    add("save file", "ombrix", save_s, mb)
    add("save file", "zstd-1", zc_s, mb)
    add("save file", "networkx-pickle", pk_s, mb)
    add("load file", "ombrix", load_s, mb, agree=same)
    add("load file", "zstd-1", zd_s, mb, agree=zstd_same)
    add("load file", "networkx-pickle", up_s, mb, agree=nx_same)
    H.publish(args, records)

    print(f"{args.nodes:,} nodes, {args.edges:,} edges ({g.shape[1]:,} after summing repeated pairs); "
          f"file {mb:.1f} MB (uncompressed {len(raw) / 1e6:.1f} MB, pickle {len(pk) / 1e6:.1f} MB); "
          f"median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = other time / ombrix time (above 1: ombrix is faster); "
          "MB/s = MB of the ombrix file per second")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
