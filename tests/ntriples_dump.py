"""Wikidata-like N-Triples dumps for the loader tests, and the oracle: the
graph the loader must build, computed from rdflib's parse of the same lines.

The oracle follows the loader's documented rules in plain Python: item lines
only, one subject block at a time (a later block of the same subject merges
into the first), labels and descriptions filtered by language, typed literals
converted by their XML Schema type, the first P31 value as the class, class
Q-codes renamed to the class's label when the class is in the dump.
"""

import bz2
import gzip
import logging
import math
import random

import rdflib
from rdflib.plugins.parsers.ntriples import W3CNTriplesParser

# rdflib logs every literal it cannot convert to a Python value; the oracle
# reads the lexical forms itself.
logging.getLogger("rdflib.term").setLevel(logging.CRITICAL)
# The oracle needs the lexical forms as written ("1e3", "+5"), not rdflib's
# canonical ones.
rdflib.NORMALIZE_LITERALS = False

ENT = "http://www.wikidata.org/entity/"
WDT = "http://www.wikidata.org/prop/direct/"
RDFS_LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
SCHEMA_DESC = "http://schema.org/description"
SKOS_ALT = "http://www.w3.org/2004/02/skos/core#altLabel"
RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"
XSD = "http://www.w3.org/2001/XMLSchema#"
ITEM_PREFIX = "<" + ENT + "Q"

CLASS_LABELS = {1: "human", 2: "city", 3: "river", 4: "city", 6: "book"}  # Q4 shares Q2's label


def esc(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ord(ch) > 0xFFFF:
            out.append("\\U%08X" % ord(ch))
        elif ord(ch) > 0x7E and random.random() < 0.5:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def make_dump(entities=3000, seed=7, absent_targets=True):
    """The text of a dump: subjects Q1..Q{entities}, classes among Q1..Q7,
    edges (some to entities past the end), other subjects and comments."""
    rnd = random.Random(seed)
    random.seed(seed)
    lines = ["# a Wikidata-like dump", ""]
    texts = ["plain", "tab\there", "line\nbreak", 'quote "x"', "back\\slash", "caf\u00e9", "smile \U0001F600",
             "r\u00e9sum\u00e9 \u00fcber"]
    for q in range(1, entities + 1):
        s = f"<{ENT}Q{q}>"
        block = []
        if q in CLASS_LABELS:
            block.append(f'{s} <{RDFS_LABEL}> "{CLASS_LABELS[q]}"@en .')
        elif q != 7 and rnd.random() < 0.9:
            block.append(f'{s} <{RDFS_LABEL}> "{esc("name " + rnd.choice(texts) + " " + str(q))}"@en .')
        if rnd.random() < 0.6:
            block.append(f'{s} <{RDFS_LABEL}> "Name{q}"@de .')
        if rnd.random() < 0.5:
            block.append(f'{s} <{SCHEMA_DESC}> "{esc("about " + rnd.choice(texts))}"@en .')
        if rnd.random() < 0.3:
            block.append(f'{s} <{SCHEMA_DESC}> "Beschreibung {q}"@de .')
        if rnd.random() < 0.2:
            block.append(f'{s} <{SKOS_ALT}> "alias {q}"@en .')
        if q > 7 and rnd.random() < 0.85:
            block.append(f"{s} <{WDT}P31> <{ENT}Q{rnd.choice([1, 2, 3, 4, 5, 6, 7])}> .")
            if rnd.random() < 0.1:
                block.append(f"{s} <{WDT}P31> <{ENT}Q{rnd.choice([1, 2, 3])}> .")
        for _ in range(rnd.randint(0, 3)):
            top = entities + 200 if absent_targets else entities
            block.append(f"{s} <{WDT}P{rnd.choice([17, 50, 131])}> <{ENT}Q{rnd.randint(1, top)}> .")
        kind = rnd.random()
        if kind < 0.2:
            block.append(f'{s} <{WDT}P1082> "{rnd.randint(-5, 10**7)}"^^<{XSD}integer> .')
        elif kind < 0.3:
            block.append(f'{s} <{WDT}P1082> "+{rnd.randint(0, 999)}"^^<{XSD}integer> .')
        if rnd.random() < 0.2:
            block.append(f'{s} <{WDT}P2046> "{rnd.choice(["+5", "+1.5", "-2.25", "1e3", "abc", "++7"])}"^^<{XSD}decimal> .')
        if rnd.random() < 0.1:
            block.append(f'{s} <{WDT}P2048> "{rnd.choice(["1.5", "-0.0", "NaN", "INF", "2.5e-3", "x"])}"^^<{XSD}double> .')
        if rnd.random() < 0.1:
            block.append(f'{s} <{WDT}P9999> "{rnd.choice(["true", "false", "1", "0", "TRUE"])}"^^<{XSD}boolean> .')
        if rnd.random() < 0.2:
            block.append(f'{s} <{WDT}P569> "+1952-03-11T00:00:00Z"^^<{XSD}dateTime> .')
        if rnd.random() < 0.3:
            block.append(f'{s} <{WDT}P1476> "{esc(rnd.choice(texts))}"@{rnd.choice(["en", "fr", "de"])} .')
        if rnd.random() < 0.3:
            block.append(f'{s} <{WDT}P213> "{esc("id " + rnd.choice(texts))}" .')
        if rnd.random() < 0.1:
            block.append(f"{s} <{WDT}P856> <https://example.org/{q}> .")
        if rnd.random() < 0.05:
            block.append(f"{s} <{RDF_TYPE}> <http://wikiba.se/ontology#Item> .")
        if rnd.random() < 0.05:
            block.append(f"{s} <http://schema.org/version> \"{q}\"^^<{XSD}integer> .")
        rnd.shuffle(block)
        lines.extend(block)
        if rnd.random() < 0.05:
            lines.append(f'<{ENT}P{q}> <{RDFS_LABEL}> "property {q}"@en .')
        if rnd.random() < 0.03:
            lines.append(f'<{ENT}statement/Q{q}-x> <{WDT}P580> "2000"^^<{XSD}integer> .')
        if rnd.random() < 0.02:
            lines.append("# comment " + str(q))
    return "\n".join(lines) + "\n"


def xsd_value(text, datatype):
    """The value the loader makes of a typed literal (type, value)."""
    local = datatype[len(XSD):] if datatype.startswith(XSD) else None

    def as_int(t):
        d = t[1:] if t[:1] in "+-" else t
        if not d or not all("0" <= c <= "9" for c in d):
            return None
        v = int(t)
        return v if -(2**63) <= v < 2**63 else None

    def as_float(t):
        u = t.lower().lstrip("+-")
        if u in ("inf", "infinity", "nan"):
            return float(t)
        import re
        if re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", t):
            return float(t)
        return None

    if local in ("float", "double"):
        f = as_float(text)
        if f is not None:
            return f
    elif local == "integer":
        i = as_int(text)
        if i is not None:
            return i
    elif local == "decimal":
        rest = text.lstrip("+")
        i = as_int(rest)
        if i is not None:
            return i
        f = as_float(rest)
        if f is not None:
            return f
    elif local == "boolean":
        if text in ("true", "1"):
            return True
        if text in ("false", "0"):
            return False
    return text


class _Sink:
    def __init__(self):
        self.triples = []

    def triple(self, s, p, o):
        self.triples.append((s, p, o))


_parsed = {}


def rdflib_triples(text):
    """rdflib's parse of the item lines, in file order (one per line)."""
    if text in _parsed:
        return _parsed[text]
    out = _parsed[text] = []
    # Lines end at LF only: a literal may hold a raw FF or VT.
    for line in text.split("\n"):
        line = line.removesuffix("\r")
        # Spaces and tabs may stand before the subject.
        if not line.lstrip(" \t").startswith(ITEM_PREFIX):
            continue
        sink = _Sink()
        W3CNTriplesParser(sink).parsestring(line)
        assert len(sink.triples) == 1, line
        out.append(sink.triples[0])
    return out


def qnum(qid):
    if len(qid) < 2 or qid[0] != "Q":
        return None
    d = qid[1:]
    if d[:1] == "+":
        d = d[1:]
    if not d or not d.isdigit() or not d.isascii():
        return None
    v = int(d)
    return v if v < 2**32 else None


def oracle(text, predicates=None, languages=None, node_types=None, predicate_labels=None,
           max_entities=None, max_triples=None):
    """The expected graph: {"nodes": {qid: (type, title, props)}, "edges": sorted
    [(src, conn, dst)], "edges_skipped", "triples_scanned", "entities"}."""
    node_types = node_types or {}
    predicate_labels = predicate_labels or {}
    triples = rdflib_triples(text)
    pred_set = None if predicates is None else set(predicates)
    lang_set = None if languages is None else set(languages)

    def allows(x, st):
        return st is None or x in st

    nodes = {}   # qid -> dict(type, title, label_seen, props)
    order = []
    edges = []
    scanned = 0
    pending = None
    stop = False

    def flush(e):
        title = e["label"] if e["label"] is not None else e["qid"]
        props = dict(e["props"])
        props["nid"] = e["qid"]
        if e["desc"] is not None:
            props["description"] = e["desc"]
        if e["class"] is not None:
            props["P31"] = e["class"]
        if e["qid"] in nodes:
            n = nodes[e["qid"]]
            for k, v in props.items():
                n["props"].setdefault(k, v)
            if e["label"] is not None and n["title"] == e["qid"]:
                n["title"] = title
        else:
            if e["class"] is None:
                t = "Entity"
            else:
                t = node_types.get(e["class"], e["class"])
            nodes[e["qid"]] = {"type": t, "title": title, "props": props}
            order.append(e["qid"])
        for conn, target in e["edges"]:
            edges.append((e["qid"], conn, target))

    for s, p, o in triples:
        if stop and pending is None:
            break
        if max_triples is not None and scanned >= max_triples:
            break
        scanned += 1
        subj = str(s)[len(ENT):]
        if pending is not None and pending["qid"] != subj:
            flush(pending)
            pending = None
        if pending is None:
            if max_entities is not None and len(nodes) >= max_entities:
                stop = True
                continue
            pending = {"qid": subj, "props": {}, "edges": [], "label": None, "desc": None, "class": None}
        e = pending
        ps = str(p)
        if ps.startswith(WDT) and ps[len(WDT):].startswith("P"):
            code = ps[len(WDT):]
            if not allows(code, pred_set):
                continue
            key = predicate_labels.get(code, code)
            if isinstance(o, rdflib.URIRef):
                os_ = str(o)
                if os_.startswith(ENT) and os_[len(ENT):].startswith("Q"):
                    if code == "P31" and e["class"] is None:
                        e["class"] = os_[len(ENT):]
                    e["edges"].append((key, os_[len(ENT):]))
            elif isinstance(o, rdflib.Literal):
                if o.language is not None:
                    if allows(o.language, lang_set):
                        e["props"][key] = str(o)
                elif o.datatype is not None:
                    e["props"][key] = xsd_value(str(o), str(o.datatype))
                else:
                    e["props"][key] = str(o)
        elif ps in (RDFS_LABEL, SCHEMA_DESC):
            slot = "label" if ps == RDFS_LABEL else "desc"
            if isinstance(o, rdflib.Literal) and o.datatype is None:
                if o.language is None or allows(o.language, lang_set):
                    e[slot] = str(o)
    if pending is not None:
        flush(pending)

    # Class Q-codes that are types take the class's title when it differs.
    titles = {q: n["title"] for q, n in nodes.items()}
    rename = {}
    for n in nodes.values():
        t = n["type"]
        if qnum(t) is not None and t in titles and titles[t] != t:
            rename[t] = titles[t]
    for n in nodes.values():
        n["type"] = rename.get(n["type"], n["type"])
    created, skipped = [], 0
    for src, conn, dst in edges:
        if src in nodes and dst in nodes:
            created.append((src, conn, dst))
        else:
            skipped += 1
    return {"nodes": nodes, "edges": sorted(created), "edges_skipped": skipped,
            "triples_scanned": scanned, "entities": len(nodes)}


def write_forms(tmp_path, text, name="dump"):
    """The dump as plain, .gz, .zst, single-stream .bz2 and a 7-stream .bz2
    whose streams split the text at arbitrary bytes (one stream empty)."""
    import zstandard

    data = text.encode("utf-8")
    paths = {}
    p = tmp_path / f"{name}.nt"
    p.write_bytes(data)
    paths["plain"] = p
    p = tmp_path / f"{name}.nt.gz"
    p.write_bytes(gzip.compress(data))
    paths["gz"] = p
    p = tmp_path / f"{name}.nt.zst"
    p.write_bytes(zstandard.ZstdCompressor(level=3).compress(data))
    paths["zst"] = p
    p = tmp_path / f"{name}.nt.bz2"
    p.write_bytes(bz2.compress(data))
    paths["bz2"] = p
    rnd = random.Random(3)
    cuts = sorted(rnd.sample(range(1, len(data)), 5))
    parts = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    parts.insert(3, b"")
    p = tmp_path / f"{name}.multi.nt.bz2"
    p.write_bytes(b"".join(bz2.compress(x) for x in parts))
    paths["bz2_multi"] = p
    return paths


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def qid(v):
    # Disk graphs keep a Q-id as its number.
    return f"Q{v}" if isinstance(v, int) else v


def snapshot(g):
    """{qid: (type, title, props)} and the sorted edge list, read back by Cypher."""
    rows = g.cypher("MATCH (n) RETURN n.id AS id, labels(n)[0] AS type, n.title AS title, properties(n) AS p").to_list()
    nodes = {}
    for r in rows:
        props = {k: v for k, v in r["p"].items() if k not in ("id", "title", "type")}
        nodes[qid(r["id"])] = (r["type"], r["title"], props)
    edges = g.cypher("MATCH (a)-[k]->(b) RETURN a.id AS s, type(k) AS t, b.id AS d").to_list()
    return nodes, sorted((qid(e["s"]), e["t"], qid(e["d"])) for e in edges)


def canon(snap):
    """A snapshot with NaN made comparable."""
    nodes, edges = snap
    fix = lambda v: "<NaN>" if isinstance(v, float) and math.isnan(v) else v
    return {q: (t, ti, {k: fix(v) for k, v in p.items()}) for q, (t, ti, p) in nodes.items()}, edges


def assert_matches(g, result, want, exact_types=True):
    nodes, edges = snapshot(g)
    assert result["entities"] == want["entities"] == len(nodes)
    assert result["triples_scanned"] == want["triples_scanned"]
    assert result["edges_skipped"] == want["edges_skipped"]
    assert result["edges"] == len(want["edges"])
    assert edges == want["edges"]
    assert set(nodes) == set(want["nodes"])
    for qid, n in want["nodes"].items():
        typ, title, props = nodes[qid]
        assert (typ, title) == (n["type"], n["title"]), qid
        assert set(props) == set(n["props"]), qid
        for k, v in n["props"].items():
            got = props[k]
            if exact_types:
                assert same_value(got, v), (qid, k, got, v)
            elif isinstance(v, float) and math.isnan(v):
                assert math.isnan(got)
            else:
                assert got == v, (qid, k, got, v)
