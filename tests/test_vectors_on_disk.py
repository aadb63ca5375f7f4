"""Vector search, embedding stores and timeseries on disk graphs answer like memory.

Each form holds the same 12,000 documents: memory, filled straight into
storage="disk", and switched with enable_disk_mode(). Disk forms read ids,
titles and the text column from the mapped column stores.
"""

import numpy as np
import pandas as pd
import pytest

import ombrix

N, DIM = 12000, 8
METRICS = ["cosine", "dot_product", "euclidean", "poincare"]
FORMS = ["disk", "switched"]

RNG = np.random.default_rng(13)
# Inside the unit ball, so that the Poincare scores are finite.
X = (RNG.uniform(-1, 1, (N, DIM)) / (1.5 * np.sqrt(DIM))).astype(np.float32)
QUERY = (RNG.uniform(-1, 1, DIM) / (1.5 * np.sqrt(DIM))).tolist()
SERIES = pd.DataFrame({
    "fk": [1, 1, 1, 2, 2, 3],
    "y": [2020, 2020, 2021, 2020, 2022, 2023],
    "m": [1, 6, 2, 3, 4, 5],
    "oil": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "gas": [0.5, 0.25, 0.0, 1.5, 2.5, 3.5],
})


def docs(g, ids=range(N)):
    ids = list(ids)
    g.add_nodes(pd.DataFrame({"id": ids, "name": [f"d{i}" for i in ids], "body": [f"text {i}" for i in ids]}), "Doc",
                "id", node_title_field="name")
    return g


def make(form, path):
    g = docs(ombrix.KnowledgeGraph(storage="disk", path=path) if form == "disk" else ombrix.KnowledgeGraph())
    if form == "switched":
        g.enable_disk_mode()
    g.set_embeddings("Doc", "body", {i: X[i].tolist() for i in range(N)})
    g.add_timeseries("Doc", data=SERIES, fk="fk", time_key=["y", "m"], channels=["oil", "gas"])
    return g


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    base = tmp_path_factory.mktemp("vectors")
    return {form: make(form, str(base / form)) for form in ["memory", *FORMS]}


READS = {
    "embedding": lambda g: [g.embedding("Doc", "body", i) for i in (0, 7, N - 1, N + 5)],
    "embeddings": lambda g: g.embeddings("Doc", "body"),
    "list_embeddings": lambda g: g.list_embeddings(),
    "filtered search": lambda g: g.select("Doc").where({"id": {"<": 517}}).vector_search("body", QUERY, top_k=5),
    "search to_df": lambda g: g.select("Doc").vector_search("body", QUERY, top_k=7, to_df=True).to_dict("list"),
    "timeseries range": lambda g: [g.timeseries(1, "oil", "2020", "2020-6"), g.timeseries(2, start="2021")],
    "timeseries whole": lambda g: [g.timeseries(n) for n in (1, 2, 3, 4)],
    "timeseries_config": lambda g: g.timeseries_config(),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("metric", METRICS)
def test_vector_search_on_disk_returns_memory_ids_and_scores(forms, form, metric):
    want = forms["memory"].select("Doc").vector_search("body", QUERY, top_k=10, metric=metric)
    got = forms[form].select("Doc").vector_search("body", QUERY, top_k=10, metric=metric)
    assert got == want
    assert got[0]["title"] == f"d{got[0]['id']}" and got[0]["body"] == f"text {got[0]['id']}"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("read", list(READS))
def test_embedding_and_timeseries_reads_on_disk_equal_memory(forms, form, read):
    assert READS[read](forms[form]) == READS[read](forms["memory"])


@pytest.mark.parametrize("form", FORMS)
def test_export_from_disk_imports_into_fresh_disk_graph_in_reverse_order(forms, form, tmp_path):
    path = str(tmp_path / "e.obqe")
    assert forms[form].export_embeddings(path) == {"stores": 1, "embeddings": N}
    fresh = docs(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "fresh")), reversed(range(N)))
    assert fresh.import_embeddings(path) == {"stores": 1, "imported": N, "skipped": 0, "dropped_stores": 0}
    assert fresh.embeddings("Doc", "body") == forms["memory"].embeddings("Doc", "body")
    want = forms["memory"].select("Doc").vector_search("body", QUERY, top_k=10)
    assert [(r["id"], r["score"]) for r in fresh.select("Doc").vector_search("body", QUERY, top_k=10)] == [
        (r["id"], r["score"]) for r in want]


def test_ts_channels_on_disk_equal_memory(tmp_path):
    def channels(form):
        g = make(form, str(tmp_path / form))
        g.add_ts_channel(3, "water", [9.0])
        g.set_time_index(4, ["2024-1", "2024-2"])
        g.add_ts_channel(4, "oil", [1.0, 2.0])
        with pytest.raises(Exception) as info:
            g.add_ts_channel(4, "gas", [1.0])
        return [g.timeseries(3), g.timeseries(4), g.time_index(4)], (type(info.value), str(info.value))

    want = channels("memory")
    for form in FORMS:
        assert channels(form) == want


@pytest.mark.parametrize("form", FORMS)
def test_stores_and_timeseries_survive_directory_save_and_load(forms, form, tmp_path):
    saved = str(tmp_path / "saved")
    forms[form].save(saved)
    loaded = ombrix.load(saved)
    for read in READS.values():
        assert read(loaded) == read(forms["memory"])
    for metric in METRICS:
        assert loaded.select("Doc").vector_search("body", QUERY, top_k=5, metric=metric) == forms[
            "memory"].select("Doc").vector_search("body", QUERY, top_k=5, metric=metric)
