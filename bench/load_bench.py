#!/usr/bin/env python3
"""Loading graphs from pandas: ombrix against networkx, the embedded graph
database peers (kuzu, ladybug) and the NumPy floor.

One node frame of --rows rows (int id, three numeric columns, two text
columns) and one connection frame of --rows x --edges-per-node rows (int
source id, int target id, one float property) are generated with a fixed
seed. Every system loads the same two frames, nodes first, then connections
between those nodes:

  ombrix           KnowledgeGraph.add_nodes / add_connections (memory storage;
                   "ombrix-mapped" with storage="mapped", "ombrix-disk" with
                   storage="disk" in a new directory, only when named)
  numpy-floor      copy every column out of the frame into its own NumPy array
                   (numbers copied, texts materialised as fixed-width NumPy
                   text): reading each value once, the least any loader does
  networkx         DiGraph.add_nodes_from / add_edges_from, fed from the frame
                   (the row-to-dict conversion is timed, a user has to do it)
  kuzu, kuzu-1t,   COPY ... FROM the frame into an in-memory database, with
  ladybug,         the peer's default thread count and with one thread (the
  ladybug-1t       ladybug ones only when named in --systems: their
                   connection COPY takes hours at this size)

Each system runs in a fresh child process (so peak memory is its own and one
system's garbage does not slow the next); the frames are built there before
the clock starts. The table gives the median of --repeat runs after
--warmup, each on a fresh graph, the ratio "system time / ombrix time"
(above 1: ombrix is faster), the child's peak resident memory, and the
resident bytes the loaded graph adds per node and per connection: the
child's RSS after the first run's node load minus before its (empty)
target was made, then after its connection load minus after the nodes,
each after a garbage collection and after the C heap has handed its free
pages back (so the frames' freed temporaries do not hide new memory). Not a test: the numbers depend on the
machine and on its load.

    python3 bench/load_bench.py                         # 10^6 nodes, 5 x 10^6 connections
    python3 bench/load_bench.py --quick                 # 10^5 nodes
    python3 bench/load_bench.py --module-dir /tmp/build-x --systems ombrix,kuzu
    python3 bench/load_bench.py --rounds 5 --repeat 1   # systems take turns, medians of 5

With --rounds N every system runs in N children, the systems taking turns
(round 1: each system once, then round 2, ...), and each figure of the table
is the median over its children.
"""
import gc
import sys

import _harness as H

BENCH = "load"
SYSTEMS = ("ombrix", "ombrix-mapped", "ombrix-disk", "numpy-floor", "networkx", "kuzu", "kuzu-1t", "ladybug", "ladybug-1t")
# The ladybug peers are left out by default: their connection COPY grows
# much faster than linearly with the row count (10^5 rows take over ten
# seconds), so 5 x 10^6 connections would take them hours.
DEFAULT_SYSTEMS = ("ombrix", "ombrix-mapped", "ombrix-disk", "numpy-floor", "networkx", "kuzu", "kuzu-1t")
NODE_TYPE = "Person"
CONNECTION_TYPE = "KNOWS"
SEED = 20240607


# ---------------------------------------------------------------- the data

def make_frames(rows, edges_per_node, seed=SEED):
    """The node frame and the connection frame, identical for every system.

    Ids are a shuffled sparse range, so that no loader profits from ids that
    equal row positions. Every connection joins two existing nodes and no
    (source, target) pair repeats: for source position s the k-th connection
    goes to position (s + offset[k]) mod rows with distinct offsets. So every
    system must end with exactly rows nodes and rows x edges_per_node
    connections, whatever its rule for duplicate rows.
    """
    import numpy as np
    import pandas as pd

    if edges_per_node >= rows:
        raise SystemExit("--edges-per-node must be smaller than --rows")
    rng = np.random.default_rng(seed)
    ids = rng.permutation(rows).astype(np.int64) * 3 + 1000
    # Text columns as object columns: the classic pandas form, and the one
    # the peer's frame scan reads (it rejects the pandas 3 "str" dtype).
    names = pd.Series([f"person_{i}" for i in range(rows)], dtype=object)
    cities = np.array([f"city_{k}" for k in range(1000)], dtype=object)
    nodes = pd.DataFrame({
        "id": ids,
        "name": names,
        "city": pd.Series(cities[rng.integers(0, 1000, rows)], dtype=object),
        "age": rng.integers(0, 100, rows, dtype=np.int64),
        "score": rng.random(rows),
        "balance": rng.normal(1000.0, 250.0, rows),
    })

    m = rows * edges_per_node
    offsets = rng.choice(np.arange(1, rows, dtype=np.int64), size=edges_per_node, replace=False)
    e = np.arange(m, dtype=np.int64)
    src_pos = e % rows
    dst_pos = (src_pos + offsets[e // rows]) % rows
    order = rng.permutation(m)
    connections = pd.DataFrame({
        "src": ids[src_pos[order]],
        "dst": ids[dst_pos[order]],
        "weight": rng.random(m),
    })
    return nodes, connections


# ---------------------------------------------------------------- the loaders
# Each loader is (setup, load_nodes, load_connections, counts): setup builds
# an empty target outside the clock, counts() returns (nodes, connections)
# after the loads so that a wrong load cannot pass for a fast one.

def ombrix_loader(storage):
    import ombrix
    import warnings

    state = {}

    def setup():
        if storage == "disk":
            import atexit
            import shutil
            import tempfile

            where = tempfile.mkdtemp(prefix="load_bench_")
            atexit.register(shutil.rmtree, where, True)
            state["kg"] = ombrix.KnowledgeGraph(storage="disk", path=where + "/g")
        else:
            state["kg"] = ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()

    def load_nodes(df):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a skipped row would be a wrong load
            state["nodes"] = state["kg"].add_nodes(df, NODE_TYPE, "id", node_title_field="name")

    def load_connections(df):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            state["conns"] = state["kg"].add_connections(df, CONNECTION_TYPE, NODE_TYPE, "src", NODE_TYPE,
                                                         "dst", columns=["weight"])

    def counts():
        return tuple(state["kg"].shape)

    counts.origin = ombrix.__file__
    return setup, load_nodes, load_connections, counts


def floor_loader():
    import numpy as np

    state = {}

    def columns_out(df):
        out = {}
        for name in df.columns:
            col = df[name]
            if col.dtype == object:
                out[name] = col.to_numpy().astype(np.str_)
            else:
                out[name] = col.to_numpy(copy=True)
        return out

    def setup():
        state.clear()

    def load_nodes(df):
        state["nodes"] = columns_out(df)

    def load_connections(df):
        state["conns"] = columns_out(df)

    def counts():
        return len(state["nodes"]["id"]), len(state["conns"]["src"])

    return setup, load_nodes, load_connections, counts


def networkx_loader():
    import networkx as nx

    state = {}

    def setup():
        state["g"] = nx.DiGraph()

    def load_nodes(df):
        props = df.drop(columns=["id"]).to_dict("records")
        state["g"].add_nodes_from(zip(df["id"].tolist(), props))

    def load_connections(df):
        weights = ({"weight": w} for w in df["weight"].tolist())
        state["g"].add_edges_from(zip(df["src"].tolist(), df["dst"].tolist(), weights))

    def counts():
        return state["g"].number_of_nodes(), state["g"].number_of_edges()

    return setup, load_nodes, load_connections, counts


def graph_db_loader(system):
    state = {}

    def setup():
        state.pop("conn", None)
        state.pop("db", None)
        gc.collect()
        db, conn = H.open_graph_db(system)
        conn.execute(f"CREATE NODE TABLE {NODE_TYPE}(id INT64, name STRING, city STRING, age INT64, "
                     "score DOUBLE, balance DOUBLE, PRIMARY KEY(id))")
        conn.execute(f"CREATE REL TABLE {CONNECTION_TYPE}(FROM {NODE_TYPE} TO {NODE_TYPE}, weight DOUBLE)")
        state["db"], state["conn"] = db, conn

    def load_nodes(df):
        state["conn"].execute(f"COPY {NODE_TYPE} FROM df")

    def load_connections(df):
        state["conn"].execute(f"COPY {CONNECTION_TYPE} FROM df")

    def counts():
        conn = state["conn"]
        n = conn.execute(f"MATCH (a:{NODE_TYPE}) RETURN count(*)").get_next()[0]
        m = conn.execute(f"MATCH ()-[r:{CONNECTION_TYPE}]->() RETURN count(*)").get_next()[0]
        return n, m

    return setup, load_nodes, load_connections, counts


def make_loader(system):
    if system == "ombrix":
        return ombrix_loader(None)
    if system in ("ombrix-mapped", "ombrix-disk"):
        return ombrix_loader(system.split("-")[1])
    if system == "numpy-floor":
        return floor_loader()
    if system == "networkx":
        return networkx_loader()
    return graph_db_loader(system)


# ---------------------------------------------------------------- one child

def run_worker(args):
    # The frames are built (and numpy and pandas imported) before the system
    # under test is imported.
    nodes, connections = make_frames(args.rows, args.edges_per_node)
    H.settle_memory()
    base = H.rss_mb()
    setup, load_nodes, load_connections, counts = make_loader(args.worker)
    rss = []  # before the first run's setup, after its nodes, after its connections

    def run_once():
        # The first run's graph is the one measured: later runs reuse the
        # memory an earlier graph freed, which would hide what theirs holds.
        first = not rss
        if first:
            H.settle_memory()
            rss.append(H.rss_mb())
        setup()  # a fresh, empty target for every run, outside the clock
        nodes_s, _ = H.clock(load_nodes, nodes)
        if first:
            H.settle_memory()
            rss.append(H.rss_mb())
        conns_s, _ = H.clock(load_connections, connections)
        if first:
            H.settle_memory()
            rss.append(H.rss_mb())
        return nodes_s, conns_s

    nodes_s, conns_s = H.median_times(run_once, args)
    H.emit({"nodes_s": nodes_s, "conns_s": conns_s, "counts": list(counts()), "base_mb": base,
            "rss_mb": rss, "origin": getattr(counts, "origin", None)})
    return 0


def added_bytes(rss_mb, rows, edges):
    """(bytes per node, bytes per connection) the loaded graph added to the
    child's resident size: the growth over the node load, then over the
    connection load (the empty target counts with the nodes)."""
    before, nodes, after = (mb * (1 << 20) for mb in rss_mb)
    return (nodes - before) / rows, (after - nodes) / edges


# ---------------------------------------------------------------- the table

def child_result(system, args):
    """One child's record of `system`: its times, counts, readings and peak;
    or the reason it failed."""
    child = H.run_worker_child(__file__, args, system)
    got = child.lines()
    if child.failure() or not got:
        return None, child.failure() or "no result"
    return {**got[-1], "peak_mb": child.peak_mb}, None


def system_records(system, results, args):
    """The two records of `system` from its children, one a round: the
    median of each figure over the rounds (a reading of the resident bytes
    swings by a tenth from child to child with what the allocator keeps)."""
    import statistics

    m = args.rows * args.edges_per_node
    if not results or any(r is None for r, _ in results):
        why = next((w for r, w in results if r is None), "no result")
        return [H.record(BENCH, w, system, error=why) for w in ("load nodes", "load connections")]
    rs = [r for r, _ in results]
    med = lambda key: statistics.median(r[key] for r in rs)
    counts = {tuple(r["counts"]) for r in rs}
    ok = counts == {(args.rows, m)}
    note = None if ok else f"counts {sorted(counts)}, expected {(args.rows, m)}"
    per = [added_bytes(r["rss_mb"], args.rows, m) for r in rs]
    per_node = statistics.median(p[0] for p in per)
    per_connection = statistics.median(p[1] for p in per)
    peak = statistics.median(r["peak_mb"] for r in rs if r["peak_mb"] is not None) if any(
        r["peak_mb"] is not None for r in rs) else None
    extra = {"base_mb": rs[0]["base_mb"], "rss_mb": rs[0]["rss_mb"], "origin": rs[0]["origin"], "rounds": len(rs),
             "added_bytes_runs": [list(p) for p in per]}
    # The peak is the child's, frames included: both loads ran in it.
    return [H.record(BENCH, "load nodes", system, s=med("nodes_s"), agree=ok, peak_mb=peak,
                     note=note, added_bytes=per_node, added_per="node", **extra),
            H.record(BENCH, "load connections", system, s=med("conns_s"), agree=ok, peak_mb=peak,
                     note=note, added_bytes=per_connection, added_per="connection", **extra)]


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.set_defaults(systems=",".join(DEFAULT_SYSTEMS))
    ap.add_argument("--rows", type=int, help="node rows (default 10^6 times --scale)")
    ap.add_argument("--edges-per-node", type=int, default=5,
                    help="connection rows per node row (default 5, so 5 x 10^6 connections)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="rounds of one child per system, the systems taking turns within each round, so "
                         "that all of them meet the same load of a shared machine; every figure is the "
                         "median over the rounds (default 1)")
    args = H.parse(ap)
    args.rows = H.scaled(args, args.rows, 1_000_000, minimum=2)
    if args.rows < 2 or args.edges_per_node < 1:
        ap.error("--rows must be at least 2, --edges-per-node at least 1")
    if args.edges_per_node >= args.rows:
        ap.error("--edges-per-node must be smaller than --rows")
    if args.worker:
        return run_worker(args)

    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    results = {system: [] for system in args.systems}
    for r in range(args.rounds):
        for system in args.systems:
            print(f"running {system} (round {r + 1} of {args.rounds}) ...", file=sys.stderr, flush=True)
            results[system].append(child_result(system, args))
    records = []
    for system in args.systems:
        records += system_records(system, results[system], args)
    H.publish(args, records)
    m = args.rows * args.edges_per_node
    print(f"{args.rows:,} nodes (int id, 3 numeric, 2 text columns); {m:,} connections "
          f"(source, target, 1 float); median of {args.repeat} after {args.warmup} warm-up, "
          f"median over {args.rounds} round(s) of one child per system")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); "
          "MB = peak resident memory of the system's process, frames included")
    H.print_results(records)
    print("resident bytes the loaded graph added (RSS after the load minus before it; the first run of "
          "each child, the median over the rounds):")
    for r in records:
        if r.get("added_bytes") is not None:
            print(f"  {r['system']:<16} {r['added_bytes']:>10,.1f} B per {r['added_per']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
