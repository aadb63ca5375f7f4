#!/usr/bin/env python3
"""A fluent select-where-traverse-to_df chain: ombrix against pandas (masks
and merges) and networkx.

The data (fixed seed): --people Person rows (id, age 0..99, city), --companies
Company rows (id, name, size) and one WORKS_AT connection per person to a
random company. Every system computes the companies of the people older
than 60, one row per (person, company) pair, with the company's id, name and
size:

  ombrix     g.select("Person").where({"age": {">": 60}})
               .traverse("WORKS_AT", direction="outgoing").to_df()
  pandas     people[people.age > 60].merge(works).merge(companies)
  networkx   a DiGraph with node attributes: the successors of every person
             whose age passes, then a DataFrame of the companies' attributes

Each system runs in a fresh child process; loading is timed apart from the
chain. Times are medians of --repeat runs after one warm-up; the ratio is
"system time / ombrix time" (above 1: ombrix is faster). The answers agree
when the multisets of company ids are equal. Not a test: the numbers depend
on the machine and its load.

    PYTHONPATH=build/testmod python3 bench/fluent_bench.py            # 10^6 people
    PYTHONPATH=build/testmod python3 bench/fluent_bench.py --people 100000 --json
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

SYSTEMS = ("ombrix", "pandas", "networkx")
SEED = 20261215


def make_frames(people, companies, seed=SEED):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    p = pd.DataFrame({
        "id": np.arange(people, dtype=np.int64),
        "age": rng.integers(0, 100, people, dtype=np.int64),
        "city": pd.Series([f"city_{k}" for k in rng.integers(0, 500, people)], dtype=object),
    })
    c = pd.DataFrame({
        "id": np.arange(companies, dtype=np.int64) + 10_000_000,
        "name": pd.Series([f"co_{k}" for k in range(companies)], dtype=object),
        "size": rng.integers(1, 10_000, companies, dtype=np.int64),
    })
    w = pd.DataFrame({"person": p["id"], "company": c["id"].to_numpy()[rng.integers(0, companies, people)]})
    return p, c, w


def ombrix_system():
    import ombrix

    st = {}

    def load(p, c, w):
        g = ombrix.KnowledgeGraph()
        g.add_nodes(p, "Person", "id")
        g.add_nodes(c, "Company", "id", "name")
        g.add_connections(w, "WORKS_AT", "Person", "person", "Company", "company")
        st["g"] = g

    def run():
        df = st["g"].select("Person").where({"age": {">": 60}}).traverse("WORKS_AT", direction="outgoing").to_df()
        return df["id"].to_numpy()

    return load, run


def pandas_system():
    st = {}

    def load(p, c, w):
        st.update(p=p, c=c.rename(columns={"id": "company"}), w=w)

    def run():
        old = st["p"][st["p"]["age"] > 60][["id"]].rename(columns={"id": "person"})
        df = old.merge(st["w"], on="person").merge(st["c"], on="company")
        return df["company"].to_numpy()

    return load, run


def networkx_system():
    import networkx as nx
    import pandas as pd

    st = {}

    def load(p, c, w):
        g = nx.DiGraph()
        g.add_nodes_from((int(i), {"age": int(a), "city": ct, "kind": "Person"})
                         for i, a, ct in zip(p["id"], p["age"], p["city"]))
        g.add_nodes_from((int(i), {"name": n, "size": int(s), "kind": "Company"})
                         for i, n, s in zip(c["id"], c["name"], c["size"]))
        g.add_edges_from(zip(w["person"].tolist(), w["company"].tolist()))
        st["g"] = g

    def run():
        g = st["g"]
        rows = [(t, g.nodes[t]["name"], g.nodes[t]["size"])
                for n, d in g.nodes(data=True) if d["kind"] == "Person" and d["age"] > 60
                for t in g.successors(n)]
        df = pd.DataFrame(rows, columns=["id", "name", "size"])
        return df["id"].to_numpy()

    return load, run


def child(system, people, companies, repeat):
    import numpy as np

    p, c, w = make_frames(people, companies)
    load, run = {"ombrix": ombrix_system, "pandas": pandas_system, "networkx": networkx_system}[system]()
    t0 = time.perf_counter()
    load(p, c, w)
    load_s = time.perf_counter() - t0
    ids = run()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        ids = run()
        times.append(time.perf_counter() - t0)
    ids = np.sort(np.asarray(ids, dtype=np.int64))
    digest = int(ids.sum() % (1 << 61)), len(ids)
    print(json.dumps({"system": system, "load_s": load_s, "chain_s": statistics.median(times),
                      "rows": len(ids), "digest": digest}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--people", type=int, default=1_000_000)
    ap.add_argument("--companies", type=int, default=50_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--systems", default=",".join(SYSTEMS))
    ap.add_argument("--json", action="store_true", help="one JSON record per system instead of the table")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child, a.people, a.companies, a.repeat)
        return
    results = []
    for system in a.systems.split(","):
        out = subprocess.run([sys.executable, __file__, "--child", system, "--people", str(a.people),
                              "--companies", str(a.companies), "--repeat", str(a.repeat)],
                             capture_output=True, text=True, env=os.environ)
        if out.returncode != 0:
            print(f"{system}: failed\n{out.stderr}", file=sys.stderr)
            continue
        results.append(json.loads(out.stdout.strip().splitlines()[-1]))
    if a.json:
        for r in results:
            print(json.dumps(r))
        return
    base = next((r for r in results if r["system"] == "ombrix"), None)
    print(f"{a.people:,} people, {a.companies:,} companies, median of {a.repeat} after a warm-up, "
          f"{os.cpu_count()} cores")
    print("| system | load s | chain s | ratio (system / ombrix) | rows | agrees |")
    print("|---|---|---|---|---|---|")
    for r in results:
        ratio = r["chain_s"] / base["chain_s"] if base else float("nan")
        agrees = base is not None and r["digest"] == base["digest"]
        print(f"| {r['system']} | {r['load_s']:.2f} | {r['chain_s']:.3f} | {ratio:.2f} | {r['rows']:,} | "
              f"{'yes' if agrees else 'NO'} |")


if __name__ == "__main__":
    main()
