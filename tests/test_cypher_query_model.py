"""Cypher read queries as people write them, against a plain-Python
evaluator of the same queries: hypothesis draws a small property graph
(self-loops and parallel connections included) and a query from a grammar
of common shapes (MATCH chains with directions, type alternatives and
hop ranges over cycles and parallel connections, WHERE with three-valued
logic, WITH with aggregates and a second MATCH, OPTIONAL MATCH, chains of
them from a variable the first may leave null, grouping by a node after
OPTIONAL MATCH, DISTINCT, ORDER BY with SKIP/LIMIT), and per graph one
query of values over a node or a hop (integer arithmetic near the 64-bit
limits, texts beyond ASCII, lists, keys). Every query runs with the
optimiser on and off, on a memory graph, on a disk
graph, and on both after a save and load.

The evaluator's rules, as the dialect defines them:
- within one MATCH pattern a relationship is bound at most once; nodes may
  repeat. An undirected hop over a self-loop matches it once per direction;
- a hop range stands for every trail (path of distinct relationships,
  none bound elsewhere in the pattern) whose length lies in its range: one
  row per trail, the start node an end when a trail returns to it, the
  start itself at zero hops when the range begins at 0;
- an OPTIONAL MATCH without a match binds its variables to null, and a
  pattern from a null variable matches nothing;
- a WITH or RETURN ends the scope of every variable it does not project:
  a later MATCH binds such a name afresh, a later expression reads null;
- comparisons with null are unknown, WHERE keeps only true rows; IN with
  a null item and no match is unknown; aggregates skip nulls, count(*) of
  no rows without grouping keys is one row of 0;
- ORDER BY puts nulls last ascending and first descending;
- integers never wrap: an exact result outside the 64-bit range fails the
  query ("integer overflow in +"); texts count and cut by characters, a
  text is never read as a list, `+` joins lists (see "values of RETURN").

The CI budget is fixed and derandomized. OMBRIX_MODEL_EXAMPLES runs that
many fresh random graphs (OMBRIX_MODEL_HOP_RANGES: see HOP_RANGES); OMBRIX_MODEL_MINUTES runs fresh graphs until that
many minutes have passed (test_query_model_for_minutes; add -rP to see the
count).

Long runs, 18 Dec 2026 (a shared machine, two workers, nice -n 10):
OMBRIX_MODEL_MINUTES=8 devtest.sh tests/test_cypher_query_model.py -s
-k for_minutes: 3080 graphs of 6 queries in 8.0 minutes with the default
hop ranges and 3220 with OMBRIX_MODEL_HOP_RANGES=0, no failure. Earlier
runs (about 40 minutes a worker) found the faults of FOUND and the lost
trails of EVERY_TRAIL below.

19 Dec 2026, after hop ranges took every trail (one worker, nice -n 10,
a loaded machine): OMBRIX_MODEL_MINUTES=10 OMBRIX_MODEL_HOP_RANGES=all
found zero-hops-over-unknown-type within 10 minutes; after its mend 1060
graphs of 6 queries in 10.1 minutes, no failure.

19 Dec 2026, the integer, text and list pieces and the hop-range, scoping
and optional-chain pieces together (one worker, nice -n 10, load average
about 25): OMBRIX_MODEL_MINUTES=20 OMBRIX_MODEL_HOP_RANGES=all -k
for_minutes: 1100 graphs of 6 + 1 queries in 20.2 minutes, no failure.

28 Dec 2026 (one worker each, nice -n 10, beside other builds, load average
10 to 55 on 15 cores): OMBRIX_MODEL_MINUTES=20 -k for_minutes -rP -s with
OMBRIX_MODEL_HOP_RANGES=all: 2560 graphs of 6 + 1 queries in 20.0 minutes;
the default hop ranges: 3320 in 20.1 minutes; OMBRIX_MODEL_HOP_RANGES=0:
6000 in 20.2 minutes; no failure.
"""

import functools
import os
import tempfile
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import ombrix

NODE_TYPES = ("A", "B", "C")
CONN_TYPES = ("R", "S")
TEXTS = ("", "a", "ab", "b", "ba")
QUERIES_PER_GRAPH = 6
# Hop ranges: "short" (the default) writes them as the only relationship of
# a pattern, up to 2 hops; "all" anywhere in a chain, up to 3 hops; "0" none.
# Either way a range may start at 0, 1 or 2 and its ends need not differ.
HOP_RANGES = os.environ.get("OMBRIX_MODEL_HOP_RANGES", "short")


# -- the graph ----------------------------------------------------------------

class Graph:
    """nodes: list of (type, {k, x, s}); edges: list of (src, tgt, type, w)."""

    def __init__(self, nodes, edges):
        self.nodes, self.edges = nodes, edges
        self.out = [[] for _ in nodes]
        self.inc = [[] for _ in nodes]
        for j, (s, t, _, _) in enumerate(edges):
            self.out[s].append(j)
            self.inc[t].append(j)

    def __repr__(self):
        return f"Graph(nodes={self.nodes!r}, edges={self.edges!r})"

    def steps(self, u, direction, types):
        """(edge, peer, how) for every connection a hop from u may take; an
        undirected hop takes a self-loop once per direction."""
        if direction in ("out", "both"):
            for j in self.out[u]:
                if types is None or self.edges[j][2] in types:
                    yield j, self.edges[j][1], "o"
        if direction in ("in", "both"):
            for j in self.inc[u]:
                if types is None or self.edges[j][2] in types:
                    yield j, self.edges[j][0], "i"


@st.composite
def graphs(draw):
    types = draw(st.lists(st.sampled_from(NODE_TYPES), min_size=2, max_size=3, unique=True))
    n = draw(st.integers(5, 25))
    nodes = []
    for k in range(n):
        nodes.append((draw(st.sampled_from(types)),
                      {"k": k, "x": draw(st.one_of(st.none(), st.integers(-2, 3))),
                       "s": draw(st.one_of(st.none(), st.sampled_from(TEXTS)))}))
    # A property that no node of a type holds is unknown to the type, and
    # a pattern naming it is refused: give each type one value of each.
    for t in types:
        of_t = [p for nt, p in nodes if nt == t]
        if of_t and all(p["x"] is None for p in of_t):
            of_t[0]["x"] = 0
        if of_t and all(p["s"] is None for p in of_t):
            of_t[0]["s"] = "a"
    node = st.integers(0, n - 1)
    edge = st.tuples(node, node, st.sampled_from(CONN_TYPES), st.one_of(st.none(), st.integers(-1, 2)))
    edges = draw(st.lists(edge, max_size=2 * n))
    # Self-loops and parallel connections are rare in a random draw.
    for _ in range(draw(st.integers(0, 3))):
        u = draw(node)
        edges.append((u, u, draw(st.sampled_from(CONN_TYPES)), draw(st.one_of(st.none(), st.integers(-1, 2)))))
    if edges:
        for e in draw(st.lists(st.sampled_from(edges), max_size=3)):
            edges.append((e[0], e[1], e[2], draw(st.one_of(st.none(), st.integers(-1, 2)))))
    return Graph(nodes, edges)


def build(graph):
    """A memory graph holding `graph`, made through Cypher so that integer
    properties stay integers and parallel connections stay apart."""
    g = ombrix.KnowledgeGraph()
    for t in NODE_TYPES:
        rows = [props for nt, props in graph.nodes if nt == t]
        if rows:
            g.cypher(f"UNWIND $rows AS r CREATE (n:{t} {{k: r.k, x: r.x, s: r.s}})", params={"rows": rows})
    for c in CONN_TYPES:
        rows = [{"a": s, "b": t, "w": w} for s, t, ct, w in graph.edges if ct == c]
        if rows:
            g.cypher(f"UNWIND $rows AS r MATCH (a), (b) WHERE a.k = r.a AND b.k = r.b "
                     f"CREATE (a)-[:{c} {{w: r.w}}]->(b)", params={"rows": rows})
    return g


def content(g):
    nodes = sorted((r["t"], r["k"], r["x"], r["s"]) for r in
                   g.cypher("MATCH (n) RETURN n.type AS t, n.k AS k, n.x AS x, n.s AS s").to_list())
    edges = sorted(((r["a"], r["b"], r["c"], r["w"]) for r in g.cypher(
        "MATCH (a)-[r]->(b) RETURN a.k AS a, b.k AS b, type(r) AS c, r.w AS w").to_list()), key=repr)
    return nodes, edges


def forms(graph, tmp):
    """(name, graph object) for every storage form under test."""
    mem = build(graph)
    want = (sorted((t, p["k"], p["x"], p["s"]) for t, p in graph.nodes), sorted(graph.edges, key=repr))
    assert content(mem) == want, "the graph was not built as drawn"
    disk = mem.copy()
    disk.enable_disk_mode()
    out = [("memory", mem), ("disk", disk)]
    p = os.path.join(tmp, "g.obq")
    mem.save(p)
    out.append(("memory, saved and loaded", ombrix.load(p)))
    d = os.path.join(tmp, "disk_dir")
    disk.save(d)
    out.append(("disk, saved and loaded", ombrix.load(d)))
    for name, g in out[1:]:
        assert content(g) == want, f"{name}: content differs"
    return out


# -- the query grammar ----------------------------------------------------------
#
# Expressions: ("prop", var, name) | ("var", name) | ("lit", value)
#              | ("agg", fn, distinct, expr or "*")
# Predicates: ("cmp", op, e1, e2) | ("and"|"or", p, q) | ("not", p)
#             | ("isnull"|"notnull", e) | ("in", e, values) | ("starts", e, text)
# Pattern: (nodes, rels); node (var, type, props); rel (var, types, direction, hops)
# Clauses: ("match", optional, [patterns], where) | ("with", items, where, distinct)
#          | ("return", distinct, items, order, skip, limit); items: [(expr, alias)]

OPS = ("=", "<>", "<", "<=", ">", ">=")


def lit(v):
    if v is None:
        return "null"
    if isinstance(v, str):
        return f"'{v}'"
    return str(v)


def r_expr(e):
    kind = e[0]
    if kind in CALC_KINDS:
        return r_calc(e)
    if kind == "prop":
        return f"{e[1]}.{e[2]}"
    if kind == "var":
        return e[1]
    if kind == "lit":
        return lit(e[1])
    _, fn, distinct, arg = e
    return f"{fn}({'DISTINCT ' if distinct else ''}{'*' if arg == '*' else r_expr(arg)})"


def r_pred(p):
    kind = p[0]
    if kind == "label_group":
        return r_label_group(p)
    if kind == "cmp":
        return f"{r_expr(p[2])} {p[1]} {r_expr(p[3])}"
    if kind in ("and", "or"):
        return f"({r_pred(p[1])} {kind.upper()} {r_pred(p[2])})"
    if kind == "not":
        return f"NOT ({r_pred(p[1])})"
    if kind == "isnull":
        return f"{r_expr(p[1])} IS NULL"
    if kind == "notnull":
        return f"{r_expr(p[1])} IS NOT NULL"
    if kind == "in":
        return f"{r_expr(p[1])} IN [{', '.join(lit(v) for v in p[2])}]"
    return f"{r_expr(p[1])} STARTS WITH {lit(p[2])}"


def r_node(n):
    var, t, props = n
    s = var or ""
    if t:
        s += f":{t}"
    if props:
        s += " {" + ", ".join(f"{k}: {lit(v)}" for k, v in props.items()) + "}"
    return f"({s})"


def r_rel(r):
    var, types, direction, hops = r
    inner = var or ""
    if types:
        inner += ":" + "|".join(types)
    if hops:
        inner += f"*{hops[0]}..{hops[1]}"
    body = f"-[{inner}]-"
    return {"out": body + ">", "in": "<" + body, "both": body}[direction]


def r_pattern(pat):
    nodes, rels = pat
    s = r_node(nodes[0])
    for r, n in zip(rels, nodes[1:]):
        s += r_rel(r) + r_node(n)
    return s


def render(query):
    parts = []
    for c in query:
        if c[0] == "match":
            s = ("OPTIONAL MATCH " if c[1] else "MATCH ") + ", ".join(r_pattern(p) for p in c[2])
            if c[3] is not None:
                s += " WHERE " + r_pred(c[3])
        elif c[0] == "with":
            s = "WITH " + ("DISTINCT " if c[3] else "") + ", ".join(r_expr(e) if e == ("var", a) else f"{r_expr(e)} AS {a}" for e, a in c[1])
            if c[2] is not None:
                s += " WHERE " + r_pred(c[2])
        else:
            _, distinct, items, order, skip, limit = c
            s = "RETURN " + ("DISTINCT " if distinct else "") + ", ".join(f"{r_expr(e)} AS {a}" for e, a in items)
            if order:
                s += " ORDER BY " + ", ".join(a + ("" if asc else " DESC") for a, asc in order)
            if skip is not None:
                s += f" SKIP {skip}"
            if limit is not None:
                s += f" LIMIT {limit}"
        parts.append(s)
    return " ".join(parts)


class Names:
    """Fresh variable names of one query."""

    def __init__(self):
        self.n = 0
        self.r = 0

    def node(self):
        self.n += 1
        return f"n{self.n}"

    def rel(self):
        self.r += 1
        return f"r{self.r}"


@st.composite
def patterns(draw, names, scope, types, allow_cycle=True):
    """One path pattern of 1-3 hops. Its first node may be a bound node of
    `scope`; its nodes' names are added to `scope` (vars -> 'node'/'rel')."""
    hops = draw(st.integers(1, 3))
    only_range = HOP_RANGES == "short" and hops == 1 and draw(st.integers(0, 2)) == 0
    bound = [v for v, k in scope.items() if k == "node"]
    nodes, rels, ranged_ends = [], [], []
    for i in range(hops + 1):
        if i == 0 and bound and draw(st.booleans()):
            var = draw(st.sampled_from(bound))
        elif i > 0 and allow_cycle and draw(st.integers(0, 9)) == 0:
            var = nodes[0][0] or names.node()  # a cycle back to the start
            if nodes[0][0] is None:
                nodes[0] = (var,) + nodes[0][1:]
        else:
            var = names.node() if draw(st.integers(0, 4)) else None
        t = draw(st.sampled_from(types)) if draw(st.integers(0, 2)) == 0 else None
        props = {}
        if draw(st.integers(0, 5)) == 0:
            props["x"] = draw(st.integers(-2, 3))
        nodes.append((var, t, props))
        if i == hops:
            break
        direction = draw(st.sampled_from(("out", "in", "both")))
        rtypes = draw(st.sampled_from((None, ("R",), ("S",), ("R", "S"))))
        ranged = only_range or (HOP_RANGES == "all" and draw(st.integers(0, 3)) == 0)
        if ranged:
            rels.append((None, rtypes, direction, draw(hop_bounds(2 if only_range else 3))))
            if draw(kept_apart()):
                ranged_ends.append(i)
        else:
            rels.append((names.rel() if draw(st.booleans()) else None, rtypes, direction, None))
    # The two ends of a hop range are named and kept apart.
    keep_apart = []
    for i in ranged_ends:
        for j in (i, i + 1):
            if nodes[j][0] is None:
                nodes[j] = (names.node(),) + nodes[j][1:]
        if nodes[i][0] != nodes[i + 1][0]:
            keep_apart.append(("cmp", "<>", ("var", nodes[i][0]), ("var", nodes[i + 1][0])))
        else:
            keep_apart.append(("lit_false",))
    for var, *_ in nodes:
        if var:
            scope[var] = "node"
    for var, *_ in rels:
        if var:
            scope[var] = "rel"
    return (nodes, rels), keep_apart


@st.composite
def hop_bounds(draw, most):
    """The bounds of a hop range: from 0, 1 or 2 up to `most` hops, the
    lower bound at most the upper one (the path form enumerates every trail,
    over cycles and parallel connections alike)."""
    hi = draw(st.integers(1, most))
    return draw(st.integers(0, min(2, hi))), hi


def kept_apart():
    """Whether the two ends of a hop range are kept apart (`WHERE b <> a`):
    mostly not, so that trails that return to the start are counted."""
    return st.integers(0, 3).map(lambda k: k == 0)


def value_exprs(scope):
    out = []
    for v, k in sorted(scope.items()):
        if k == "node":
            out += [("prop", v, "k"), ("prop", v, "x"), ("prop", v, "s")]
        elif k == "rel":
            out.append(("prop", v, "w"))
        elif k == "value":
            out.append(("var", v))
    return out


@st.composite
def predicates(draw, scope, depth=0):
    exprs = [e for e in value_exprs(scope)]
    int_exprs = [e for e in exprs if e[0] == "var" or e[2] in ("k", "x", "w")]
    text_exprs = [e for e in exprs if e[0] == "prop" and e[2] == "s"]
    nodes = [v for v, k in scope.items() if k == "node"]
    if nodes and depth < 2 and draw(st.integers(0, 9)) == 0:
        return draw(label_groups(scope, depth))
    choice = draw(st.integers(0, 9 if depth < 2 else 6))
    if choice <= 2 and int_exprs:
        e = draw(st.sampled_from(int_exprs))
        other = (("lit", draw(st.integers(-2, 4))) if draw(st.booleans()) else draw(st.sampled_from(int_exprs)))
        return ("cmp", draw(st.sampled_from(OPS)), e, other)
    if choice == 3 and text_exprs:
        e = draw(st.sampled_from(text_exprs))
        if draw(st.booleans()):
            return ("starts", e, draw(st.sampled_from(TEXTS)))
        return ("cmp", draw(st.sampled_from(OPS)), e, ("lit", draw(st.sampled_from(TEXTS))))
    if choice == 4 and exprs:
        return (draw(st.sampled_from(("isnull", "notnull"))), draw(st.sampled_from(exprs)))
    if choice == 5 and int_exprs:
        values = draw(st.lists(st.one_of(st.none(), st.integers(-2, 3)), max_size=3))
        return ("in", draw(st.sampled_from(int_exprs)), values)
    if choice == 6 and len(nodes) >= 2:
        a, b = draw(st.lists(st.sampled_from(nodes), min_size=2, max_size=2, unique=True))
        return ("cmp", draw(st.sampled_from(("=", "<>"))), ("var", a), ("var", b))
    if choice >= 7:
        a = draw(predicates(scope, depth + 1))
        if choice == 9 or a is None:
            return a and ("not", a)
        b = draw(predicates(scope, depth + 1))
        return b and (("and", "or")[choice - 7], a, b)
    if int_exprs:
        return ("cmp", draw(st.sampled_from(OPS)), draw(st.sampled_from(int_exprs)), ("lit", draw(st.integers(-2, 4))))
    return None


def conj(preds):
    preds = [p for p in preds if p is not None]
    if not preds:
        return None
    out = preds[0]
    for p in preds[1:]:
        out = ("and", out, p)
    return out


@st.composite
def match_clause(draw, names, scope, types, optional=False):
    pattern, apart = draw(patterns(names, scope, types))
    pats = [pattern]
    if draw(st.integers(0, 3)) == 0:
        # A second pattern in the same MATCH, joined to the first by a name
        # or not at all (a product); its relationships are not kept apart
        # from the first one's.
        second, more = draw(patterns(names, scope, types))
        pats.append(second)
        apart += more
    where = draw(predicates(scope)) if draw(st.booleans()) else None
    if any(p == ("lit_false",) for p in apart):
        # A hop range from a node back to itself, kept apart from itself:
        # no row. Write it as a comparison that never holds.
        apart = [p for p in apart if p != ("lit_false",)] + [("cmp", "=", ("lit", 1), ("lit", 2))]
    return ("match", optional, pats, conj([where] + apart))


@st.composite
def aggregate(draw, scope):
    exprs = value_exprs(scope)
    nodes = [v for v, k in scope.items() if k == "node"]
    ints = [e for e in exprs if e[0] == "var" or e[2] in ("k", "x", "w")]
    fn = draw(st.sampled_from(("count*", "count", "countd", "sum", "collect", "min", "max")))
    if fn == "count*" or not exprs:
        return ("agg", "count", False, "*")
    if fn == "countd":
        arg = ("var", draw(st.sampled_from(nodes))) if nodes and draw(st.booleans()) else draw(st.sampled_from(exprs))
        return ("agg", "count", True, arg)
    if fn == "sum":
        return ("agg", "sum", False, draw(st.sampled_from(ints))) if ints else ("agg", "count", False, "*")
    return ("agg", fn, False, draw(st.sampled_from(exprs)))


@st.composite
def projection(draw, scope, aliases, allow_agg=True, dropped=()):
    """Items of a RETURN: values of scope, maybe aggregates, maybe a
    property of a variable that an earlier WITH dropped."""
    exprs = value_exprs(scope)
    keys = draw(st.lists(st.sampled_from(exprs), max_size=3, unique=True)) if exprs else []
    if dropped and draw(st.integers(0, 3)) == 0:
        keys.append(("prop", draw(st.sampled_from(sorted(dropped))), "x"))
    if draw(st.integers(0, 2)) == 0:
        keys += draw(st.lists(calc_exprs(scope), min_size=1, max_size=2))
    aggs = draw(st.lists(aggregate(scope), max_size=2)) if allow_agg and draw(st.booleans()) else []
    items = keys + aggs
    if not items:
        items = [("agg", "count", False, "*")]
    return [(e, next(aliases)) for e in items]


def alias_source(prefix):
    i = 0
    while True:
        yield f"{prefix}{i}"
        i += 1


@st.composite
def queries(draw, types):
    names = Names()
    scope = {}
    clauses = [draw(match_clause(names, scope, types))]
    dropped = set()
    nodes = sorted(v for v, k in scope.items() if k == "node")
    shape = draw(st.sampled_from(("plain", "with", "optional", "optional_group", "optional_chain")
                                 if nodes else ("plain", "optional")))
    if shape == "with":
        kept = draw(st.lists(st.sampled_from(nodes), min_size=1, unique=True)) if nodes else []
        items = [(("var", v), v) for v in kept]
        aliases = alias_source("a")
        if draw(st.integers(0, 2)) == 0:
            items.append((draw(st.sampled_from(value_exprs(scope))), "p0"))
        if draw(st.booleans()):
            items += [(a, next(aliases)) for a in draw(st.lists(aggregate(scope), min_size=1, max_size=2))]
        dropped = {v for v in scope if v not in kept}
        new_scope = {v: "node" for v in kept}
        new_scope.update({a: "value" for e, a in items if e[0] != "var"})
        # collect() gives a list: keep it out of later comparisons.
        lists = {a for e, a in items if e[0] == "agg" and e[1] == "collect"}
        cmp_scope = {v: k for v, k in new_scope.items() if v not in lists}
        where = draw(predicates(cmp_scope)) if draw(st.booleans()) else None
        clauses.append(("with", items, where, not lists and draw(st.integers(0, 3)) == 0))
        scope = cmp_scope
        if draw(st.booleans()):
            # A second MATCH: may start at a kept node or re-bind a dropped name.
            before = set(scope)
            m = draw(match_clause(names, scope, types))
            if dropped and draw(st.integers(0, 2)) == 0:
                old = draw(st.sampled_from(sorted(v for v in dropped if v.startswith("n")) or ["n_unused"]))
                m = rename_node(m, next(v for v in scope if v not in before and scope[v] == "node")
                                if any(v not in before and scope[v] == "node" for v in scope) else None, old, scope)
            dropped -= set(scope)
            clauses.append(m)
    elif shape == "optional":
        clauses.append(draw(match_clause(names, scope, types, optional=True)))
    elif shape == "optional_group":
        more, scope = draw(optional_grouping(names, scope, types))
        clauses += more
    elif shape == "optional_chain":
        clauses += draw(optional_chain(names, scope, types))
    items = draw(projection(scope, alias_source("c"), dropped=dropped))
    has_agg = any(e[0] == "agg" for e, _ in items)
    has_list = any(e[0] == "agg" and e[1] == "collect" for e, _ in items)
    distinct = not has_list and draw(st.integers(0, 3)) == 0
    order, skip, limit = [], None, None
    if not has_list and draw(st.booleans()):
        cols = [a for _, a in items]
        order = [(a, draw(st.booleans())) for a in draw(st.permutations(cols))]
        if draw(st.booleans()):
            skip = draw(st.integers(0, 3))
        if draw(st.booleans()):
            limit = draw(st.integers(0, 5))
    del has_agg
    clauses.append(("return", distinct, items, order, skip, limit))
    return clauses


@st.composite
def optional_grouping(draw, names, scope, types):
    """OPTIONAL MATCH, then a WITH grouping by one node variable (of the
    optional pattern or from before it) beside counts: a null group for the
    rows without a match, one group per node reached. Returns the clauses
    and the scope after the WITH."""
    om = draw(match_clause(names, scope, types, optional=True))
    nodes = sorted(v for v, k in scope.items() if k == "node")
    fresh = [v for v in pattern_vars(om[2]) if scope.get(v) == "node"]
    key = draw(st.sampled_from(fresh)) if fresh and draw(st.integers(0, 3)) else draw(st.sampled_from(nodes))
    aliases = alias_source("g")
    items = [(("var", key), key)]
    items += [(a, next(aliases)) for a in draw(st.lists(
        st.sampled_from([("agg", "count", False, "*")] +
                        [("agg", "count", False, ("var", v)) for v in nodes] +
                        [("agg", "count", True, ("var", v)) for v in nodes]), min_size=1, max_size=2))]
    after = {key: "node"}
    after.update({a: "value" for e, a in items[1:]})
    return [om, ("with", items, None, False)], after


@st.composite
def optional_chain(draw, names, scope, types):
    """Two OPTIONAL MATCH clauses, the second starting from a node variable
    the first binds (null on the rows it did not match)."""
    before = set(scope)
    first = draw(match_clause(names, scope, types, optional=True))
    fresh = [v for v in pattern_vars(first[2]) if scope.get(v) == "node" and v not in before]
    between = set(scope)
    second = draw(match_clause(names, scope, types, optional=True))
    if fresh:
        start = draw(st.sampled_from(sorted(fresh)))
        orig = second[2][0][0][0][0]
        if orig is not None and orig != start and orig not in between:
            # a name the second pattern made: every use of it becomes the start
            second = rename_node(second, orig, start, scope)
        elif orig != start:
            (nodes, rels), *rest = second[2]
            second = second[:2] + ([([(start,) + nodes[0][1:]] + nodes[1:], rels)] + rest,) + second[3:]
    return [first, second]


def rename_node(match, new, old, scope):
    """The match clause with node variable `new` renamed to `old`."""
    if new is None or old == "n_unused":
        return match

    def ren_e(e):
        if e[0] in ("prop", "var") and e[1] == new:
            return (e[0], old) + e[2:]
        if e[0] == "agg" and e[3] != "*":
            return e[:3] + (ren_e(e[3]),)
        return e

    def ren_p(p):
        if p is None:
            return None
        k = p[0]
        if k == "cmp":
            return (k, p[1], ren_e(p[2]), ren_e(p[3]))
        if k in ("and", "or"):
            return (k, ren_p(p[1]), ren_p(p[2]))
        if k == "not":
            return (k, ren_p(p[1]))
        return (k, ren_e(p[1])) + p[2:]

    pats = [([(old if v == new else v, t, pr) for v, t, pr in nodes], rels) for nodes, rels in match[2]]
    del scope[new]
    scope[old] = "node"
    return (match[0], match[1], pats, ren_p(match[3]))


# -- the evaluator ------------------------------------------------------------------

NODE, REL = "N", "E"


def prop(graph, v, name):
    if v is None:
        return None
    if v[0] == NODE:
        return graph.nodes[v[1]][1].get(name)
    return graph.edges[v[1]][3] if name == "w" else None


def ev(graph, e, row):
    kind = e[0]
    if kind in CALC_KINDS:
        return ev_calc(graph, e, row)
    if kind == "prop":
        return prop(graph, row.get(e[1]), e[2])
    if kind == "var":
        return row.get(e[1])
    if kind == "lit":
        return e[1]
    raise AssertionError(e)


def kind(v):
    return "n" if isinstance(v, (int, float)) else type(v).__name__


def same(a, b):
    return a is not None and b is not None and kind(a) == kind(b) and a == b


def compare(a, b):
    """-1/0/1, or None when the two have no order."""
    if isinstance(a, tuple) or isinstance(b, tuple) or kind(a) != kind(b):
        return None
    return (a > b) - (a < b)


def ev_pred(graph, p, row):
    kind = p[0]
    if kind == "label_group":
        return ev_label_group(graph, p, row)
    if kind == "cmp":
        a, b = ev(graph, p[2], row), ev(graph, p[3], row)
        if a is None or b is None:
            return None
        if p[1] == "=":
            return same(a, b)
        if p[1] == "<>":
            return not same(a, b)
        c = compare(a, b)
        if c is None:
            return False
        return {"<": c < 0, "<=": c <= 0, ">": c > 0, ">=": c >= 0}[p[1]]
    if kind in ("and", "or"):
        # The deciding value (false for AND, true for OR) wins over unknown.
        decide = kind == "or"
        a = ev_pred(graph, p[1], row)
        if a is decide:
            return decide
        b = ev_pred(graph, p[2], row)
        if b is decide:
            return decide
        return None if a is None or b is None else not decide
    if kind == "not":
        a = ev_pred(graph, p[1], row)
        return None if a is None else not a
    if kind == "isnull":
        return ev(graph, p[1], row) is None
    if kind == "notnull":
        return ev(graph, p[1], row) is not None
    if kind == "in":
        v = ev(graph, p[1], row)
        if v is None:
            return None
        if any(same(v, x) for x in p[2]):
            return True
        return None if any(x is None for x in p[2]) else False
    if kind == "starts":
        v = ev(graph, p[1], row)
        if v is None:
            return None
        return isinstance(v, str) and v.startswith(p[2])
    raise AssertionError(p)


def node_ok(graph, i, node, row):
    var, t, props = node
    if t is not None and graph.nodes[i][0] != t:
        return False
    if any(not same(graph.nodes[i][1].get(k), v) for k, v in props.items()):
        return False
    if var is not None and var in row:
        return row[var] == (NODE, i)
    return True


def trails(graph, u, rel, used, h, hi):
    """(end, hops, edges, steps) of every path of distinct relationships from
    u of h..hi hops that avoids `used`; `steps` tells apart the two ways an
    undirected hop takes a self-loop."""
    _, types, direction, _ = rel

    def walk(node, path, how):
        yield node, len(path), path, how
        if len(path) == hi:
            return
        for j, peer, way in graph.steps(node, direction, types):
            if j not in used and j not in path:
                yield from walk(peer, path + (j,), how + ((j, way),))
    for end, n, path, how in walk(u, (), ()):
        if n >= h:
            yield end, n, path, how


def match_pattern(graph, pattern, row):
    """Rows extending `row` with every match of the pattern."""
    nodes, rels = pattern
    seen = set()
    out = []

    def bind(r, var, value):
        if var is None:
            return r
        if var in r:
            return r if r[var] == value else None
        r = dict(r)
        r[var] = value
        return r

    def go(i, u, r, used, key):
        if i == len(rels):
            if key not in seen:
                seen.add(key)
                out.append(r)
            return
        rel, nxt = rels[i], nodes[i + 1]
        if rel[3] is None:
            for j, peer, how in graph.steps(u, rel[2], rel[1]):
                if j in used or not node_ok(graph, peer, nxt, r):
                    continue
                r2 = bind(r, rel[0], (REL, j))
                if r2 is not None:
                    r2 = bind(r2, nxt[0], (NODE, peer))
                if r2 is not None:
                    go(i + 1, peer, r2, used | {j}, key + ((j, how, peer),))
        else:
            for end, n, path, how in trails(graph, u, rel, used, rel[3][0], rel[3][1]):
                if not node_ok(graph, end, nxt, r):
                    continue
                r2 = bind(r, nxt[0], (NODE, end))
                if r2 is not None:
                    go(i + 1, end, r2, used | set(path), key + (how, end))

    for u in range(len(graph.nodes)):
        if node_ok(graph, u, nodes[0], row):
            r = bind(row, nodes[0][0], (NODE, u))
            if r is not None:
                go(0, u, r, frozenset(), (u,))
    return out


def match_all(graph, pats, row):
    rows = [row]
    for p in pats:
        rows = [r2 for r in rows for r2 in match_pattern(graph, p, r)]
    return rows


def pattern_vars(pats):
    out = []
    for nodes, rels in pats:
        out += [n[0] for n in nodes if n[0]] + [r[0] for r in rels if r[0]]
    return out


def aggregate_value(graph, e, rows):
    _, fn, distinct, arg = e
    if arg == "*":
        return len(rows)
    vals = [ev(graph, arg, r) for r in rows]
    vals = [v for v in vals if v is not None]
    if fn == "count":
        return len(set(vals)) if distinct else len(vals)
    if fn == "sum":
        # Values that are not numbers are left out of a sum.
        return sum(v for v in vals if kind(v) == "n")
    if fn == "collect":
        return vals
    if not vals:
        return None
    return (min if fn == "min" else max)(vals)


def project(graph, items, rows):
    keys = [(e, a) for e, a in items if e[0] != "agg"]
    aggs = [(e, a) for e, a in items if e[0] == "agg"]
    if not aggs:
        return [{a: ev(graph, e, r) for e, a in items} for r in rows]
    groups = {}
    for r in rows:
        k = tuple(ev(graph, e, r) for e, _ in keys)
        groups.setdefault(k, []).append(r)
    if not keys and not groups:
        groups[()] = []
    out = []
    for k, rs in groups.items():
        row = dict(zip((a for _, a in keys), k))
        for e, a in aggs:
            row[a] = aggregate_value(graph, e, rs)
        out.append(row)
    return out


def order_key_cmp(order):
    def cmp(x, y):
        for a, asc in order:
            u, v = x[a], y[a]
            if u is None and v is None:
                continue
            if u is None or v is None:
                # ascending: nulls last; descending: nulls first
                return (1 if u is None else -1) * (1 if asc else -1)
            c = compare(u, v)
            if c:
                return c if asc else -c
        return 0
    return functools.cmp_to_key(cmp)


def distinct_rows(rows, items):
    seen, kept = set(), []
    for r in rows:
        k = tuple(canon(r[a]) for _, a in items)
        if k not in seen:
            seen.add(k)
            kept.append(r)
    return kept


def evaluate(graph, query):
    """The rows the query gives, and whether their order is defined."""
    rows = [{}]
    for c in query:
        if c[0] == "match":
            _, optional, pats, where = c
            new = []
            for r in rows:
                got = [m for m in match_all(graph, pats, r) if where is None or ev_pred(graph, where, m) is True]
                if not got and optional:
                    m = dict(r)
                    for v in pattern_vars(pats):
                        m.setdefault(v, None)
                    got = [m]
                new += got
            rows = new
        elif c[0] == "with":
            _, items, where, distinct = c
            rows = project(graph, items, rows)
            if distinct:
                rows = distinct_rows(rows, items)
            if where is not None:
                rows = [r for r in rows if ev_pred(graph, where, r) is True]
        else:
            _, distinct, items, order, skip, limit = c
            rows = project(graph, items, rows)
            if distinct:
                rows = distinct_rows(rows, items)
            if order:
                rows.sort(key=order_key_cmp(order))
            if skip:
                rows = rows[skip:]
            if limit is not None:
                rows = rows[:limit]
            return [tuple(canon(r[a]) for _, a in items) for r in rows], bool(order)
    raise AssertionError("no RETURN")


def canon(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, int) and abs(v) > 2**53:
        return ("n", v)  # a float would merge neighbouring integers
    if isinstance(v, (int, float)):
        return ("n", float(v))
    if isinstance(v, str):
        return ("s", v)
    if isinstance(v, list):
        return ("l", tuple(sorted((canon(x) for x in v), key=repr)))
    if isinstance(v, tuple) and v[0] in (NODE, REL):
        return v
    raise AssertionError(f"unexpected value {v!r}")


# -- values of RETURN: integers near the 64-bit limits, texts, lists ----------------
#
# ("arith", op, a, b) | ("neg", a) | ("abs", a) | ("case", a): integer
# arithmetic, binary minus written before CASE and before a unary minus;
# ("text", fn, a, ...) on texts with characters beyond ASCII; ("list", [..])
# | ("ladd", a, b) | ("at", list, i) | ("lsize", a) | ("keys", [names]):
# list literals, list +, reverse, split and keys. Written only in RETURN,
# where every row is evaluated (a WHERE may stop early and in any order).

CALC_KINDS = ("arith", "neg", "abs", "case", "text", "tcat", "list", "ladd", "at", "lsize", "keys", "imin")
I64_MAX, I64_MIN = 2**63 - 1, -(2**63)
BIG = (I64_MAX, I64_MAX - 1, 2**62, 3037000500, -I64_MAX, I64_MIN, 1, -1, 0, 7)
WIDE_TEXTS = ("\u00e9", "\U0001f642b", "\u00df\u00e9,a", "", ",")


class IntegerOverflow(Exception):
    pass


def r_calc(e):
    kind = e[0]
    if kind == "arith":
        return f"({r_expr(e[2])} {e[1]} {r_expr(e[3])})"
    if kind == "neg":
        inner = r_expr(e[1])
        return f"- {inner}" if inner.startswith("-") else f"-{inner}"
    if kind == "imin":
        # The smallest integer has no literal: its digits alone are too big.
        return f"({-I64_MAX} - 1)"
    if kind == "tcat":
        return f"({r_expr(e[1])} + {r_expr(e[2])})"
    if kind == "abs":
        return f"abs({r_expr(e[1])})"
    if kind == "case":
        return f"CASE WHEN true THEN {r_expr(e[1])} END"
    if kind == "text":
        args = ", ".join(r_expr(a) if isinstance(a, tuple) else str(a) for a in e[2:])
        return f"{e[1]}({args})"
    if kind == "list":
        return "[" + ", ".join(r_expr(a) for a in e[1]) + "]"
    if kind == "ladd":
        return f"({r_expr(e[1])} + {r_expr(e[2])})"
    if kind == "at":
        return f"{r_expr(e[1])}[{e[2]}]"
    if kind == "lsize":
        return f"size({r_expr(e[1])})"
    return "keys({" + ", ".join(f"{k}: {r_expr(v)}" for k, v in e[1]) + "})"


def checked(v, op):
    if not I64_MIN <= v <= I64_MAX:
        raise IntegerOverflow(op)
    return v


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def ev_calc(graph, e, row):
    kind = e[0]
    if kind == "imin":
        return I64_MIN
    if kind == "tcat":
        a, b = ev(graph, e[1], row), ev(graph, e[2], row)
        return None if a is None or b is None else a + b
    if kind == "case":
        return ev(graph, e[1], row)
    if kind in ("neg", "abs"):
        a = ev(graph, e[1], row)
        if not is_int(a):
            return None
        return checked(-a if kind == "neg" else abs(a), "unary minus" if kind == "neg" else "abs()")
    if kind == "arith":
        op, a, b = e[1], ev(graph, e[2], row), ev(graph, e[3], row)
        if not is_int(a) or not is_int(b):
            return None
        if op in "/%" and b == 0:
            return None
        if op == "/":
            q = abs(a) // abs(b)
            return checked(q if (a < 0) == (b < 0) else -q, "/")
        if op == "%":
            r = abs(a) % abs(b)
            return r if a >= 0 else -r
        return checked({"+": a + b, "-": a - b, "*": a * b}[op], op)
    if kind == "text":
        fn, args = e[1], [ev(graph, a, row) if isinstance(a, tuple) else a for a in e[2:]]
        t = args[0]
        if t is None:
            return None
        if fn == "size":
            return len(t)
        if fn == "left":
            return t[:args[1]]
        if fn == "substring":
            return t[args[1]:args[1] + args[2]]
        if fn == "reverse":
            return t[::-1]
        raise AssertionError(fn)
    if kind == "list":
        return [ev(graph, a, row) for a in e[1]]
    if kind == "ladd":
        a, b = ev(graph, e[1], row), ev(graph, e[2], row)
        if a is None or b is None:
            return None
        return (a if isinstance(a, list) else [a]) + (b if isinstance(b, list) else [b])
    if kind == "at":
        items = ev_list(graph, e[1], row)
        if items is None:
            return None
        return items[e[2]] if -len(items) <= e[2] < len(items) else None
    if kind == "lsize":
        items = ev_list(graph, e[1], row)
        return None if items is None else len(items)
    return sorted(k for k, _ in e[1])


def ev_list(graph, e, row):
    """The items of a list-valued expression: a list, reverse or split."""
    if e[0] == "text" and e[1] in ("reverse", "split"):
        v = ev(graph, e[2], row)
        if e[1] == "reverse":
            return None if v is None else v[::-1]
        return None if v is None else v.split(e[3][1])
    return ev(graph, e, row)


@st.composite
def int_operands(draw, scope):
    ints = [x for x in value_exprs(scope) if x[0] == "prop" and x[2] in ("k", "x", "w")]
    if ints and draw(st.booleans()):
        return draw(st.sampled_from(ints))
    v = draw(st.sampled_from(BIG))
    return ("imin",) if v == I64_MIN else ("lit", v)


@st.composite
def int_exprs(draw, scope, depth=0):
    shape = draw(st.integers(0, 5 if depth < 2 else 0))
    if shape == 0:
        return draw(int_operands(scope))
    if shape == 1:
        return ("neg", draw(int_operands(scope)))
    if shape == 2:
        return ("abs", draw(int_exprs(scope, depth + 1)))
    if shape == 3:
        # binary minus before CASE or a unary minus
        right = draw(int_exprs(scope, depth + 1))
        right = ("case", right) if draw(st.booleans()) else ("neg", draw(int_operands(scope)))
        return ("arith", "-", draw(int_exprs(scope, depth + 1)), right)
    op = draw(st.sampled_from("+-*/%"))
    return ("arith", op, draw(int_exprs(scope, depth + 1)), draw(int_exprs(scope, depth + 1)))


@st.composite
def text_operands(draw, scope):
    texts = [x for x in value_exprs(scope) if x[0] == "prop" and x[2] == "s"]
    wide = ("lit", draw(st.sampled_from(WIDE_TEXTS)))
    if texts and draw(st.booleans()):
        # a stored text joined to characters beyond ASCII
        pair = (draw(st.sampled_from(texts)), wide)
        return ("tcat",) + (pair if draw(st.booleans()) else pair[::-1])
    return wide


@st.composite
def calc_exprs(draw, scope):
    shape = draw(st.integers(0, 4))
    if shape <= 1:
        return draw(int_exprs(scope))
    if shape == 2:
        t = draw(text_operands(scope))
        fn = draw(st.sampled_from(("size", "left", "substring", "reverse", "rsplit")))
        if fn == "left":
            return ("text", "left", t, draw(st.integers(0, 3)))
        if fn == "substring":
            return ("text", "substring", t, draw(st.integers(0, 3)), draw(st.integers(0, 2)))
        if fn == "rsplit":
            split = ("text", "split", t, ("lit", ","))
            return ("lsize", split) if draw(st.booleans()) else ("at", split, draw(st.integers(-2, 2)))
        return ("text", fn, t)
    # Lists come back as one value of a column (a size or an item), so that
    # a column holds one kind and sorts and groups like any other.
    if shape == 3:
        a = ("list", draw(st.lists(int_operands(scope), max_size=3)))
        b = ("list", draw(st.lists(int_operands(scope), max_size=2))) if draw(st.booleans()) else draw(int_operands(scope))
        joined = ("ladd", a, b) if draw(st.booleans()) else ("ladd", b, a)
        if draw(st.booleans()):
            return ("lsize", joined)
        return ("at", ("text", "reverse", joined), draw(st.integers(-2, 2)))
    names = draw(st.lists(st.sampled_from(("a", "b", "c")), min_size=0, max_size=3, unique=True))
    keys = ("keys", [(k, draw(int_operands(scope))) for k in names])
    return ("lsize", keys) if draw(st.booleans()) else ("at", keys, draw(st.integers(-1, 1)))


@st.composite
def label_groups(draw, scope, depth):
    """A parenthesised condition that starts with a label test."""
    nodes = sorted(v for v, k in scope.items() if k == "node")
    var, t = draw(st.sampled_from(nodes)), draw(st.sampled_from(NODE_TYPES))
    op = draw(st.sampled_from(("OR", "AND", "XOR")))
    other = draw(predicates(scope, depth + 1)) or ("cmp", "=", ("lit", 1), ("lit", 1))
    return ("label_group", op, var, t, other, draw(st.booleans()))


def r_label_group(p):
    _, op, var, t, other, in_case = p
    group = f"({var}:{t} {op} {r_pred(other)})"
    # inside CASE WHEN the group is a condition too
    return f"CASE WHEN {group} THEN true ELSE false END" if in_case else group


def ev_label_group(graph, p, row):
    _, op, var, t, other, in_case = p
    v = row.get(var)
    a = None if v is None else graph.nodes[v[1]][0] == t
    b = ev_pred(graph, other, row)
    if op == "XOR":
        out = None if a is None or b is None else a != b
    else:
        decide = op == "OR"
        if a is decide or b is decide:
            out = decide
        else:
            out = None if a is None or b is None else not decide
    # CASE WHEN takes only true; anything else gives the ELSE branch
    return (out is True) if in_case else out


@st.composite
def value_queries(draw, types):
    """MATCH over one node or one hop, then values of RETURN: most rows of
    the general grammar's queries are none, these give a row per match."""
    names = Names()
    scope = {}
    a = names.node()
    nodes = [(a, draw(st.sampled_from((None,) + types)), {})]
    rels = []
    if draw(st.booleans()):
        r, b = names.rel(), names.node()
        rels.append((r, None, draw(st.sampled_from(("out", "in", "both"))), None))
        nodes.append((b, None, {}))
        scope[r] = "rel"
    for var, *_ in nodes:
        scope[var] = "node"
    where = draw(st.one_of(st.none(), label_groups(scope, 0), predicates(scope)))
    items = [(e, f"c{i}") for i, e in enumerate(draw(st.lists(calc_exprs(scope), min_size=1, max_size=3)))]
    if draw(st.booleans()):
        items.append((("prop", a, "k"), f"c{len(items)}"))
    order = [(al, draw(st.booleans())) for al in draw(st.permutations([al for _, al in items]))] \
        if draw(st.booleans()) else []
    return [("match", False, [(nodes, rels)], where), ("return", False, items, order, None, None)]


def check_overflow(gs, query, text, error, graph):
    """The oracle met an integer overflow: every form fails naming it (a
    LIMIT or SKIP may stop before the failing row, so those are left out)."""
    ret = query[-1]
    if ret[4] is not None or ret[5] is not None:
        return
    for name, g in gs:
        for disable in (False, True):
            with pytest.raises(ombrix.CypherExecutionError) as e:
                g.cypher(text, disable_optimizer=disable).to_list()
            assert "integer overflow in" in str(e.value), (f"{name}: {text}\n  {e.value}\n  {graph!r}")


# -- running ----------------------------------------------------------------------

def engine_rows(g, query, text, disable):
    items = query[-1][2]
    got = g.cypher(text, disable_optimizer=disable).to_list()
    return [tuple(canon(r[a]) for _, a in items) for r in got]


def check(graph, gs, query):
    text = render(query)
    try:
        want, ordered = evaluate(graph, query)
    except IntegerOverflow as e:
        return check_overflow(gs, query, text, e, graph)
    for name, g in gs:
        for disable in (False, True):
            got = engine_rows(g, query, text, disable)
            if not ordered:
                got, exp = sorted(got, key=repr), sorted(want, key=repr)
            else:
                exp = want
            assert got == exp, (f"{name}, optimiser {'off' if disable else 'on'}:\n  {text}\n"
                                f"  engine: {got}\n  expected: {exp}\n  {graph!r}")


@st.composite
def cases(draw):
    graph = draw(graphs())
    types = tuple(sorted({t for t, _ in graph.nodes}))
    qs = [draw(queries(types)) for _ in range(QUERIES_PER_GRAPH)]
    qs.append(draw(value_queries(types)))
    return graph, qs


def run_case(case):
    graph, qs = case
    with tempfile.TemporaryDirectory(prefix="ombrix_qmodel_") as tmp:
        gs = forms(graph, tmp)
        for q in qs:
            check(graph, gs, q)


def _settings():
    examples = os.environ.get("OMBRIX_MODEL_EXAMPLES")
    common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                        HealthCheck.filter_too_much])
    if examples:
        return settings(max_examples=int(examples), **common)
    return settings(max_examples=25, derandomize=True, database=None, **common)


@_settings()
@given(cases())
def test_query_model(case):
    run_case(case)


@pytest.mark.skipif(not os.environ.get("OMBRIX_MODEL_MINUTES"), reason="a long run: set OMBRIX_MODEL_MINUTES")
def test_query_model_for_minutes():
    """Fresh random graphs and queries until OMBRIX_MODEL_MINUTES have passed."""
    count = [0]

    @settings(_settings(), max_examples=20, derandomize=False, database=None)
    @given(cases())
    def batch(case):
        count[0] += 1
        run_case(case)

    start = time.monotonic()
    end = start + 60 * float(os.environ["OMBRIX_MODEL_MINUTES"])
    failures = []
    while time.monotonic() < end:
        # Go on after a failure, so that one long run shows every kind.
        try:
            batch()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(str(e))
            print(f"--- failure {len(failures)}:\n{e}", flush=True)
    print(f"query model: {count[0]} graphs of {QUERIES_PER_GRAPH} + 1 queries in "
          f"{(time.monotonic() - start) / 60:.1f} minutes, {len(failures)} failing batches")
    assert not failures, failures[0]


# -- disagreements the model found, each as a small fixed case -------------------

# a -> b, a -> c -> b: from a, b lies one and two hops away.
TRIANGLE = "CREATE (a:A {k: 0}), (b:A {k: 1}), (c:A {k: 2}) CREATE (a)-[:R]->(b), (a)-[:R]->(c), (c)-[:R]->(b)"

FOUND = [
    # DISTINCT of a projection that counts: count(*) sees every path before
    # the repeated output rows go, so the walk must still report b at both
    # hop counts.
    ("distinct-count-star", TRIANGLE, "MATCH (a:A {k: 0})-[:R*1..2]->(b) RETURN DISTINCT count(*) AS c",
     [{"c": 3}]),
    ("with-distinct-count-star", TRIANGLE,
     "MATCH (a:A {k: 0})-[:R*1..2]->(b) WITH DISTINCT count(*) AS c RETURN c", [{"c": 3}]),
    ("distinct-key-and-count", TRIANGLE,
     "MATCH (a:A {k: 0})-[:R*1..2]->(b) RETURN DISTINCT b.k AS k, count(*) AS c ORDER BY k",
     [{"k": 1, "c": 2}, {"k": 2, "c": 1}]),
    # b -> a only: the hop after the range may not take the range's
    # connection back to a, also when only end nodes are read.
    ("range-then-hop-distinct", "CREATE (a:A {k: 0}), (b:A {k: 1}) CREATE (b)-[:R]->(a)",
     "MATCH (a:A {k: 0})<-[:R*1..1]-(b)-[]-(c) RETURN count(DISTINCT c) AS n", [{"n": 0}]),
    # No connection of type S: the range from 0 still ends at the start.
    ("zero-hops-over-unknown-type", "CREATE (:A {k: 0, x: 0})",
     "MATCH (n1)-[:S*0..1]->(n1:A {x: 0}) RETURN DISTINCT count(*) AS c0", [{"c0": 1}]),
    ("range-then-hop-return-distinct", "CREATE (a:A {k: 0}), (b:A {k: 1}) CREATE (b)-[:R]->(a)",
     "MATCH (a:A {k: 0})<-[:R*1..1]-(b)-[]-(c) RETURN DISTINCT c.k AS k", []),
]

# Every trail of a hop range counts, whatever order the connections were
# made in (the path form once kept only the first path per end node and hop
# count).
EVERY_TRAIL = [
    # a -> a, a -> b, b -> b: a-b, a-a-b, a-b-b and a-a-b-b
    ("self-loops-before", "CREATE (a:A {k: 0}), (b:A {k: 2}) CREATE (a)-[:R]->(a), (a)-[:R]->(b), (b)-[:R]->(b)",
     "MATCH (a:A {k: 0})-[:R*1..3]->(b:A {k: 2}) RETURN count(*) AS c", [{"c": 4}]),
    ("self-loops-after", "CREATE (a:A {k: 0}), (b:A {k: 2}) CREATE (b)-[:R]->(b), (a)-[:R]->(b), (a)-[:R]->(a)",
     "MATCH (a:A {k: 0})-[:R*1..3]->(b:A {k: 2}) RETURN count(*) AS c", [{"c": 4}]),
    # Two connections b -> a: the hop range takes one, r the other, in two ways.
    ("parallel-then-hop", "CREATE (a:B {k: 0}), (b:B {k: 1}) CREATE (b)-[:R]->(a), (b)-[:R]->(a)",
     "MATCH (a:B {k: 0})<-[:R*1..1]-(b)-[r]->() RETURN count(*) AS c", [{"c": 2}]),
    # Out over one parallel connection and back over the other: the start
    # is an end of a trail of two.
    ("parallel-back-to-start", "CREATE (a:B {k: 0}), (b:B {k: 1}) CREATE (b)-[:R]->(a), (b)-[:R]->(a)",
     "MATCH (a:B {k: 0})-[:R*2..2]-(b) RETURN b.k AS k, count(*) AS c", [{"k": 0, "c": 2}]),
    # Grouped by a node the OPTIONAL MATCH binds: one group per node, one null group.
    ("optional-group-by-node", "CREATE (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:R]->(b)",
     "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) WITH b, count(*) AS c RETURN b.k AS k, c ORDER BY k",
     [{"k": 2, "c": 1}, {"k": None, "c": 1}]),
]


CASES = [pytest.param(*c[1:], id=c[0]) for c in FOUND + EVERY_TRAIL]


@pytest.mark.parametrize("setup, query, want", CASES)
@pytest.mark.parametrize("disable", [False, True], ids=["optimiser", "no-optimiser"])
def test_found_by_the_model(setup, query, want, disable):
    g = ombrix.KnowledgeGraph()
    g.cypher(setup)
    disk = g.copy()
    disk.enable_disk_mode()
    for form in (g, disk):
        assert form.cypher(query, disable_optimizer=disable).to_list() == want
