"""The optimiser's rewrites keep every answer: each query of the corpus gives the
same rows with the optimiser on, off and with each pass switched off alone, and
those rows equal an answer computed with pandas merges and networkx.

The corpus is data: (name, query, params, oracle, mode). An oracle takes the
frames the graph was loaded from and returns the expected rows as tuples.
Modes: "bag" compares multisets, "ordered" compares in order (ORDER BY fixes
it), ("limit", n) wants min(n, len(full)) rows, all from the full answer the
oracle gives, and ("groups", n) the same for the groups of a grouping query.

Semantics the oracles encode: a comparison with a missing or Null property is
unknown (the row goes); Int 3 equals Float 3.0; a hop range gives one row
per trail (no connection twice; nodes and the source may repeat).
"""

import collections
import re
import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix
from graph_trails import walk_levels

N_PERSON, N_CITY, N_COMPANY, N_FOLLOWS = 800, 40, 30, 3200
CITY0, COMPANY0 = 10000, 20000
FIRST = ["Ann", "Bo", "Al", "Alva", "Cy", "Dag", "Eli", "Bob", "Ida", "Ola"]
COUNTRIES = ["NO", "SE", "DK", "FI", "IS"]
SECTORS = ["tech", "retail", "energy"]
ROLES = ["dev", "ops", "sales"]
PASSES = ombrix.cypher_pass_names()


def generate(seed=20261216):
    rng = np.random.default_rng(seed)
    pid = np.arange(N_PERSON)
    person = pd.DataFrame({
        "pid": pid,
        "name": [f"{FIRST[k]}_{i}" for k, i in zip(rng.integers(0, len(FIRST), N_PERSON), pid)],
        "age": rng.integers(18, 90, N_PERSON),
        "nick": [None if r < 0.3 else f"n{i % 13}" for r, i in zip(rng.random(N_PERSON), pid)],
    })
    # score: an Int on a third of the people, a Float on a third, missing on the rest.
    kind = pid % 3
    person["score"] = np.where(kind == 0, rng.integers(0, 6, N_PERSON).astype(float),
                               rng.integers(0, 12, N_PERSON) / 2.0)
    city = pd.DataFrame({"cid": CITY0 + np.arange(N_CITY), "name": [f"City{i}" for i in range(N_CITY)],
                         "country": [COUNTRIES[k] for k in rng.integers(0, len(COUNTRIES), N_CITY)]})
    company = pd.DataFrame({"coid": COMPANY0 + np.arange(N_COMPANY),
                            "name": [f"Co{i}" for i in range(N_COMPANY)],
                            "sector": [SECTORS[k] for k in rng.integers(0, len(SECTORS), N_COMPANY)]})
    follows = pd.DataFrame({"src": rng.integers(0, N_PERSON, N_FOLLOWS), "dst": rng.integers(0, N_PERSON, N_FOLLOWS)})
    follows = follows[follows.src != follows.dst].drop_duplicates(["src", "dst"]).reset_index(drop=True)
    follows["since"] = rng.integers(1990, 2026, len(follows))
    weight = np.round(rng.random(len(follows)), 2)
    follows["weight"] = np.where(rng.random(len(follows)) < 0.2, np.nan, weight)
    housed = rng.random(N_PERSON) < 0.9
    lives = pd.DataFrame({"pid": pid[housed], "cid": CITY0 + rng.integers(0, N_CITY, housed.sum())})
    lives["since"] = rng.integers(2000, 2026, len(lives))
    employed = rng.random(N_PERSON) < 0.6
    works = pd.DataFrame({"pid": pid[employed], "coid": COMPANY0 + rng.integers(0, N_COMPANY, employed.sum())})
    works["role"] = [ROLES[k] for k in rng.integers(0, len(ROLES), len(works))]
    works["since"] = rng.integers(2000, 2026, len(works))
    return {"P": person, "C": city, "CO": company, "F": follows, "L": lives, "W": works}


def load(d, index=True, make=None):
    g = (make or ombrix.KnowledgeGraph)()
    p = d["P"]
    kind = p.pid % 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ints = p[kind == 0].copy()
        ints["score"] = ints.score.astype(np.int64)
        g.add_nodes(ints, "Person", "pid", "name")
        g.add_nodes(p[kind == 1], "Person", "pid", "name")
        g.add_nodes(p[kind == 2].drop(columns=["score"]), "Person", "pid", "name")
        g.add_nodes(d["C"], "City", "cid", "name")
        g.add_nodes(d["CO"], "Company", "coid", "name")
        g.add_connections(d["F"], "FOLLOWS", "Person", "src", "Person", "dst", columns=["since", "weight"])
        g.add_connections(d["L"], "LIVES_IN", "Person", "pid", "City", "cid", columns=["since"])
        g.add_connections(d["W"], "WORKS_AT", "Person", "pid", "Company", "coid", columns=["role", "since"])
    if index:
        g.create_index("Person", "score")
    return g


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module")
def graph(data):
    return load(data)


def hook_graph():
    # The tree hook reads graphs of the test module's own class.
    return pytest.importorskip("_ombrix_testing").connections_new_graph()


@pytest.fixture(scope="module")
def tgraph(data):
    return load(data, make=hook_graph)


# ---- helpers ---------------------------------------------------------------------------------

def plain(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, float) and v != v:
        return None
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def tuples(frame, cols):
    return [tuple(plain(v) for v in row) for row in frame[cols].itertuples(index=False, name=None)]


def sort_key(row):
    return tuple((v is None, "" if v is None else str(type(v)), "" if v is None else v) for v in row)


def rows_of(result):
    return [tuple(plain(v) for v in r.values()) for r in result]


def P(d):
    return d["P"]


def scored(d):
    """People with a score, Int and Float alike."""
    p = d["P"]
    return p[p.pid % 3 != 2]


def lives(d):
    return d["L"].merge(d["C"], on="cid", suffixes=("", "_c"))


def works(d):
    return d["W"].merge(d["CO"], on="coid", suffixes=("", "_co"))


def follows_graph(d):
    g = nx.MultiDiGraph()
    g.add_nodes_from(d["P"].pid.tolist())
    g.add_edges_from(zip(d["F"].src.tolist(), d["F"].dst.tolist()))
    return g


def walk_targets(d, starts, lo, hi):
    g = follows_graph(d)
    return [(s, t) for s in starts for t, _ in walk_levels(g, s, lo, hi)]


def undirected_follows(d):
    f = d["F"]
    out = f.rename(columns={"src": "a", "dst": "b"}).assign(start="a")
    back = f.rename(columns={"dst": "a", "src": "b"}).assign(start="b")
    return pd.concat([out, back], ignore_index=True)


# ---- oracles that need more than one line ----------------------------------------------------

def o_same_age_as_first(d):
    p = P(d)
    a = p[p.pid < 5][["pid", "age"]]
    m = a.merge(p[["pid", "age"]], on="age", suffixes=("_a", "_b"))
    return tuples(m, ["pid_a", "pid_b"])


def o_unwind_eq(d):
    p = P(d)
    return [(x, i) for x in (20, 30, 45) for i in p.pid[p.age == x]]


def o_start_is_peer(d):
    u = undirected_follows(d)
    # startNode(r) = b: the connection runs from b to a.
    return tuples(u[(u.start == "b") & (u.a < 60)], ["a", "b"])


def o_end_is_peer(d):
    u = undirected_follows(d)
    return tuples(u[(u.start == "a") & (u.a < 60)], ["a", "b"])


def o_start_is_anchor(d):
    u = undirected_follows(d)
    return tuples(u[(u.start == "b") & (u.b == 7)], ["a"])


def o_weight_not_over(d):
    f = d["F"]
    return tuples(f[(f.src < 200) & (f.weight <= 0.5)], ["src", "dst"])


def o_follow_types(d):
    f, w = d["F"], works(d)
    a = f[(f.src < 40) & (f.since > 2015)][["src", "dst"]].rename(columns={"dst": "x"})
    b = w[(w.pid < 40) & (w.role == "dev")][["pid", "coid"]].rename(columns={"pid": "src", "coid": "x"})
    return tuples(pd.concat([a, b]), ["src", "x"])


def o_hidden_city(d):
    # WITH a hides c, so the second MATCH binds c anew: a's employer.
    lv, w = d["L"], d["W"]
    a = lv[lv.pid < 100][["pid"]]
    return tuples(a.merge(w, on="pid"), ["pid", "coid"])


def o_city_counts(d):
    lv, p = lives(d), P(d)
    m = lv.merge(p[p.age > 50][["pid"]], on="pid")
    c = m.groupby("name").size().reset_index(name="n")
    return tuples(c, ["name", "n"])


def o_city_counts_over(d, least):
    c = lives(d).groupby("name").size().reset_index(name="n")
    return tuples(c[c.n >= least], ["name", "n"])


def o_followed_old(d):
    f, p = d["F"], P(d)
    old = p[p.age > 75].pid
    return [(t,) for t in sorted(set(f.dst[f.dst.isin(old)]))]


def o_distinct_two_patterns(d):
    # Every person who follows someone living in a Norwegian city, once.
    f, lv = d["F"], lives(d)
    no = lv[lv.country == "NO"].pid
    return [(s,) for s in sorted(set(f.src[f.dst.isin(no)]))]


def o_distinct_where_after(d):
    f, p = d["F"], P(d)
    old = set(p.pid[p.age > 80])
    return [(s,) for s in sorted({s for s, t in zip(f.src, f.dst) if t in old and s < 300})]


def o_cross(d):
    w = d["W"]
    return [(p, "City3") for p in w.pid[w.pid < 50]]


def o_anchored_city(d):
    lv = d["L"]
    return tuples(lv[lv.cid == CITY0 + 3], ["pid"])


def o_varlen_counts(d, start, lo, hi):
    g = follows_graph(d)
    c = collections.Counter(t for t, _ in walk_levels(g, start, lo, hi))
    return list(c.items())


def o_distinct_then_varlen(d):
    g = follows_graph(d)
    starts = P(d).pid[P(d).age == 33].tolist()
    c = collections.Counter(t for s in starts for t, _ in walk_levels(g, s, 1, 2))
    return list(c.items())


def o_works_or_lives_company(d):
    w = works(d)
    return tuples(w[w.pid < 60], ["pid", "name"])


def o_optional_tech(d):
    w = works(d)
    tech = w[w.sector == "tech"][["pid", "name"]]
    base = P(d)[P(d).pid < 40][["pid"]]
    return tuples(base.merge(tech, on="pid", how="left"), ["pid", "name"])


def o_union(d):
    p, c = P(d), d["C"]
    return [(i,) for i in p.pid[p.age == 20]] + [(i,) for i in c.cid[c.country == "NO"]]


def o_two_anchored_matches(d):
    w, lv = d["W"], d["L"]
    a = w[w.pid == 11][["pid", "coid"]].merge(lv[lv.pid == 11][["pid", "cid"]], on="pid")
    return tuples(a, ["coid", "cid"])


def o_company_roles(d):
    w = works(d)
    c = w[w.sector == "tech"].groupby("name").size().reset_index(name="n")
    return tuples(c, ["name", "n"])


def o_node_prop_join(d):
    w = works(d)
    first = w[w.pid == 5][["coid"]]
    return tuples(first.merge(w, on="coid"), ["pid"])


S = scored

CORPUS = [
    # node placements
    ("equals", "MATCH (p:Person) WHERE p.age = 30 RETURN p.id", None,
     lambda d: tuples(P(d)[P(d).age == 30], ["pid"]), "bag"),
    ("range", "MATCH (p:Person) WHERE p.age > 30 AND p.age < 40 RETURN p.id, p.age", None,
     lambda d: tuples(P(d)[(P(d).age > 30) & (P(d).age < 40)], ["pid", "age"]), "bag"),
    ("mirrored_bounds", "MATCH (p:Person) WHERE 40 >= p.age AND 35 <= p.age RETURN p.id", None,
     lambda d: tuples(P(d)[(P(d).age <= 40) & (P(d).age >= 35)], ["pid"]), "bag"),
    ("inline_and_where", "MATCH (p:Person {age: 35}) WHERE p.age > 30 AND p.name STARTS WITH 'A' RETURN p.id", None,
     lambda d: tuples(P(d)[(P(d).age == 35) & P(d).name.str.startswith("A")], ["pid"]), "bag"),
    ("in_list", "MATCH (p:Person) WHERE p.age IN [20, 21, 22] RETURN p.id", None,
     lambda d: tuples(P(d)[P(d).age.isin([20, 21, 22])], ["pid"]), "bag"),
    ("starts_with", "MATCH (p:Person) WHERE p.nick STARTS WITH 'n1' RETURN p.id, p.nick", None,
     lambda d: tuples(P(d)[P(d).nick.fillna("").str.startswith("n1")], ["pid", "nick"]), "bag"),
    ("id_call", "MATCH (p:Person) WHERE 5 = id(p) RETURN p.name", None,
     lambda d: tuples(P(d)[P(d).pid == 5], ["name"]), "bag"),
    ("two_equals_same_property", "MATCH (p:Person) WHERE p.age = 30 AND p.age = 31 RETURN p.id", None,
     lambda d: [], "bag"),
    ("param_equals", "MATCH (p:Person) WHERE p.age = $age RETURN p.id", {"age": 44},
     lambda d: tuples(P(d)[P(d).age == 44], ["pid"]), "bag"),
    ("param_bound", "MATCH (p:Person) WHERE p.age >= $lo AND p.age <= 20 RETURN p.id", {"lo": 19},
     lambda d: tuples(P(d)[(P(d).age >= 19) & (P(d).age <= 20)], ["pid"]), "bag"),
    ("null_literal_bound", "MATCH (p:Person) WHERE p.score > null RETURN p.id", None, lambda d: [], "bag"),
    ("null_literal_equals", "MATCH (p:Person) WHERE p.age = null RETURN p.id", None, lambda d: [], "bag"),
    ("unwind_equals_var", "UNWIND [20, 30, 45] AS x MATCH (p:Person) WHERE p.age = x RETURN x, p.id", None,
     o_unwind_eq, "bag"),
    ("equals_node_prop", "MATCH (a:Person) WHERE a.id < 5 MATCH (b:Person) WHERE b.age = a.age "
     "RETURN a.id, b.id", None, o_same_age_as_first, "bag"),
    ("equals_node_prop_join", "MATCH (a:Person)-[:WORKS_AT]->(c:Company) WHERE a.id = 5 "
     "MATCH (b:Person)-[:WORKS_AT]->(c2:Company) WHERE c2.name = c.name RETURN b.id", None, o_node_prop_join, "bag"),
    # the indexed property holding Int and Float values
    ("index_int_equals_float", "MATCH (p:Person) WHERE p.score = 3 RETURN p.id", None,
     lambda d: tuples(S(d)[S(d).score == 3], ["pid"]), "bag"),
    ("index_float_equals_int", "MATCH (p:Person) WHERE p.score = 2.0 RETURN p.id", None,
     lambda d: tuples(S(d)[S(d).score == 2], ["pid"]), "bag"),
    ("index_range_mixed", "MATCH (p:Person) WHERE p.score >= 1 AND p.score < 2.5 RETURN p.id", None,
     lambda d: tuples(S(d)[(S(d).score >= 1) & (S(d).score < 2.5)], ["pid"]), "bag"),
    ("index_in_mixed", "MATCH (p:Person) WHERE p.score IN [1, 4.0, 5.5] RETURN p.id", None,
     lambda d: tuples(S(d)[S(d).score.isin([1, 4, 5.5])], ["pid"]), "bag"),
    ("index_lower_only", "MATCH (p:Person) WHERE p.score < 1 RETURN p.id", None,
     lambda d: tuples(S(d)[S(d).score < 1], ["pid"]), "bag"),
    # OR chains
    ("or_chain", "MATCH (p:Person) WHERE p.age = 20 OR p.age = 25 OR p.age = 88 RETURN p.id", None,
     lambda d: tuples(P(d)[P(d).age.isin([20, 25, 88])], ["pid"]), "bag"),
    ("or_chain_param", "MATCH (p:Person) WHERE p.age = 20 OR p.age = $a OR p.nick = 'n3' RETURN p.id", {"a": 30},
     lambda d: tuples(P(d)[P(d).age.isin([20, 30]) | (P(d).nick == "n3")], ["pid"]), "bag"),
    ("or_then_and", "MATCH (p:Person) WHERE (p.age = 20 OR p.age = 21) AND p.nick IS NOT NULL RETURN p.id", None,
     lambda d: tuples(P(d)[P(d).age.isin([20, 21]) & P(d).nick.notna()], ["pid"]), "bag"),
    # relationship filters
    ("rel_type_and_prop", "MATCH (a:Person)-[r]->(b) WHERE type(r) = 'FOLLOWS' AND r.since > 2015 AND a.id < 40 "
     "OR type(r) = 'WORKS_AT' AND r.role = 'dev' AND a.id < 40 RETURN a.id, b.id", None, o_follow_types, "bag"),
    ("rel_prop_mirrored", "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE 2020 < r.since AND a.id < 100 "
     "RETURN a.id, b.id", None,
     lambda d: tuples(d["F"][(d["F"].since > 2020) & (d["F"].src < 100)], ["src", "dst"]), "bag"),
    ("rel_type_in_or_prop", "MATCH (a:Person)-[r]->(x) WHERE type(r) IN ['LIVES_IN'] OR r.role = 'ops' "
     "RETURN a.id, x.id", None,
     lambda d: tuples(d["L"], ["pid", "cid"]) + tuples(d["W"][d["W"].role == "ops"], ["pid", "coid"]), "bag"),
    ("rel_not_drops_null", "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE NOT r.weight > 0.5 AND a.id < 200 "
     "RETURN a.id, b.id", None, o_weight_not_over, "bag"),
    ("rel_ne_null", "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE r.weight <> null RETURN a.id", None,
     lambda d: [], "bag"),
    ("rel_param_stays", "MATCH (a:Person)-[r:WORKS_AT]->(c:Company) WHERE r.since > $y RETURN a.id, c.id",
     {"y": 2020}, lambda d: tuples(d["W"][d["W"].since > 2020], ["pid", "coid"]), "bag"),
    ("start_node_is_peer", "MATCH (a:Person)-[r:FOLLOWS]-(b:Person) WHERE startNode(r) = b AND a.id < 60 "
     "RETURN a.id, b.id", None, o_start_is_peer, "bag"),
    ("end_node_is_peer", "MATCH (a:Person)-[r:FOLLOWS]-(b:Person) WHERE endNode(r) = b AND a.id < 60 "
     "RETURN a.id, b.id", None, o_end_is_peer, "bag"),
    ("start_node_reversed", "MATCH (a:Person)-[r:FOLLOWS]-(b:Person {id: 7}) WHERE startNode(r) = b RETURN a.id",
     None, o_start_is_anchor, "bag"),
    ("start_node_is_source", "MATCH (a:Person)-[r:FOLLOWS]-() WHERE startNode(r) = a AND a.id < 30 "
     "RETURN a.id", None, lambda d: tuples(d["F"][d["F"].src < 30], ["src"]), "bag"),
    ("id_of_start_node", "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE id(startNode(r)) = id(a) AND a.id < 20 "
     "RETURN a.id, b.id", None, lambda d: tuples(d["F"][d["F"].src < 20], ["src", "dst"]), "bag"),
    # pass-through WITH
    ("with_pass_through", "MATCH (a:Person) WHERE a.id < 50 WITH a MATCH (a)-[:LIVES_IN]->(c:City) "
     "RETURN a.id, c.name", None,
     lambda d: tuples(lives(d)[lives(d).pid < 50], ["pid", "name"]), "bag"),
    ("with_hides_variable", "MATCH (a:Person)-[:LIVES_IN]->(c:City) WHERE a.id < 100 WITH a "
     "MATCH (a)-[:WORKS_AT]->(c) RETURN a.id, c.id", None, o_hidden_city, "bag"),
    # desugared aggregate, group limits and row limits
    ("desugar", "MATCH (a:Person) WHERE a.age > 50 MATCH (a)-[:LIVES_IN]->(c:City) RETURN c.name, count(a) AS n",
     None, o_city_counts, "bag"),
    ("desugar_no_where", "MATCH (c:Company {sector: 'tech'}) MATCH (a:Person)-[:WORKS_AT]->(c) "
     "RETURN c.name, count(*) AS n", None, o_company_roles, "bag"),
    ("limit_into_match", "MATCH (p:Person) WHERE p.age > 50 RETURN p.id LIMIT 5", None,
     lambda d: tuples(P(d)[P(d).age > 50], ["pid"]), ("limit", 5)),
    # Few matches pass this WHERE: a first capped match run finds too few rows.
    ("limit_sparse_where", "MATCH (p:Person) WHERE p.age % 89 = 0 RETURN p.id LIMIT 5", None,
     lambda d: tuples(P(d)[P(d).age % 89 == 0], ["pid"]), ("limit", 5)),
    ("limit_rel_filter", "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE r.since = 2001 RETURN a.id, b.id LIMIT 7",
     None, lambda d: tuples(d["F"][d["F"].since == 2001], ["src", "dst"]), ("limit", 7)),
    ("group_limit", "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name, count(*) AS n LIMIT 3", None,
     lambda d: o_city_counts_over(d, 0), ("groups", 3)),
    ("group_limit_with_where", "MATCH (p:Person)-[:LIVES_IN]->(c:City) WITH c.name AS name, count(*) AS n "
     "WHERE n >= 22 LIMIT 2 RETURN name, n", None, lambda d: o_city_counts_over(d, 22), ("groups", 2)),
    ("order_limit", "MATCH (p:Person) WHERE p.age < 25 RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 9", None,
     lambda d: tuples(P(d)[P(d).age < 25].sort_values(["age", "pid"], ascending=[False, True]).head(9),
                      ["pid", "age"]), "ordered"),
    # distinct
    ("distinct_where", "MATCH (p:Person)-[:FOLLOWS]->(q:Person) WHERE q.age > 75 RETURN DISTINCT q.id", None,
     o_followed_old, "bag"),
    ("distinct_two_patterns", "MATCH (p:Person)-[:FOLLOWS]->(q:Person), (q)-[:LIVES_IN]->(c:City {country: 'NO'}) "
     "RETURN DISTINCT p.id", None, o_distinct_two_patterns, "bag"),
    ("distinct_where_on_other", "MATCH (p:Person)-[:FOLLOWS]->(q:Person) WHERE q.age > 80 AND p.id < 300 "
     "RETURN DISTINCT p.id", None, o_distinct_where_after, "bag"),
    # order of work
    ("patterns_reordered", "MATCH (a:Person)-[:WORKS_AT]->(co:Company), (c:City {name: 'City3'}) WHERE a.id < 50 "
     "RETURN a.id, c.name", None, o_cross, "bag"),
    ("anchored_end", "MATCH (p:Person)-[:LIVES_IN]->(c:City {id: %d}) RETURN p.id" % (CITY0 + 3), None,
     o_anchored_city, "bag"),
    ("two_anchored_matches", "MATCH (a:Person {id: 11})-[:WORKS_AT]->(co:Company) "
     "MATCH (a:Person {id: 11})-[:LIVES_IN]->(c:City) RETURN co.id, c.id", None, o_two_anchored_matches, "bag"),
    # hop ranges
    ("varlen_distinct", "MATCH (a:Person {id: 3})-[:FOLLOWS*1..3]->(b:Person) RETURN DISTINCT b.id", None,
     lambda d: sorted({(t,) for _, t in walk_targets(d, [3], 1, 3)}), "bag"),
    ("varlen_counts", "MATCH (a:Person {id: 3})-[:FOLLOWS*1..3]->(b:Person) RETURN b.id, count(*) AS n", None,
     lambda d: o_varlen_counts(d, 3, 1, 3), "bag"),
    ("varlen_2_3_distinct", "MATCH (a:Person {id: 8})-[:FOLLOWS*2..3]->(b:Person) RETURN DISTINCT b.id", None,
     lambda d: sorted({(t,) for _, t in walk_targets(d, [8], 2, 3)}), "bag"),
    ("varlen_2_3_counts", "MATCH (a:Person {id: 8})-[:FOLLOWS*2..3]->(b:Person) RETURN b.id, count(*) AS n", None,
     lambda d: o_varlen_counts(d, 8, 2, 3), "bag"),
    ("varlen_count_distinct", "MATCH (a:Person {id: 3})-[:FOLLOWS*1..3]->(b:Person) RETURN count(DISTINCT b) AS n",
     None, lambda d: [(len({t for _, t in walk_targets(d, [3], 1, 3)}),)], "bag"),
    ("distinct_with_then_varlen", "MATCH (a:Person) WHERE a.age = 33 WITH DISTINCT a "
     "MATCH (a)-[:FOLLOWS*1..2]->(b) RETURN b.id, count(*) AS n", None, o_distinct_then_varlen, "bag"),
    # alternatives and end-node types
    ("alternatives_one_type_fits", "MATCH (p:Person)-[:WORKS_AT|LIVES_IN]->(x:Company) WHERE p.id < 60 "
     "RETURN p.id, x.name", None, o_works_or_lives_company, "bag"),
    ("target_type_known", "MATCH (p:Person)-[:WORKS_AT]->(x:Company) WHERE p.id < 60 RETURN p.id, x.name", None,
     o_works_or_lives_company, "bag"),
    ("target_type_wrong", "MATCH (p:Person)-[:WORKS_AT]->(x:City) RETURN p.id", None, lambda d: [], "bag"),
    ("incoming_source_type", "MATCH (c:Company)<-[:WORKS_AT]-(p:Person) WHERE c.id = %d RETURN p.id" % COMPANY0,
     None, lambda d: tuples(d["W"][d["W"].coid == COMPANY0], ["pid"]), "bag"),
    # optional, cost order, union
    ("optional_where", "MATCH (p:Person) WHERE p.id < 40 OPTIONAL MATCH (p)-[:WORKS_AT]->(c:Company) "
     "WHERE c.sector = 'tech' RETURN p.id, c.name", None, o_optional_tech, "bag"),
    ("cost_order", "MATCH (p:Person) WHERE p.name STARTS WITH 'A' OR p.age = 33 RETURN p.id", None,
     lambda d: tuples(P(d)[P(d).name.str.startswith("A") | (P(d).age == 33)], ["pid"]), "bag"),
    ("union", "MATCH (p:Person) WHERE p.age = 20 RETURN p.id AS x UNION ALL "
     "MATCH (c:City) WHERE c.country = 'NO' RETURN c.id AS x", None, o_union, "bag"),
]


# Left out of the oracle comparison for now: the plain path and the optimised
# one agree on them, but both give a wrong answer, for reasons outside the
# optimiser that the cypher-correctness-mends work takes up.
# - id_of_start_node: id() of the node value startNode(r) gives Null (an
#   element held as a value), so the WHERE keeps no row.
# - with_hides_variable: WITH a keeps c bound for the next MATCH, which then
#   looks for a WORKS_AT connection to the city instead of binding c anew.
ORACLE_PENDING = {"id_of_start_node", "with_hides_variable"}


def corpus_params(skip=()):
    return [pytest.param(q, params, o, mode, id=name) for name, q, params, o, mode in CORPUS if name not in skip]


def settings():
    yield "default", {}
    yield "off", {"disable_optimizer": True}
    for name in PASSES:
        yield name, {"disabled_passes": [name]}


def check(got, want, mode):
    if mode == "ordered":
        assert got == want
        return
    if mode == "bag":
        assert sorted(got, key=sort_key) == sorted(want, key=sort_key)
        return
    _, n = mode
    assert len(got) == min(n, len(want))
    # Every row (every group, with its complete count) comes from the full answer.
    assert not collections.Counter(got) - collections.Counter(want)


@pytest.mark.parametrize("query,params,oracle,mode", corpus_params(skip=ORACLE_PENDING))
def test_corpus_matches_oracle(graph, data, query, params, oracle, mode):
    want = [tuple(plain(v) for v in row) for row in oracle(data)]
    check(rows_of(graph.cypher(query, params=params)), want, mode)


@pytest.mark.parametrize("query,params,oracle,mode", corpus_params())
def test_corpus_same_rows_in_every_pass_setting(graph, data, query, params, oracle, mode):
    full = [tuple(plain(v) for v in row) for row in oracle(data)]
    reference = rows_of(graph.cypher(query, params=params, disable_optimizer=True))
    for name, kwargs in settings():
        got = rows_of(graph.cypher(query, params=params, **kwargs))
        if isinstance(mode, tuple):
            check(got, full, mode)
        else:
            check(got, reference, mode)


def test_corpus_oracles_see_rows(data):
    # Queries whose answer is empty by design are named here; any other
    # empty oracle would make its check blind.
    empty = {"two_equals_same_property", "null_literal_bound", "null_literal_equals",
             "rel_ne_null", "target_type_wrong"}
    for name, _, _, oracle, _ in CORPUS:
        assert (len(oracle(data)) == 0) == (name in empty), name


def test_index_changes_no_answer(data):
    unindexed = load(data, index=False)
    indexed = load(data)
    for name, q, params, _, mode in CORPUS:
        if name.startswith("index_"):
            a = sorted(rows_of(unindexed.cypher(q, params=params)), key=sort_key)
            b = sorted(rows_of(indexed.cypher(q, params=params)), key=sort_key)
            assert a == b and a, name


def test_missing_parameter_fails_in_every_setting(graph):
    # A parameter the call lacks is never placed: the WHERE reports it.
    for name, kwargs in settings():
        with pytest.raises(ombrix.CypherExecutionError, match="Missing parameter"):
            graph.cypher("MATCH (p:Person) WHERE p.age = $missing RETURN p.id", params={"other": 1}, **kwargs)


# ---- reordering of MATCH clauses needs the connection statistics ------------------------------

def test_reordered_match_clauses_keep_rows(data):
    g = load(data)
    g.rebuild_caches()
    q = ("MATCH (a:Person {id: 11})-[:FOLLOWS]->(b:Person) MATCH (a:Person {id: 11})-[:WORKS_AT]->(c:Company) "
         "RETURN b.id, c.id")
    f, w = data["F"], data["W"]
    want = sorted((b, c) for b in f.dst[f.src == 11] for c in w.coid[w.pid == 11])
    assert want
    for name, kwargs in settings():
        assert sorted(rows_of(g.cypher(q, **kwargs))) == want, name


def test_plan_depends_on_no_earlier_call(data):
    # The statistics that order MATCH clauses come from the graph, not from
    # a cache that describe() or a fused count happens to fill: one query
    # shows one plan however the process got there.
    q = ("MATCH (a:Person {id: 11})-[:FOLLOWS]->(b:Person) MATCH (a:Person {id: 11})-[:WORKS_AT]->(c:Company) "
         "RETURN b.id, c.id")

    def plan(g):
        return clause_plan(g, q)

    g = load(data)
    plans = {"fresh": plan(g)}
    g.cypher("MATCH ()-[r:FOLLOWS]->() RETURN count(r) AS n")
    plans["after fused count"] = plan(g)
    g.describe()
    plans["after describe"] = plan(g)
    g.rebuild_caches()
    plans["after rebuilt caches"] = plan(g)
    other = load(data)
    other.describe()
    plans["describe first"] = plan(other)
    for name, p in plans.items():
        assert p == plans["fresh"], name
    # The fewer WORKS_AT connections go first.
    assert plans["fresh"][0]["operation"] == "Match :Person, :Company"


def test_reordered_clauses_keep_the_binding_clause_first(data):
    # The second MATCH reads c.name from the first: the pair is not reordered.
    g = load(data, make=hook_graph)
    g.rebuild_caches()
    q = ("MATCH (a:Person {id: 5})-[:WORKS_AT]->(c:Company) "
         "MATCH (b:Person {id: 6})-[:FOLLOWS]->(x:Person) WHERE x.name = c.name RETURN x.id")
    tree = optimized(g, q)
    assert tree[0].startswith("Match (a:Person")
    assert rows_of(g.cypher(q)) == rows_of(g.cypher(q, disable_optimizer=True))


# ---- write queries: multiplicity of hop ranges and hidden variables ----------------------------

WRITE_CASES = [
    ("set_per_walk", "MATCH (a:Person {id: $s})-[:FOLLOWS*1..2]->(b:Person) SET b.n = b.n + 1 RETURN DISTINCT b.id"),
    ("create_per_walk", "MATCH (a:Person {id: $s})-[:FOLLOWS*1..2]->(b:Person) CREATE (:Mark {of: b.id}) "
     "RETURN DISTINCT b.id"),
]


def start_with_repeated_walks(d):
    """The first person some node is reached from by walks of both one and two steps."""
    g = follows_graph(d)
    for s in d["P"].pid:
        walks = collections.Counter(t for t, _ in walk_levels(g, s, 1, 2))
        if walks and max(walks.values()) > 1:
            return int(s), walks
    raise AssertionError("no such person")


@pytest.mark.parametrize("name,query", WRITE_CASES)
def test_write_between_match_and_distinct_runs_per_walk(data, name, query):
    start, walks = start_with_repeated_walks(data)
    for setting, kwargs in [("default", {}), ("off", {"disable_optimizer": True})]:
        g = load(data, index=False)
        g.cypher("MATCH (b:Person) SET b.n = 0")
        got = g.cypher(query, params={"s": start}, **kwargs)
        assert sorted(rows_of(got)) == sorted((t,) for t in walks), setting
        if name == "set_per_walk":
            counted = dict(rows_of(g.cypher("MATCH (b:Person) WHERE b.n > 0 RETURN b.id, b.n")))
            assert counted == dict(walks), setting
        else:
            made = collections.Counter(v for (v,) in rows_of(g.cypher("MATCH (m:Mark) RETURN m.of")))
            assert made == walks, setting


def test_with_hiding_a_variable_from_set_stays(data):
    results = []
    for kwargs in ({}, {"disable_optimizer": True}, {"disabled_passes": ["fold_pass_through_with"]}):
        g = load(data, index=False)
        g.cypher("UNWIND [7] AS x MATCH (a:Person {id: 1}) WITH a SET a.v = x", **kwargs)
        results.append(rows_of(g.cypher("MATCH (a:Person {id: 1}) RETURN a.v")))
    assert results[0] == results[1] == results[2] == [(None,)]


# ---- the end-node type flag trusts the recorded connection types ----------------------------------

GROWS = [
    ("create", lambda g: g.cypher(f"MATCH (p:Person {{id: 1}}), (c:City {{id: {CITY0}}}) CREATE (p)-[:WORKS_AT]->(c)")),
    ("merge", lambda g: g.cypher(f"MATCH (p:Person {{id: 1}}), (c:City {{id: {CITY0}}}) MERGE (p)-[:WORKS_AT]->(c)")),
    ("add_connections", lambda g: g.add_connections(pd.DataFrame({"pid": [1], "cid": [CITY0]}), "WORKS_AT",
                                                    "Person", "pid", "City", "cid")),
]


@pytest.mark.parametrize("name,grow", GROWS, ids=[n for n, _ in GROWS])
def test_new_end_type_of_a_connection_type_is_type_tested(data, name, grow):
    g = load(data, index=False, make=hook_graph)
    q = "MATCH (p:Person {id: 1})-[:WORKS_AT]->(x:Company) RETURN x.id"
    before = rows_of(g.cypher(q))
    grow(g)
    assert "skip_type" not in " ".join(optimized(g, q))
    assert rows_of(g.cypher(q)) == before
    assert (CITY0,) in rows_of(g.cypher("MATCH (p:Person {id: 1})-[:WORKS_AT]->(x:City) RETURN x.id"))


# ---- the clause list after the optimiser ---------------------------------------------------------

# Operators the executor picks for a run of clauses; EXPLAIN and PROFILE name them with the
# clauses they cover in parentheses, "FusedMatchCount (Match :Person + Where + Return)".
EXECUTOR_STEPS = ("FusedMatchCount", "FusedMatchGroup", "FusedDistinctReach", "FusedCycleCount", "Columnar",
                  "VectorScoreScan")


def step_clauses(operation):
    """The optimised clauses one EXPLAIN step stands for, by the names the step shows."""
    if operation.endswith(" + Where (fused)"):
        return [operation[: -len(" + Where (fused)")], "Where"]
    head, _, inner = operation.partition(" (")
    if not inner.endswith(")") or head.split(" ")[0] not in EXECUTOR_STEPS + PLANNER_STEPS:
        return [operation]
    parts = inner[:-1].split(" + ")
    # A planner's clause run by an executor operator: "FusedMatchReturnAggregate (FusedMatchCount + Limit)".
    return parts if head in EXECUTOR_STEPS else [head] + parts[1:]


PLANNER_STEPS = ("FusedMatchReturnAggregate", "FusedMatchWithAggregate")


def clause_plan(g, query, **kwargs):
    """The optimised clauses, one row each ({"step", "operation", "estimated_rows"}), read back
    from EXPLAIN's steps: a clause a step covers after its first has no estimate of its own."""
    rows = []
    for r in g.cypher("EXPLAIN " + query, **kwargs):
        for k, name in enumerate(step_clauses(r["operation"])):
            rows.append({"step": len(rows) + 1, "operation": name, "estimated_rows": r["estimated_rows"] if k == 0 else None})
    return rows


# ---- each rewrite shows in the clause list ------------------------------------------------------

def operations(g, query, **kwargs):
    return [r["operation"] for r in clause_plan(g, query, **kwargs)]


EXPLAIN_CASES = [
    ("rel_where_moved_whole", "MATCH (a:Person)-[r:FOLLOWS]->(b) WHERE r.since > 2000 RETURN a.id",
     "extract_pushable_rel_predicates", lambda ops: "Where" not in ops, lambda ops: "Where" in ops),
    ("with_folded", "MATCH (a:Person) WITH a MATCH (a)-[:LIVES_IN]->(c) RETURN c.id",
     "fold_pass_through_with", lambda ops: "With" not in ops, lambda ops: "With" in ops),
    ("limit_pushed", "MATCH (p:Person) RETURN p.id LIMIT 3",
     "push_limit_into_match", lambda ops: "Limit" not in ops, lambda ops: ops[-1] == "Limit"),
    ("desugared", "MATCH (a:Person) MATCH (a)-[:LIVES_IN]->(c:City) RETURN c.name, count(a) AS n",
     "desugar_multi_match_return_aggregate", lambda ops: ops[-2:] == ["With", "Return"],
     lambda ops: ops[-1] == "Return" and "With" not in ops),
    ("anchored_end_first", "MATCH (p:Person)-[:LIVES_IN]->(c:City {id: %d}) RETURN p.id" % CITY0,
     "optimize_pattern_start_node", lambda ops: ops[0] == "Match :City, :Person",
     lambda ops: ops[0] == "Match :Person, :City"),
]


@pytest.mark.parametrize("query,pass_name,rewritten,plain_form",
                         [pytest.param(q, p, r, f, id=n) for n, q, p, r, f in EXPLAIN_CASES])
def test_explain_shows_rewrite(graph, query, pass_name, rewritten, plain_form):
    ops = operations(graph, query)
    assert rewritten(ops), ops
    off = operations(graph, query, disabled_passes=[pass_name])
    assert plain_form(off), off
    assert plain_form(operations(graph, query, disable_optimizer=True))


# A WITH that drops a variable ends its scope: a later clause that names it binds it afresh (or
# reads null), so such a WITH is never folded away, however plain its items.
DROPPING_WITH = [
    ("unwind_keeps_one", f"MATCH (c:City {{id: {CITY0}}})<-[:LIVES_IN]-(p:Person) WITH c, collect(p) AS rs "
     "UNWIND rs AS r WITH r MATCH (r)-[:FOLLOWS]->(p) RETURN r.id, p.id"),
    ("rebound_by_match", "MATCH (a:Person {id: 1})-[:FOLLOWS]->(b:Person) WITH a "
     "MATCH (b:Person) WHERE b.id < 5 RETURN a.id, b.id"),
    ("null_after_optional", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < 30 WITH a "
     "OPTIONAL MATCH (a)-[:LIVES_IN]->(b) RETURN a.id, b.id"),
    ("after_renamed_pass", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < 30 WITH a, b AS b2 "
     "MATCH (b:Person)-[:LIVES_IN]->(c:City) WHERE b.id < 3 RETURN a.id, b.id, b2.id, c.id"),
    ("chain_function_condition", "MATCH (a:Person)-[:LIVES_IN]->(c:City) WITH a "
     "MATCH (a)-[:FOLLOWS]->(c:Person) WHERE toLower(a.name) STARTS WITH 'al' RETURN a.id, c.id"),
]


@pytest.mark.parametrize("name,query", DROPPING_WITH, ids=[n for n, _ in DROPPING_WITH])
def test_with_dropping_a_variable_is_kept(graph, name, query):
    assert "With" in operations(graph, query)
    on = sorted(rows_of(graph.cypher(query)), key=sort_key)
    assert on == sorted(rows_of(graph.cypher(query, disable_optimizer=True)), key=sort_key)
    assert on


def test_with_dropping_a_variable_rebinds_it(graph, data):
    f, lives = data["F"], data["L"]
    # The second MATCH's b is every person below id 5, once per person 1 follows.
    want = sorted((1, int(b)) for _ in range(int((f.src == 1).sum())) for b in data["P"].pid if b < 5)
    assert want and sorted(rows_of(graph.cypher(DROPPING_WITH[1][1]))) == want
    # The OPTIONAL MATCH's b is a's city (null for the unhoused), not the person a follows.
    city = dict(zip(lives.pid, lives.cid))
    want = sorted(((int(a), plain(city.get(a))) for a in f.src[f.src < 30]), key=sort_key)
    assert sorted(rows_of(graph.cypher(DROPPING_WITH[2][1])), key=sort_key) == want


# ---- the optimised tree after each pass (test-only hook) --------------------------------------------

def optimized(g, query, params=None, disabled=None):
    return pytest.importorskip("_ombrix_testing").optimized_tree(g, query, params, disabled)


TREE_CASES = [
    ("range_merged", "MATCH (n:Person) WHERE n.age > 30 AND n.age < 40 RETURN n",
     ["Match (n:Person {age: Range((Int64(30), Int64(40)))})", "Where "]),
    ("constrained_stays", "MATCH (n:Person {age: 35}) WHERE n.age > 30 AND n.name = 'Ann' RETURN n",
     ["Match (n:Person {age: Equals(Int64(35)), name: Equals(String(\"Ann\"))})", "Where Comparison"]),
    ("second_equality_stays", "MATCH (n:Person) WHERE n.age = 1 AND n.age = 2 RETURN n",
     ["{age: Equals(Int64(1))}", "right: Literal(Int64(2))"]),
    ("or_folded_to_in", "MATCH (n:Person) WHERE n.nick = 'a' OR n.nick = 'b' RETURN n",
     ["{nick: In(String(\"a\"), String(\"b\"))}"]),
    ("or_with_param_stays", "MATCH (n:Person) WHERE n.nick = 'a' OR n.nick = 'b' OR n.nick = $k RETURN n",
     ["Match (n:Person)", "In"]),
    ("id_placed", "MATCH (n:Person) WHERE 5 = id(n) RETURN n", ["{id: Equals(Int64(5))}"]),
    ("node_prop_placed", "MATCH (m:Person) MATCH (n:Person) WHERE n.age = m.age RETURN n",
     ["{age: EqualsNodeProp(m.age)}"]),
    ("same_match_node_prop_stays", "MATCH (m:Person), (n:Person) WHERE n.age = m.age RETURN n",
     ["Match (m:Person), (n:Person)", "Where"]),
    ("unwind_var_placed", "UNWIND [1] AS x MATCH (n:Person) WHERE n.age = x RETURN n", ["{age: EqualsVar(x)}"]),
    ("rel_and", "MATCH (a)-[r]->(b) WHERE type(r) = 'FOLLOWS' AND r.since > 2000 AND a.age > 30 RETURN a",
     ["(a {age: GreaterThan(Int64(30))})-[r filter=And[TypeIn(1), Property(since Gt Int64(2000))]@Source]->(b)"]),
    ("rel_or_whole", "MATCH (a)-[r]->(b) WHERE type(r) IN ['A', 'B'] OR r.w = 1 RETURN a",
     ["filter=Or[Property(w Eq Int64(1)), TypeIn(2)]@Source|filter=Or[TypeIn(2), Property(w Eq Int64(1))]@Source"]),
    ("rel_param_stays", "MATCH (a)-[r]->(b) WHERE r.since > $year RETURN a", ["Where"]),
    ("start_node_peer", "MATCH (a)-[r]-(b) WHERE startNode(r) = b RETURN a", ["filter=StartNodeIsPeer@Source"]),
    ("start_node_of_before", "MATCH (a)-[r]-() WHERE startNode(r) = a RETURN a", ["filter=StartNodeIsPeer@Target"]),
    ("true_removed", "MATCH (a) WHERE true = true RETURN a", ["Match (a)", "Return"]),
    ("null_not_pushed", "MATCH (a)-[r]->(b) WHERE r.p <> null RETURN a", ["Where"]),
    ("limit_hint", "MATCH (n:Person) WHERE n.age > 30 RETURN n.name LIMIT 5", ["limit_hint=5"]),
    ("group_limit_hint", "MATCH (n:Person) RETURN n.nick, count(*) LIMIT 10", ["Return|FusedNodeScanAggregate", "limit_hint=10", "Limit"]),
    ("with_where_no_hint", "MATCH (n:Person) WITH n.nick AS k, count(*) AS c WHERE c > 1 LIMIT 2 RETURN k",
     ["With"]),
    ("distinct_variable", "MATCH (n)-[:FOLLOWS]->(m) RETURN DISTINCT n.name, n.age", ["distinct=n"]),
    ("no_paths", "MATCH (a)-[:FOLLOWS*1..3]->(b) RETURN DISTINCT b", ["*1..3 no_paths"]),
    ("paths_kept_for_counts", "MATCH (a)-[:FOLLOWS*1..3]->(b) RETURN b, count(*)", ["*1..3]"]),
    ("per_match_decision", "MATCH (a:Person) WITH DISTINCT a MATCH (a)-[:FOLLOWS*1..2]->(b) RETURN b, count(*)",
     ["*1..2]"]),
    ("write_keeps_paths", "MATCH (a)-[:FOLLOWS*1..2]->(b) SET b.n = 1 RETURN DISTINCT b", ["*1..2]"]),
    ("skip_type", "MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c", ["skip_type"]),
    ("reversed_with_target_anchor", "MATCH (a:Person)-[r:FOLLOWS]-(b:Person {id: 7}) WHERE startNode(r) = b "
     "RETURN a", ["Match (b:Person {id: Equals(Int64(7))})-[r:FOLLOWS filter=StartNodeIsPeer@Target]-(a:Person)"]),
    ("named_varlen_not_reversed", "MATCH (a:Person)-[r:FOLLOWS*1..2]->(b:Person {id: 7}) RETURN a",
     ["Match (a:Person)"]),
]


@pytest.mark.parametrize("query,parts", [pytest.param(q, p, id=n) for n, q, p in TREE_CASES])
def test_optimised_tree(tgraph, query, parts):
    text = "\n".join(optimized(tgraph, query))
    for part in parts:
        assert any(alt in text for alt in part.split("|")), (part, text)


TREE_ABSENT = [
    ("or_with_param_stays", "MATCH (n:Person) WHERE n.nick = 'a' OR n.nick = 'b' OR n.nick = $k RETURN n",
     "{nick:"),
    ("true_removed", "MATCH (a) WHERE true = true RETURN a", "Where"),
    ("rel_or_whole", "MATCH (a)-[r]->(b) WHERE type(r) IN ['A', 'B'] OR r.w = 1 RETURN a", "Where"),
    ("null_not_pushed", "MATCH (a)-[r]->(b) WHERE r.p <> null RETURN a", "filter="),
    ("with_where_no_hint", "MATCH (n:Person) WITH n.nick AS k, count(*) AS c WHERE c > 1 LIMIT 2 RETURN k",
     "limit_hint"),
    ("paths_kept_for_counts", "MATCH (a)-[:FOLLOWS*1..3]->(b) RETURN b, count(*)", "no_paths"),
    ("per_match_decision", "MATCH (a:Person) WITH DISTINCT a MATCH (a)-[:FOLLOWS*1..2]->(b) RETURN b, count(*)",
     "no_paths"),
    ("write_keeps_paths", "MATCH (a)-[:FOLLOWS*1..2]->(b) SET b.n = 1 RETURN DISTINCT b", "no_paths"),
    ("alternatives_need_every_type", "MATCH (p:Person {id: 1})-[:WORKS_AT|LIVES_IN]->(c:Company) RETURN c", "skip_type"),
    ("named_varlen_not_reversed", "MATCH (a:Person)-[r:FOLLOWS*1..2]->(b:Person {id: 7}) RETURN a", "Incoming"),
    ("two_keys_no_distinct", "MATCH (n)-[:FOLLOWS]->(m) RETURN DISTINCT n.name, m.name", "distinct="),
]


@pytest.mark.parametrize("query,part", [pytest.param(q, p, id=n) for n, q, p in TREE_ABSENT])
def test_optimised_tree_leaves_alone(tgraph, query, part):
    assert part not in "\n".join(optimized(tgraph, query))


def test_each_pass_run_disabled_alone(tgraph):
    graph = tgraph
    q = "MATCH (n:Person) WHERE n.nick = 'a' OR n.nick = 'b' RETURN n"
    # The fold runs between the two pushdown runs: only the second places the IN.
    assert "In(" in optimized(graph, q, disabled=["push_where_into_match.1"])[0]
    assert "In(" not in optimized(graph, q, disabled=["push_where_into_match.2"])[0]
    assert "{nick" not in optimized(graph, q, disabled=["fold_or_to_in"])[0]


# The cheaper operand of AND / OR first (pushdown off, so the WHERE keeps them all).
COST_CASES = [
    ("exists_last", "WHERE EXISTS { (n)-[]->() } AND n.age > 30", "Where And { left: Comparison",
     "Where And { left: Exists"),
    ("xor_never_exchanged", "WHERE EXISTS { (n)-[]->() } XOR n.age > 30", "Where Xor { left: Exists",
     "Where Xor { left: Exists"),
    ("or_exchanged", "WHERE n.name STARTS WITH 'A' OR n.age = 3", "Where Or { left: Comparison",
     "Where Or { left: StartsWith"),
    ("call_after_property", "WHERE distance(n.a, n.b) < 1000 AND n.x = 1",
     'Where And { left: Comparison { left: PropertyAccess', 'Where And { left: Comparison { left: FunctionCall'),
]
NO_PUSHDOWN = ["push_where_into_match.1", "push_where_into_match.2", "fold_or_to_in"]


@pytest.mark.parametrize("where,reordered,written", [pytest.param(w, r, o, id=n) for n, w, r, o in COST_CASES])
def test_predicates_ordered_by_cost(tgraph, where, reordered, written):
    q = f"MATCH (n:Person) {where} RETURN n"
    assert optimized(tgraph, q, disabled=NO_PUSHDOWN)[1].startswith(reordered)
    assert optimized(tgraph, q, disabled=NO_PUSHDOWN + ["reorder_predicates_by_cost"])[1].startswith(written)


# ---- the start node by the cost of the walk ---------------------------------------------------------

def walk_edges(src, dst):
    return pd.DataFrame({"s": src, "d": dst})


def add_z_followers(g):
    src = [(i + k) % 300 for i in range(300) for k in range(1, 31)]
    g.add_connections(walk_edges(src, [i for i in range(300) for _ in range(30)]), "Y", "Z", "s", "Z", "d")


def walk_graph(followers=True):
    """100 P each living in one of 10 C, each C in one of 10 K; K k0 also has
    300 Z pointing at it, each Z followed by 30 other Z. So the walk back
    from k0 over two hops of any type meets ~9,000 rows, the walk from the
    P side about 300, although k0 is the narrowest start."""
    g = ombrix.KnowledgeGraph()
    names = lambda p, n: pd.DataFrame({"id": range(n), "name": [f"{p}{i}" for i in range(n)]})
    for t, n in (("P", 100), ("C", 10), ("K", 10), ("Z", 300)):
        g.add_nodes(names(t.lower(), n), t, "id", "name")
    g.add_connections(walk_edges(range(100), [i % 10 for i in range(100)]), "L", "P", "s", "C", "d")
    g.add_connections(walk_edges(range(10), range(10)), "T", "C", "s", "K", "d")
    g.add_connections(walk_edges(range(300), [0] * 300), "T", "Z", "s", "K", "d")
    if followers:
        add_z_followers(g)
    return g


START_CASES = [
    # The narrow end whose walk back multiplies: the written start stays.
    ("costly_far_end", "MATCH (p:P)-[:L]->(c:C)-[*1..2]->(k:K {name: 'k0'}) RETURN p.name, c.name",
     "Match :P, :C, :K"),
    # A narrow end with a cheap walk back starts the match.
    ("cheap_far_end", "MATCH (p:P)-[:L]->(c:C {name: 'c3'}) RETURN p.name", "Match :C, :P"),
    # A narrow middle node: the pattern is split there, both parts start from it.
    ("narrow_middle", "MATCH (p:P)-[:L]->(c:C {name: 'c3'})-[:T]->(k:K) RETURN p.name, k.name",
     "Match :C, :K, :P|Match :C, :P, :K"),
    # Counted, the whole path is cheaper a row than two joined patterns: not split.
    ("narrow_middle_counted", "MATCH (p:P)-[:L]->(c:C {name: 'c3'})-[:T]->(k:K) RETURN k.name, count(*)",
     "Match :P, :C, :K"),
    # Both parts could take one connection: not split.
    ("narrow_middle_shared_type", "MATCH (z:Z)-[:Y]->(m:Z {name: 'z7'})-[:Y]->(w:Z) RETURN z.name, w.name",
     "Match :Z, :Z, :Z"),
]


@pytest.mark.parametrize("query,plan", [pytest.param(q, p, id=n) for n, q, p in START_CASES])
def test_start_node_follows_walk_cost(query, plan):
    g = walk_graph()
    ops = operations(g, query)
    assert any(ops[0] == alt for alt in plan.split("|")), ops
    assert sorted(rows_of(g.cypher(query))) == sorted(rows_of(g.cypher(query, disable_optimizer=True)))
    # Without the start-node pass the types show in written order.
    written = "Match " + ", ".join(":" + t for t in re.findall(r"\(\w*:(\w+)", query))
    assert operations(g, query, disabled_passes=["optimize_pattern_start_node"])[0] == written


def test_start_node_plans_a_changed_graph_as_a_fresh_one():
    # What a plan read of the connection lists is kept for the next plans;
    # every change to the connections must drop it, so that a graph changed
    # in place plans as the same graph loaded afresh.
    q = START_CASES[0][1]
    fresh = {followers: operations(walk_graph(followers), q) for followers in (False, True)}
    # Without the Z followers the narrow far end is the cheap start.
    assert fresh[False][0] == "Match :K, :C, :P" and fresh[True][0] == "Match :P, :C, :K"
    g = walk_graph(followers=False)
    steps = [("loaded", lambda: None, False),
             ("followers added", lambda: add_z_followers(g), True),
             ("followers deleted", lambda: g.cypher("MATCH (:Z)-[r:Y]->(:Z) DELETE r"), False),
             ("followers created", lambda: g.cypher(
                 "UNWIND $pairs AS p WITH p[0] AS s, p[1] AS d MATCH (a:Z {id: s}), (b:Z {id: d}) CREATE (a)-[:Y]->(b)",
                 params={"pairs": [[(i + k) % 300, i] for i in range(300) for k in range(1, 31)]}), True)]
    for name, change, followers in steps:
        change()
        for _ in range(2):  # the second plan reads what the first one kept
            assert operations(g, q) == fresh[followers], name


# ---- a chain of four node types: fused counts and the end-node type flag --------------------------

@pytest.fixture(scope="module")
def chain():
    """A 30,000 -> B 3,000 -> C 300 -> D 30 over R1, R2, R3 (each node to one
    of the next type), with integer v, float f and text names; beside them X nodes of
    the same properties (names too) pointing at A, which no step of the
    chain may reach."""
    g = ombrix.KnowledgeGraph()
    sizes = [("A", 30000), ("B", 3000), ("C", 300), ("D", 30), ("X", 300)]
    for t, n in sizes:
        g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"{t.lower()}{i}" for i in range(n)],
                                  "v": [(i * 7) % 97 for i in range(n)], "f": [(i % 97) / 4 for i in range(n)]}),
                    t, "id", "name")
    edge = lambda n, m: pd.DataFrame({"s": range(n), "d": [(i * 13) % m for i in range(n)]})
    for (src, n), (dst, m), rel in zip(sizes, sizes[1:4], ("R1", "R2", "R3")):
        g.add_connections(edge(n, m), rel, src, "s", dst, "d")
    g.add_connections(edge(300, 30000), "R4", "X", "s", "A", "d")
    return g


def bag(rows):
    return sorted(rows, key=repr)


CHAIN = "MATCH (a:A)-[:R1]->(b:B)-[:R2]->(c:C)-[:R3]->(d:D) "
WRITTEN = "Match :A, :B, :C, :D"
REVERSED = "Match :D, :C, :B, :A"
CHAIN_START_CASES = [
    # A sum or average read before the grouped node is counted per node only
    # as written: the narrow far end does not pay for the rows it would make.
    ("avg_before_group", CHAIN + "WHERE d.name = 'd3' RETURN c.name AS c, avg(a.v) AS x ORDER BY x DESC, c LIMIT 5",
     WRITTEN, True),
    ("sum_and_count", CHAIN + "WHERE d.name = 'd3' RETURN b.name AS b, sum(a.v) AS s, count(*) AS n", WRITTEN, True),
    ("inline_end_with", "MATCH (a:A)-[:R1]->(b:B)-[:R2]->(c:C)-[:R3]->(d:D {name: 'd3'}) "
     "WITH c, avg(a.v) AS x RETURN c.name AS c, x ORDER BY x DESC, c LIMIT 5", WRITTEN, True),
    # Counts alone are counted either way round: the narrow end starts.
    ("count_only", CHAIN + "WHERE d.name = 'd3' RETURN c.name AS c, count(*) AS n", REVERSED, True),
    # An argument after the group is not counted as written anyway.
    ("argument_after_group", CHAIN + "WHERE d.name = 'd3' RETURN b.name AS b, avg(d.v) AS x", REVERSED, False),
    # Float totals are left to the row fold either way round: nothing to lose.
    ("float_argument", CHAIN + "WHERE d.name = 'd3' RETURN c.name AS c, avg(a.f) AS x", REVERSED, False),
    # A DISTINCT aggregate is never counted: nothing to lose.
    ("distinct_argument", CHAIN + "WHERE d.name = 'd3' RETURN c.name AS c, count(DISTINCT a.v) AS x", REVERSED,
     False),
    # Far fewer rows from the narrow end than nodes to count: reversed all the same.
    ("cheap_far_end", "MATCH (a:A)-[:R1]->(b:B)-[:R2]->(c:C {name: 'c7'}) RETURN b.name AS b, avg(a.v) AS x",
     "Match :C, :B, :A", False),
]


@pytest.mark.parametrize("query,plan,counted", [pytest.param(q, p, c, id=n) for n, q, p, c in CHAIN_START_CASES])
def test_start_node_keeps_the_counts_of_the_aggregate(chain, query, plan, counted):
    assert operations(chain, query)[0] == plan
    want = bag(rows_of(chain.cypher(query, disable_optimizer=True)))
    for settings in ({}, {"disabled_passes": ["optimize_pattern_start_node"]}):
        assert bag(rows_of(chain.cypher(query, **settings))) == want, settings
    if counted:
        steps = [p["clause"] for p in chain.cypher("PROFILE " + query).profile]
        assert any("FusedMatchCount" in s for s in steps), steps


# Conditions at every position of the chain, some of which an X node would
# also pass (or fail to evaluate on): the type flag must not widen a step.
CHAIN_FLAG_CASES = [
    ("middle_function_count", CHAIN + "WHERE c.v % 7 = 0 RETURN count(*) AS n"),
    ("middle_function_group", CHAIN + "WHERE b.v % 7 = 0 RETURN d.name AS d, count(*) AS n ORDER BY n DESC, d LIMIT 5"),
    ("first_function_group", CHAIN + "WHERE toLower(a.name) STARTS WITH 'a1' RETURN d.name AS d, count(*) AS n"),
    ("last_function_count", CHAIN + "WHERE toUpper(d.name) = 'D3' RETURN count(*) AS n"),
    ("every_position", CHAIN + "WHERE a.v > 10 AND b.v < 80 AND c.name <> 'c1' AND d.v % 2 = 1 "
     "RETURN c.name AS c, sum(a.v) AS s"),
    ("rows", CHAIN + "WHERE c.v % 11 = 0 AND d.v < 40 RETURN a.name AS a, d.name AS d"),
]


@pytest.mark.parametrize("query", [pytest.param(q, id=n) for n, q in CHAIN_FLAG_CASES])
def test_end_type_flag_keeps_the_answers(chain, query):
    want = bag(rows_of(chain.cypher(query, disable_optimizer=True)))
    assert bag(rows_of(chain.cypher(query))) == want
    assert bag(rows_of(chain.cypher(query, disabled_passes=["mark_skip_target_type_check"]))) == want
