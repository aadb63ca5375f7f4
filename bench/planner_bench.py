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


def make_system(name, timeout_s):
    """(load, run, plan_seconds or None, origin) of one system."""
    if not name.startswith("ombrix"):
        load, run, _, origin = S.graph_db_system(name, timeout_s)
        return load, run, None, origin
    load, run, _, origin = S.ombrix_system(timeout_s, disable_optimizer=name == "ombrix-off")

    def plan_seconds(text, params, runs):
        # EXPLAIN parses, checks and optimises, and runs nothing; a new text
        # each run (trailing blanks) keeps the parse cache out of it.
        times = []
        for k in range(runs):
            t0 = time.perf_counter()
            run("EXPLAIN " + text + " " * (k + 1), params)
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    return load, run, plan_seconds, origin


def run_worker(args):
    nodes, connections, anchors = make_frames(args.persons, args.follows)
    load, run, plan_seconds, origin = make_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit_load(args.worker, load_s, counts, origin)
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
        entry["peak_mb"] = H.own_peak_mb()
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
    S.add_network_options(ap, QUERIES)
    args = H.parse(ap)
    S.check_network_options(ap, args, QUERIES, args.queries)
    if args.worker:
        return run_worker(args)
    records = S.run_systems(args, run_child, to_records, args.queries)
    print(f"{args.persons:,} persons, {args.follows} follows per person; median of {args.repeat} after "
          f"{args.warmup} warm-up; ratio = system time / ombrix time (above 1: ombrix is faster; the "
          "ombrix-off ratio is the optimiser's speed-up)")
    H.print_results(records)
    S.print_answers(records, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
