#!/usr/bin/env python3
"""Offshore refresh: the key derivation of a cached refresh over large CSVs.

The network side of a refresh is bound by the FactMaps rate limit (5
requests per second), so what a user waits for once the cache is warm is the
preprocessing. A work directory holds "block.csv" (--rows blocks: name, id,
a WKT polygon) and "announced_history.csv" (--rows announcements naming a
block, one in 50 an unknown one), both fresh in the index, so
`_sodir_internal.refresh` makes no request and derives the column
"blcNpdidBlock" of the announcements and rewrites that file. Against it:

  pandas       read_csv of both files (all text), a left merge on the block
               name, to_csv of the announcements with the new column
  copy-floor   reading both files and writing the announcement file back
               unchanged (the bytes any implementation must move)

Each system runs in a child process of its own (its peak memory is its own);
every time is the median of --repeat runs after --warmup, each on a fresh
copy of the announcement file. The ratio is the other time / the ombrix time
(above 1: ombrix is faster). The outputs agree when every row's derived id
equals pandas'. Not a test: the numbers depend on the machine and its load.

    python3 bench/sodir_bench.py                 # 10^6 rows per file
    python3 bench/sodir_bench.py --quick         # 10^5 rows per file
"""
import datetime
import json
import os
import shutil
import sys
import tempfile

import _harness as H

BENCH = "sodir"
SYSTEMS = ["ombrix", "pandas", "copy-floor"]


def make_workdir(root, rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(63)
    csv = os.path.join(root, "csv")
    os.makedirs(csv, exist_ok=True)
    q, b = np.arange(rows) // 12 + 1, np.arange(rows) % 12 + 1
    names = [f"{x}/{y}" for x, y in zip(q.tolist(), b.tolist())]
    pd.DataFrame({"blcName": names, "blcNpdidBlock": np.arange(rows) + 10_000,
                  "wkt_geometry": [f"POLYGON(({x} {y}, {x + 1} {y}, {x + 1} {y + 1}, {x} {y}))"
                                   for x, y in zip(q.tolist(), b.tolist())]}).to_csv(
        os.path.join(csv, "block.csv"), index=False)
    pick = rng.integers(0, rows, rows)
    block = [names[i] if i % 50 else f"X{i}" for i in pick.tolist()]
    pd.DataFrame({"block": block, "round": rng.integers(1, 25, rows),
                  "anhDateAnnounced": "2020-01-01"}).to_csv(os.path.join(csv, "announced_history.csv"),
                                                            index=False)
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    entry = lambda n: {"kind": "layer", "layer_id": 1, "base_url": "x", "csv_path": f"csv/{n}.csv",
                       "row_count": rows, "fetched_at_iso": now, "count_checked_at_iso": now}
    with open(os.path.join(root, "sodir_index.json"), "w") as f:
        json.dump({"schema_version": 1, "endpoint": "x", "last_full_check_iso": now,
                   "datasets": {n: entry(n) for n in ["block", "announced_history"]}}, f)
    shutil.copy(os.path.join(csv, "announced_history.csv"), os.path.join(root, "announced_history.orig"))


def run_worker(args):
    root = os.environ["SODIR_BENCH_DIR"]
    csv = os.path.join(root, "csv")
    child_csv = os.path.join(csv, "announced_history.csv")

    def reset():
        shutil.copy(os.path.join(root, "announced_history.orig"), child_csv)

    if args.worker == "ombrix":
        import ombrix
        os.environ["OMBRIX_FACTMAPS_URL"] = "http://127.0.0.1:9"  # never asked: both datasets are fresh
        bp = json.dumps({"nodes": {"B": {"csv": "block.csv"}, "A": {"csv": "announced_history.csv"}}})

        def once():
            reset()
            s, r = H.clock(lambda: ombrix._sodir_internal.refresh(root, bp))
            assert r["cached"] == ["announced_history", "block"] and r["errors"] == []
            return s
    elif args.worker == "pandas":
        import pandas as pd

        def work():
            blocks = pd.read_csv(os.path.join(csv, "block.csv"), dtype=str, keep_default_na=False)
            hist = pd.read_csv(child_csv, dtype=str, keep_default_na=False)
            key = blocks[blocks["blcName"] != ""].drop_duplicates("blcName", keep="last")
            out = hist.merge(key[["blcName", "blcNpdidBlock"]], how="left", left_on="block", right_on="blcName")
            out = out.drop(columns=["blcName"])
            out.to_csv(os.path.join(root, "pandas_out.csv"), index=False)

        def once():
            reset()
            return H.clock(work)[0]
    else:
        def work():
            with open(os.path.join(csv, "block.csv"), "rb") as f:
                f.read()
            with open(child_csv, "rb") as f:
                data = f.read()
            with open(os.path.join(root, "floor_out.csv"), "wb") as f:
                f.write(data)

        def once():
            reset()
            return H.clock(work)[0]
    s = H.median_times(once, args)
    if args.worker == "ombrix":
        shutil.copy(child_csv, os.path.join(root, "ombrix_out.csv"))
    H.emit({"s": s})
    return 0


def agree(root):
    import pandas as pd
    ours = pd.read_csv(os.path.join(root, "ombrix_out.csv"), dtype=str, keep_default_na=False)
    theirs = pd.read_csv(os.path.join(root, "pandas_out.csv"), dtype=str, keep_default_na=False)
    return ours["blcNpdidBlock"].tolist() == theirs["blcNpdidBlock"].tolist()


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--rows", type=int, help="rows per file (default 10^6 times --scale)")
    args = H.parse(ap)
    if args.worker:
        return run_worker(args)
    args.rows = H.scaled(args, args.rows, 1_000_000)
    records = []
    with tempfile.TemporaryDirectory() as root:
        make_workdir(root, args.rows)
        os.environ["SODIR_BENCH_DIR"] = root
        results = {}
        for system in args.systems:
            child = H.run_worker_child(__file__, args, system)
            lines = child.lines()
            results[system] = (lines[-1]["s"] if lines else None, child.peak_mb, child.failure())
        same = agree(root) if {"ombrix", "pandas"} <= set(results) else None
        workload = f"derive keys {args.rows:,} rows"
        for system, (s, mb, err) in results.items():
            records.append(H.record(BENCH, workload, system, s=s, peak_mb=mb, error=err,
                                    agree=same if system == "pandas" else None))
    H.publish(args, records)
    print(f"{args.rows:,} rows per file; median of {args.repeat} after {args.warmup} warm-up")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
