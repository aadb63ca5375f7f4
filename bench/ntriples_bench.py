#!/usr/bin/env python3
"""Loading a Wikidata-like N-Triples dump with KnowledgeGraph.load_ntriples.

The dump: --lines item lines (default 10^7 x scale) of a generated truthy
dump (labels, descriptions, typed literals, P31 classes and entity-valued
claims), written once as plain text, .gz, .zst, a multi-stream .bz2 (one bzip2
stream per 64 MiB of text, the shape of the published dumps) and a
single-stream .bz2 ("bz2-single", one stream for the whole text).

- ombrix-memory, ombrix-mapped, ombrix-disk: load_ntriples of each form on
  a memory, a mapped and a disk graph (the disk load includes writing its
  directory); the rate is triples (item lines) per second.
- pyoxigraph-parse: pyoxigraph.parse of the plain file, every triple taken;
  pyoxigraph-bulk: Store.bulk_load of the same file into an in-memory store.
- rdflib: Graph.parse of a 10^5-line sample (rdflib is far slower; its rate
  is per triple of the sample).
- floors: "cat", "gzip -dc", "zstd -dc", "bzip2 -dc" piped to "wc -l": the
  cost of decompressing and splitting the lines alone.
- scaling: the multi-stream .bz2 loaded (memory graph) with the process held
  to 1, 2, 4 ... nproc processors; the decoder uses that many minus 2
  workers, at least 2.

Each system runs in its own child, whose peak resident memory is reported.
Target: memory and mapped loads of plain text at least at pyoxigraph's
parse rate.

    python3 bench/ntriples_bench.py              # 10^7 lines
    python3 bench/ntriples_bench.py --quick      # 10^6 lines
"""
import bz2
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import _harness as H

BENCH = "ntriples"
ENT = "http://www.wikidata.org/entity/"
WDT = "http://www.wikidata.org/prop/direct/"
XSD = "http://www.w3.org/2001/XMLSchema#"
SYSTEMS = ["ombrix-memory", "ombrix-mapped", "ombrix-disk", "pyoxigraph-parse", "pyoxigraph-bulk", "rdflib", "floors", "scaling"]


def generate(path, lines, seed=11):
    """About 9 lines per entity; returns the item line count."""
    rnd = random.Random(seed)
    n = 0
    q = 0
    with open(path, "w", buffering=1 << 22) as f:
        f.write("# generated Wikidata-like dump\n")
        while n < lines:
            q += 1
            s = f"<{ENT}Q{q}>"
            block = [
                f'{s} <http://www.w3.org/2000/01/rdf-schema#label> "Entity number {q}"@en .',
                f'{s} <http://www.w3.org/2000/01/rdf-schema#label> "Ding {q}"@de .',
                f'{s} <http://schema.org/description> "a generated thing \\u00e9 {q % 97}"@en .',
                f"{s} <{WDT}P31> <{ENT}Q{rnd.randint(1, 50)}> .",
                f"{s} <{WDT}P17> <{ENT}Q{rnd.randint(1, q + 100)}> .",
                f"{s} <{WDT}P131> <{ENT}Q{rnd.randint(1, q + 100)}> .",
                f'{s} <{WDT}P1082> "+{rnd.randint(0, 10**7)}"^^<{XSD}decimal> .',
                f'{s} <{WDT}P569> "+1952-03-11T00:00:00Z"^^<{XSD}dateTime> .',
                f'{s} <{WDT}P213> "id-{q}-{rnd.randint(0, 999)}" .',
            ]
            take = block[: max(0, min(len(block), lines - n))]
            f.write("\n".join(take) + "\n")
            n += len(take)
    return n


def _bz2_chunk(chunk):
    return bz2.compress(chunk, 9)


def write_forms(root, lines):
    plain = os.path.join(root, "dump.nt")
    count = generate(plain, lines)
    forms = {"plain": plain}
    for ext, cmd in (("gz", ["gzip", "-1", "-c"]), ("zst", ["zstd", "-q", "-3", "-T0", "-c"])):
        out = f"{plain}.{ext}"
        with open(plain, "rb") as src, open(out, "wb") as dst:
            subprocess.run(cmd, stdin=src, stdout=dst, check=True)
        forms[ext] = out
    chunks = []
    with open(plain, "rb") as src:
        while True:
            c = src.read(64 << 20)
            if not c:
                break
            chunks.append(c)
    with ProcessPoolExecutor() as pool:
        parts = list(pool.map(_bz2_chunk, chunks))
    forms["bz2"] = f"{plain}.bz2"
    with open(forms["bz2"], "wb") as f:
        for p in parts:
            f.write(p)
    # One bzip2 stream for the whole text: decoded on one thread only.
    forms["bz2-single"] = f"{plain}.single.bz2"
    with open(plain, "rb") as src, open(forms["bz2-single"], "wb") as dst:
        subprocess.run(["bzip2", "-9", "-c"], stdin=src, stdout=dst, check=True)
    return forms, count


def worker(args, system):
    forms = dict(kv.split("=", 1) for kv in args.forms.split(","))
    if system.startswith("ombrix"):
        import ombrix

        storage = system.split("-", 1)[1]
        out = {}
        for form in ("plain", "gz", "zst", "bz2", "bz2-single"):
            def once():
                if storage == "disk":
                    d = tempfile.mkdtemp(prefix="disk_", dir=os.path.dirname(forms["plain"]))
                    shutil.rmtree(d)
                    g = ombrix.KnowledgeGraph(storage="disk", path=d)
                elif storage == "mapped":
                    g = ombrix.KnowledgeGraph(storage="mapped")
                else:
                    g = ombrix.KnowledgeGraph()
                r = g.load_ntriples(forms[form], languages=["en"])
                del g
                if storage == "disk":
                    shutil.rmtree(d, ignore_errors=True)
                return r
            secs, r = H.measure(once, args)
            out[form] = {"s": secs, "triples": r["triples_scanned"], "entities": r["entities"], "edges": r["edges"],
                         "peak_mb": H.own_peak_mb()}
        H.emit(out)
    elif system.startswith("scaling"):
        import ombrix

        k = int(system.split(":")[1])
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:k]))
        secs, r = H.measure(lambda: ombrix.KnowledgeGraph().load_ntriples(forms["bz2"], languages=["en"]), args)
        H.emit({"s": secs, "triples": r["triples_scanned"], "peak_mb": H.own_peak_mb()})
    elif system == "pyoxigraph-parse":
        import pyoxigraph

        def once():
            n = 0
            for _ in pyoxigraph.parse(path=forms["plain"], format=pyoxigraph.RdfFormat.N_TRIPLES):
                n += 1
            return n
        secs, n = H.measure(once, args)
        H.emit({"s": secs, "triples": n, "peak_mb": H.own_peak_mb()})
    elif system == "pyoxigraph-bulk":
        import pyoxigraph

        def once():
            st = pyoxigraph.Store()
            st.bulk_load(path=forms["plain"], format=pyoxigraph.RdfFormat.N_TRIPLES)
            return len(st)
        secs, n = H.measure(once, args)
        H.emit({"s": secs, "triples": n, "peak_mb": H.own_peak_mb()})
    elif system == "rdflib":
        import rdflib

        sample = forms["plain"] + ".sample"
        with open(forms["plain"]) as src, open(sample, "w") as dst:
            for i, line in enumerate(src):
                if i > 100_000:
                    break
                dst.write(line)
        secs, n = H.measure(lambda: len(rdflib.Graph().parse(sample, format="nt")), args)
        H.emit({"s": secs, "triples": n, "peak_mb": H.own_peak_mb()})


def floor(cmd):
    """(seconds, lines counted, peak MB of the largest process of the
    pipeline) of a shell pipeline ending in wc -l."""
    import time

    t = time.perf_counter()
    child = H.run_command(["bash", "-c", cmd])
    secs = time.perf_counter() - t
    if child.failure():
        raise SystemExit(f"{cmd}: {child.failure()}")
    return secs, int(child.stdout.split()[0]), child.peak_mb


def main():
    ap = H.parser(__doc__, systems=SYSTEMS, repeat=3)
    ap.add_argument("--lines", type=int, help="item lines of the dump (default 10^7 x scale)")
    ap.add_argument("--tmp", default=None, help="directory for the dump (default: the system's)")
    ap.add_argument("--forms", help=argparse_suppress())
    args = H.parse(ap)
    lines = H.scaled(args, args.lines, 10_000_000, minimum=10_000)
    if args.worker:
        worker(args, args.worker)
        return
    records = []
    root = tempfile.mkdtemp(prefix="ntriples_bench_", dir=args.tmp)
    try:
        forms, count = write_forms(root, lines)
        extra = ["--forms", ",".join(f"{k}={v}" for k, v in forms.items())]
        mb = {k: os.path.getsize(v) / 1e6 for k, v in forms.items()}
        for system in ("ombrix-memory", "ombrix-mapped", "ombrix-disk"):
            if system not in args.systems:
                continue
            child = H.run_worker_child(__file__, args, system, extra=extra)
            got = child.lines()
            if child.failure() or not got:
                records.append(H.record(BENCH, f"load {count:,} lines", system, error=child.failure() or "no output"))
                continue
            for form, r in got[-1].items():
                # The peak so far in the child: the forms load in this order.
                records.append(H.record(BENCH, f"load {form} ({mb[form]:.0f} MB)", system, s=r["s"],
                                        peak_mb=r.get("peak_mb", child.peak_mb), agree=r["triples"] == count,
                                        note=f"{r['triples'] / r['s'] / 1e6:.2f} M triples/s, "
                                             f"{r['entities']:,} entities, {r['edges']:,} edges"))
        for system in ("pyoxigraph-parse", "pyoxigraph-bulk", "rdflib"):
            if system not in args.systems:
                continue
            child = H.run_worker_child(__file__, args, system, extra=extra)
            got = child.lines()
            workload = f"load plain ({mb['plain']:.0f} MB)" if system != "rdflib" else "load plain (10^5-line sample)"
            if child.failure() or not got:
                records.append(H.record(BENCH, workload, system, error=child.failure() or "no output"))
                continue
            r = got[-1]
            records.append(H.record(BENCH, workload, system, s=r["s"], peak_mb=r.get("peak_mb", child.peak_mb),
                                    note=f"{r['triples'] / r['s'] / 1e6:.2f} M triples/s ({r['triples']:,} triples)"))
        if "floors" in args.systems:
            for form, cmd in (("plain", "cat {}"), ("gz", "gzip -dc {}"), ("zst", "zstd -dcq {}"),
                              ("bz2", "bzip2 -dc {}"), ("bz2-single", "bzip2 -dc {}")):
                secs, n, peak = floor(cmd.format(forms[form]) + " | wc -l")
                records.append(H.record(BENCH, f"load {form} ({mb[form]:.0f} MB)", "floor: " + cmd.split()[0],
                                        s=secs, peak_mb=peak, note=f"{n / secs / 1e6:.2f} M lines/s (decompress + wc -l)"))
        if "scaling" in args.systems:
            procs = len(os.sched_getaffinity(0))
            ks = sorted({1, 2, 4, 8, 16, 32, procs} & set(range(1, procs + 1)))
            base = None
            for k in ks:
                child = H.run_worker_child(__file__, args, f"scaling:{k}", extra=extra)
                got = child.lines()
                if child.failure() or not got:
                    records.append(H.record(BENCH, f"bz2 multi-stream, {k} cpus", "ombrix-memory",
                                            error=child.failure() or "no output"))
                    continue
                s = got[-1]["s"]
                base = base or s
                records.append(H.record(BENCH, f"bz2 multi-stream, {k} cpus", "ombrix-memory", s=s,
                                        peak_mb=got[-1].get("peak_mb", child.peak_mb),
                                        note=f"{got[-1]['triples'] / s / 1e6:.2f} M triples/s, "
                                             f"speed-up {base / s:.2f}"))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    H.publish(args, records)
    H.print_records(records)


def argparse_suppress():
    import argparse
    return argparse.SUPPRESS


if __name__ == "__main__":
    main()
