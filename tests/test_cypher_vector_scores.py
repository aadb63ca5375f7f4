"""vector_score and embedding_norm in Cypher against numpy over the stored
float32 vectors, their error messages, and the fused top-k over a score
column, which gives the rows of the plain ORDER BY ... LIMIT."""

import collections

import numpy as np
import pandas as pd
import pytest

import ombrix
from test_cypher_optimizer import clause_plan

DIM = 8
N_DOC = 40


def unit_ball(rng, n):
    v = rng.normal(size=(n, DIM)).astype(np.float32)
    return (v / np.linalg.norm(v, axis=1, keepdims=True) * rng.uniform(0.05, 0.6, (n, 1))).astype(np.float32)


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(20261216)
    return {"emb": unit_ball(rng, N_DOC), "alt": unit_ball(rng, N_DOC), "note": unit_ball(rng, 5),
            "q": unit_ball(rng, 3)}


@pytest.fixture(scope="module")
def graph(vectors):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(N_DOC), "name": [f"d{i}" for i in range(N_DOC)],
                              "summary": [f"s{i}" for i in range(N_DOC)], "body": [f"b{i}" for i in range(N_DOC)]}), "Doc", "id", "name")
    g.add_nodes(pd.DataFrame({"id": range(100, 105), "name": [f"n{i}" for i in range(5)],
                              "summary": [f"t{i}" for i in range(5)]}), "Note", "id", "name")
    # The last three docs have no vector.
    g.set_embeddings("Doc", "summary", {i: vectors["emb"][i].tolist() for i in range(N_DOC - 3)}, metric="dot_product")
    g.set_embeddings("Doc", "body", {i: vectors["alt"][i].tolist() for i in range(N_DOC)})
    g.set_embeddings("Note", "summary", {100 + i: vectors["note"][i].tolist() for i in range(5)}, metric="euclidean")
    return g


def numpy_score(metric, a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    if metric == "cosine":
        return float(a @ b / np.sqrt((a @ a) * (b @ b)))
    if metric == "dot_product":
        return float(a @ b)
    if metric == "euclidean":
        return -float(np.linalg.norm(a - b))
    x = 1 + 2 * ((a - b) @ (a - b)) / ((1 - a @ a) * (1 - b @ b))
    return -float(np.arccosh(x))


def scores(g, query, params=None):
    return {r["id"]: r["s"] for r in g.cypher(query, params=params)}


@pytest.mark.parametrize("metric", ["cosine", "dot_product", "euclidean", "poincare"])
@pytest.mark.parametrize("form", ["param", "literal", "text"])
def test_vector_score_equals_numpy(graph, vectors, metric, form):
    q = vectors["q"][0]
    arg = {"param": "$q", "literal": "[" + ", ".join(repr(float(x)) for x in q) + "]",
           "text": "'" + str([float(x) for x in q]) + "'"}[form]
    got = scores(graph, f"MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'summary', {arg}, '{metric}') AS s",
                 {"q": q.tolist()})
    for i in range(N_DOC):
        if i >= N_DOC - 3:
            assert got[i] is None
        else:
            assert got[i] == pytest.approx(numpy_score(metric, vectors["emb"][i], q), rel=1e-5, abs=1e-6)


def test_three_arguments_use_the_scored_nodes_own_store_metric(graph, vectors):
    q = vectors["q"][1]
    got = scores(graph, "MATCH (n) RETURN n.id AS id, vector_score(n, 'summary', $q) AS s", {"q": q.tolist()})
    for i in range(N_DOC - 3):
        assert got[i] == pytest.approx(numpy_score("dot_product", vectors["emb"][i], q), rel=1e-5, abs=1e-6)
    for i in range(5):
        assert got[100 + i] == pytest.approx(numpy_score("euclidean", vectors["note"][i], q), rel=1e-5, abs=1e-6)
    # A store without a recorded metric scores with cosine.
    alt = scores(graph, "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body', $q) AS s", {"q": q.tolist()})
    assert alt[3] == pytest.approx(numpy_score("cosine", vectors["alt"][3], q), rel=1e-5)


def test_each_call_scores_with_its_own_arguments(graph, vectors):
    q, w = vectors["q"][0], vectors["q"][1]
    rows = graph.cypher("MATCH (d:Doc) WHERE d.id < 5 RETURN d.id AS id, vector_score(d, 'summary', $q) AS a, "
                        "vector_score(d, 'body', $w, 'euclidean') AS b", params={"q": q.tolist(), "w": w.tolist()})
    for r in rows:
        assert r["a"] == pytest.approx(numpy_score("dot_product", vectors["emb"][r["id"]], q), rel=1e-5)
        assert r["b"] == pytest.approx(numpy_score("euclidean", vectors["alt"][r["id"]], w), rel=1e-5)
    # One query vector per UNWIND row.
    rows = graph.cypher("UNWIND $qs AS q MATCH (d:Doc {id: 2}) RETURN vector_score(d, 'body', q, 'dot_product') AS s",
                        params={"qs": [v.tolist() for v in vectors["q"]]}).to_list()
    assert [r["s"] for r in rows] == pytest.approx([numpy_score("dot_product", vectors["alt"][2], v)
                                                    for v in vectors["q"]], rel=1e-5)


def test_embedding_norm_equals_numpy(graph, vectors):
    got = scores(graph, "MATCH (d:Doc) RETURN d.id AS id, embedding_norm(d, 'body') AS s")
    assert [got[i] for i in range(N_DOC)] == pytest.approx(np.linalg.norm(vectors["alt"], axis=1), rel=1e-6)
    assert scores(graph, "MATCH (d:Doc {id: 39}) RETURN d.id AS id, embedding_norm(d, 'summary') AS s") == {39: None}


@pytest.mark.parametrize("call,message", [
    ("vector_score(d, 'summary')", "vector_score() requires 3-4 arguments: (node, property, query_vector [, metric])"),
    ("vector_score(d.id, 'summary', $q)", "vector_score(): first argument must be a node variable"),
    ("vector_score(d, 5, $q)", "vector_score(): second argument must be a string property name"),
    ("vector_score(d, 'summary', 5)", "vector_score(): query vector must be a list of numbers"),
    ("vector_score(d, 'summary', [1, 'a'])", 'vector_score(): query vector elements must be numeric, got String("a")'),
    ("vector_score(d, 'summary', $q, 'manhattan')",
     "vector_score(): unknown metric 'manhattan'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
    ("vector_score(d, 'summary', [1.0, 2.0, 3.0])", "vector_score(): query vector dimension 3 does not match embedding "
     "dimension 8"),
    ("vector_score(d, 'nothing', $q)", "vector_score(): no embedding 'nothing' found for node type 'Doc'"),
    ("embedding_norm(d)", "embedding_norm() requires 2 arguments: (node, property)"),
    ("embedding_norm(d, 5)", "embedding_norm(): second argument must be a string property name"),
    ("embedding_norm(d, 'nothing')", "embedding_norm(): no embedding 'nothing' found for node type 'Doc'"),
])
def test_error_messages(graph, vectors, call, message):
    with pytest.raises(ombrix.CypherExecutionError) as err:
        graph.cypher(f"MATCH (d:Doc {{id: 1}}) RETURN {call} AS s", params={"q": vectors["q"][0].tolist()})
    assert message in str(err.value)


def test_text_score_left_in_a_transaction_is_refused(graph):
    # Transactions do not rewrite text_score: at execution it can only refuse.
    with pytest.raises(ombrix.CypherExecutionError) as err:
        with graph.begin() as tx:
            tx.cypher("MATCH (d:Doc {id: 1}) RETURN text_score(d, 'summary', 'graphs') AS s")
    assert "text_score() requires set_embedder(). Call g.set_embedder(model) first." in str(err.value)


def test_unbound_node_scores_null(graph, vectors):
    rows = graph.cypher("MATCH (d:Doc {id: 1}) OPTIONAL MATCH (d)-[:NONE]->(x) "
                        "RETURN vector_score(x, 'summary', $q) AS s, embedding_norm(x, 'summary') AS n",
                        params={"q": vectors["q"][0].tolist()}).to_list()
    assert rows == [{"s": None, "n": None}]


@pytest.mark.parametrize("order,k", [("DESC", 10), ("", 10), ("DESC NULLS LAST", 5), ("NULLS FIRST", 4)])
def test_vector_top_k_gives_the_plain_rows(graph, vectors, order, k):
    q = "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'summary', $q) AS s ORDER BY s %s LIMIT %d" % (order, k)
    params = {"q": vectors["q"][2].tolist()}
    ops = [r["operation"] for r in clause_plan(graph, q, params=params)]
    assert "FusedVectorScoreTopK" in ops
    assert "FusedVectorScoreTopK" not in [r["operation"] for r in graph.cypher(
        "EXPLAIN " + q, params=params, disabled_passes=["fuse_vector_score_order_limit"])]
    plain = [(r["id"], r["s"]) for r in graph.cypher(q, params=params, disable_optimizer=True)]
    fused = [(r["id"], r["s"]) for r in graph.cypher(q, params=params)]
    assert [s for _, s in fused] == [s for _, s in plain]
    assert collections.Counter(fused) == collections.Counter(plain)
    # numpy: the nodes without a vector where ORDER BY places Null, then the scores.
    s = vectors["emb"][: N_DOC - 3] @ vectors["q"][2]
    ranked = sorted(s.tolist(), reverse="DESC" in order)
    nulls_first = ("DESC" in order and "NULLS LAST" not in order) or "NULLS FIRST" in order
    want = ([None] * 3 + ranked) if nulls_first else (ranked + [None] * 3)
    assert [x for _, x in fused] == pytest.approx(want[:k], rel=1e-5)


# ---- text_score: rewritten into vector_score over the registered model's vectors --------------------

class FakeModel:
    """A deterministic vector per text (seeded by the text's bytes); counts
    its calls and its load/unload hooks."""

    def __init__(self, dimension=DIM, extra=0):
        self.dimension = dimension
        self.calls, self.events, self.extra = [], [], extra

    def vector(self, text):
        rng = np.random.default_rng(list(text.encode()) or [0])
        return (rng.normal(size=self.dimension) * 0.1).astype(np.float32)

    def embed(self, texts):
        self.calls.append(list(texts))
        self.events.append("embed")
        return [self.vector(t).tolist() for t in texts] + [[0.0] * self.dimension] * self.extra

    def load(self):
        self.events.append("load")

    def unload(self):
        self.events.append("unload")


@pytest.fixture
def modelled(graph):
    model = FakeModel()
    graph.set_embedder(model)
    return graph, model


def test_text_score_embeds_each_distinct_text_once(modelled):
    g, model = modelled
    q = ("MATCH (d:Doc) WHERE text_score(d, 'summary', 'graphs') > -100 RETURN d.id AS id, "
         "text_score(d, 'summary', $t) AS a, text_score(d, 'body', 'graphs') AS b, "
         "text_score(d, 'summary', 'trees', 'euclidean') AS c ORDER BY id")
    got = g.cypher(q, params={"t": "graphs"}).to_list()
    assert model.calls == [["graphs", "trees"]]
    assert model.events == ["load", "embed", "unload"]
    want = g.cypher("MATCH (d:Doc) WHERE vector_score(d, 'summary', $g) > -100 "
                    "RETURN d.id AS id, vector_score(d, 'summary', $g) AS a, "
                    "vector_score(d, 'body', $g) AS b, vector_score(d, 'summary', $r, 'euclidean') AS c ORDER BY id",
                    params={"g": model.vector("graphs").tolist(), "r": model.vector("trees").tolist()}).to_list()
    assert [r["id"] for r in got] == [r["id"] for r in want]
    for a, b in zip(got, want):
        for col in ("a", "b", "c"):
            assert a[col] == pytest.approx(b[col], rel=1e-6, abs=1e-7) if b[col] is not None else a[col] is None


def test_text_score_top_k_is_fused_and_a_callers_parameter_keeps_its_name(modelled):
    g, model = modelled
    q = "MATCH (d:Doc) RETURN d.id AS id, text_score(d, 'body', $t) AS s, $__ts_0 AS mine ORDER BY s DESC LIMIT 3"
    params = {"t": "forests", "__ts_0": "kept"}
    assert "FusedVectorScoreTopK" in [r["operation"] for r in g.cypher("EXPLAIN " + q, params=params)]
    assert model.calls == []  # EXPLAIN embeds nothing
    rows = g.cypher(q, params=params).to_list()
    assert [r["mine"] for r in rows] == ["kept"] * 3
    s = vectors_of(g, "body") @ model.vector("forests")
    norms = np.linalg.norm(vectors_of(g, "body"), axis=1) * np.linalg.norm(model.vector("forests"))
    assert [r["s"] for r in rows] == pytest.approx(sorted((s / norms).tolist(), reverse=True)[:3], rel=1e-5)


def vectors_of(g, column):
    rows = g.cypher(f"MATCH (d:Doc) RETURN d.id AS id ORDER BY id").to_list()
    emb = g.embeddings("Doc", column) if hasattr(g, "embeddings") else None
    if isinstance(emb, dict):
        return np.array([emb[r["id"]] for r in rows], np.float32)
    raise AssertionError("embeddings() is needed to read the stored vectors")


@pytest.mark.parametrize("call,message", [
    ("text_score(d, 'summary')", "text_score() requires 3 arguments: (node, text_column, query_text) with optional "
     "4th metric argument"),
    ("text_score(d, $c, 'x')", "text_score(): second argument must be a string literal column name"),
    ("text_score(d, 'summary', 5)", "text_score(): third argument must be a string literal or $parameter"),
    ("text_score(d, 'summary', $n)", "text_score(): parameter $n must be a string"),
    ("text_score(d, 'summary', $missing)", "text_score(): parameter $missing not found"),
])
def test_text_score_rewrite_messages(modelled, call, message):
    g, model = modelled
    with pytest.raises(ombrix.CypherExecutionError) as err:
        g.cypher(f"MATCH (d:Doc) RETURN {call} AS s", params={"c": "summary", "n": 3})
    assert message in str(err.value)
    assert model.calls == []


def test_text_score_without_a_model_or_with_a_wrong_count(vectors):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["a"], "summary": ["s"]}), "Doc", "id", "name")
    g.set_embeddings("Doc", "summary", {1: vectors["emb"][0].tolist()})
    q = "MATCH (d:Doc) RETURN text_score(d, 'summary', 'x') AS s"
    assert len(g.cypher("EXPLAIN " + q)) == 2  # no model needed
    with pytest.raises(ombrix.CypherExecutionError) as err:
        g.cypher(q)
    assert "text_score() requires a registered embedding model. Call g.set_embedder(model) first." in str(err.value)
    model = FakeModel(extra=1)
    g.set_embedder(model)
    with pytest.raises(ombrix.CypherExecutionError) as err:
        g.cypher(q)
    assert "text_score: model.embed() returned 2 vectors for 1 texts" in str(err.value)
    assert model.events == ["load", "embed", "unload"]


def test_text_score_in_a_write_clause_is_rewritten(vectors):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "name": ["a"], "summary": ["s"]}), "Doc", "id", "name")
    g.set_embeddings("Doc", "summary", {1: vectors["emb"][0].tolist()}, metric="dot_product")
    model = FakeModel()
    g.set_embedder(model)
    g.cypher("MATCH (d:Doc {id: 1}) SET d.score = text_score(d, 'summary', 'graphs')")
    assert model.calls == [["graphs"]]
    got = g.cypher("MATCH (d:Doc {id: 1}) RETURN d.score AS s").to_list()[0]["s"]
    assert got == pytest.approx(float(vectors["emb"][0] @ model.vector("graphs")), rel=1e-5)
