"""Save and load round trips: every node, connection, property value kind,
id, title, index definition, schema and type metadata comes back, node
indices with holes included; damaged files fail with IOError, never crash."""

import datetime
import math
import os
import random
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import ombrix

pytestmark = pytest.mark.skipif(not hasattr(ombrix, "load"), reason="ombrix.load is not built")


def dump(g):
    """Every node with its id, title, type and properties, and every connection."""
    nodes = g.cypher("MATCH (n) RETURN n.type AS t, n.id AS id, n.title AS title, properties(n) AS p").to_list()
    edges = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, b.id AS b, type(r) AS t, properties(r) AS p").to_list()
    key = lambda d: repr(sorted(d.items(), key=lambda kv: kv[0]))
    norm = lambda rows: sorted((key(r) for r in rows))
    return norm(nodes), norm(edges)


def as_networkx(g):
    """The graph as a networkx MultiDiGraph keyed by (type, id), with the
    properties as attributes."""
    import networkx as nx

    out = nx.MultiDiGraph()
    for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, properties(n) AS p").to_list():
        out.add_node((r["t"], r["id"]), **{k: repr(v) for k, v in (r["p"] or {}).items()})
    rows = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS at, a.id AS a, labels(b)[0] AS bt, b.id AS b, "
                    "type(r) AS t, properties(r) AS p").to_list()
    for r in rows:
        out.add_edge((r["at"], r["a"]), (r["bt"], r["b"]), key=None, t=r["t"],
                     **{k: repr(v) for k, v in (r["p"] or {}).items()})
    return out


def same_networkx(x, y):
    """The same nodes with the same attributes and the same multiset of edges."""
    return (dict(x.nodes(data=True)) == dict(y.nodes(data=True))
            and sorted(map(repr, x.edges(data=True))) == sorted(map(repr, y.edges(data=True))))


def round_trip(g, tmp_path, name="g.obq"):
    path = str(tmp_path / name)
    before = dump(g)
    before_nx = as_networkx(g)
    g.save(path)
    loaded = ombrix.load(path)
    assert dump(loaded) == before
    assert loaded.shape == g.shape
    assert same_networkx(as_networkx(loaded), before_nx)
    return loaded


def people():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({
        "id": [1, 2, 3, 4],
        "name": ["Ann", "Bob", "Cid", "Dan"],
        "age": [30, None, 41, 52],
        "score": [0.5, math.inf, -0.0, 1e300],
        "ok": [True, False, True, None],
        "born": [datetime.date(1990, 1, 2), None, datetime.date(1, 1, 1), datetime.date(9999, 12, 31)],
        "big": [2**62 + 1, -2**63, 0, 7],
        "note": ["", "ß \u2603 \U0001f600", "a\nb", None],
    }), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["c1", "c2"], "name": ["Oslo", "Bergen"]}), "City", "id",
                node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": ["c1", "c1", "c2"], "w": [1.5, 2.0, None]}),
                      "LIVES_IN", "Person", "s", "City", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1, 3], "t": [3, 3]}), "KNOWS", "Person", "s", "Person", "t")
    return g


def test_every_kind_indexes_schema_and_metadata_come_back(tmp_path):
    g = people()
    g.create_index("Person", "age")
    g.create_range_index("Person", "score")
    g.create_composite_index("Person", ["age", "ok"])
    g = g.define_schema({"nodes": {"Person": {"required": ["name"]}}})
    loaded = round_trip(g, tmp_path)
    assert loaded.list_indexes() == g.list_indexes()
    assert loaded.list_composite_indexes() == g.list_composite_indexes()
    assert loaded.schema_definition() == g.schema_definition()
    assert loaded.cypher("MATCH (n:Person {age: 41}) RETURN n.name AS n").to_list() == [{"n": "Cid"}]
    assert loaded.cypher("MATCH (n:Person) WHERE n.score > 1 RETURN n.name AS n ORDER BY n").to_list() == [
        {"n": "Bob"}, {"n": "Dan"}]


def test_holes_are_kept_and_reused(tmp_path):
    g = ombrix.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:N {v: i})")
    g.cypher("MATCH (n:N) WHERE n.v IN [2, 5] DELETE n")
    loaded = round_trip(g, tmp_path)
    loaded.cypher("CREATE (:N {v: 100})")
    assert loaded.graph_info()["node_capacity"] == 10  # a vacant slot was reused
    assert sorted(r["v"] for r in loaded.cypher("MATCH (n:N) RETURN n.v AS v").to_list()) == [
        0, 1, 3, 4, 6, 7, 8, 9, 100]


names = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), min_size=1, max_size=6)
values = st.one_of(st.none(), st.integers(-2**63, 2**63 - 1), st.floats(allow_nan=False), st.booleans(),
                   st.text(max_size=8))


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.data())
def test_random_graphs_round_trip(tmp_path_factory, data):
    n = data.draw(st.integers(1, 30))
    g = ombrix.KnowledgeGraph()
    types = data.draw(st.lists(st.sampled_from(["A", "B", "C d", "../x"]), min_size=1, max_size=3, unique=True))
    for t in types:
        props = data.draw(st.lists(st.sampled_from(["p", "q", "r"]), unique=True, max_size=3))
        frame = {"id": list(range(n)), "name": [f"{t}{i}" for i in range(n)]}
        for p in props:
            column = data.draw(st.lists(values, min_size=n, max_size=n))
            frame[p] = pd.Series(column, dtype=object)
        g.add_nodes(pd.DataFrame(frame), t, "id", node_title_field="name")
    m = data.draw(st.integers(0, 40))
    for _ in range(m):
        a, b = data.draw(st.sampled_from(types)), data.draw(st.sampled_from(types))
        g.cypher(f"MATCH (x:`{a}` {{id: $i}}), (y:`{b}` {{id: $j}}) CREATE (x)-[:R {{w: $w}}]->(y)",
                 params={"i": data.draw(st.integers(0, n - 1)), "j": data.draw(st.integers(0, n - 1)),
                         "w": data.draw(st.integers(-5, 5))})
    if data.draw(st.booleans()):
        g.cypher(f"MATCH (x:`{types[0]}`) WHERE x.id % 3 = 1 DETACH DELETE x")
    round_trip(g, tmp_path_factory.mktemp("rt"))


def test_short_and_old_files_give_their_texts(tmp_path):
    short = tmp_path / "short.obq"
    short.write_bytes(b"RGF")
    with pytest.raises(OSError):
        ombrix.load(str(short))
    old = tmp_path / "old.obq"
    old.write_bytes(b"RGF\x03" + bytes(20))
    with pytest.raises(OSError):
        ombrix.load(str(old))
    with pytest.raises(OSError, match="does not contain a valid disk graph"):
        ombrix.load(str(tmp_path))


def test_damaged_files_never_crash(tmp_path):
    g = people()
    path = tmp_path / "g.obq"
    g.save(str(path))
    data = path.read_bytes()
    rng = random.Random(5)
    cases = [data[:rng.randrange(len(data))] for _ in range(50)]
    for _ in range(50):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    # In a child, so that a crash shows up as a failure instead of ending the run.
    (tmp_path / "cases").mkdir()
    for i, c in enumerate(cases):
        (tmp_path / "cases" / f"{i}.obq").write_bytes(c)
    script = textwrap.dedent(f"""
        import os, ombrix
        d = {str(tmp_path / "cases")!r}
        for name in sorted(os.listdir(d)):
            try:
                ombrix.load(os.path.join(d, name)).cypher("MATCH (n) RETURN count(*) AS c").to_list()
            except OSError:
                pass
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "done"


def rewrite_column_section(path, type_name, change):
    """Rewrites one node type's column section of a saved file through
    `change(pack bytes) -> pack bytes`, fixing the sizes the metadata states."""
    import json
    import struct

    import zstandard

    data = path.read_bytes()
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    at = 12 + meta_len + meta["topology_compressed_size"]
    head, blobs = data[12 + meta_len:at], []
    for sec in meta["column_sections"]:
        blob = data[at:at + sec["compressed_size"]]
        at += sec["compressed_size"]
        if sec["type_name"] == type_name:
            pack = zstandard.ZstdDecompressor().stream_reader(blob).read()
            blob = zstandard.ZstdCompressor().compress(change(pack))
            sec["compressed_size"] = len(blob)
        blobs.append(blob)
    new_meta = json.dumps(meta, separators=(",", ":")).encode()
    path.write_bytes(data[:4] + data[4:8] + struct.pack("<I", len(new_meta)) + new_meta + head +
                     b"".join(blobs) + data[at:])


@pytest.mark.parametrize("old, new", [
    ("\u00df".encode(), b"\xc3\x28"),  # a lead byte without its continuation
    ("\u2603".encode(), b"\xed\xa0\x80"),  # an encoded surrogate
])
def test_a_string_column_holding_invalid_utf8_is_refused(tmp_path, old, new):
    g = people()
    path = tmp_path / "g.obq"
    g.save(str(path))
    rewrite_column_section(path, "Person", lambda pack: pack.replace(old, new, 1))
    with pytest.raises(IOError, match=r"column 'note' \(string\): row 1 is not valid UTF-8"):
        ombrix.load(str(path))


def test_a_string_column_row_cut_inside_a_character_is_refused(tmp_path):
    # Rows "ab" and "\u00e9": moving the offset between them by one keeps the
    # whole text valid but cuts the second character in two.
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "s": ["ab", "\u00e9"]}), "T", "id")
    path = tmp_path / "g.obq"
    g.save(str(path))
    import struct
    offsets = struct.pack("<QQQ", 0, 2, 4)
    rewrite_column_section(path, "T", lambda pack: pack.replace(offsets, struct.pack("<QQQ", 0, 3, 4), 1))
    with pytest.raises(IOError, match=r"column 's' \(string\): row 0 is not valid UTF-8"):
        ombrix.load(str(path))
