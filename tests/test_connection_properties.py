"""Connection properties in every storage form: loaded from a frame of typed
columns, read back through Cypher (properties(r), keys(r), r.x), the fluent
readout and the exports, and compared with pandas; the conflict modes of a
second load; a deleted connection's slot reused without its values; and the
values kept through a copy, a rolled-back transaction, vacuum, save and load.
"""

import json
import math
import os
import warnings
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import ombrix

STORAGES = ["memory", "mapped", "disk"]
COLUMNS = ["w", "x", "tag", "flag"]
N_NODES = 12


def frame(seed=0, rows=40):
    """Unique (s, t) pairs, an int, a float, a text with gaps and a bool."""
    pairs = [(s, t) for s in range(N_NODES) for t in range(N_NODES) if s != t]
    pairs = pairs[seed::3][:rows]
    return pd.DataFrame({
        "s": [p[0] for p in pairs],
        "t": [p[1] for p in pairs],
        "w": [s * 100 + t for s, t in pairs],
        "x": [s / 4 + t / 8 for s, t in pairs],
        "tag": [None if (s + t) % 4 == 0 else f"t{s}-{t}" for s, t in pairs],
        "flag": [(s * t) % 3 == 0 for s, t in pairs],
    })


def expected(df, columns=COLUMNS):
    """(source, target) -> the non-missing cells, as pandas holds them."""
    out = {}
    for row in df.to_dict("records"):
        out[(row["s"], row["t"])] = {c: _plain(row[c]) for c in columns
                                     if c in row and not _missing(row[c])}
    return out


def _missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v))


def _plain(v):
    return v.item() if hasattr(v, "item") else v


def new_graph(storage, tmp_path, name="g"):
    if storage == "memory":
        g = ombrix.KnowledgeGraph()
    elif storage == "mapped":
        g = ombrix.KnowledgeGraph(storage="mapped")
    else:
        g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / name))
    g.add_nodes(pd.DataFrame({"id": list(range(N_NODES)), "name": [f"n{i}" for i in range(N_NODES)]}),
                "P", "id", node_title_field="name")
    return g


def load(g, df, columns=COLUMNS, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return g.add_connections(df, "K", "P", "s", "P", "t", columns=list(columns), **kwargs)


@pytest.fixture(params=STORAGES)
def loaded(request, tmp_path):
    g = new_graph(request.param, tmp_path)
    df = frame()
    load(g, df)
    return request.param, g, expected(df)


# -- readers: each gives (source id, target id) -> {name: value} ------------------------

def read_properties(g):
    rows = g.cypher("MATCH (a:P)-[r:K]->(b:P) RETURN a.id AS s, b.id AS t, properties(r) AS p").to_list()
    out = {}
    for r in rows:
        p = dict(r["p"])
        assert p.pop("type") == "K"
        out[(r["s"], r["t"])] = p
    return out


def read_fields(g):
    rows = g.cypher("MATCH (a:P)-[r:K]->(b:P) RETURN a.id AS s, b.id AS t, keys(r) AS k, "
                    + ", ".join(f"r.{c} AS {c}" for c in COLUMNS)).to_list()
    out = {}
    for r in rows:
        assert sorted(r["k"]) == sorted(["type"] + [c for c in COLUMNS if r[c] is not None])
        out[(r["s"], r["t"])] = {c: r[c] for c in COLUMNS if r[c] is not None}
    return out


def read_filtered(g):
    """The pattern's own property test and a WHERE on r.x pick exactly the
    connections pandas picks; their values come back unchanged."""
    out = {}
    for key, props in read_properties(g).items():
        rows = g.cypher("MATCH (a:P {id: $s})-[r:K {w: $w}]->(b:P) WHERE r.x = $x RETURN b.id AS t",
                        params={"s": key[0], "w": props["w"], "x": props["x"]}).to_list()
        assert [r["t"] for r in rows] == [key[1]]
        out[key] = props
    return out


def read_fluent(g):
    out = {}
    ids = {f"n{i}": i for i in range(N_NODES)}
    for title, group in g.select("P").connections(include_node_properties=False).items():
        for peer, info in group.get("outgoing", {}).get("K", {}).items():
            out[(ids[title], info["node_id"])] = dict(info["connection_properties"])
    return out


def read_csv(g, tmp_path):
    d = tmp_path / "csv"
    g.export_csv(str(d))
    got = pd.read_csv(d / "connections" / "K.csv", keep_default_na=False, na_values=[""])
    out = {}
    for row in got.to_dict("records"):
        out[(row["source_id"], row["target_id"])] = {c: _plain(row[c]) for c in COLUMNS
                                                     if c in row and not _missing(row[c])}
    return out


def read_graphml(g):
    root = ET.fromstring(g.export_string("graphml"))
    ns = {"g": "http://graphml.graphdrawing.org/xmlns"}

    def data(element):
        return {d.get("key"): d.text for d in element.findall("g:data", ns)}

    ids = {node.get("id"): int(data(node)["node_id"]) for node in root.iter("{%s}node" % ns["g"])}
    return {(ids[edge.get("source")], ids[edge.get("target")]): json.loads(data(edge).get("edge_properties") or "{}")
            for edge in root.iter("{%s}edge" % ns["g"])}


def read_d3(g):
    doc = json.loads(g.export_string("d3"))
    ids = [n["id"] for n in doc["nodes"]]
    return {(ids[link["source"]], ids[link["target"]]):
            {k: v for k, v in link.items() if k not in ("source", "target", "type")} for link in doc["links"]}


READERS = {
    "properties(r)": lambda g, tmp: read_properties(g),
    "keys(r) and r.x": lambda g, tmp: read_fields(g),
    "pattern and WHERE": lambda g, tmp: read_filtered(g),
    "fluent connections": lambda g, tmp: read_fluent(g),
    "CSV export": read_csv,
    "GraphML export": lambda g, tmp: read_graphml(g),
    "D3 export": lambda g, tmp: read_d3(g),
}


JSON_READERS = ("GraphML export", "D3 export")


@pytest.mark.parametrize("reader", list(READERS))
def test_every_reader_gives_the_frame_back(loaded, reader, tmp_path):
    storage, g, want = loaded
    got = READERS[reader](g, tmp_path)
    assert got == want
    if reader in JSON_READERS:
        return  # JSON writes a whole float such as 2.0 as the number 2
    # The kinds survive too: an int stays an int, a float a float, a bool a bool.
    for key, props in got.items():
        assert {c: type(v) for c, v in props.items()} == {c: type(v) for c, v in want[key].items()}, key


def test_sum_over_connections_matches_pandas(loaded):
    storage, g, want = loaded
    df = frame()
    [row] = g.cypher("MATCH ()-[r:K]->() RETURN sum(r.w) AS w, sum(r.x) AS x, count(r.tag) AS tags").to_list()
    assert row["w"] == int(df["w"].sum())
    assert row["x"] == pytest.approx(float(df["x"].sum()))
    assert row["tags"] == int(df["tag"].notna().sum())


# -- conflict modes ------------------------------------------------------------------------

def second_frame():
    """Every second pair of the first load again, each twice (an earlier row
    of the same load is met as well as the stored connection), with a new
    value of w and a new column y."""
    first = frame().iloc[::2]
    twice = pd.concat([first, first])
    return pd.DataFrame({"s": twice["s"].values, "t": twice["t"].values,
                         "w": list(range(len(twice))), "y": [0.5] * len(twice)})


def conflict_model(mode):
    base = expected(frame())
    for row in second_frame().to_dict("records"):
        key = (row["s"], row["t"])
        new = {"w": row["w"], "y": row["y"]}
        old = base[key]
        if mode == "update":
            old.update(new)
        elif mode == "preserve":
            for k, v in new.items():
                old.setdefault(k, v)
        elif mode == "sum":
            for k, v in new.items():
                old[k] = old[k] + v if k in old else v
        elif mode == "replace":
            base[key] = dict(new)
    return base


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("mode", ["update", "preserve", "sum", "replace"])
def test_conflict_modes(storage, mode, tmp_path):
    g = new_graph(storage, tmp_path)
    load(g, frame())
    load(g, second_frame(), columns=["w", "y"], conflict_handling=mode)
    want = conflict_model(mode)
    assert read_properties(g) == want
    # The same after the values were written out and read in again.
    d = tmp_path / "saved"
    g.save(str(d) if storage == "disk" else str(d) + ".obq")
    assert read_properties(ombrix.load(str(d) if storage == "disk" else str(d) + ".obq")) == want


# -- removal, copies, transactions, maintenance, files ---------------------------------------

def test_a_deleted_connection_leaves_no_value(loaded, tmp_path):
    storage, g, want = loaded
    g.cypher("MATCH ()-[r:K]->() WHERE r.w % 2 = 0 DELETE r")
    kept = {k: v for k, v in want.items() if v["w"] % 2 == 1}
    assert read_properties(g) == kept
    # New connections without properties take the freed slots.
    gone = sorted(set(want) - set(kept))
    load(g, pd.DataFrame({"s": [k[0] for k in gone], "t": [k[1] for k in gone]}), columns=[])
    assert read_properties(g) == {**kept, **{k: {} for k in gone}}
    assert g.cypher("MATCH ()-[r:K]->() WHERE r.w IS NULL RETURN count(r) AS c").to_list() == [{"c": len(gone)}]


def test_freed_slots_take_only_the_new_loads_values(loaded, tmp_path):
    storage, g, want = loaded
    g.cypher("MATCH ()-[r:K]->() WHERE r.w % 3 = 0 DELETE r")
    kept = {k: v for k, v in want.items() if v["w"] % 3 != 0}
    gone = sorted(set(want) - set(kept))
    # Some cells missing, so a freed slot's old value would show through.
    again = pd.DataFrame({
        "s": [k[0] for k in gone],
        "t": [k[1] for k in gone],
        "w": [None if i % 2 else -i for i in range(len(gone))],
        "tag": [f"again{i}" if i % 3 else None for i in range(len(gone))],
    }).astype({"w": "Int64"})
    load(g, again, columns=["w", "tag"])
    assert read_properties(g) == {**kept, **expected(again, ["w", "tag"])}


@pytest.mark.parametrize("storage", STORAGES)
def test_repeated_pairs_of_one_load_fold_in_row_order(storage, tmp_path):
    # Under "update" the later rows of a pair change the connection the
    # first one made: each cell they hold replaces the earlier one.
    g = new_graph(storage, tmp_path)
    df = pd.DataFrame({
        "s": [0, 1, 0, 2, 0, 1],
        "t": [1, 2, 1, 3, 1, 2],
        "w": [1, 2, None, 4, 5, None],
        "tag": [None, "b", "c", None, None, "f"],
    }).astype({"w": "Int64"})
    load(g, df, columns=["w", "tag"], conflict_handling="update")
    want = {}
    for row in df.to_dict("records"):
        cells = want.setdefault((row["s"], row["t"]), {})
        cells.update({c: _plain(row[c]) for c in ("w", "tag") if not _missing(row[c])})
    assert read_properties(g) == want


def rollback(g, tmp_path):
    tx = g.begin()
    tx.cypher("MATCH ()-[r:K]->() DELETE r")
    assert tx.cypher("MATCH ()-[r:K]->() RETURN count(r) AS c").to_list() == [{"c": 0}]
    tx.rollback()
    return g


def vacuum(g, tmp_path):
    g.vacuum()
    return g


def save_load(g, tmp_path):
    path = tmp_path / "saved.obq"
    g.save(str(path))
    return ombrix.load(str(path))


def save_load_dir(g, tmp_path):
    path = tmp_path / "saved_dir"
    g.save(str(path))
    return ombrix.load(str(path))


def subgraph(g, tmp_path):
    return g.select("P").to_subgraph()


def save_subset(g, tmp_path):
    path = tmp_path / "subset.obq"
    g.select("P").save_subset(str(path))
    return ombrix.load(str(path))


def disk_mode(g, tmp_path):
    g.enable_disk_mode()
    return g


KEEPERS = {
    "rolled-back transaction": (rollback, STORAGES),
    "vacuum": (vacuum, STORAGES),
    "save and load (file)": (save_load, ["memory", "mapped"]),
    "save and load (directory)": (save_load_dir, ["disk"]),
    "to_subgraph": (subgraph, STORAGES),
    "save_subset": (save_subset, STORAGES),
    "enable_disk_mode": (disk_mode, ["memory", "mapped"]),
}


@pytest.mark.parametrize("keeper", list(KEEPERS))
def test_every_value_is_kept(loaded, keeper, tmp_path):
    storage, g, want = loaded
    step, storages = KEEPERS[keeper]
    if storage not in storages:
        pytest.skip(f"{keeper} is not an operation of the {storage} form")
    # A deleted connection first, so copies and vacuum meet a hole.
    g.cypher("MATCH (a:P {id: 0})-[r:K]->() DELETE r")
    want = {k: v for k, v in want.items() if k[0] != 0}
    out = step(g, tmp_path)
    assert read_properties(out) == want
    assert read_fields(out) == want


# Integers at the edges of each narrower two's complement width, and the
# extremes of 64 bits.
WIDTH_EDGES = [127, 128, -128, -129, 32767, 32768, -32768, -32769, 2**31 - 1, 2**31, -2**31, -2**31 - 1,
               2**63 - 1, -2**63, 0, -1]


@pytest.mark.parametrize("storage", STORAGES)
def test_integers_widen_without_changing_any_value(storage, tmp_path):
    """A column of small integers is updated, one connection at a time, to
    values that each need a wider entry; every value stays exact, through a
    save."""
    g = new_graph(storage, tmp_path)
    pairs = [(s, t) for s in range(N_NODES) for t in range(N_NODES) if s != t]
    df = pd.DataFrame({"s": [p[0] for p in pairs], "t": [p[1] for p in pairs],
                       "w": [(i % 7) - 3 for i in range(len(pairs))],
                       "flag": [i % 3 == 0 for i in range(len(pairs))]})
    load(g, df, columns=["w", "flag"])
    want = {p: {"w": (i % 7) - 3, "flag": i % 3 == 0} for i, p in enumerate(pairs)}
    for i, v in enumerate(WIDTH_EDGES):
        s, t = pairs[i * 5]
        load(g, pd.DataFrame({"s": [s], "t": [t], "w": [v]}), columns=["w"], conflict_handling="update")
        want[(s, t)]["w"] = v
        assert read_properties(g) == want, v
    total = g.cypher("MATCH ()-[r:K]->() WHERE r.w > 0 AND r.w < 4294967296 RETURN sum(r.w) AS s").to_list()
    assert total == [{"s": sum(p["w"] for p in want.values() if 0 < p["w"] < 2**32)}]
    if storage != "disk":
        assert read_properties(save_load(g, tmp_path)) == want
