#!/usr/bin/env python3
"""Subgraph extraction and streaming subset saves.

to_subgraph: a graph of --nodes nodes (int id, text name, int and float
properties) and 2 x --nodes random connections (one float property, one per ordered pair); the
selection of the lower half of the ids becomes a new in-memory graph with
select().where().to_subgraph(). Peers:

  networkx     G.subgraph(half).copy() of the same graph as a MultiDiGraph
               (the node list handed over ready; only the copy is timed)
  numpy-floor  the physical floor: one boolean mask over the node columns
               and one over the edge columns, and the masked copies

stream save: disk graphs of 2 x 10^5 and 2 x 10^6 nodes (x --scale; two
connection types A and B, 2 connections per node) are saved, each child
loads one from its directory and writes the endpoints of the A connections
with _save_subset_filtered_by_edge_type. The rate is the output directory's
bytes per second; peak RSS should stay about flat from the small graph to
the large one, since nothing is materialised. Floor: a plain sequential
write of the same number of bytes (64 KiB blocks, synced).

Every system runs in a child of its own (peak RSS of that child alone).
Ratios are peer time / ombrix time (above 1: ombrix is faster). Not a test:
the numbers depend on the machine and its load.

    python3 bench/subgraph_bench.py             # 10^6 nodes; stream 2 x 10^5 and 2 x 10^6
    python3 bench/subgraph_bench.py --quick     # 10^5 nodes; stream 2 x 10^4 and 2 x 10^5
"""
import os
import shutil
import sys
import tempfile

import _harness as H

BENCH = "subgraph"


def frames(nodes, seed=3):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    node = pd.DataFrame({"id": np.arange(nodes), "name": [f"n{i}" for i in range(nodes)],
                         "age": rng.integers(0, 100, nodes), "score": rng.random(nodes)})
    edges = 2 * nodes
    link = pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                         "w": rng.random(edges)})
    # One connection per ordered pair, as every system then holds the same.
    return node, link.drop_duplicates(["s", "t"], ignore_index=True)


def ombrix_graph(node, link, storage=None, path=None):
    import ombrix

    g = ombrix.KnowledgeGraph(storage=storage, path=path) if storage else ombrix.KnowledgeGraph()
    g.add_nodes(node, "N", "id", node_title_field="name")
    g.add_connections(link, "L", "N", "s", "N", "t", columns=["w"], conflict_handling="preserve")
    return g


def worker_extract(args, system):
    node, link = frames(args.nodes)
    half = args.nodes // 2
    if system == "ombrix":
        g = ombrix_graph(node, link)
        del node, link
        secs, sub = H.measure(lambda: g.select("N").where({"id": {"<": half}}).to_subgraph(), args)
        shape = tuple(sub.shape)
    elif system == "networkx":
        import networkx as nx

        m = nx.MultiDiGraph()
        m.add_nodes_from((i, {"name": n, "age": a, "score": s}) for i, n, a, s in
                         zip(node["id"].tolist(), node["name"].tolist(), node["age"].tolist(),
                             node["score"].tolist()))
        m.add_edges_from((s, t, {"w": w}) for s, t, w in
                         zip(link["s"].tolist(), link["t"].tolist(), link["w"].tolist()))
        del node, link
        keep = list(range(half))
        secs, sub = H.measure(lambda: m.subgraph(keep).copy(), args)
        shape = (sub.number_of_nodes(), sub.number_of_edges())
    else:
        cols = {c: node[c].to_numpy() for c in node.columns}
        s, t, w = link["s"].to_numpy(), link["t"].to_numpy(), link["w"].to_numpy()
        del node, link

        def floor():
            keep = cols["id"] < half
            out = {c: v[keep] for c, v in cols.items()}
            both = (s < half) & (t < half)
            return out, s[both], t[both], w[both]

        secs, (out, es, _, _) = H.measure(floor, args)
        shape = (len(out["id"]), len(es))
    H.emit({"s": secs, "shape": list(shape)})


def dir_bytes(d):
    return sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in os.walk(d) for f in fs)


def worker_build(args, nodes, path):
    """Builds the disk graph of a stream workload and saves it at `path`."""
    import numpy as np

    node, link = frames(nodes, seed=7)
    link["kind"] = np.where(np.arange(len(link)) % 2 == 0, "A", "B")
    with tempfile.TemporaryDirectory(dir=args.tmp) as work:
        g = ombrix_graph(node[:0], link[:0], storage="disk", path=os.path.join(work, "g"))
        g.add_nodes(node, "N", "id", node_title_field="name")
        for kind in ("A", "B"):
            part = link[link["kind"] == kind]
            g.add_connections(part, kind, "N", "s", "N", "t", columns=["w"], conflict_handling="preserve")
        g.save(path)
    H.emit({"built": nodes})


def worker_stream(args, path, system):
    root = os.path.dirname(path)
    if system == "ombrix":
        import ombrix

        import resource

        g = ombrix.load(path)
        loaded_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        k = [0]

        def once():
            k[0] += 1
            out = os.path.join(root, f"out{k[0]}")
            g._save_subset_filtered_by_edge_type(out, ["A"])
            return out

        secs, out = H.measure(once, args)
        H.emit({"s": secs, "bytes": dir_bytes(out), "loaded_mb": loaded_mb})
        return
    size = int(system.partition(":")[2])
    block = b"\x5a" * (1 << 16)
    j = [0]

    def write_once():
        j[0] += 1
        with open(os.path.join(root, f"plain{j[0]}"), "wb") as f:
            left = size
            while left > 0:
                f.write(block[: min(left, len(block))])
                left -= len(block)
            f.flush()
            os.fsync(f.fileno())

    secs, _ = H.measure(write_once, args)
    H.emit({"s": secs, "bytes": size})


def child_record(child, workload, system, **kw):
    lines = child.lines()
    if child.failure() or not lines:
        return None, H.record(BENCH, workload, system, error=child.failure() or "no output")
    return lines[-1], None


def main():
    ap = H.parser(__doc__, systems=["ombrix", "networkx", "numpy-floor", "stream"], repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes of the to_subgraph graph (default 10^6 x scale)")
    ap.add_argument("--tmp", default=None, help="directory for the disk graphs (default: the system's)")
    ap.add_argument("--path", help=argparse_hidden())
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 1_000_000, minimum=100)
    if args.worker:
        kind, _, rest = args.worker.partition("=")
        if kind == "extract":
            worker_extract(args, rest)
        elif kind == "build":
            worker_build(args, int(rest), args.path)
        else:
            worker_stream(args, args.path, rest)
        return 0

    records = []
    half = args.nodes // 2
    extract = f"to_subgraph {half:,} of {args.nodes:,}"
    shapes = {}
    for system in [s for s in ("ombrix", "networkx", "numpy-floor") if s in args.systems]:
        child = H.run_worker_child(__file__, args, f"extract={system}")
        got, failed = child_record(child, extract, system)
        if failed:
            records.append(failed)
            continue
        shapes[system] = tuple(got["shape"])
        records.append(H.record(BENCH, extract, system, s=got["s"], peak_mb=child.peak_mb,
                                note=f"{got['shape'][0]:,} nodes, {got['shape'][1]:,} connections"))
    for rec in records:
        if rec["workload"] == extract and rec.get("s") and "ombrix" in shapes:
            rec["agree"] = shapes.get(rec["system"]) == shapes["ombrix"]

    if "stream" in args.systems:
        peaks = {}
        for nodes in (H.scaled(args, None, 200_000), H.scaled(args, None, 2_000_000)):
            workload = f"stream save {nodes:,} nodes"
            with tempfile.TemporaryDirectory(dir=args.tmp) as root:
                path = os.path.join(root, "src")
                built = H.run_worker_child(__file__, args, f"build={nodes}", extra=["--path", path])
                if built.failure():
                    records.append(H.record(BENCH, workload, "ombrix", error=built.failure()))
                    continue
                child = H.run_worker_child(__file__, args, "stream=ombrix", extra=["--path", path])
                got, failed = child_record(child, workload, "ombrix")
                if failed:
                    records.append(failed)
                    continue
                mb = got["bytes"] / 1e6
                peaks[nodes] = child.peak_mb
                records.append(H.record(BENCH, workload, "ombrix", s=got["s"], peak_mb=child.peak_mb,
                                        note=f"{mb / got['s']:.0f} MB/s ({mb:.0f} MB written); "
                                             f"{got['loaded_mb']:.0f} MB of the peak is the loaded source",
                                        mb_per_s=mb / got["s"]))
                floor = H.run_worker_child(__file__, args, f"stream=plain:{got['bytes']}", extra=["--path", path])
                fgot, failed = child_record(floor, workload, "plain-write")
                if failed:
                    records.append(failed)
                else:
                    records.append(H.record(BENCH, workload, "plain-write", s=fgot["s"], peak_mb=floor.peak_mb,
                                            note=f"{fgot['bytes'] / 1e6 / fgot['s']:.0f} MB/s"))
                shutil.rmtree(root, ignore_errors=True)
        if len(peaks) == 2:
            lo, hi = sorted(peaks)
            for rec in records:
                if rec["workload"].startswith("stream save") and rec["system"] == "ombrix" and rec.get("s"):
                    rec["note"] += f"; peak RSS x10 nodes / x1: {peaks[hi] / peaks[lo]:.2f} (flat: ~1)"
    H.publish(args, records)
    print(f"to_subgraph: {args.nodes:,} nodes, {2 * args.nodes:,} connections, half selected; "
          f"median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = peer time / ombrix time (above 1: ombrix is faster)")
    H.print_records(records)
    return 0


def argparse_hidden():
    import argparse

    return argparse.SUPPRESS


if __name__ == "__main__":
    sys.exit(main())
