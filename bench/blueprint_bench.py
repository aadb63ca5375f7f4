#!/usr/bin/env python3
"""Building a graph from CSV files: ombrix's blueprint build against pandas
read_csv + add_nodes / add_connections by hand and kuzu's COPY FROM CSV.

The data is written once per size with a fixed seed into a scratch
directory: a node file (int id, a name, a city, an int and a float column
and an fk column naming another node), and a junction file of 2 rows per
node (source id, target id, a float property). Workloads per size N:

  nodes N          the node file alone
  build N          the node file, its fk edge (REFERS) and the junction file
                   (LINKED)
  streamed         one node file of --stream-mb MB built with the streaming
                   threshold at 0 (chunks of 250000 rows): the peak RSS shows
                   that a streamed file is held one chunk at a time

Systems:

  ombrix           from_blueprint_native on a blueprint naming the files
  pandas+ombrix    pandas.read_csv of each file, then KnowledgeGraph.add_nodes
                   and add_connections (the fk edge from the node frame's two
                   columns)
  kuzu             COPY ... FROM 'file.csv' into an in-memory database (the fk
                   edge from a two-column CSV written beforehand, outside the
                   clock)

Each system runs in a fresh child process; rows/s and MB/s count the input
rows and CSV bytes of the workload; MB is the child's peak resident memory.
Not a test: the numbers depend on the machine and its load.

    python3 bench/blueprint_bench.py                  # 10^6 and 10^7 rows
    python3 bench/blueprint_bench.py --quick          # 10^5 and 10^6 rows
    python3 bench/blueprint_bench.py --sizes 1000000 --systems ombrix,kuzu
"""
import argparse
import json
import os
import sys
import tempfile

import _harness as H

BENCH = "blueprint"
SYSTEMS = ("ombrix", "pandas+ombrix", "kuzu")
SEED = 20251216


# ---------------------------------------------------------------- the data

def write_files(directory, rows, seed=SEED):
    """people.csv, links.csv and refers.csv (kuzu's fk edge) for `rows` nodes."""
    import numpy as np
    import pandas as pd

    os.makedirs(directory, exist_ok=True)
    done = os.path.join(directory, "done")
    if os.path.exists(done):
        return
    rng = np.random.default_rng(seed)
    ids = rng.permutation(rows).astype(np.int64) * 3 + 1000
    chunk = 1_000_000
    for start in range(0, rows, chunk):
        part = slice(start, min(rows, start + chunk))
        n = part.stop - part.start
        people = pd.DataFrame({"id": ids[part], "name": [f"person_{i}" for i in range(part.start, part.stop)],
                               "city": [f"city_{k}" for k in rng.integers(0, 1000, n)],
                               "age": rng.integers(0, 100, n), "score": rng.random(n).round(6),
                               "friend": ids[rng.integers(0, rows, n)]})
        people.to_csv(os.path.join(directory, "people.csv"), index=False, mode="w" if start == 0 else "a",
                      header=start == 0)
        people[["id", "friend"]].to_csv(os.path.join(directory, "refers.csv"), index=False,
                                        mode="w" if start == 0 else "a", header=start == 0)
        links = pd.DataFrame({"src": np.repeat(ids[part], 2), "dst": ids[rng.integers(0, rows, 2 * n)],
                              "weight": rng.random(2 * n).round(6)})
        links.to_csv(os.path.join(directory, "links.csv"), index=False, mode="w" if start == 0 else "a",
                     header=start == 0)
    open(done, "w").close()


def blueprint(directory, with_edges):
    spec = {"csv": "people.csv", "title": "name"}
    if with_edges:
        spec["connections"] = {
            "fk_edges": {"REFERS": {"target": "Person", "fk": "friend"}},
            "junction_edges": {"LINKED": {"csv": "links.csv", "source_fk": "src", "target": "Person",
                                          "target_fk": "dst", "properties": ["weight"],
                                          "property_types": {"weight": "float"}}}}
    path = os.path.join(directory, "nodes.json" if not with_edges else "build.json")
    with open(path, "w") as f:
        json.dump({"nodes": {"Person": spec}}, f)
    return path


def input_bytes(directory, with_edges):
    names = ["people.csv"] + (["links.csv"] if with_edges else [])
    return sum(os.path.getsize(os.path.join(directory, n)) for n in names)


# ---------------------------------------------------------------- the systems

def run_ombrix(directory, with_edges, stream=False):
    import ombrix

    if stream:
        os.environ["OMBRIX_BLUEPRINT_STREAMING_THRESHOLD_MB"] = "0"
    path = blueprint(directory, with_edges)

    def once():
        g, _ = ombrix.from_blueprint_native(path)
        return tuple(g.shape)

    return once


def run_pandas(directory, with_edges):
    import warnings

    import ombrix
    import pandas as pd

    def once():
        g = ombrix.KnowledgeGraph()
        people = pd.read_csv(os.path.join(directory, "people.csv"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            g.add_nodes(people, "Person", "id", node_title_field="name")
            if with_edges:
                g.add_connections(people[["id", "friend"]], "REFERS", "Person", "id", "Person", "friend")
                links = pd.read_csv(os.path.join(directory, "links.csv"))
                g.add_connections(links, "LINKED", "Person", "src", "Person", "dst", columns=["weight"])
        return tuple(g.shape)

    return once


def run_kuzu(directory, with_edges):
    import gc

    def once():
        gc.collect()
        db, conn = H.open_graph_db("kuzu")
        conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, city STRING, age INT64, score DOUBLE, "
                     "friend INT64, PRIMARY KEY(id))")
        conn.execute(f"COPY Person FROM '{os.path.join(directory, 'people.csv')}' (HEADER=true)")
        if with_edges:
            conn.execute("CREATE REL TABLE REFERS(FROM Person TO Person)")
            conn.execute("CREATE REL TABLE LINKED(FROM Person TO Person, weight DOUBLE)")
            conn.execute(f"COPY REFERS FROM '{os.path.join(directory, 'refers.csv')}' (HEADER=true)")
            conn.execute(f"COPY LINKED FROM '{os.path.join(directory, 'links.csv')}' (HEADER=true)")
        n = conn.execute("MATCH (a:Person) RETURN count(*)").get_next()[0]
        m = 0
        if with_edges:
            m = conn.execute("MATCH ()-[r]->() RETURN count(*)").get_next()[0]
        return (n, m)

    return once


def run_worker(args):
    workload = json.loads(args.workload)
    directory, with_edges, stream = workload["dir"], workload["edges"], workload.get("stream", False)
    if args.worker == "ombrix":
        once = run_ombrix(directory, with_edges, stream)
    elif args.worker == "pandas+ombrix":
        once = run_pandas(directory, with_edges)
    else:
        once = run_kuzu(directory, with_edges)
    s, shape = H.measure(once, args)
    H.emit({"s": s, "shape": list(shape)})
    return 0


# ---------------------------------------------------------------- the table

def workload_records(args, name, directory, rows, with_edges, systems, stream=False):
    out = []
    expected = None
    size = input_bytes(directory, with_edges)
    for system in systems:
        print(f"running {name} / {system} ...", file=sys.stderr, flush=True)
        spec = json.dumps({"dir": directory, "edges": with_edges, "stream": stream})
        child = H.run_worker_child(__file__, args, system, extra=["--workload", spec])
        got = child.lines()
        if child.failure() or not got:
            out.append(H.record(BENCH, name, system, error=child.failure() or "no result"))
            continue
        r = got[-1]
        nodes = r["shape"][0]
        expected = expected if expected is not None else nodes
        in_rows = rows * (4 if with_edges else 1)
        note = f"{in_rows / r['s'] / 1e6:.2f} M rows/s, {size / r['s'] / 1e6:.0f} MB/s"
        out.append(H.record(BENCH, name, system, s=r["s"], agree=nodes == rows, peak_mb=child.peak_mb,
                            note=note, shape=r["shape"]))
    return out


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.add_argument("--sizes", help="comma-separated node row counts (default 10^6,10^7 times --scale)")
    ap.add_argument("--stream-mb", type=float, help="size of the streamed node file (default 1024 MB times --scale;"
                                                    " 0 skips it)")
    ap.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "ombrix_blueprint_bench"),
                    help="where the CSV files are written (kept between runs)")
    ap.add_argument("--workload", help=argparse.SUPPRESS)
    args = H.parse(ap)
    if args.worker:
        return run_worker(args)
    sizes = ([int(x) for x in args.sizes.split(",")] if args.sizes
             else [H.scaled(args, None, 1_000_000), H.scaled(args, None, 10_000_000)])
    records = []
    for rows in sizes:
        directory = os.path.join(args.data_dir, f"n{rows}")
        print(f"writing {rows:,} rows to {directory} ...", file=sys.stderr, flush=True)
        write_files(directory, rows)
        records += workload_records(args, f"nodes {rows:,}", directory, rows, False, args.systems)
        records += workload_records(args, f"build {rows:,}", directory, rows, True, args.systems)
    stream_mb = args.stream_mb if args.stream_mb is not None else 1024 * args.scale
    if stream_mb > 0:
        rows = int(stream_mb * 1e6 / 58)  # about 58 bytes per row
        directory = os.path.join(args.data_dir, f"n{rows}")
        print(f"writing {rows:,} rows to {directory} ...", file=sys.stderr, flush=True)
        write_files(directory, rows)
        records += workload_records(args, f"streamed {stream_mb:.0f} MB", directory, rows, False, ["ombrix"],
                                    stream=True)
    H.publish(args, records)
    print("nodes N: the node file alone; build N: nodes, an fk edge and a junction file of 2N rows; "
          f"median of {args.repeat} after {args.warmup} warm-up")
    print("ratio = system time / ombrix time (above 1: ombrix is faster); MB = peak resident memory")
    H.print_records(records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
