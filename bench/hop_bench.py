#!/usr/bin/env python3
"""One- to three-hop expansions in Cypher from a fixed set of start persons:
ombrix against an embedded graph database peer (kuzu) and networkx.

The graph is the FOLLOWS network of bench/social_bench.py (its generator,
same seed): --persons Person nodes (id, name, age) and about 21 FOLLOWS per
person, targets drawn by a skewed popularity, no loops, no repeated pair.
Only Person and FOLLOWS are loaded. --starts persons (default 100, drawn
with a fixed seed, distinct) go in as the parameter list $ids, unwound
first for ombrix (UNWIND $ids AS s MATCH (a:Person {id: s})...) and as
WHERE a.id IN $ids for the peer, the form each anchors on:

  hop1      rows of (a {id: s})-[:FOLLOWS]->(b), counted
  hop2      rows of (a {id: s})-[:FOLLOWS]->()-[:FOLLOWS]->(c), counted
  hop1to3   per start, the distinct persons b of (a {id: s})-[:FOLLOWS*1..3]->(b)
            (count(DISTINCT b) grouped by the start, ordered by its id)
  top_reached  the 10 persons reached in one to three hops from the most
            starts (count(DISTINCT a) DESC, ties by id)
  hop1to3_by_value  hop1to3 keyed by the unwound value (RETURN s AS id) in
            ombrix, the peer's text as in hop1to3
  hop1to4   per start, the distinct persons within four hops (most of the
            network: the starts' walks overlap)

Distinct ends do not depend on whether a system's variable-length paths may
repeat a connection (the shortest walk to a node never does), so every
system gives the same answers; a start counts itself when it lies on a
cycle of two or three connections.

The systems: ombrix (add_nodes / add_connections, then cypher()); kuzu and
kuzu-1t (COPY into an in-memory database, the same texts, default threads
and one thread); networkx (a DiGraph of the FOLLOWS pairs: successors for
the fixed hops, single_source_shortest_path_length with cutoff 3 for the
reachable sets). Each system runs in a child process of its own; loads are
timed apart; the table gives the median of --repeat runs per workload
after --warmup, the ratio peer time / ombrix time (above 1: ombrix is
faster) and whether the answers agree with ombrix's. Not a test: the
numbers depend on the machine and on its load.

    python3 bench/hop_bench.py                         # 10^5 persons, ~2.1 x 10^6 FOLLOWS
    python3 bench/hop_bench.py --quick                 # 10^4 persons
    python3 bench/hop_bench.py --systems ombrix,networkx --workloads hop1to3 --profile
"""
import gc
import sys

import _harness as H
import social_bench as S

BENCH = "hops"
SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "networkx")
START_SEED = 20261216

# Each workload in two texts that read the same: the starts unwound and
# each one bound by its id (what ombrix anchors on), and the starts as an
# IN filter on the first node (what the peer anchors on: given the unwound
# form, it expands from every person before it filters, over a minute at
# 10^4 persons against under a second).
UNWOUND = "UNWIND $ids AS s MATCH (a:Person {id: s})"
FILTERED = "MATCH (a:Person)"
IN_IDS = " WHERE a.id IN $ids"
SHAPES = {
    "hop1": ("-[:FOLLOWS]->(b)", "RETURN count(*) AS n"),
    "hop2": ("-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)", "RETURN count(*) AS n"),
    "hop1to3": ("-[:FOLLOWS*1..3]->(b)", "RETURN a.id AS id, count(DISTINCT b) AS reached ORDER BY id"),
    "top_reached": ("-[:FOLLOWS*1..3]->(b)",
                    "RETURN b.id AS id, count(DISTINCT a) AS sources ORDER BY sources DESC, id LIMIT 10"),
}
# name -> (ombrix text, peer text, fully ordered)
SHAPES["hop1to4"] = ("-[:FOLLOWS*1..4]->(b)", "RETURN a.id AS id, count(DISTINCT b) AS reached ORDER BY id")
QUERIES = {name: (f"{UNWOUND}{path} {ret}", f"{FILTERED}{path}{IN_IDS} {ret}", True)
           for name, (path, ret) in SHAPES.items()}
QUERIES["hop1to3_by_value"] = (
    f"{UNWOUND}-[:FOLLOWS*1..3]->(b) RETURN s AS id, count(DISTINCT b) AS reached ORDER BY id",
    QUERIES["hop1to3"][1], True)


def pick_starts(person_ids, count):
    import numpy as np

    rng = np.random.default_rng(START_SEED)
    return sorted(int(x) for x in rng.choice(person_ids, size=min(count, len(person_ids)), replace=False))


# ---------------------------------------------------------------- networkx

def reach_1to3(g, a):
    """The nodes at one to three connections from a, a itself included when
    a cycle of two or three connections returns to it."""
    import networkx as nx

    dist = nx.single_source_shortest_path_length(g, a, cutoff=3)
    out = [b for b, d in dist.items() if d >= 1]
    if any(dist.get(p, 9) <= 2 for p in g.predecessors(a)):
        out.append(a)
    return out


def reach_within(g, a, hops):
    """The nodes at one to `hops` connections from a, a itself included
    when a cycle of at most `hops` connections returns to it."""
    import networkx as nx

    dist = nx.single_source_shortest_path_length(g, a, cutoff=hops)
    out = [b for b, d in dist.items() if d >= 1]
    if any(dist.get(p, hops) <= hops - 1 for p in g.predecessors(a)):
        out.append(a)
    return out


def follows_digraph(nodes, connections):
    """The persons and their FOLLOWS pairs as a networkx DiGraph."""
    import networkx as nx

    g = nx.DiGraph()
    g.add_nodes_from(nodes["Person"]["id"].tolist())
    df = connections["FOLLOWS"][2]
    g.add_edges_from(zip(df["src"].tolist(), df["dst"].tolist()))
    return g


def networkx_system():
    state = {}

    def load(nodes, connections):
        g = state["g"] = follows_digraph(nodes, connections)
        return g.number_of_nodes(), g.number_of_edges()

    def run(name, starts):
        g = state["g"]
        succ = g._succ
        if name == "hop1":
            return [[sum(len(succ[a]) for a in starts)]]
        if name == "hop2":
            return [[sum(len(succ[b]) for a in starts for b in succ[a])]]
        if name in ("hop1to3", "hop1to3_by_value"):
            return [[a, len(reach_1to3(g, a))] for a in starts]
        if name == "hop1to4":
            return [[a, len(reach_within(g, a, 4))] for a in starts]
        counts = {}
        for a in starts:
            for b in reach_1to3(g, a):
                counts[b] = counts.get(b, 0) + 1
        top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:10]
        return [[b, n] for b, n in top]

    return load, run, None, None


def make_system(name, timeout_s):
    if name == "networkx":
        return networkx_system()
    load, run_text, profile, origin = S.make_system(name, timeout_s)
    dialect = 0 if name == "ombrix" else 1

    def run(query, starts):
        return run_text(QUERIES[query][dialect], {"ids": starts})

    def profile_of(query, starts):
        return profile(QUERIES[query][dialect], {"ids": starts})

    return load, run, profile_of if profile else None, origin


# ---------------------------------------------------------------- one child

def run_worker(args):
    nodes, connections, _ = S.make_frames(args.persons, args.follows)
    nodes = {"Person": nodes["Person"]}
    connections = {"FOLLOWS": connections["FOLLOWS"]}
    starts = pick_starts(nodes["Person"]["id"].to_numpy(), args.starts)
    load, run, profile, origin = make_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit_load(args.worker, load_s, counts, origin)
    del nodes, connections
    gc.collect()
    for name in args.workloads.split(","):
        H.emit({"start": name})
        try:
            s, rows = H.measure(lambda: run(name, starts), args)
            entry = {"s": s, "rows": H.plain(rows)}
            if profile and args.profile:
                entry["profile"] = profile(name, starts)
        except Exception as e:  # a failing workload is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = H.own_peak_mb()
        H.emit({"query": name, **entry})
    return 0


def run_child(system, args):
    # Only ombrix runs under the cap: the peer reserves a large address range up front.
    return H.run_named_children(__file__, args, system, args.workloads.split(","), "--workloads",
                                mem_limit_gb=args.mem_limit_gb if system == "ombrix" else 0)


def to_records(results, names):
    return S.to_records(results, names, BENCH, lambda name: QUERIES[name][2])


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    S.add_network_options(ap, QUERIES, option="--workloads", what="workload")
    ap.add_argument("--starts", type=int, default=100, help="start persons (default 100)")
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of every workload")
    args = H.parse(ap)
    S.check_network_options(ap, args, QUERIES, args.workloads, what="workloads")
    if args.starts < 1:
        ap.error("--starts must be at least 1")
    if args.worker:
        return run_worker(args)
    records = S.run_systems(args, run_child, to_records, args.workloads)
    print(f"{args.persons:,} persons, {args.follows} follows per person, {args.starts} starts; median of "
          f"{args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time (above 1: ombrix "
          "is faster); MB = peak resident memory of the system's process so far, graph included")
    H.print_results(records)
    S.print_answers(records, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
