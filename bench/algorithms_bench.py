#!/usr/bin/env python3
"""Graph algorithms: ombrix's path, component and neighbourhood methods
against python-igraph and networkx on one generated graph.

The graph is a planted partition: --nodes nodes (default 10^5) in --blocks
blocks of equal size (default 1,000), and --edges directed connections
(default 10^6), a share --inside of them (default 0.8) between two nodes of
one block, the rest between any two nodes; drawn with a fixed seed, without
loops and without two connections between the same two nodes (in either
direction), so that every system sees the same simple undirected graph.
Node ids are 0 .. n-1 (igraph's vertex ids), one connection type.

Workloads (the pairs and starts are drawn with a fixed seed):

  shortest_path               100 pairs, one shortest path each (hop count compared)
  shortest_path_lengths_batch 10^4 pairs (times --scale), hop counts
  shortest_path_lengths_hub   as many pairs, all from the node of the highest degree
  shortest_path_lengths_one   one pair: what a call costs before its search
  all_paths                   every simple path of at most 3 hops between 20
                              pairs of one block (the set of paths compared)
  connected_components_weak   weakly connected components (the family compared)
  connected_components_strong strongly connected components (the family compared)
  expand                      every node within 2 hops of 100 start nodes
  reach_count                 per start of those 100: the number of other nodes
                              within 3 hops (ombrix: Cypher MATCH (a {id: $s})-[*1..3]-(b)
                              RETURN count(DISTINCT b), one query per start;
                              the peers: their neighbourhood size less the start)
  pagerank                    PageRank, damping 0.85, to an L1 change below 1e-8
                              (L1 distance of the score vectors <= 1e-6 compared)
  degree_centrality           connections per node, both directions (counts compared)
  degree_centrality_top10     the ten highest degrees (the peers: the whole list, then its head)
  betweenness_sampled         betweenness from the 100 sources floor(i * n / 100),
                              scaled by n / 100 (scores compared, relative 1e-9)
  closeness_sampled           closeness of those 100 nodes over incoming distances
                              (scores compared, 1e-12)
  betweenness_exact           exact betweenness of a second graph of --small-nodes
                              nodes (default 10^4) and ten times as many connections
  closeness_exact             exact closeness of that graph
  louvain_communities         one level of Louvain local moving (ombrix) against the
                              peers' first level (the same local-moving phase;
                              igraph: the median of five seeded runs): ombrix's
                              modularity must be at least the peer's minus 0.01
                              and equal igraph's modularity recomputed on
                              ombrix's partition
  label_propagation           label propagation; the peers draw random orders and
                              ties, so the partitions differ: ombrix's reported
                              modularity must equal igraph's modularity
                              recomputed on its partition (each modularity given)

The systems: ombrix (in memory: add_nodes / add_connections, then the KnowledgeGraph
methods: shortest_path, shortest_path_lengths_batch, all_paths(max_hops=3),
connected_components(weak, titles_only=True), expand(2) of a selection of
the starts made once outside the timed runs);
ombrix-disk (the same calls on the same graphs filled into storage="disk",
saved as a directory and reopened with ombrix.load: its ratio is the disk
time over the in-memory time, and its answers must equal ombrix's exactly,
PageRank within 1e-12 per node);
igraph (a directed Graph: get_shortest_path per pair (also for the batch) and
get_all_simple_paths(maxlen=3), both with mode "all", connected_components,
neighborhood(order=2, mode="all"));
networkx (a DiGraph and its undirected copy, built at load: shortest_path,
shortest_path_length, all_simple_paths(cutoff=3), weakly / strongly
connected components, single_source_shortest_path_length(cutoff=2)).
The centralities: ombrix pagerank, degree_centrality(normalized=False),
betweenness_centrality(normalized=False, sample_size=100 or none),
closeness_centrality(normalized=False, ...), louvain_communities,
label_propagation; igraph pagerank, degree, betweenness(sources=),
closeness(vertices=, mode="in"), community_multilevel (first level),
community_label_propagation; networkx pagerank (tol 1e-12),
degree, betweenness_centrality_subset / betweenness_centrality,
closeness_centrality(u=, wf_improved=False), the first partition of
louvain_partitions (louvain_communities' first level), asyn_lpa_communities. The second graph of the exact workloads is loaded
with the first (its load counts in the load time). Each
system runs in a child of its own; loads are timed apart; the table gives
the median of --repeat runs after --warmup, the ratio peer / ombrix (above 1:
ombrix is faster) and whether the answers agree. Not a test: the numbers
depend on the machine and its load.

    python3 bench/algorithms_bench.py                     # 10^5 nodes, 10^6 connections
    python3 bench/algorithms_bench.py --quick             # 10^4 nodes, 10^5 connections
    python3 bench/algorithms_bench.py --workloads shortest_path,expand --systems ombrix,igraph
"""
import gc
import hashlib
import json
import math
import sys

import _harness as H
import social_bench as S

BENCH = "algorithms"
SYSTEMS = ("ombrix", "ombrix-disk", "igraph", "networkx")
WORKLOADS = ("shortest_path", "shortest_path_lengths_batch", "shortest_path_lengths_hub",
             "shortest_path_lengths_one", "all_paths", "connected_components_weak",
             "connected_components_strong", "expand", "reach_count", "pagerank", "degree_centrality", "degree_centrality_top10", "betweenness_sampled",
             "closeness_sampled", "betweenness_exact", "closeness_exact", "louvain_communities",
             "label_propagation")
# The graph's method names, as users type them, for the workloads that time
# them.
METHOD_WORKLOADS = {
    "shortest_path_length": ["shortest_path_lengths_batch", "shortest_path_lengths_hub", "shortest_path_lengths_one"],
    "shortest_path_lengths": ["shortest_path_lengths_batch", "shortest_path_lengths_hub", "shortest_path_lengths_one"],
    "connected_components": ["connected_components_weak", "connected_components_strong"],
    "betweenness_centrality": ["betweenness_sampled", "betweenness_exact"],
    "closeness_centrality": ["closeness_sampled", "closeness_exact"],
}
# The workloads whose answers are numbers compared within a tolerance (see
# agree_within), and the sampled sources of the sampled centralities.
NUMERIC = {"pagerank", "betweenness_sampled", "closeness_sampled", "betweenness_exact", "closeness_exact",
           "louvain_communities", "label_propagation"}
SAMPLE = 100
SEED = 20261215


# ---------------------------------------------------------------- the graph

def make_graph(n, blocks, m, inside):
    """(sources, targets) of the planted partition, as NumPy arrays."""
    import numpy as np

    rng = np.random.default_rng(SEED)
    size = max(1, n // blocks)
    src, dst, seen = [], [], set()
    while len(src) < m:
        k = int((m - len(src)) * 1.1) + 16
        s = rng.integers(0, n, k)
        local = rng.random(k) < inside
        block = np.minimum(s // size, blocks - 1)
        lo = block * size
        hi = np.where(block == blocks - 1, n, lo + size)
        t = np.where(local, lo + (rng.random(k) * (hi - lo)).astype(np.int64), rng.integers(0, n, k))
        for a, b in zip(s.tolist(), t.tolist()):
            key = (a, b) if a < b else (b, a)
            if a == b or key in seen:
                continue
            seen.add(key)
            src.append(a)
            dst.append(b)
            if len(src) == m:
                break
    return np.array(src, dtype=np.int64), np.array(dst, dtype=np.int64)


def make_inputs(args):
    import numpy as np

    src, dst = make_graph(args.nodes, args.blocks, args.edges, args.inside)
    rng = np.random.default_rng(SEED + 1)
    n = args.nodes
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, n, (100, 2))]
    batch = [(int(a), int(b)) for a, b in rng.integers(0, n, (args.pairs, 2))]
    size = max(1, n // args.blocks)
    path_pairs = []
    for b in rng.integers(0, args.blocks, 20).tolist():
        lo = b * size
        u, v = rng.choice(np.arange(lo, min(n, lo + size)), 2, replace=False)
        path_pairs.append((int(u), int(v)))
    degree = np.bincount(np.concatenate([src, dst]), minlength=n)
    hub = int(np.argmax(degree))
    hub_pairs = [(hub, int(t)) for t in rng.integers(0, n, args.pairs)]
    starts = sorted(int(x) for x in rng.choice(n, min(100, n), replace=False))
    k = min(SAMPLE, n)
    sources = [int(i * (n / k)) for i in range(k)]
    return src, dst, {"shortest_path": pairs, "shortest_path_lengths_batch": batch,
                      "shortest_path_lengths_hub": hub_pairs, "shortest_path_lengths_one": pairs[:1],
                      "all_paths": path_pairs,
                      "expand": starts, "reach_count": starts, "betweenness_sampled": sources, "closeness_sampled": sources}


def small_graph(args):
    """The graph of the exact centralities: --small-nodes nodes, ten
    connections per node, the same blocks of 100 and share inside."""
    n = args.small_nodes
    return n, *make_graph(n, max(1, n // 100), 10 * n, args.inside)


def by_id(scores, n):
    """A {id: score} dict as the list of scores of ids 0 .. n-1."""
    return [scores.get(i, 0.0) for i in range(n)]


def agree_within(name, mine, theirs):
    """Whether a peer's answer of a NUMERIC workload agrees with ombrix's."""
    if name in ("louvain_communities", "label_propagation"):
        # mine: [reported, communities, recomputed by igraph]; theirs: [modularity, communities]
        honest = abs(mine[0] - mine[2]) <= 1e-9
        return honest and (name == "label_propagation" or mine[0] >= theirs[0] - 0.01)
    if len(mine) != len(theirs):
        return False
    if name == "pagerank":
        return sum(abs(a - b) for a, b in zip(mine, theirs)) <= 1e-6
    if name.startswith("closeness"):
        return all(abs(a - b) <= 1e-12 for a, b in zip(mine, theirs))
    return all(abs(a - b) <= 1e-9 * max(abs(a), abs(b), 1.0) for a, b in zip(mine, theirs))


def summary(name, rows):
    """What the records keep of a long numeric answer: its length, sum and
    largest entries (a community answer is kept whole)."""
    if name in ("louvain_communities", "label_propagation") or rows is None:
        return rows
    top = sorted(range(len(rows)), key=lambda i: -rows[i])[:5]
    return {"entries": len(rows), "sum": sum(rows), "top": [[i, rows[i]] for i in top]}


def digest(obj):
    return hashlib.sha1(json.dumps(obj).encode()).hexdigest()[:16]


def family(components):
    """The components as [count, largest size, digest of the sorted family]."""
    fam = sorted(sorted(c) for c in components)
    return [len(fam), max((len(c) for c in fam), default=0), digest(fam)]


def paths_answer(per_pair):
    return [sorted(sorted(set(map(tuple, ps)))) for ps in per_pair]


# ---------------------------------------------------------------- systems

def ombrix_system(small_args=None, disk=False):
    import pandas as pd

    import ombrix

    state = {"small_args": small_args}

    def new_graph(name):
        if not disk:
            return ombrix.KnowledgeGraph()
        import atexit
        import shutil
        import tempfile

        if "dir" not in state:
            state["dir"] = tempfile.mkdtemp(prefix="ombrix-algorithms-bench-")
            atexit.register(shutil.rmtree, state["dir"], True)
        return ombrix.KnowledgeGraph(storage="disk", path=f"{state['dir']}/{name}-build")

    def reopened(g, name):
        """The disk graph saved as a directory and loaded from it."""
        if not disk:
            return g
        path = f"{state['dir']}/{name}"
        g.save(path)
        return ombrix.load(path)

    def load(n, src, dst):
        state["n"], state["edges"] = n, list(zip(src.tolist(), dst.tolist()))
        g = new_graph("main")
        g.add_nodes(pd.DataFrame({"id": range(n), "name": [str(i) for i in range(n)]}), "Node", "id",
                    node_title_field="name")
        g.add_connections(pd.DataFrame({"src": src, "dst": dst}), "LINK", "Node", "src", "Node", "dst")
        g = state["g"] = reopened(g, "main")
        if state.get("small_args"):
            m, s2, d2 = small_graph(state["small_args"])
            small = new_graph("small")
            small.add_nodes(pd.DataFrame({"id": range(m)}), "Node", "id")
            small.add_connections(pd.DataFrame({"src": s2, "dst": d2}), "LINK", "Node", "src", "Node", "dst")
            state["small"], state["small_n"] = reopened(small, "small"), m
        return g.shape if hasattr(g, "shape") else (n, len(src))

    def run(name, inp):
        g = state["g"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                p = g.shortest_path("Node", s, "Node", t)
                out.append(None if p is None else p["length"])
            return out
        if name.startswith("shortest_path_lengths"):
            return g.shortest_path_lengths_batch("Node", inp)
        if name == "all_paths":
            return [[[n["id"] for n in p["path"]] for p in g.all_paths("Node", s, "Node", t, max_hops=3)]
                    for s, t in inp]
        if name.startswith("connected_components"):
            return g.connected_components(weak=name.endswith("weak"), titles_only=True)
        if name == "expand":
            # The starting selection is made once, outside the timed runs: the
            # peers are handed their start vertices too.
            if state.get("starts") is not inp:
                state["starts"], state["selection"] = inp, g.select("Node").where({"id": {"in": inp}})
            return state["selection"].expand(2).ids()
        if name == "reach_count":
            text = "MATCH (a:Node {id: $s})-[*1..3]-(b) RETURN count(DISTINCT b) AS n"
            return [g.cypher(text, params={"s": s}).to_list()[0]["n"] for s in inp]
        n = state["n"]
        if name == "pagerank":
            return by_id(g.pagerank(tolerance=1e-8, max_iterations=200, as_dict=True), n)
        if name == "degree_centrality":
            return [int(x) for x in by_id(g.degree_centrality(normalized=False, as_dict=True), n)]
        if name == "degree_centrality_top10":
            return sorted(int(x) for x in g.degree_centrality(normalized=False, top_k=10, as_dict=True).values())
        if name == "betweenness_sampled":
            return by_id(g.betweenness_centrality(normalized=False, sample_size=len(inp), as_dict=True), n)
        if name == "closeness_sampled":
            got = g.closeness_centrality(normalized=False, sample_size=len(inp), as_dict=True)
            return [got[i] for i in inp]
        if name == "betweenness_exact":
            return by_id(state["small"].betweenness_centrality(normalized=False, as_dict=True), state["small_n"])
        if name == "closeness_exact":
            return by_id(state["small"].closeness_centrality(normalized=False, as_dict=True), state["small_n"])
        if name == "louvain_communities":
            return g.louvain_communities()
        if name == "label_propagation":
            return g.label_propagation()
        raise ValueError(name)

    def answer(name, out):
        if name == "all_paths":
            return paths_answer(out)
        if name.startswith("connected_components"):
            return family([[int(t) for t in c] for c in out])
        if name == "expand":
            return [len(set(out)), digest(sorted(set(out)))]
        if name in ("louvain_communities", "label_propagation"):
            # The partition measured by igraph, outside the timed run.
            import igraph as ig

            member = [0] * state["n"]
            for c, nodes in out["communities"].items():
                for node in nodes:
                    member[node["id"]] = c
            und = ig.Graph(n=state["n"], edges=state["edges"]).as_undirected(mode="each")
            return [out["modularity"], out["num_communities"], und.modularity(member)]
        return out

    return load, run, answer, ombrix.__file__


def igraph_system(small_args=None):
    import igraph as ig

    state = {"small_args": small_args}

    def load(n, src, dst):
        g = ig.Graph(n=n, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
        state["g"], state["u"] = g, g.as_undirected()
        if state.get("small_args"):
            _, s2, d2 = small_graph(state["small_args"])
            state["small"] = ig.Graph(n=state["small_args"].small_nodes, edges=list(zip(s2.tolist(), d2.tolist())),
                                      directed=True)
        return g.vcount(), g.ecount()

    def run(name, inp):
        g = state["g"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                p = g.get_shortest_path(s, to=t, mode="all")
                out.append(len(p) - 1 if p else None)
            return out
        if name in ("shortest_path_lengths_hub", "shortest_path_lengths_one"):
            # One search from the one source to every target.
            targets = sorted({t for _, t in inp})
            row = dict(zip(targets, g.distances(source=inp[0][0], target=targets, mode="all")[0]))
            return [None if math.isinf(row[t]) else int(row[t]) for _, t in inp]
        if name == "shortest_path_lengths_batch":
            # igraph has no call for a list of pairs; one search per pair that
            # stops at the target is its quickest way (distances() searches the
            # whole graph from each source: 7x slower here).
            return [len(p) - 1 if p else None for p in (g.get_shortest_path(s, to=t, mode="all") for s, t in inp)]
        if name == "all_paths":
            return [g.get_all_simple_paths(s, to=t, maxlen=3, mode="all") for s, t in inp]
        if name.startswith("connected_components"):
            return list(g.connected_components(mode="weak" if name.endswith("weak") else "strong"))
        if name == "expand":
            reached = set()
            for ns in g.neighborhood(inp, order=2, mode="all"):
                reached.update(ns)
            return reached
        if name == "reach_count":
            return [c - 1 for c in g.neighborhood_size(inp, order=3, mode="all")]
        n = g.vcount()
        if name == "pagerank":
            return g.pagerank(directed=True, damping=0.85)
        if name == "degree_centrality":
            return g.degree(mode="all")
        if name == "degree_centrality_top10":
            return sorted(sorted(g.degree(mode="all"), reverse=True)[:10])
        if name == "betweenness_sampled":
            return [x * n / len(inp) for x in g.betweenness(sources=inp, directed=False)]
        if name == "closeness_sampled":
            return [0.0 if math.isnan(x) else x for x in g.closeness(vertices=inp, mode="in")]
        if name == "betweenness_exact":
            return state["small"].betweenness(directed=False)
        if name == "closeness_exact":
            return [0.0 if math.isnan(x) else x for x in state["small"].closeness(mode="in")]
        if name == "louvain_communities":
            first = state["u"].community_multilevel(return_levels=True)[0]
            return [first.modularity, len(first)]
        if name == "label_propagation":
            c = state["u"].community_label_propagation()
            return [c.modularity, len(c)]
        raise ValueError(name)

    def answer(name, out):
        if name == "all_paths":
            return paths_answer(out)
        if name.startswith("connected_components"):
            return family(out)
        if name == "expand":
            return [len(out), digest(sorted(out))]
        if name == "louvain_communities":
            # igraph shuffles its order: the median first level of five
            # seeded runs, outside the timed run.
            import random
            import statistics

            levels = []
            for seed in range(5):
                random.seed(seed)
                ig.set_random_number_generator(random)
                levels.append(state["u"].community_multilevel(return_levels=True)[0])
            mid = sorted(levels, key=lambda c: c.modularity)[2]
            return [statistics.median(c.modularity for c in levels), len(mid)]
        return out

    return load, run, answer, None


def networkx_system(small_args=None):
    import networkx as nx

    state = {"small_args": small_args}

    def load(n, src, dst):
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(zip(src.tolist(), dst.tolist()))
        state["g"], state["u"] = g, g.to_undirected()
        if state.get("small_args"):
            m, s2, d2 = small_graph(state["small_args"])
            small = nx.DiGraph()
            small.add_nodes_from(range(m))
            small.add_edges_from(zip(s2.tolist(), d2.tolist()))
            state["small"] = small
        return g.number_of_nodes(), g.number_of_edges()

    def length(u, s, t):
        try:
            return nx.shortest_path_length(u, s, t)
        except nx.NetworkXNoPath:
            return None

    def run(name, inp):
        g, u = state["g"], state["u"]
        if name == "shortest_path":
            out = []
            for s, t in inp:
                try:
                    out.append(len(nx.shortest_path(u, s, t)) - 1)
                except nx.NetworkXNoPath:
                    out.append(None)
            return out
        if name == "shortest_path_lengths_batch":
            return [length(u, s, t) for s, t in inp]
        if name in ("shortest_path_lengths_hub", "shortest_path_lengths_one"):
            reach = nx.single_source_shortest_path_length(u, inp[0][0])
            return [reach.get(t) for _, t in inp]
        if name == "all_paths":
            return [list(nx.all_simple_paths(u, s, t, cutoff=3)) for s, t in inp]
        if name == "connected_components_weak":
            return list(nx.weakly_connected_components(g))
        if name == "connected_components_strong":
            return list(nx.strongly_connected_components(g))
        if name == "expand":
            reached = set()
            for s in inp:
                reached.update(nx.single_source_shortest_path_length(u, s, cutoff=2))
            return reached
        if name == "reach_count":
            return [len(nx.single_source_shortest_path_length(u, s, cutoff=3)) - 1 for s in inp]
        n = g.number_of_nodes()
        if name == "pagerank":
            pr = nx.pagerank(g, alpha=0.85, tol=1e-12, max_iter=1000)
            return [pr[i] for i in range(n)]
        if name == "degree_centrality":
            return [g.degree(i) for i in range(n)]
        if name == "degree_centrality_top10":
            return sorted(sorted((d for _, d in g.degree()), reverse=True)[:10])
        if name == "betweenness_sampled":
            b = nx.betweenness_centrality_subset(u, sources=inp, targets=list(range(n)), normalized=False)
            return [b[i] * n / len(inp) for i in range(n)]
        if name == "closeness_sampled":
            return [nx.closeness_centrality(g, u=i, wf_improved=False) for i in inp]
        if name == "betweenness_exact":
            b = nx.betweenness_centrality(state["small"].to_undirected(), normalized=False)
            return [b[i] for i in range(len(b))]
        if name == "closeness_exact":
            c = nx.closeness_centrality(state["small"], wf_improved=False)
            return [c[i] for i in range(len(c))]
        if name == "louvain_communities":
            parts = next(iter(nx.community.louvain_partitions(u, seed=1)))
            return [nx.community.modularity(u, parts), len(parts)]
        if name == "label_propagation":
            parts = list(nx.community.asyn_lpa_communities(u, seed=1))
            return [nx.community.modularity(u, parts), len(parts)]
        raise ValueError(name)

    def answer(name, out):
        # igraph's canonical forms, without its seeded re-runs.
        return out if name == "louvain_communities" else igraph_system()[2](name, out)

    return load, run, answer, None


def make_system(name, args=None):
    # The second graph is built only when an exact centrality runs.
    exact = args is not None and any(w.endswith("_exact") for w in args.workloads.split(","))
    if name == "ombrix-disk":
        return ombrix_system(args if exact else None, disk=True)
    return {"ombrix": ombrix_system, "igraph": igraph_system, "networkx": networkx_system}[name](
        args if exact else None)


# ---------------------------------------------------------------- one child

def run_worker(args):
    src, dst, inputs = make_inputs(args)
    load, run, answer, origin = make_system(args.worker, args)
    gc.collect()
    load_s, counts = H.clock(load, args.nodes, src, dst)
    H.emit_load(args.worker, load_s, counts, origin)
    del src, dst
    gc.collect()
    for name in args.workloads.split(","):
        H.emit({"start": name})
        inp = inputs.get(name)
        try:
            s, out = H.measure(lambda: run(name, inp), args)
            entry = {"s": s, "rows": H.plain(answer(name, out))}
        except Exception as e:  # a failing workload is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = H.own_peak_mb()
        H.emit({"query": name, **entry})
    return 0


def disk_agrees(name, mine, theirs):
    """Whether ombrix-disk's answer equals the in-memory one."""
    if name == "pagerank":
        return len(mine) == len(theirs) and all(abs(a - b) <= 1e-12 for a, b in zip(mine, theirs))
    return mine == theirs


def to_records(results, names):
    # Every answer is in a canonical form, so they compare in order; the
    # numeric ones within their tolerances, and only a summary of a long
    # score list is kept.
    records = S.to_records(results, names, BENCH, lambda name: True)
    mine = {r["workload"]: r.get("rows") for r in records if r["system"] == "ombrix"}
    for r in records:
        name = r["workload"].removeprefix(f"{BENCH} ")
        if r["system"] == "ombrix-disk" and r.get("rows") is not None and mine.get(r["workload"]) is not None:
            r["agree"] = disk_agrees(name, mine[r["workload"]], r["rows"])
        if name not in NUMERIC:
            continue
        if r["system"] not in ("ombrix", "ombrix-disk") and r.get("rows") is not None and \
                mine.get(r["workload"]) is not None:
            r["agree"] = agree_within(name, mine[r["workload"]], r["rows"])
        r["rows"] = summary(name, r.get("rows"))
    return records


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--nodes", type=int, help="nodes (default 10^5 times --scale)")
    ap.add_argument("--edges", type=int, help="directed connections (default 10^6 times --scale)")
    ap.add_argument("--blocks", type=int, help="blocks of the partition (default 1,000 times --scale)")
    ap.add_argument("--inside", type=float, default=0.8, help="share of connections inside a block (default 0.8)")
    ap.add_argument("--pairs", type=int, help="pairs of the batch workload (default 10^4 times --scale)")
    ap.add_argument("--small-nodes", type=int,
                    help="nodes of the graph of the exact centralities (default 10^4 times --scale)")
    H.add_answer_options(ap, WORKLOADS)
    args = H.parse(ap)
    args.nodes = H.scaled(args, args.nodes, 100_000, minimum=100)
    args.edges = H.scaled(args, args.edges, 1_000_000, minimum=100)
    args.blocks = H.scaled(args, args.blocks, 1_000, minimum=1)
    args.pairs = H.scaled(args, args.pairs, 10_000, minimum=1)
    args.small_nodes = H.scaled(args, args.small_nodes, 10_000, minimum=200)
    if args.nodes < 100 or args.blocks > args.nodes // 2 or not 0 <= args.inside <= 1 or \
            args.edges > args.nodes * (args.nodes - 1) // 4:
        ap.error("--nodes must be at least 100, --blocks at most half of them, --inside between 0 and 1, "
                 "--edges at most a quarter of the possible pairs")
    asked = []
    for w in args.workloads.split(","):
        asked += [w] if w in WORKLOADS else METHOD_WORKLOADS.get(w, [w])
    unknown = [w for w in asked if w not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}; the workloads are {', '.join(WORKLOADS)}, and a "
                 f"method name stands for its workloads ({', '.join(sorted(METHOD_WORKLOADS))})")
    args.workloads = ",".join(dict.fromkeys(asked))
    if args.worker:
        return run_worker(args)

    results = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(H.run_named_children(__file__, args, system, args.workloads.split(","), "--workloads",
                                            mem_limit_gb=args.mem_limit_gb if system.startswith("ombrix") else 0))
    records = to_records(results, args.workloads.split(","))
    H.publish(args, records)
    print(f"{args.nodes:,} nodes in {args.blocks:,} blocks, {args.edges:,} connections ({args.inside:.0%} inside "
          f"blocks), {args.pairs:,} batch pairs; median of {args.repeat} after {args.warmup} warm-up; ratio = peer "
          "time / ombrix time (above 1: ombrix is faster); MB = peak resident memory of the system's process so "
          "far, graph included")
    H.print_results(records)
    if args.show_answers:
        for r in records:
            if "rows" in r:
                print(f"{r['system']} {r['workload']}: {r['rows']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
