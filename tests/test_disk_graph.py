"""Disk graphs: creation, the switch from memory, loads, compaction, CSR builds and sidecars.

The array files are read back with numpy and compared with oracles computed
from the loaded frames (pandas, collections.Counter, networkx).
"""

import collections
import gc
import glob
import itertools
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix

SLOT = np.dtype([("node_type", "<u8"), ("row", "<u4"), ("flags", "<u4")])
RECORD = np.dtype([("source", "<u4"), ("target", "<u4"), ("connection_type", "<u8")])
CSR = np.dtype([("peer", "<u4"), ("edge", "<u4")])


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def read(path, dtype, count=None):
    a = np.fromfile(path, dtype=dtype)
    return a if count is None else a[:count]


def meta_of(seg):
    import json

    with open(os.path.join(seg, "disk_graph_meta.json")) as f:
        return json.load(f)


def edge_multiset(g):
    rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS s, type(k) AS t, b.id AS d, k.w AS w").to_list()
    return sorted((str(r["s"]), r["t"], str(r["d"]), r["w"]) for r in rows)


# ---- creation ---------------------------------------------------------------------------


def test_new_disk_graph_files(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    seg = tmp_path / "g" / "seg_000"
    sizes = {p.name: p.stat().st_size for p in seg.iterdir()}
    assert sizes == {
        "node_slots.bin": 16384,
        "out_offsets.bin": 8200,
        "in_offsets.bin": 8200,
        "_pending_edges.bin": 16 * 1024 * 1024,
    }
    assert g.shape == (0, 0)


def test_disk_storage_needs_a_path():
    with pytest.raises(ValueError, match=r"storage='disk' requires a path parameter"):
        ombrix.KnowledgeGraph(storage="disk")


@pytest.mark.parametrize("where", [".", "seg_000"])
def test_directory_holding_a_disk_graph_is_refused_unchanged(tmp_path, where):
    d = tmp_path / "g"
    (d / where).mkdir(parents=True, exist_ok=True)
    (d / where / "disk_graph_meta.json").write_text("{}")
    (d / "seg_000").mkdir(exist_ok=True)
    (d / "seg_000" / "node_slots.bin").write_bytes(b"keep")
    before = sorted((p.relative_to(d), p.read_bytes()) for p in d.rglob("*") if p.is_file())
    with pytest.raises(ombrix.FileFormatError, match=r"Failed to create disk graph at .*ombrix\.load"):
        ombrix.KnowledgeGraph(storage="disk", path=str(d))
    after = sorted((p.relative_to(d), p.read_bytes()) for p in d.rglob("*") if p.is_file())
    assert before == after


# ---- the switch from memory ----------------------------------------------------------------------


def make_mixed_graph():
    """Vacant slots, a self-loop, parallel connections, properties of every kind."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(
        pd.DataFrame(
            {
                "id": [1, 2, 3, 4, 5, 6],
                "name": ["a", "b", "c", "d", "e", "f"],
                "age": [10, 20, 30, 40, 50, 60],
                "score": [0.5, 1.5, None, 3.5, 4.5, 5.5],
                "ok": [True, False, True, False, True, False],
                "tag": ["x", None, "z", "w", "v", "u"],
            }
        ),
        "P",
        "id",
        node_title_field="name",
    )
    g.add_nodes(pd.DataFrame({"id": ["k1", "k2"], "label": ["K1", "K2"]}), "C", "id", node_title_field="label")
    conns = pd.DataFrame({"s": [1, 2, 1, 1, 3, 5, 6], "t": [2, 3, 3, 1, 1, 2, 5], "w": [1.5, 2.5, 3.5, 4.0, 5.0, 6.0, 7.0]})
    g.add_connections(conns, "K", "P", "s", "P", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": ["k1", "k2"]}), "W", "P", "s", "C", "t")
    # A parallel connection and a node without a column store row yet.
    g.cypher("MATCH (a:P {name:'a'}), (b:P {name:'b'}) CREATE (a)-[:K {w: 9.0, d: date('2024-03-01')}]->(b)")
    g.cypher("CREATE (:Solo {id: 77, title: 'solo', n: 1})")
    g.cypher("MATCH (n:P {name:'d'}) DETACH DELETE n")
    return g


@pytest.fixture
def mixed_graph():
    return make_mixed_graph()


READS = [
    "MATCH (a)-[k]->(b) RETURN a.title, type(k), b.title, k.w",
    "MATCH (a:P)-[:K]->(b) RETURN b.name, count(*) AS c",
    "MATCH (n) RETURN n.id, n.title, labels(n), n.age, n.score, n.ok, n.tag, n.n",
    "MATCH (a)-[:K]-(b) RETURN a.title, b.title",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c) RETURN a.title, c.title",
    "MATCH (a:P) WHERE (a)-[:W]->() RETURN a.title",
    "MATCH (a:P)-[k:K]->(a) RETURN a.title, k.w",
    "MATCH (a:P)-[k:K]->(b) WHERE k.w > 3 RETURN count(k) AS c",
    "MATCH (a)-[k]->(b) RETURN k.d",
]


def multiset(rows):
    return sorted(repr(sorted(r.items())) for r in rows)


def fluent_reads(g):
    out = [
        sorted(g.select("P").ids()),
        {k: sorted(map(str, v)) for k, v in g.select("P").traverse("K", direction="outgoing").titles().items()},
        {k: sorted(map(str, v)) for k, v in g.select("P").traverse("K", direction="incoming").titles().items()},
        sorted(g.select("P").where({"age": {">": 15}}).ids()),
        g.select("P").where_connected("W").len() if hasattr(g.select("P"), "where_connected") else None,
        sorted(map(str, g.select("Solo").ids())),
    ]
    return out


def test_switch_keeps_every_read(mixed_graph):
    g = mixed_graph
    before = [multiset(g.cypher(q).to_list()) for q in READS]
    fluent_before = fluent_reads(g)
    rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.title AS s, b.title AS t").to_list()
    g.enable_disk_mode()
    after = [multiset(g.cypher(q).to_list()) for q in READS]
    for q, b, a in zip(READS, before, after):
        assert a == b, q
    assert fluent_reads(g) == fluent_before
    # networkx as an independent oracle of the multigraph's degrees.
    m = nx.MultiDiGraph()
    m.add_edges_from((r["s"], r["t"]) for r in rows)
    for direction, pattern in (("out", "(a)-[k]->()"), ("in", "(a)<-[k]-()")):
        deg = g.cypher(f"MATCH {pattern} RETURN a.title AS s, count(k) AS c").to_list()
        oracle = m.out_degree() if direction == "out" else m.in_degree()
        assert {r["s"]: r["c"] for r in deg} == {n: d for n, d in oracle if d}


def scratch_dirs():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), f"ombrix_disk_{os.getpid()}_*")))


def test_switch_arrays_and_scratch_directory():
    g = make_mixed_graph()
    edges = g.cypher("MATCH (a)-[k]->(b) RETURN labels(a)[0] AS s, labels(b)[0] AS t, type(k) AS ty").to_list()
    nodes = g.cypher("MATCH (n) RETURN labels(n)[0] AS ty").to_list()
    old = scratch_dirs()
    g.enable_disk_mode()
    made = scratch_dirs() - old
    assert len(made) == 1
    d = made.pop()
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    slots = read(os.path.join(d, "node_slots.bin"), SLOT, g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"] + 1)
    live = slots[slots["flags"] == 1]
    dead = slots[slots["flags"] != 1]
    assert sorted(live["node_type"].tolist()) == sorted(fnv1a(r["ty"]) for r in nodes)
    assert len(dead) == 1 and dead.tolist() == [(0, 0, 0)]  # the deleted node's vacant slot
    bound = len(slots)
    e = len(edges)
    rec = read(os.path.join(d, "edge_endpoints.bin"), RECORD, e)
    assert sorted(
        (slots[s]["node_type"], c, slots[t]["node_type"])
        for s, t, c in zip(rec["source"].tolist(), rec["target"].tolist(), rec["connection_type"].tolist())
    ) == sorted((fnv1a(r["s"]), fnv1a(r["ty"]), fnv1a(r["t"])) for r in edges)
    for direction, end, peer in (("out", "source", "target"), ("in", "target", "source")):
        off = read(os.path.join(d, f"{direction}_offsets.bin"), "<u8", bound + 1)
        deg = np.bincount(rec[end], minlength=bound)
        assert off.tolist() == [0] + np.cumsum(deg).tolist()
        ent = read(os.path.join(d, f"{direction}_edges.bin"), CSR, e)
        for n in range(bound):
            run = ent[off[n] : off[n + 1]]
            assert run["edge"].tolist() == sorted(run["edge"].tolist())  # edge id order
            assert (rec[run["edge"]][end] == n).all() and (rec[run["edge"]][peer] == run["peer"]).all()
    with pytest.raises(RuntimeError, match="Already in disk mode"):
        g.enable_disk_mode()
    c = g.copy()
    del g
    import gc

    gc.collect()
    assert os.path.isdir(d)  # the copy still holds it
    assert len(c.cypher("MATCH ()-[k]->() RETURN k").to_list()) == e
    del c
    gc.collect()
    assert not os.path.exists(d)


# ---- loads into a disk graph ------------------------------------------------------------------------

TYPES = ["A", "B", "C"]


def load_frames(n_nodes=2000, n_edges=100_000, seed=7):
    rng = np.random.default_rng(seed)
    nodes = pd.DataFrame({"id": np.arange(n_nodes), "name": [f"n{i}" for i in range(n_nodes)]})
    conns = pd.DataFrame(
        {
            "s": rng.integers(0, n_nodes, n_edges),
            "t": rng.integers(0, n_nodes, n_edges),
            "ty": rng.choice(TYPES, n_edges),
            "w": rng.random(n_edges),
        }
    )
    return nodes, conns


def fill(g, nodes, conns, chunks=1):
    g.add_nodes(nodes, "N", "id", node_title_field="name")
    for idx in np.array_split(np.arange(len(conns)), chunks):
        part = conns.iloc[idx]
        for ty in TYPES:
            sub = part[part["ty"] == ty]
            if len(sub):
                g.add_connections(sub, ty, "N", "s", "N", "t", columns=["w"], conflict_handling="sum")


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    nodes, conns = load_frames()
    path = tmp_path_factory.mktemp("disk") / "g"
    g = ombrix.KnowledgeGraph(storage="disk", path=str(path))
    fill(g, nodes, conns)
    g.compact()  # whatever the loads left in the overflow goes into the CSR
    return g, path / "seg_000", nodes, conns


def test_loaded_arrays_match_oracles(loaded):
    g, seg, nodes, conns = loaded
    m = meta_of(seg)
    e, n = m["edge_endpoints_len"], m["node_slots_len"]
    assert m["csr_sorted_by_type"] is True and m["edge_count"] == g.shape[1]
    rec = read(seg / "edge_endpoints.bin", RECORD, e)
    # Each loaded connection (parallel ones summed into one) is one record.
    pairs = conns.groupby(["s", "t", "ty"]).size()
    assert e == len(pairs) == g.shape[1]
    keys = {fnv1a(t): t for t in TYPES}
    got = collections.Counter(zip(rec["source"].tolist(), rec["target"].tolist(), rec["connection_type"].tolist()))
    want = collections.Counter((s, t, fnv1a(ty)) for (s, t, ty) in pairs.index)
    assert got == want  # node index == id here: nodes were added in id order
    for direction, end in (("out", "source"), ("in", "target")):
        off = read(seg / f"{direction}_offsets.bin", "<u8", n + 1)
        assert off.tolist() == [0] + np.cumsum(np.bincount(rec[end], minlength=n)).tolist()
        ent = read(seg / f"{direction}_edges.bin", CSR, e)
        assert sorted(ent["edge"].tolist()) == list(range(e))  # each edge once per direction
        types = rec["connection_type"][ent["edge"]]
        for v in range(0, n, 97):
            run = types[off[v] : off[v + 1]]
            assert (np.diff(run.astype(np.float64)) >= 0).all() or (np.diff(run) >= 0).all()
    # Connection-type index: a pandas groupby of sources per type.
    ct = read(seg / "conn_type_index_types.bin", "<u8")
    co = read(seg / "conn_type_index_offsets.bin", "<u8")
    cs = read(seg / "conn_type_index_sources.bin", "<u4")
    assert ct.tolist() == sorted(keys)
    for i, key in enumerate(ct.tolist()):
        want_src = sorted(conns[conns["ty"] == keys[key]]["s"].unique().tolist())
        assert cs[co[i] : co[i + 1]].tolist() == want_src
    # Peer counts: Counter((type, target)) over distinct connections.
    pt = read(seg / "peer_count_types.bin", "<u8")
    po = read(seg / "peer_count_offsets.bin", "<u8")
    pe = read(seg / "peer_count_entries.bin", "<u4").reshape(-1, 2)
    want_pc = collections.Counter((fnv1a(ty), t) for (s, t, ty) in pairs.index)
    got_pc = collections.Counter()
    for i, key in enumerate(pt.tolist()):
        block = pe[po[i] : po[i + 1]]
        assert block[:, 0].tolist() == sorted(block[:, 0].tolist())
        for tgt, c in block.tolist():
            got_pc[(key, tgt)] = c
    assert got_pc == want_pc


def later_reads(g):
    return [
        g.cypher("MATCH (a:N {id: 1})-[k:A]->(b) RETURN b.id ORDER BY b.id").to_list(),
        g.cypher("MATCH (a:N)-[:B]->(b:N {id: 3}) RETURN count(a) AS c").to_list(),
        g.cypher("MATCH (a:N)-[:C]->(b) WHERE a.id < 5 RETURN a.id, count(b) AS c ORDER BY a.id").to_list(),
        sorted(g.select("N").where_connected("A").ids()),
        sorted(g.select("N").where({"id": {"<": 10}}).where_connected("C", direction="incoming").ids()),
    ]


def test_later_connections_are_found_before_and_after_compaction(tmp_path):
    nodes, conns = load_frames(n_nodes=500, n_edges=70_000, seed=3)
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    fill(g, nodes, conns)
    extra = pd.DataFrame({"s": [1, 1, 2], "t": [499, 498, 3], "w": [0.1, 0.2, 0.3]})
    for ty in ("A", "B"):
        g.add_connections(extra, ty, "N", "s", "N", "t", columns=["w"])
    extra_new = pd.DataFrame({"s": [7], "t": [8]})
    g.add_connections(extra_new, "Z", "N", "s", "N", "t")
    mem = ombrix.KnowledgeGraph()
    fill(mem, nodes, conns)
    for ty in ("A", "B"):
        mem.add_connections(extra, ty, "N", "s", "N", "t", columns=["w"])
    mem.add_connections(extra_new, "Z", "N", "s", "N", "t")
    want = later_reads(mem)
    assert later_reads(g) == want
    c = g.copy()
    assert g.compact() > 0
    assert later_reads(g) == want
    assert later_reads(c) == want
    assert g.compact() == 0
    assert c.compact() > 0 and later_reads(c) == want
    assert g.cypher("MATCH (a {id: 7})-[:Z]->(b) RETURN b.id").to_list() == [{"b.id": 8}]


def test_edge_changes_on_disk(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [1, 2, 1], "t": [2, 3, 3], "w": [1, 2, 3]}), "R", "N", "s", "N", "t", columns=["w"])
    g.cypher("MATCH (a {id: 2})-[k:R]->() DELETE k")
    assert g.compact() == 2
    assert g.cypher("MATCH (a)-[k:R]->(b) RETURN a.id, b.id, k.w ORDER BY b.id").to_list() == [
        {"a.id": 1, "b.id": 2, "k.w": 1},
        {"a.id": 1, "b.id": 3, "k.w": 3},
    ]
    assert g.cypher("MATCH (n:N {id: 3}) RETURN n.id").to_list() == [{"n.id": 3}]


@pytest.mark.parametrize("compacted", [False, True], ids=["overflow", "runs"])
@pytest.mark.parametrize("mode", ["preserve", "update", "replace", "skip", "sum"])
def test_later_load_meets_stored_pairs_on_disk(tmp_path, mode, compacted):
    # A second load's pairs that already have a connection of the type are
    # merged per the mode, on disk as in memory, whether the stored ones sit
    # in the runs or the overflow; a pair of another type is not met.
    def load(g, disk):
        g.add_nodes(pd.DataFrame({"id": range(6)}), "N", "id")
        g.add_connections(pd.DataFrame({"s": [0, 1, 2], "t": [1, 2, 3], "w": [1, 2, 3]}), "R", "N", "s", "N", "t",
                          columns=["w"])
        g.add_connections(pd.DataFrame({"s": [4], "t": [5], "w": [7]}), "Q", "N", "s", "N", "t", columns=["w"])
        if disk and compacted:
            g.compact()
        g.add_connections(pd.DataFrame({"s": [0, 2, 4, 3], "t": [1, 3, 5, 0], "w": [10, 30, 50, 60]}), "R", "N", "s",
                          "N", "t", columns=["w"], conflict_handling=mode)
        rows = g.cypher("MATCH (a)-[k]->(b) RETURN type(k) AS t, a.id AS a, b.id AS b, k.w AS w").to_list()
        return sorted((r["t"], r["a"], r["b"], r["w"]) for r in rows)

    memory = load(ombrix.KnowledgeGraph(), False)
    assert load(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")), True) == memory


def test_properties_of_large_loads_through_edits_saves_and_compaction(tmp_path):
    # Large loads keep their connections' properties in file parts: the first
    # load, a small one between (its properties in memory) and a second large
    # one whose part starts behind it. Every later step must read as in memory:
    # rows without a value, changes and deletions in either part, a save and
    # its reload, a compaction.
    rng = np.random.default_rng(5)
    n = 400
    pairs = rng.choice(n * n, 150_003, replace=False)
    frame = pd.DataFrame({"s": pairs // n, "t": pairs % n, "w": rng.integers(0, 1000, len(pairs)).astype(float)})
    frame.loc[frame.index % 7 == 0, "w"] = np.nan
    parts = [(frame.iloc[:80_000], "A"), (frame.iloc[80_000:80_003], "B"), (frame.iloc[80_003:], "A")]
    # New values for rows of both large parts and of the small one.
    changed = frame.iloc[list(range(0, 150_003, 997)) + [80_001]].assign(w=-1.0)
    steps = [
        lambda g: g.add_connections(changed, "A", "N", "s", "N", "t", columns=["w"], conflict_handling="update"),
        lambda g: g.add_connections(changed.iloc[-1:], "B", "N", "s", "N", "t", columns=["w"],
                                    conflict_handling="update"),
        lambda g: g.cypher("MATCH (a {id: 5})-[k]->(b) DELETE k"),
        lambda g: g.cypher("MATCH (a {id: 399})-[k]->(b) WHERE b.id > 100 DELETE k"),
    ]

    def contents(g):
        rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS a, type(k) AS t, b.id AS b, k.w AS w").to_list()
        return sorted((r["a"], r["t"], r["b"], r["w"] if r["w"] == r["w"] else "nan") for r in rows)

    def build(g):
        g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
        seen = []
        for part, ty in parts:
            g.add_connections(part, ty, "N", "s", "N", "t", columns=["w"], conflict_handling="preserve")
            seen.append(contents(g))
        for step in steps:
            step(g)
            seen.append(contents(g))
        return seen

    mem = ombrix.KnowledgeGraph()
    want = build(mem)
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    assert build(g) == want
    g.save(str(tmp_path / "saved"))
    back = ombrix.load(str(tmp_path / "saved"))
    assert contents(back) == want[-1]
    assert contents(g) == want[-1]
    back.compact()
    assert contents(back) == want[-1]


# ---- CSR builds in child processes ------------------------------------------------------------------

BUILD_SCRIPT = textwrap.dedent(
    """
    import sys, numpy as np, pandas as pd, ombrix
    path = sys.argv[1]
    types = [f"T{k}" for k in range(int(sys.argv[2]))] if len(sys.argv) > 2 else ["A", "B", "C"]
    rng = np.random.default_rng(11)
    # More nodes than the chunk sort hands one worker at a time (4096), so
    # every chunk's per-node sort is split over the pool.
    n, e = 10_000, 100_000
    g = ombrix.KnowledgeGraph(storage="disk", path=path)
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    frame = pd.DataFrame({"s": rng.integers(0, n, e), "t": rng.integers(0, n, e)})
    for i, ty in enumerate(types):
        g.add_connections(frame.iloc[i::len(types)], ty, "N", "s", "N", "t", conflict_handling="preserve")
    g.compact()
    print(g.shape[1])
    """
)

ENVS = {
    "default": {},
    "merge_sort": {"OMBRIX_CSR_ALGO": "merge_sort", "OMBRIX_CSR_FORCE_CHUNKS": "4"},
    "small_chunks": {"OMBRIX_CSR_CHUNK_MB": "1", "OMBRIX_CSR_CHUNK": "1000"},
}


def run_child(script, args, env_extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for k in ("OMBRIX_CSR_ALGO", "OMBRIX_CSR_FORCE_CHUNKS", "OMBRIX_CSR_CHUNK_MB", "OMBRIX_CSR_CHUNK", "OMBRIX_BUILD_DEBUG"):
        env.pop(k, None)
    env.update(env_extra)
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    return done


def runs_by_type(seg):
    m = meta_of(seg)
    rec = read(seg / "edge_endpoints.bin", RECORD, m["edge_endpoints_len"])
    out = {}
    for d in ("out", "in"):
        off = read(seg / f"{d}_offsets.bin", "<u8", m["node_slots_len"] + 1)
        ent = read(seg / f"{d}_edges.bin", CSR, m[f"{d}_edges_len"])
        runs = []
        for v in range(len(off) - 1):
            run = ent[off[v] : off[v + 1]]
            t = rec["connection_type"][run["edge"]]
            assert (t[:-1] <= t[1:]).all()
            runs.append(sorted(zip(t.tolist(), run["edge"].tolist(), run["peer"].tolist())))
        out[d] = runs
    return out


# Three types are keyed by rank; twenty are more than the builds rank, so
# their runs are keyed by node and sorted by type afterwards.
@pytest.mark.parametrize("types", [3, 20])
def test_csr_builds_agree(tmp_path, types):
    results = {}
    for name, env in ENVS.items():
        path = tmp_path / name
        run_child(BUILD_SCRIPT, [str(path), str(types)], dict(env, OMBRIX_BUILD_DEBUG=""))
        seg = path / "seg_000"
        leftovers = [p.name for p in seg.iterdir() if p.name.startswith(("_csr_output_", "_csr_build_"))]
        assert leftovers == []
        results[name] = seg
    base = results["default"]
    for name, seg in results.items():
        for f in ("out_offsets.bin", "in_offsets.bin", "edge_endpoints.bin"):
            m = meta_of(seg)
            width = {"edge_endpoints.bin": 16}.get(f, 8)
            count = m["edge_endpoints_len"] if f == "edge_endpoints.bin" else m["node_slots_len"] + 1
            assert (seg / f).read_bytes()[: count * width] == (base / f).read_bytes()[: count * width], (name, f)
        assert runs_by_type(seg) == runs_by_type(base), name


def test_chunked_in_sort_prints_three_chunks(tmp_path):
    done = run_child(BUILD_SCRIPT, [str(tmp_path / "g")], {"OMBRIX_CSR_CHUNK_MB": "1", "OMBRIX_BUILD_DEBUG": ""})
    assert "      in sort 3 chunks: " in done.stderr
    assert "[partitioned]" in done.stderr


CHUNKED_LOAD = textwrap.dedent(
    """
    import sys, numpy as np, pandas as pd, ombrix
    path, chunks = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(5)
    n, e = 4000, 300_000
    g = ombrix.KnowledgeGraph(storage="disk", path=path)
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    frame = pd.DataFrame({"s": rng.integers(0, n, e), "t": rng.integers(0, n, e)})
    for idx in np.array_split(np.arange(e), chunks):
        g.add_connections(frame.iloc[idx], "R", "N", "s", "N", "t")
    print(g.cypher("MATCH (a)-[:R]->(b) RETURN count(*) AS c").to_list()[0]["c"])
    print(g.cypher("MATCH (a {id: 5})-[:R]->(b) RETURN b.id ORDER BY b.id").to_list())
    print(sorted(g.select("N").where({"id": {"<": 50}}).where_connected("R", direction="incoming").ids()))
    """
)


def test_chunked_data_load_compacts_rarely(tmp_path):
    one = run_child(CHUNKED_LOAD, [str(tmp_path / "one"), "1"], {"OMBRIX_BUILD_DEBUG": ""})
    many = run_child(CHUNKED_LOAD, [str(tmp_path / "many"), "64"], {"OMBRIX_BUILD_DEBUG": ""})
    compactions = many.stderr.count("Compacting:")
    assert 1 <= compactions < 64
    assert many.stdout == one.stdout


# ---- build diagnostics, installation and the caches, in process ------------------------------------


def small_disk_graph(path):
    """Four nodes, five connections of two types, the middle R one deleted:
    four live connections in the overflow lists, five edge indices used."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(path))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4]}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [1, 2, 1, 3], "t": [2, 3, 3, 4]}), "R", "N", "s", "N", "t")
    g.add_connections(pd.DataFrame({"s": [4], "t": [1]}), "S", "N", "s", "N", "t")
    g.cypher("MATCH (a {id: 2})-[k:R]->() DELETE k")
    return g


SMALL_EDGES = [(1, "R", 2), (1, "R", 3), (3, "R", 4), (4, "S", 1)]
T = r"\(\d+\.\ds\)"  # a step's time, one decimal
PARTITIONED = [
    r"    CSR step 1/3: endpoints \+ degrees " + T,
    r"    CSR step 2/3: offsets " + T,
    r"    CSR step 3a/4: out_edges scatter " + T,
    r"    CSR step 3b/4: out_edges sort by type " + T,
    r"      in sort single-chunk: \d+\.\ds",
    r"    CSR step 4/4: in_edges merge sort " + T,
]
MERGE_SORT = [
    r"    CSR step 1/4: endpoints \+ degrees " + T,
    r"    CSR step 2/4: build offsets " + T,
    r"      out single-chunk sort\+write: \d+\.\ds",
    r"    CSR step 3/4: out_edges merge sort " + T,
    r"      in single-chunk sort\+write: \d+\.\ds",
    r"    CSR step 4/4: in_edges merge sort " + T,
]


@pytest.mark.parametrize("algo, steps, tag", [
    (None, PARTITIONED, "partitioned"),
    ("merge_sort", MERGE_SORT, "merge_sort"),
    ("Merge_sort", PARTITIONED, "partitioned"),
    (" merge_sort", PARTITIONED, "partitioned"),
    ("merge-sort", PARTITIONED, "partitioned"),
], ids=["default", "merge_sort", "case", "space", "punctuation"])
def test_compaction_prints_every_build_step(tmp_path, monkeypatch, capfd, algo, steps, tag):
    """With OMBRIX_BUILD_DEBUG (empty counts) the compaction and its CSR
    build print their lines in order; only the exact "merge_sort" picks
    the merge-sort build."""
    g = small_disk_graph(tmp_path / "g")
    monkeypatch.setenv("OMBRIX_BUILD_DEBUG", "")
    if algo is not None:
        monkeypatch.setenv("OMBRIX_CSR_ALGO", algo)
    capfd.readouterr()
    assert g.compact() == 4
    lines = capfd.readouterr().err.splitlines()
    want = ["Compacting: 0 CSR edges \\+ 4 overflow edges", *steps,
            r"    Built conn-type inverted index: 2 types, 3 source entries " + T,
            r"    Built peer-count histogram: 2 types, 4 \(peer, count\) pairs " + T,
            r"    CSR total: \d+\.\ds \(4 edges, 4 nodes\) \[%s\]" % tag,
            r"Compaction done: 4 live edges \(removed 1 tombstoned\)"]
    assert len(lines) == len(want), lines
    for line, pattern in zip(lines, want):
        assert re.fullmatch(pattern, line), (line, pattern)
    assert edge_list(g) == SMALL_EDGES
    assert not [p.name for p in (tmp_path / "g" / "seg_000").iterdir() if p.name.startswith("_")]
    # Nothing left to fold: no line, no change.
    assert g.compact() == 0
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("env, chunks", [
    ({"OMBRIX_CSR_FORCE_CHUNKS": "4"}, 4),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "+4"}, 4),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "20"}, 10),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "3", "OMBRIX_CSR_CHUNK_MB": "1"}, 3),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "-4"}, 1),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "4x"}, 1),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "0"}, 1),
    ({"OMBRIX_CSR_FORCE_CHUNKS": ""}, 1),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "+"}, 1),
    ({"OMBRIX_CSR_FORCE_CHUNKS": "18446744073709551616"}, 1),
    # Sizes whose byte count passes 2^64 are as large as a chunk can be, not
    # a wrapped product of one record per chunk.
    ({"OMBRIX_CSR_CHUNK_MB": str(2 ** 44)}, 1),
    ({"OMBRIX_CSR_CHUNK_MB": str(2 ** 64 - 1)}, 1),
], ids=["4", "plus", "more-than-edges", "before-chunk-mb", "minus", "suffix", "zero", "empty", "sign-alone", "overflow",
        "chunk-mb-2^44", "chunk-mb-max"])
def test_merge_sort_chunk_count_follows_the_settings(tmp_path, monkeypatch, capfd, env, chunks):
    """Ten connections sorted in ceil(10 / ceil(10 / F)) chunks per direction;
    a setting that is not decimal digits with an optional "+" (or is 0, or
    overflows) counts as unset; the answer is the same in every case."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": list(range(10))}), "N", "id")
    frame = pd.DataFrame({"s": [i % 4 for i in range(10)], "t": [(3 * i + 1) % 10 for i in range(10)]})
    g.add_connections(frame, "R", "N", "s", "N", "t", conflict_handling="preserve")
    monkeypatch.setenv("OMBRIX_BUILD_DEBUG", "")
    monkeypatch.setenv("OMBRIX_CSR_ALGO", "merge_sort")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    capfd.readouterr()
    assert g.compact() == 10
    err = capfd.readouterr().err
    for d in ("out", "in"):
        if chunks == 1:
            assert re.search(r"^      %s single-chunk sort\+write: " % d, err, re.M), err
            assert "      %s merge:" % d not in err
        else:
            assert re.search(r"^      %s sort %d chunks: \d+\.\ds$" % (d, chunks), err, re.M), err
            assert re.search(r"^      %s merge: \d+\.\ds$" % d, err, re.M), err
    assert edge_list(g) == sorted((s, "R", t) for s, t in zip(frame["s"], frame["t"]))
    assert not [p.name for p in (tmp_path / "g" / "seg_000").iterdir() if p.name.startswith("_")]


@pytest.mark.parametrize("algo", ["partitioned", "merge_sort"])
def test_runs_order_by_type_then_edge_index(tmp_path, monkeypatch, algo):
    """Node 0 sends, node 1 receives connections whose types alternate: each
    run holds one block per type, in ascending type key, and inside a
    block the edges keep their ascending index."""
    if algo == "merge_sort":
        monkeypatch.setenv("OMBRIX_CSR_ALGO", "merge_sort")
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": list(range(6))}), "N", "id")
    # Edge j (in this order) has type Y for even j, X for odd j.
    pairs = [(0, 2), (0, 3), (0, 4), (0, 5), (2, 1), (3, 1), (4, 1), (5, 1)]
    for j, (s, t) in enumerate(pairs):
        g.add_connections(pd.DataFrame({"s": [s], "t": [t]}), "XY"[(j + 1) % 2], "N", "s", "N", "t")
    g.compact()
    seg = tmp_path / "g" / "seg_000"
    m = meta_of(seg)
    rec = read(seg / "edge_endpoints.bin", RECORD, m["edge_endpoints_len"])
    assert [(int(r["source"]), int(r["target"])) for r in rec] == pairs
    lo, hi = sorted([fnv1a("X"), fnv1a("Y")])
    by_type = {fnv1a("Y"): [j for j in range(8) if j % 2 == 0], fnv1a("X"): [j for j in range(8) if j % 2]}
    for d, node, side in (("out", 0, range(4)), ("in", 1, range(4, 8))):
        off = read(seg / f"{d}_offsets.bin", "<u8", m["node_slots_len"] + 1)
        run = read(seg / f"{d}_edges.bin", CSR, m[f"{d}_edges_len"])[off[node]:off[node + 1]]
        want = [j for j in by_type[lo] if j in side] + [j for j in by_type[hi] if j in side]
        assert run["edge"].tolist() == want, d
        assert run["peer"].tolist() == [pairs[j][1 if d == "out" else 0] for j in want]


def test_compaction_is_silent_without_the_debug_variable(tmp_path, monkeypatch, capfd):
    monkeypatch.delenv("OMBRIX_BUILD_DEBUG", raising=False)
    g = small_disk_graph(tmp_path / "g")
    capfd.readouterr()
    assert g.compact() == 4
    assert capfd.readouterr().err == ""


def edge_list(g):
    rows = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS s, type(k) AS t, b.id AS d").to_list()
    return sorted((r["s"], r["t"], r["d"]) for r in rows)


def test_meta_document_written_by_a_build_and_by_the_release(tmp_path):
    """No disk_graph_meta.json until a CSR build; the release of a changed
    graph rewrites it. Two-space pretty JSON, the 17 keys in order, free
    lists in deletion order, no newline after the closing brace."""
    g = small_disk_graph(tmp_path / "g")
    meta = tmp_path / "g" / "seg_000" / "disk_graph_meta.json"
    assert not meta.exists()
    g.compact()
    want = {"node_count": 4, "node_slots_len": 4, "edge_count": 4, "next_edge_idx": 4, "out_offsets_len": 5,
            "out_edges_len": 4, "in_offsets_len": 5, "in_edges_len": 4, "edge_endpoints_len": 4,
            "free_node_slots": [], "free_edge_slots": [], "csr_sorted_by_type": True, "has_tombstones": True,
            "edge_properties_format": 1, "edge_properties_meta": {"offsets_len": 0, "heap_len": 0},
            "csr_layout_version": 2, "sealed_nodes_bound": 0}
    assert meta.read_text() == json.dumps(want, indent=2)
    g.cypher("MATCH (n {id: 3}) DETACH DELETE n")
    freed = sorted(json.loads(meta.read_text())["free_edge_slots"])
    del g
    gc.collect()
    after = json.loads(meta.read_text())
    assert sorted(after["free_edge_slots"]) == [1, 2] and freed == []
    assert meta.read_text() == json.dumps(dict(want, node_count=3, edge_count=2, free_node_slots=[2],
                                               free_edge_slots=after["free_edge_slots"]), indent=2)


# Node 1's out run holds A: 2, 3, 4, 5, then B: 6, 7, then C: 8; node 10's
# in run A: 2, 3, then B: 4, 5, then C: 6. Deleting connections after the
# build leaves tombstones inside those runs.
RUN_EDGES = [(1, "A", 2), (1, "A", 3), (1, "A", 4), (1, "A", 5), (1, "B", 6), (1, "B", 7), (1, "C", 8),
             (2, "A", 10), (3, "A", 10), (4, "B", 10), (5, "B", 10), (6, "C", 10)]


def run_graph(g):
    g.add_nodes(pd.DataFrame({"id": list(range(1, 11))}), "N", "id")
    for t in "ABC":
        frame = pd.DataFrame([(s, d) for s, ty, d in RUN_EDGES if ty == t], columns=["s", "t"])
        g.add_connections(frame, t, "N", "s", "N", "t")
    return g


def typed_reads(g):
    out = {}
    for t in "ABC":
        out[t] = (
            sorted(r["b.id"] for r in g.cypher("MATCH (a {id: 1})-[:%s]->(b) RETURN b.id" % t).to_list()),
            g.cypher("MATCH (a {id: 1})-[k:%s]->(b) RETURN count(k) AS c" % t).to_list()[0]["c"],
            sorted(r["a.id"] for r in g.cypher("MATCH (b {id: 10})<-[:%s]-(a) RETURN a.id" % t).to_list()),
            sorted(g.select("N").where({"id": 1}).traverse(t, direction="outgoing").ids()),
            sorted(g.select("N").where({"id": 10}).traverse(t, direction="incoming").ids()),
        )
    return out


OUT_RUN = [e for e in RUN_EDGES if e[0] == 1]
IN_RUN = [e for e in RUN_EDGES if e[2] == 10]


@pytest.mark.parametrize("deletions", [
    [[e] for e in OUT_RUN] + [list(p) for p in itertools.combinations(OUT_RUN, 2)],
    [[e] for e in IN_RUN] + [list(p) for p in itertools.combinations(IN_RUN, 2)] + [IN_RUN[:2], OUT_RUN[:4]],
], ids=["out-run", "in-run"])
def test_typed_walks_over_runs_with_tombstones(tmp_path, deletions):
    """After connections are deleted from a built CSR, every typed walk of
    the run (Cypher, counts, fluent, both directions) answers as memory:
    a tombstone never hides a live neighbour nor lets one of another type
    through. Every single deletion and every pair inside one run."""
    for i, deleted in enumerate(deletions):
        disk = run_graph(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / str(i))))
        disk.compact()
        mem = run_graph(ombrix.KnowledgeGraph())
        for g in (disk, mem):
            for s, t, d in deleted:
                g.cypher("MATCH (a {id: %d})-[k:%s]->(b {id: %d}) DELETE k" % (s, t, d))
        assert typed_reads(disk) == typed_reads(mem), deleted
        assert edge_list(disk) == sorted(e for e in RUN_EDGES if e not in deleted)
        del disk


def test_failed_rename_warns_and_keeps_the_built_array(tmp_path, capfd):
    """A directory standing where a built array moves to: one warning naming
    both paths, the other arrays moved, and the graph still answers from the
    array that could not move (in both directions, and after a save)."""
    g = small_disk_graph(tmp_path / "g")
    seg = tmp_path / "g" / "seg_000"
    (seg / "in_edges.bin" / "keep").mkdir(parents=True)
    capfd.readouterr()
    assert g.compact() == 4
    err = capfd.readouterr().err
    warnings = [l for l in err.splitlines() if l.startswith("Warning: failed to rename ")]
    assert len(warnings) == 1, err
    assert re.fullmatch(r"Warning: failed to rename .*/seg_000/_csr_output_\d+/in_edges\.bin → %s: .+"
                        % re.escape(str(seg / "in_edges.bin")), warnings[0])
    for name in ("out_offsets.bin", "out_edges.bin", "in_offsets.bin", "edge_endpoints.bin"):
        assert (seg / name).is_file()
    assert not any(p.name.startswith("_csr_output_") for p in seg.iterdir())
    assert edge_list(g) == SMALL_EDGES
    incoming = g.cypher("MATCH (b)<-[k]-(a) RETURN b.id AS d, count(a) AS c ORDER BY d").to_list()
    assert incoming == [{"d": 1, "c": 1}, {"d": 2, "c": 1}, {"d": 3, "c": 1}, {"d": 4, "c": 1}]
    g.save(str(tmp_path / "saved"))
    assert edge_list(ombrix.load(str(tmp_path / "saved"))) == SMALL_EDGES


def peer_counts_on_disk(seg):
    types = read(seg / "peer_count_types.bin", "<u8").tolist()
    offsets = read(seg / "peer_count_offsets.bin", "<u8").tolist()
    pairs = read(seg / "peer_count_entries.bin", "<u4").reshape(-1, 2).tolist()
    return {t: [tuple(p) for p in pairs[offsets[i]:offsets[i + 1]]] for i, t in enumerate(types)}


def test_rebuild_caches_recounts_the_peer_histogram(tmp_path, monkeypatch, capfd):
    """Connections added after the last build reach the histogram files only
    through rebuild_caches, which counts every live record, overflow ones
    included; grouped counts agree before and after."""
    g = small_disk_graph(tmp_path / "g")
    g.compact()
    seg = tmp_path / "g" / "seg_000"
    before = peer_counts_on_disk(seg)
    assert before == {fnv1a("R"): [(1, 1), (2, 1), (3, 1)], fnv1a("S"): [(0, 1)]}
    g.add_connections(pd.DataFrame({"s": [2, 4, 4], "t": [1, 2, 1]}), "R", "N", "s", "N", "t")
    grouped = "MATCH (a)-[:R]->(b) RETURN b.id AS d, count(a) AS c ORDER BY d"
    want = [{"d": 1, "c": 2}, {"d": 2, "c": 2}, {"d": 3, "c": 1}, {"d": 4, "c": 1}]
    assert g.cypher(grouped).to_list() == want
    assert peer_counts_on_disk(seg) == before
    monkeypatch.setenv("OMBRIX_BUILD_DEBUG", "1")
    capfd.readouterr()
    g.rebuild_caches()
    assert re.fullmatch(r"    Built peer-count histogram: 2 types, 5 \(peer, count\) pairs " + T + "\n",
                        capfd.readouterr().err)
    assert peer_counts_on_disk(seg) == {fnv1a("R"): [(0, 2), (1, 2), (2, 1), (3, 1)], fnv1a("S"): [(0, 1)]}
    assert g.cypher(grouped).to_list() == want


# ---- concurrent readers ----------------------------------------------------------------------------


def test_eight_threads_read_one_disk_graph(loaded):
    g = loaded[0]
    queries = [
        "MATCH (a:N)-[:A]->(b) RETURN count(*) AS c",
        "MATCH (a:N {id: 3})-[k]->(b) RETURN type(k), b.name, k.w",
        "MATCH (a:N)-[:B]->(b:N)-[:C]->(c) WHERE a.id < 20 RETURN count(c) AS c",
    ]
    want = [multiset(g.cypher(q).to_list()) for q in queries]
    fluent_want = sorted(g.select("N").where({"id": {"<": 30}}).traverse("A").ids())
    errors = []

    def work():
        try:
            for _ in range(5):
                for q, w in zip(queries, want):
                    assert multiset(g.cypher(q).to_list()) == w
                assert sorted(g.select("N").where({"id": {"<": 30}}).traverse("A").ids()) == fluent_want
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_fluent_reads_are_answered_while_another_thread_saves(tmp_path):
    """A disk graph saved in a loop on one thread answers select().len() and
    to_df() on another: the reads see the graph as it was when they began."""
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    n = 20000
    g.add_nodes(pd.DataFrame({"id": range(n), "v": range(n)}), "A", "id")
    g.add_connections(pd.DataFrame({"s": range(n - 1), "t": range(1, n)}), "NEXT", "A", "s", "A", "t")
    saving = threading.Event()
    done = threading.Event()
    errors, reads_while_saving = [], []

    def saver():
        try:
            for i in range(15):
                saving.set()
                g.save(str(tmp_path / f"saved{i % 2}"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))
        finally:
            done.set()

    def reader():
        saving.wait()
        while not done.is_set():
            try:
                assert g.select("A").len() == n
                frame = g.select("A").limit(5).to_df()
                assert len(frame) == 5
                reads_while_saving.append(1)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
                return

    threads = [threading.Thread(target=saver), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert reads_while_saving  # the saves let the reader in
    assert g.select("A").len() == n and len(g.cypher("MATCH (:A)-[:NEXT]->(:A) RETURN 1").to_list()) == n - 1


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_other_threads_run_and_reads_wait_while_a_load_runs(storage, tmp_path):
    """A long add_nodes leaves the interpreter to other threads; a read of
    the same graph from one of them waits for the load instead of failing."""
    g = (ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else ombrix.KnowledgeGraph(storage=None if storage == "memory" else storage))
    n = 300000
    frame = pd.DataFrame({"id": np.arange(n), "v": np.arange(n)})
    loading = threading.Event()
    done = threading.Event()
    errors, sizes = [], []

    def loader():
        try:
            loading.set()
            g.add_nodes(frame, "A", "id")
            g.add_connections(pd.DataFrame({"s": np.arange(n - 1), "t": np.arange(1, n)}), "N", "A", "s", "A", "t")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))
        finally:
            done.set()

    def reader():
        loading.wait()
        while not done.is_set():
            try:
                sizes.append(g.shape[0])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
                return

    threads = [threading.Thread(target=loader), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert set(sizes) <= {0, n}  # a read sees the graph before the load or after it, never half of it
    assert g.shape[0] == n
