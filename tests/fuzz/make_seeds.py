"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The saved-graph seeds come from the Python module (small graphs with several
property kinds, connections with properties, indexes, columnar types and a
node slot hole), so the module must be importable:

    PYTHONPATH=build/testmod python3 tests/fuzz/make_seeds.py

Binary record seeds are written by the small encoder below, which follows
the record layout of src/datatypes/value_codec.h. Rerunning rewrites the
generated files; hand-saved crash inputs (named crash-*, leak-*, timeout-*)
are left alone.
"""

import datetime
import json
import math
import os
import struct
import sys
import tempfile

import zstandard

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- binary records of values ------------------------------------------------

def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def i32(v): return struct.pack("<i", v)
def i64(v): return struct.pack("<q", v)
def f64(v): return struct.pack("<d", v)
def s(t): b = t.encode(); return u64(len(b)) + b


def props(m):
    return u64(len(m)) + b"".join(s(k) + val for k, val in sorted(m.items()))


UID = lambda v: u32(0) + u32(v)
INT = lambda v: u32(1) + i64(v)
FLT = lambda v: u32(2) + f64(v)
STR = lambda t: u32(3) + s(t)
BOOL = lambda b: u32(4) + u8(int(b))
DATE = lambda t: u32(5) + s(t)
POINT = lambda lat, lon: u32(6) + f64(lat) + f64(lon)
NULL = u32(7)
NREF = lambda v: u32(8) + u32(v)
DUR = lambda mo, d, sec: u32(9) + i32(mo) + i32(d) + i64(sec)
NODE_BODY = lambda nid, labels, m: u32(nid) + u64(len(labels)) + b"".join(s(l) for l in labels) + props(m)
REL_BODY = lambda rid, a, b, t, m: u32(rid) + u32(a) + u32(b) + s(t) + props(m)
NODE = lambda *a: u32(10) + NODE_BODY(*a)
REL = lambda *a: u32(11) + REL_BODY(*a)
PATH = lambda nodes, rels: u32(12) + u64(len(nodes)) + b"".join(nodes) + u64(len(rels)) + b"".join(rels)
LIST = lambda items: u32(13) + u64(len(items)) + b"".join(items)
MAP = lambda m: u32(14) + props(m)

VALUES = {
    "uid": UID(7), "int": INT(-42), "float": FLT(2.5), "nan": FLT(math.nan), "str": STR("h\u00e9llo"),
    "bool": BOOL(True), "date": DATE("2024-02-29"), "point": POINT(59.9, 10.7), "null": NULL,
    "noderef": NREF(3), "duration": DUR(1, 2, 3600),
    "node": NODE(1, ["Person"], {"name": STR("Ann"), "age": INT(30)}),
    "rel": REL(5, 1, 2, "KNOWS", {"since": DATE("2001-01-01")}),
    "path": PATH([NODE_BODY(1, ["A"], {}), NODE_BODY(2, ["B"], {})], [REL_BODY(9, 1, 2, "R", {})]),
    "list": LIST([INT(1), STR("x"), LIST([NULL, BOOL(False)])]),
    "map": MAP({"a": INT(1), "b": MAP({"c": FLT(-0.0)})}),
}


def value_seeds():
    for name, data in VALUES.items():
        put("value_decode_fuzz", name, data)
    put("value_decode_fuzz", "deep_list", LIST([LIST([LIST([LIST([INT(0)])])])]))


def frame_seeds():
    # First byte: row width - 1 (bit 3: add a ragged row), then the cells.
    put("dataframe_infer_fuzz", "ints_floats", u8(1) + INT(1) + FLT(0.5) + UID(4) + INT(2**60) + INT(-3) + NULL)
    put("dataframe_infer_fuzz", "widen_uid", u8(0) + UID(1) + INT(-1) + UID(2**32 - 1))
    put("dataframe_infer_fuzz", "float_bigint", u8(0) + FLT(1.0) + INT(2**53 + 1))
    put("dataframe_infer_fuzz", "mixed_kinds", u8(2) + BOOL(True) + DATE("1999-12-31") + STR("a") +
        POINT(1.0, 2.0) + INT(5) + DUR(0, 1, 0) + LIST([]) + NULL + NREF(1))
    put("dataframe_infer_fuzz", "ragged", u8(8 | 1) + STR("x") + STR("y") + BOOL(False) + NULL)


# ---- text seeds ----------------------------------------------------------------

def text_seeds():
    patterns = {
        "chain": "(p:Person {name: 'Alice', age: 30})-[:KNOWS]->(f:Person)",
        "incoming": "(a)<-[r:WORKS_AT|OWNS *1..3]-(b:`Company X`)",
        "varlen": "(a)-[*..5 {w: 0.5, ok: true}]-(b {tag: $t, ref: other})",
        "escapes": "(n {s: \"a\\\"b\\\\c\\n\", t: 'x'})",
        "floats": "(n {a: .25, b: 10., c: 007})",
    }
    for name, text in patterns.items():
        put("pattern_parse_fuzz", name, text)
    queries = {
        "match_return": "MATCH (p:Person)-[:KNOWS]->(f) WHERE f.age > 30 RETURN p.name, count(f) AS n ORDER BY n DESC LIMIT 5",
        "optional_with": "OPTIONAL MATCH (a {x: 1}) WITH a, collect(a.y) AS ys WHERE size(ys) > 0 RETURN ys[0..2]",
        "create_set": "CREATE (n:N {v: [1, 2.5, 'x', null]}) SET n.w = n.v[0] + 1 DELETE n",
        "unwind_union": "UNWIND range(1, 3) AS i RETURN i UNION ALL RETURN 4 AS i",
        "case_exists": "MATCH p = (a)-[*1..2]-(b) RETURN CASE WHEN a.k IS NULL THEN 0 ELSE length(p) END, "
                       "exists((a)-->()), {k: $param}",
        "call_explain": "EXPLAIN CALL db.labels() YIELD label RETURN label SKIP 1",
    }
    for name, text in queries.items():
        put("cypher_parse_fuzz", name, text)


# ---- type_indices.bin ---------------------------------------------------------

def fnv1a(text):
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def type_index_file(lists, extra_entries=()):
    entries = list(lists.items())
    n = len(entries) + len(extra_entries)
    off = 32 + 24 * n
    directory, body = b"", b""
    for name, ids in entries:
        directory += u64(fnv1a(name)) + u64(off + len(body)) + u64(4 * len(ids))
        body += b"".join(u32(i) for i in ids)
    for key, offset, length in extra_entries:
        directory += u64(key) + u64(offset) + u64(length)
    total = sum(len(ids) for _, ids in entries)
    return b"OBQTIDXR" + u32(1) + u32(n) + u64(total) + u64(32 + 24 * n) + directory + body


def type_index_seeds():
    put("type_index_fuzz", "two_types", type_index_file({"Person": [0, 1, 5], "City": [2, 3]}))
    put("type_index_fuzz", "empty_list", type_index_file({"N": [], "": [9]}))
    put("type_index_fuzz", "odd_entries", type_index_file({"\u00df": [1]},
        [(fnv1a("City"), 2, 8), (fnv1a("N"), 2**64 - 4, 8), (12345, 40, 4)]))
    put("type_index_fuzz", "no_types", type_index_file({}))


# ---- saved graphs and their sections ------------------------------------------

def graphs():
    import pandas as pd
    import ombrix

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({
        "id": [1, 2, 3],
        "name": ["Ann", "Bob", "Cid"],
        "age": [30, None, 41],
        "score": [0.5, math.inf, -0.0],
        "ok": [True, False, None],
        "born": [datetime.date(1990, 1, 2), None, datetime.date(9999, 12, 31)],
        "note": ["", "\u00df \u2603", None],
    }), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": ["c1", "c2"], "name": ["Oslo", "Bergen"]}), "City", "id",
                node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": ["c1", "c2"], "w": [1.5, None]}),
                      "LIVES_IN", "Person", "s", "City", "t", columns=["w"])
    g.add_connections(pd.DataFrame({"s": [1], "t": [3]}), "KNOWS", "Person", "s", "Person", "t")
    g.create_index("Person", "age")
    g.create_range_index("Person", "score")
    g.create_composite_index("Person", ["age", "ok"])
    yield "people", g

    h = ombrix.KnowledgeGraph()
    h.cypher("UNWIND range(0, 5) AS i CREATE (:N {v: i, tag: 'x' + toString(i), xs: [i, i * 2]})")
    h.cypher("MATCH (a:N {v: 0}), (b:N {v: 1}) CREATE (a)-[:R {k: 'a'}]->(b)")
    h.cypher("MATCH (n:N) WHERE n.v = 3 DETACH DELETE n")
    yield "holes", h

    e = ombrix.KnowledgeGraph()
    yield "empty", e


def split_file(data):
    meta_len = struct.unpack("<I", data[8:12])[0]
    meta = json.loads(data[12:12 + meta_len])
    off = 12 + meta_len
    topo = data[off:off + meta["topology_compressed_size"]]
    off += len(topo)
    sections = []
    for sec in meta["column_sections"]:
        sections.append((sec, data[off:off + sec["compressed_size"]]))
        off += sec["compressed_size"]
    return meta, topo, sections


def graph_seeds():
    dctx = zstandard.ZstdDecompressor()
    with tempfile.TemporaryDirectory() as tmp:
        for name, g in graphs():
            path = os.path.join(tmp, name + ".obq")
            g.save(path)
            data = open(path, "rb").read()
            put("obq_read_fuzz", name + ".obq", data)
            meta, topo, sections = split_file(data)
            # Section seeds: a selector byte, then the decompressed section.
            put("obq_read_fuzz", name + ".topology", u8(0) + dctx.decompress(topo))
            put("obq_read_fuzz", name + ".meta", u8(3) + json.dumps(meta).encode())
            for sec, blob in sections:
                pack = dctx.decompress(blob)
                # Column-pack seeds: u16 row count, flag byte 1 (typed), the pack.
                put("column_pack_fuzz", "%s.%s" % (name, sec["type_name"]),
                    struct.pack("<H", sec["row_count"]) + u8(1) + pack)
    # Empty embeddings and timeseries sections: a count of 0.
    put("obq_read_fuzz", "embeddings.empty", u8(1) + u64(0))
    put("obq_read_fuzz", "timeseries.empty", u8(2) + u64(0))


def main():
    value_seeds()
    frame_seeds()
    text_seeds()
    type_index_seeds()
    graph_seeds()


if __name__ == "__main__":
    sys.exit(main())
