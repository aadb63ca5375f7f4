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
  ladybug,     like kuzu: a second embedded graph database peer
  ladybug-1t

Each system runs in a fresh child process; loading is timed apart from the
query. The table gives the median of --repeat runs of the query after
--warmup untimed ones, the ratio
"system time / ombrix time" (above 1: ombrix is faster) and whether the ten
rows are right: each (city, count, average) must match a full groupby of the
frame (average to a relative 1e-9) and the counts must be the ten largest
(ties at the tenth place may pick any of the tied cities). Not a test: the
numbers depend on the machine and on its load.

    python3 bench/group_bench.py                        # 10^6 rows, 1,000 cities
    python3 bench/group_bench.py --quick                # 10^5 rows
    python3 bench/group_bench.py --systems ombrix,pandas --profile --json
"""
import gc
import math
import sys

import _harness as H

BENCH = "group"
SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "ladybug", "ladybug-1t", "pandas")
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


def graph_db_system(system):
    state = {}

    def load(df):
        db, conn = H.open_graph_db(system)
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
    if name == "pandas":
        return pandas_system()
    return graph_db_system(name)


# ---------------------------------------------------------------- one child

def run_worker(args):
    df = make_frame(args.rows, args.cities)
    load, run, profile, origin = make_system(args.worker)
    load_s, count = H.clock(load, df)
    out = {"load_s": load_s, "count": int(count), "origin": origin}
    try:
        out["s"], rows = H.measure(run, args)
        out["rows"] = [H.plain(list(row)) for row in rows]
        if profile and args.profile:
            out["profile"] = profile()
    except Exception as e:
        out["error"] = H.error_text(e)
    H.emit(out)
    return 0


# ---------------------------------------------------------------- the table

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


def system_records(system, args, truth, top_counts):
    child = H.run_worker_child(__file__, args, system)
    got = child.lines()
    if child.failure() or not got:
        why = child.failure() or "no result"
        return [H.record(BENCH, w, system, error=why, peak_mb=child.peak_mb)
                for w in ("group load", "group query")]
    r = got[-1]
    load = H.record(BENCH, "group load", system, s=None if system == "pandas" else r["load_s"],
                    agree=r["count"] == args.rows, peak_mb=child.peak_mb,
                    note="no load: the frame itself" if system == "pandas" else "one run", origin=r["origin"])
    wrong = check(r["rows"], truth, top_counts) if "rows" in r else None
    query = H.record(BENCH, "group query", system, s=r.get("s"),
                     agree=None if "rows" not in r else wrong is None,
                     peak_mb=child.peak_mb, error=r.get("error"), note=wrong, profile=r.get("profile"))
    return [load, query]


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--rows", type=int, help="Person rows (default 10^6 times --scale)")
    ap.add_argument("--cities", type=int, default=1000, help="distinct city texts (default 1000)")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of the query")
    args = H.parse(ap)
    args.rows = H.scaled(args, args.rows, 1_000_000, minimum=10)
    if args.rows < 10 or not 10 <= args.cities <= args.rows:
        ap.error("--rows at least 10, --cities between 10 and --rows")
    if args.worker:
        return run_worker(args)

    df = make_frame(args.rows, args.cities)
    groups = df.groupby("city").agg(n=("age", "size"), avg=("age", "mean"))
    truth = {city: (int(n), float(avg)) for city, n, avg in groups.itertuples()}
    top_counts = sorted((n for n, _ in truth.values()), reverse=True)[:10]
    del df, groups
    records = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        records += system_records(system, args, truth, top_counts)
    H.publish(args, records)

    print(f"{args.rows:,} Person nodes, {args.cities:,} cities; median of {args.repeat} after "
          f"{args.warmup} warm-up")
    print(f"query: {QUERY}")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); MB = peak resident memory "
          "of the system's process; agree = the ten rows match a full groupby of the frame")
    H.print_results(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
