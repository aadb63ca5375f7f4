#!/usr/bin/env python3
"""Save and load throughput of the single-file format.

A graph of --nodes nodes (int id, text name, int and float properties) and
--edges random connections (a repeated source-target pair is summed) is
saved with KnowledgeGraph.save and loaded with ombrix.load. Against it:

  zstd-1           raw zstd level-1 compression of the same file's bytes
                   uncompressed, and decompression of what that gives: the
                   floor for any zstd-based format. Timed in the ombrix
                   child, each run right after the ombrix run it is the
                   floor of (save, compress, load, decompress, repeated), so
                   that both meet the same load of a shared machine; the
                   ratio is the median of the runs' own ratios
  networkx-pickle  pickling and unpickling the equivalent networkx DiGraph
                   (the same nodes, properties and summed connections)

Every time is the median of --repeat runs (default 5) after --warmup. Rates are MB of
the saved ombrix file per second, so that every row divides the same
bytes; the ratio is the other time / the ombrix time (above 1: ombrix is
faster). Each system runs in a child process of its own (its data built
there), whose peak resident memory is reported (ombrix's as it stood after
its warm-up, before the floor's bytes were made beside it). A load agrees when it gives back what was saved (the ombrix graph's
shape, zstd's exact bytes, the networkx graph's node and edge counts). Not
a test: the numbers depend on the machine and on its load.

With --people the graph is the Person graph instead: --nodes Person nodes
(int id, a short name, an int and a float), --edges KNOWS connections of
random distinct pairs with one int each; the load is then also timed to
its first answer (a Person looked up by id, its name and its KNOWS count),
the ratio of that row against zstd's decompression alone. The floor is then
zstd-1 over the graph's raw column bytes (people_raw), not over the file's.

    python3 bench/save_bench.py                       # 10^6 nodes, 5 x 10^6 edges
    python3 bench/save_bench.py --quick               # 10^5 nodes, 5 x 10^5 edges
    python3 bench/save_bench.py --people --edges 10000000 --systems ombrix,zstd-1
"""
import json
import os
import pickle
import struct
import sys
import tempfile

import _harness as H

BENCH = "save"


def frames(nodes, edges, seed=11):
    """The node frame and the connection frame (the same for every system)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"id": np.arange(nodes), "name": [f"n{i}" for i in range(nodes)],
                          "age": rng.integers(0, 100, nodes), "score": rng.random(nodes)})
    links = pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                          "w": rng.random(edges)})
    return frame, links


def people_frames(nodes, edges, seed=7):
    """The Person frame and the KNOWS frame (distinct pairs, an int each)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    people = pd.DataFrame({"id": np.arange(nodes, dtype=np.int64),
                           "name": pd.Series([f"p{i}" for i in range(nodes)], dtype=object),
                           "age": rng.integers(0, 100, nodes, dtype=np.int64), "score": rng.random(nodes)})
    knows = pd.DataFrame({"src": rng.integers(0, nodes, edges, dtype=np.int64),
                          "dst": rng.integers(0, nodes, edges, dtype=np.int64),
                          "w": rng.integers(0, 1000, edges, dtype=np.int64)})
    return people, knows.drop_duplicates(["src", "dst"], ignore_index=True)


def people_raw(nodes, edges):
    """The Person graph's raw column bytes, the floor of --people: every
    array as the frames hold it (ids, ints and floats in eight bytes, the
    connections' ends and ints likewise) and the names' UTF-8 bytes, each
    ended by a NUL."""
    people, knows = people_frames(nodes, edges)
    names = "\0".join(people["name"].tolist()).encode() + b"\0"
    cols = [people["id"], people["age"], people["score"], knows["src"], knows["dst"], knows["w"]]
    return b"".join([c.to_numpy().tobytes() for c in cols] + [names])


def build(nodes, edges, people=False):
    import ombrix

    g = ombrix.KnowledgeGraph()
    if people:
        frame, links = people_frames(nodes, edges)
        g.add_nodes(frame, "Person", "id", node_title_field="name")
        g.add_connections(links, "KNOWS", "Person", "src", "Person", "dst", columns=["w"],
                          conflict_handling="preserve")
        return g
    frame, links = frames(nodes, edges)
    g.add_nodes(frame, "Node", "id", node_title_field="name")
    g.add_connections(links, "LINK", "Node", "s", "Node", "t", columns=["w"], conflict_handling="sum")
    return g


FIRST_ANSWER = "MATCH (a:Person {id: 7})-[:KNOWS]->(b) RETURN a.name AS name, count(b) AS n"


def first_answer(g):
    return g.cypher(FIRST_ANSWER).to_list()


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
    connections = meta.get("connections_compressed_size", 0)
    sizes = [meta["topology_compressed_size"], connections] + [s["compressed_size"] for s in meta["column_sections"]]
    sizes += [meta["embeddings_compressed_size"], meta["timeseries_compressed_size"]]
    out = [data[:pos]]
    for i, size in enumerate(sizes):
        blob = data[pos:pos + size]
        if i == 1 and size:
            # The connections section: its header as it is, then its arrays' frames.
            head = 8 + struct.unpack("<Q", blob[:8])[0]
            out.append(blob[:head])
            blob = blob[head:]
        while blob:
            d = zstandard.ZstdDecompressor().decompressobj()
            out.append(d.decompress(blob))
            blob = d.unused_data
        pos += size
    return b"".join(out)


# Each system runs in a child of its own (ombrix first: its file is what
# zstd compresses), so that each peak is that system's alone. A worker
# prints its two times, what its load gave back and its peak.

def worker_ombrix(args):
    """ombrix's save and load, each run followed by the zstd floor's run on
    the same bytes: the floor's times and the per-run ratios come from here."""
    import ombrix
    import statistics
    import zstandard

    g = build(args.nodes, args.edges, args.people)
    expected = first_answer(g) if args.people else None
    answered = None
    floor = {}
    runs = []  # (save, compress, load, decompress, load to the first answer) seconds
    for i in range(args.warmup + args.repeat):
        save_s, _ = H.clock(lambda: g.save(args.shared))
        if not floor:
            if i == 0:
                loaded = ombrix.load(args.shared)
                back = list(loaded.shape)
                del loaded
                floor["peak_mb"] = H.own_peak_mb()
            floor["raw"] = people_raw(args.nodes, args.edges) if args.people else raw_bytes(args.shared)
            floor["blob"] = zstandard.ZstdCompressor(level=1).compress(floor["raw"])
        compress_s, _ = H.clock(lambda: zstandard.ZstdCompressor(level=1).compress(floor["raw"]))
        load_s, loaded = H.clock(lambda: ombrix.load(args.shared))
        back = list(loaded.shape)
        del loaded
        answer_s = None
        if args.people:
            # The graph outlives the clock, as the plain load's does.
            answer_s, (loaded, answered) = H.clock(lambda: (lambda g: (g, first_answer(g)))(ombrix.load(args.shared)))
            del loaded
        decompress_s, _ = H.clock(lambda: zstandard.ZstdDecompressor().decompress(floor["blob"]))
        if i >= args.warmup:
            runs.append((save_s, compress_s, load_s, decompress_s, answer_s))
    med = [statistics.median(col) if col[0] is not None else None for col in zip(*runs)]
    out = {"save_s": med[0], "load_s": med[2], "shape": list(g.shape), "back": back,
           "floor_save_s": med[1], "floor_load_s": med[3],
           "save_ratio": statistics.median(r[1] / r[0] for r in runs),
           "load_ratio": statistics.median(r[3] / r[2] for r in runs),
           "runs": runs, "own_peak_mb": floor["peak_mb"]}
    if args.people:
        out.update(answer_s=med[4], answer_ratio=statistics.median(r[3] / r[4] for r in runs),
                   answer_same=answered == expected)
    return out


def worker_zstd(args):
    """The floor alone, for its peak memory and the check that its bytes come back."""
    import zstandard

    raw = people_raw(args.nodes, args.edges) if args.people else raw_bytes(args.shared)
    comp = zstandard.ZstdCompressor(level=1)
    save_s, blob = H.measure(lambda: comp.compress(raw), args)
    load_s, back = H.measure(lambda: zstandard.ZstdDecompressor().decompress(blob), args)
    return {"save_s": save_s, "load_s": load_s, "same": back == raw, "raw_bytes": len(raw)}


def worker_networkx(args):
    if args.people:
        frame, links = people_frames(args.nodes, args.edges)
        links = links.rename(columns={"src": "s", "dst": "t"})
    else:
        frame, links = frames(args.nodes, args.edges)
    nxg = networkx_twin(frame, links)
    del frame, links
    save_s, pk = H.measure(lambda: pickle.dumps(nxg, protocol=pickle.HIGHEST_PROTOCOL), args)
    load_s, back = H.measure(lambda: pickle.loads(pk), args)
    return {"save_s": save_s, "load_s": load_s, "back": [back.number_of_nodes(), back.number_of_edges()],
            "pickle_bytes": len(pk)}


WORKERS = {"ombrix": worker_ombrix, "zstd-1": worker_zstd, "networkx-pickle": worker_networkx}


def main():
    ap = H.parser(__doc__, systems=list(WORKERS), repeat=5)
    H.add_graph_size(ap)
    ap.add_argument("--people", action="store_true",
                    help="the Person graph (a short name, an int and a float; KNOWS with an int)")
    args = H.parse(ap)
    if args.systems[:2] != ["ombrix", "zstd-1"]:
        ap.error("--systems must start with ombrix,zstd-1 (the floor is timed beside ombrix)")
    if args.worker:
        out = WORKERS[args.worker](args)
        H.emit({**out, "peak_mb": out.pop("own_peak_mb", None) or H.own_peak_mb()})
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "g.obq")
        got = H.system_results(__file__, args, args.systems,
                               extra=["--shared", path] + (["--people"] if args.people else []))
        mb = os.path.getsize(path) / 1e6
    shape = got["ombrix"]["shape"]
    agrees = {"ombrix": got["ombrix"]["back"] == shape, "zstd-1": got["zstd-1"]["same"]}
    if "networkx-pickle" in got:
        agrees["networkx-pickle"] = got["networkx-pickle"]["back"] == shape
    # The floor's times are the ones measured beside ombrix's runs.
    om = got["ombrix"]
    got["zstd-1"]["save_s"], got["zstd-1"]["load_s"] = om["floor_save_s"], om["floor_load_s"]
    records = []
    for workload, key in (("save file", "save_s"), ("load file", "load_s")):
        for system, r in got.items():
            s = r[key]
            note = f"{mb / s:.0f} MB/s of the file"
            extra = {}
            if system == "zstd-1":
                ratio = om["save_ratio" if key == "save_s" else "load_ratio"]
                note += f"; alternated with ombrix, median of the runs' ratios {ratio:.2f}"
                extra["run_ratio"] = ratio
            records.append(H.record(BENCH, workload, system, s=s, peak_mb=r["peak_mb"],
                                    agree=agrees[system] if key == "load_s" else None,
                                    note=note, mb_per_s=mb / s, **extra))
    if args.people:
        # ombrix's load to its first answer against zstd's decompression alone.
        for system, s in (("ombrix", om["answer_s"]), ("zstd-1", om["floor_load_s"])):
            note = f"{mb / s:.0f} MB/s of the file"
            extra = {}
            if system == "zstd-1":
                note += f"; decompression alone, median of the runs' ratios {om['answer_ratio']:.2f}"
                extra["run_ratio"] = om["answer_ratio"]
            records.append(H.record(BENCH, "load file to first answer", system, s=s,
                                    peak_mb=got[system]["peak_mb"],
                                    agree=om["answer_same"] if system == "ombrix" else agrees[system],
                                    note=note, mb_per_s=mb / s, **extra))
    H.publish(args, records)

    for name, i in (("save", 0), ("load", 2)) + ((("first answer", 4),) if args.people else ()):
        floor_i = 1 if i == 0 else 3
        ratios = ", ".join(f"{run[floor_i] / run[i]:.2f}" for run in om["runs"])
        print(f"zstd-1 / ombrix {name} time, run by run: {ratios}")
    print(f"{args.nodes:,} nodes, {args.edges:,} edges ({shape[1]:,} after summing repeated pairs); "
          f"file {mb:.1f} MB (uncompressed {got['zstd-1']['raw_bytes'] / 1e6:.1f} MB"
          + (f", pickle {got['networkx-pickle']['pickle_bytes'] / 1e6:.1f} MB" if "networkx-pickle" in got else "")
          + "); "
          f"median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = other time / ombrix time (above 1: ombrix is faster); "
          "MB/s = MB of the ombrix file per second; MB = peak of the system's own process")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
