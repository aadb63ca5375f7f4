"""The embedding model: set_embedder, embed_texts and search_text with a
tiny deterministic model (hash vectors, nothing downloaded)."""

import hashlib
import sys
import types

import numpy as np
import pandas as pd  # imported before ombrix
import pytest

import ombrix

NO_MODEL = (
    "No embedding model registered. Call g.set_embedder(model) first.\n\n"
    "Your model must implement:\n\n"
    "    class MyEmbedder:\n"
    "        dimension: int  # vector dimensionality (e.g. 384)\n\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            # Return one vector per input text\n"
    "            ...\n\n"
    "Example with sentence-transformers:\n\n"
    "    from sentence_transformers import SentenceTransformer\n\n"
    "    class Embedder:\n"
    "        def __init__(self, model_name=\"all-MiniLM-L6-v2\"):\n"
    "            self._model = SentenceTransformer(model_name)\n"
    "            self.dimension = self._model.get_sentence_embedding_dimension()\n\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            return self._model.encode(texts).tolist()\n\n"
    "    g.set_embedder(Embedder())"
)


def hash_vector(text, dim=8):
    digest = hashlib.sha256(text.encode()).digest()
    return [b / 255.0 - 0.5 for b in digest[:dim]]


class HashModel:
    dimension = 8

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer  # replaces embed's result when set

    def load(self):
        self.calls.append("load")

    def embed(self, texts):
        self.calls.append(("embed", len(texts)))
        if self.answer is not None:
            return self.answer(texts)
        return [hash_vector(t) for t in texts]

    def unload(self):
        self.calls.append("unload")
        raise RuntimeError("unload may raise")


def docs(n):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n)), "name": [f"d{i}" for i in range(n)],
                              "body": [f"text {i}" for i in range(n)]}), "Doc", "id", node_title_field="name")
    return g


def test_the_no_model_text_is_exact():
    assert len(NO_MODEL.encode()) == 763
    g = docs(2)
    for call in (lambda: g.embed_texts("Doc", "body"), lambda: g.select("Doc").search_text("body", "x")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NO_MODEL


class FakeBar:
    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.updates, self.closed = kwargs, [], False
        FakeBar.made.append(self)

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.made = []
    package, module = types.ModuleType("tqdm"), types.ModuleType("tqdm.auto")
    module.tqdm = FakeBar
    package.auto = module
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    return FakeBar.made


def test_600_texts_go_in_three_batches_with_progress(fake_tqdm):
    g = docs(600)
    model = HashModel()
    g.set_embedder(model)
    assert g.embed_texts("Doc", "body") == {"embedded": 600, "skipped": 0, "skipped_existing": 0, "dimension": 8}
    assert model.calls == ["load", ("embed", 256), ("embed", 256), ("embed", 88), "unload"]
    (bar,) = fake_tqdm
    assert bar.kwargs == {"total": 600, "desc": "Embedding Doc.body", "unit": "text"}
    assert bar.updates == [256, 256, 88] and bar.closed
    np.testing.assert_allclose(g.embedding("Doc", "body", 5), hash_vector("text 5"), rtol=1e-6)
    # A rerun embeds nothing and never calls embed.
    model.calls.clear()
    assert g.embed_texts("Doc", "body", show_progress=False) == {
        "embedded": 0, "skipped": 0, "skipped_existing": 600, "dimension": 8}
    assert model.calls == ["load", "unload"]


def test_replace_drops_stale_vectors_and_skips_unusable_text():
    g = docs(4)
    g.set_embedder(HashModel())
    g.embed_texts("Doc", "body", show_progress=False)
    g.cypher("MATCH (d:Doc {id: 1}) SET d.body = ''")
    g.cypher("MATCH (d:Doc {id: 2}) SET d.body = 5")
    assert g.embed_texts("Doc", "body", show_progress=False)["skipped_existing"] == 2
    assert g.embed_texts("Doc", "body", replace=True, show_progress=False) == {
        "embedded": 2, "skipped": 2, "skipped_existing": 0, "dimension": 8}
    assert sorted(g.embeddings("Doc", "body")) == [0, 3]
    assert g.embed_texts("Ghost", "body") == {"embedded": 0, "skipped": 0, "skipped_existing": 0, "dimension": 8}


class Boom(ValueError):
    pass


def raise_boom(*_):
    raise Boom("boom")


FAILURES = [
    # (answer of embed, exception, exact text or prefix)
    (raise_boom, RuntimeError, "embedder.embed() failed: Boom: boom"),
    (lambda texts: "not vectors", RuntimeError, "embedder.embed() failed: "),
    (lambda texts: [[0.0] * 8] * (len(texts) - 1), ValueError, "model.embed() returned 1 vectors for 2 texts"),
    (lambda texts: [[0.0] * 8, [0.0] * 3], ValueError, "model.embed() returned vector of dimension 3 (expected 8)"),
]


@pytest.mark.parametrize("answer, error, text", FAILURES)
def test_model_failures_raise_exact_texts_and_leave_the_store(answer, error, text):
    g = docs(2)
    g.set_embeddings("Doc", "body", {0: [1.0] * 8})
    model = HashModel(answer)
    g.set_embedder(model)
    with pytest.raises(error) as info:
        g.embed_texts("Doc", "body", replace=True, show_progress=False)
    assert str(info.value).startswith(text)
    assert model.calls[-1] == "unload"
    assert g.embeddings("Doc", "body") == {0: [1.0] * 8}


def test_load_failure_ends_the_use_without_unload():
    g = docs(2)
    model = HashModel()
    model.load = lambda: raise_boom()
    g.set_embedder(model)
    for call in (lambda: g.embed_texts("Doc", "body"), lambda: g.select("Doc").search_text("body", "x")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "embedder.load() failed: Boom: boom"
    assert model.calls == []


def test_decided_edge_cases():
    g = docs(3)
    model = HashModel()
    g.set_embedder(model)
    with pytest.raises(ValueError) as info:
        g.embed_texts("Doc", "body", batch_size=0)
    assert str(info.value) == "batch_size must be at least 1"
    assert model.calls == ["load", "unload"]
    g.set_embeddings("Doc", "body", {0: [1.0, 2.0]})
    with pytest.raises(ValueError) as info:
        g.embed_texts("Doc", "body")
    assert "dimension 2" in str(info.value) and "dimension is 8" in str(info.value)
    assert "replace=True" in str(info.value)
    assert g.embeddings("Doc", "body") == {0: [1.0, 2.0]}


def test_search_text_equals_vector_search_of_the_models_vector():
    g = docs(50)
    model = HashModel()
    g.set_embedder(model)
    g.embed_texts("Doc", "body", show_progress=False)
    sel = g.select("Doc")
    model.calls.clear()
    assert sel.search_text("body", "text 7", top_k=5) == sel.vector_search("body", hash_vector("text 7"), top_k=5)
    assert sel.search_text("body", "text 7", top_k=1)[0]["id"] == 7
    assert model.calls[:3] == ["load", ("embed", 1), "unload"]
    model.answer = lambda texts: []
    with pytest.raises(ValueError) as info:
        sel.search_text("body", "x")
    assert str(info.value) == "model.embed() returned an empty list"
    assert model.calls[-1] == "unload"


def test_a_numpy_answer_and_a_model_without_hooks():
    class NumpyModel:
        dimension = 4

        def embed(self, texts):
            return np.arange(len(texts) * 4, dtype=np.float32).reshape(len(texts), 4)

    g = docs(3)
    g.set_embedder(NumpyModel())
    assert g.embed_texts("Doc", "body", show_progress=False)["embedded"] == 3
    assert g.embedding("Doc", "body", 2) == [8.0, 9.0, 10.0, 11.0]


class RaisingDimension:
    @property
    def dimension(self):
        raise KeyError("no")

    def embed(self, texts):
        return []


@pytest.mark.parametrize("model, error, text", [
    (RaisingDimension(), AttributeError, "model must have a 'dimension' attribute (int)"),
    (types.SimpleNamespace(dimension=3), AttributeError, "model must have an 'embed' method"),
    (types.SimpleNamespace(dimension="384", embed=len), TypeError, "dimension"),
    (types.SimpleNamespace(dimension=-1, embed=len), OverflowError, "dimension"),
])
def test_set_embedder_refusals_keep_the_old_model(model, error, text):
    g = docs(1)
    first = HashModel()
    g.set_embedder(first)
    with pytest.raises(error) as info:
        g.set_embedder(model)
    assert text in str(info.value)
    g.embed_texts("Doc", "body", show_progress=False)
    assert first.calls[0] == "load"


def test_embed_texts_is_a_counted_write():
    g = docs(2)
    g.set_embedder(HashModel())
    tx = g.begin()
    tx.cypher("CREATE (:Doc {id: 9})")
    g.embed_texts("Doc", "body", show_progress=False)
    with pytest.raises(ombrix.ArgumentError, match="Transaction conflict"):
        tx.commit()
    g.read_only(True)
    with pytest.raises(ombrix.ArgumentError, match="embed_texts: the graph is in read-only mode"):
        g.embed_texts("Doc", "body", replace=True)
