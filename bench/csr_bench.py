#!/usr/bin/env python3
"""CSR rebuild of a disk graph, and the memory a chunked load into disk needs.

rebuild: a graph of --edges random connections (three types over --nodes
nodes) is switched to disk mode, one connection is added and compact()
folds everything into a new CSR: every live edge goes through the pending
list and a full rebuild (edge records, offsets and both entry arrays, each
run ordered by type, plus the two sidecars). Timed in a child process per
build (partitioned and merge_sort, each with the default sort chunk and
with OMBRIX_CSR_CHUNK_MB=64); the peak anonymous memory is the growth of
RssAnon over the child's level before the call, sampled every 5 ms by a
separate process (the call holds the interpreter lock), so file-backed
pages of the mapped arrays do not count. Peer: scipy.sparse
COO -> CSR plus CSC of the same edges, measured the same way. Rates are
connections per second; the ratio is scipy time / ombrix time (above 1:
ombrix is faster).

load: --load-edges connections loaded in --load-chunks add_connections
calls into a disk graph and into a memory graph (one child each); the
note gives the disk form's peak anonymous-memory growth over the memory
form's (aim: at most 0.6).

    python3 bench/csr_bench.py                   # 10^7 rebuild, 3 x 10^6 load
    python3 bench/csr_bench.py --quick           # 10^6 rebuild, 3 x 10^5 load
"""
import json
import os
import sys
import tempfile
import time

import _harness as H

BENCH = "csr"
BUILDS = {
    "ombrix-partitioned": {},
    "ombrix-partitioned-64mb": {"OMBRIX_CSR_CHUNK_MB": "64"},
    "ombrix-merge_sort": {"OMBRIX_CSR_ALGO": "merge_sort"},
    "ombrix-merge_sort-64mb": {"OMBRIX_CSR_ALGO": "merge_sort", "OMBRIX_CSR_CHUNK_MB": "64"},
}


def rss_anon_mb(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


# Samples another process's RssAnon every 5 ms until its stdin closes, then
# prints the largest value (MB). A process of its own: the calls measured
# hold the interpreter lock, so a thread of the measured process would not
# get to sample while they run.
SAMPLER = """
import select, sys
pid = sys.argv[1]
def anon():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024.0
    return 0.0
peak = anon()
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0.005)[0]:
    peak = max(peak, anon())
print(peak, flush=True)
"""


class PeakAnon:
    """The largest RssAnon growth of this process while the block runs,
    sampled by a separate process."""

    def __enter__(self):
        import subprocess

        self.base = rss_anon_mb()
        self.proc = subprocess.Popen([sys.executable, "-c", SAMPLER, str(os.getpid())], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()
        return self

    def __exit__(self, *exc):
        out, _ = self.proc.communicate("")
        self.peak = max(float(out.split()[-1]), rss_anon_mb())
        self.growth_mb = self.peak - self.base


def edges_of(nodes, edges, seed=3):
    import numpy as np

    rng = np.random.default_rng(seed)
    return rng.integers(0, nodes, edges), rng.integers(0, nodes, edges), rng.integers(0, 3, edges)


def worker_rebuild(args, nodes, edges):
    import numpy as np
    import pandas as pd

    import ombrix

    s, t, ty = edges_of(nodes, edges)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(nodes)}), "N", "id")
    for k, name in enumerate("ABC"):
        m = ty == k
        g.add_connections(pd.DataFrame({"s": s[m], "t": t[m]}), name, "N", "s", "N", "t", conflict_handling="preserve")
    g.enable_disk_mode()
    del s, t, ty
    g.add_connections(pd.DataFrame({"s": [0], "t": [1]}), "A", "N", "s", "N", "t", conflict_handling="preserve")
    e = g.shape[1]
    with PeakAnon() as p:
        t0, c0 = time.perf_counter(), time.process_time()
        merged = g.compact()
        secs, cpu = time.perf_counter() - t0, time.process_time() - c0
    H.emit({"s": secs, "cpu": cpu, "edges": e, "merged": merged, "anon_mb": p.growth_mb})


def worker_scipy(args, nodes, edges):
    import numpy as np
    import scipy.sparse as sp

    s, t, _ = edges_of(nodes, edges)
    data = np.arange(len(s), dtype=np.uint32)
    with PeakAnon() as p:
        t0, c0 = time.perf_counter(), time.process_time()
        coo = sp.coo_matrix((data, (s, t)), shape=(nodes, nodes))
        csr, csc = coo.tocsr(), coo.tocsc()
        secs, cpu = time.perf_counter() - t0, time.process_time() - c0
    H.emit({"s": secs, "cpu": cpu, "edges": int(csr.nnz), "anon_mb": p.growth_mb, "csc": int(csc.nnz)})


def worker_load(args, form, nodes, edges, chunks):
    import numpy as np
    import pandas as pd

    import ombrix

    s, t, _ = edges_of(nodes, edges, seed=9)
    frame = pd.DataFrame({"s": s, "t": t})
    with tempfile.TemporaryDirectory() as d:
        g = ombrix.KnowledgeGraph(storage="disk", path=os.path.join(d, "g")) if form == "disk" else ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": np.arange(nodes)}), "N", "id")
        with PeakAnon() as p:
            t0 = time.perf_counter()
            for idx in np.array_split(np.arange(edges), chunks):
                g.add_connections(frame.iloc[idx], "R", "N", "s", "N", "t", conflict_handling="preserve")
            secs = time.perf_counter() - t0
        H.emit({"s": secs, "edges": g.shape[1], "anon_mb": p.growth_mb})


def main():
    ap = H.parser(__doc__, systems=[*BUILDS, "scipy", "load"], repeat=3)
    ap.add_argument("--nodes", type=int, help="node count of the rebuild (default 10^6 x scale)")
    ap.add_argument("--edges", type=int, help="connections of the rebuild (default 10^7 x scale)")
    ap.add_argument("--load-edges", type=int, help="connections of the chunked load (default 3 x 10^6 x scale)")
    ap.add_argument("--load-chunks", type=int, default=64)
    args = H.parse(ap)
    nodes = H.scaled(args, args.nodes, 1_000_000)
    edges = H.scaled(args, args.edges, 10_000_000)
    load_edges = H.scaled(args, args.load_edges, 3_000_000)
    if args.worker:
        kind, _, form = args.worker.partition(":")
        if kind == "scipy":
            worker_scipy(args, nodes, edges)
        elif kind == "load":
            worker_load(args, form, max(1000, nodes // 10), load_edges, args.load_chunks)
        else:
            worker_rebuild(args, nodes, edges)
        return

    records = []
    results = {}
    for system in args.systems:
        if system == "load":
            continue
        old = {k: os.environ.get(k) for k in ("OMBRIX_CSR_ALGO", "OMBRIX_CSR_CHUNK_MB")}
        for k in old:
            os.environ.pop(k, None)
        os.environ.update(BUILDS.get(system, {}))
        # A rebuild changes the graph it measures: every timed run is a
        # fresh child; the median time counts, and the largest memory.
        runs, failure, peak = [], None, 0.0
        for _ in range(max(1, args.repeat)):
            child = H.run_worker_child(__file__, args, system if system == "scipy" else "rebuild")
            lines = child.lines()
            if child.failure() or not lines:
                failure = child.failure() or "no output"
                break
            runs.append(lines[-1])
            peak = max(peak, child.peak_mb or 0.0)
        for k, v in old.items():
            os.environ.pop(k, None)
            if v is not None:
                os.environ[k] = v
        if failure:
            records.append(H.record(BENCH, f"rebuild {edges:,}", system, error=failure))
            continue
        runs.sort(key=lambda r: r["s"])
        r = dict(runs[len(runs) // 2])
        r["cpu"] = sorted(x["cpu"] for x in runs)[len(runs) // 2]
        r["anon_mb"] = max(x["anon_mb"] for x in runs)
        results[system] = r
        records.append(H.record(BENCH, f"rebuild {edges:,}", system, s=r["s"], peak_mb=peak,
                                note=f"{r['edges'] / r['s']:,.0f} connections/s, CPU {r['cpu']:.2f} s, "
                                     f"anon +{r['anon_mb']:.0f} MB"))
    if "scipy" in results:
        for rec in records:
            if rec["system"] in results and rec["system"] != "scipy" and rec["s"]:
                mine = results[rec["system"]]
                rec["note"] += (f", scipy/ombrix {results['scipy']['s'] / rec['s']:.2f} "
                                f"(CPU time {results['scipy']['cpu'] / mine['cpu']:.2f})")
    if "load" in args.systems:
        loads = {}
        for form in ("disk", "memory"):
            child = H.run_worker_child(__file__, args, f"load:{form}")
            lines = child.lines()
            if child.failure() or not lines:
                records.append(H.record(BENCH, f"chunked load {load_edges:,}", f"ombrix-{form}",
                                        error=child.failure() or "no output"))
                continue
            loads[form] = lines[-1]
            records.append(H.record(BENCH, f"chunked load {load_edges:,}", f"ombrix-{form}", s=lines[-1]["s"],
                                    peak_mb=child.peak_mb, note=f"anon +{lines[-1]['anon_mb']:.0f} MB"))
        if len(loads) == 2 and loads["memory"]["anon_mb"] > 0:
            ratio = loads["disk"]["anon_mb"] / loads["memory"]["anon_mb"]
            for rec in records:
                if rec["system"] == "ombrix-disk":
                    rec["note"] += f", disk/memory anon growth {ratio:.2f} (aim <= 0.6)"
    H.publish(args, records)
    for r in records:
        s = f"{r['s']:.2f} s" if r["s"] else "-"
        mb = f"{r['peak_mb']:.0f} MB" if r.get("peak_mb") else "-"
        print(f"{r['workload']:>22}  {r['system']:<26} {s:>9} {mb:>8}  {r['note'] or r['error']}")


if __name__ == "__main__":
    main()
