#!/usr/bin/env python3
"""Vector search and the .obqe embeddings file.

Search: queries per second of top-10 vector_search over a selection of
--rows nodes (default 10^5 and 10^6) with one stored vector of dimension
384 each, for the metrics cosine and dot_product. The peers are numpy:
X @ q (divided by the precomputed row norms and the query norm for cosine)
and argpartition + argsort of the 10 best, and a flat (exact) index from
PyPI (faiss-cpu, inner product over rows normalised for cosine) when it is
installed; the systems run in turns. "100 queries": the same for 100
query vectors, numpy as one matrix product and the flat index as one
batched search against 100 vector_search calls (no call takes several).

Store: set_embeddings of the n vectors from a dict of NumPy rows (and at
the first size from a dict of lists of floats) against building the NumPy
matrix from the same dict, with the resident memory the store holds over
the raw n x d x 4 bytes. The floor of either is reading
the n x d x 4 bytes of the matrix once per query; the note gives the
memory rate the ombrix time amounts to. A query agrees when both give the
same ten ids in the same order.

Cypher, over 10^5 nodes (times --scale) of the same dimension: top-10 by
vector_score (RETURN ... ORDER BY s DESC LIMIT 10 after MATCH (d:Doc),
the fused top-k scoring the store straight through), the same through
text_score with a fake model (a fixed hash-seeded vector per text,
embedded once per query), and a score filter (WHERE vector_score(...) > t
keeping about 1% of the nodes, through the filter's fast path; "row by
row" writes the bound so that every row goes through the general
evaluator). The peer is the same numpy computation (a float32
matrix-vector product over precomputed row norms plus argpartition, or
the mask), the floor the target is set against (within 1.5x). Each
system runs in a child of its own pinned to one CPU, so both compute on
one thread; the peak RSS of a workload is its child's peak while it runs
(the graph or the matrix it reads included, the setup before it left
out), and the note carries the load average at the end of the ombrix
child. A query agrees when both give the
same ids (in order for the top-k).

Files: export_embeddings and import_embeddings of the largest size in MB/s
of uncompressed payload, against gzip.compress(payload, 3) and
gzip.decompress of the same payload (what the format itself costs:
deflate at level 3). An export agrees when the file's member decompresses
to exactly the payload numpy built; an import when every vector came back.

The vectors enter the graph through import_embeddings of a file built
with numpy (stored, not compressed), which keeps the setup fast. Not a
test: the numbers depend on the machine and on its load.

    python3 bench/vector_bench.py                  # 10^5 and 10^6 rows
    python3 bench/vector_bench.py --quick          # 10^4 and 10^5 rows
    python3 bench/vector_bench.py --parts search,store --rows 100000
"""
import gzip
import os
import tempfile

import _harness as H

BENCH = "vector"
DIM = 384
TOP = 10


def payload_parts(X, chunk=None):
    """The .obqe payload of one store Doc.body over ids 0..n-1 (UniqueId):
    its head, then its rows in pieces of `chunk` rows (all at once when
    None)."""
    import numpy as np

    n, d = X.shape
    head = np.array([1], "<u8").tobytes()
    head += np.array([3], "<u8").tobytes() + b"Doc" + np.array([4], "<u8").tobytes() + b"body"
    yield head + np.array([d, n], "<u8").tobytes()
    entry = np.dtype([("variant", "<u4"), ("id", "<u4"), ("n", "<u8"), ("v", "<f4", (d,))])
    step = chunk or max(n, 1)
    for lo in range(0, n, step):
        hi = min(n, lo + step)
        rows = np.empty(hi - lo, entry)
        rows["variant"] = 0
        rows["id"] = np.arange(lo, hi, dtype=np.uint32)
        rows["n"] = d
        rows["v"] = X[lo:hi]
        yield rows.tobytes()


def payload_of(X):
    return b"".join(payload_parts(X))


def ombrix_graph(X):
    """A graph of one Doc node per row of X (ids 0..n-1) with the rows as
    the store Doc.body, entered through import_embeddings of a stored (not
    compressed) file written piece by piece."""
    import numpy as np
    import pandas as pd

    import ombrix

    n = len(X)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "body": ["t"] * n}), "Doc", "id")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "setup.obqe")
        with open(path, "wb") as f:
            f.write(b"OBQE\x01\x00\x00\x00")
            with gzip.GzipFile(fileobj=f, mode="wb", compresslevel=0) as z:
                for part in payload_parts(X, chunk=4096):
                    z.write(part)
        g.import_embeddings(path)
    return g


def build_matrix(n, seed=5):
    import numpy as np

    return np.random.default_rng(seed).standard_normal((n, DIM), dtype=np.float32)


def build(n, seed=5):
    X = build_matrix(n, seed)
    return ombrix_graph(X), X


def numpy_top(X, norms, q, metric):
    import numpy as np

    s = X @ q
    if metric == "cosine":
        s = s / (norms * np.sqrt(q @ q))
    best = np.argpartition(-s, TOP)[:TOP]
    return best[np.argsort(-s[best], kind="stable")]


def alternate(fns, args):
    """{name: (median seconds, last answer)} of the functions, run in turns
    (one run of each per round), so that the load of a shared machine falls
    on all of them alike."""
    import gc
    import statistics
    import time

    times = {name: [] for name in fns}
    last = {}
    for r in range(args.warmup + args.repeat):
        for name, fn in fns.items():
            gc.collect()
            t0 = time.perf_counter()
            last[name] = fn()
            if r >= args.warmup:
                times[name].append(time.perf_counter() - t0)
    return {name: (statistics.median(times[name]), last[name]) for name in fns}


def flat_index(X, metric):
    """A flat (exact) inner-product index of the flat-index peer over X, its
    rows normalised first for cosine, filled a slice at a time (the index
    keeps its own copy; no second whole matrix meanwhile); None when the peer
    is not installed."""
    try:
        import faiss
    except ImportError:
        return None
    import numpy as np

    index = faiss.IndexFlatIP(X.shape[1])
    for lo in range(0, len(X), 65536):
        part = np.ascontiguousarray(X[lo:lo + 65536])
        if metric == "cosine":
            part = part / np.linalg.norm(part, axis=1, keepdims=True)
        index.add(part)
    return index


def search_records(args, n):
    """Top-10 per query (ombrix, numpy, the flat index; one query at a time)
    and 100 queries at once (ombrix has no call taking several query vectors:
    100 calls; numpy one matrix product; the flat index one batched search),
    in turns, for cosine and dot_product. The process's peak is noted per
    workload (the matrix, the graph and the index included)."""
    import numpy as np

    g, X = build(n)
    sel = g.select("Doc")
    norms = np.sqrt((X * X).sum(1))
    rng = np.random.default_rng(9)
    queries = [rng.standard_normal(DIM, dtype=np.float32) for _ in range(5)]
    many = rng.standard_normal((100, DIM), dtype=np.float32)
    load = os.getloadavg()[0]
    records = []
    for metric in ("cosine", "dot_product"):
        index = flat_index(X, metric)
        one = {
            "ombrix": lambda: [[r["id"] for r in sel.vector_search("body", q.tolist(), top_k=TOP, metric=metric)]
                               for q in queries],
            "numpy": lambda: [numpy_top(X, norms, q, metric).tolist() for q in queries],
        }
        if index is not None:
            def flat(Q):
                Q = np.ascontiguousarray(Q, dtype=np.float32)
                if metric == "cosine":
                    Q = Q / np.linalg.norm(Q, axis=1, keepdims=True)
                return index.search(Q, TOP)[1].tolist()

            one["flat-index"] = lambda: [flat(q[None, :])[0] for q in queries]
        got = alternate(one, args)
        s_ours, mine = got["ombrix"]
        per_q = s_ours / len(queries)
        workload = f"top{TOP} {metric} n={n} d={DIM}"
        peak = H.own_peak_mb()
        note = f"load {load:.0f}"
        records.append(H.record(BENCH, workload, "ombrix", s=per_q, agree=mine == got["numpy"][1], peak_mb=peak,
                                note=f"{1 / per_q:.1f} q/s, {n * DIM * 4 / per_q / 1e9:.1f} GB/s of rows; {note}"))
        for peer in [p for p in one if p != "ombrix"]:
            records.append(H.record(BENCH, workload, peer, s=got[peer][0] / len(queries),
                                    agree=got[peer][1] == mine, peak_mb=peak, note=note))

        def batched_numpy():
            S = X @ many.T
            if metric == "cosine":
                S = S / (norms[:, None] * np.sqrt((many * many).sum(1))[None, :])
            out = []
            for j in range(S.shape[1]):
                col = S[:, j]
                best = np.argpartition(-col, TOP)[:TOP]
                out.append(best[np.argsort(-col[best], kind="stable")].tolist())
            return out

        batch = {
            "ombrix": lambda: [[r["id"] for r in sel.vector_search("body", q.tolist(), top_k=TOP, metric=metric)]
                               for q in many],
            "numpy": batched_numpy,
        }
        if index is not None:
            batch["flat-index"] = lambda: flat(many)
        got = alternate(batch, args)
        workload = f"100 queries {metric} n={n} d={DIM}"
        mine = got["ombrix"][1]
        records.append(H.record(BENCH, workload, "ombrix", s=got["ombrix"][0], agree=mine == got["numpy"][1],
                                peak_mb=H.own_peak_mb(), note=f"100 calls (no call takes several queries); {note}"))
        for peer in [p for p in batch if p != "ombrix"]:
            same = sum(a == b for a, b in zip(got[peer][1], mine))
            records.append(H.record(BENCH, workload, peer, s=got[peer][0], agree=same == len(mine),
                                    peak_mb=H.own_peak_mb(), note=f"one batched call; {same}/100 equal; {note}"))
        del index
    return records, g, X


def store_records(args, n, X, as_lists=False):
    """set_embeddings of n vectors from a dict of Python values (NumPy rows,
    or lists of floats) against building the NumPy matrix from the same dict
    (np.stack of the rows, np.array of the lists); the store's resident
    memory over the raw bytes (the RSS the stored graph holds after the call,
    less before it)."""
    import numpy as np
    import pandas as pd

    import ombrix

    raw = n * DIM * 4
    values = {i: (X[i].tolist() if as_lists else X[i]) for i in range(n)}
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "body": ["t"] * n}), "Doc", "id")
    build_np = (lambda: np.array(list(values.values()), dtype=np.float32)) if as_lists else \
        (lambda: np.stack(list(values.values())))
    held = []

    def ours():
        g.remove_embeddings("Doc", "body")
        H.settle_memory()
        before = H.rss_mb()
        out = g.set_embeddings("Doc", "body", values)
        held.append((H.rss_mb() - before) * 2**20 / raw)
        return out["embeddings_stored"]

    got = alternate({"ombrix": ours, "numpy": build_np}, args)
    back = np.array(g.embedding("Doc", "body", n - 1), np.float32)
    kind = "lists of floats" if as_lists else "NumPy rows"
    workload = f"store n={n} d={DIM} ({kind})"
    load = os.getloadavg()[0]
    ratio = min(held)
    s_ours, s_np = got["ombrix"][0], got["numpy"][0]
    records = [H.record(BENCH, workload, "ombrix", s=s_ours, agree=got["ombrix"][1] == n and np.array_equal(back, X[-1]),
                        peak_mb=H.own_peak_mb(),
                        note=f"{s_ours / n * 1e6:.2f} us per vector, resident {ratio:.2f}x the raw {raw / 1e6:.0f} MB; "
                             f"{s_np / s_ours:.2f}x the numpy rate; load {load:.0f}"),
               H.record(BENCH, workload, "numpy", s=s_np, peak_mb=H.own_peak_mb(), note=f"load {load:.0f}")]
    del g, values
    return records


class FakeModel:
    """A fixed vector per text, seeded by its bytes; load and unload do
    nothing. One query embeds its texts in one call."""

    dimension = DIM

    def vector(self, text):
        import numpy as np

        rng = np.random.default_rng(list(text.encode()))
        return rng.standard_normal(DIM, dtype=np.float32)

    def embed(self, texts):
        return [self.vector(t).tolist() for t in texts]

    def load(self):
        pass

    def unload(self):
        pass


def pin_one_cpu():
    """Pins this process to one CPU before numpy or ombrix start any thread
    (both size their pools by the CPUs the process may use), so that the
    Cypher workloads and their numpy floor each run on one thread."""
    cpu = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"


CYPHER_SEED = 21


def cypher_inputs(n):
    """The matrix, its row norms, the query vectors, the texts and the
    thresholds of the filter workload (each query's 1% best nodes): the
    same in both workers."""
    import numpy as np

    rng = np.random.default_rng(CYPHER_SEED)
    X = rng.standard_normal((n, DIM), dtype=np.float32)
    norms = np.sqrt(np.einsum("ij,ij->i", X, X))
    qrng = np.random.default_rng(11)
    queries = [qrng.standard_normal(DIM, dtype=np.float32) for _ in range(5)]
    texts = [f"query {i}" for i in range(5)]
    cuts = []
    for q in queries:
        cos = X @ q / (norms * np.sqrt(q @ q))
        cuts.append(float(np.sort(cos)[-max(1, n // 100)]) - 1e-4)
    return X, norms, queries, texts, cuts


TOP_QUERY = "MATCH (d:Doc) RETURN d.id AS id, {f}(d, 'body', $q, 'cosine') AS s ORDER BY s DESC LIMIT 10"
FILTER_QUERY = "MATCH (d:Doc) WHERE {call} > $t RETURN d.id AS id ORDER BY id"
CYPHER_WORKLOADS = ["top10 vector_score", "top10 text_score", "score filter 1%", "score filter 1% row by row"]


def cypher_worker(args, system):
    """One system's Cypher workloads on one CPU: {"workload", "s" (per
    query), "answers"} per workload, then {"load_avg"}."""
    pin_one_cpu()
    n = H.scaled(args, None, 100_000)
    X, norms, queries, texts, cuts = cypher_inputs(n)
    model = FakeModel()
    if system == "numpy":
        import numpy as np

        runs = {
            "top10 vector_score": lambda: [numpy_top(X, norms, q, "cosine").tolist() for q in queries],
            "top10 text_score": lambda: [numpy_top(X, norms, model.vector(t), "cosine").tolist() for t in texts],
            "score filter 1%": lambda: [np.flatnonzero(X @ q / (norms * np.sqrt(q @ q)) > t).tolist()
                                        for q, t in zip(queries, cuts)],
        }
    else:
        g = ombrix_graph(X)
        del X, norms  # the worker's peak is the graph's, not the matrix's
        g.set_embedder(model)

        def each(query, params):
            return lambda: [[r["id"] for r in g.cypher(query, params=p)] for p in params]

        vecs = [{"q": q.tolist()} for q in queries]
        bounds = [{"q": q.tolist(), "t": t} for q, t in zip(queries, cuts)]
        call = "vector_score(d, 'body', $q, 'cosine')"
        runs = {
            "top10 vector_score": each(TOP_QUERY.format(f="vector_score"), vecs),
            "top10 text_score": each(TOP_QUERY.format(f="text_score"), [{"q": t} for t in texts]),
            "score filter 1%": each(FILTER_QUERY.format(call=call), bounds),
            # `+ 0.0` takes the bound out of the filter's fast path
            "score filter 1% row by row": each(FILTER_QUERY.format(call=call + " + 0.0"), bounds),
        }
    for name, fn in runs.items():
        H.reset_own_peak()
        s, answers = H.measure(fn, args)
        H.emit({"workload": name, "s": s / len(queries), "answers": answers, "peak_mb": H.own_peak_mb()})
    H.emit({"load_avg": os.getloadavg()[0]})


def cypher_records(args):
    """The Cypher workloads against their numpy floor, each system in a
    child of its own pinned to one CPU (its peak RSS is its own)."""
    n = H.scaled(args, None, 100_000)
    out = {}
    for system in ("ombrix", "numpy"):
        child = H.run_worker_child(__file__, args, f"cypher-{system}")
        lines = child.lines()
        out[system] = ({r["workload"]: r for r in lines if "workload" in r}, child.peak_mb, child.failure(),
                       next((r["load_avg"] for r in lines if "load_avg" in r), None))
    ours, ours_mb, ours_err, load = out["ombrix"]
    peer, peer_mb, peer_err, _ = out["numpy"]
    records = []
    for name in CYPHER_WORKLOADS:
        work = f"cypher {name} n={n}"
        mine = ours.get(name)
        floor = peer.get(name) or peer.get(name.replace(" row by row", ""))
        agree = mine["answers"] == floor["answers"] if mine and floor else None
        note = f"one CPU, load {load:.1f}" if load is not None else "one CPU"
        if mine and floor and name in peer:
            note = f"{mine['s'] / floor['s']:.2f}x numpy, " + note
        if name.endswith("row by row"):
            note = "the general evaluator on every row, " + note
        records.append(H.record(BENCH, work, "ombrix", s=mine and mine["s"], agree=agree,
                                peak_mb=(mine or {}).get("peak_mb") or ours_mb,
                                error=None if mine else ours_err, note=note))
        if name in peer or peer_err:
            records.append(H.record(BENCH, work, "numpy", s=floor and floor["s"],
                                    peak_mb=(floor or {}).get("peak_mb") or peer_mb,
                                    error=None if floor else peer_err))
    return records


def file_records(args, g, X):
    import numpy as np

    payload = payload_of(X)
    mb = len(payload) / 1e6
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "e.obqe")
        s_exp, _ = H.measure(lambda: g.export_embeddings(path), args)
        with open(path, "rb") as f:
            data = f.read()
        same = gzip.decompress(data[8:]) == payload
        s_gz, member = H.measure(lambda: gzip.compress(payload, 3), args)
        work = f"export n={len(X)} d={DIM} ({mb:.0f} MB)"
        records.append(H.record(BENCH, work, "ombrix", s=s_exp, agree=same, note=f"{mb / s_exp:.0f} MB/s"))
        records.append(H.record(BENCH, work, "gzip-3", s=s_gz, note=f"{mb / s_gz:.0f} MB/s"))

        def load():
            fresh, _ = g, None
            import ombrix  # noqa: F401

            return fresh.import_embeddings(path)

        s_imp, counts = H.measure(load, args)
        back = g.embedding("Doc", "body", len(X) - 1)
        agree = counts["imported"] == len(X) and np.array_equal(np.array(back, np.float32), X[-1])
        s_un, _ = H.measure(lambda: gzip.decompress(member), args)
        work = f"import n={len(X)} d={DIM} ({mb:.0f} MB)"
        records.append(H.record(BENCH, work, "ombrix", s=s_imp, agree=agree, note=f"{mb / s_imp:.0f} MB/s"))
        records.append(H.record(BENCH, work, "gunzip", s=s_un, note=f"{mb / s_un:.0f} MB/s"))
    return records


PARTS = ("search", "store", "files", "cypher")


def main():
    ap = H.parser(__doc__, repeat=3)
    ap.add_argument("--rows", type=int, nargs="*", help="row counts (default 10^5 and 10^6, times --scale)")
    ap.add_argument("--parts", default=",".join(PARTS), help=f"comma-separated subset of {', '.join(PARTS)}")
    args = H.parse(ap)
    if args.worker:
        return cypher_worker(args, args.worker[len("cypher-"):])
    parts = args.parts.split(",")
    sizes = args.rows or [H.scaled(args, None, 100_000), H.scaled(args, None, 1_000_000)]
    records = []
    for i, n in enumerate(sizes):
        if "search" in parts or ("files" in parts and i == 0):
            if "search" in parts:
                recs, g, X = search_records(args, n)
                records += recs
            else:
                g, X = build(n)
            if i == 0 and "files" in parts:
                records += file_records(args, g, X)
            del g
        else:
            X = build_matrix(n)
        if "store" in parts:
            H.settle_memory()
            records += store_records(args, n, X)
            if i == 0:
                records += store_records(args, n, X, as_lists=True)
        del X
        H.settle_memory()
    if "cypher" in parts:
        records += cypher_records(args)
    H.publish(args, records)
    H.print_records(records)


if __name__ == "__main__":
    main()
