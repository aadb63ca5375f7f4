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
import io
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


def content_end(data, meta):
    """Where a file's last section ends (its checksum trailer follows)."""
    return (12 + struct.unpack("<I", data[8:12])[0] + meta["topology_compressed_size"]
            + sum(sec["compressed_size"] for sec in meta["column_sections"])
            + meta.get("embeddings_compressed_size", 0) + meta.get("timeseries_compressed_size", 0))


def decompress_frames(blob):
    """A section's bytes: the writer may split a section into several zstd frames."""
    reader = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(blob), read_across_frames=True)
    return reader.read()


def graph_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        for name, g in graphs():
            path = os.path.join(tmp, name + ".obq")
            g.save(path)
            data = open(path, "rb").read()
            put("obq_read_fuzz", name + ".obq", data)
            meta, topo, sections = split_file(data)
            if name == "people":
                # A file as written before the checksum trailer, which loads unchecked.
                put("obq_read_fuzz", name + ".unchecked.obq", data[:content_end(data, meta)])
            # Section seeds: a selector byte, then the decompressed section.
            put("obq_read_fuzz", name + ".topology", u8(0) + decompress_frames(topo))
            put("obq_read_fuzz", name + ".meta", u8(3) + json.dumps(meta).encode())
            for sec, blob in sections:
                pack = decompress_frames(blob)
                # Column-pack seeds: u16 row count, flag byte 1 (typed), the pack.
                put("column_pack_fuzz", "%s.%s" % (name, sec["type_name"]),
                    struct.pack("<H", sec["row_count"]) + u8(1) + pack)
    # Empty embeddings and timeseries sections: a count of 0.
    put("obq_read_fuzz", "embeddings.empty", u8(1) + u64(0))
    put("obq_read_fuzz", "timeseries.empty", u8(2) + u64(0))


# ---- the readers of outside documents ------------------------------------------

ITEM = "<http://www.wikidata.org/entity/Q"
NT_LINES = "\n".join([
    ITEM + '42> <http://www.wikidata.org/prop/direct/P31> <http://www.wikidata.org/entity/Q5> .',
    ITEM + '42> <http://www.w3.org/2000/01/rdf-schema#label> "Douglas Adams"@en .',
    ITEM + '42> <http://schema.org/description> "writer \\"DNA\\" \\u00e9"@en .',
    ITEM + '42> <http://www.wikidata.org/prop/direct/P1082> "+1234"^^<http://www.w3.org/2001/XMLSchema#decimal> .',
    ITEM + '42> <http://www.wikidata.org/prop/direct/P569> "1952-03-11T00:00:00Z"^^<http://www.w3.org/2001/XMLSchema#dateTime> .',
    ITEM + '7> <http://www.wikidata.org/prop/direct/P2044> "-1.5E3"^^<http://www.w3.org/2001/XMLSchema#double> .',
    '<http://www.wikidata.org/entity/P31> <http://www.w3.org/2004/02/skos/core#altLabel> "is a"@en .',
    "# a comment",
]) + "\n"


def ntriples_seeds():
    import bz2
    import gzip
    put("ntriples_line_fuzz", "dump", NT_LINES)
    put("ntriples_line_fuzz", "crlf", NT_LINES.replace("\n", "\r\n"))
    raw = NT_LINES.encode()
    half = len(raw) // 2
    put("ntriples_input_fuzz", "one.bz2", u8(0) + bz2.compress(raw))
    # Two bzip2 streams back to back, as parallel compressors write them.
    put("ntriples_input_fuzz", "two.bz2", u8(0) + bz2.compress(raw[:half]) + bz2.compress(raw[half:]))
    put("ntriples_input_fuzz", "cut.bz2", u8(0) + bz2.compress(raw)[:-9])
    put("ntriples_input_fuzz", "dump.gz", u8(1) + gzip.compress(raw, mtime=0))
    put("ntriples_input_fuzz", "dump.zst", u8(2) + zstandard.ZstdCompressor().compress(raw))
    put("ntriples_input_fuzz", "dump.nt", u8(3) + raw)


def blueprint_seeds():
    exprs = {
        "arith": "round(x * 2.5 + n / 3, 1) - abs(-n) % 4",
        "logic": "b && !(n >= 3 || s == \"h\\u00e9llo\") || z == null",
        "calls": "if(contains(lower(s), \"l\"), concat(s, \"-\", string(n)), coalesce(z, 'x'))",
        "lists": "n in [1, -7, 3] && len(l) == 3 && max(1, 2.0, n) > min(x, n)",
        "dates": "year(\"2024-02-29\") * 100 + month(\"2024-02-29\") + quarter(\"2024-11-01\")",
        "count": "count(*) + sum(x)",
    }
    for name, text in exprs.items():
        put("blueprint_expr_fuzz", name, text)
    put("blueprint_build_fuzz", "people",
        '{"settings": {"auto_purge": true},\n'
        ' "nodes": {"Person": {"csv": "people.csv", "pk": "id", "title": "name",\n'
        '   "properties": {"age": "int", "born": "date", "score": "float", "ok": "bool"},\n'
        '   "filter": {"age": {">": 1}},\n'
        '   "connections": {"fk_edges": {"LIVES_IN": {"target": "City", "fk": "city"}},\n'
        '     "junction_edges": {"KNOWS": {"csv": "knows.csv", "source_fk": "a", "target": "Person",\n'
        '       "target_fk": "b", "properties": ["since"], "property_types": {"since": "int"}}}}},\n'
        '  "City": {"csv": "cities.csv", "pk": "id"}},\n'
        ' "compute": [{"op": "derive", "from": "Person", "set": {"older": "age + 1"}}]}\n'
        '--- people.csv\nid,name,age,born,score,ok,city\n1,Ann,31,1990-01-02,1.5,true,1\n'
        '2,"B, ""Bob""",,1980-05-06,nan,false,2\n3,Cid,45,,-2.25,,9\n'
        '--- cities.csv\nid,name\n1,Oslo\n2,Bergen\n'
        '--- knows.csv\na,b,since\n1,2,2001\n2,3,x\n')
    put("blueprint_build_fuzz", "timeseries",
        '{"nodes": {"Well": {"csv": "w.csv", "pk": "auto",\n'
        '  "timeseries": {"time_key": {"year": "y", "month": "m"}, "channels": {"oil": "oil"},\n'
        '    "resolution": "month", "units": {"oil": "Sm3"}},\n'
        '  "sub_nodes": {"Part": {"csv": "p.csv", "pk": "pid", "parent_fk": "w"}}}}}\n'
        '--- w.csv\nname,y,m,oil\nA,2020,1,1.5\nA,2020,2,2.5\nB,2021,12,\n'
        '--- p.csv\npid,w\n1,1\n')
    put("blueprint_build_fuzz", "arrays", '[[null, null, null, false], {"N": ["n.csv"]}]\n--- n.csv\nid\n1\n1\n')


def sec_seeds():
    html = ("<html><body><p>Item&nbsp;1.01 Entry into a Material Definitive Agreement</p>"
            "<table><tr><td>Name</td><td>Shares</td><td>Percent</td></tr>"
            "<tr><td>Jane Doe</td><td>1,234,567</td><td>5.2%</td></tr></table>"
            "<p>On March 1, 2024 John Smith resigned as Chief Financial Officer.</p>"
            "<p>Total revenue was $12.5 million, up 10%.</p></body></html>")
    for i, name in enumerate(["html", "eightk", "officer", "exhibit21", "related", "earnings", "sc13d",
                              "pay_ratio", "proposals", "audit_fees", "compensation", "offering",
                              "underwriters", "proceeds", "selling", "ownership"]):
        put("sec_filing_fuzz", name, u8(i) + html.encode())
    put("sec_filing_fuzz", "sc13d_cover", u8(6) + b"SCHEDULE 13D (Amendment No. 2)\n1. NAMES OF REPORTING PERSONS\n"
        b"Acme Capital LP\n4. SOURCE OF FUNDS\nWC\n7. SOLE VOTING POWER\n1,000\nItem 4. Purpose of Transaction\n"
        b"Investment.\nItem 5.")
    xml = ('<?xml version="1.0"?><informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">'
           "<infoTable><nameOfIssuer>ACME &amp; CO</nameOfIssuer><titleOfClass>COM</titleOfClass>"
           "<cusip>000000000</cusip><value>1,000</value><shrsOrPrnAmt><sshPrnamt>10</sshPrnamt>"
           "<sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt><investmentDiscretion>SOLE</investmentDiscretion>"
           "<votingAuthority><Sole>10</Sole><Shared>0</Shared><None>0</None></votingAuthority>"
           "<otherManager>1</otherManager></infoTable></informationTable>")
    put("sec_filing_fuzz", "infotable.xml", u8(16) + xml.encode())
    facts = {"cik": 320193, "entityName": "Acme", "facts": {"us-gaap": {"Revenues": {"units": {"USD": [
        {"start": "2023-01-01", "end": "2023-12-31", "val": 100, "accn": "0000320193-24-000001", "fy": 2023,
         "fp": "FY", "form": "10-K", "filed": "2024-02-01", "frame": "CY2023"}]}},
        "Assets": {"units": {"USD": [{"end": "2023-12-31", "val": 5.5, "fy": None}]}}}}}
    put("sec_json_fuzz", "facts", u8(0) + json.dumps(facts).encode())
    sub = {"cik": "320193", "name": "Acme", "sic": "3571", "sicDescription": "Computers", "tickers": ["ACME"],
           "exchanges": ["Nasdaq"], "formerNames": [{"name": "Old", "from": "2001-01-01", "to": "2005-06-30"}],
           "filings": {"recent": {"accessionNumber": ["0000320193-24-000001"], "filingDate": ["2024-02-01"],
                                  "reportDate": ["2023-12-31"], "form": ["10-K"], "primaryDocument": ["a.htm"]}}}
    put("sec_json_fuzz", "submissions", u8(1) + json.dumps(sub).encode())
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        # Fixed dates, so that a rerun writes the same bytes.
        z.writestr(zipfile.ZipInfo("CIK0000320193.json", (2024, 1, 1, 0, 0, 0)), json.dumps(sub))
        z.writestr(zipfile.ZipInfo("CIK0000320194.json", (2024, 1, 1, 0, 0, 0)), "{}")
    put("sec_json_fuzz", "archive.zip", u8(2) + buf.getvalue())


def sodir_seeds():
    index = {"version": 1, "datasets": {"wellbore": {"kind": "factmaps", "layer_id": 201,
             "base_url": "https://example.invalid/FeatureServer", "rows": 12,
             "fetched_at": "2024-05-01T10:00:00.123+00:00"},
             "mine": {"kind": "user", "rows": 3, "fetched_at": "2024-05-01T10:00:00Z"}}}
    put("sodir_fuzz", "index", u8(0) + json.dumps(index).encode())
    page = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"wlbName": "1/2-3", "wlbEntryDate": 946684800000, "n": 1.5},
         "geometry": {"type": "Point", "coordinates": [2.5, 58.1]}},
        {"type": "Feature", "properties": {"name": "F", "dtUpdated": None},
         "geometry": {"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1], [0, 0]]]]}},
        {"type": "Feature", "properties": {}, "geometry": {"type": "LineString", "coordinates": [[0, 0], [1e-7, 2]]}}]}
    put("sodir_fuzz", "page", u8(1) + json.dumps(page).encode())
    put("sodir_fuzz", "csv", u8(2) + b'ptlPetregLicenceID,name,"quoted ""x"""\r\n1,a,"b,c"\n2,,\n\n3,"multi\nline",z\n')


def mcp_seeds():
    put("mcp_config_fuzz", "manifest", u8(0) + b"name: demo\nsource_roots:\n  - src\n  - ../lib\n"
        b"trust:\n  allow_python_tools: false\nskills:\n  - path: skills\nextensions:\n  x: [1, 2.5, ~, yes]\n")
    put("mcp_config_fuzz", "anchors", u8(0) + b"a: &x [1, 2, {k: v}]\nb: *x\nc: !!str 12\nd: 0x1f\ne: .inf\n")
    put("mcp_config_fuzz", "skill", u8(1) + b"---\nname: graph-basics\ndescription: How to query\n"
        b"applies_to:\n  - tool: cypher\nreferences_tools: [cypher]\nauto_inject_hint: false\n---\n# Body\ntext\n")
    put("mcp_config_fuzz", "skill_crlf", u8(1) + b"---\r\nname: x\r\ndescription: y\r\n---\r\nbody\r\n")
    put("mcp_config_fuzz", "env", u8(2) + b"# comment\nOMBRIX_FUZZ_A=1\n export B = 'two'\nC=\"three\"\nPATH=/nowhere\n=x\nD\n")


def mcp_path_seeds():
    for name, path in {"inside": "sub/b.txt", "dotdot": "../outside/secret", "link_out": "out/secret",
                       "file_link": "sub/s", "loop": "loop/x", "absolute": "/etc/passwd", "nul": "a.txt\0../x",
                       "long": "a/" * 2048, "dots": "./sub/../a.txt"}.items():
        put("mcp_path_fuzz", name, path)


def github_seeds():
    put("github_response_fuzz", "link", u8(0) + b'<https://api.github.com/repos/o/r/issues?page=2>; rel="next", '
        b'<https://api.github.com/repos/o/r/issues?page=5>; rel="last"')
    item = {"number": 12, "title": "Crash", "state": "open", "labels": [{"name": "bug"}, "odd"],
            "user": {"login": "a"}, "author_association": "OWNER",
            "body": "See #3 and o/r#4 and https://github.com/o/r/pull/5\n```\n" + "line\n" * 40 + "```\n"
                    "<details><summary>log</summary>\n" + "x\n" * 30 + "</details>",
            "comments": [{"body": "\u00e9" * 40, "author_association": "MEMBER", "author": {"login": "m"}},
                         {"body": "short", "author_association": "NONE"}]}
    put("github_response_fuzz", "item", u8(1) + json.dumps(item).encode())
    put("github_response_fuzz", "text", u8(2) + ("fixes #1, closes o/r#22 \u00e9\u00e9\u00e9 ```py\n" + "a\n" * 20
                                                 + "```").encode())


def code_manifest_seeds():
    put("code_manifest_fuzz", "pyproject", u8(0) + b'[project]\nname = "demo"\nversion = "1.0"\n'
        b'authors = [{name = "A", email = "a@x"}]\ndependencies = ["numpy>=1.20", "pandas ; python_version>\'3\'"]\n'
        b'[project.optional-dependencies]\ndev = ["pytest ~= 7.0"]\n[tool.setuptools.packages.find]\nwhere = ["src"]\n'
        b'[tool.poetry]\npackages = [{include = "demo", from = "src"}]\n')
    put("code_manifest_fuzz", "cargo", u8(1) + b'[package]\nname = "demo"\nversion = "0.1.0"\nedition = "2021"\n'
        b'license = "MIT"\n[dependencies]\nserde = { version = "1", features = ["derive"] }\nrand = "0.8"\n'
        b'[dev-dependencies]\ntokio = "1"\n[workspace]\nmembers = ["crates/*"]\n[[bin]]\nname = "x"\npath = "src/x.rs"\n')


# The parser registry's order (code_tree/parsers/registry.cpp): the selector byte.
LANGUAGES = ["dart", "css", "html", "php", "swift", "cpp", "c", "csharp", "java", "go", "typescript",
             "javascript", "rust", "python"]
# One small source per language (the wheel grammars' too).
CODE = {
    "python": "import os\nclass A(B):\n    def f(self, x: int = 1) -> str:\n        return g(x)\n@d\nasync def g(*a): pass\n",
    "rust": "use std::io;\npub struct S<T> { a: T }\nimpl<T> S<T> { fn f(&self) -> u8 { g(1) } }\ntrait X {}\nenum E { A, B(u8) }\n",
    "javascript": "import x from 'y';\nexport class A extends B { m() { return f(1); } }\nconst g = async (a) => a;\n",
    "go": "package m\nimport \"fmt\"\ntype S struct{ A int }\nfunc (s *S) F(x int) error { fmt.Println(x); return nil }\n",
    "c": "#include <stdio.h>\nstruct s { int a; };\nstatic int f(int x) { return g(x); }\nenum e { A, B };\n",
    "cpp": "#include <vector>\nnamespace n { template <class T> class A : public B { public: int f() const { return g(); } }; }\n",
    "csharp": "using System;\nnamespace N { public class A : B { public int F(int x) { return G(x); } } }\n",
    "java": "package p;\nimport java.util.List;\npublic class A extends B implements C { int f(int x) { return g(x); } }\n",
    "dart": "import 'a.dart';\nclass A extends B { int f(int x) => g(x); }\nvoid main() { print(1); }\n",
    "swift": "import Foundation\nclass A: B { func f(x: Int) -> Int { return g(x) } }\nstruct S {}\n",
    "css": "@media (max-width: 1px) { .a > #b:hover, c[d] { color: red; } }\n:root { --x: 1; }\n",
    "typescript": "import { x } from './y';\nexport interface I<T> { a: T }\n"
                  "export class A<T> extends B implements I<T> { m(x: number): string { return f(x); } }\n",
    "php": "<?php\nnamespace N;\nuse A\\B;\nclass C extends D { public function f(int $x): int { return g($x); } }\n",
    "html": "<!DOCTYPE html>\n<html><head><script>function f() { return 1; }</script>"
            "<style>.a { color: red; }</style></head><body id=\"b\"><a href=\"x\">t</a></body></html>\n",
}
# Sources for a language's further extensions: the selector's quotient by the
# number of languages picks the extension (typescript's second is .tsx).
CODE_BY_EXTENSION = {
    ("typescript", 1, "tsx"): "export function A(p: { n: number }) { return <div className=\"a\">{p.n}</div>; }\n",
}


def code_parse_seeds():
    for i, name in enumerate(LANGUAGES):
        if name in CODE:
            put("code_parse_fuzz", name, u8(i) + CODE[name].encode())
    for (name, extension, seed), text in CODE_BY_EXTENSION.items():
        put("code_parse_fuzz", seed, u8(LANGUAGES.index(name) + extension * len(LANGUAGES)) + text.encode())


def pack_dir(root, leave_out=()):
    out = b""
    for base, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            name = os.path.relpath(path, root).encode()
            if name.decode() in leave_out:
                continue
            data = open(path, "rb").read()
            out += struct.pack("<H", len(name)) + name + u32(len(data)) + data
    return out


DISK_BUILD = """
import sys, pandas as pd, ombrix
out = sys.argv[1]
g = ombrix.KnowledgeGraph(storage="disk", path=out + "/work")
g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", None], "age": [31, None, 45],
                          "city": ["Oslo", "Bergen", "Oslo"]}), "Person", "id", node_title_field="name")
g.add_nodes(pd.DataFrame({"id": ["x"]}), "Place", "id")
g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": [2, 3, 1], "w": [5, None, 7]}), "KNOWS", "Person", "s",
                  "Person", "t", columns=["w"])
g.add_connections(pd.DataFrame({"s": [1], "t": ["x"]}), "IN", "Person", "s", "Place", "t")
g.create_index("Person", "city")
g.save(out + "/one")
g.add_nodes(pd.DataFrame({"id": [4]}), "Person", "id")
g.save(out + "/one")  # a second segment
g.save(out + "/two")
"""


def disk_dir_seeds():
    import subprocess
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-c", DISK_BUILD, tmp], check=True)
        for name in ["one", "two"]:
            put("disk_dir_fuzz", name, pack_dir(os.path.join(tmp, name)))
        # A directory as written before the checksum list, which loads unchecked.
        put("disk_dir_fuzz", "one.unchecked", pack_dir(os.path.join(tmp, "one"), leave_out={"file_checksums.bin"}))


def main():
    value_seeds()
    frame_seeds()
    text_seeds()
    type_index_seeds()
    graph_seeds()
    ntriples_seeds()
    blueprint_seeds()
    sec_seeds()
    sodir_seeds()
    mcp_seeds()
    mcp_path_seeds()
    github_seeds()
    code_manifest_seeds()
    code_parse_seeds()
    disk_dir_seeds()


if __name__ == "__main__":
    sys.exit(main())
