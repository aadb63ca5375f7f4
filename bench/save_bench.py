"""Save and load throughput of the single-file format.

A graph of --nodes nodes (int id, text name, int and float properties) and
--edges random connections is saved with KnowledgeGraph.save and loaded with
ombrix.load. Against it: raw zstd level-1 compression and decompression of
the same file's uncompressed bytes (the floor for any zstd-based format), and
pickling / unpickling the equivalent networkx graph. Rates are MB of the
saved file per second; ratios are ombrix time / other time.

    python3 bench/save_bench.py                       # 10^6 nodes, 5 x 10^6 edges
    python3 bench/save_bench.py --nodes 100000 --edges 500000
"""

import argparse
import json
import os
import pickle
import struct
import tempfile
import time

import numpy as np
import pandas as pd

import ombrix


def build(nodes, edges, seed=11):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"id": np.arange(nodes), "name": [f"n{i}" for i in range(nodes)],
                          "age": rng.integers(0, 100, nodes), "score": rng.random(nodes)})
    links = pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                          "w": rng.random(edges)})
    g = ombrix.KnowledgeGraph()
    g.add_nodes(frame, "Node", "id", node_title_field="name")
    g.add_connections(links, "LINK", "Node", "s", "Node", "t", columns=["w"], conflict_handling="sum")
    return g, frame, links


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def raw_bytes(path):
    """The file's header plus every blob decompressed: what zstd alone would have to handle."""
    import zstandard
    data = open(path, "rb").read()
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
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    import networkx as nx
    import zstandard

    g, frame, links = build(args.nodes, args.edges)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "g.obq")
        save_s, _ = best(lambda: g.save(path), args.repeat)
        mb = os.path.getsize(path) / 1e6
        rows = []
        rows.append(("ombrix save", save_s))
        load = getattr(ombrix, "load", None)
        if load:
            load_s, loaded = best(lambda: load(path), args.repeat)
            assert loaded.shape == g.shape
            rows.append(("ombrix load", load_s))
        raw = raw_bytes(path)
        comp = zstandard.ZstdCompressor(level=1)
        zc_s, blob = best(lambda: comp.compress(raw), args.repeat)
        zd_s, _ = best(lambda: zstandard.ZstdDecompressor().decompress(blob), args.repeat)
        rows += [("zstd-1 compress", zc_s), ("zstd-1 decompress", zd_s)]

        nxg = nx.MultiDiGraph()
        nxg.add_nodes_from((int(r.id), {"name": r.name, "age": int(r.age), "score": float(r.score)})
                           for r in frame.itertuples())
        nxg.add_edges_from((int(s), int(t), {"w": float(w)}) for s, t, w in links.itertuples(index=False))
        pk_s, pk = best(lambda: pickle.dumps(nxg, protocol=pickle.HIGHEST_PROTOCOL), args.repeat)
        up_s, _ = best(lambda: pickle.loads(pk), args.repeat)
        rows += [("networkx pickle", pk_s), ("networkx unpickle", up_s)]

    print(f"file {mb:.1f} MB (uncompressed {len(raw) / 1e6:.1f} MB, pickle {len(pk) / 1e6:.1f} MB)")
    times = dict(rows)
    print("| step | s | MB/s of the file | ombrix / this |")
    print("|---|---:|---:|---:|")
    for name, s in rows:
        mine = times["ombrix save"] if name in ("ombrix save", "zstd-1 compress", "networkx pickle") \
            else times.get("ombrix load", float("nan"))
        print(f"| {name} | {s:.3f} | {mb / s:.0f} | {mine / s:.2f} |")

if __name__ == "__main__":
    main()
