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

  ombrix  the engine's pattern matcher (bench/cpp/match_bench.cpp in the
          ombrix_bench binary, reading this graph from a file), with one
          worker thread and with all of them; counts are the number of
          matches it returns (node references, no records)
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
not timed for any system. Times are the best of --repeat. Not a test: the
numbers depend on the machine and on its load.

    python3 bench/match_bench.py --bench /tmp/build-x/ombrix_bench     # 10^6 nodes, 10^7 connections
    python3 bench/match_bench.py --bench ... --nodes 100000 --edges 1000000
    python3 bench/match_bench.py --systems scipy,igraph --json
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

WORKLOADS = ("hop1", "hop2", "reach3", "paths3")
SYSTEMS = ("ombrix", "scipy", "igraph")
SEED = 20241215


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


def best_of(repeat, fn):
    best, out = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, out


# ---------------------------------------------------------------- systems

def run_ombrix(binary, graph_file, repeat):
    """{(workload, "1" | "all"): (seconds, matches, peak MB)} from the C++
    benchmark, one child process per benchmark: a process that ran the
    large workloads before keeps their freed memory, and the next one's
    peak on top of it can exhaust a machine that holds either alone."""
    env = dict(os.environ, OMBRIX_MATCH_BENCH_GRAPH=graph_file)
    out = {}
    for w in WORKLOADS:
        for t in ("1", "all"):
            cmd = [binary, f"--benchmark_filter=^Match/{w}/threads:{t}/", "--benchmark_format=json",
                   f"--benchmark_repetitions={repeat}"]
            with tempfile.TemporaryFile("w+") as so, tempfile.TemporaryFile("w+") as se:
                proc = subprocess.Popen(cmd, env=env, stdout=so, stderr=se, text=True)
                _, status, usage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                so.seek(0)
                se.seek(0)
                stdout, stderr = so.read(), se.read()
            if proc.returncode != 0:
                sys.stderr.write(stderr)
                raise SystemExit(f"{' '.join(cmd)} failed with exit code {proc.returncode}")
            for b in json.loads(stdout)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                if "error_message" in b:
                    raise SystemExit(f"{b['name']}: {b['error_message']}")
                secs = b["real_time"] / 1000.0 if b["time_unit"] == "ms" else b["real_time"] / 1e9
                prev = out.get((w, t))
                if prev is None or secs < prev[0]:
                    out[(w, t)] = (secs, int(b["matches"]), usage.ru_maxrss / 1024.0)
    return out


def run_scipy(nodes, starts, src, dst, repeat):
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

    out = {w: best_of(repeat, fn) for w, fn in
           (("hop1", hop1), ("hop2", hop2), ("reach3", reach3), ("paths3", paths3))}
    # Starts that reach themselves within three hops: the one difference
    # between reach3 and a breadth-first search that never counts its start.
    b1, b2, b3 = layers()
    own = (b1 + b2 + b3)[:, :starts].diagonal()
    return out, int(np.count_nonzero(own))


def run_igraph(nodes, starts, src, dst, repeat):
    import igraph as ig
    import numpy as np

    g = ig.Graph(n=nodes, edges=np.column_stack([src, dst]), directed=True)
    vs = list(range(starts))

    def ball(order):
        return lambda: int(sum(g.neighborhood_size(vs, order=order, mode="out", mindist=1)))

    return {"hop1": best_of(repeat, ball(1)), "hop2": best_of(repeat, ball(2)),
            "reach3": best_of(repeat, ball(3))}


# ---------------------------------------------------------------- report

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--starts", type=int, default=10_000,
                    help="start nodes (from 8192 on, every step of the matcher runs on the worker pool)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--systems", default=",".join(SYSTEMS))
    ap.add_argument("--bench", default=os.environ.get("OMBRIX_BENCH"),
                    help="the ombrix_bench binary (or $OMBRIX_BENCH)")
    ap.add_argument("--json", action="store_true", help="print the results as JSON")
    args = ap.parse_args()
    systems = [s for s in args.systems.split(",") if s]
    for s in systems:
        if s not in SYSTEMS:
            raise SystemExit(f"unknown system {s!r}; choose from {', '.join(SYSTEMS)}")
    if "ombrix" in systems and not args.bench:
        raise SystemExit("ombrix needs --bench PATH/ombrix_bench (build with -DOMBRIX_BUILD_BENCH=ON)")
    if not 0 < args.starts <= args.nodes:
        raise SystemExit("--starts must be between 1 and --nodes")

    src, dst = make_graph(args.nodes, args.edges)
    rows = {}  # (system, workload) -> (seconds, count, peak MB of the child or None)
    if "ombrix" in systems:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "graph.bin")
            write_graph(path, args.nodes, args.starts, src, dst)
            for (w, t), v in run_ombrix(args.bench, path, args.repeat).items():
                rows[(f"ombrix-{t}t" if t == "1" else "ombrix-all", w)] = v
    self_reach = None
    if "scipy" in systems:
        timed, self_reach = run_scipy(args.nodes, args.starts, src, dst, args.repeat)
        for w, v in timed.items():
            rows[("scipy", w)] = (*v, None)
    if "igraph" in systems:
        for w, v in run_igraph(args.nodes, args.starts, src, dst, args.repeat).items():
            rows[("igraph", w)] = (*v, None)

    # Every count that means the same thing must agree.
    mismatches = []
    for w in WORKLOADS:
        if ("scipy", w) in rows:
            for o in ("ombrix-1t", "ombrix-all"):
                if (o, w) in rows and rows[(o, w)][1] != rows[("scipy", w)][1]:
                    mismatches.append(f"{w}: {o} counts {rows[(o, w)][1]}, scipy {rows[('scipy', w)][1]}")
    if ("scipy", "hop1") in rows and ("igraph", "hop1") in rows and \
            rows[("scipy", "hop1")][1] != rows[("igraph", "hop1")][1]:
        mismatches.append("hop1: igraph and scipy differ")
    if self_reach is not None and ("igraph", "reach3") in rows and \
            rows[("igraph", "reach3")][1] + self_reach != rows[("scipy", "reach3")][1]:
        mismatches.append("reach3: igraph plus the self-reaching starts differs from scipy")

    if args.json:
        print(json.dumps({"nodes": args.nodes, "edges": args.edges, "starts": args.starts,
                          "results": [{"system": s, "workload": w, "seconds": t, "count": c, "peak_mb": mb}
                                      for (s, w), (t, c, mb) in sorted(rows.items())],
                          "self_reaching_starts": self_reach, "mismatches": mismatches}, indent=1))
    else:
        print(f"{args.nodes} nodes, {args.edges} connections, {args.starts} starts, best of {args.repeat}")
        print("| workload | system | count | s | peer/ombrix-1t | peer/ombrix-all | peak MB |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for w in WORKLOADS:
            base1 = rows.get(("ombrix-1t", w), (None,))[0]
            baseall = rows.get(("ombrix-all", w), (None,))[0]
            for s in ("ombrix-1t", "ombrix-all", "scipy", "igraph"):
                if (s, w) not in rows:
                    continue
                t, c, mb = rows[(s, w)]
                r1 = f"{t / base1:.2f}" if base1 and not s.startswith("ombrix") else ""
                ra = f"{t / baseall:.2f}" if baseall and not s.startswith("ombrix") else ""
                mem = f"{mb:.0f}" if mb is not None else ""
                print(f"| {w} | {s} | {c} | {t:.3f} | {r1} | {ra} | {mem} |")
        if self_reach is not None:
            print(f"starts within three hops of themselves (counted by reach3, not by igraph): {self_reach}")
        for m in mismatches:
            print("COUNT MISMATCH:", m)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
