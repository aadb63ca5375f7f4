"""Disk graphs: creation, the switch from memory, loads, compaction, CSR builds and sidecars.

The array files are read back with numpy and compared with oracles computed
from the loaded frames (pandas, collections.Counter, networkx).
"""

import collections
import glob
import os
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


# ---- CSR builds in child processes ------------------------------------------------------------------

BUILD_SCRIPT = textwrap.dedent(
    """
    import sys, numpy as np, pandas as pd, ombrix
    path = sys.argv[1]
    rng = np.random.default_rng(11)
    # More nodes than the chunk sort hands one worker at a time (4096), so
    # every chunk's per-node sort is split over the pool.
    n, e = 10_000, 100_000
    g = ombrix.KnowledgeGraph(storage="disk", path=path)
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    frame = pd.DataFrame({"s": rng.integers(0, n, e), "t": rng.integers(0, n, e)})
    for i, ty in enumerate(["A", "B", "C"]):
        g.add_connections(frame.iloc[i::3], ty, "N", "s", "N", "t", conflict_handling="preserve")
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


def test_csr_builds_agree(tmp_path):
    results = {}
    for name, env in ENVS.items():
        path = tmp_path / name
        run_child(BUILD_SCRIPT, [str(path)], dict(env, OMBRIX_BUILD_DEBUG=""))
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
