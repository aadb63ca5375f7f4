"""WHERE filters on vector_score: a bound on the score keeps exactly the rows
of the same condition written so that it is evaluated row by row, and of a
numpy mask over the stored float32 vectors, for every metric, both operand
orders, with and without a residual, after a leading MATCH and after WITH;
and the top-k by a score column, scored straight from the stores, gives the
rows of the plain ORDER BY ... LIMIT in their order, ties included."""

import numpy as np
import pandas as pd
import pytest

import ombrix
from test_cypher_optimizer import clause_plan

DIM = 8
N_DOC = 60
N_NOTE = 10
NO_VECTOR = 4  # the last docs have no vector


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(1216)

    def ball(n):
        v = rng.normal(size=(n, DIM)).astype(np.float32)
        return (v / np.linalg.norm(v, axis=1, keepdims=True) * rng.uniform(0.05, 0.6, (n, 1))).astype(np.float32)

    return {"doc": ball(N_DOC), "note": ball(N_NOTE), "q": ball(1)[0]}


@pytest.fixture(scope="module")
def graph(vectors):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(N_DOC), "name": [f"d{i}" for i in range(N_DOC)],
                              "summary": ["s"] * N_DOC}), "Doc", "id", "name")
    g.add_nodes(pd.DataFrame({"id": range(100, 100 + N_NOTE), "name": [f"n{i}" for i in range(N_NOTE)],
                              "summary": ["t"] * N_NOTE}), "Note", "id", "name")
    g.set_embeddings("Doc", "summary", {i: vectors["doc"][i].tolist() for i in range(N_DOC - NO_VECTOR)},
                     metric="dot_product")
    g.set_embeddings("Note", "summary", {100 + i: vectors["note"][i].tolist() for i in range(N_NOTE)},
                     metric="euclidean")
    return g


def numpy_scores(metric, X, q):
    if metric == "cosine":
        return X @ q / np.sqrt((X * X).sum(1) * (q @ q))
    if metric == "dot_product":
        return X @ q
    if metric == "euclidean":
        return -np.linalg.norm(X - q, axis=1)
    d = ((X - q) ** 2).sum(1)
    return -np.arccosh(1 + 2 * d / ((1 - (X * X).sum(1)) * (1 - q @ q)))


def doc_scores(vectors, metric):
    """id -> numpy score of the docs that have a vector."""
    s = numpy_scores(metric, vectors["doc"][: N_DOC - NO_VECTOR].astype(np.float64), vectors["q"].astype(np.float64))
    return dict(enumerate(s.tolist()))


def threshold_between(scores):
    """A threshold halfway between two middle scores, far from every score
    in float32 terms, so the numpy mask is exact."""
    s = sorted(scores)
    mid = len(s) // 2
    return (s[mid - 1] + s[mid]) / 2


def ids(g, query, params):
    return [r["id"] for r in g.cypher(query, params=params)]


QUERY_FORMS = ["param", "list", "text"]

# (condition template, operator applied to (score, t) for the numpy mask)
BOUNDS = [
    ("{call} > $t", lambda s, t: s > t),
    ("{call} >= $t", lambda s, t: s >= t),
    ("{call} < $t", lambda s, t: s < t),
    ("$t < {call}", lambda s, t: s > t),
    ("$t >= {call}", lambda s, t: s <= t),
]

PLACES = [
    "MATCH (d:Doc) WHERE {cond} RETURN d.id AS id ORDER BY id",
    "MATCH (d:Doc) WITH d WHERE {cond} RETURN d.id AS id ORDER BY id",
]


def query_arg(form, q):
    return {"param": "$q", "list": "[" + ", ".join(repr(float(x)) for x in q) + "]",
            "text": "'" + str([float(x) for x in q]) + "'"}[form]


@pytest.mark.parametrize("place", PLACES, ids=["match", "with"])
@pytest.mark.parametrize("bound,mask", BOUNDS, ids=[b for b, _ in BOUNDS])
@pytest.mark.parametrize("metric", ["cosine", "dot_product", "euclidean", "poincare", None])
def test_score_bound_keeps_the_plain_and_numpy_rows(graph, vectors, place, bound, mask, metric):
    # Without a fourth argument the doc store's recorded metric scores.
    scores = doc_scores(vectors, metric or "dot_product")
    t = threshold_between(scores.values())
    extra = f", '{metric}'" if metric else ""
    call = f"vector_score(d, 'summary', $q{extra})"
    params = {"q": vectors["q"].tolist(), "t": t}
    fast = ids(graph, place.format(cond=bound.format(call=call)), params)
    # `+ 0.0` takes the condition out of every fast path's shape.
    plain = ids(graph, place.format(cond=bound.format(call=call + " + 0.0")), params)
    want = sorted(i for i, s in scores.items() if mask(s, t))
    assert fast == plain == want
    assert 0 < len(want) < N_DOC - NO_VECTOR


@pytest.mark.parametrize("form", QUERY_FORMS)
@pytest.mark.parametrize("cond", [
    "{call} > {t} AND d.id % 2 = 0",
    "d.id % 2 = 0 AND {t} < {call}",
])
def test_query_vector_forms_and_residuals(graph, vectors, form, cond):
    scores = doc_scores(vectors, "cosine")
    t = threshold_between(scores.values())
    call = f"vector_score(d, 'summary', {query_arg(form, vectors['q'])}, 'cosine')"
    q = cond.format(call=call, t=repr(t))
    got = ids(graph, f"MATCH (d:Doc) WHERE {q} RETURN d.id AS id ORDER BY id", {"q": vectors["q"].tolist()})
    assert got == sorted(i for i, s in scores.items() if s > t and i % 2 == 0)


@pytest.mark.parametrize("place", PLACES, ids=["match", "with"])
@pytest.mark.parametrize("cond", ["{call} > 0", "0 <= {call}", "{call} < 9007199254740993",
                                  "{call} >= -9007199254740993", "{call} > $missing"])
def test_integer_and_null_bounds_keep_the_plain_rows(graph, vectors, place, cond):
    call = "vector_score(d, 'summary', $q)"
    params = {"q": vectors["q"].tolist(), "missing": None}
    fast = ids(graph, place.format(cond=cond.format(call=call)), params)
    plain = ids(graph, place.format(cond=cond.format(call=call + " + 0.0")), params)
    assert fast == plain
    if "$missing" not in cond:
        assert plain


def test_three_arguments_score_each_node_with_its_own_store_metric(graph, vectors):
    # Docs record dot_product, notes euclidean: the filter and the projected
    # score agree on both, row by row.
    q = vectors["q"]
    params = {"q": q.tolist(), "t": -0.3}
    got = ids(graph, "MATCH (n) WHERE vector_score(n, 'summary', $q) > $t RETURN n.id AS id ORDER BY id", params)
    returned = graph.cypher("MATCH (n) WITH n, vector_score(n, 'summary', $q) AS s WHERE s > $t "
                            "RETURN n.id AS id ORDER BY id", params=params)
    doc = doc_scores(vectors, "dot_product")
    note = numpy_scores("euclidean", vectors["note"].astype(np.float64), q.astype(np.float64))
    want = sorted([i for i, s in doc.items() if s > -0.3] + [100 + i for i, s in enumerate(note) if s > -0.3])
    assert got == [r["id"] for r in returned] == want
    assert any(i >= 100 for i in want) and any(i >= 100 for i in range(100, 100 + N_NOTE) if i not in want)


def test_nodes_without_a_vector_are_never_kept(graph, vectors):
    # A bound every stored vector passes: only the nodes without one drop.
    for cond in ["vector_score(d, 'summary', $q) > -1e9", "1e9 > vector_score(d, 'summary', $q)"]:
        got = ids(graph, f"MATCH (d:Doc) WHERE {cond} RETURN d.id AS id ORDER BY id", {"q": vectors["q"].tolist()})
        assert got == list(range(N_DOC - NO_VECTOR))


@pytest.mark.parametrize("cond,message", [
    ("vector_score(d, 'summary', [1.0, 2.0]) > 0", "query vector dimension 2 does not match embedding dimension 8"),
    ("vector_score(d, 'summary', $q, 'manhattan') > 0", "unknown metric 'manhattan'"),
    ("vector_score(d, 'body', $q) > 0", "no embedding 'body' found for node type 'Doc'"),
    ("vector_score(d, 'summary', '[1, x]') > 0", "cannot parse 'x' as a number"),
])
@pytest.mark.parametrize("place", PLACES, ids=["match", "with"])
def test_a_filter_the_function_fails_on_fails_the_query(graph, vectors, place, cond, message):
    with pytest.raises(ombrix.CypherExecutionError, match=message):
        graph.cypher(place.format(cond=cond), params={"q": vectors["q"].tolist()})


# ---- RETURN ... ORDER BY score LIMIT k scored from the stores ----------------------------------

@pytest.fixture(scope="module")
def twins(vectors):
    """Docs whose vectors repeat (ties on every score), some without one."""
    g = ombrix.KnowledgeGraph()
    n = 30
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"t{i}" for i in range(n)], "emb": ["e"] * n}), "Doc", "id", "name")
    g.set_embeddings("Doc", "emb", {i: vectors["doc"][i % 4].tolist() for i in range(n) if i % 7 != 3})
    return g


@pytest.mark.parametrize("order", ["DESC", "", "DESC NULLS LAST", "NULLS FIRST"])
@pytest.mark.parametrize("k", [1, 6, 13, 40])
def test_top_k_rows_are_the_plain_rows_in_order(twins, vectors, order, k):
    q = (f"MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'emb', $q, 'cosine') AS s, d.name AS name "
         f"ORDER BY s {order} LIMIT {k}")
    params = {"q": vectors["q"].tolist()}
    assert "FusedVectorScoreTopK" in [r["operation"] for r in clause_plan(twins, q, params=params)]
    assert twins.cypher(q, params=params).to_list() == twins.cypher(q, params=params, disable_optimizer=True).to_list()


@pytest.mark.parametrize("query", [
    # the query vector comes from the row
    "MATCH (d:Doc) WITH d, $q AS v RETURN d.id AS id, vector_score(d, 'emb', v) AS s ORDER BY s DESC LIMIT 5",
    # another item that can fail on a row
    "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'emb', $q) AS s, 10 / d.id AS r ORDER BY s DESC LIMIT 5",
])
def test_top_k_with_row_dependent_items_gives_the_plain_rows(twins, vectors, query):
    params = {"q": vectors["q"].tolist()}
    plain = twins.cypher(query, params=params, disable_optimizer=True).to_list()
    assert twins.cypher(query, params=params).to_list() == plain


def test_top_k_fails_where_the_function_fails(twins):
    q = "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'emb', [1.0, 2.0]) AS s ORDER BY s DESC LIMIT 3"
    with pytest.raises(ombrix.CypherExecutionError, match="query vector dimension 2 does not match"):
        twins.cypher(q)


@pytest.mark.parametrize("order", ["DESC", "ASC"])
def test_top_k_over_node_types_scores_each_with_its_own_store(graph, vectors, order):
    # Docs (dot_product) and notes (euclidean) interleave in the rows: each
    # row is scored with the store of its own type.
    q = (f"MATCH (n) RETURN n.id AS id, vector_score(n, 'summary', $q) AS s ORDER BY s {order} NULLS LAST LIMIT 12")
    params = {"q": vectors["q"].tolist()}
    got = graph.cypher(q, params=params).to_list()
    assert got == graph.cypher(q, params=params, disable_optimizer=True).to_list()
    doc = doc_scores(vectors, "dot_product")
    note = numpy_scores("euclidean", vectors["note"].astype(np.float64), vectors["q"].astype(np.float64))
    every = sorted(list(doc.values()) + note.tolist(), reverse=order == "DESC")
    assert [r["s"] for r in got] == pytest.approx(every[:12], rel=1e-5)
    if order == "ASC":
        assert any(r["id"] >= 100 for r in got) and any(r["id"] < 100 for r in got)


# ---- the top-k straight after a one-node MATCH: scored from the type's store -------------------

WIDE = 40  # wider than the 16-float pairs of blocks the many-row kernel takes at once


@pytest.fixture(scope="module")
def wide():
    """Docs with 40-float vectors, ties (repeated vectors) and some without
    a vector, their node indices interleaved with Notes (another type)."""
    rng = np.random.default_rng(4242)
    base = (rng.normal(size=(50, WIDE)) * 0.1).astype(np.float32)
    n = 230
    X = np.stack([base[i % 50] if i % 9 else base[(i * 7) % 50] for i in range(n)]).astype(np.float32)
    g = ombrix.KnowledgeGraph()
    for lo in range(0, n, 23):
        g.add_nodes(pd.DataFrame({"id": range(lo, lo + 23), "name": [f"d{i}" for i in range(lo, lo + 23)],
                                  "body": ["b"] * 23}), "Doc", "id", "name")
        g.add_nodes(pd.DataFrame({"id": range(10_000 + lo, 10_000 + lo + 5), "name": ["x"] * 5}), "Note", "id", "name")
    missing = {i for i in range(n) if i % 11 == 5}
    g.set_embeddings("Doc", "body", {i: X[i].tolist() for i in range(n) if i not in missing}, metric="euclidean")
    q = (rng.normal(size=WIDE) * 0.1).astype(np.float32)
    return g, X, missing, q


SCAN_QUERIES = [
    "MATCH (d:Doc) RETURN d.id AS id, {call} AS s ORDER BY s {order} LIMIT {k}",
    "MATCH (d:Doc) WHERE d.id % 3 <> 1 RETURN d.id AS id, {call} AS s, d.name AS name ORDER BY s {order} LIMIT {k}",
    # the WHERE keeps few nodes: their rows are looked up one by one
    "MATCH (d:Doc) WHERE d.id < 40 RETURN {call} AS s, d.id AS id ORDER BY s {order} LIMIT {k}",
    # a score filter absorbed by the MATCH, then the top-k
    "MATCH (d:Doc) WHERE {call} > {cut} RETURN d.id AS id, {call} AS s ORDER BY s {order} LIMIT {k}",
]
# a bound near each metric's median score (None: the store's euclidean)
CUTS = {None: -0.89, "cosine": 0.0, "dot_product": 0.0, "poincare": -2.3}


@pytest.mark.parametrize("query", SCAN_QUERIES, ids=["scan", "where", "few", "filter"])
@pytest.mark.parametrize("metric", [None, "cosine", "dot_product", "poincare"])
@pytest.mark.parametrize("order,k", [("DESC", 12), ("", 7), ("DESC NULLS LAST", 300), ("NULLS FIRST", 25)])
def test_top_k_after_a_match_gives_the_plain_rows(wide, query, metric, order, k):
    g, X, missing, q = wide
    call = "vector_score(d, 'body', $q" + (f", '{metric}')" if metric else ")")
    text = query.format(call=call, order=order, k=k, cut=CUTS[metric])
    params = {"q": q.tolist()}
    assert "FusedVectorScoreTopK" in [r["operation"] for r in clause_plan(g, text, params=params)]
    got = g.cypher(text, params=params).to_list()
    assert got == g.cypher(text, params=params, disable_optimizer=True).to_list()
    assert len({r["id"] for r in got}) == len(got) > 0


def test_top_k_after_a_match_equals_numpy(wide):
    g, X, missing, q = wide
    rows = g.cypher("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body', $q, 'cosine') AS s "
                    "ORDER BY s DESC NULLS LAST LIMIT 20", params={"q": q.tolist()}).to_list()
    have = np.array([i for i in range(len(X)) if i not in missing])
    s = numpy_scores("cosine", X[have].astype(np.float64), q.astype(np.float64))
    # ties (repeated vectors) come in id order, as the stable ORDER BY keeps them
    want = sorted(zip(-s, have))[:20]
    assert [r["id"] for r in rows] == [int(i) for _, i in want]
    assert [r["s"] for r in rows] == pytest.approx([-v for v, _ in want], abs=1e-6)


@pytest.mark.parametrize("query,message", [
    ("MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body', [1.0, 2.0]) AS s ORDER BY s DESC LIMIT 3",
     "query vector dimension 2 does not match embedding dimension 40"),
    ("MATCH (d:Note) RETURN d.id AS id, vector_score(d, 'body', $q) AS s ORDER BY s DESC LIMIT 3",
     "no embedding 'body' found for node type 'Note'"),
    ("MATCH (d:Doc) WHERE vector_score(d, 'body', [1.0]) > 0 RETURN d.id AS id, "
     "vector_score(d, 'body', $q) AS s ORDER BY s DESC LIMIT 3", "query vector dimension 1 does not match"),
    ("MATCH (d:Doc) WHERE d.name + 1 > 0 RETURN d.id AS id, vector_score(d, 'body', $q) AS s ORDER BY s LIMIT 3",
     None),
])
def test_top_k_after_a_match_fails_where_the_plain_clauses_fail(wide, query, message):
    g, X, missing, q = wide
    params = {"q": q.tolist()}
    try:
        plain = g.cypher(query, params=params, disable_optimizer=True).to_list()
    except ombrix.CypherExecutionError as err:
        plain = err
    if message:
        assert isinstance(plain, ombrix.CypherExecutionError) and message in str(plain)
    if isinstance(plain, Exception):
        with pytest.raises(ombrix.CypherExecutionError) as err:
            g.cypher(query, params=params)
        assert str(err.value) == str(plain)
    else:
        assert g.cypher(query, params=params).to_list() == plain


def test_top_k_after_a_match_keeps_the_row_cap(wide):
    g, X, missing, q = wide
    query = "MATCH (d:Doc) RETURN d.id AS id, vector_score(d, 'body', $q) AS s ORDER BY s DESC LIMIT 3"
    with pytest.raises(ombrix.CypherExecutionError, match="Query produced 230 rows, exceeding max_rows limit of 229"):
        g.cypher(query, params={"q": q.tolist()}, max_rows=229)
    assert len(g.cypher(query, params={"q": q.tolist()}, max_rows=230)) == 3


def test_top_k_of_an_empty_type_has_the_columns(wide):
    g, X, missing, q = wide
    r = g.cypher("MATCH (d:Nothing) RETURN d.id AS id, vector_score(d, 'body', $q) AS s ORDER BY s DESC LIMIT 3",
                 params={"q": q.tolist()})
    assert len(r) == 0 and list(r.columns) == ["id", "s"]


def test_profile_shows_one_scan_step_for_the_match_and_the_top_k(wide):
    g, X, missing, q = wide
    r = g.cypher("PROFILE MATCH (d:Doc) WHERE d.id > 3 RETURN d.id AS id, vector_score(d, 'body', $q) AS s "
                 "ORDER BY s DESC LIMIT 4", params={"q": q.tolist()})
    assert [(p["clause"], p["rows_out"]) for p in r.profile] == [
        ("VectorScoreScan (Match :Doc + Where + FusedVectorScoreTopK)", 4)]
