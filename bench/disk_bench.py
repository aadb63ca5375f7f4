#!/usr/bin/env python3
"""Saving a disk graph as a directory and opening it again.

save: a graph of --edges random connections over --edges/10 nodes (one
connection property) is switched to disk mode and saved into a new
directory (every file synced, the directory swapped into place). The rate
is the saved directory's bytes per second of that first save, which writes
every file; "save unchanged" saves the same graph again into new places
(median), where the array files it did not change are hard-linked. Peer: numpy.tofile of the same
arrays (the saved array files read back with numpy.fromfile), each file
synced too; the ratio is numpy time / ombrix time (above 1: ombrix is
faster).

reopen: ombrix.load of saved directories of three sizes (x1, x4, x16 of
--edges / 16); reopen time should stay flat against size. The note gives
time per size and the largest over the smallest. "reopen + first hop"
adds one anchored hop, the first use, which checks the connection arrays
the load only mapped.

peers (systems ombrix-disk, ombrix, kuzu, kuzu-1t): --nodes Person nodes
(default 10^6) and --edges random FOLLOWS connections (default 10^7; up to
10^8 with OMBRIX_CSR_CHUNK_MB=512; loaded in frames of --chunk-edges
connections, made one at a time), each system in a fresh child whose peak
resident memory (the kernel's account) and peak anonymous memory (RssAnon,
sampled by the parent every 20 ms) are reported. Workloads:
  build   load plus CSR build until saved (ombrix-disk: a disk graph at a
          path, saved there; ombrix: memory, saved as one file) or
          checkpointed (kuzu: an on-disk database, COPY, CHECKPOINT)
  save    a second save into a new place (kuzu: CHECKPOINT again)
  reopen  open the saved graph and answer a first count
  reopen fresh  the same in a new process that imports only the system: its
          resident memory (anonymous, file-backed) above what it held after
          the import
  hop1, hop2, hop1to3, top_reached: the texts of bench/hop_bench.py, run on
          the reopened graph
With --properties the Person nodes also get a short name, an integer and a
float, and each connection an integer (the frame of the graph-memory rows),
and the build note gives the saved directory's (or file's) size; the save
bench (system numpy) then saves that graph, --edges connections over
--edges/10 Person nodes. The peers' save row has a floor, plain-write: the
files of the directory the second save wrote, read into memory and written
again, each synced (that save links the arrays it did not change).
The ratio is peer time / ombrix-disk time (above 1: ombrix is faster).
Each note gives the anonymous and file-backed resident memory
(/proc/self/smaps_rollup) left once the build's frames are dropped and
after the reopen. "under limit": the reopened ombrix-disk directory answers
the hop workloads again in a child whose address space is limited
(RLIMIT_AS, --limit-mb, default 1,000 MB: below the graph's in-memory
size) and that imports ombrix alone; its answers are checked against the
unlimited ones.

    python3 bench/disk_bench.py --systems numpy,reopen          # the save rate and reopen scaling
    python3 bench/disk_bench.py --systems ombrix-disk,kuzu --scale 0.1
"""
import os
import shutil
import sys
import tempfile
import time

import _harness as H
from csr_bench import PeakAnon

BENCH = "disk"
PEERS = ("ombrix-disk", "ombrix", "kuzu", "kuzu-1t")
PEER_WORKLOADS = ("build", "save", "reopen", "reopen fresh", "hop1", "hop2", "hop1to3", "top_reached")


def build(nodes, edges, seed=5):
    import numpy as np
    import pandas as pd

    import ombrix

    rng = np.random.default_rng(seed)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(nodes), "v": rng.random(nodes)}), "N", "id")
    g.add_connections(pd.DataFrame({"s": rng.integers(0, nodes, edges), "t": rng.integers(0, nodes, edges),
                                    "w": rng.integers(0, 100, edges)}),
                      "R", "N", "s", "N", "t", columns=["w"], conflict_handling="preserve")
    g.enable_disk_mode()
    return g


def dir_bytes(d):
    return sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in os.walk(d) for f in fs)


def build_people(nodes, edges, chunk_edges):
    """The graph of the peers bench with --properties, loaded in memory and
    switched to disk mode (its first save writes every file)."""
    import ombrix

    people, chunks = follows(nodes, edges, chunk_edges, properties=True)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(people, "Person", "id")
    for conns in chunks:
        g.add_connections(conns, "FOLLOWS", "Person", "src", "Person", "dst", columns=["w"],
                          conflict_handling="preserve")
    g.enable_disk_mode()
    return g


def worker_save(args, nodes, edges):
    import numpy as np

    g = build_people(nodes, edges, args.chunk_edges) if args.properties else build(nodes, edges)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        k = [0]

        def save_once():
            k[0] += 1
            g.save(os.path.join(root, f"s{k[0]}"))

        # The first save writes every file; later ones of the unchanged graph
        # link its array files from the tree it now belongs to.
        secs, _ = H.clock(save_once)
        saved = os.path.join(root, f"s{k[0]}")
        linked_secs, _ = H.measure(save_once, args)
        size = dir_bytes(saved)
        edges = g.shape[1]
        # The numpy floor needs only the saved files: the graph goes first,
        # and the floor's peak counts from what is left.
        peak = H.own_peak_mb()
        del g
        H.settle_memory()
        H.reset_own_peak()
        seg = os.path.join(saved, "seg_000")
        arrays = {f: np.fromfile(os.path.join(seg, f), dtype=np.uint8)
                  for f in sorted(os.listdir(seg)) if f.endswith(".bin")}
        j = [0]

        def tofile_once():
            j[0] += 1
            out = os.path.join(root, f"np{j[0]}")
            os.mkdir(out)
            for name, a in arrays.items():
                with open(os.path.join(out, name), "wb") as f:
                    a.tofile(f)
                    f.flush()
                    os.fsync(f.fileno())

        np_secs, _ = H.measure(tofile_once, args)
        np_bytes = sum(a.nbytes for a in arrays.values())
    H.emit({"s": secs, "linked_s": linked_secs, "bytes": size, "np_s": np_secs, "np_bytes": np_bytes,
            "edges": edges, "peak_mb": peak, "np_peak_mb": H.own_peak_mb()})


def worker_reopen(args, nodes, edges):
    import ombrix

    g = build(nodes, edges)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        d = os.path.join(root, "g")
        g.save(d)
        del g
        secs, _ = H.measure(lambda: ombrix.load(d), args)

        def first_hop():
            h = ombrix.load(d)
            return h.cypher("MATCH (n:N {id: 0})-[r]->() RETURN count(r) AS k").to_list()

        # The first use checks the connection arrays the load only mapped.
        first_secs, _ = H.measure(first_hop, args)
        H.emit({"s": secs, "first_s": first_secs, "bytes": dir_bytes(d), "edges": edges})


# ---------------------------------------------------------------- peers

def follows(nodes, edges, chunk_edges, seed=7, properties=False):
    """The Person frame and a generator of the FOLLOWS frames: one frame of
    all pairs up to chunk_edges, else one per chunk of that many pairs,
    each made when it is loaded, so the worker holds one chunk, not every
    pair. Repeated pairs are dropped within a frame; pairs repeated across
    chunks (about 5,000 at 10^8 over 10^6 nodes) stay."""
    import numpy as np
    import pandas as pd

    people = pd.DataFrame({"id": np.arange(nodes, dtype=np.int64)})
    if properties:
        rng = np.random.default_rng(seed + 1)
        people["name"] = pd.Series([f"p{i}" for i in range(nodes)], dtype=object)
        people["age"] = rng.integers(0, 100, nodes, dtype=np.int64)
        people["score"] = rng.random(nodes)

    def chunks():
        for k, lo in enumerate(range(0, edges, chunk_edges)):
            n = min(chunk_edges, edges - lo)
            # The first chunk keeps the single-frame data of smaller runs.
            rng = np.random.default_rng(seed if k == 0 else [seed, k])
            conns = pd.DataFrame({"src": rng.integers(0, nodes, n, dtype=np.int64),
                                  "dst": rng.integers(0, nodes, n, dtype=np.int64)})
            if properties:
                conns["w"] = rng.integers(0, 1000, n, dtype=np.int64)
            # One connection per pair: every system then holds the same multigraph.
            yield conns.drop_duplicates(["src", "dst"], ignore_index=True)

    return people, chunks()


class OmbrixPeer:
    def __init__(self, root, disk):
        self.root, self.disk = root, disk
        self.where = os.path.join(root, "g" if disk else "g.obq")

    def build(self, people, chunks, properties=False):
        import ombrix

        g = (ombrix.KnowledgeGraph(storage="disk", path=self.where) if self.disk else ombrix.KnowledgeGraph())
        g.add_nodes(people, "Person", "id")
        for conns in chunks:
            g.add_connections(conns, "FOLLOWS", "Person", "src", "Person", "dst", conflict_handling="preserve",
                              columns=[c for c in conns.columns if c not in ("src", "dst")] or None)
            del conns
        g.save(self.where)
        self.g = g

    def save(self, k):
        self.g.save(os.path.join(self.root, f"again{k}" + ("" if self.disk else ".obq")))

    def reopen(self):
        import ombrix

        self.g = None
        self.g = ombrix.load(self.where)
        return self.g.cypher("MATCH (a:Person) RETURN count(*) AS n").to_list()[0]["n"]

    def run(self, text, params):
        r = self.g.cypher(text, params=params, timeout_ms=0)
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]


class KuzuPeer:
    def __init__(self, root, system):
        import kuzu

        self.kuzu, self.threads = kuzu, H.GRAPH_DB_PEERS[system][1]
        self.where = os.path.join(root, "kuzu.db")

    def open(self):
        self.db = self.kuzu.Database(self.where)
        self.conn = self.kuzu.Connection(self.db)
        if self.threads:
            self.conn.set_max_threads_for_exec(self.threads)

    def build(self, people, chunks, properties=False):
        self.open()
        if properties:
            self.conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, score DOUBLE, "
                              "PRIMARY KEY(id))")
            self.conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person, w INT64)")
        else:
            self.conn.execute("CREATE NODE TABLE Person(id INT64, PRIMARY KEY(id))")
            self.conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person)")
        self.conn.execute("COPY Person FROM people")
        for conns in chunks:  # COPY finds the frame by its name
            self.conn.execute("COPY FOLLOWS FROM conns")
            del conns
        self.conn.execute("CHECKPOINT")

    def save(self, k):
        self.conn.execute("CHECKPOINT")

    def reopen(self):
        self.conn = self.db = None
        self.open()
        return self.conn.execute("MATCH (a:Person) RETURN count(*)").get_next()[0]

    def run(self, text, params):
        return self.conn.execute(text, params).get_all()


def resident_mb():
    """(anonymous, file-backed) resident MB of this process."""
    got = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Anonymous:"):
                got[parts[0]] = int(parts[1]) / 1024.0
    return got["Anonymous:"], got["Rss:"] - got["Anonymous:"]


# The child of "under limit": ombrix alone (no frames library), the limit
# set before the interpreter starts; one JSON line per workload.
LIMITED = r'''
import json, sys, time
import ombrix
job = json.loads(sys.stdin.read())
g = ombrix.load(job["dir"])
for name, text in job["queries"].items():
    t = time.perf_counter()
    r = g.cypher(text, params={"ids": job["starts"]}, timeout_ms=0)
    s = time.perf_counter() - t
    cols = r["columns"]
    print(json.dumps({"workload": name, "s": s, "rows": [[row[c] for c in cols] for row in r["rows"]]}), flush=True)
with open("/proc/self/status") as f:
    vm = [int(l.split()[1]) / 1024.0 for l in f if l.startswith("VmPeak:")][0]
print(json.dumps({"vm_peak_mb": vm}), flush=True)
'''


# The child of "reopen fresh" (after resident_mb's source): one JSON line.
FRESH = r'''
import json, sys, time
kind, where = sys.argv[1], sys.argv[2]
if kind == "kuzu":
    import kuzu
else:
    import ombrix
before = resident_mb()
t = time.perf_counter()
if kind == "kuzu":
    db = kuzu.Database(where)
    conn = kuzu.Connection(db)
    n = conn.execute("MATCH (a:Person) RETURN count(*)").get_next()[0]
else:
    g = ombrix.load(where)
    n = g.cypher("MATCH (a:Person) RETURN count(*) AS n").to_list()[0]["n"]
s = time.perf_counter() - t
after = resident_mb()
print(json.dumps({"s": s, "rows": [[n]], "fresh_mb": [after[0] - before[0], after[1] - before[1]]}))
'''


def run_fresh(args, system, where):
    """The FRESH child's record, or an error text."""
    import json
    import subprocess

    kind = "kuzu" if system.startswith("kuzu") else "ombrix"
    import inspect

    # The child measures itself with this script's own resident_mb.
    script = inspect.getsource(resident_mb) + FRESH
    done = subprocess.run([sys.executable, "-c", script, kind, where], capture_output=True, text=True,
                          env=H.module_env(args.module_dir))
    lines = [json.loads(l) for l in done.stdout.splitlines() if l.startswith("{")]
    if done.returncode != 0 or not lines:
        return None, (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1][:160]
    return lines[-1], None


def run_limited(args, where, queries, starts):
    """The LIMITED child's records, or an error text."""
    import json
    import resource
    import subprocess

    limit = args.limit_mb << 20

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    # Few malloc arenas: each reserves address space the limit counts.
    env = dict(H.module_env(args.module_dir), MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", LIMITED], input=json.dumps(
        {"dir": where, "queries": queries, "starts": starts}), capture_output=True, text=True, env=env,
        preexec_fn=cap)
    lines = [json.loads(l) for l in done.stdout.splitlines() if l.startswith("{")]
    if done.returncode != 0:
        return lines, (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1][:160]
    return lines, None


def plain_write(src, out_root, args):
    """The floor of a save: the files of the saved directory `src`, read
    into memory first, written into new directories and each synced, as a
    save writes them (median seconds, bytes). The copies stay until the
    worker's temporary directory goes, as the saves' do."""
    files = []
    for base, _, names in os.walk(src):
        for f in names:
            with open(os.path.join(base, f), "rb") as fh:
                files.append((os.path.relpath(os.path.join(base, f), src), fh.read()))
    k = [0]

    def write_once():
        k[0] += 1
        out = f"{out_root}{k[0]}"
        for rel, data in files:
            path = os.path.join(out, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(data)
                fh.flush()
                os.fsync(fh.fileno())

    s, _ = H.measure(write_once, args)
    return s, sum(len(d) for _, d in files)


def worker_peer(args, system, nodes, edges):
    import gc

    import hop_bench as HB

    people, conns = follows(nodes, edges, args.chunk_edges, properties=args.properties)
    starts = HB.pick_starts(people["id"].to_numpy(), args.starts)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        peer = KuzuPeer(root, system) if system.startswith("kuzu") else OmbrixPeer(root, system == "ombrix-disk")
        dialect = 1 if system.startswith("kuzu") else 0
        # Build and save change what they measure, so each runs once. Each
        # workload's own peak anonymous memory is sampled by a separate
        # process (the calls hold the interpreter lock).
        with PeakAnon() as p:
            s, _ = H.clock(peer.build, people, conns, args.properties)
        del people, conns
        gc.collect()
        size = dir_bytes(peer.where) if os.path.isdir(peer.where) else os.path.getsize(peer.where)
        H.emit({"workload": "build", "s": s, "anon_mb": p.peak, "after_mb": resident_mb(), "size_mb": size / 2**20})
        with PeakAnon() as p:
            s, _ = H.clock(peer.save, 1)
        H.emit({"workload": "save", "s": s, "anon_mb": p.peak})
        if system == "ombrix-disk":
            s, written = plain_write(peer.where, os.path.join(root, "plain"), args)
            H.emit({"workload": "save", "system": "plain-write", "s": s, "mib": written / 2**20})
        with PeakAnon() as p:
            s, n = H.clock(peer.reopen)
        H.emit({"workload": "reopen", "s": s, "rows": [[n]], "anon_mb": p.peak, "after_mb": resident_mb()})
        if system.startswith("kuzu"):
            peer.conn = peer.db = None  # the database file is opened by one process at a time
        fresh, error = run_fresh(args, system, peer.where)
        H.emit({"workload": "reopen fresh", "same_as": "reopen", "error": error, **(fresh or {})})
        if system.startswith("kuzu"):
            peer.open()
        for name in args.workloads.split(","):
            if name not in HB.QUERIES:
                continue
            try:
                with PeakAnon() as p:
                    s, rows = H.measure(lambda: peer.run(HB.QUERIES[name][dialect], {"ids": starts}), args)
                H.emit({"workload": name, "s": s, "rows": H.plain(rows), "anon_mb": p.peak})
            except Exception as e:  # a failing workload is reported, the others still run
                H.emit({"workload": name, "error": H.error_text(e)})
        if system == "ombrix-disk" and args.limit_mb:
            peer.g = None
            gc.collect()
            queries = {n: HB.QUERIES[n][0] for n in args.workloads.split(",") if n in HB.QUERIES}
            lines, error = run_limited(args, peer.where, queries, starts)
            vm = next((r["vm_peak_mb"] for r in lines if "vm_peak_mb" in r), None)
            for r in lines:
                if "workload" in r:
                    H.emit({"workload": f"{r['workload']} under limit", "same_as": r["workload"], "s": r["s"],
                            "rows": r["rows"], "vm_peak_mb": vm})
            if error:
                H.emit({"workload": "hop under limit", "error": error})


def run_sampled(cmd, env):
    """Runs cmd to its end, sampling its anonymous resident memory; (stdout,
    stderr, return code, peak RSS MB, peak anonymous MB)."""
    import subprocess

    with tempfile.TemporaryFile("w+") as so, tempfile.TemporaryFile("w+") as se:
        proc = subprocess.Popen(cmd, env=env, stdout=so, stderr=se, text=True)
        peak_anon = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            peak_anon = max(peak_anon, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.02)
        so.seek(0)
        se.seek(0)
        return so.read(), se.read(), os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024.0, peak_anon / 1024.0


def run_peers(args, nodes, edges):
    import json

    records, answers = [], {}
    for system in [s for s in args.systems if s in PEERS]:
        cmd = [sys.executable, os.path.abspath(__file__), *args.argv, "--worker", f"peer-{system}"]
        out, err, rc, peak, anon = run_sampled(cmd, H.module_env(args.module_dir))
        seen = set()
        for line in out.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                continue
            w = r.get("workload")
            if not w:
                continue
            seen.add(w)
            agree = None
            if "rows" in r:
                key = r.get("same_as", w)
                answers.setdefault(key, r["rows"])
                agree = answers[key] == r["rows"]
            own = f"; this workload {r['anon_mb']:.0f} MB" if "anon_mb" in r else ""
            if "after_mb" in r:
                own += f"; after it {r['after_mb'][0]:.0f} MB anonymous, {r['after_mb'][1]:.0f} MB file-backed"
            if "fresh_mb" in r:
                own = f"; a new process: +{r['fresh_mb'][0]:.0f} MB anonymous, +{r['fresh_mb'][1]:.0f} MB file-backed"
            if "size_mb" in r:
                own += f"; saved {r['size_mb']:.1f} MiB"
            if "vm_peak_mb" in r:
                own = (f"; address space limited to {args.limit_mb:,} MB (peak "
                       f"{r['vm_peak_mb'] or 0:.0f} MB), answers as without")
            if "mib" in r:
                own = f"; {r['mib']:.1f} MiB: the saved directory's files read into memory, written and synced"
            records.append(H.record(BENCH, f"{w} {nodes:,}/{edges:,}", r.get("system", system), s=r.get("s"),
                                    agree=agree,
                                    peak_mb=peak, error=r.get("error"), note=f"peak anon {anon:.0f} MB{own}"))
        if rc != 0:
            why = (err.strip().splitlines() or [f"exit status {rc}"])[-1][:160]
            for w in PEER_WORKLOADS:
                if w not in seen:
                    records.append(H.record(BENCH, f"{w} {nodes:,}/{edges:,}", system, error=why, peak_mb=peak))
    return records


def main():
    ap = H.parser(__doc__, systems=[*PEERS, "numpy", "reopen"], repeat=3)
    ap.add_argument("--edges", type=int, help="connections (default 10^7 x scale; the save-rate bench 4 x 10^6 x scale)")
    ap.add_argument("--nodes", type=int, help="Person nodes of the peers bench (default 10^6 x scale)")
    ap.add_argument("--starts", type=int, default=100, help="start persons of the hop workloads (default 100)")
    ap.add_argument("--workloads", default=",".join(PEER_WORKLOADS), help="hop workloads of the peers bench")
    ap.add_argument("--tmp", default=None, help="directory for the saved graphs (default: the system's)")
    ap.add_argument("--limit-mb", type=int, default=1000,
                    help="address-space limit of the ombrix-disk 'under limit' child (0: not run; default 1,000)")
    ap.add_argument("--properties", action="store_true",
                    help="peers bench: Person name, age and score, a connection integer w")
    ap.add_argument("--chunk-edges", type=int, default=10_000_000,
                    help="connections per add_connections call / COPY of the peers bench (default 10^7)")
    args = H.parse(ap)
    edges = H.scaled(args, args.edges, 4_000_000, minimum=1600)
    peer_edges = H.scaled(args, args.edges, 10_000_000, minimum=1000)
    peer_nodes = H.scaled(args, args.nodes, 1_000_000, minimum=100)
    if args.worker and args.worker.startswith("peer-"):
        worker_peer(args, args.worker[len("peer-"):], peer_nodes, peer_edges)
        return
    if args.worker:
        kind, _, n = args.worker.partition(":")
        e = int(n) if n else edges
        (worker_save if kind == "save" else worker_reopen)(args, max(10, e // 10), e)
        return

    records = run_peers(args, peer_nodes, peer_edges)
    if "numpy" in args.systems:
        child = H.run_worker_child(__file__, args, "save")
        lines = child.lines()
        if child.failure() or not lines:
            records.append(H.record(BENCH, f"save {edges:,}", "ombrix", error=child.failure() or "no output"))
        else:
            r = lines[-1]
            mb = r["bytes"] / 1e6
            records.append(H.record(BENCH, f"save {edges:,}", "ombrix", s=r["s"], peak_mb=r["peak_mb"],
                                    note=f"{mb / r['s']:.0f} MB/s ({mb:.0f} MB), numpy/ombrix "
                                         f"{r['np_s'] / r['s']:.2f}"))
            # The floor runs in the ombrix child once the graph is dropped: its
            # peak counts from what that left resident.
            records.append(H.record(BENCH, f"save {edges:,}", "numpy", s=r["np_s"], peak_mb=r["np_peak_mb"],
                                    note=f"{r['np_bytes'] / 1e6 / r['np_s']:.0f} MB/s (arrays only); peak "
                                         "in the same child after the graph was dropped"))
            records.append(H.record(BENCH, f"save unchanged {edges:,}", "ombrix", s=r["linked_s"],
                                    peak_mb=r["peak_mb"],
                                    note=f"arrays linked; {mb / r['linked_s']:.0f} MB/s of directory"))
    if "reopen" in args.systems:
        times = {}
        for factor in (1, 4, 16):
            e = max(100, edges * factor // 16)
            child = H.run_worker_child(__file__, args, f"reopen:{e}")
            lines = child.lines()
            if child.failure() or not lines:
                records.append(H.record(BENCH, f"reopen {e:,}", "ombrix", error=child.failure() or "no output"))
                continue
            times[e] = lines[-1]["s"]
            records.append(H.record(BENCH, f"reopen {e:,}", "ombrix", s=lines[-1]["s"], peak_mb=child.peak_mb,
                                    note=f"{lines[-1]['bytes'] / 1e6:.0f} MB"))
            records.append(H.record(BENCH, f"reopen + first hop {e:,}", "ombrix", s=lines[-1]["first_s"],
                                    peak_mb=child.peak_mb, note="the first use checks every connection entry"))
        if len(times) == 3:
            lo, hi = min(times), max(times)
            for rec in records:
                if rec["workload"].startswith("reopen") and "first" not in rec["workload"] and rec["s"]:
                    rec["note"] += f"; x16 size / x1 size time {times[hi] / times[lo]:.2f} (flat: ~1)"
    H.publish(args, records)
    H.print_records(records)


if __name__ == "__main__":
    main()
