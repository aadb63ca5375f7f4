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
  kuzu, kuzu-1t   the same texts on an empty in-memory database, with the
                  peer's default thread count and with one thread
  numpy           the vectorised form, building the range included:
                  (np.arange(1, n + 1) * 2).sum() and so on (the floor)
  python          the same with a generator over range() (what a row at a
                  time costs in the interpreter)

Each system runs in a fresh child process. The table gives the best of
--repeat runs per workload, the ratio "system time / ombrix time" (above 1:
ombrix is faster) and whether the answer equals the closed form (floats to
a relative 1e-12). Not a test: the numbers depend on the machine and on its
load.

    python3 bench/expr_bench.py                       # n = 10^6
    python3 bench/expr_bench.py --n 10000000 --repeat 3 --systems ombrix,numpy
    python3 bench/expr_bench.py --profile --json
"""
import argparse
import gc
import json
import math
import os
import subprocess
import sys
import time

SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "numpy", "python")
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


def kuzu_system(threads):
    import kuzu

    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    if threads:
        conn.set_max_threads_for_exec(threads)

    def run(name, n):
        ((value,),) = conn.execute(CYPHER[name].format(n=n)).get_all()
        return value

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
    if name == "kuzu":
        return kuzu_system(0)
    if name == "kuzu-1t":
        return kuzu_system(1)
    if name == "numpy":
        return numpy_system()
    if name == "python":
        return python_system()
    raise SystemExit(f"unknown system {name!r}")


# ---------------------------------------------------------------- one child

def plain(v):
    # The peer hands out an integer sum as decimal.Decimal.
    if type(v).__name__ == "Decimal":
        return int(v) if v == v.to_integral_value() else float(v)
    return v.item() if hasattr(v, "item") else v


def run_worker(args):
    if args.module_dir and args.module_dir not in sys.path:
        sys.path.insert(0, args.module_dir)
    run, profile, origin = make_system(args.worker)
    out = {"system": args.worker, "origin": origin, "workloads": {}}
    for name in args.workloads.split(","):
        try:
            best, value = float("inf"), None
            for _ in range(args.repeat):
                gc.collect()
                t0 = time.perf_counter()
                value = run(name, args.n)
                best = min(best, time.perf_counter() - t0)
            entry = {"s": best, "value": plain(value)}
            if profile and args.profile:
                entry["profile"] = profile(name, args.n)
        except Exception as e:
            entry = {"error": f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"}
        out["workloads"][name] = entry
    print(json.dumps(out))
    return 0


# ---------------------------------------------------------------- the table

def run_child(system, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", system, "--n", str(args.n),
           "--repeat", str(args.repeat), "--workloads", args.workloads]
    if args.profile:
        cmd.append("--profile")
    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (args.module_dir, env.get("PYTHONPATH")) if p)
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return {"system": system, "error": tail}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt_ratio(x):
    # Two decimals, but small ratios keep two significant digits.
    return f"{x:.2f}" if x >= 0.1 else f"{x:.2g}"


def right(name, value, n):
    want = expected(name, n)
    if isinstance(want, int):
        return isinstance(value, int) and not isinstance(value, bool) and value == want
    return isinstance(value, (int, float)) and math.isclose(value, want, rel_tol=1e-12)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000, help="upper end of the range (default 10^6)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per workload, best one counts (default 5)")
    ap.add_argument("--systems", default=",".join(SYSTEMS),
                    help=f"comma-separated subset of {', '.join(SYSTEMS)}")
    ap.add_argument("--workloads", default=",".join(WORKLOADS),
                    help=f"comma-separated subset of {', '.join(WORKLOADS)}")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of every workload")
    ap.add_argument("--module-dir", default=os.environ.get("OMBRIX_MODULE_DIR"),
                    help="directory holding a built ombrix module (default: $OMBRIX_MODULE_DIR, "
                         "else the installed one)")
    ap.add_argument("--json", action="store_true", help="print the raw results as JSON lines too")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.n < 3 or args.repeat < 1:
        ap.error("--n must be at least 3, --repeat at least 1")
    unknown = [w for w in args.workloads.split(",") if w not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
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

    names = args.workloads.split(",")
    ok = [r for r in results if "error" not in r]
    ref = next((r for r in ok if r["system"] == "ombrix"), None)
    print(f"range(1, {args.n:,}); best of {args.repeat}; "
          "ratio = system time / ombrix time (above 1: ombrix is faster)")
    for r in results:
        if "error" in r:
            print(f"{r['system']}: failed: {r['error']}")
        elif r.get("origin"):
            print(f"ombrix module: {r['origin']}")
    head = f"{'workload':<11}" + "".join(f"{r['system'] + ' s':>12}{'ratio':>7}{'ok':>4}" for r in ok)
    print(head)
    print("-" * len(head))
    for name in names:
        mine = ref["workloads"][name] if ref else {}
        line = f"{name:<11}"
        for r in ok:
            w = r["workloads"][name]
            if "s" not in w:
                line += f"{'failed':>12}{'-':>7}{'-':>4}"
                continue
            ratio = fmt_ratio(w['s'] / mine['s']) if "s" in mine and mine["s"] > 0 else "-"
            line += f"{w['s']:>12.4f}{ratio:>7}{'yes' if right(name, w['value'], args.n) else 'NO':>4}"
        print(line)
    for r in ok:
        for name in names:
            w = r["workloads"][name]
            if "error" in w:
                print(f"{r['system']} {name}: {w['error']}")
            elif not right(name, w["value"], args.n):
                print(f"{r['system']} {name}: {w['value']!r}, expected {expected(name, args.n)!r}")
            for step in w.get("profile") or []:
                print(f"  PROFILE {name:<10}{step['clause']:<40}{step['rows_in']:>10,} -> {step['rows_out']:>10,}"
                      f"{step['elapsed_us'] / 1000:>10.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
