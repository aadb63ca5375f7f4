#!/usr/bin/env python3
"""Code-entity lookups: find and toc over a code graph, ombrix against the same
searches over Python lists of the entity dicts.

The graph follows the code-tree conventions: --entities Function nodes
(default 10^5) spread over files of 100 entities each (File nodes with the
path as id, DEFINES from each file to its entities, "module::name" ids,
name, file_path, line_number, end_line, signature). Names are two random
words and a number; 0.5 % of them carry the marker "Zq" somewhere. Each
system runs in a child process of its own (its entities built there), whose
peak resident memory is reported.

  find selective    g.find("zQ", match_type="contains"): case-insensitive,
                    about 0.5 % of the entities match
  find unselective  g.find("_", match_type="contains"): every entity matches
                    (no target: each match builds a new dict, and no index
                    is used)
  toc               g.toc(path) for --files-asked files
  python            the same over a list of the entity dicts: lower-cased
                    containment of the name; for toc the entities of the file,
                    sorted by line, and a per-type summary

Answers are compared (the sorted ids of the matches; the toc dicts).
Not a test: the numbers depend on the machine and on its load.

    python3 bench/lookup_bench.py              # 10^5 entities
    python3 bench/lookup_bench.py --quick      # 10^4 entities
"""
import sys

import _harness as H

BENCH = "lookup"
SYSTEMS = ("ombrix", "python")
SEED = 20261216
PER_FILE = 100
WORDS = ["load", "save", "parse", "graph", "node", "edge", "type", "walk", "index", "query", "plan", "cache",
         "read", "write", "merge", "split", "count", "scan", "sort", "hash"]


def make_entities(n, seed=SEED):
    import numpy as np

    rng = np.random.default_rng(seed)
    marked = set(rng.choice(n, size=max(1, n // 200), replace=False).tolist())
    out = []
    for i in range(n):
        f = i // PER_FILE
        a, b = WORDS[int(rng.integers(len(WORDS)))], WORDS[int(rng.integers(len(WORDS)))]
        name = f"{a}_{'Zq' if i in marked else ''}{b}_{i}"
        line = (i % PER_FILE) * 10 + 1
        out.append({"id": f"pkg::m{f}::{name}", "name": name, "file_path": f"pkg/m{f}.py",
                    "line_number": line, "end_line": line + int(rng.integers(1, 9)),
                    "signature": f"def {name}(x)"})
    # Definition order within a file is not line order.
    order = rng.permutation(n)
    return [out[i] for i in order]


def build_graph(entities):
    import pandas as pd

    import ombrix

    g = ombrix.KnowledgeGraph()
    files = sorted({e["file_path"] for e in entities})
    g.add_nodes(pd.DataFrame({"id": files, "name": files}), "File", "id", "name")
    df = pd.DataFrame(entities)
    g.add_nodes(df, "Function", "id", "name")
    g.add_connections(pd.DataFrame({"s": df.file_path, "t": df.id}), "DEFINES", "File", "s", "Function", "t")
    return g


def python_find(entities, query):
    q = query.lower()
    return [dict(e, type="Function") for e in entities if q in e["name"].lower()]


def python_toc(entities, path):
    mine = sorted((e for e in entities if e["file_path"] == path), key=lambda e: e["line_number"])
    summary = {}
    for e in mine:
        summary["Function"] = summary.get("Function", 0) + 1
    return {"file": path,
            "entities": [{"type": "Function", "name": e["name"], "qualified_name": e["id"],
                          "line_number": e["line_number"], "end_line": e["end_line"],
                          "signature": e["signature"]} for e in mine],
            "summary": dict(sorted(summary.items()))}


def digest(value):
    """A short fingerprint of an answer, so that a child's answers compare
    in the parent without printing them whole."""
    import hashlib
    import json

    return hashlib.sha1(json.dumps(value, sort_keys=True, default=str).encode()).hexdigest()


def worker(args, n):
    """One system's three workloads: {workload: [seconds, matches or None,
    fingerprint]}, in a child of its own (its entities built there)."""
    entities = make_entities(n)
    paths = [f"pkg/m{f}.py" for f in range(0, n // PER_FILE, max(1, (n // PER_FILE) // args.files_asked))]
    paths = paths[:args.files_asked]
    if args.worker == "ombrix":
        g = build_graph(entities)
        find = lambda query: g.find(query, match_type="contains")  # noqa: E731
        toc = lambda: [g.toc(p) for p in paths]  # noqa: E731
    else:
        find = lambda query: python_find(entities, query)  # noqa: E731
        toc = lambda: [python_toc(entities, p) for p in paths]  # noqa: E731
    out = {}
    for workload, query in (("find selective", "zQ"), ("find unselective", "_")):
        s, got = H.measure(lambda: find(query), args)
        out[workload] = [s, len(got), digest(sorted(d["id"] for d in got))]
    s, got = H.measure(toc, args)
    out["toc"] = [s, len(paths), digest(got)]
    return out


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=5)
    ap.add_argument("--entities", type=int, help="code entities (default 10^5 x --scale)")
    ap.add_argument("--files-asked", type=int, default=50, help="files whose toc is read (default 50)")
    args = H.parse(ap)
    n = H.scaled(args, args.entities, 100_000, minimum=PER_FILE)
    if args.worker:
        origin = None
        if args.worker == "ombrix":
            import ombrix
            origin = ombrix.__file__
        H.emit({"workloads": worker(args, n), "peak_mb": H.own_peak_mb(), "origin": origin})
        return 0

    got = {}
    for system, child in H.run_system_children(__file__, args, args.systems).items():
        got[system] = H.worker_result(child) + (child,)
    records = []
    ok = True
    for workload in ("find selective", "find unselective", "toc"):
        answers = {system: r["workloads"][workload] for system, (r, why, _) in got.items() if not why}
        # With both systems run, both rows say whether the answers are equal.
        agree = (answers["ombrix"][2] == answers["python"][2]) if len(answers) == 2 else None
        ok &= agree is not False
        for system, (r, why, child) in got.items():
            if why:
                records.append(H.record(BENCH, workload, system, error=why, peak_mb=child.peak_mb))
                continue
            s, count, _ = answers[system]
            note = (f"{count:,} of {n:,} entities match" if workload != "toc"
                    else f"{count} files of {PER_FILE} entities")
            records.append(H.record(BENCH, workload, system, s=s, agree=agree, note=note,
                                    peak_mb=r["peak_mb"], origin=r.get("origin")))

    H.publish(args, records)
    print(f"{n:,} code entities; median of {args.repeat} after {args.warmup} warm-up; "
          "ratio = python time / ombrix time (above 1: ombrix is faster); "
          "MB = peak of the system's own process (all three workloads)")
    H.print_results(records)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
