#!/usr/bin/env python3
"""Pattern-matching expansion counts: ombrix against igraph and a SciPy
sparse-matrix product.

One directed uniform random graph of --nodes nodes and --edges connections
(no loops, no repeated source-target pair, fixed seed) is generated with
NumPy. The first --starts nodes are the start set; every system counts, from
those starts:

  hop1    matches of (a:S)-[]->(b): connections leaving a start
  hop2    matches of (a:S)-[]->()-[]->(c): walks of two connections
  reach3  (a:S)-[*1..3]->(b) in the form that keeps no paths: per start, the
          distinct nodes within one to three hops
  paths3  the same pattern keeping a path per match: per start and hop
          count 1..3, the distinct nodes a walk of that length reaches

The systems:

  ombrix  the counts as a user asks for them, through cypher() on a graph
          built with add_nodes / add_connections (node types S and P,
          connection type E):
            hop1    MATCH (a:S)-[:E]->(b) RETURN count(*)
            hop2    MATCH (a:S)-[:E]->()-[:E]->(c) RETURN count(*)
            reach3  MATCH (a:S)-[:E*1..3]->(b) WITH a, count(DISTINCT b) AS n
                    RETURN sum(n)
            paths3  MATCH (a:S)-[:E*1..3]->(b) RETURN count(*)
          with one worker thread (ombrix-1t: the child is pinned to one CPU
          before the module loads, and the worker pool sizes itself to the
          CPUs it may use) and with all of them (ombrix-all)
  ombrix-matcher
          the engine's pattern matcher itself, building a match per result
          (bench/cpp/match_bench.cpp in the ombrix_bench binary, reading
          this graph from a file), at one thread and at all of them; only
          with --bench
  scipy   CSR adjacency A, rows of the starts A_S: hop1 sums A_S, hop2 sums
          A_S @ A, reach3 / paths3 take the boolean products A_S, A_S A,
          A_S A A and count their union / their entries
  igraph  Graph.neighborhood_size (breadth-first search) with order 1, 2, 3
          and mindist 1: the distinct nodes within that many hops. For hop2
          this is not the walk count (both systems above count walks), so
          compare its time only; for reach3 it differs from ombrix only by
          the starts that lie on a cycle of two or three connections (a
          search never counts its own start)

Both peers run on one thread (neither parallelises these calls), so the
table gives their ratio against ombrix at one thread and at all threads:
peer time / ombrix time, above 1: ombrix is faster. Building the graph is
not timed for any system. Each peer runs in a child process of its own
that builds the graph again, so its peak resident memory (graph and every
workload) is its own, as is each ombrix benchmark's. Times are the median of --repeat runs after
--warmup. Not a test: the numbers depend on the machine and on its load.

    python3 bench/match_bench.py --module-dir DIR               # 10^6 nodes, 10^7 connections
    python3 bench/match_bench.py --module-dir DIR --quick       # 10^5 nodes, 10^6 connections, 10^3 starts
    python3 bench/match_bench.py --bench /tmp/build-x/ombrix_bench --systems ombrix-matcher
    python3 bench/match_bench.py --systems scipy,igraph --json
"""
import json
import os
import struct
import sys
import tempfile

import _harness as H

WORKLOADS = ("hop1", "hop2", "reach3", "paths3")
SYSTEMS = ("ombrix", "ombrix-matcher", "scipy", "igraph")
SEED = 20241215
BENCH = "match"


# ---------------------------------------------------------------- the data

def make_graph(nodes, edges, seed=SEED):
    """(src, dst) uint32 arrays: distinct pairs, no loops, shuffled order."""
    import numpy as np

    if edges > nodes * (nodes - 1) // 2:
        raise SystemExit("too many connections for that many nodes")
    rng = np.random.default_rng(seed)
    keys = np.empty(0, dtype=np.uint64)
    while keys.size < edges:
        want = int((edges - keys.size) * 1.05) + 16
        s = rng.integers(0, nodes, want, dtype=np.uint64)
        t = rng.integers(0, nodes, want, dtype=np.uint64)
        fresh = (s * np.uint64(nodes) + t)[s != t]
        keys = np.unique(np.concatenate([keys, fresh]))
    keys = rng.permutation(keys)[:edges]
    src = (keys // np.uint64(nodes)).astype(np.uint32)
    dst = (keys % np.uint64(nodes)).astype(np.uint32)
    return src, dst


def write_graph(path, nodes, starts, src, dst):
    with open(path, "wb") as f:
        f.write(b"OBMATCH1")
        f.write(struct.pack("<QQQ", nodes, src.size, starts))
        f.write(src.astype("<u4").tobytes())
        f.write(dst.astype("<u4").tobytes())


# ---------------------------------------------------------------- systems

def run_ombrix(binary, graph_file, args):
    """{(workload, "1" | "all"): (seconds, matches, peak MB) or (None, None,
    peak MB, why)} from the C++ benchmark, one child process per
    benchmark: a process that ran the large workloads before keeps their
    freed memory, and the next one's peak on top of it can exhaust a
    machine that holds either alone. Every benchmark runs --warmup +
    --repeat times; the median of the last --repeat counts."""
    env = dict(os.environ, OMBRIX_MATCH_BENCH_GRAPH=graph_file)
    out = {}
    for w in WORKLOADS:
        for t in ("1", "all"):
            cmd = [binary, f"--benchmark_filter=^Match/{w}/threads:{t}/", "--benchmark_format=json",
                   f"--benchmark_repetitions={args.warmup + args.repeat}"]
            child = H.run_command(cmd, env=env, mem_limit_gb=args.mem_limit_gb)
            if child.failure():
                out[(w, t)] = (None, None, child.peak_mb, child.failure())
                continue
            runs = []
            for b in json.loads(child.stdout)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                if "error_message" in b:
                    raise SystemExit(f"{b['name']}: {b['error_message']}")
                secs = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"] / 1e9
                runs.append((b.get("repetition_index", 0), secs, int(b["matches"])))
            runs.sort()
            timed = [secs for _, secs, _ in runs[args.warmup:]] or [secs for _, secs, _ in runs]
            out[(w, t)] = (H.statistics.median(timed), runs[-1][2], child.peak_mb)
    return out


# The counts as Cypher asks for them; the answer is the single row's n.
QUERIES = {
    "hop1": "MATCH (a:S)-[:E]->(b) RETURN count(*) AS n",
    "hop2": "MATCH (a:S)-[:E]->()-[:E]->(c) RETURN count(*) AS n",
    "reach3": "MATCH (a:S)-[:E*1..3]->(b) WITH a, count(DISTINCT b) AS n RETURN sum(n) AS n",
    "paths3": "MATCH (a:S)-[:E*1..3]->(b) RETURN count(*) AS n",
}


def run_cypher(nodes, starts, src, dst, args):
    """The graph through the module's bulk loads (not timed), then each
    count as a query without a time limit."""
    import numpy as np
    import pandas as pd
    import ombrix

    g = ombrix.KnowledgeGraph()
    ids = np.arange(nodes, dtype=np.int64)
    g.add_nodes(pd.DataFrame({"id": ids[:starts]}), "S", "id")
    g.add_nodes(pd.DataFrame({"id": ids[starts:]}), "P", "id")
    frame = pd.DataFrame({"src": src.astype(np.int64), "dst": dst.astype(np.int64)})
    from_s, to_s = src < starts, dst < starts
    for a, a_rows in (("S", from_s), ("P", ~from_s)):
        for b, b_rows in (("S", to_s), ("P", ~to_s)):
            g.add_connections(frame[a_rows & b_rows], "E", a, "src", b, "dst")
    del frame

    def count(query):
        return lambda: int(g.cypher(query, timeout_ms=0)["rows"][0]["n"])

    return {w: H.measure(count(q), args) for w, q in QUERIES.items()}


def run_scipy(nodes, starts, src, dst, args):
    import numpy as np
    import scipy.sparse as sp

    a = sp.csr_matrix((np.ones(src.size, dtype=np.float32), (src, dst)), shape=(nodes, nodes))
    a.sum_duplicates()

    def ones(m):
        m.data[:] = 1
        return m

    def hop1():
        return int(a[:starts].sum())

    def hop2():
        return int((a[:starts] @ a).sum())

    def layers():
        b1 = a[:starts]
        b2 = ones(b1 @ a)
        b3 = ones(b2 @ a)
        return b1, b2, b3

    def reach3():
        b1, b2, b3 = layers()
        return int(((b1 + b2) + b3).nnz)

    def paths3():
        return sum(int(m.nnz) for m in layers())

    out = {w: H.measure(fn, args) for w, fn in
           (("hop1", hop1), ("hop2", hop2), ("reach3", reach3), ("paths3", paths3))}
    # Starts that reach themselves within three hops: the one difference
    # between reach3 and a breadth-first search that never counts its start.
    b1, b2, b3 = layers()
    own = (b1 + b2 + b3)[:, :starts].diagonal()
    return out, int(np.count_nonzero(own))


def run_igraph(nodes, starts, src, dst, args):
    import igraph as ig
    import numpy as np

    g = ig.Graph(n=nodes, edges=np.column_stack([src, dst]), directed=True)
    vs = list(range(starts))

    def ball(order):
        return lambda: int(sum(g.neighborhood_size(vs, order=order, mode="out", mindist=1)))

    return {"hop1": H.measure(ball(1), args), "hop2": H.measure(ball(2), args),
            "reach3": H.measure(ball(3), args)}


# ---------------------------------------------------------------- report

def to_records(rows, self_reach):
    """rows: {(system, workload): (seconds, count, peak MB[, why])}. Every
    count that means the same thing must agree: ombrix's and SciPy's for
    all four, igraph's with SciPy's for hop1, igraph's plus the starts that
    reach themselves with SciPy's for reach3."""
    out = []
    for w in WORKLOADS:
        truth = rows.get(("scipy", w), (None, None))[1]
        mine = rows.get(("ombrix-1t", w), (None, None))[1]
        for system in ("ombrix-1t", "ombrix-all", "ombrix-matcher-1t", "ombrix-matcher-all", "scipy", "igraph"):
            if (system, w) not in rows:
                continue
            secs, count, mb, *why = rows[(system, w)]
            agree, note = None, None
            if count is not None and truth is not None:
                if system.startswith("ombrix"):
                    agree = count == truth
                elif system == "scipy":
                    agree = None if mine is None else count == mine
                elif w == "hop1":
                    agree = count == truth
                elif w == "reach3" and self_reach is not None:
                    agree = count + self_reach == truth
                    note = f"plus the {self_reach} starts that reach themselves"
                else:
                    note = "counts distinct nodes, not walks: time only"
            if agree is False:
                note = f"count {count:,}, scipy {truth:,}"
            out.append(H.record(BENCH, f"match {w}", system, s=secs, agree=agree, peak_mb=mb,
                                error=why[0] if why else None, note=note, count=count))
    return out


def run_peer_worker(args):
    """One peer in a child of its own: it builds the graph (the same seed)
    and prints its (seconds, count) per workload and its peak."""
    if args.worker == "ombrix-1t":
        # Before the module loads: its worker pool takes the CPUs it may use.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    src, dst = make_graph(args.nodes, args.edges)
    if args.worker.startswith("ombrix"):
        timed, self_reach = run_cypher(args.nodes, args.starts, src, dst, args), None
    elif args.worker == "scipy":
        timed, self_reach = run_scipy(args.nodes, args.starts, src, dst, args)
    else:
        timed, self_reach = run_igraph(args.nodes, args.starts, src, dst, args), None
    H.emit({"rows": {w: list(v) for w, v in timed.items()}, "self_reach": self_reach,
            "peak_mb": H.own_peak_mb()})
    return 0


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes (default 10^6 times --scale)")
    ap.add_argument("--edges", type=int, help="connections (default 10^7 times --scale)")
    ap.add_argument("--starts", type=int,
                    help="start nodes (default 10^4 times --scale; from 8192 on, every step of the "
                         "matcher runs on the worker pool)")
    ap.add_argument("--bench", default=os.environ.get("OMBRIX_BENCH"),
                    help="the ombrix_bench binary (or $OMBRIX_BENCH)")
    ap.add_argument("--mem-limit-gb", type=float, default=14,
                    help="address-space cap of each ombrix child in GiB, 0 for none (default 14)")
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 1_000_000, minimum=2)
    args.edges = H.scaled(args, args.edges, 10_000_000)
    args.starts = min(H.scaled(args, args.starts, 10_000), args.nodes)
    if "ombrix-matcher" in args.systems and not args.bench:
        if any(a.startswith("--systems") for a in args.argv):
            raise SystemExit("ombrix-matcher needs --bench PATH/ombrix_bench (build with -DOMBRIX_BUILD_BENCH=ON)")
        args.systems = [x for x in args.systems if x != "ombrix-matcher"]
    if args.starts < 1:
        raise SystemExit("--starts must be at least 1")

    if args.worker:
        return run_peer_worker(args)
    rows = {}  # (system, workload) -> (seconds, count, peak MB of the child or None[, why])
    if "ombrix-matcher" in args.systems:
        src, dst = make_graph(args.nodes, args.edges)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "graph.bin")
            write_graph(path, args.nodes, args.starts, src, dst)
            del src, dst
            for (w, t), v in run_ombrix(args.bench, path, args).items():
                rows[("ombrix-matcher-1t" if t == "1" else "ombrix-matcher-all", w)] = v
    self_reach = None
    peers = (["ombrix-1t", "ombrix-all"] if "ombrix" in args.systems else []) + \
        [p for p in ("scipy", "igraph") if p in args.systems]
    for system, child in H.run_system_children(__file__, args, peers).items():
        got, why = H.worker_result(child)
        if why:
            for w in (WORKLOADS[:3] if system == "igraph" else WORKLOADS):
                rows[(system, w)] = (None, None, child.peak_mb, why)
            continue
        if got.get("self_reach") is not None:
            self_reach = got["self_reach"]
        # The peak is the peer's whole process: its graph and every workload.
        for w, (secs, count) in got["rows"].items():
            rows[(system, w)] = (secs, count, got["peak_mb"])

    records = to_records(rows, self_reach)
    H.publish(args, records)
    print(f"{args.nodes:,} nodes, {args.edges:,} connections, {args.starts:,} starts; "
          f"median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = system time / ombrix time at one thread (above 1: ombrix is faster); "
          "MB = peak resident memory of the system's process, graph included")
    H.print_records(records)
    if self_reach is not None:
        print(f"starts within three hops of themselves (counted by reach3, not by igraph): {self_reach}")
    return 1 if any(r["agree"] is False for r in records) else 0


if __name__ == "__main__":
    sys.exit(main())
