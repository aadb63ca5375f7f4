#!/usr/bin/env python3
"""Grouping and aggregation over one node type: ombrix against an embedded
graph database peer (kuzu) and pandas.

One frame of --rows Person rows (fixed seed): a shuffled sparse int id, a
text column `city` with --cities distinct values (sizes skewed, so the
largest groups are far apart) and an int column `age`. Every system answers

    MATCH (p:Person) RETURN p.city, count(*), avg(p.age) ORDER BY count(*) DESC LIMIT 10

  ombrix       add_nodes(df, "Person", "id"), then cypher() with that text
  kuzu,        COPY Person FROM the frame into an in-memory database, then
  kuzu-1t      the same text, with the peer's default thread count and with
               one thread
  pandas       df.groupby("city").agg(count, mean).nlargest(10, count) on
               the frame itself (no load at all: the floor for a user who
               already holds the data in a frame)

Each system runs in a fresh child process; loading is timed apart from the
query. The table gives the best of --repeat runs of the query, the ratio
"system time / ombrix time" (above 1: ombrix is faster) and whether the ten
rows are right: each (city, count, average) must match a full groupby of the
frame (average to a relative 1e-9) and the counts must be the ten largest
(ties at the tenth place may pick any of the tied cities). Not a test: the
numbers depend on the machine and on its load.

    python3 bench/group_bench.py                        # 10^6 rows, 1,000 cities
    python3 bench/group_bench.py --rows 100000 --repeat 5
    python3 bench/group_bench.py --systems ombrix,pandas --profile --json
"""
import argparse
import gc
import json
import math
import os
import subprocess
import sys
import time

SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "pandas")
SEED = 20261216
QUERY = "MATCH (p:Person) RETURN p.city, count(*), avg(p.age) ORDER BY count(*) DESC LIMIT 10"


def make_frame(rows, cities, seed=SEED):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    weights = (np.arange(cities, dtype=np.float64) + 1.0) ** -0.8
    names = np.array([f"city_{k}" for k in rng.permutation(cities)], dtype=object)
    # Object column: the peer's frame scan rejects the pandas "str" dtype.
    return pd.DataFrame({
        "id": rng.permutation(rows).astype(np.int64) * 3 + 1000,
        "city": pd.Series(names[rng.choice(cities, size=rows, p=weights / weights.sum())], dtype=object),
        "age": rng.integers(0, 100, rows, dtype=np.int64),
    })


# ---------------------------------------------------------------- the systems
# Each is (load(df) -> row count, run() -> rows, profile() -> clause list or None).

def ombrix_system():
    import warnings

    import ombrix

    state = {}

    def load(df):
        g = ombrix.KnowledgeGraph()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            g.add_nodes(df, "Person", "id")
        state["g"] = g
        return g.shape[0]

    def run():
        r = state["g"].cypher(QUERY, timeout_ms=0)
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]

    def profile():
        return state["g"].cypher("PROFILE " + QUERY, timeout_ms=0).profile

    return load, run, profile, ombrix.__file__


def kuzu_system(threads):
    import kuzu

    state = {}

    def load(df):
        db = kuzu.Database(":memory:")
        conn = kuzu.Connection(db)
        if threads:
            conn.set_max_threads_for_exec(threads)
        conn.execute("CREATE NODE TABLE Person(id INT64, city STRING, age INT64, PRIMARY KEY(id))")
        conn.execute("COPY Person FROM df")
        state["db"], state["conn"] = db, conn
        return conn.execute("MATCH (p:Person) RETURN count(*)").get_next()[0]

    def run():
        return state["conn"].execute(QUERY).get_all()

    return load, run, None, None


def pandas_system():
    state = {}

    def load(df):
        state["df"] = df
        return len(df)

    def run():
        top = (state["df"].groupby("city", sort=False)
               .agg(n=("age", "size"), avg=("age", "mean"))
               .nlargest(10, "n"))
        return [[city, int(n), float(avg)] for city, n, avg in top.itertuples()]

    return load, run, None, None


def make_system(name):
    if name == "ombrix":
        return ombrix_system()
    if name == "kuzu":
        return kuzu_system(0)
    if name == "kuzu-1t":
        return kuzu_system(1)
    if name == "pandas":
        return pandas_system()
    raise SystemExit(f"unknown system {name!r}")


# ---------------------------------------------------------------- one child

def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_worker(args):
    if args.module_dir and args.module_dir not in sys.path:
        sys.path.insert(0, args.module_dir)
    df = make_frame(args.rows, args.cities)
    load, run, profile, origin = make_system(args.worker)
    gc.collect()
    t0 = time.perf_counter()
    count = load(df)
    out = {"system": args.worker, "load_s": time.perf_counter() - t0, "count": int(count), "origin": origin}
    try:
        best, rows = float("inf"), None
        for _ in range(args.repeat):
            gc.collect()
            t0 = time.perf_counter()
            rows = run()
            best = min(best, time.perf_counter() - t0)
        out.update(s=best, rows=[[v.item() if hasattr(v, "item") else v for v in row] for row in rows])
        if profile and args.profile:
            out["profile"] = profile()
    except Exception as e:
        out["error"] = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
    out["peak_mb"] = peak_mb()
    print(json.dumps(out))
    return 0


# ---------------------------------------------------------------- the table

def run_child(system, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", system, "--rows", str(args.rows),
           "--cities", str(args.cities), "--repeat", str(args.repeat)]
    if args.profile:
        cmd.append("--profile")
    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (args.module_dir, env.get("PYTHONPATH")) if p)
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return {"system": system, "error": tail, "failed": True}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt_ratio(x):
    # Two decimals, but small ratios keep two significant digits.
    return f"{x:.2f}" if x >= 0.1 else f"{x:.2g}"


def check(rows, truth, top_counts):
    """None when the rows are a right answer, else what is wrong."""
    if len(rows) != len(top_counts):
        return f"{len(rows)} rows"
    for city, n, avg in rows:
        if city not in truth:
            return f"unknown city {city!r}"
        want_n, want_avg = truth[city]
        if n != want_n or not math.isclose(avg, want_avg, rel_tol=1e-9):
            return f"{city}: {n}, {avg} instead of {want_n}, {want_avg}"
    if [n for _, n, _ in rows] != top_counts:
        return "not the largest groups in order"
    if len({city for city, _, _ in rows}) != len(rows):
        return "a city twice"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000, help="Person rows (default 10^6)")
    ap.add_argument("--cities", type=int, default=1000, help="distinct city texts (default 1000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of the query, best one counts (default 3)")
    ap.add_argument("--systems", default=",".join(SYSTEMS),
                    help=f"comma-separated subset of {', '.join(SYSTEMS)}")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of the query")
    ap.add_argument("--module-dir", default=os.environ.get("OMBRIX_MODULE_DIR"),
                    help="directory holding a built ombrix module (default: $OMBRIX_MODULE_DIR, "
                         "else the installed one)")
    ap.add_argument("--json", action="store_true", help="print the raw results as JSON lines too")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rows < 10 or args.repeat < 1 or not 10 <= args.cities <= args.rows:
        ap.error("--rows at least 10, --repeat at least 1, --cities between 10 and --rows")
    if args.worker:
        return run_worker(args)

    systems = [s.strip() for s in args.systems.split(",") if s.strip()]
    unknown = [s for s in systems if s not in SYSTEMS]
    if unknown:
        ap.error(f"unknown systems: {', '.join(unknown)}")
    results = []
    for system in systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(run_child(system, args))
    if args.json:
        for r in results:
            print(json.dumps(r))

    df = make_frame(args.rows, args.cities)
    groups = df.groupby("city").agg(n=("age", "size"), avg=("age", "mean"))
    truth = {city: (int(n), float(avg)) for city, n, avg in groups.itertuples()}
    top_counts = sorted((n for n, _ in truth.values()), reverse=True)[:10]

    print(f"{args.rows:,} Person nodes, {args.cities:,} cities; best of {args.repeat}")
    print(f"query: {QUERY}")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); MB = peak resident memory")
    ref = next((r for r in results if r["system"] == "ombrix" and "s" in r), None)
    head = f"{'system':<10}{'load s':>9}{'query s':>10}{'ratio':>8}{'MB':>8}  answer"
    print(head)
    print("-" * len(head))
    for r in results:
        if r.get("failed"):
            print(f"{r['system']:<10}  failed: {r['error']}")
            continue
        if "s" not in r:
            print(f"{r['system']:<10}{r['load_s']:>9.3f}{'failed':>10}{'-':>8}{r['peak_mb']:>8.0f}  {r['error']}")
            continue
        wrong = check(r["rows"], truth, top_counts)
        ratio = fmt_ratio(r['s'] / ref['s']) if ref and ref["s"] > 0 else "-"
        print(f"{r['system']:<10}{r['load_s']:>9.3f}{r['s']:>10.4f}{ratio:>8}{r['peak_mb']:>8.0f}  "
              f"{'right' if wrong is None else 'WRONG: ' + wrong}")
    for r in results:
        if r.get("origin"):
            print(f"ombrix module: {r['origin']}")
        for step in r.get("profile") or []:
            print(f"  PROFILE {step['clause']:<50}{step['rows_in']:>10,} -> {step['rows_out']:>10,}"
                  f"{step['elapsed_us'] / 1000:>10.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
