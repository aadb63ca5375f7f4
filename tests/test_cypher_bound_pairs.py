"""A step whose two ends are both bound already, a cycle closing on a node of the pattern
((a)-[:F]->(b)-[:F]->(a)) or a pattern predicate between two bound nodes (NOT (b)-[:F]->(a),
NOT EXISTS { MATCH (b)-[:F]->(a) }, exists((b)-[:F]->(a))), is answered by a lookup of the pair
in the per-type lists. Its rows equal a pandas answer and the walk's (the same step over two
types, one of them absent, which no lookup serves), with the optimiser on and off, on memory,
mapped and disk graphs: parallel connections count as often as they join, a self-loop is one
connection (a pattern takes it once), connections of other types never join, an undirected
step joins either way, and a returned connection variable is the connection itself. Changes
made after the lists were built (a connection added, one deleted, a rolled-back transaction)
are seen by the next query."""

import itertools
import re

import numpy as np
import pandas as pd
import pytest

import ombrix

STORAGES = ["memory", "mapped", "disk"]
HUB = 8

# (src, dst, type): parallel connections, self-loops of both types, pairs joined only by the
# other type, and a hub whose lists are long enough to be searched sorted.
F_EDGES = ([(0, 1), (1, 0), (0, 2), (0, 2), (2, 0), (3, 3), (4, 5), (5, 4), (5, 4), (6, 7), (2, 3)]
           + [(HUB, p) for p in range(10, 50)] + [(HUB, 15), (HUB, 15)] + [(p, HUB) for p in range(10, 30)]
           + [(30, HUB), (30, HUB)])
L_EDGES = [(7, 6), (1, 2), (2, 1), (9, 9), (3, 3), (0, 4)]


def frames(f_edges=F_EDGES, l_edges=L_EDGES):
    persons = pd.DataFrame({"pid": range(50), "name": [f"p{i}" for i in range(50)]})
    f = pd.DataFrame(f_edges, columns=["src", "dst"])
    f["w"] = range(len(f))  # tells each connection apart, parallel ones too
    lk = pd.DataFrame(l_edges, columns=["src", "dst"])
    return persons, f, lk


def build(storage, persons, f, lk):
    """The graph on `storage`. A load keeps one connection per pair and type, so the parallel
    ones are created one by one; a disk graph takes no CREATE, so it is built in memory and
    then switched to disk."""
    g = ombrix.KnowledgeGraph(storage="mapped") if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(persons, "Person", "pid", "name")
    g.add_nodes(pd.DataFrame({"cid": [100], "name": ["Oslo"]}), "City", "cid", "name")
    repeated = f.duplicated(["src", "dst"])
    g.add_connections(f[~repeated], "F", "Person", "src", "Person", "dst", columns=["w"])
    for src, dst, w in f[repeated].itertuples(index=False):
        g.cypher("MATCH (a:Person {id: $s}), (b:Person {id: $d}) CREATE (a)-[:F {w: $w}]->(b)",
                 params={"s": int(src), "d": int(dst), "w": int(w)})
    g.add_connections(lk, "L", "Person", "src", "Person", "dst")
    g.add_connections(pd.DataFrame({"src": [1, 2], "dst": [100, 100]}), "LIVES_IN", "Person", "src", "City", "dst")
    if storage == "disk":
        g.enable_disk_mode()
    return g


@pytest.fixture(scope="module", params=STORAGES)
def graph(request):
    return build(request.param, *frames())


# ---- oracles over the connection frames ----

def counts(frame):
    return frame.groupby(["src", "dst"]).size().to_dict()


def closing_ways(f, undirected=False):
    """(a, b, n): the ways a->b followed by a second, different connection back to a
    (either way round when undirected)."""
    c = counts(f)
    out = []
    for (a, b), n in c.items():
        back = c.get((b, a), 0)
        if undirected:
            ways = n * (back + n - 1) if a != b else n * 2 * (n - 1)
        else:
            ways = n * (back - (a == b))
        if ways > 0:
            out.append((a, b, ways))
    return out


def expand(ways, key=lambda a, b: (a, b)):
    return sorted(itertools.chain.from_iterable([key(a, b)] * n for a, b, n in ways))


def joined(frame, a, b, undirected=False):
    pairs = set(zip(frame.src, frame.dst))
    return (b, a) in pairs or (undirected and (a, b) in pairs)


def rows_where(f, test):
    return sorted((int(a), int(b)) for a, b in zip(f.src, f.dst) if test(int(a), int(b)))


def returned_back(f):
    """(a, b, w of the connection back): one row per pair of different connections."""
    rows = []
    for x, y in itertools.permutations(f.itertuples(index=False), 2):
        if x.dst == y.src and y.dst == x.src:
            rows.append((int(x.src), int(x.dst), int(y.w)))
    return sorted(rows)


M = "MATCH (a:Person)-[:F]->(b:Person)-[:F]->(a) "
P = "MATCH (a:Person)-[:F]->(b:Person) "
CASES = [
    ("mutual_rows", M + "RETURN a.id AS a, b.id AS b", lambda f, lk: expand(closing_ways(f))),
    ("mutual_count", M + "RETURN count(*) AS n", lambda f, lk: [(sum(n for *_, n in closing_ways(f)),)]),
    ("mutual_ordered_pair", M + "WHERE a.id < b.id RETURN a.id AS a, b.id AS b",
     lambda f, lk: expand([w for w in closing_ways(f) if w[0] < w[1]])),
    ("closing_undirected", "MATCH (a:Person)-[:F]->(b:Person)-[:F]-(a) RETURN a.id AS a, b.id AS b",
     lambda f, lk: expand(closing_ways(f, undirected=True))),
    ("closing_returned_connection", "MATCH (a:Person)-[:F]->(b:Person)-[s:F]->(a) RETURN a.id AS a, b.id AS b, s.w AS w",
     lambda f, lk: returned_back(f)),
    ("closing_other_type", "MATCH (a:Person)-[:F]->(b:Person)-[:L]->(a) RETURN a.id AS a, b.id AS b",
     lambda f, lk: sorted((a, b) for a, b in zip(f.src, f.dst) if joined(lk, a, b))),
    ("not_back", P + "WHERE NOT (b)-[:F]->(a) RETURN a.id AS a, b.id AS b",
     lambda f, lk: rows_where(f, lambda a, b: not joined(f, a, b))),
    ("not_exists_back", P + "WHERE NOT EXISTS { MATCH (b)-[:F]->(a) } RETURN a.id AS a, b.id AS b",
     lambda f, lk: rows_where(f, lambda a, b: not joined(f, a, b))),
    ("exists_function_back", P + "WHERE exists((b)-[:F]->(a)) RETURN a.id AS a, b.id AS b",
     lambda f, lk: rows_where(f, lambda a, b: joined(f, a, b))),
    ("with_exists_count", P + "WITH a, b WHERE EXISTS { (b)-[:F]->(a) } RETURN count(*) AS n",
     lambda f, lk: [(len(rows_where(f, lambda a, b: joined(f, a, b))),)]),
    ("not_back_other_type", P + "WHERE NOT (b)-[:L]->(a) RETURN a.id AS a, b.id AS b",
     lambda f, lk: rows_where(f, lambda a, b: not joined(lk, a, b))),
    ("exists_undirected_other_type", P + "WHERE (a)-[:L]-(b) RETURN a.id AS a, b.id AS b",
     lambda f, lk: rows_where(f, lambda a, b: joined(lk, a, b, undirected=True))),
    # A self-loop asked of one node: of the first node (no step binds it) and of a node a step reaches.
    ("self_loop_first_node", "MATCH (a:Person) WHERE (a)-[:F]->(a) RETURN a.id AS a",
     lambda f, lk: sorted({(int(a),) for a, b in zip(f.src, f.dst) if a == b})),
    ("self_loop_reached_node", "MATCH (x:Person)-[:F]->(a:Person) WHERE (a)-[:F]->(a) RETURN x.id AS x, a.id AS a",
     lambda f, lk: rows_where(f, lambda x, a: joined(f, a, a))),
    ("pair_bound_by_earlier_clause", "MATCH (a:Person), (b:Person) WHERE a.id = 0 MATCH (a)-[:F]->(b) RETURN b.id AS b",
     lambda f, lk: sorted((int(b),) for a, b in zip(f.src, f.dst) if a == 0)),
    ("predicate_over_rows", "MATCH (h:Person {id: 8}) MATCH (b:Person) WHERE (b)-[:F]->(h) AND (h)-[:F]->(b) "
     "RETURN b.id AS b", lambda f, lk: sorted((b,) for b in range(50) if joined(f, HUB, b) and joined(f, b, HUB))),
]


def walked(query):
    """The same query with every step over two types, one of them absent: a walk answers it
    (written as a bare pattern predicate: EXISTS takes no alternatives)."""
    query = re.sub(r"exists\((\(.*?\))\)|EXISTS \{ (?:MATCH )?(.*?) \}", lambda m: m.group(1) or m.group(2), query)
    return re.sub(r"\[(\w*):(\w+)\]", r"[\1:\2|ABSENT]", query)


def rows(g, query, **kw):
    return sorted(tuple(r.values()) for r in g.cypher(query, **kw).to_list())


@pytest.mark.parametrize("name,query,oracle", CASES, ids=[c[0] for c in CASES])
def test_bound_pair_rows_match_walk_and_oracle(graph, name, query, oracle):
    want = oracle(*frames()[1:])
    assert want, "the case must have rows to compare"
    assert rows(graph, query) == want
    assert rows(graph, query, disable_optimizer=True) == want
    assert rows(graph, walked(query)) == want


MUTUAL_ROWS = CASES[0][1]
NOT_BACK = CASES[6][1]


def asked_after(g, f, lk):
    assert rows(g, MUTUAL_ROWS) == expand(closing_ways(f))
    assert rows(g, NOT_BACK) == rows_where(f, lambda a, b: not joined(f, a, b))


def connect(g, pairs):
    g.add_connections(pd.DataFrame({"src": [p[0] for p in pairs], "dst": [p[1] for p in pairs],
                                    "w": [p[2] for p in pairs]}), "F", "Person", "src", "Person", "dst", columns=["w"])


@pytest.mark.parametrize("storage", STORAGES)
def test_lookups_follow_changes_to_connections(storage):
    persons, f, lk = frames()
    g = build(storage, persons, f, lk)
    asked_after(g, f, lk)  # the lists and their sorted runs are built here
    # New connections back: 6 and 7 become mutual, and the hub gains a follower back.
    added = [(7, 6, 900), (49, HUB, 901)]
    connect(g, added)
    f = pd.concat([f, pd.DataFrame(added, columns=["src", "dst", "w"])], ignore_index=True)
    asked_after(g, f, lk)
    # One of the two parallel connections 5->4 goes, then the hub's connection to 10.
    g.cypher("MATCH (:Person {id: 5})-[r:F]->(:Person {id: 4}) WHERE r.w = 8 DELETE r")
    g.cypher("MATCH (:Person {id: 8})-[r:F]->(:Person {id: 10}) DELETE r")
    f = f[~f.w.isin([8, 11])]
    asked_after(g, f, lk)


@pytest.mark.parametrize("storage", STORAGES)
def test_rolled_back_transaction_leaves_lookups_as_before(storage):
    persons, f, lk = frames()
    g = build(storage, persons, f, lk)
    asked_after(g, f, lk)
    tx = g.begin()
    # 1 no longer follows 0 back, the hub no longer follows 12 back.
    tx.cypher("MATCH (:Person {id: 1})-[r:F]->(:Person {id: 0}) DELETE r")
    tx.cypher("MATCH (:Person {id: 8})-[r:F]->(:Person {id: 12}) DELETE r")
    asked_after(tx, f[~f.w.isin([1, 13])], lk)
    tx.rollback()
    asked_after(g, f, lk)


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("self_loops", [0, 3], ids=["no_self_loop", "self_loops"])
def test_large_walks_keep_a_self_loop_out_of_two_steps(storage, self_loops):
    # From thousands of start nodes the walk keeps no connection apart when only a self-loop
    # could be taken twice and the graph has none; with self-loops it must.
    rng = np.random.default_rng(7)
    n = 9000
    f = pd.DataFrame({"src": rng.integers(0, n, 40000), "dst": rng.integers(0, n, 40000)})
    f = f[f.src != f.dst]
    f = pd.concat([f, pd.DataFrame({"src": range(self_loops), "dst": range(self_loops)})])
    f = f.drop_duplicates(["src", "dst"]).reset_index(drop=True)
    f["w"] = range(len(f))
    g = build(storage, pd.DataFrame({"pid": range(n), "name": [f"p{i}" for i in range(n)]}), f, frames()[2])
    assert rows(g, MUTUAL_ROWS) == expand(closing_ways(f))
    out_degree, in_degree = f.src.value_counts(), f.dst.value_counts()
    chains = int((out_degree * in_degree).fillna(0).sum()) - self_loops
    assert rows(g, "MATCH (a:Person)-[:F]->(b:Person)-[:F]->(c:Person) RETURN count(*) AS n") == [(chains,)]
