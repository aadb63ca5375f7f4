"""The memory budget of one call, and closed paths of three nodes counted
without their rows.

Runaway shapes run in a child process, so a fault that ends the process
fails the test instead of the test run. Each child builds its graph, runs
the runaway under a low budget, and then checks the error text, that the
graph is unchanged and that a following query answers."""

import json
import os
import random
import re
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix

MB = 1 << 20

# What a child reports: the error class and text of the runaway, the graph's
# counts before and after, and the answer of a query run after it.
CHILD = textwrap.dedent("""
    import json, random, sys
    import pandas as pd
    import ombrix

    def graph(n, edges):
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
        g.add_connections(pd.DataFrame({"s": [a for a, _ in edges], "t": [b for _, b in edges]}),
                          "R", "N", "s", "N", "t")
        return g

    def dense(n, p, seed=7):
        rnd = random.Random(seed)
        return [(a, b) for a in range(n) for b in range(n) if a != b and rnd.random() < p]

    def counts(g):
        # a budget of their own: the graph's may be too small for any query
        return (g.cypher("MATCH (n) RETURN count(n)", query_memory_limit=1 << 30).to_list()[0]["count(n)"],
                g.cypher("MATCH ()-[r]->() RETURN count(r)", query_memory_limit=1 << 30).to_list()[0]["count(r)"])

    SETUP
    before = counts(g)
    out = {"error": None}
    try:
        RUN
    except MemoryError as e:
        out["error"] = ["MemoryError", str(e)]
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    out["before"], out["after"] = before, counts(g)
    out["next"] = g.cypher("MATCH (a:N {id: 0}) RETURN a.id AS x", query_memory_limit=1 << 30).to_list()
    print(json.dumps(out))
""")


def run_child(setup, run, limit_as=None, timeout=240):
    code = CHILD.replace("SETUP", setup).replace("RUN", run)
    if limit_as:
        code = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({limit_as}, {limit_as}))\n" + code
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-2000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


RUNAWAYS = [
    pytest.param("g = graph(2000, [(i, i + 1) for i in range(1999)]); g.set_query_memory_limit(64 << 20)",
                 "g.cypher('MATCH (a), (b), (c) RETURN a, b, c', timeout_ms=0)",
                 "rows of the MATCH", id="cross-product"),
    pytest.param("g = graph(400, dense(400, 0.1)); g.set_query_memory_limit(64 << 20)",
                 "g.cypher('MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*)', streaming=False)",
                 "rows of the MATCH", id="triangles-row-by-row"),
    pytest.param("g = graph(10, [(0, 1)]); g.set_query_memory_limit(64 << 20)",
                 "g.cypher('UNWIND range(1, 60000000) AS x RETURN collect(x)', timeout_ms=0)",
                 "(rows of the UNWIND|lists of collect\\(\\))", id="collect"),
    pytest.param("g = graph(2000, [(0, 1)]); g.set_query_memory_limit(64 << 20)",
                 "g.cypher('MATCH (a), (b) RETURN a.id AS x, b.id AS y ORDER BY x + y DESC', timeout_ms=0)",
                 "(rows of the MATCH|rows of the projection|rows of the ORDER BY)", id="order-by"),
    pytest.param("g = graph(30, [(a, b) for a in range(30) for b in range(30) if a != b]); "
                 "g.set_query_memory_limit(8 << 20)",
                 "g.all_paths('N', 0, 'N', 1, max_hops=7)",
                 "paths of all_paths", id="all-paths"),
    pytest.param("g = graph(3000, dense(3000, 0.05)); g.set_query_memory_limit(1 << 20)",
                 "g.select('N').traverse('R').traverse('R')",
                 "nodes of the traversal", id="fluent-traverse"),
    pytest.param("g = graph(400, dense(400, 0.1)); g.set_query_memory_limit(64 << 20)",
                 "g.match_pattern('(a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(d:N)')",
                 "matches of the pattern", id="match-pattern"),
    # A write that fails in its MATCH has changed nothing yet.
    pytest.param("g = graph(1000, [(0, 1)]); g.set_query_memory_limit(64 << 20)",
                 "g.cypher('MATCH (a), (b), (c) CREATE (a)-[:X]->(c)', timeout_ms=0)",
                 "rows of the MATCH", id="write"),
]


@pytest.mark.parametrize("setup,run,stage", RUNAWAYS)
def test_runaway_stops_at_the_budget(setup, run, stage):
    out = run_child(setup, run)
    assert out["error"] is not None, "the runaway finished under the budget"
    kind, text = out["error"]
    assert kind == "MemoryError", text
    assert re.match(f"out of memory: the {stage} need more memory than the budget of this call", text), text
    assert "query_memory_limit=" in text
    assert out["after"] == out["before"]
    assert out["next"] == [{"x": 0}]


def test_default_budget_under_an_address_space_limit():
    # No setting: the budget comes from what the process may still map.
    out = run_child("g = graph(3000, [(i, i + 1) for i in range(2999)])",
                    "g.cypher('MATCH (a), (b), (c) RETURN a, b, c', timeout_ms=0)",
                    limit_as=2 << 30)
    assert out["error"] is not None and out["error"][0] == "MemoryError", out["error"]
    assert out["error"][1].startswith("out of memory: the rows of the MATCH")
    assert out["after"] == out["before"] and out["next"] == [{"x": 0}]


def test_streamed_triangle_count_needs_no_rows():
    # The same triangles that overflow the budget row by row are counted
    # under it, and the count is networkx's.
    out = run_child("g = graph(400, dense(400, 0.1)); g.set_query_memory_limit(64 << 20)",
                    "out['count'] = g.cypher('MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*) AS n')"
                    ".to_list()[0]['n']")
    assert out["error"] is None, out["error"]
    rnd = random.Random(7)
    m = np.zeros((400, 400), dtype=np.int64)
    for a in range(400):
        for b in range(400):
            if a != b and rnd.random() < 0.1:
                m[a, b] += 1
                m[b, a] += 1
    # closed walks of three hops over the connections in either direction:
    # every triangle from each start both ways, parallel connections apart
    assert out["count"] == int(np.trace(m @ m @ m))


def make_graph(edges, n):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [a for a, _ in edges], "t": [b for _, b in edges]}),
                      "FRIEND", "N", "s", "N", "t")
    return g


def test_per_call_limit_wins_over_the_graph_setting():
    g = make_graph([(i, i + 1) for i in range(999)], 1000)
    g.set_query_memory_limit(1 * MB)
    with pytest.raises(MemoryError, match="budget of this call \\(1.0 MB\\)"):
        g.cypher("MATCH (a), (b) RETURN a.id, b.id")
    assert len(g.cypher("MATCH (a), (b) RETURN a.id, b.id", query_memory_limit=2 << 30)) == 10 ** 6
    assert g.get_query_memory_limit() == MB
    # a derived selection keeps the setting, None gives the default back
    assert g.select("N").get_query_memory_limit() == MB
    g.set_query_memory_limit(None)
    assert len(g.cypher("MATCH (a), (b) RETURN a.id, b.id")) == 10 ** 6


def test_transaction_statement_has_a_budget():
    g = make_graph([(i, i + 1) for i in range(999)], 1000)
    with g.begin() as tx:
        with pytest.raises(MemoryError, match="rows of the MATCH"):
            tx.cypher("MATCH (a), (b) RETURN a.id, b.id", query_memory_limit=MB)
        assert tx.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 1000}]


TRIANGLE_FORMS = {
    "undirected": "MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) "
                  "WHERE a.id < b.id AND b.id < c.id RETURN count(*) AS n",
    "second-pattern": "MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c), (a)-[:FRIEND]->(c) RETURN count(*) AS n",
    "exists": "MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c) WHERE EXISTS { (a)-[:FRIEND]->(c) } RETURN count(*) AS n",
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("form", sorted(TRIANGLE_FORMS))
def test_triangle_count_matches_networkx(seed, form):
    # Connections stored from the smaller id to the larger: each triangle is
    # then one a->b->c with a->c, and one a < b < c undirected.
    G = nx.powerlaw_cluster_graph(300, 6, 0.4, seed=seed)
    edges = [(min(a, b), max(a, b)) for a, b in G.edges()]
    g = make_graph(edges, 300)
    expected = sum(nx.triangles(G).values()) // 3
    q = TRIANGLE_FORMS[form]
    assert g.cypher(q).to_list() == [{"n": expected}]
    # the row-by-row answer agrees
    assert g.cypher(q, streaming=False).to_list() == [{"n": expected}]


@pytest.mark.parametrize("query,rows", [
    # a doubled connection closes the cycle twice; EXISTS counts the row once
    ("MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c), (a)-[:FRIEND]->(c) RETURN count(*) AS n", 2),
    ("MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c) WHERE EXISTS { (a)-[:FRIEND]->(c) } RETURN count(*) AS n", 1),
    # the closing pattern written from c to a
    ("MATCH (a)-[:FRIEND]->(b)-[:FRIEND]->(c), (c)<-[:FRIEND]-(a) RETURN count(*) AS n", 2),
    ("MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) RETURN count(*) AS n", 12),
    # a property some nodes lack: their comparisons are null
    ("MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) WHERE a.w < b.w AND b.w < c.w RETURN count(*) AS n", 0),
    ("MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) WHERE a.id <> c.id AND b.id > c.id "
     "RETURN count(*) AS n", 6),
])
def test_closed_triples_edge_cases(query, rows):
    g = make_graph([(0, 1), (1, 2), (0, 2), (2, 3)], 4)
    g.cypher("MATCH (a:N {id: 0}), (c:N {id: 2}) CREATE (a)-[:FRIEND]->(c)")
    g.cypher("MATCH (n:N) WHERE n.id < 2 SET n.w = n.id")
    assert g.cypher(query).to_list() == [{"n": rows}]
    assert g.cypher(query, streaming=False).to_list() == [{"n": rows}]


def test_self_loop_left_to_the_row_path():
    g = make_graph([(0, 1), (1, 2), (2, 0), (1, 1)], 3)
    q = "MATCH (a)-[:FRIEND]-(b)-[:FRIEND]-(c)-[:FRIEND]-(a) RETURN count(*) AS n"
    assert g.cypher(q).to_list() == g.cypher(q, streaming=False).to_list()


@pytest.mark.parametrize("query", [
    "MATCH (a)-[:R*1..12]-(b) RETURN count(*)",
    "MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*)",
    "MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(d) WITH a, d WHERE a.id < d.id RETURN count(*)",
])
def test_deadline_stops_long_matching(query):
    # Minutes of work (the streamed triangle count: many milliseconds); the
    # deadline ends each one.
    rnd = random.Random(3)
    n = 3000
    edges = [(a, b) for a in range(n) for b in rnd.sample(range(n), 40) if a != b]
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(n))}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [a for a, _ in edges], "t": [b for _, b in edges]}), "R", "N", "s", "N", "t")
    with pytest.raises(ombrix.CypherTimeoutError):
        g.cypher(query, timeout_ms=1, query_memory_limit=1 << 30)
