#!/usr/bin/env python3
"""Loading graphs from pandas: ombrix against networkx, an embedded graph
database peer (kuzu) and the NumPy floor.

One node frame of --rows rows (int id, three numeric columns, two text
columns) and one connection frame of --rows x --edges-per-node rows (int
source id, int target id, one float property) are generated with a fixed
seed. Every system loads the same two frames, nodes first, then connections
between those nodes:

  ombrix           KnowledgeGraph.add_nodes / add_connections (memory storage;
                   "ombrix-mapped" with storage="mapped")
  numpy-floor      copy every column out of the frame into its own NumPy array
                   (numbers copied, texts materialised as fixed-width NumPy
                   text): reading each value once, the least any loader does
  networkx         DiGraph.add_nodes_from / add_edges_from, fed from the frame
                   (the row-to-dict conversion is timed, a user has to do it)
  kuzu, kuzu-1t    COPY ... FROM the frame into an in-memory database, with
                   the peer's default thread count and with one thread

Each system runs in a fresh child process (so peak memory is its own and one
system's garbage does not slow the next); the frames are built there before
the clock starts. The table gives the best of --repeat runs, each on a fresh
graph, and the ratio "system time / ombrix time" (above 1: ombrix is faster).
Not a test: the numbers depend on the machine and on its load.

    python3 bench/load_bench.py                         # 10^6 nodes, 5 x 10^6 connections
    python3 bench/load_bench.py --rows 100000           # scaled down
    python3 bench/load_bench.py --module-dir /tmp/build-x --systems ombrix,kuzu
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time

SYSTEMS = ("ombrix", "ombrix-mapped", "numpy-floor", "networkx", "kuzu", "kuzu-1t")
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
        state["kg"] = ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()

    def load_nodes(df):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a skipped row would be a wrong load
            state["nodes"] = state["kg"].add_nodes(df, NODE_TYPE, "id", node_title_field="name")

    def load_connections(df):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            state["conns"] = state["kg"].add_connections(df, CONNECTION_TYPE, NODE_TYPE, "src", NODE_TYPE, "dst",
                                                         columns=["weight"])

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


def kuzu_loader(threads):
    import kuzu

    state = {}

    def setup():
        state.pop("conn", None)
        state.pop("db", None)
        gc.collect()
        db = kuzu.Database(":memory:")
        conn = kuzu.Connection(db)
        if threads:
            conn.set_max_threads_for_exec(threads)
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
    if system == "ombrix-mapped":
        return ombrix_loader("mapped")
    if system == "numpy-floor":
        return floor_loader()
    if system == "networkx":
        return networkx_loader()
    if system == "kuzu":
        return kuzu_loader(0)
    if system == "kuzu-1t":
        return kuzu_loader(1)
    raise SystemExit(f"unknown system {system!r}")


# ---------------------------------------------------------------- one child

def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak_rss():
    # Writing 5 to clear_refs resets the peak resident size (Linux), so the
    # peak seen after the loads is theirs and not that of building the frames.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def timed(fn, arg):
    gc.collect()
    t0 = time.perf_counter()
    fn(arg)
    return time.perf_counter() - t0


def run_worker(args):
    if args.module_dir and args.module_dir not in sys.path:
        sys.path.insert(0, args.module_dir)
    # The frames are built (and numpy and pandas imported) before the system
    # under test is imported.
    nodes, connections = make_frames(args.rows, args.edges_per_node)
    gc.collect()
    reset_peak_rss()
    base = status_mb("VmRSS")
    setup, load_nodes, load_connections, counts = make_loader(args.worker)
    best_nodes = best_conns = float("inf")
    got = None
    for _ in range(args.repeat):
        setup()
        best_nodes = min(best_nodes, timed(load_nodes, nodes))
        best_conns = min(best_conns, timed(load_connections, connections))
        got = counts()
    peak = status_mb("VmHWM")
    print(json.dumps({"system": args.worker, "nodes_s": best_nodes, "conns_s": best_conns,
                      "counts": list(got), "base_mb": base, "peak_mb": peak,
                      "origin": getattr(counts, "origin", None)}))
    return 0


# ---------------------------------------------------------------- the table

def run_child(system, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", system, "--rows", str(args.rows),
           "--edges-per-node", str(args.edges_per_node), "--repeat", str(args.repeat)]
    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (args.module_dir, env.get("PYTHONPATH")) if p)
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        return {"system": system, "error": tail}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt_ratio(value, ref):
    if value is None or ref is None or ref <= 0:
        return "-"
    return f"{value / ref:.2f}"


def print_table(results, args):
    m = args.rows * args.edges_per_node
    print(f"{args.rows:,} nodes (int id, 3 numeric, 2 text columns); {m:,} connections "
          f"(source, target, 1 float); best of {args.repeat}")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); "
          "MB = peak resident memory above the frames")
    origins = sorted({r["origin"] for r in results if r.get("origin")})
    for origin in origins:
        print(f"ombrix module: {origin}")
    head = f"{'system':<15}{'nodes s':>10}{'ratio':>8}{'conns s':>10}{'ratio':>8}{'MB':>8}  check"
    print(head)
    print("-" * len(head))
    ref = next((r for r in results if r["system"] == "ombrix" and "error" not in r), None)
    for r in results:
        if "error" in r:
            print(f"{r['system']:<15}  failed: {r['error']}")
            continue
        ok = tuple(r["counts"]) == (args.rows, m)
        check = "ok" if ok else f"WRONG counts {tuple(r['counts'])}"
        print(f"{r['system']:<15}{r['nodes_s']:>10.3f}{fmt_ratio(r['nodes_s'], ref and ref['nodes_s']):>8}"
              f"{r['conns_s']:>10.3f}{fmt_ratio(r['conns_s'], ref and ref['conns_s']):>8}"
              f"{r['peak_mb'] - r['base_mb']:>8.0f}  {check}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000, help="node rows (default 10^6)")
    ap.add_argument("--edges-per-node", type=int, default=5,
                    help="connection rows per node row (default 5, so 5 x 10^6 connections)")
    ap.add_argument("--repeat", type=int, default=1, help="runs per system, best one counts (default 1)")
    ap.add_argument("--systems", default=",".join(SYSTEMS),
                    help=f"comma-separated subset of {', '.join(SYSTEMS)}")
    ap.add_argument("--module-dir", default=os.environ.get("OMBRIX_MODULE_DIR"),
                    help="directory holding a built ombrix module (default: $OMBRIX_MODULE_DIR, "
                         "else the installed one)")
    ap.add_argument("--json", action="store_true", help="print the raw results as JSON lines too")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rows < 2 or args.repeat < 1 or args.edges_per_node < 1:
        ap.error("--rows must be at least 2, --repeat and --edges-per-node at least 1")
    if args.edges_per_node >= args.rows:
        ap.error("--edges-per-node must be smaller than --rows")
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
    print_table(results, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
