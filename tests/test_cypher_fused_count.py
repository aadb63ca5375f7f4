"""The fused count of a leading MATCH (count(*) without building the
matches' rows) against the row-by-row path, on seeded random graphs with
self-loops, parallel connections of two types, two labels and missing
properties (Null grouping keys).

Two references: the same query with a no-op WITH between MATCH and the
aggregate, which the fusion does not take but which folds the rows in the
same order (so group order must agree too), and streaming=False, the
clause-by-clause path (compared as a multiset)."""

import warnings

import numpy as np
import pandas as pd
import pytest

import ombrix

SEEDS = range(6)


def random_graph(seed, n=None):
    g, params, _, _ = random_graph_and_data(seed, n)
    return g, params


def random_graph_and_data(seed, n=None):
    """The graph with the frame of its nodes and its connections as
    (source id, type, target id), for oracles that walk them directly."""
    rng = np.random.default_rng(seed)
    n = n or int(rng.integers(6, 14))
    ids = np.arange(1, n + 1)
    age = rng.integers(10, 60, n).astype(float)
    age[rng.random(n) < 0.3] = np.nan
    # An integer property with gaps: sums and averages over it are exact.
    w = pd.array(rng.integers(-5, 50, n), dtype="Int64")
    w[rng.random(n) < 0.25] = pd.NA
    label = np.where(rng.random(n) < 0.5, "A", "B")
    g = ombrix.KnowledgeGraph()
    for lab in ("A", "B"):
        part = pd.DataFrame({"id": ids, "name": [f"n{i}" for i in ids], "age": age, "w": w})[label == lab]
        if len(part):
            g.add_nodes(part, lab, "id", "name")
    pairs = {}
    for rel in ("F", "G"):
        m = int(rng.integers(n, 3 * n))
        src = rng.integers(1, n + 1, m)
        dst = rng.integers(1, n + 1, m)
        loops = rng.integers(1, n + 1, 2)  # a few self-loops of every type
        src = np.concatenate([src, loops])
        dst = np.concatenate([dst, loops])
        pairs[rel] = sorted(set(zip(src.tolist(), dst.tolist())))
        # Both types between the same nodes make parallel connections.
        for s_lab in ("A", "B"):
            for d_lab in ("A", "B"):
                sel = [(s, d) for s, d in pairs[rel] if label[s - 1] == s_lab and label[d - 1] == d_lab]
                if sel:
                    df = pd.DataFrame(sel, columns=["s", "d"])
                    g.add_connections(df, rel, s_lab, "s", d_lab, "d")
    targets = sorted(rng.choice(ids, size=min(4, n), replace=False).tolist())
    nodes = pd.DataFrame({"id": ids, "age": age, "w": w, "label": label})
    connections = [(s, rel, d) for rel in ("F", "G") for s, d in pairs[rel]]
    return g, {"targets": targets, "min_age": 20, "max_age": 40}, nodes, connections


# (MATCH ... [WHERE ...], the variables a no-op WITH passes on, the rest)
CASES = [
    ("MATCH (a)-[:F]->(b)-[:F]->(c)", "a, b, c", "RETURN count(*) AS paths"),
    ("MATCH (a:A)-[:F]->(b)-[:F]->(c:B)", "a, b, c", "RETURN count(*) AS paths"),
    ("MATCH (a)-[:F]-(b)-[:F]-(c)", "a, b, c", "RETURN count(*) AS paths"),
    ("MATCH (a)<-[:F]-(b)-[]->(c)", "a, b, c", "RETURN b.age AS k, count(*) AS n"),
    ("MATCH (a)-[:F|G]->(b)-[:F|G]->(c) WHERE b.age < $max_age", "a, b, c", "RETURN c.id AS k, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c) WHERE c.id IN $targets AND a.age > $min_age", "a, b, c",
     "RETURN c.id AS id, count(*) AS n ORDER BY id"),
    ("MATCH (a)-[:F]->(b)", "a, b", "RETURN b.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 3"),
    ("MATCH (a)-[r:F]->(b)<-[:G]-(c:A)", "a, b, c", "RETURN a, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[]-(c)-[:G]->(d) WHERE b.age IS NULL OR b.age > 30", "a, b, c, d",
     "RETURN c.age AS k, c.name AS name, count(*) AS n, count(*) AS m"),
    ("MATCH (a)-[:F*1..2]->(b:B)", "a, b", "RETURN a.id AS k, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)", "a, b", "WITH b.age AS k, count(*) AS n WHERE n > 1 RETURN k, n"),
    ("MATCH (a:A)-[:F]->(b:A) WHERE a.age > 100", "a, b", "RETURN count(*) AS n"),
    ("MATCH (a:A)-[:F]->(b:A) WHERE a.age > 100", "a, b", "RETURN b.id AS k, count(*) AS n"),
    ("MATCH (a:Missing)-[:F]->(b)", "a, b", "RETURN count(*) AS n"),
    ("MATCH (a)-[:F]->(b)", "a, b", "RETURN DISTINCT a.age IS NULL AS k, count(*) AS n"),
    ("MATCH (a:A) WHERE a.age > $min_age", "a", "RETURN a.age AS k, count(*) AS n"),
    # The grouped node goes on to the next clause.
    ("MATCH (a)-[:F]->(b)", "a, b",
     "WITH b, count(*) AS n ORDER BY n DESC, b.id LIMIT 3 MATCH (b)-[:G]->(c) RETURN b.id AS id, n, c.id AS c"),
    # Only the groups that can reach the LIMIT become rows: ties at the
    # k-th count stay for the later keys (or the group order) to decide.
    ("MATCH (a)-[:F|G]->(b)", "a, b",
     "WITH b, count(*) AS n ORDER BY n LIMIT 2 RETURN b.id AS id, n"),
    ("MATCH (a:B)<-[:F]-(b:A)", "a, b", "RETURN b.age AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2"),
    ("MATCH (a:A)-[:F]->(b)", "a, b", "RETURN b.name AS k, count(*) AS n ORDER BY n DESC, k DESC LIMIT 1"),
    ("MATCH (a:B)-[:F]->(b)", "a, b", "WITH b, count(*) AS n ORDER BY n DESC, b.age + 1 LIMIT 2 RETURN b.id AS id, n"),
    ("MATCH (a:A)-[:F]->(b)", "a, b", "WITH b, count(*) AS n ORDER BY n DESC, b.id LIMIT 0 RETURN b.id AS id, n"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c)", "a, b, c", "RETURN c, count(*) AS n ORDER BY n DESC, c.name LIMIT 2"),
    # count/sum/avg of a property of a node at or before the grouped one:
    # read once per node, weighted by the matches through it.
    ("MATCH (p)-[:F]->(b)-[:G]->(k)", "p, b, k",
     "RETURN k.id AS k, count(*) AS n, avg(p.w) AS a, sum(p.w) AS s, count(p.w) AS c"),
    ("MATCH (p:A)-[:F]->(:B)-[:F|G]->(k:A)", "p, k", "RETURN k.name AS k, avg(p.w) AS a, count(*) AS n"),
    ("MATCH (a)-[:F]-(b)", "a, b",
     "RETURN b.id AS k, sum(b.w) AS s, avg(b.w) AS mb, count(b.w) AS cb, avg(a.w) AS m, count(a) AS c, sum(1) AS one"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c)", "a, b, c", "RETURN c.id AS k, avg(b.w) AS m, count(b) AS n, sum(b.w) AS s"),
    ("MATCH (a)-[:F]->(b)-[:F]->(c) WHERE b.w < 30", "a, b, c",
     "RETURN c.id AS k, avg(a.w + b.w) AS m, sum(a.name) AS t, count(*) AS n ORDER BY k"),
    ("MATCH (a:Missing)-[:F]->(b)", "a, b", "RETURN b.id AS k, sum(a.w) AS s"),
    ("MATCH (a)-[:F]->(b) WHERE a.w > 1000", "a, b", "RETURN b.id AS k, avg(a.w) AS s, count(*) AS n"),
    # After UNWIND: each row counts with its own start nodes.
    ("UNWIND $targets AS t MATCH (c {id: t})<-[:F]-(b)<-[:F]-(a) WHERE a.age > $min_age", "a, b, c",
     "RETURN c.id AS id, count(*) AS n ORDER BY id"),
    ("UNWIND [3, null, 3, 99, 1] AS t MATCH (c {id: t})-[:F|G]->(b)", "b, c",
     "RETURN b.id AS k, count(*) AS n, sum(c.w) AS s"),
    ("UNWIND [1, 2, 2] AS t MATCH (a)-[:F]->(b {id: t})-[:G]-(c)", "a, b, c", "RETURN c.id AS k, count(*) AS n"),
    ("UNWIND [] AS t MATCH (c {id: t})-[:F]->(b)", "b, c", "RETURN count(*) AS n"),
    # Shapes the fusion leaves to the row-by-row path: answers stay the same.
    ("MATCH (a)-[:F]->(b)", "a, b", "RETURN b.id AS k, avg(a.age) AS m, sum(a.age) AS s"),
    ("MATCH (a)-[:F]->(b)", "a, b", "RETURN a.id AS k, sum(b.w) AS s"),
    ("MATCH (a)-[:F]->(b)", "a, b", "RETURN sum(a.w) AS s, count(DISTINCT a.w) AS d"),
    ("MATCH (a:A) WITH a ORDER BY a.id LIMIT 3 MATCH (a)-[:F]->(b)", "a, b", "RETURN b.id AS k, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:F]->(a)", "a, b", "RETURN count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:F]->(c) WHERE a.age < c.age", "a, b, c", "RETURN b.id AS k, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c)", "a, b, c", "RETURN a.id AS x, c.id AS y, count(*) AS n"),
    ("MATCH p = (a)-[:F]->(b)", "a, b", "RETURN count(*) AS n"),
]


# Anchored on a few start nodes of a larger graph: the counts are kept per
# node reached instead of in arrays over the whole graph.
ANCHORED = [
    ("MATCH (a {id: 3})-[:F]->(b)-[:F|G]-(c)", "a, b, c", "RETURN c.age AS k, count(*) AS n"),
    ("MATCH (a:A)-[:F]->(b)<-[:G]-(c) WHERE a.id IN [1, 2, 3, 4, 5] AND c.age > 30", "a, b, c",
     "RETURN b.id AS k, count(*) AS n"),
    ("MATCH (a {id: 7})-[:F*1..3]-(b)", "a, b", "RETURN b.id AS k, count(*) AS n"),
]


def rows(result):
    return [tuple(sorted(r.items())) for r in result]


def multiset(rs):
    return sorted(rs, key=repr)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("match, carried, rest, nodes",
                         [c + (None,) for c in CASES] + [c + (2000,) for c in ANCHORED])
def test_fused_count_agrees_with_row_by_row(seed, match, carried, rest, nodes):
    g, params = random_graph(seed, nodes)
    fused = rows(g.cypher(f"{match} {rest}", params=params))
    folded = rows(g.cypher(f"{match} WITH {carried} {rest}", params=params))
    clause_by_clause = rows(g.cypher(f"{match} {rest}", params=params, streaming=False))
    assert fused == folded
    assert multiset(fused) == multiset(clause_by_clause)


@pytest.mark.parametrize("query,step", [
    ("MATCH (a)-[:F]->(b)-[:F]->(c) RETURN count(*) AS paths", "FusedMatchCount"),
    ("MATCH (a)-[:F]->(b)-[:F]->(c) WHERE c.id IN $targets AND a.age > $min_age RETURN c.id AS id, count(*) AS n "
     "ORDER BY id", "FusedMatchCount"),
    # A count per group node is the optimiser's operator, named as such.
    ("MATCH (a)-[:F]->(b) RETURN b.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 3", "FusedMatchReturnAggregate"),
    # Counted as a path when the storage's connection counts cannot answer.
    ("MATCH (a:A)-[:F]->(b:B) RETURN b.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 3",
     "FusedMatchReturnAggregate (FusedMatchCount + OrderBy + Limit)"),
    ("MATCH (a:A)-[:F]->(b) WITH b, count(*) AS n ORDER BY n DESC, b.id LIMIT 1 RETURN b.id AS id, n",
     "FusedMatchWithAggregate (FusedMatchCount + OrderBy + Limit)"),
])
def test_profile_names_the_fused_step_and_answers_the_same(query, step):
    g, params = random_graph(1)
    profiled = g.cypher("PROFILE " + query, params=params)
    assert rows(profiled) == rows(g.cypher(query, params=params))
    steps = [p["clause"] for p in profiled.profile]
    assert steps[0].startswith(step), steps
    assert len(g.cypher("EXPLAIN " + query, params=params)) >= 1


@pytest.mark.parametrize("query", [
    "MATCH (p)-[:F]->(b)-[:G]->(k) RETURN k.id AS k, avg(p.w) AS a, count(*) AS n",
    "UNWIND $targets AS t MATCH (c {id: t})<-[:F]-(b)<-[:F]-(a) WHERE a.age > $min_age "
    "RETURN c.id AS id, count(*) AS n ORDER BY id",
])
def test_sums_and_unwound_rows_take_the_fused_step(query):
    g, params = random_graph(4)
    profiled = g.cypher("PROFILE " + query, params=params)
    assert rows(profiled) == rows(g.cypher(query, params=params, streaming=False))
    steps = [p["clause"] for p in profiled.profile]
    assert any(s.startswith("FusedMatchCount") for s in steps), steps


def test_counts_follow_changes_to_the_connections():
    """The per-type connection lists a count walks are dropped by every
    change: each count after a change agrees with the row-by-row one."""
    g, params = random_graph(5, 40)
    queries = ["MATCH (a)-[:F]->(b)-[:F]->(c) RETURN c.id AS k, count(*) AS n",
               "MATCH (a)<-[:G]-(b)-[:F]-(c) RETURN c.id AS k, count(*) AS n, sum(a.w) AS s",
               "MATCH (a)-[:H]->(b)-[:F]->(c) RETURN c.id AS k, count(*) AS n"]

    def agree():
        for q in queries:
            head, rest = q.split(" RETURN ")
            carried = ", ".join(sorted(set("abc") & set(head)))
            assert rows(g.cypher(q)) == rows(g.cypher(f"{head} WITH {carried} RETURN {rest}"))

    agree()
    new = pd.DataFrame({"s": [1, 2, 3, 3], "d": [2, 3, 1, 3]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rows whose nodes are of the other label are skipped
        for lab in ("A", "B"):
            g.add_connections(new, "F", lab, "s", lab, "d")
    agree()
    # A type first loaded in one bulk step, after a count has asked for it.
    first = pd.DataFrame({"s": [1, 2, 3, 4], "d": [2, 3, 4, 1]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_connections(first, "H", "A", "s", "A", "d")
    assert g.cypher("MATCH ()-[r:H]->() RETURN count(r) AS n").to_list()[0]["n"] > 0
    agree()
    g.cypher("MATCH (a {id: 4}), (b {id: 5}) CREATE (a)-[:F]->(b), (b)-[:G]->(a)")
    agree()
    g.cypher("MATCH (a)-[r:F]->(b) WHERE a.id < 10 DELETE r")
    agree()
    g.cypher("MATCH (n) WHERE n.id IN [6, 7, 8] DETACH DELETE n")
    agree()


def test_max_rows_counts_the_matches_not_the_groups():
    g, params = random_graph(2)
    q = "MATCH (a)-[:F]->(b)-[:F]->(c) RETURN c.id AS id, count(*) AS n"
    total = g.cypher("MATCH (a)-[:F]->(b)-[:F]->(c) WITH a, b, c RETURN count(*) AS n").to_list()[0]["n"]
    assert len(g.cypher(q, max_rows=total)) >= 1
    for streaming in (True, False):
        with pytest.raises(Exception, match=f"produced {total} rows, exceeding max_rows limit of {total - 1}"):
            g.cypher(q, max_rows=total - 1, streaming=streaming)


def outcome(g, query, params=None, **options):
    try:
        return rows(g.cypher(query, params=params, **options))
    except Exception as e:  # the error text is part of the answer
        return type(e).__name__, str(e)


@pytest.mark.parametrize("match, rest", [
    ("MATCH (a)-[:F]->(b) WHERE b.name =~ '['", "RETURN count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c) WHERE a.age > 0 AND range(1, c.id, 0) = []", "RETURN b.id AS k, count(*) AS n"),
    ("MATCH (a)-[:F]->(b)-[:G]->(c)", "RETURN c.id AS k, sum(size(range(1, a.id, 0))) AS s"),
    # No match reaches the condition: no error either way.
    ("MATCH (a:Missing)-[:F]->(b) WHERE b.name =~ '['", "RETURN count(*) AS n"),
])
def test_condition_errors_match_row_by_row(match, rest):
    g, _ = random_graph(3)
    carried = "a, b, c" if "(c)" in match else "a, b"
    assert outcome(g, f"{match} {rest}") == outcome(g, f"{match} WITH {carried} {rest}")


def mixed_age_graph(bulk):
    """Persons with integer, float, NaN, Null and text ages and follows in
    both directions, self-loops, a two-cycle and a parallel pair; `bulk` loads the nodes
    and connections from frames (the graph's compact form), else they are
    written by Cypher."""
    ages = [10, 25, 29.5, 30, float("nan"), None, 41, 18]
    follows = [(a, b) for a in range(1, 9) for b in range(1, 9) if (a * 3 + b) % 4 == 0 or a == b == 2]
    if bulk:
        g = ombrix.KnowledgeGraph()
        g.add_nodes(pd.DataFrame({"id": range(1, 9), "name": [f"p{i}" for i in range(1, 9)], "age": ages}),
                    "Person", "id", "name")
        g.add_connections(pd.DataFrame(follows, columns=["s", "d"]), "FOLLOWS", "Person", "s", "Person", "d")
    else:
        g = ombrix.KnowledgeGraph()
        g.cypher("UNWIND range(1, 8) AS i CREATE (:Person {id: i})")
        g.cypher("UNWIND $ages AS r MATCH (p:Person) WHERE p.id = r[0] SET p.age = r[1]",
                 params={"ages": [[i + 1, a] for i, a in enumerate(ages) if a is not None]})
        g.cypher("MATCH (p:Person {id: 7}) SET p.age = 'young'")
        g.cypher("UNWIND $pairs AS r MATCH (a:Person), (b:Person) WHERE a.id = r[0] AND b.id = r[1] "
                 "CREATE (a)-[:FOLLOWS]->(b)", params={"pairs": [list(f) for f in follows]})
    # A two-cycle, and a second connection beside 1 -> 5.
    g.cypher("MATCH (a:Person {id: 3}), (b:Person {id: 5}), (c:Person {id: 1}) "
             "CREATE (a)-[:FOLLOWS]->(b), (b)-[:FOLLOWS]->(a), (c)-[:FOLLOWS]->(b)")
    return g


# A condition on the middle node of a two-hop count: each person counted
# as often as its in-degree times its out-degree, where the condition holds.
# Comparisons of NaN, Null, text against numbers and a missing parameter
# must give the row-by-row answer or error.
MIDDLE = [
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {"max_age": 30}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {"max_age": 29.5}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "$max_age > b.age", {"max_age": 30}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age <= 29.5", {}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {"max_age": float("nan")}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {"max_age": None}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {"max_age": "x"}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age < $max_age", {}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "NOT b.age >= 30", {}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age + 1 < 30", {}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)", "b.age * 2 < 60", {}),
    ("(a:Person)<-[:FOLLOWS]-(b:Person)<-[:FOLLOWS]-(c:Person)", "b.age < $max_age", {"max_age": 30}),
    ("(a:Person)-[:FOLLOWS]-(b:Person)-[:FOLLOWS]-(c:Person)", "b.age < $max_age", {"max_age": 30}),
    ("(a:Person)-[:FOLLOWS]->(b:Person)<-[:FOLLOWS]-(c:Person)", "b.age > 20 AND b.age < 45", {}),
    ("(a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)", "b.age < $max_age", {"max_age": 30}),
]


@pytest.mark.parametrize("bulk", [True, False])
@pytest.mark.parametrize("pattern, condition, params", MIDDLE)
def test_middle_node_condition_counts_as_row_by_row(bulk, pattern, condition, params):
    g = mixed_age_graph(bulk)
    query = f"MATCH {pattern} WHERE {condition} RETURN count(*) AS paths"
    fused = outcome(g, query, params)
    assert fused == outcome(g, f"MATCH {pattern} WHERE {condition} WITH a, b, c RETURN count(*) AS paths", params)
    assert fused == outcome(g, query, params, streaming=False)
    assert fused == outcome(g, query, params, disable_optimizer=True)
    if isinstance(fused, list):
        assert g.cypher("PROFILE " + query, params=params).profile[0]["clause"].startswith("FusedMatchCount")


# Two-hop shapes whose steps can take the same connection: (first step's
# types, its direction, second step's types, its direction, labels of a and
# c), the direction read left to right.
TWO_HOPS = [
    ("F", "->", "F", "->", None, None),
    ("F", "<-", "F", "<-", None, None),
    ("F", "-", "F", "-", None, None),
    ("F", "->", "F", "<-", None, None),
    ("F", "<-", "F|G", "->", None, None),
    ("F", "-", "F|G", "->", None, None),
    ("F|G", "->", "G", "-", "A", "B"),
    # Untyped: the connections of both types between two nodes are parallel.
    ("", "->", "", "->", None, None),
    ("", "-", "", "-", None, None),
    ("", "<-", "", "->", None, None),
    ("", "->", "F", "-", None, "A"),
]


def arrow(types, direction):
    body = f"[:{types}]" if types else "[]"
    return {"->": f"-{body}->", "<-": f"<-{body}-", "-": f"-{body}-"}[direction]


def oracle_steps(connections, types, direction):
    """(connection, from, to) per way a step walks; an undirected step walks
    every connection both ways, a self-loop too, as the matcher does."""
    wanted = set(types.split("|")) if types else {"F", "G"}
    out = []
    for i, (s, t, d) in enumerate(connections):
        if t not in wanted:
            continue
        if direction in ("->", "-"):
            out.append((i, s, d))
        if direction in ("<-", "-"):
            out.append((i, d, s))
    return out


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("t1, d1, t2, d2, la, lc", TWO_HOPS)
@pytest.mark.parametrize("off", [False, True])
def test_two_hop_counts_take_each_connection_once(seed, t1, d1, t2, d2, la, lc, off):
    """On graphs with self-loops, parallel connections and both directions
    between nodes, the fused count of a two-hop pattern equals the paths
    whose two steps take different connections, enumerated here from the
    connection list; with the optimiser on and off."""
    g, _, nodes, connections = random_graph_and_data(seed)
    label = dict(zip(nodes["id"], nodes["label"]))
    weight = dict(zip(nodes["id"], nodes["w"]))
    a = f"(a:{la})" if la else "(a)"
    c = f"(c:{lc})" if lc else "(c)"
    pattern = f"{a}{arrow(t1, d1)}(b){arrow(t2, d2)}{c}"
    paths = [(x, y, z) for r1, x, y in oracle_steps(connections, t1, d1)
             for r2, y2, z in oracle_steps(connections, t2, d2)
             if y2 == y and r1 != r2 and (la is None or label[x] == la) and (lc is None or label[z] == lc)]
    expected = {}
    for x, _, z in paths:
        n, total = expected.get(z, (0, 0))
        w = weight[x]
        expected[z] = (n + 1, total + (0 if pd.isna(w) else int(w)))
    for query in (f"MATCH {pattern} RETURN count(*) AS n", f"MATCH {pattern} RETURN c.id AS k, count(*) AS n"):
        assert "FusedMatchCount" in g.cypher("PROFILE " + query, disable_optimizer=off).profile[0]["clause"], query
    assert g.cypher(f"MATCH {pattern} RETURN count(*) AS n", disable_optimizer=off).to_list() == [{"n": len(paths)}]
    got = {r["k"]: (r["n"], r["s"] or 0) for r in g.cypher(
        f"MATCH {pattern} RETURN c.id AS k, count(*) AS n, sum(a.w) AS s", disable_optimizer=off).to_list()}
    assert got == expected
    # A condition on a position: the ways taken away pass it too.
    where = [(x, y, z) for x, y, z in paths if pd.notna(weight[y]) and int(weight[y]) > 10]
    assert g.cypher(f"MATCH {pattern} WHERE b.w > 10 RETURN count(*) AS n",
                    disable_optimizer=off).to_list() == [{"n": len(where)}]
