#!/usr/bin/env python3
"""Node scans, grouped counts and graph algorithms on one large graph:
ombrix against an embedded graph database peer (kuzu) for the Cypher
workloads and python-igraph for the algorithm workloads, every system on
--threads worker threads (default 4).

The graph (fixed seed): --nodes Person nodes (default 10^6) with ids
0 .. n-1 in a shuffled order, a float score (a few scores shared by two
nodes, so that ties reach the top ten) and an integer age 0 .. 99; --edges
KNOWS connections (default 10^7), no loops and no pair twice, whose sources
are skewed (source rank r drawn with density ~ 1 / sqrt(r)), so that the
out-degrees have a long head, the targets uniform.

Workloads (peer: which system it is compared with):

  topk_score        kuzu    MATCH (n:Person) RETURN n.id AS id, n.score AS s ORDER BY s DESC LIMIT 10
  topk_score_expr   kuzu    the same ordered by the alias of n.score * 2 + 1
  out_degree_top    kuzu    MATCH (a)-[:KNOWS]->(b) RETURN a.id, count(*) AS c ORDER BY c DESC LIMIT 10
  out_degree_top_node kuzu  the same grouped by a (the peer groups by a too, returns a.id)
  age_range_count   kuzu    MATCH (n:Person) WHERE n.age >= 30 AND n.age < 40 RETURN count(*)
  topk_where        kuzu    the ten highest scores among ages 30 .. 39
  degree_centrality igraph  connections per node both ways as a dict {id: degree}
                            (ombrix: degree_centrality(normalized=False, as_dict=True);
                            igraph: dict(zip(ids, degree(mode="all"))), its vertex i
                            the node at position i and `ids` the list of their ids)
  degree_top10      igraph  the ten highest degrees (ombrix: top_k=10; igraph: the whole
                            list, then its head)
  components        igraph  weakly connected components as lists of ids (ombrix:
                            connected_components(); igraph: connected_components(mode="weak")
                            turned into lists of ids through that list)
  reach3_1000       igraph  per start of 10^3 (fixed seed): the distinct nodes reached in
                            1 .. 3 steps along the direction (ombrix: UNWIND $ids AS i
                            MATCH (a:Person {id: i})-[:KNOWS*1..3]->(b) RETURN i,
                            count(DISTINCT b); igraph: neighborhood_size(order=3,
                            mode="out", mindist=1), plus 1 where a start lies on a
                            cycle of at most 3 steps, found outside the timed run)

ombrix runs in a child pinned to --threads CPUs before the module loads (its
worker pool sizes itself to the CPUs it may use); kuzu in one pinned alike,
with set_max_threads_for_exec(--threads); igraph's calls use one thread.
Answers agree when they equal ombrix's: counts and dicts exactly, a top ten
by its sort column in order and the rows above the cut-off as sets (rows
tied at the cut may differ), components as a family of sets. The table
gives the median of --repeat runs after --warmup and the ratio peer time /
ombrix time (above 1: ombrix is faster). Not a test: the numbers depend on
the machine and on its load.

    python3 bench/large_graph_bench.py                      # 10^6 nodes, 10^7 connections
    python3 bench/large_graph_bench.py --quick              # 10^5 / 10^6
    python3 bench/large_graph_bench.py --systems ombrix,kuzu --workloads topk_score,out_degree_top
"""
import gc
import hashlib
import json
import os
import sys

import _harness as H

BENCH = "large"
SYSTEMS = ("ombrix", "kuzu", "igraph")
SEED = 20261228
STARTS = 1000

RANGE = "n.age >= 30 AND n.age < 40"
# name: (ombrix text, kuzu text or None for the same, kind, sort column);
# kind: "top" (ordered on the sort column, ties at the cut open) or "set".
CYPHER = {
    "topk_score": ("MATCH (n:Person) RETURN n.id AS id, n.score AS s ORDER BY s DESC LIMIT 10", None, "top", 1),
    "topk_score_expr": ("MATCH (n:Person) RETURN n.id AS id, n.score * 2 + 1 AS s ORDER BY s DESC LIMIT 10", None,
                        "top", 1),
    "out_degree_top": ("MATCH (a)-[:KNOWS]->(b) RETURN a.id AS id, count(*) AS c ORDER BY c DESC LIMIT 10",
                       "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.id AS id, count(*) AS c "
                       "ORDER BY c DESC LIMIT 10", "top", 1),
    "out_degree_top_node": ("MATCH (a)-[:KNOWS]->(b) WITH a, count(*) AS c RETURN a.id AS id, c "
                            "ORDER BY c DESC LIMIT 10",
                            "MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a, count(*) AS c RETURN a.id AS id, c "
                            "ORDER BY c DESC LIMIT 10", "top", 1),
    "age_range_count": (f"MATCH (n:Person) WHERE {RANGE} RETURN count(*) AS c", None, "set", None),
    "topk_where": (f"MATCH (n:Person) WHERE {RANGE} RETURN n.id AS id, n.score AS s ORDER BY s DESC LIMIT 10",
                   None, "top", 1),
}
REACH = ("UNWIND $ids AS i MATCH (a:Person {id: i})-[:KNOWS*1..3]->(b) RETURN i, count(DISTINCT b) AS n")
ALGORITHMS = ("degree_centrality", "degree_top10", "components", "reach3_1000")
WORKLOADS = (*CYPHER, *ALGORITHMS)
PEER = {**{w: "kuzu" for w in CYPHER}, **{w: "igraph" for w in ALGORITHMS}}


# ---------------------------------------------------------------- the graph

def make_graph(n, m):
    """(ids, score, age, src, dst): the node columns in node order and the
    connections as ids."""
    import numpy as np

    rng = np.random.default_rng(SEED)
    ids = rng.permutation(n).astype(np.int64)
    score = np.round(rng.random(n) * 1e6, 3)
    # A few exact ties among the highest scores.
    top = np.argsort(-score)[:40]
    score[top[1::2]] = score[top[0::2]]
    age = rng.integers(0, 100, n).astype(np.int64)
    src = np.empty(0, np.int64)
    dst = np.empty(0, np.int64)
    while len(src) < m:
        k = int((m - len(src)) * 1.05) + 64
        s = np.minimum((rng.random(k) ** 2 * n).astype(np.int64), n - 1)
        t = rng.integers(0, n, k)
        src, dst = np.concatenate([src, s]), np.concatenate([dst, t])
        keep = src != dst
        src, dst = src[keep], dst[keep]
        _, first = np.unique(src * n + dst, return_index=True)
        first.sort()
        src, dst = src[first], dst[first]
    # Node positions to ids: the skewed ranks land on shuffled ids.
    return ids, score, age, ids[src[:m]], ids[dst[:m]]


def reach_starts(ids, n):
    import numpy as np

    rng = np.random.default_rng(SEED + 1)
    return [int(x) for x in ids[rng.choice(n, min(STARTS, n), replace=False)]]


def digest(obj):
    return hashlib.sha1(json.dumps(obj).encode()).hexdigest()[:16]


def reach_summary(rows):
    """[starts with a reach, total reach, digest of the sorted (start, reach) pairs]."""
    rows = sorted([int(i), int(c)] for i, c in rows if c > 0)
    return [len(rows), sum(c for _, c in rows), digest(rows)]


def family(components):
    fam = sorted(sorted(c) for c in components)
    return [len(fam), max((len(c) for c in fam), default=0), digest(fam)]


# ---------------------------------------------------------------- the systems

def ombrix_system(args, ids, score, age, src, dst):
    import pandas as pd

    import ombrix

    def load():
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": ids, "score": score, "age": age}), "Person", "id")
        g.add_connections(pd.DataFrame({"src": src, "dst": dst}), "KNOWS", "Person", "src", "Person", "dst")
        return g

    load_s, g = H.clock(load)
    timeout_ms = int(args.timeout * 1000)

    def cypher(text, params=None):
        r = g.cypher(text, params=params or {}, timeout_ms=timeout_ms)
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]

    def run(name, inp):
        if name in CYPHER:
            return cypher(CYPHER[name][0])
        if name == "degree_centrality":
            return g.degree_centrality(normalized=False, as_dict=True)
        if name == "degree_top10":
            return g.degree_centrality(normalized=False, top_k=10, as_dict=True)
        if name == "components":
            return g.connected_components()
        if name == "reach3_1000":
            return cypher(REACH, {"ids": inp})
        raise ValueError(name)

    def profile(name, inp):
        text = CYPHER[name][0] if name in CYPHER else REACH if name == "reach3_1000" else None
        if text is None:
            return None
        return g.cypher("PROFILE " + text, params={"ids": inp} if inp else {}, timeout_ms=timeout_ms).profile

    def answer(name, out):
        if name == "degree_centrality":
            return [len(out), digest(sorted((int(k), int(v)) for k, v in out.items()))]
        if name == "degree_top10":
            return sorted(int(v) for v in out.values())
        if name == "components":
            return family([[int(n["id"]) if isinstance(n, dict) else int(n) for n in c] for c in out])
        if name == "reach3_1000":
            return reach_summary(out)
        return out

    return load_s, run, answer, profile, ombrix.__file__, g


def kuzu_system(args, ids, score, age, src, dst):
    import pandas as pd

    db, conn = H.open_graph_db("kuzu")
    conn.set_max_threads_for_exec(args.threads)
    conn.set_query_timeout(int(args.timeout * 1000))

    def load():
        conn.execute("CREATE NODE TABLE Person(id INT64, score DOUBLE, age INT64, PRIMARY KEY(id))")
        conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
        df = pd.DataFrame({"id": ids, "score": score, "age": age})  # noqa: F841 (read by COPY)
        conn.execute("COPY Person FROM df")
        df = pd.DataFrame({"src": src, "dst": dst})  # noqa: F841
        conn.execute("COPY KNOWS FROM df")

    load_s, _ = H.clock(load)

    def run(name, inp):
        text, peer_text, _, _ = CYPHER[name]
        return conn.execute(peer_text or text).get_all()

    return load_s, run, lambda name, out: out, None, None, (db, conn)


def igraph_system(args, ids, score, age, src, dst):
    import numpy as np

    import igraph as ig

    # Vertex i is the node at position i of the frame; the answers name
    # nodes by id, as ombrix's do, through the list of ids a user keeps
    # beside the graph.
    id_list = ids.tolist()
    position = np.empty(len(ids), np.int64)
    position[ids] = np.arange(len(ids))

    def load():
        return ig.Graph(n=len(ids), edges=np.column_stack([position[src], position[dst]]), directed=True)

    load_s, g = H.clock(load)

    def run(name, inp):
        if name == "degree_centrality":
            return dict(zip(id_list, g.degree(mode="all")))
        if name == "degree_top10":
            return sorted(g.degree(mode="all"), reverse=True)[:10]
        if name == "components":
            return [[id_list[v] for v in c] for c in g.connected_components(mode="weak")]
        if name == "reach3_1000":
            return list(zip(inp, g.neighborhood_size(position[inp].tolist(), order=3, mode="out", mindist=1)))
        raise ValueError(name)

    def on_short_cycle(i):
        """Whether a walk of 1 .. 3 steps leads from the node of id i back to it."""
        v = int(position[i])
        near = set(g.neighborhood(v, order=2, mode="out"))
        return any(u in near for u in g.predecessors(v))

    def answer(name, out):
        if name == "degree_centrality":
            return [len(out), digest(sorted(out.items()))]
        if name == "degree_top10":
            return sorted(out)
        if name == "components":
            return family(out)
        if name == "reach3_1000":
            return reach_summary([i, c + on_short_cycle(i)] for i, c in out)
        return out

    return load_s, run, answer, None, None, g


MAKERS = {"ombrix": ombrix_system, "kuzu": kuzu_system, "igraph": igraph_system}


def supports(system, name):
    return system == "ombrix" or PEER[name] == system


# ---------------------------------------------------------------- one child

def run_worker(args):
    # Pinned before any engine loads: the worker pools size themselves to
    # the CPUs they may use.
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, set(cpus[:args.threads]))
    ids, score, age, src, dst = make_graph(args.nodes, args.edges)
    starts = reach_starts(ids, args.nodes)
    gc.collect()
    load_s, run, answer, profile, origin, keep = MAKERS[args.worker](args, ids, score, age, src, dst)
    H.emit_load(args.worker, load_s, [len(ids), len(src)], origin)
    del ids, score, age, src, dst
    gc.collect()
    for name in args.workloads.split(","):
        inp = starts if name == "reach3_1000" else None
        H.emit_measured(name, lambda: run(name, inp), args, lambda out: answer(name, out),
                        (lambda: profile(name, inp)) if args.profile and profile else None)
    del keep
    return 0


# ---------------------------------------------------------------- the table

def agree(name, mine, theirs):
    if name not in CYPHER or CYPHER[name][2] == "set":
        return mine == theirs
    return H.top_rows_agree(mine, theirs, CYPHER[name][3])


def to_records(results, names):
    return H.named_records(BENCH, results, names, agree, supports, keep_rows=True)


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=5)
    ap.add_argument("--nodes", type=int, help="Person nodes (default 10^6 times --scale)")
    ap.add_argument("--edges", type=int, help="KNOWS connections (default 10^7 times --scale)")
    ap.add_argument("--threads", type=int, default=4, help="CPUs each system's child may use (default 4)")
    H.add_answer_options(ap, WORKLOADS)
    ap.add_argument("--timeout", type=float, default=600, help="seconds per query (default 600)")
    ap.add_argument("--profile", action="store_true", help="keep ombrix's PROFILE of every Cypher workload")
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 1_000_000, minimum=100)
    args.edges = H.scaled(args, args.edges, 10_000_000, minimum=100)
    unknown = [w for w in args.workloads.split(",") if w not in WORKLOADS]
    if unknown or args.threads < 1 or args.edges > args.nodes * (args.nodes - 1) // 4:
        ap.error(f"unknown workloads {unknown}, or --threads below 1, or --edges above a quarter of the pairs")
    if args.worker:
        return run_worker(args)
    names = args.workloads.split(",")
    results = []
    for system in args.systems:
        mine = [w for w in names if supports(system, w)]
        if not mine:
            continue
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(H.run_named_children(__file__, args, system, mine, "--workloads",
                                            mem_limit_gb=args.mem_limit_gb if system == "ombrix" else 0))
    records = to_records(results, names)
    H.publish(args, records)
    print(f"{args.nodes:,} nodes, {args.edges:,} connections, {args.threads} threads per system; median of "
          f"{args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time (above 1: ombrix is faster)")
    H.print_results(records)
    for r in records:
        if args.profile and r.get("profile"):
            print(f"--- {r['workload']} ({r['system']})\n{r['profile']}")
        if args.show_answers and "rows" in r:
            print(f"{r['system']} {r['workload']}: {r['rows']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
