#!/usr/bin/env python3
"""Graph algorithms: ombrix's path, component and neighbourhood methods
against python-igraph and networkx on one generated graph.

The graph is a planted partition: --nodes nodes (default 10^5) in --blocks
blocks of equal size (default 1,000), and --edges directed connections
(default 10^6), a share --inside of them (default 0.8) between two nodes of
one block, the rest between any two nodes; drawn with a fixed seed, without
loops and without two connections between the same two nodes (in either
direction), so that every system sees the same simple undirected graph.
Node ids are 0 .. n-1 (igraph's vertex ids), one connection type.

Workloads (the pairs and starts are drawn with a fixed seed):

  shortest_path               100 pairs, one shortest path each (hop count compared)
  shortest_path_lengths_batch 10^4 pairs (times --scale), hop counts
  all_paths                   every simple path of at most 3 hops between 20
                              pairs of one block (the set of paths compared)
  connected_components_weak   weakly connected components (the family compared)
  connected_components_strong strongly connected components (the family compared)
  expand                      every node within 2 hops of 100 start nodes

The systems: ombrix (add_nodes / add_connections, then the KnowledgeGraph
methods: shortest_path, shortest_path_lengths_batch, all_paths(max_hops=3),
connected_components(weak, titles_only=True), expand(2) of a selection of
the starts made once outside the timed runs);
igraph (a directed Graph: get_shortest_path per pair (also for the batch) and
get_all_simple_paths(maxlen=3), both with mode "all", connected_components,
neighborhood(order=2, mode="all"));
networkx (a DiGraph and its undirected copy, built at load: shortest_path,
shortest_path_length, all_simple_paths(cutoff=3), weakly / strongly
connected components, single_source_shortest_path_length(cutoff=2)). Each
system runs in a child of its own; loads are timed apart; the table gives
the median of --repeat runs after --warmup, the ratio peer / ombrix (above 1:
ombrix is faster) and whether the answers agree. Not a test: the numbers
depend on the machine and its load.

    python3 bench/algorithms_bench.py                     # 10^5 nodes, 10^6 connections
    python3 bench/algorithms_bench.py --quick             # 10^4 nodes, 10^5 connections
    python3 bench/algorithms_bench.py --workloads shortest_path,expand --systems ombrix,igraph
"""
import gc
import hashlib
import json
import sys

import _harness as H
import social_bench as S

BENCH = "algorithms"
SYSTEMS = ("ombrix", "igraph", "networkx")
WORKLOADS = ("shortest_path", "shortest_path_lengths_batch", "all_paths", "connected_components_weak",
             "connected_components_strong", "expand")
SEED = 20261215


# ---------------------------------------------------------------- the graph

def make_graph(n, blocks, m, inside):
    """(sources, targets) of the planted partition, as NumPy arrays."""
    import numpy as np

    rng = np.random.default_rng(SEED)
    size = max(1, n // blocks)
    src, dst, seen = [], [], set()
    while len(src) < m:
        k = int((m - len(src)) * 1.1) + 16
        s = rng.integers(0, n, k)
        local = rng.random(k) < inside
        block = np.minimum(s // size, blocks - 1)
        lo = block * size
        hi = np.where(block == blocks - 1, n, lo + size)
        t = np.where(local, lo + (rng.random(k) * (hi - lo)).astype(np.int64), rng.integers(0, n, k))
        for a, b in zip(s.tolist(), t.tolist()):
            key = (a, b) if a < b else (b, a)
            if a == b or key in seen:
                continue
            seen.add(key)
            src.append(a)
            dst.append(b)
            if len(src) == m:
                break
    return np.array(src, dtype=np.int64), np.array(dst, dtype=np.int64)


def make_inputs(args):
    import numpy as np

    src, dst = make_graph(args.nodes, args.blocks, args.edges, args.inside)
    rng = np.random.default_rng(SEED + 1)
    n = args.nodes
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, n, (100, 2))]
    batch = [(int(a), int(b)) for a, b in rng.integers(0, n, (args.pairs, 2))]
    size = max(1, n // args.blocks)
    path_pairs = []
    for b in rng.integers(0, args.blocks, 20).tolist():
        lo = b * size
        u, v = rng.choice(np.arange(lo, min(n, lo + size)), 2, replace=False)
        path_pairs.append((int(u), int(v)))
    starts = sorted(int(x) for x in rng.choice(n, min(100, n), replace=False))
    return src, dst, {"shortest_path": pairs, "shortest_path_lengths_batch": batch, "all_paths": path_pairs,
                      "expand": starts}


def digest(obj):
    return hashlib.sha1(json.dumps(obj).encode()).hexdigest()[:16]


def family(components):
    """The components as [count, largest size, digest of the sorted family]."""
    fam = sorted(sorted(c) for c in components)
    return [len(fam), max((len(c) for c in fam), default=0), digest(fam)]


def paths_answer(per_pair):
    return [sorted(sorted(set(map(tuple, ps)))) for ps in per_pair]


# ---------------------------------------------------------------- systems

def ombrix_system():
    import pandas as pd

    import ombrix

    state = {}

    def load(n, src, dst):
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(n), "name": [str(i) for i in range(n)]}), "Node", "id",
                    node_title_field="name")
        g.add_connections(pd.DataFrame({"src": src, "dst": dst}), "LINK", "Node", "src", "Node", "dst")
        state["g"] = g
        return g.shape if hasattr(g, "shape") else (n, len(src))

    def run(name, inp):
        g = state["g"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                p = g.shortest_path("Node", s, "Node", t)
                out.append(None if p is None else p["length"])
            return out
        if name == "shortest_path_lengths_batch":
            return g.shortest_path_lengths_batch("Node", inp)
        if name == "all_paths":
            return [[[n["id"] for n in p["path"]] for p in g.all_paths("Node", s, "Node", t, max_hops=3)]
                    for s, t in inp]
        if name.startswith("connected_components"):
            return g.connected_components(weak=name.endswith("weak"), titles_only=True)
        if name == "expand":
            # The starting selection is made once, outside the timed runs: the
            # peers are handed their start vertices too.
            if state.get("starts") is not inp:
                state["starts"], state["selection"] = inp, g.select("Node").where({"id": {"in": inp}})
            return state["selection"].expand(2).ids()
        raise ValueError(name)

    def answer(name, out):
        if name == "all_paths":
            return paths_answer(out)
        if name.startswith("connected_components"):
            return family([[int(t) for t in c] for c in out])
        if name == "expand":
            return [len(set(out)), digest(sorted(set(out)))]
        return out

    return load, run, answer, ombrix.__file__


def igraph_system():
    import igraph as ig

    state = {}

    def load(n, src, dst):
        g = ig.Graph(n=n, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
        state["g"] = g
        return g.vcount(), g.ecount()

    def run(name, inp):
        g = state["g"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                p = g.get_shortest_path(s, to=t, mode="all")
                out.append(len(p) - 1 if p else None)
            return out
        if name == "shortest_path_lengths_batch":
            # igraph has no call for a list of pairs; one search per pair that
            # stops at the target is its quickest way (distances() searches the
            # whole graph from each source: 7x slower here).
            return [len(p) - 1 if p else None for p in (g.get_shortest_path(s, to=t, mode="all") for s, t in inp)]
        if name == "all_paths":
            return [g.get_all_simple_paths(s, to=t, maxlen=3, mode="all") for s, t in inp]
        if name.startswith("connected_components"):
            return list(g.connected_components(mode="weak" if name.endswith("weak") else "strong"))
        if name == "expand":
            reached = set()
            for ns in g.neighborhood(inp, order=2, mode="all"):
                reached.update(ns)
            return reached
        raise ValueError(name)

    def answer(name, out):
        if name == "all_paths":
            return paths_answer(out)
        if name.startswith("connected_components"):
            return family(out)
        if name == "expand":
            return [len(out), digest(sorted(out))]
        return out

    return load, run, answer, None


def networkx_system():
    import networkx as nx

    state = {}

    def load(n, src, dst):
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(zip(src.tolist(), dst.tolist()))
        state["g"], state["u"] = g, g.to_undirected()
        return g.number_of_nodes(), g.number_of_edges()

    def length(u, s, t):
        try:
            return nx.shortest_path_length(u, s, t)
        except nx.NetworkXNoPath:
            return None

    def run(name, inp):
        g, u = state["g"], state["u"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                try:
                    out.append(len(nx.shortest_path(u, s, t)) - 1)
                except nx.NetworkXNoPath:
                    out.append(None)
            return out
        if name == "shortest_path_lengths_batch":
            return [length(u, s, t) for s, t in inp]
        if name == "all_paths":
            return [list(nx.all_simple_paths(u, s, t, cutoff=3)) for s, t in inp]
        if name == "connected_components_weak":
            return list(nx.weakly_connected_components(g))
        if name == "connected_components_strong":
            return list(nx.strongly_connected_components(g))
        if name == "expand":
            reached = set()
            for s in inp:
                reached.update(nx.single_source_shortest_path_length(u, s, cutoff=2))
            return reached
        raise ValueError(name)

    return load, run, igraph_system()[2], None


def make_system(name):
    return {"ombrix": ombrix_system, "igraph": igraph_system, "networkx": networkx_system}[name]()


# ---------------------------------------------------------------- one child

def run_worker(args):
    src, dst, inputs = make_inputs(args)
    load, run, answer, origin = make_system(args.worker)
    gc.collect()
    load_s, counts = H.clock(load, args.nodes, src, dst)
    H.emit({"system": args.worker, "load_s": load_s, "counts": list(counts), "origin": origin})
    del src, dst
    gc.collect()
    for name in args.workloads.split(","):
        H.emit({"start": name})
        inp = inputs.get(name)
        try:
            s, out = H.measure(lambda: run(name, inp), args)
            entry = {"s": s, "rows": H.plain(answer(name, out))}
        except Exception as e:  # a failing workload is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = S.peak_mb()
        H.emit({"query": name, **entry})
    return 0


def to_records(results, names):
    # Every answer is in a canonical form, so they compare in order.
    return S.to_records(results, names, BENCH, lambda name: True)


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes (default 10^5 times --scale)")
    ap.add_argument("--edges", type=int, help="directed connections (default 10^6 times --scale)")
    ap.add_argument("--blocks", type=int, help="blocks of the partition (default 1,000 times --scale)")
    ap.add_argument("--inside", type=float, default=0.8, help="share of connections inside a block (default 0.8)")
    ap.add_argument("--pairs", type=int, help="pairs of the batch workload (default 10^4 times --scale)")
    ap.add_argument("--workloads", default=",".join(WORKLOADS),
                    help=f"comma-separated subset of {', '.join(WORKLOADS)}")
    ap.add_argument("--show-answers", action="store_true", help="print every system's answers")
    ap.add_argument("--mem-limit-gb", type=float, default=8,
                    help="address-space cap of the ombrix child in GiB, 0 for none (default 8)")
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 100_000, minimum=100)
    args.edges = H.scaled(args, args.edges, 1_000_000, minimum=100)
    args.blocks = H.scaled(args, args.blocks, 1_000, minimum=1)
    args.pairs = H.scaled(args, args.pairs, 10_000, minimum=1)
    if args.nodes < 100 or args.blocks > args.nodes // 2 or not 0 <= args.inside <= 1 or \
            args.edges > args.nodes * (args.nodes - 1) // 4:
        ap.error("--nodes must be at least 100, --blocks at most half of them, --inside between 0 and 1, "
                 "--edges at most a quarter of the possible pairs")
    unknown = [w for w in args.workloads.split(",") if w not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
    if args.worker:
        return run_worker(args)

    results = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(H.run_named_children(__file__, args, system, args.workloads.split(","), "--workloads",
                                            mem_limit_gb=args.mem_limit_gb if system == "ombrix" else 0))
    records = to_records(results, args.workloads.split(","))
    H.publish(args, records)
    print(f"{args.nodes:,} nodes in {args.blocks:,} blocks, {args.edges:,} connections ({args.inside:.0%} inside "
          f"blocks), {args.pairs:,} batch pairs; median of {args.repeat} after {args.warmup} warm-up; ratio = peer "
          "time / ombrix time (above 1: ombrix is faster); MB = peak resident memory of the system's process so "
          "far, graph included")
    H.print_results(records)
    if args.show_answers:
        for r in records:
            if "rows" in r:
                print(f"{r['system']} {r['workload']}: {r['rows']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
