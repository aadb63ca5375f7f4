"""Model-based tests of storage: random sequences of writes and maintenance
calls run on a graph in each storage form and on a plain-Python model of
what the graph must hold; every form must hold exactly the model's content,
live, after its saves and reloads (a disk directory also in a new process),
after enable_disk_mode(), in a subgraph and a subset save of a selection,
and in the CSV export read back through its blueprint.

The CI budget is fixed and derandomized. OMBRIX_MODEL_EXAMPLES (and
OMBRIX_MODEL_STEPS) run more sequences with fresh random seeds, for a long
run: OMBRIX_MODEL_EXAMPLES=2000 devtest.sh tests/test_storage_model.py;
OMBRIX_MODEL_MINUTES runs fresh sequences until that many minutes have
passed (test_storage_model_for_minutes, which prints the sequence count:
add -rP to see it).

Long run, 18 Dec 2026 (a machine shared with seven other sessions, load
average about 40 on 8 cores): OMBRIX_MODEL_MINUTES=31 nice -n 10
devtest.sh tests/test_storage_model.py -n 2 -p no:cacheprovider -rP
-W ignore::UserWarning: 116 sequences of up to 25 steps in 33.1 minutes,
no failure.

Long run, 19 Dec 2026, with the exact CSV round trip of every form, ids
near both ends of the 64-bit range and node() after a title change:
OMBRIX_MODEL_MINUTES=16, 322 sequences in 16.0 minutes, no failure (an
earlier run found the title-change rule's own fault: a text id such as
"b2" also finds node 2, the id CREATE gives a node made without one).

Long run, 19 Dec 2026, with the rules that empty a type, switch a loaded
file to disk, vacuum the disk form and reopen in a new process (a shared
machine, load average about 28 on 15 cores): two runs side by side,
OMBRIX_MODEL_MINUTES=16 nice -n 10 ... -k for_minutes -rP: 122 and 116
sequences of up to 25 steps in 16.3 and 16.2 minutes, no failure.

Long run, 19 Dec 2026, every rule of both lists together (two runs side by
side, nice -n 10, load average 20 to 30 on 15 cores): OMBRIX_MODEL_MINUTES=31
... -k for_minutes -rP: 266 and 249 sequences in 31.4 minutes each, no
failure.

Long runs, 28 Dec 2026 (one worker each, nice -n 10, beside other builds,
load average 10 to 55 on 15 cores): OMBRIX_MODEL_MINUTES=20 -k for_minutes
-rP -W ignore::UserWarning: 306 sequences of up to 25 steps in 20.1
minutes; with OMBRIX_MODEL_STEPS=50, 206 sequences of up to 50 steps in
20.3 minutes; no failure.
"""

import datetime
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import pandas as pd
import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

import ombrix

# -- the schema -------------------------------------------------------------

TYPES = ("A", "B")  # A keyed by integers, B by texts
ID_VALUES = {"A": [4294967295, 1001, 1002, 1003, 1004, 1005], "B": ["b1", "b2", "b3", "b4", "b5"]}
CREATED = ["n1", "n2", "n3", "n4"]
# Integer ids of type A outside 0..2^32-1, near both ends of the 64-bit range.
WIDE_IDS = [-(2 ** 63), -(2 ** 63) + 1, -1, 4294967296, 2 ** 63 - 2, 2 ** 63 - 1]  # keys of nodes made by Cypher, as the property k and the name
# Connection types and the node-type pairs each one joins: S joins two pairs.
CONNECTIONS = {"R": [("A", "B")], "S": [("A", "A"), ("B", "A")]}
DATES = [datetime.date(2020, 1, 31), datetime.date(1999, 12, 31), datetime.date(2024, 2, 29)]
VALUES = {
    "i": st.integers(-4, 4),
    "f": st.sampled_from([0.5, -2.25, 0.1, 1 / 3, 1e21, 3.0]),
    "s": st.sampled_from(["", "x", "a,b", 'q"t', "\u00fcn\u00efcode", "two\nlines"]),
    "b": st.booleans(),
    "d": st.sampled_from(DATES),
}
NODE_PROPS = tuple(VALUES)
EDGE_VALUES = {"w": st.integers(-3, 3), "x": st.sampled_from([0.5, -1.5, 0.25]), "q": st.sampled_from(["p", "q r"])}
MODES = [None, "update", "replace", "skip", "preserve", "sum"]


def canon(v):
    """A value as (kind, plain value), so that 1, 1.0 and True stay apart
    and every form of a date compares equal; None for null."""
    if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NaT:
        return None
    if hasattr(v, "item") and not isinstance(v, (str, bytes)):  # numpy scalars
        v = v.item()
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, int):
        return ("i", v)
    if isinstance(v, float):
        return ("f", v)
    if isinstance(v, str):
        return ("s", v)
    # Dates are read back as their "YYYY-MM-DD" text.
    if isinstance(v, datetime.datetime):
        assert (v.hour, v.minute, v.second, v.microsecond) == (0, 0, 0, 0), v
        return ("s", v.date().isoformat())
    if isinstance(v, datetime.date):
        return ("s", v.isoformat())
    if isinstance(v, pd.Timestamp):
        return canon(v.to_pydatetime())
    raise AssertionError(f"unexpected value {v!r} of {type(v)}")


def props_view(props):
    return tuple(sorted((k, c) for k, c in ((k, canon(v)) for k, v in props.items()) if c is not None))


# -- reading a graph ----------------------------------------------------------

def node_key(t, id_, k):
    return (t, "k", canon(k)) if k is not None else (t, "id", canon(id_))


def read_cypher(g):
    """(nodes, edges) of a graph as sorted lists, read through Cypher."""
    nodes = []
    for r in g.cypher("MATCH (n) RETURN n.type AS t, n.id AS id, n.title AS title, n.k AS k, "
                      "properties(n) AS p").to_list():
        p = {k: v for k, v in (r["p"] or {}).items() if k not in ("id", "title", "type")}
        key = node_key(r["t"], r["id"], r["k"])
        # A Cypher-made node's id is its slot number, which differs between forms.
        nodes.append((key, canon(r["title"]), props_view(p)))
    edges = []
    for r in g.cypher("MATCH (a)-[r]->(b) RETURN type(r) AS c, a.type AS at, a.id AS a, a.k AS ak, "
                      "b.type AS bt, b.id AS b, b.k AS bk, properties(r) AS p").to_list():
        edges.append((r["c"], node_key(r["at"], r["a"], r["ak"]), node_key(r["bt"], r["b"], r["bk"]),
                      props_view({k: v for k, v in (r["p"] or {}).items() if k != "type"})))
    return sorted(nodes, key=repr), sorted(edges, key=repr)


def read_frames(g, types):
    """The nodes of each type through the fluent to_df read-out."""
    nodes = []
    for t in types:
        frame = g.select(t).to_df()
        if len(frame) == 0:
            continue
        assert len(set(frame.columns)) == len(frame.columns), f"duplicate columns in {t}: {list(frame.columns)}"
        for row in frame.to_dict("records"):
            assert row.pop("type") == t
            id_, title = row.pop("id"), row.pop("title")
            k = row.get("k")
            k = None if canon(k) is None else k
            nodes.append((node_key(t, id_, k), canon(title), props_view(row)))
    return loose(nodes)


def loose(nodes):
    """Nodes as a frame can hold them: a column of integers with a gap
    becomes floats in pandas, so integral numbers compare by value."""
    def num(c):
        if c is not None and c[0] in ("i", "f") and float(c[1]).is_integer():
            return ("n", float(c[1]))
        return c
    return sorted((((k[0], k[1], num(k[2])), num(title), tuple((p, num(c)) for p, c in props))
                   for k, title, props in nodes), key=repr)


def from_json(text):
    """Back from JSON, where tuples became lists."""
    def tup(x):
        return tuple(tup(y) for y in x) if isinstance(x, list) else x
    return tup(json.loads(text))


# A new process opens a saved directory and prints what it reads.
REOPEN = """
import json, sys
sys.path[:0] = {dirs!r}
import ombrix, test_storage_model as m
g = ombrix.load(sys.argv[1])
print(json.dumps([m.read_cypher(g), m.read_frames(g, m.TYPES)]))
"""


def read_in_new_process(path):
    dirs = [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p]
    done = subprocess.run([sys.executable, "-c", REOPEN.format(dirs=dirs[:1] + [os.path.dirname(ombrix.__file__)]),
                           path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    nodes_edges, frames = from_json(done.stdout)
    return (list(nodes_edges[0]), list(nodes_edges[1])), list(frames)


# -- the model ----------------------------------------------------------------

class Model:
    """Nodes by key with title and properties; connections by
    (type, source key, target key) with properties. The machine never makes
    two connections of one type between the same pair, so a pair names one."""

    def __init__(self):
        self.nodes = {}  # key -> {"title": value, "props": {name: value}}
        self.edges = {}  # (ctype, skey, tkey) -> {name: value}
        self.known_ctypes = set()  # connection types add_connections has recorded

    def copy(self):
        m = Model()
        m.nodes = {k: {"title": v["title"], "props": dict(v["props"])} for k, v in self.nodes.items()}
        m.edges = {k: dict(v) for k, v in self.edges.items()}
        m.known_ctypes = set(self.known_ctypes)
        return m

    def view(self):
        nodes = sorted(((k, canon(n["title"]), props_view(n["props"])) for k, n in self.nodes.items()), key=repr)
        edges = sorted(((c, s, t, props_view(p)) for (c, s, t), p in self.edges.items()), key=repr)
        return nodes, edges

    def attached(self, key):
        return [e for e in self.edges if key in (e[1], e[2])]

    def delete(self, key):
        for e in self.attached(key):
            del self.edges[e]
        del self.nodes[key]

    # add_nodes: rows are matched against the nodes that existed before the load.
    def add_nodes(self, t, rows, mode, with_title):
        mode = mode or "update"
        for row in rows:
            key = (t, "id", canon(row["id"]))
            props = {p: v for p, v in row.items() if p not in ("id", "title") and v is not None}
            node = self.nodes.get(key)
            if node is None:
                self.nodes[key] = {"title": row.get("title") if with_title else row["id"], "props": props}
                continue
            if mode == "skip":
                continue
            if mode == "preserve":
                if with_title and node["title"] is None:
                    node["title"] = row.get("title")
                for p, v in props.items():
                    if node["props"].get(p) is None:
                        node["props"][p] = v
                continue
            if with_title:
                node["title"] = row.get("title")
            if mode == "replace":
                node["props"] = dict(props)
            else:  # update, and sum, which overwrites node values
                node["props"].update(props)
                node["props"].pop("_provisional", None)

    def add_connections(self, c, st_, tt, rows, mode):
        mode = mode or "update"
        known = c in self.known_ctypes
        ready, deferred, missing = [], [], {st_: [], tt: []}
        for s, t, props in rows:
            sk, tk = (st_, "id", canon(s)), (tt, "id", canon(t))
            if sk in self.nodes and tk in self.nodes:
                ready.append((sk, tk, props))
            else:
                deferred.append((sk, tk, props))
                for key, idv, typ in ((sk, s, st_), (tk, t, tt)):
                    if key not in self.nodes and idv not in missing[typ]:
                        missing[typ].append(idv)
        for typ in (st_, tt):
            for idv in missing[typ]:
                key = (typ, "id", canon(idv))
                if key not in self.nodes:  # placeholders are loaded under preserve
                    self.nodes[key] = {"title": idv, "props": {"_provisional": True}}
        for sk, tk, props in ready + deferred:
            props = {k: v for k, v in props.items() if v is not None}
            e = (c, sk, tk)
            old = self.edges.get(e) if known else None
            if old is None:
                assert e not in self.edges, "the machine makes no parallel connections"
                self.edges[e] = dict(props)
            elif mode == "skip":
                pass
            elif mode == "replace":
                self.edges[e] = dict(props)
            elif mode == "preserve":
                for k, v in props.items():
                    old.setdefault(k, v)
            elif mode == "sum":
                for k, v in props.items():
                    if k in old and isinstance(old[k], (int, float)) and isinstance(v, (int, float)):
                        old[k] = old[k] + v
                    else:
                        old[k] = v
            else:
                old.update(props)
        self.known_ctypes.add(c)


# -- frames -------------------------------------------------------------------

def node_frame(t, rows, cols, with_title):
    data = {"id": pd.Series([r["id"] for r in rows], dtype="int64" if t == "A" else object)}
    if with_title:
        data["title"] = pd.Series([r.get("title") for r in rows], dtype=object)
    for p in cols:
        vals = [r.get(p) for r in rows]
        if p == "i":
            data[p] = pd.array(vals, dtype="Int64")
        elif p == "f":
            data[p] = pd.Series([math.nan if v is None else v for v in vals], dtype="float64")
        elif p == "b":
            data[p] = pd.array(vals, dtype="boolean")
        elif p == "d":
            data[p] = pd.Series([pd.NaT if v is None else pd.Timestamp(v) for v in vals], dtype="datetime64[ns]")
        else:
            data[p] = pd.Series(vals, dtype=object)
    return pd.DataFrame(data)


def edge_frame(st_, tt, rows, cols):
    def ids(vals):
        return pd.Series(vals, dtype="int64" if all(isinstance(v, int) for v in vals) else object)
    data = {"s": ids([r[0] for r in rows]), "t": ids([r[1] for r in rows])}
    for p in cols:
        vals = [r[2].get(p) for r in rows]
        if p == "w":
            data[p] = pd.array(vals, dtype="Int64")
        elif p == "x":
            data[p] = pd.Series([math.nan if v is None else v for v in vals], dtype="float64")
        else:
            data[p] = pd.Series(vals, dtype=object)
    return pd.DataFrame(data)


def maybe(strategy):
    return st.one_of(st.none(), strategy)


@st.composite
def node_rows(draw, t):
    ids = draw(st.lists(st.sampled_from(ID_VALUES[t]), min_size=1, max_size=4, unique=True))
    cols = draw(st.lists(st.sampled_from(NODE_PROPS), max_size=3, unique=True))
    with_title = draw(st.booleans())
    rows = []
    for i in ids:
        row = {"id": i}
        if with_title:
            row["title"] = draw(maybe(st.sampled_from(["T one", "T two", "T3"])))
        for p in cols:
            row[p] = draw(maybe(VALUES[p]))
        rows.append(row)
    return rows, cols, with_title


@st.composite
def edge_rows(draw):
    c = draw(st.sampled_from(sorted(CONNECTIONS)))
    st_, tt = draw(st.sampled_from(CONNECTIONS[c]))
    pairs = draw(st.lists(st.tuples(st.sampled_from(ID_VALUES[st_]), st.sampled_from(ID_VALUES[tt])),
                          min_size=1, max_size=4))
    cols = draw(st.lists(st.sampled_from(sorted(EDGE_VALUES)), max_size=2, unique=True))
    rows = [(s, t, {p: draw(maybe(EDGE_VALUES[p])) for p in cols}) for s, t in pairs]
    return c, st_, tt, rows, cols


# -- Cypher writes, each as (query, params, change of the model, expected error) --

def ref(key):
    """A MATCH pattern body and its parameter for a node key."""
    t, how, v = key
    return (f"{t} {{k: $%s}}" if how == "k" else f"{t} {{id: $%s}}"), v[1]


def cy(p, v):
    """The expression and parameter value that store v under p: a query
    takes no date parameter, so a date travels as its text."""
    if p == "d":
        return "date($v)", None if v is None else v.isoformat()
    return "$v", v


REFUSED_ON_DISK = 'not supported on storage="disk"'


def load_created(g, t, k, vals):
    """What CREATE (n:t {k: k, name: k, ...vals}) makes, as a bulk load, for
    a disk graph, which refuses CREATE. The id is one no other node has."""
    cid = 900000 + CREATED.index(k) if t == "A" else f"c-{k}"
    row = {"id": cid, "title": k, "k": k, "name": k, **vals}
    g.add_nodes(node_frame(t, [row], list(vals) + ["k", "name"], True), t, "id", node_title_field="title")


def id_of(g, key):
    t, how, v = key
    if how == "id":
        return v[1]
    return g.cypher(f"MATCH (n:{t} {{k: $k}}) RETURN n.id AS id", params={"k": v[1]}).to_list()[0]["id"]


class Instance:
    """One graph under test."""

    def __init__(self, kind, g, root):
        self.kind, self.g, self.root = kind, g, root


class StorageModel(RuleBasedStateMachine):

    def __init__(self):
        super().__init__()
        self.model = Model()
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrix_model_")
        self.counter = 0

    def inst(self, kind):
        return next(i for i in self.insts if i.kind == kind)

    def path(self, name):
        self.counter += 1
        return os.path.join(self.tmp.name, f"{self.counter}_{name}")

    @initialize()
    def start(self):
        self.insts = [Instance("memory", ombrix.KnowledgeGraph(), None),
                      Instance("mapped", ombrix.KnowledgeGraph(storage="mapped"), None)]
        d = self.path("disk")
        self.insts.append(Instance("disk", ombrix.KnowledgeGraph(storage="disk", path=d), d))

    def teardown(self):
        try:
            # Teardown also runs while a failing step unwinds: its checks
            # would only hide that step's failure.
            if hasattr(self, "insts") and sys.exc_info()[0] is None:
                self.final_checks()
        finally:
            self.tmp.cleanup()

    # -- applying a change to every form --

    def each(self, fn, disk_fallback=None):
        """Runs fn(g) on every instance; fn may return a new graph object
        that replaces the instance's. The disk form runs first: a write it
        refuses (Cypher CREATE and MERGE) is made there by disk_fallback,
        bulk loads of the same content, or else skipped everywhere. True
        when it ran."""
        order = sorted(self.insts, key=lambda i: i.kind != "disk")
        for n, inst in enumerate(order):
            try:
                out = fn(inst.g)
            except ombrix.CypherExecutionError as e:
                if n == 0 and inst.kind == "disk" and REFUSED_ON_DISK in str(e):
                    if disk_fallback is None:
                        return False
                    disk_fallback(inst.g)
                    continue
                raise
            if isinstance(out, ombrix.KnowledgeGraph):
                inst.g = out
        return True

    def cypher_everywhere(self, query, params, expect_error=None):
        def run(g):
            if expect_error is None:
                g.cypher(query, params=params)
                return
            with pytest.raises(Exception) as info:
                g.cypher(query, params=params)
            assert expect_error in str(info.value), str(info.value)
        return self.each(run)

    # -- bulk loads --

    @rule(t=st.sampled_from(TYPES), data=st.data(), mode=st.sampled_from(MODES))
    def add_nodes(self, t, data, mode):
        rows, cols, with_title = data.draw(node_rows(t))
        frame = node_frame(t, rows, cols, with_title)
        kw = {"node_title_field": "title"} if with_title else {}
        if mode is not None:
            kw["conflict_handling"] = mode
        self.each(lambda g: g.add_nodes(frame, t, "id", **kw))
        self.model.add_nodes(t, rows, mode, with_title)

    @rule(data=st.data(), mode=st.sampled_from(MODES))
    def add_connections(self, data, mode):
        c, st_, tt, rows, cols = data.draw(edge_rows())
        if c not in self.model.known_ctypes:
            # A connection type never recorded takes every row as a new
            # connection; one row per pair keeps the pairs unique.
            seen, kept = set(), []
            for r in rows:
                if (r[0], r[1]) not in seen:
                    seen.add((r[0], r[1]))
                    kept.append(r)
            rows = kept
        frame = edge_frame(st_, tt, rows, cols)
        kw = {} if mode is None else {"conflict_handling": mode}
        if cols:  # only the id columns load unless the properties are named
            kw["columns"] = cols
        self.each(lambda g: g.add_connections(frame, c, st_, "s", tt, "t", **kw))
        self.model.add_connections(c, st_, tt, rows, mode)

    # -- Cypher writes --

    def keys(self, t=None):
        return sorted((k for k in self.model.nodes if t is None or k[0] == t), key=repr)

    @rule(t=st.sampled_from(TYPES), k=st.sampled_from(CREATED), data=st.data())
    def cypher_create_node(self, t, k, data):
        key = (t, "k", ("s", k))
        if key in self.model.nodes:
            return  # one node per key, so that a key names a node
        cols = data.draw(st.lists(st.sampled_from(NODE_PROPS), max_size=3, unique=True))
        vals = {p: data.draw(maybe(VALUES[p])) for p in cols}
        sets = "".join(f", {p}: " + cy(p, v)[0].replace("$v", "$" + p) for p, v in vals.items())
        params = {"k": k, **{p: cy(p, v)[1] for p, v in vals.items()}}
        if self.each(lambda g: g.cypher(f"CREATE (n:{t} {{k: $k, name: $k{sets}}})", params=params),
                     disk_fallback=lambda g: load_created(g, t, k, vals)):
            self.model.nodes[key] = {"title": k, "props": {"k": k, "name": k, **vals}}

    def edge_candidates(self, c, with_edge):
        out = []
        for (st_, tt) in CONNECTIONS[c]:
            for s in self.keys(st_):
                for t in self.keys(tt):
                    if ((c, s, t) in self.model.edges) == with_edge:
                        out.append((s, t))
        return out

    @precondition(lambda self: self.model.known_ctypes)
    @rule(data=st.data(), merge=st.booleans())
    def cypher_create_edge(self, data, merge):
        # Only on recorded types: a later add_connections must find the edge.
        c = data.draw(st.sampled_from(sorted(self.model.known_ctypes)))
        pairs = self.edge_candidates(c, with_edge=False)
        if not pairs:
            return
        s, t = data.draw(st.sampled_from(pairs))
        # No nulls: whether a stored null counts as held is no concern here.
        props = {p: data.draw(EDGE_VALUES[p]) for p in data.draw(
            st.lists(st.sampled_from(sorted(EDGE_VALUES)), max_size=2, unique=True))}
        (sp, sv), (tp, tv) = ref(s), ref(t)
        body = ", ".join(f"{p}: ${p}" for p in props)
        q = (f"MATCH (a:{sp % 'sv'}), (b:{tp % 'tv'}) {'MERGE' if merge else 'CREATE'} "
             f"(a)-[:{c} {{{body}}}]->(b)")

        def fallback(g):
            ends = [id_of(g, s), id_of(g, t)]
            frame = edge_frame(s[0], t[0], [(ends[0], ends[1], props)], sorted(props))
            g.add_connections(frame, c, s[0], "s", t[0], "t", columns=sorted(props) or None)
        if self.each(lambda g: g.cypher(q, params={"sv": sv, "tv": tv, **props}), disk_fallback=fallback):
            self.model.edges[(c, s, t)] = props

    @rule(t=st.sampled_from(TYPES), k=st.sampled_from(CREATED), data=st.data())
    def cypher_merge_node(self, t, k, data):
        key = (t, "k", ("s", k))
        p = data.draw(st.sampled_from(NODE_PROPS))
        v = data.draw(VALUES[p])
        e, pv = cy(p, v)
        q = f"MERGE (n:{t} {{k: $k, name: $k}}) ON CREATE SET n.{p} = {e} ON MATCH SET n.{p} = {e}, n.s = 'matched'"

        def fallback(g):
            if key in self.model.nodes:
                g.cypher(f"MATCH (n:{t} {{k: $k}}) SET n.{p} = {e}, n.s = 'matched'", params={"k": k, "v": pv})
            else:
                load_created(g, t, k, {p: v})
        if not self.each(lambda g: g.cypher(q, params={"k": k, "v": pv}), disk_fallback=fallback):
            return
        if key in self.model.nodes:
            self.model.nodes[key]["props"].update({p: v, "s": "matched"})
        else:
            self.model.nodes[key] = {"title": k, "props": {"k": k, "name": k, p: v}}

    @precondition(lambda self: self.model.nodes)
    @rule(data=st.data())
    def cypher_set(self, data):
        key = data.draw(st.sampled_from(self.keys()))
        p = data.draw(st.sampled_from(NODE_PROPS + (("title",) if key[1] == "id" else ())))
        v = data.draw(maybe(VALUES["s" if p == "title" else p]))
        pat, rv = ref(key)
        e, pv = cy(p, v)
        if not self.each(lambda g: g.cypher(f"MATCH (n:{pat % 'r'}) SET n.{p} = {e}", params={"r": rv, "v": pv})):
            return
        node = self.model.nodes[key]
        if p == "title":
            node["title"] = v
        else:
            node["props"][p] = v

    @rule(t=st.sampled_from(TYPES), floor=st.integers(-4, 4), p=st.sampled_from(NODE_PROPS), data=st.data())
    def cypher_set_where(self, t, floor, p, data):
        v = data.draw(maybe(VALUES[p]))
        e, pv = cy(p, v)
        q = f"MATCH (n:{t}) WHERE n.i >= $floor SET n.{p} = {e}"
        if not self.each(lambda g: g.cypher(q, params={"floor": floor, "v": pv})):
            return
        for key, node in self.model.nodes.items():
            i = node["props"].get("i")
            if key[0] == t and i is not None and i >= floor:
                node["props"][p] = v

    @precondition(lambda self: self.model.nodes)
    @rule(data=st.data())
    def cypher_remove(self, data):
        key = data.draw(st.sampled_from(self.keys()))
        p = data.draw(st.sampled_from(NODE_PROPS + ("_provisional",)))
        pat, pv = ref(key)
        if self.each(lambda g: g.cypher(f"MATCH (n:{pat % 'r'}) REMOVE n.{p}", params={"r": pv})):
            self.model.nodes[key]["props"].pop(p, None)

    @precondition(lambda self: self.model.nodes)
    @rule(data=st.data(), detach=st.booleans())
    def cypher_delete(self, data, detach):
        key = data.draw(st.sampled_from(self.keys()))
        pat, pv = ref(key)
        q = f"MATCH (n:{pat % 'r'}) {'DETACH ' if detach else ''}DELETE n"
        if not detach and self.model.attached(key):
            self.cypher_everywhere(q, {"r": pv}, expect_error="still has relationships")
            return
        if self.cypher_everywhere(q, {"r": pv}):
            self.model.delete(key)

    @precondition(lambda self: self.model.edges)
    @rule(data=st.data())
    def cypher_delete_edges(self, data):
        c, s, _ = data.draw(st.sampled_from(sorted(self.model.edges, key=repr)))
        pat, pv = ref(s)
        if self.cypher_everywhere(f"MATCH (a:{pat % 'r'})-[e:{c}]->() DELETE e", {"r": pv}):
            for e in [e for e in self.model.edges if e[0] == c and e[1] == s]:
                del self.model.edges[e]

    # -- fluent writes --

    @rule(t=st.sampled_from(TYPES), p=st.sampled_from(("i", "f", "s", "b")), data=st.data(),
          floor=maybe(st.integers(-4, 4)))
    def fluent_update(self, t, p, data, floor):
        v = data.draw(maybe(VALUES[p]))
        chosen = [k for k, n in self.model.nodes.items() if k[0] == t and (
            floor is None or (n["props"].get("i") is not None and n["props"]["i"] >= floor))]
        if not chosen:
            return  # an update of nothing selected is refused

        def run(g):
            sel = g.select(t)
            if floor is not None:
                sel = sel.where({"i": {">=": floor}})
            return sel.update({p: v})["graph"]
        self.each(run)
        for k in chosen:  # an update, like add_nodes' "update", settles a placeholder
            self.model.nodes[k]["props"][p] = v
            self.model.nodes[k]["props"].pop("_provisional", None)

    # -- maintenance: no change to the content --

    @rule()
    def vacuum(self):
        self.each(lambda g: g.vacuum())

    @rule(on=st.booleans())
    def columnar(self, on):
        if on:
            self.each(lambda g: g.enable_columnar())
        else:
            self.each(lambda g: g.disable_columnar())

    @rule()
    def reindex(self):
        self.each(lambda g: g.reindex())

    @rule(t=st.sampled_from(TYPES), p=st.sampled_from(NODE_PROPS + ("k",)))
    def create_index(self, t, p):
        self.each(lambda g: g.create_index(t, p))

    @rule()
    def reload(self):
        """Save and load every form, and go on with the loaded graph."""
        for inst in self.insts:
            if inst.kind == "disk":
                d = self.path("disk_saved")
                inst.g.save(d)
                inst.g = ombrix.load(d)
            else:
                p = self.path(f"{inst.kind}.obq")
                inst.g.save(p)
                inst.g = ombrix.load(p)

    # -- ids near both ends of the 64-bit range --

    @rule(data=st.data(), mode=st.sampled_from(MODES), connect=st.booleans())
    def add_nodes_wide_ids(self, data, mode, connect):
        """Integer ids outside 0..2^32-1 load, and connections reach them."""
        ids = data.draw(st.lists(st.sampled_from(WIDE_IDS), min_size=1, max_size=3, unique=True))
        rows = [{"id": i, "i": data.draw(maybe(VALUES["i"]))} for i in ids]
        frame = node_frame("A", rows, ["i"], False)
        kw = {} if mode is None else {"conflict_handling": mode}
        self.each(lambda g: g.add_nodes(frame, "A", "id", **kw))
        self.model.add_nodes("A", rows, mode, False)
        pairs = [(s, t) for s in ids for t in ids if s != t and ("S", ("A", "id", canon(s)), ("A", "id", canon(t)))
                 not in self.model.edges]
        if connect and pairs and "S" in self.model.known_ctypes:
            s, t = data.draw(st.sampled_from(pairs))
            edge = edge_frame("A", "A", [(s, t, {})], [])
            self.each(lambda g: g.add_connections(edge, "S", "A", "s", "A", "t"))
            self.model.add_connections("S", "A", "A", [(s, t, {})], None)

    # -- node() after a load changed the title of a node made by CREATE --

    # Ids without digits: a text id such as "b2" also finds node 2, the
    # id CREATE gives a node made without one.
    @rule(i=st.sampled_from(["bx", "by"]), mode=st.sampled_from([None, "update", "sum"]),
          title=st.sampled_from(["T one", "T two"]))
    def node_after_title_change(self, i, mode, title):
        key = ("B", "id", canon(i))
        if key not in self.model.nodes:
            made = {"id": i, "title": "old"}
            if self.each(lambda g: g.cypher("CREATE (n:B {id: $id, title: 'old'})", params={"id": i}),
                         disk_fallback=lambda g: g.add_nodes(node_frame("B", [made], [], True), "B", "id",
                                                             node_title_field="title")):
                self.model.nodes[key] = {"title": "old", "props": {}}
            else:
                return
        rows = [{"id": i, "title": title}]
        frame = node_frame("B", rows, [], True)
        kw = {} if mode is None else {"conflict_handling": mode}
        self.each(lambda g: g.add_nodes(frame, "B", "id", node_title_field="title", **kw))
        self.model.add_nodes("B", rows, mode, True)
        for inst in self.insts:
            got = inst.g.node("B", i)
            assert got is not None and canon(got["title"]) == canon(self.model.nodes[key]["title"]), inst.kind

    # -- the CSV export read back through its blueprint, exactly --

    @rule(kind=st.sampled_from(["memory", "mapped", "disk"]))
    def csv_round_trip(self, kind):
        """Every value with its kind, every key and every connection, from
        the export of each storage form."""
        d = self.path(f"{kind}_csv")
        self.inst(kind).g.export_csv(d)
        back, _ = ombrix.from_blueprint_native(os.path.join(d, "blueprint.json"))
        assert read_cypher(back) == self.model.view(), f"{kind}: CSV export read back through its blueprint"

    # -- emptying a type: its name stays in the records that a save writes --

    @rule(t=st.sampled_from(TYPES))
    def empty_a_type_by_detach_delete(self, t):
        if self.cypher_everywhere(f"MATCH (n:{t}) DETACH DELETE n", {}):
            for key in [k for k in self.model.nodes if k[0] == t]:
                self.model.delete(key)

    @rule()
    def purge_provisional(self):
        self.each(lambda g: g.purge_provisional())
        for key in [k for k, n in self.model.nodes.items() if n["props"].get("_provisional") is True]:
            self.model.delete(key)

    # -- storage-form seams --

    @rule()
    def file_round_trip_then_disk_mode(self):
        """The memory form through an .obq file, switched to disk, saved as
        a directory and loaded back."""
        p = self.path("switch.obq")
        self.inst("memory").g.save(p)
        g = ombrix.load(p)
        g.enable_disk_mode()
        self.check("memory: .obq round trip, then enable_disk_mode()", g)
        d = self.path("switched_saved")
        g.save(d)
        self.check("memory: .obq round trip, enable_disk_mode(), directory save", ombrix.load(d))

    @rule()
    def disk_vacuum(self):
        """vacuum keeps a disk graph on disk: CREATE stays refused, and a
        save writes a directory."""
        inst = self.inst("disk")
        inst.g.vacuum()
        with pytest.raises(ombrix.CypherExecutionError, match=REFUSED_ON_DISK):
            inst.g.cypher("CREATE (n:A {k: 'never'})")
        d = self.path("vacuumed")
        inst.g.save(d)
        assert os.path.isdir(d), "disk: vacuum then save"

    @rule(kind=st.sampled_from(["memory", "disk"]))
    def reopen_in_new_process(self, kind):
        inst = self.inst(kind)
        path = self.path("reopen" if kind == "disk" else "reopen.obq")
        inst.g.save(path)
        nodes_edges, frames = read_in_new_process(path)
        want = self.model.view()
        assert nodes_edges == want, f"{kind}: saved and reopened in a new process (Cypher)"
        assert frames == loose(want[0]), f"{kind}: saved and reopened in a new process (to_df)"

    # -- transactions --

    @rule(data=st.data(), commit=st.booleans())
    def transaction(self, data, commit):
        """One to three writes in a transaction on every form, committed or
        rolled back. The writes are a SET, a DETACH DELETE and a CREATE."""
        model = self.model.copy()
        txs = {inst.kind: inst.g.begin() for inst in self.insts}
        for _ in range(data.draw(st.integers(1, 3))):
            what = data.draw(st.sampled_from(["set", "delete", "create"]))
            if what == "create":
                t, k = data.draw(st.sampled_from(TYPES)), data.draw(st.sampled_from(CREATED))
                key = (t, "k", ("s", k))
                if key in model.nodes:
                    continue
                q, params = f"CREATE (n:{t} {{k: $k, name: $k}})", {"k": k}
                try:
                    txs["disk"].cypher(q, params=params)
                except ombrix.CypherExecutionError as e:
                    assert REFUSED_ON_DISK in str(e)
                    continue
                for kind in ("memory", "mapped"):
                    txs[kind].cypher(q, params=params)
                model.nodes[key] = {"title": k, "props": {"k": k, "name": k}}
                continue
            if not model.nodes:
                continue
            key = data.draw(st.sampled_from(sorted(model.nodes, key=repr)))
            pat, pv = ref(key)
            if what == "set":
                p = data.draw(st.sampled_from(NODE_PROPS))
                v = data.draw(VALUES[p])
                e, ev = cy(p, v)
                for tx in txs.values():
                    tx.cypher(f"MATCH (n:{pat % 'r'}) SET n.{p} = {e}", params={"r": pv, "v": ev})
                model.nodes[key]["props"][p] = v
            else:
                for tx in txs.values():
                    tx.cypher(f"MATCH (n:{pat % 'r'}) DETACH DELETE n", params={"r": pv})
                model.delete(key)
        want = model.view()
        for kind, tx in txs.items():
            assert read_cypher(tx) == want, f"{kind}: inside the transaction"
        for inst in self.insts:
            if commit:
                txs[inst.kind].commit()
            else:
                txs[inst.kind].rollback()
        if commit:
            self.model = model

    # -- checks --

    @invariant()
    def live_content(self):
        if not hasattr(self, "insts"):
            return
        want = self.model.view()
        for inst in self.insts:
            assert read_cypher(inst.g) == want, f"{inst.kind}: live, read through Cypher"

    def check(self, label, g, want=None):
        want = want or self.model.view()
        assert read_cypher(g) == want, f"{label}: read through Cypher"
        assert read_frames(g, TYPES) == loose(want[0]), f"{label}: read through to_df"

    def final_checks(self):
        want = self.model.view()
        for inst in self.insts:
            self.check(f"{inst.kind}: live", inst.g, want)
            if inst.kind == "disk":
                d = self.path("disk_final")
                inst.g.save(d)
                nodes_edges, frames = read_in_new_process(d)
                assert nodes_edges == want, "disk: directory save reopened in a new process (Cypher)"
                assert frames == loose(want[0]), "disk: directory save reopened in a new process (to_df)"
            else:
                p = self.path(f"{inst.kind}_final.obq")
                inst.g.save(p)
                self.check(f"{inst.kind}: .obq save and load", ombrix.load(p), want)
        memory = self.insts[0].g
        disk = memory.copy()
        disk.enable_disk_mode()
        self.check("memory: enable_disk_mode()", disk, want)
        for inst in self.insts:
            for t in TYPES:
                if not any(k[0] == t for k in self.model.nodes):
                    continue
                sub = self.subset_view(t)
                self.check(f"{inst.kind}: to_subgraph of {t}", inst.g.select(t).to_subgraph(), sub)
                p = self.path(f"{inst.kind}_{t}_subset.obq")
                inst.g.select(t).save_subset(p)
                self.check(f"{inst.kind}: save_subset of {t}", ombrix.load(p), sub)
        self.check_csv(memory)

    def subset_view(self, t):
        m = self.model.copy()
        for k in [k for k in m.nodes if k[0] != t]:
            m.delete(k)
        return m.view()

    def check_csv(self, g):
        """The CSV export read back through its blueprint: the same nodes and
        connections, with the value kinds a CSV file keeps."""
        model = self.model
        d = self.path("csv")
        g.export_csv(d)
        back, _ = ombrix.from_blueprint_native(os.path.join(d, "blueprint.json"))
        got_nodes, got_edges = read_cypher(back)
        want_nodes, want_edges = model.view()
        assert csv_view(got_nodes, got_edges) == csv_view(want_nodes, want_edges), "CSV export and blueprint"


def csv_text(c):
    """What a CSV cell keeps of a value: its text; an empty text is no value."""
    if c is None:
        return None
    kind, v = c
    if kind == "f" and v == int(v) and abs(v) < 1e16:
        v = int(v)
    text = str(v).lower() if kind == "b" else str(v)
    return text or None


def csv_view(nodes, edges):
    def key(k):
        return (k[0], k[1], csv_text(k[2]))
    n = sorted(((key(k), csv_text(title), tuple((p, csv_text(c)) for p, c in props if csv_text(c) is not None))
                for k, title, props in nodes), key=repr)
    e = sorted(((c, key(s), key(t), tuple((p, csv_text(v)) for p, v in props if csv_text(v) is not None))
                for c, s, t, props in edges), key=repr)
    return n, e


def _settings():
    examples = os.environ.get("OMBRIX_MODEL_EXAMPLES")
    steps = int(os.environ.get("OMBRIX_MODEL_STEPS", "25"))
    common = dict(deadline=None, stateful_step_count=steps,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                         HealthCheck.filter_too_much])
    if examples:
        return settings(max_examples=int(examples), **common)
    return settings(max_examples=12, derandomize=True, database=None, **common)


StorageModel.TestCase.settings = _settings()
test_storage_model = StorageModel.TestCase


@pytest.mark.skipif(not os.environ.get("OMBRIX_MODEL_MINUTES"), reason="a long run: set OMBRIX_MODEL_MINUTES")
def test_storage_model_for_minutes():
    """The long run by the clock: batches of fresh random sequences until
    OMBRIX_MODEL_MINUTES have passed (a machine's speed varies too much for
    an example count to say how long a run takes)."""
    class Counted(StorageModel):
        sequences = 0

        def __init__(self):
            super().__init__()
            Counted.sequences += 1

    start = time.monotonic()
    end = start + 60 * float(os.environ["OMBRIX_MODEL_MINUTES"])
    batch = settings(_settings(), max_examples=5, derandomize=False, database=None)
    while time.monotonic() < end:
        run_state_machine_as_test(Counted, settings=batch)
    print(f"storage machine: {Counted.sequences} sequences in {(time.monotonic() - start) / 60:.1f} minutes")


# -- faults the machine found, each as a small fixed case ----------------------

def test_a_fluent_update_of_a_disk_graph_after_an_update_load_lands_in_the_returned_graph(tmp_path):
    g = ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(pd.DataFrame({"id": [7], "i": [0]}), "A", "id")
    g.add_nodes(pd.DataFrame({"id": [7], "i": [1]}), "A", "id")  # updates node 7
    out = g.select("A").update({"i": 5})["graph"]
    assert out.cypher("MATCH (n:A) RETURN n.i AS i").to_list() == [{"i": 5}]
    assert g.cypher("MATCH (n:A) RETURN n.i AS i").to_list() == [{"i": 1}]  # the receiver's siblings keep theirs
