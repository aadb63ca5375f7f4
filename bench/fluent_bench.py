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

    python3 bench/fluent_bench.py --module-dir build/testmod          # 10^6 people
    python3 bench/fluent_bench.py --module-dir build/testmod --quick --json
"""
import sys

import _harness as H

BENCH = "fluent"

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


def run_worker(args):
    import numpy as np

    p, c, w = make_frames(args.people, args.companies)
    load, run = {"ombrix": ombrix_system, "pandas": pandas_system, "networkx": networkx_system}[args.worker]()
    load_s, _ = H.clock(load, p, c, w)
    out = {"load_s": load_s}
    try:
        out["s"], ids = H.measure(run, args)
        ids = np.sort(np.asarray(ids, dtype=np.int64))
        out["rows"] = len(ids)
        out["digest"] = int(ids.sum() % (1 << 61))
    except Exception as e:
        out["error"] = H.error_text(e)
    H.emit(out)
    return 0


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--people", type=int, help="Person rows (default 10^6 times --scale)")
    ap.add_argument("--companies", type=int, help="Company rows (default 5*10^4 times --scale)")
    args = H.parse(ap)
    args.people = H.scaled(args, args.people, 1_000_000, minimum=10)
    args.companies = H.scaled(args, args.companies, 50_000, minimum=1)
    if args.worker:
        return run_worker(args)
    results = {}
    records = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        child = H.run_worker_child(__file__, args, system)
        got = child.lines()
        if child.failure() or not got:
            why = child.failure() or "no result"
            records += [H.record(BENCH, wl, system, error=why, peak_mb=child.peak_mb)
                        for wl in ("fluent load", "fluent chain")]
            continue
        r = results[system] = got[-1]
        records.append(H.record(BENCH, "fluent load", system, s=None if system == "pandas" else r["load_s"],
                                peak_mb=child.peak_mb,
                                note="no load: the frames themselves" if system == "pandas" else "one run"))
        records.append(H.record(BENCH, "fluent chain", system, s=r.get("s"), peak_mb=child.peak_mb,
                                error=r.get("error"), rows=r.get("rows"), digest=r.get("digest")))
    base = results.get("ombrix")
    for rec in records:
        if rec["workload"] == "fluent chain" and base and rec.get("digest") is not None:
            rec["agree"] = (rec["digest"], rec["rows"]) == (base.get("digest"), base.get("rows"))
    H.publish(args, records)
    print(f"{args.people:,} people, {args.companies:,} companies; median of {args.repeat} after "
          f"{args.warmup} warm-up")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); agree = the same multiset of "
          "company ids")
    H.print_results(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
