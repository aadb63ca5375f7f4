"""A graph with more connection types than one byte numbers: the graph keeps
a connection's type as a small code that widens as types arrive, so every
connection must keep its own type through the widening, deletes and slot
reuse, typed walks, and a save and load, in every storage form. Counts are
checked against pandas over the frames loaded.
"""

import warnings

import pandas as pd
import pytest

import ombrix

N_NODES = 20
N_TYPES = 300  # past 256: codes widen from one byte to two


def _frames():
    rows = []
    for k in range(N_TYPES):
        for j in range(k % 4 + 1):
            rows.append({"type": f"T{k}", "s": (k + j) % N_NODES, "t": (3 * k + 5 * j + 1) % N_NODES})
    return pd.DataFrame(rows)


def _graph(storage, tmp_path):
    if storage == "disk":
        g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = ombrix.KnowledgeGraph(storage=None if storage == "memory" else storage)
    g.add_nodes(pd.DataFrame({"id": list(range(N_NODES))}), "P", "id")
    return g


def _load(g, df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # One call per type, ordered by the reversed name: not the order of
        # the frame, so codes are not in slot order.
        for name, part in sorted(df.groupby("type"), key=lambda kv: kv[0][::-1]):
            g.add_connections(part, name, "P", "s", "P", "t")


def _type_counts(g):
    rows = g.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n").to_df()
    return dict(zip(rows["t"], rows["n"]))


def _typed_pairs(g, name):
    rows = g.cypher(f"MATCH (a)-[:{name}]->(b) RETURN a.id AS s, b.id AS t").to_df()
    return sorted(zip(rows["s"], rows["t"]))


def _check(g, df):
    want = df.groupby("type").size().to_dict()
    assert _type_counts(g) == want
    for name in ("T0", "T255", "T256", "T299"):
        part = df[df["type"] == name]
        assert _typed_pairs(g, name) == sorted(zip(part["s"], part["t"]))


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_every_connection_keeps_its_type_past_a_byte_of_types(storage, tmp_path):
    df = _frames()
    g = _graph(storage, tmp_path)
    _load(g, df)
    _check(g, df)

    # Deleting every connection of one type frees slots; the next ones made
    # reuse them under another type.
    g.cypher("MATCH ()-[r:T256]->() DELETE r")
    extra = pd.DataFrame([{"type": "T7", "s": 1, "t": 2}, {"type": "Fresh", "s": 1, "t": 2}])
    _load(g, extra)
    df = pd.concat([df[df["type"] != "T256"], extra])
    _check(g, df)
    assert _typed_pairs(g, "Fresh") == [(1, 2)]

    path = tmp_path / ("saved" if storage == "disk" else "saved.obq")
    g.save(str(path))
    back = ombrix.load(str(path))
    _check(back, df)
    assert _typed_pairs(back, "Fresh") == [(1, 2)]
