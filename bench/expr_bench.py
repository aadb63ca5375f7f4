#!/usr/bin/env python3
"""Expression evaluation and aggregation over an unwound list: ombrix
against an embedded graph database peer (kuzu), NumPy and plain Python.

No graph: every workload unwinds range(1, --n) (both ends included) and
folds one expression over it, so the time is the engine's per-row cost of
UNWIND, arithmetic and an aggregate, nothing else:

  sum2       UNWIND range(1, n) AS x RETURN sum(x * 2)
  count_mod  UNWIND range(1, n) AS x WITH x WHERE x % 3 = 0 RETURN count(*)
  avg_float  UNWIND range(1, n) AS x RETURN avg(x * 0.5 + 1.0)

  ombrix          cypher() on an empty graph
  kuzu, kuzu-1t,  the same texts on an empty in-memory database, with the
  ladybug,        peer's default thread count and with one thread
  ladybug-1t
  numpy           the vectorised form, building the range included:
                  (np.arange(1, n + 1) * 2).sum() and so on (the floor)
  python          the same with a generator over range() (what a row at a
                  time costs in the interpreter)

Each system runs in a fresh child process. The table gives the median of
--repeat runs per workload after --warmup untimed ones, the ratio "system
time / ombrix time" (above 1: ombrix is faster) and whether the answer
equals the closed form (floats to a relative 1e-12). Not a test: the numbers depend on the machine and on its
load.

    python3 bench/expr_bench.py                       # n = 10^6
    python3 bench/expr_bench.py --n 10000000 --repeat 3 --systems ombrix,numpy
    python3 bench/expr_bench.py --profile --json
"""
import math
import sys

import _harness as H

BENCH = "expr"
SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "ladybug", "ladybug-1t", "numpy", "python")
WORKLOADS = ("sum2", "count_mod", "avg_float")

CYPHER = {
    "sum2": "UNWIND range(1, {n}) AS x RETURN sum(x * 2)",
    "count_mod": "UNWIND range(1, {n}) AS x WITH x WHERE x % 3 = 0 RETURN count(*)",
    "avg_float": "UNWIND range(1, {n}) AS x RETURN avg(x * 0.5 + 1.0)",
}


def expected(name, n):
    if name == "sum2":
        return n * (n + 1)
    if name == "count_mod":
        return n // 3
    return (n + 1) * 0.25 + 1.0  # mean of x / 2 + 1 over 1..n


# ---------------------------------------------------------------- the systems
# Each is (run(name, n) -> the single answer, profile(name, n) or None).

def ombrix_system():
    import ombrix

    g = ombrix.KnowledgeGraph()

    def run(name, n):
        r = g.cypher(CYPHER[name].format(n=n), timeout_ms=0)
        (row,) = r["rows"]
        (value,) = row.values()
        return value

    def profile(name, n):
        return g.cypher("PROFILE " + CYPHER[name].format(n=n), timeout_ms=0).profile

    return run, profile, ombrix.__file__


def graph_db_system(system):
    db, conn = H.open_graph_db(system)

    def run(name, n):
        ((value,),) = conn.execute(CYPHER[name].format(n=n)).get_all()
        return value

    run.keep = db  # the database must outlive the connection
    return run, None, None


def numpy_system():
    import numpy as np

    def run(name, n):
        x = np.arange(1, n + 1, dtype=np.int64)
        if name == "sum2":
            return int((x * 2).sum())
        if name == "count_mod":
            return int(np.count_nonzero(x % 3 == 0))
        return float((x * 0.5 + 1.0).mean())

    return run, None, None


def python_system():
    def run(name, n):
        if name == "sum2":
            return sum(x * 2 for x in range(1, n + 1))
        if name == "count_mod":
            return sum(1 for x in range(1, n + 1) if x % 3 == 0)
        return math.fsum(x * 0.5 + 1.0 for x in range(1, n + 1)) / n

    return run, None, None


def make_system(name):
    if name == "ombrix":
        return ombrix_system()
    if name == "numpy":
        return numpy_system()
    if name == "python":
        return python_system()
    return graph_db_system(name)


# ---------------------------------------------------------------- one child

def run_worker(args):
    run, profile, origin = make_system(args.worker)
    out = {"origin": origin, "workloads": {}}
    for name in args.workloads.split(","):
        try:
            s, value = H.measure(lambda: run(name, args.n), args)
            entry = {"s": s, "value": H.plain(value)}
            if profile and args.profile:
                entry["profile"] = profile(name, args.n)
        except Exception as e:
            entry = {"error": H.error_text(e)}
        out["workloads"][name] = entry
    H.emit(out)
    return 0


# ---------------------------------------------------------------- the table

def right(name, value, n):
    want = expected(name, n)
    if isinstance(want, int):
        return isinstance(value, int) and not isinstance(value, bool) and value == want
    return isinstance(value, (int, float)) and math.isclose(value, want, rel_tol=1e-12)


def system_records(system, args):
    names = args.workloads.split(",")
    child = H.run_worker_child(__file__, args, system)
    got = child.lines()
    if child.failure() or not got:
        why = child.failure() or "no result"
        return [H.record(BENCH, f"expr {w}", system, error=why) for w in names]
    out = []
    for w in names:
        e = got[-1]["workloads"][w]
        ok = right(w, e["value"], args.n) if "value" in e else None
        note = None if ok in (True, None) else f"{e['value']!r}, expected {expected(w, args.n)!r}"
        out.append(H.record(BENCH, f"expr {w}", system, s=e.get("s"), agree=ok, peak_mb=child.peak_mb,
                            error=e.get("error"), note=note, origin=got[-1]["origin"],
                            profile=e.get("profile")))
    return out


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=5)
    ap.add_argument("--n", type=int, help="upper end of the range (default 10^6 times --scale)")
    ap.add_argument("--workloads", default=",".join(WORKLOADS),
                    help=f"comma-separated subset of {', '.join(WORKLOADS)}")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of every workload")
    args = H.parse(ap)
    args.n = H.scaled(args, args.n, 1_000_000, minimum=3)
    if args.n < 3:
        ap.error("--n must be at least 3")
    unknown = [w for w in args.workloads.split(",") if w not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
    if args.worker:
        return run_worker(args)

    records = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        records += system_records(system, args)
    records.sort(key=lambda r: WORKLOADS.index(r["workload"].split()[-1]))  # stable: systems keep their order
    H.publish(args, records)
    print(f"range(1, {args.n:,}); median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = system time / ombrix time (above 1: ombrix is faster); agree = the closed form")
    H.print_results(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
