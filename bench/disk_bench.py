#!/usr/bin/env python3
"""Saving a disk graph as a directory and opening it again.

save: a graph of --edges random connections over --edges/10 nodes (one
connection property) is switched to disk mode and saved into a new
directory (every file synced, the directory swapped into place). The rate
is the saved directory's bytes per second. Peer: numpy.tofile of the same
arrays (the saved array files read back with numpy.fromfile), each file
synced too; the ratio is numpy time / ombrix time (above 1: ombrix is
faster).

reopen: ombrix.load of saved directories of three sizes (x1, x4, x16 of
--edges / 16); reopen time should stay flat against size. The note gives
time per size and the largest over the smallest.

    python3 bench/disk_bench.py              # 4 x 10^6 connections
    python3 bench/disk_bench.py --quick      # 4 x 10^5
"""
import os
import shutil
import sys
import tempfile
import time

import _harness as H

BENCH = "disk"


def build(nodes, edges, seed=5):
    import numpy as np
    import pandas as pd

    import ombrix

    rng = np.random.default_rng(seed)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(nodes), "v": rng.random(nodes)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                                    "w": rng.integers(0, 100, edges)}),
                      "R", "N", "s", "N", "t", columns=["w"], conflict_handling="preserve")
    g.enable_disk_mode()
    return g


def dir_bytes(d):
    return sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in os.walk(d) for f in fs)


def worker_save(args, nodes, edges):
    import numpy as np

    g = build(nodes, edges)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        k = [0]

        def save_once():
            k[0] += 1
            g.save(os.path.join(root, f"s{k[0]}"))

        secs, _ = H.measure(save_once, args)
        saved = os.path.join(root, f"s{k[0]}")
        size = dir_bytes(saved)
        seg = os.path.join(saved, "seg_000")
        arrays = {f: np.fromfile(os.path.join(seg, f), dtype=np.uint8)
                  for f in sorted(os.listdir(seg)) if f.endswith(".bin")}
        j = [0]

        def tofile_once():
            j[0] += 1
            out = os.path.join(root, f"np{j[0]}")
            os.mkdir(out)
            for name, a in arrays.items():
                with open(os.path.join(out, name), "wb") as f:
                    a.tofile(f)
                    f.flush()
                    os.fsync(f.fileno())

        np_secs, _ = H.measure(tofile_once, args)
        np_bytes = sum(a.nbytes for a in arrays.values())
    H.emit({"s": secs, "bytes": size, "np_s": np_secs, "np_bytes": np_bytes, "edges": g.shape[1]})


def worker_reopen(args, nodes, edges):
    import ombrix

    g = build(nodes, edges)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        d = os.path.join(root, "g")
        g.save(d)
        del g
        secs, _ = H.measure(lambda: ombrix.load(d), args)
        H.emit({"s": secs, "bytes": dir_bytes(d), "edges": edges})


def main():
    ap = H.parser(__doc__, systems=["ombrix", "numpy", "reopen"], repeat=3)
    ap.add_argument("--edges", type=int, help="connections of the save (default 4 x 10^6 x scale)")
    ap.add_argument("--tmp", default=None, help="directory for the saved graphs (default: the system's)")
    args = H.parse(ap)
    edges = H.scaled(args, args.edges, 4_000_000, minimum=1600)
    if args.worker:
        kind, _, n = args.worker.partition(":")
        e = int(n) if n else edges
        (worker_save if kind == "save" else worker_reopen)(args, max(10, e // 10), e)
        return

    records = []
    if "ombrix" in args.systems or "numpy" in args.systems:
        child = H.run_worker_child(__file__, args, "save")
        lines = child.lines()
        if child.failure() or not lines:
            records.append(H.record(BENCH, f"save {edges:,}", "ombrix", error=child.failure() or "no output"))
        else:
            r = lines[-1]
            mb = r["bytes"] / 1e6
            records.append(H.record(BENCH, f"save {edges:,}", "ombrix", s=r["s"], peak_mb=child.peak_mb,
                                    note=f"{mb / r['s']:.0f} MB/s ({mb:.0f} MB), numpy/ombrix "
                                         f"{r['np_s'] / r['s']:.2f}"))
            records.append(H.record(BENCH, f"save {edges:,}", "numpy", s=r["np_s"],
                                    note=f"{r['np_bytes'] / 1e6 / r['np_s']:.0f} MB/s (arrays only)"))
    if "reopen" in args.systems:
        times = {}
        for factor in (1, 4, 16):
            e = max(100, edges * factor // 16)
            child = H.run_worker_child(__file__, args, f"reopen:{e}")
            lines = child.lines()
            if child.failure() or not lines:
                records.append(H.record(BENCH, f"reopen {e:,}", "ombrix", error=child.failure() or "no output"))
                continue
            times[e] = lines[-1]["s"]
            records.append(H.record(BENCH, f"reopen {e:,}", "ombrix", s=lines[-1]["s"], peak_mb=child.peak_mb,
                                    note=f"{lines[-1]['bytes'] / 1e6:.0f} MB"))
        if len(times) == 3:
            lo, hi = min(times), max(times)
            for rec in records:
                if rec["workload"].startswith("reopen") and rec["s"]:
                    rec["note"] += f"; x16 size / x1 size time {times[hi] / times[lo]:.2f} (flat: ~1)"
    H.publish(args, records)
    H.print_records(records)


if __name__ == "__main__":
    main()
