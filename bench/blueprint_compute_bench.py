#!/usr/bin/env python3
"""Blueprint compute operations against pandas: a filter, a derive and an
aggregate over one generated CSV file of 5 x 10^6 rows (int id, a region of
50 values, an int and a float column).

  filter      where x > 0 && y < 0.5, in place of the source's file
  derive      t = x * y and z = x + 1 added
  aggregate   count(*), sum(x), avg(y) and max(y) per region

Systems:

  ombrix      from_blueprint_native on a blueprint holding the one compute
              entry, whose node types load no rows (a node filter drops them
              all); the time is that build minus the same build without the
              compute entry, measured in the same child: the operation alone
  pandas      read_csv, then the mask / the two columns / groupby().agg, then
              to_csv of the result

Each system runs in a fresh child process; rows/s counts the source rows.
Not a test: the numbers depend on the machine and its load.

    python3 bench/blueprint_compute_bench.py            # 5 x 10^6 rows
    python3 bench/blueprint_compute_bench.py --quick    # 5 x 10^5 rows
"""
import argparse
import json
import os
import sys
import tempfile
import time

import _harness as H

BENCH = "blueprint_compute"
SYSTEMS = ("ombrix", "pandas")
SEED = 20261216
OPS = ("filter", "derive", "aggregate")

ENTRIES = {
    "filter": {"op": "filter", "from": "S", "where": "x > 0 && y < 0.5"},
    "derive": {"op": "derive", "from": "S", "set": {"t": "x * y", "z": "x + 1"}},
    "aggregate": {"op": "aggregate", "from": "S", "group_by": ["region"], "into": "R",
                  "agg": {"n": "count(*)", "s": "sum(x)", "a": "avg(y)", "m": "max(y)"}},
}


def write_file(directory, rows, seed=SEED):
    import numpy as np
    import pandas as pd

    os.makedirs(directory, exist_ok=True)
    done = os.path.join(directory, "done")
    if os.path.exists(done):
        return
    rng = np.random.default_rng(seed)
    regions = np.array([f"region_{i}" for i in range(50)])
    chunk = 1_000_000
    for start in range(0, rows, chunk):
        n = min(rows, start + chunk) - start
        part = pd.DataFrame({"id": np.arange(start + 1, start + n + 1), "region": regions[rng.integers(0, 50, n)],
                             "x": rng.integers(-1000, 1000, n), "y": rng.random(n).round(6)})
        part.to_csv(os.path.join(directory, "s.csv"), index=False, mode="w" if start == 0 else "a",
                    header=start == 0)
    open(done, "w").close()


def blueprint(directory, op):
    nodes = {"S": {"csv": "s.csv", "pk": "id", "filter": {"id": {"<": 0}}}}
    path = os.path.join(directory, f"{op or 'none'}.json")
    with open(path, "w") as f:
        json.dump({"nodes": nodes, "compute": [ENTRIES[op]] if op else []}, f)
    return path


def run_ombrix(directory, op, args):
    import ombrix

    with_op, without = blueprint(directory, op), blueprint(directory, None)
    out = os.path.join(directory, "computed", "S_filtered.csv" if op == "filter" else
                       "S_derived.csv" if op == "derive" else "aggregate_R.csv")

    def once():
        ombrix.from_blueprint_native(with_op)

    def base():
        ombrix.from_blueprint_native(without)

    s, _ = H.measure(once, args)
    b, _ = H.measure(base, args)
    return max(s - b, 0.0), sum(1 for _ in open(out)) - 1


def run_pandas(directory, op, args):
    import pandas as pd

    out = os.path.join(directory, f"pandas_{op}.csv")

    def once():
        df = pd.read_csv(os.path.join(directory, "s.csv"))
        if op == "filter":
            res = df[(df.x > 0) & (df.y < 0.5)]
            res.to_csv(out, index=False)
        elif op == "derive":
            df["t"] = df.x * df.y
            df["z"] = df.x + 1
            res = df
            res.to_csv(out, index=False)
        else:
            res = df.groupby("region").agg(n=("x", "size"), s=("x", "sum"), a=("y", "mean"), m=("y", "max"))
            res.to_csv(out)
        return len(res)

    s, n = H.measure(once, args)
    return s, n


def run_worker(args):
    w = json.loads(args.workload)
    fn = run_ombrix if args.worker == "ombrix" else run_pandas
    s, n = fn(w["dir"], w["op"], args)
    H.emit({"s": s, "rows_out": n})
    return 0


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--rows", type=int, help="source rows (default 5 x 10^6 times --scale)")
    ap.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "ombrix_blueprint_compute_bench"),
                    help="where the CSV file is written (kept between runs)")
    ap.add_argument("--workload", help=argparse.SUPPRESS)
    args = H.parse(ap)
    if args.worker:
        return run_worker(args)
    rows = args.rows or H.scaled(args, None, 5_000_000)
    directory = os.path.join(args.data_dir, f"n{rows}")
    print(f"writing {rows:,} rows to {directory} ...", file=sys.stderr, flush=True)
    write_file(directory, rows)
    records = []
    for op in OPS:
        expected = None
        for system in args.systems:
            print(f"running {op} / {system} ...", file=sys.stderr, flush=True)
            child = H.run_worker_child(__file__, args, system,
                                       extra=["--workload", json.dumps({"dir": directory, "op": op})])
            got = child.lines()
            if child.failure() or not got:
                records.append(H.record(BENCH, f"{op} {rows:,}", system, error=child.failure() or "no result"))
                continue
            r = got[-1]
            expected = expected if expected is not None else r["rows_out"]
            note = f"{rows / r['s'] / 1e6:.2f} M rows/s" if r["s"] else None
            records.append(H.record(BENCH, f"{op} {rows:,}", system, s=r["s"], agree=r["rows_out"] == expected,
                                    peak_mb=child.peak_mb, note=note))
    H.publish(args, records)
    print(f"median of {args.repeat} after {args.warmup} warm-up; ombrix: the build with the entry minus the "
          "build without it")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); MB = peak resident memory")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
