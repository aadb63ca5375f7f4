#!/usr/bin/env python3
"""Vector search and the .obqe embeddings file.

Search: queries per second of top-10 vector_search over a selection of
--rows nodes (default 10^5 and 10^6) with one stored vector of dimension
384 each, for the metrics cosine and dot_product. The peer is numpy:
X @ q (divided by the precomputed row norms and the query norm for cosine)
and argpartition + argsort of the 10 best. The floor of either is reading
the n x d x 4 bytes of the matrix once per query; the note gives the
memory rate the ombrix time amounts to. A query agrees when both give the
same ten ids in the same order.

Cypher, over the first size: top-10 by vector_score (RETURN ... ORDER BY
s DESC LIMIT 10, the fused top-k), the same through text_score with a
fake model (a fixed hash-seeded vector per text, embedded once per query),
and a score filter (WHERE vector_score(...) > t keeping about 1% of the
nodes, through the filter's kernel path; "ombrix-rowwise" is the same
bound written so that every row goes through the general evaluator). The
peer is the same numpy computation, the floor the target is set against
(within 1.5x); numpy's matrix product may use more than one thread. A
query agrees when both give the same ids (in order for the top-k).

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
"""
import gzip
import os
import tempfile

import _harness as H

BENCH = "vector"
DIM = 384
TOP = 10


def payload_of(X):
    """The .obqe payload of one store Doc.body over ids 0..n-1 (UniqueId)."""
    import numpy as np

    n, d = X.shape
    head = np.array([1], "<u8").tobytes()
    head += np.array([3], "<u8").tobytes() + b"Doc" + np.array([4], "<u8").tobytes() + b"body"
    head += np.array([d, n], "<u8").tobytes()
    entry = np.dtype([("variant", "<u4"), ("id", "<u4"), ("n", "<u8"), ("v", "<f4", (d,))])
    rows = np.empty(n, entry)
    rows["variant"] = 0
    rows["id"] = np.arange(n, dtype=np.uint32)
    rows["n"] = d
    rows["v"] = X
    return head + rows.tobytes()


def build(n, seed=5):
    import numpy as np
    import pandas as pd

    import ombrix

    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, DIM), dtype=np.float32)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "body": ["t"] * n}), "Doc", "id")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "setup.obqe")
        with open(path, "wb") as f:
            f.write(b"OBQE\x01\x00\x00\x00" + gzip.compress(payload_of(X), 0))
        g.import_embeddings(path)
    return g, X


def numpy_top(X, norms, q, metric):
    import numpy as np

    s = X @ q
    if metric == "cosine":
        s = s / (norms * np.sqrt(q @ q))
    best = np.argpartition(-s, TOP)[:TOP]
    return best[np.argsort(-s[best], kind="stable")]


def search_records(args, n):
    import numpy as np

    g, X = build(n)
    sel = g.select("Doc")
    norms = np.sqrt((X * X).sum(1))
    rng = np.random.default_rng(9)
    queries = [rng.standard_normal(DIM, dtype=np.float32) for _ in range(5)]
    records = []
    for metric in ("cosine", "dot_product"):
        workload = f"top{TOP} {metric} n={n} d={DIM}"

        def ours():
            return [[r["id"] for r in sel.vector_search("body", q.tolist(), top_k=TOP, metric=metric)]
                    for q in queries]

        def peer():
            return [numpy_top(X, norms, q, metric).tolist() for q in queries]

        s_ours, got = H.measure(ours, args)
        s_peer, want = H.measure(peer, args)
        per_q = s_ours / len(queries)
        rate = n * DIM * 4 / per_q / 1e9
        records.append(H.record(BENCH, workload, "ombrix", s=per_q, agree=got == want,
                                note=f"{1 / per_q:.1f} q/s, {rate:.1f} GB/s of rows"))
        records.append(H.record(BENCH, workload, "numpy", s=s_peer / len(queries),
                                note=f"{len(queries) / s_peer:.1f} q/s"))
    return records, g, X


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


def cypher_records(args, g, X):
    import numpy as np

    n = len(X)
    norms = np.sqrt((X * X).sum(1))
    rng = np.random.default_rng(11)
    queries = [rng.standard_normal(DIM, dtype=np.float32) for _ in range(5)]
    model = FakeModel()
    g.set_embedder(model)
    texts = [f"query {i}" for i in range(5)]
    records = []

    def top_k(query, params):
        return [[r["id"] for r in g.cypher(query, params=p)] for p in params]

    def timed(workload, ours, peer, note=""):
        s_ours, got = H.measure(ours, args)
        s_peer, want = H.measure(peer, args)
        k = len(queries)
        records.append(H.record(BENCH, workload, "ombrix", s=s_ours / k, agree=got == want,
                                note=f"{s_ours / s_peer:.2f}x numpy{note}"))
        records.append(H.record(BENCH, workload, "numpy", s=s_peer / k))

    top = "MATCH (d:Doc) RETURN d.id AS id, {f}(d, 'body', $q, 'cosine') AS s ORDER BY s DESC LIMIT 10"
    timed(f"cypher top{TOP} vector_score n={n}",
          lambda: top_k(top.format(f="vector_score"), [{"q": q.tolist()} for q in queries]),
          lambda: [numpy_top(X, norms, q, "cosine").tolist() for q in queries])
    timed(f"cypher top{TOP} text_score n={n}",
          lambda: top_k(top.format(f="text_score"), [{"q": t} for t in texts]),
          lambda: [numpy_top(X, norms, model.vector(t), "cosine").tolist() for t in texts])

    # Each query's threshold keeps its 1% best nodes.
    def threshold(q):
        s = X @ q / (norms * np.sqrt(q @ q))
        return float(np.sort(s)[-max(1, n // 100)]) - 1e-4

    cuts = [threshold(q) for q in queries]

    def numpy_filter():
        return [np.flatnonzero(X @ q / (norms * np.sqrt(q @ q)) > t).tolist() for q, t in zip(queries, cuts)]

    def cypher_filter(call):
        q = f"MATCH (d:Doc) WHERE {call} > $t RETURN d.id AS id ORDER BY id"
        return top_k(q, [{"q": v.tolist(), "t": t} for v, t in zip(queries, cuts)])

    work = f"cypher score filter 1% n={n}"
    timed(work, lambda: cypher_filter("vector_score(d, 'body', $q, 'cosine')"), numpy_filter)
    s_row, got = H.measure(lambda: cypher_filter("vector_score(d, 'body', $q, 'cosine') + 0.0"), args)
    records.append(H.record(BENCH, work, "ombrix-rowwise", s=s_row / len(queries), agree=got == numpy_filter(),
                            note="the general evaluator on every row"))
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


def main():
    ap = H.parser(__doc__, repeat=3)
    ap.add_argument("--rows", type=int, nargs="*", help="row counts (default 10^5 and 10^6, times --scale)")
    args = H.parse(ap)
    sizes = args.rows or [H.scaled(args, None, 100_000), H.scaled(args, None, 1_000_000)]
    records = []
    for i, n in enumerate(sizes):
        recs, g, X = search_records(args, n)
        records += recs
        if i == 0:
            records += cypher_records(args, g, X)
            records += file_records(args, g, X)
        del g, X
    H.publish(args, records)
    H.print_records(records)


if __name__ == "__main__":
    main()
