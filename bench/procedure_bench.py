#!/usr/bin/env python3
"""Cypher procedures, shortest paths and windows: ombrix's CALL, shortestPath
and rank() OVER against the algorithm's own Python method, python-igraph,
networkx and pandas.

The graph is the FOLLOWS network of bench/hop_bench.py (bench/social_bench.py's
generator, same seed): --persons Person nodes (default 10^5) and about 21
FOLLOWS per person (about 2.1 x 10^6 at full scale). Workloads:

  pagerank              CALL pagerank() YIELD node, score (the scores' sum and
                        the top node compared)
  connected_components  CALL connected_components() YIELD node, component
                        (node count and number of weak components compared)
  shortest_path         --pairs directed pairs (default 1,000, fixed seed) as
                        $pairs, UNWIND, both ends anchored by id, then
                        p = shortestPath((a)-[:FOLLOWS*..30]->(b)); the hop
                        counts compared
  rank_window           --rows rows (default 10^6) of g = i % 1000 and
                        x = (i * 7919) % 10007 made by UNWIND range(...), then
                        rank() OVER (PARTITION BY g ORDER BY x); the sum of
                        rank * x compared

The systems: ombrix (cypher()); ombrix-method (the KnowledgeGraph method of
the same algorithm: pagerank(as_dict=True) and
connected_components(weak=True, titles_only=True));
igraph (a directed Graph: pagerank, connected_components(mode="weak"),
get_shortest_path(mode="out") per pair); networkx (a DiGraph: pagerank,
weakly_connected_components, shortest_path_length per pair); pandas (the
window: the frame of g and x built, then groupby("g")["x"].rank("min")).
Each system runs in a child of its own; loads are timed apart; the table
gives the median of --repeat runs after --warmup, the ratio peer / ombrix
(above 1: ombrix is faster) and whether the answers agree. Not a test: the
numbers depend on the machine and its load.

    python3 bench/procedure_bench.py                     # 10^5 persons, 10^6 window rows
    python3 bench/procedure_bench.py --quick             # 10^4 persons, 10^5 rows
    python3 bench/procedure_bench.py --workloads shortest_path --systems ombrix,igraph
"""
import gc
import operator
import sys

import _harness as H
import hop_bench
import social_bench as S

BENCH = "procedures"
SYSTEMS = ("ombrix", "ombrix-method", "igraph", "networkx", "pandas")
WORKLOADS = ("pagerank", "connected_components", "shortest_path", "rank_window")
PAIR_SEED = 20261217
# What each system can answer.
ANSWERS = {
    "ombrix": WORKLOADS,
    "ombrix-method": ("pagerank", "connected_components"),
    "igraph": ("pagerank", "connected_components", "shortest_path"),
    "networkx": ("pagerank", "connected_components", "shortest_path"),
    "pandas": ("rank_window",),
}

SHORTEST = ("UNWIND $pairs AS pr WITH pr[0] AS s, pr[1] AS t MATCH (a:Person {id: s}), (b:Person {id: t}) "
            "MATCH p = shortestPath((a)-[:FOLLOWS*..30]->(b)) RETURN s, t, length(p) AS n")
WINDOW = ("UNWIND range(0, $n - 1) AS i WITH i % 1000 AS g, (i * 7919) % 10007 AS x "
          "WITH g, x, rank() OVER (PARTITION BY g ORDER BY x) AS r RETURN sum(r * x) AS s")


def pick_pairs(ids, count):
    import numpy as np

    rng = np.random.default_rng(PAIR_SEED)
    return [[int(a), int(b)] for a, b in rng.choice(ids, size=(count, 2))]


def path_answer(triples):
    return sorted([s, t, n] for s, t, n in triples if s != t)


def pagerank_answer(entries, node_key=0, score_key=1):
    """(sum of scores rounded, the id with the top score). `entries` is what
    the system hands back, read as it is: (id, score) pairs or row dicts, so
    no system pays for a conversion the others skip."""
    score = operator.itemgetter(score_key)
    best = max(entries, key=score)
    return [round(sum(map(score, entries)), 6), best[node_key]]


# ---------------------------------------------------------------- systems

def ombrix_system(method, timeout_s):
    import ombrix

    origin = ombrix.__file__
    ombrix_graph = None

    def load_and_keep(nodes, connections):
        nonlocal ombrix_graph
        g = ombrix.KnowledgeGraph()
        g.add_nodes(nodes["Person"], "Person", "id", "name")
        df = connections["FOLLOWS"][2]
        g.add_connections(df[["src", "dst"]], "FOLLOWS", "Person", "src", "Person", "dst")
        ombrix_graph = g
        return tuple(g.shape)

    def cypher(text, **params):
        """The result's row dicts, as cypher() gives them."""
        return ombrix_graph.cypher(text, params=params, timeout_ms=int(timeout_s * 1000))["rows"]

    def run(name, inp):
        g = ombrix_graph
        if method and name == "pagerank":
            return pagerank_answer(g.pagerank(as_dict=True).items())
        if method:
            comps = g.connected_components(weak=True, titles_only=True)
            return [sum(len(c) for c in comps), len(comps)]
        if name == "pagerank":
            rows = cypher("CALL pagerank() YIELD node, score RETURN node.id AS id, score")
            return pagerank_answer(rows, "id", "score")
        if name == "connected_components":
            row = cypher("CALL connected_components() YIELD component RETURN count(*) AS n, max(component) AS m")[0]
            return [row["n"], row["m"] + 1]
        if name == "shortest_path":
            return path_answer(map(operator.itemgetter("s", "t", "n"), cypher(SHORTEST, pairs=inp)))
        return cypher(WINDOW, n=inp)[0]["s"]

    return load_and_keep, run, origin


def igraph_system():
    import igraph as ig

    state = {}

    def load(nodes, connections):
        ids = nodes["Person"]["id"].tolist()
        index = {v: i for i, v in enumerate(ids)}
        df = connections["FOLLOWS"][2]
        edges = list(zip(df["src"].map(index).tolist(), df["dst"].map(index).tolist()))
        state.update(g=ig.Graph(n=len(ids), edges=edges, directed=True), ids=ids, index=index)
        return state["g"].vcount(), state["g"].ecount()

    def run(name, inp):
        g, ids, index = state["g"], state["ids"], state["index"]
        if name == "pagerank":
            return pagerank_answer(list(zip(ids, g.pagerank())))
        if name == "connected_components":
            comps = g.connected_components(mode="weak")
            return [g.vcount(), len(comps)]
        out = []
        for s, t in inp:
            p = g.get_shortest_path(index[s], index[t], mode="out")
            if p and len(p) - 1 <= 30:
                out.append([s, t, len(p) - 1])
        return path_answer(out)

    return load, run, None


def networkx_system():
    import networkx as nx

    state = {}

    def load(nodes, connections):
        g = state["g"] = hop_bench.follows_digraph(nodes, connections)
        return g.number_of_nodes(), g.number_of_edges()

    def run(name, inp):
        g = state["g"]
        if name == "pagerank":
            return pagerank_answer(nx.pagerank(g).items())
        if name == "connected_components":
            return [g.number_of_nodes(), sum(1 for _ in nx.weakly_connected_components(g))]
        out = []
        for s, t in inp:
            try:
                n = nx.shortest_path_length(g, s, t)
            except nx.NetworkXNoPath:
                continue
            if n <= 30:
                out.append([s, t, n])
        return path_answer(out)

    return load, run, None


def pandas_system():
    import numpy as np
    import pandas as pd

    def load(nodes, connections):
        return 0, 0

    def run(name, n):
        i = np.arange(n, dtype=np.int64)
        frame = pd.DataFrame({"g": i % 1000, "x": (i * 7919) % 10007})
        r = frame.groupby("g")["x"].rank(method="min").astype(np.int64)
        return int((r * frame["x"]).sum())

    return load, run, None


def make_system(name, timeout_s):
    if name in ("ombrix", "ombrix-method"):
        return ombrix_system(name == "ombrix-method", timeout_s)
    return {"igraph": igraph_system, "networkx": networkx_system, "pandas": pandas_system}[name]()


# ---------------------------------------------------------------- one child

def run_worker(args):
    nodes, connections, _ = S.make_frames(args.persons, args.follows)
    nodes = {"Person": nodes["Person"]}
    connections = {"FOLLOWS": connections["FOLLOWS"]}
    pairs = pick_pairs(nodes["Person"]["id"].to_numpy(), args.pairs)
    load, run, origin = make_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit_load(args.worker, load_s, counts, origin)
    del nodes, connections
    gc.collect()
    for name in args.workloads.split(","):
        H.emit({"start": name})
        inp = pairs if name == "shortest_path" else args.rows
        try:
            s, rows = H.measure(lambda: run(name, inp), args)
            entry = {"s": s, "rows": H.plain(rows)}
        except Exception as e:  # a failing workload is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = H.own_peak_mb()
        H.emit({"query": name, **entry})
    return 0


def run_child(system, args):
    names = [w for w in args.workloads.split(",") if w in ANSWERS[system]]
    if not names:
        return {"system": system, "queries": {}, "skip": True}
    return H.run_named_children(__file__, args, system, names, "--workloads",
                                mem_limit_gb=args.mem_limit_gb if system.startswith("ombrix") else 0)


def to_records(results, names):
    ref = next((r for r in results if r["system"] == "ombrix" and "error" not in r), None)
    out = []
    for r in results:
        if r.get("skip"):
            continue
        # pandas builds no graph (it ranks a frame made in the workload), so
        # it has no load row to compare.
        if ("load_s" in r and r["system"] != "pandas") or "error" in r:
            out.append(H.record(BENCH, f"{BENCH} load", r["system"], s=r.get("load_s"), error=r.get("error"),
                                peak_mb=r.get("load_peak_mb"), origin=r.get("origin")))
        for name in names:
            if name not in ANSWERS[r["system"]]:
                continue
            q = r["queries"].get(name, {"error": r.get("error", "not run")})
            mine = ref["queries"].get(name, {}) if ref else {}
            agree = None
            if r is not ref and "rows" in q and "rows" in mine:
                agree = S.same_value(mine["rows"], q["rows"])
            out.append(H.record(BENCH, f"{BENCH} {name}", r["system"], s=q.get("s"), agree=agree,
                                peak_mb=q.get("peak_mb"), error=q.get("error"), rows=q.get("rows")))
    return out


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    S.add_network_options(ap, WORKLOADS, option="--workloads", what="workload")
    ap.add_argument("--pairs", type=int, help="shortest-path pairs (default 1,000)")
    ap.add_argument("--rows", type=int, help="window rows (default 10^6 times --scale)")
    args = H.parse(ap)
    S.check_network_options(ap, args, WORKLOADS, args.workloads, what="workloads")
    args.pairs = args.pairs or 1000
    args.rows = H.scaled(args, args.rows, 1_000_000, minimum=10)
    if args.worker:
        return run_worker(args)
    records = S.run_systems(args, run_child, to_records, args.workloads)
    print(f"{args.persons:,} persons, {args.follows} follows per person, {args.pairs} pairs, {args.rows:,} window "
          f"rows; median of {args.repeat} after {args.warmup} warm-up; ratio = peer time / ombrix time (above 1: "
          "ombrix is faster); MB = peak resident memory of the system's process so far, graph included")
    H.print_results(records)
    S.print_answers(records, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
