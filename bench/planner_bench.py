#!/usr/bin/env python3
"""Queries that the Cypher optimiser rewrites, on the social network of
bench/social_bench.py: ombrix with the optimiser on and off, beside an
embedded graph database peer (kuzu).

The graph is social_bench's generator (same seed): --persons Person nodes
(id, name, age), 2,000 City nodes, about 21 FOLLOWS per person (skewed
popularity) and one LIVES_IN per person; here every FOLLOWS connection also
carries since (a year from 1990 to 2025, fixed seed). Each query names the
rewrite it exercises:

  eq_pushdown     WHERE p.age = $age, moved into the node pattern
  range_pushdown  WHERE p.age >= $lo AND p.age < $hi, one range matcher
  rel_filter      WHERE r.since = 2001 on a FOLLOWS step, tested while walking
  rel_type        WHERE type(r) = 'LIVES_IN' AND p.age = 40 over any connection
  limit_hint      a LIMIT 20 without ORDER BY, the MATCH stops after 20 rows
                  (answers compared by their row count: any 20 rows are right)
  distinct_hint   RETURN DISTINCT b.id, deduplicated while matching
  anchored_end    (a)-[:FOLLOWS]->(b {id: $pid}), walked from the anchored end
  reach_distinct  count(DISTINCT b) over [:FOLLOWS*1..3] from one person,
                  walked without recording paths

The systems: "ombrix" (the default call), "ombrix-off" (the same call with
disable_optimizer=True), kuzu and kuzu-1t (COPY into an in-memory database,
default threads and one thread). Ratios are system time / ombrix time, so
the ombrix-off column is the optimiser's speed-up. For ombrix the note gives
the share of parse plus optimise in the query time: the median time of
EXPLAIN of the query (which parses, checks and optimises, and runs nothing),
its text made new on every run so that the parse cache never answers. Each
system runs in a child process of its own; loads are timed apart. Not a
test: the numbers depend on the machine and on its load.

    python3 bench/planner_bench.py                   # 10^5 persons, ~2.1 x 10^6 FOLLOWS
    python3 bench/planner_bench.py --quick           # 10^4 persons
    python3 bench/planner_bench.py --systems ombrix,ombrix-off --queries limit_hint,anchored_end
"""
import gc
import statistics
import sys
import time

import _harness as H
import social_bench as S

BENCH = "planner"
SYSTEMS = ("ombrix", "ombrix-off", "kuzu", "kuzu-1t")
SINCE_SEED = 20261217

# (ombrix text, peer text, params, fully ordered). Where the dialects agree
# the text is written once.
EQ = "MATCH (p:Person) WHERE p.age = $age RETURN p.id AS id"
RANGE = "MATCH (p:Person) WHERE p.age >= $lo AND p.age < $hi RETURN p.id AS id"
REL = "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE r.since = 2001 RETURN a.id AS a, b.id AS b"
REL_TYPE = "MATCH (p:Person)-[r]->(x) WHERE {} = 'LIVES_IN' AND p.age = 40 RETURN p.id AS p, x.id AS x"
LIMIT = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > 80 RETURN a.id AS a, b.id AS b LIMIT 20"
DISTINCT = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age = 30 RETURN DISTINCT b.id AS id"
ANCHORED = "MATCH (a:Person)-[:FOLLOWS]->(b:Person {id: $pid}) RETURN a.id AS id"
REACH = "MATCH (a:Person {id: $pid})-[:FOLLOWS*1..3]->(b:Person) RETURN count(DISTINCT b) AS n"

QUERIES = {
    "eq_pushdown": (EQ, EQ, {"age": 42}, False),
    "range_pushdown": (RANGE, RANGE, {"lo": 30, "hi": 32}, False),
    "rel_filter": (REL, REL, {}, False),
    "rel_type": (REL_TYPE.format("type(r)"), REL_TYPE.format("label(r)"), {}, False),
    "limit_hint": (LIMIT, LIMIT, {}, True),
    "distinct_hint": (DISTINCT, DISTINCT, {}, False),
    "anchored_end": (ANCHORED, ANCHORED, {}, False),
    "reach_distinct": (REACH, REACH, {}, True),
}
COUNTED = {"limit_hint"}  # compared by row count only


def make_frames(persons, follows):
    """social_bench's frames: Person, City, FOLLOWS (with since), LIVES_IN,
    and two persons for the anchored queries (a popular target, and a
    start with followers of followers)."""
    import numpy as np

    nodes, connections, targets = S.make_frames(persons, follows)
    nodes = {k: nodes[k] for k in ("Person", "City")}
    connections = {k: connections[k] for k in ("FOLLOWS", "LIVES_IN")}
    rng = np.random.default_rng(SINCE_SEED)
    f = connections["FOLLOWS"][2]
    f["since"] = rng.integers(1990, 2026, len(f), dtype=np.int64)
    return nodes, connections, {"pid": targets[len(targets) // 2]}


def ombrix_system(name, timeout_s):
    import ombrix

    state = {}
    off = name == "ombrix-off"

    def load_with_since(nodes, connections):
        import warnings

        g = ombrix.KnowledgeGraph()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for label, df in nodes.items():
                g.add_nodes(df, label, "id", "name")
            for rel, (a, b, df) in connections.items():
                cols = [c for c in df.columns if c not in ("src", "dst")]
                g.add_connections(df, rel, a, "src", b, "dst", columns=cols or None)
        state["g"] = g
        return tuple(g.shape)

    def run(text, params):
        r = state["g"].cypher(text, params=params, timeout_ms=int(timeout_s * 1000), disable_optimizer=off)
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]

    def plan_seconds(text, params, runs):
        # A new text each run (trailing blanks), so parsing is never cached.
        times = []
        for k in range(runs):
            t0 = time.perf_counter()
            state["g"].cypher("EXPLAIN " + text + " " * (k + 1), params=params, disable_optimizer=off)
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    return load_with_since, run, plan_seconds, ombrix.__file__


def peer_system(system, timeout_s):
    state = {}

    def load(nodes, connections):
        db, conn = H.open_graph_db(system)
        conn.set_query_timeout(int(timeout_s * 1000))
        for label in nodes:
            conn.execute(f"CREATE NODE TABLE {label}(id INT64, name STRING, "
                         f"{'age INT64, ' if label == 'Person' else ''}PRIMARY KEY(id))")
        for rel, (a, b, df) in connections.items():
            props = "".join(f", {c} INT64" for c in df.columns if c not in ("src", "dst"))
            conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b}{props})")
        for label, df in nodes.items():
            conn.execute(f"COPY {label} FROM df")
        for rel, (_, _, df) in connections.items():
            conn.execute(f"COPY {rel} FROM df")
        state["db"], state["conn"] = db, conn
        n = conn.execute("MATCH (a) RETURN count(*)").get_next()[0]
        m = conn.execute("MATCH ()-[r]->() RETURN count(*)").get_next()[0]
        return n, m

    def run(text, params):
        return state["conn"].execute(text, params).get_all()

    return load, run, None, None


def run_worker(args):
    nodes, connections, anchors = make_frames(args.persons, args.follows)
    if args.worker.startswith("ombrix"):
        load, run, plan_seconds, origin = ombrix_system(args.worker, args.timeout)
    else:
        load, run, plan_seconds, origin = peer_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit({"system": args.worker, "load_s": load_s, "counts": list(counts), "origin": origin})
    del nodes, connections
    gc.collect()
    for name in args.queries.split(","):
        H.emit({"start": name})
        own, peer, fixed, _ = QUERIES[name]
        text = own if args.worker.startswith("ombrix") else peer
        params = {k: v for k, v in {**anchors, **fixed}.items() if "$" + k in text}
        try:
            s, rows = H.measure(lambda: run(text, params), args)
            if name in COUNTED:
                rows = [[len(rows)]]
            entry = {"s": s, "rows": H.plain(rows)}
            if plan_seconds:
                entry["plan_s"] = plan_seconds(text, params, max(args.repeat, 5))
        except Exception as e:  # a failing query is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = S.peak_mb()
        H.emit({"query": name, **entry})
    return 0


def run_child(system, args):
    # Only ombrix runs under the cap: the peer reserves a large address range up front.
    return H.run_named_children(__file__, args, system, args.queries.split(","), "--queries",
                                mem_limit_gb=args.mem_limit_gb if system.startswith("ombrix") else 0)


def to_records(results, names):
    records = S.to_records(results, names, BENCH, lambda name: QUERIES[name][3])
    # The plan share goes into the note of each ombrix record.
    plans = {(r["system"], name): q.get("plan_s") for r in results for name, q in r["queries"].items()}
    for rec in records:
        name = rec["workload"].split(" ", 1)[1]
        plan = plans.get((rec["system"], name))
        if plan is not None and rec.get("s"):
            rec["note"] = f"parse + optimise {plan * 1000:.2f} ms, {100 * plan / rec['s']:.1f}% of the query"
    return records


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--persons", type=int, help="Person nodes (default 10^5 times --scale)")
    ap.add_argument("--follows", type=int, default=21,
                    help="FOLLOWS connections per person on average (default 21)")
    ap.add_argument("--queries", default=",".join(QUERIES),
                    help=f"comma-separated subset of {', '.join(QUERIES)}")
    ap.add_argument("--show-answers", action="store_true", help="print every system's answers")
    ap.add_argument("--timeout", type=float, default=300,
                    help="seconds one query may take in either database (default 300)")
    ap.add_argument("--mem-limit-gb", type=float, default=8,
                    help="address-space cap of the ombrix children in GiB, 0 for none (default 8)")
    args = H.parse(ap)
    args.persons = H.scaled(args, args.persons, 100_000, minimum=100)
    if args.persons < 100 or not 1 <= args.follows < args.persons // 4:
        ap.error("--persons must be at least 100, --follows between 1 and a quarter of --persons")
    unknown = [q for q in args.queries.split(",") if q not in QUERIES]
    if unknown:
        ap.error(f"unknown queries: {', '.join(unknown)}")
    if args.worker:
        return run_worker(args)

    results = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(run_child(system, args))
    records = to_records(results, args.queries.split(","))
    H.publish(args, records)
    print(f"{args.persons:,} persons, {args.follows} follows per person; median of {args.repeat} after "
          f"{args.warmup} warm-up; ratio = system time / ombrix time (above 1: ombrix is faster; the "
          "ombrix-off ratio is the optimiser's speed-up)")
    H.print_results(records)
    if args.show_answers:
        for r in records:
            if "rows" in r:
                print(f"{r['system']} {r['workload']}: {r['rows']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
