"""vector_search against a float64 numpy brute force of the four metrics,
on the serial path (~500 candidates) and the pooled path (20,000), with the
heap's tie rule, the store's own metric, row keys and the edge cases."""

import numpy as np
import pandas as pd  # imported before ombrix
import pytest

import ombrix

DIM = 13  # one 8-block and a tail of 5
METRICS = ["cosine", "dot_product", "euclidean", "poincare"]


def brute_force(X, q, metric):
    X = X.astype(np.float64)
    q = q.astype(np.float64)
    if metric == "cosine":
        return (X @ q) / np.sqrt((X * X).sum(1) * (q @ q))
    if metric == "dot_product":
        return X @ q
    d2 = ((X - q) ** 2).sum(1)
    if metric == "euclidean":
        return -np.sqrt(d2)
    ua = np.maximum(1 - (q @ q), 1e-7)
    ub = np.maximum(1 - (X * X).sum(1), 1e-7)
    return -np.arccosh(np.maximum(1 + 2 * d2 / (ua * ub), 1.0))


def doc_graph(n, storage=None, extra=None):
    g = ombrix.KnowledgeGraph(storage=storage) if storage else ombrix.KnowledgeGraph()
    cols = {"id": list(range(n)), "name": [f"d{i}" for i in range(n)], "body": [f"text {i}" for i in range(n)]}
    cols.update(extra or {})
    g.add_nodes(pd.DataFrame(cols), "Doc", "id", node_title_field="name")
    return g


@pytest.fixture(scope="module")
def pool():
    rng = np.random.default_rng(7)
    n = 20000
    # Inside the unit ball, so that the Poincare scores are finite.
    X = (rng.uniform(-1, 1, (n, DIM)) / (1.5 * np.sqrt(DIM))).astype(np.float32)
    g = doc_graph(n)
    g.set_embeddings("Doc", "body", {i: X[i].tolist() for i in range(n)})
    q = (rng.uniform(-1, 1, DIM) / (1.5 * np.sqrt(DIM))).astype(np.float32)
    return g, X, q


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("limit", [20000, 517])
def test_top_10_equals_numpy_brute_force(pool, metric, limit):
    g, X, q = pool
    sel = g.select("Doc").where({"id": {"<": limit}})
    rows = sel.vector_search("body", q.tolist(), top_k=10, metric=metric)
    expect = brute_force(X[:limit], q, metric)
    best = np.argsort(-expect, kind="stable")[:10]
    assert [r["id"] for r in rows] == best.tolist()
    rtol = 2e-4 if metric == "poincare" else 1e-5
    np.testing.assert_allclose([r["score"] for r in rows], expect[best], rtol=rtol, atol=1e-6)
    assert list(rows[0])[:4] == ["id", "title", "type", "score"]
    assert rows[0]["type"] == "Doc" and rows[0]["title"] == f"d{rows[0]['id']}"
    assert rows[0]["body"] == f"text {rows[0]['id']}"


@pytest.mark.parametrize("n", [600, 12000])  # serial, then chunks on the pool
def test_ten_identical_best_vectors_keep_the_earliest_three(n):
    g = doc_graph(n)
    best = [3, 50, 51, 200, 401, 402, 403, 500, 550, 599]
    vecs = {i: [0.0, 1.0, 0.0] for i in range(n)}
    for i in best:
        vecs[i] = [1.0, 0.0, 0.0]
    g.set_embeddings("Doc", "body", vecs)
    for metric in METRICS:
        rows = g.select("Doc").vector_search("body", [0.5, 0.0, 0.0], top_k=3, metric=metric)
        assert [r["id"] for r in rows] == [3, 50, 51], metric


def test_the_stores_own_metric_applies_when_none_is_given():
    g = doc_graph(2)
    # Node 1 is longer but points away a little: dot prefers it, cosine not.
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [3.0, 1.0]}, metric="dot_product")
    sel = g.select("Doc")
    assert [r["id"] for r in sel.vector_search("body", [1.0, 0.0])] == [1, 0]
    assert [r["id"] for r in sel.vector_search("body", [1.0, 0.0], metric="cosine")] == [0, 1]
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [3.0, 1.0]}, metric="Cosine")
    with pytest.raises(ValueError) as info:
        sel = g.select("Doc")
        sel.vector_search("body", [1.0, 0.0])
    assert str(info.value) == "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."


def test_top_k_zero_no_selection_and_to_df():
    g = doc_graph(3)
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [1.0, 1.0]})
    assert g.vector_search("body", [1.0, 0.0]) == []  # nothing selected: no ranking of all nodes
    empty = g.vector_search("body", [1.0, 0.0], to_df=True)
    assert isinstance(empty, pd.DataFrame) and len(empty) == 0
    sel = g.select("Doc")
    assert sel.vector_search("body", [1.0, 0.0], top_k=0) == []
    with pytest.raises(ValueError, match="Unknown metric 'l2'"):
        sel.vector_search("body", [1.0, 0.0], top_k=0, metric="l2")
    df = sel.vector_search("body", [1.0, 0.0], top_k=2, to_df=True)
    assert list(df.columns)[:4] == ["id", "title", "type", "score"]
    assert df["id"].tolist() == [0, 2]


def test_fixed_row_keys_win_over_properties_of_the_same_name():
    g = doc_graph(2, extra={"score": [99, 98], "type": ["x", "y"], "lang": ["en", "no"]})
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [0.0, 1.0]})
    rows = g.select("Doc").vector_search("body", [1.0, 0.0], metric="dot_product")
    assert rows[0] == {"id": 0, "title": "d0", "type": "Doc", "score": 1.0, "body": "text 0", "lang": "en"}


def test_two_types_rank_against_the_first_candidates_store():
    g = doc_graph(2)
    g.add_nodes(pd.DataFrame({"id": [10, 11], "name": ["n10", "n11"], "body": ["a", "b"]}), "Note", "id",
                node_title_field="name")
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [0.5, 0.5]})
    g.set_embeddings("Note", "body", {10: [1.0, 0.0, 0.0], 11: [0.0, 1.0, 0.0]})
    both = g.select("Doc").union(g.select("Note"))
    assert [r["id"] for r in both.vector_search("body", [1.0, 0.0])] == [0, 1]
    with pytest.raises(ValueError) as info:
        both.vector_search("body", [1.0, 0.0, 0.0])
    assert str(info.value) == "Query vector dimension 3 does not match embedding dimension 2 for 'Doc.body_emb'"
    # The first type without a store: each node against its own type's store.
    g.add_nodes(pd.DataFrame({"id": [20], "name": ["t"], "body": ["c"]}), "Tag", "id", node_title_field="name")
    mixed = g.select("Tag").union(g.select("Note"))
    assert [r["id"] for r in mixed.vector_search("body", [0.0, 1.0, 0.0])] == [11, 10]


@pytest.mark.parametrize("storage", ["mapped", "columnar"])
def test_other_storage_forms_give_ids_titles_and_properties(storage):
    g = doc_graph(3, storage="mapped" if storage == "mapped" else None)
    if storage == "columnar":
        g.enable_columnar()
    g.set_embeddings("Doc", "body", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [1.0, 1.0]})
    rows = g.select("Doc").vector_search("body", [1.0, 0.0], top_k=1)
    assert [(r["id"], r["title"], r["type"], r["body"]) for r in rows] == [(0, "d0", "Doc", "text 0")]


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.vector_search(1, [1.0]), TypeError, "argument 'text_column'"),
    (lambda s: s.vector_search("body", "ab"), TypeError, "argument 'query_vector'"),
    (lambda s: s.vector_search("body", [1.0], top_k=-1), OverflowError, "top_k"),
    (lambda s: s.vector_search("body", [1.0], to_df="yes"), TypeError, "argument 'to_df'"),
    (lambda s: s.search_text("body", 5), TypeError, "argument 'query'"),
])
def test_argument_errors_name_the_parameter(call, error, text):
    g = doc_graph(1)
    with pytest.raises(error, match=text):
        call(g.select("Doc"))


# ---- the ranking read as one matrix: exact against numpy, ties, storage forms

def tied_store(n, seed):
    """n vectors drawn from 12 distinct ones (so equal scores are exact
    duplicates), stored in a shuffled order (rows not in node order), with a
    query under which the distinct vectors' scores lie clearly apart in
    every metric. Returns the matrix, which distinct vector each row is, the
    query and the dict to store."""
    rng = np.random.default_rng(seed)
    while True:
        base = (rng.uniform(-1, 1, (12, DIM)) / (1.5 * np.sqrt(DIM))).astype(np.float32)
        q = (rng.uniform(-1, 1, DIM) / (1.5 * np.sqrt(DIM))).astype(np.float32)
        if all(np.diff(np.sort(brute_force(base, q, m))).min() > 1e-4 for m in METRICS):
            break
    pick = rng.integers(0, len(base), n)
    X = base[pick]
    order = rng.permutation(n)
    return X, pick, q, {int(i): X[i].tolist() for i in order}


def expected_groups(X, pick, q, metric, candidates, k):
    """The top k of `candidates` by numpy's score, the earliest candidate
    first among equal scores (the heap keeps those met first), as a list of
    (distinct vector, sorted ids) groups in descending score (the order
    within equal scores is the heap's own)."""
    s = brute_force(X[candidates], q, metric)
    ranked = sorted(range(len(candidates)), key=lambda i: (-s[i], i))[:k]
    groups = {}
    for i in ranked:
        groups.setdefault(int(pick[candidates[i]]), []).append(candidates[i])
    return [(b, sorted(ids)) for b, ids in groups.items()]


def got_groups(rows, pick):
    groups = {}
    for r in rows:
        groups.setdefault(int(pick[r["id"]]), []).append(r["id"])
    assert [r["score"] for r in rows] == sorted((r["score"] for r in rows), reverse=True)
    return [(b, sorted(ids)) for b, ids in groups.items()]


def storage_forms(tmp_path, n, vectors):
    """The same documents (with a property `odd`) and store in every storage
    form: memory, mapped, columnar, disk, and memory saved to a file and
    loaded back."""
    odd = {"odd": [i % 2 for i in range(n)]}

    def filled(g):
        g.set_embeddings("Doc", "body", vectors)
        return g

    forms = {
        "memory": filled(doc_graph(n, extra=odd)),
        "mapped": filled(doc_graph(n, storage="mapped", extra=odd)),
    }
    columnar = doc_graph(n, extra=odd)
    columnar.enable_columnar()
    forms["columnar"] = filled(columnar)
    disk = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk"))
    disk.add_nodes(pd.DataFrame({"id": list(range(n)), "name": [f"d{i}" for i in range(n)],
                                 "body": [f"text {i}" for i in range(n)], **odd}), "Doc", "id",
                   node_title_field="name")
    forms["disk"] = filled(disk)
    forms["memory"].save(str(tmp_path / "saved.obq"))
    forms["loaded"] = ombrix.load(str(tmp_path / "saved.obq"))
    return forms


@pytest.mark.parametrize("n", [3000, 30000])  # serial, then chunks on the pool
def test_ties_and_scores_against_numpy_in_every_storage_form(tmp_path, n):
    X, pick, q, vectors = tied_store(n, seed=n)
    forms = storage_forms(tmp_path, n, vectors)
    # All nodes, and the odd ones below two thirds (gaps in node order).
    picks = {
        "all": (lambda g: g.select("Doc"), list(range(n))),
        "odd below two thirds": (lambda g: g.select("Doc").where({"id": {"<": 2 * n // 3}, "odd": 1}),
                                 list(range(1, 2 * n // 3, 2))),
    }
    for form, g in forms.items():
        for name, (select, cands) in picks.items():
            sel = select(g)
            for metric in METRICS:
                for k in (1, 7, 60):
                    rows = sel.vector_search("body", q.tolist(), top_k=k, metric=metric)
                    assert got_groups(rows, pick) == expected_groups(X, pick, q, metric, cands, k), \
                        (form, name, metric, k)


def test_scores_equal_the_pair_kernel_after_rows_change(tmp_path):
    """The store keeps each row's norm: after a row is replaced (a second key
    for the same node), nodes are deleted and the graph vacuumed, and after a
    save and load, every score still equals the pair kernel's score of
    vector_score, to the bit."""
    n = 400
    rng = np.random.default_rng(3)
    X = rng.standard_normal((n, DIM)).astype(np.float32)
    g = doc_graph(n)
    vectors = {i: X[i].tolist() for i in range(n)}
    vectors["5"] = (X[5] * 3 + 1).tolist()  # the text form of id 5: the later vector wins
    assert g.set_embeddings("Doc", "body", vectors)["embeddings_stored"] == n
    q = rng.standard_normal(DIM).astype(np.float32).tolist()

    def check(g, live):
        for metric in ["cosine", "poincare", "dot_product", "euclidean"]:
            rows = g.select("Doc").vector_search("body", q, top_k=n, metric=metric)
            assert sorted(r["id"] for r in rows) == live
            pair = {r["id"]: r["s"] for r in g.cypher(
                f"MATCH (d:Doc) WITH d, vector_score(d, 'body_emb', $q, '{metric}') AS s RETURN d.id AS id, s",
                params={"q": q})}
            assert {r["id"]: r["score"] for r in rows} == pair, metric

    check(g, list(range(n)))
    g.cypher("MATCH (d:Doc) WHERE d.id % 3 = 0 DETACH DELETE d")
    g.vacuum()
    live = [i for i in range(n) if i % 3]
    check(g, live)
    g.save(str(tmp_path / "g.obq"))
    check(ombrix.load(str(tmp_path / "g.obq")), live)


@pytest.mark.parametrize("value, stored", [
    (np.array([1.5, -2.0, 0.25], np.float32), [1.5, -2.0, 0.25]),
    (np.array([1.5, -2.0, 0.1], np.float64), [1.5, -2.0, float(np.float32(0.1))]),
    (np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),  # not contiguous
    (np.array([1, 2, 3], np.int64), [1.0, 2.0, 3.0]),
    ((1, 2.5, np.float32(3)), [1.0, 2.5, 3.0]),
    ([1, 2.5, np.float64(3)], [1.0, 2.5, 3.0]),
])
def test_vectors_of_every_sequence_kind_store_the_same_floats(value, stored):
    import array

    g = doc_graph(2)
    g.set_embeddings("Doc", "body", {0: value, 1: array.array("f", stored)})
    assert g.embedding("Doc", "body", 0) == stored
    assert g.embedding("Doc", "body", 1) == stored


@pytest.mark.parametrize("value, text", [
    ([1.0, True, 2.0], "float"),
    ("abc", "Sequence"),
    ([1.0, "2", 3.0], "float"),
])
def test_vectors_that_are_not_numbers_are_refused_and_store_nothing(value, text):
    g = doc_graph(2)
    g.set_embeddings("Doc", "body", {0: [9.0, 9.0, 9.0]})
    with pytest.raises(TypeError, match=text):
        g.set_embeddings("Doc", "body", {1: [1.0, 1.0, 1.0], 0: value})
    assert g.embedding("Doc", "body", 0) == [9.0, 9.0, 9.0] and g.embedding("Doc", "body", 1) is None
