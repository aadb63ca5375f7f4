"""Cypher read queries over a generated property graph, each checked against an
independent answer computed with pandas merges and networkx.

The corpus is data: (name, query, oracle) entries. An oracle takes the frames
the graph was loaded from and returns the expected rows as tuples. Rows are
compared as sorted lists unless the query has an ORDER BY.

Semantics the oracles encode: =~ searches (unanchored); a pattern may use one
connection more than once; a hop range reports each target once per hop
count, over walks (nodes and the source may repeat).
"""

import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix
from graph_trails import walk_levels

N_PERSON, N_CITY, N_INTEREST = 9000, 400, 600
N_KNOWS, N_LIKES = 60000, 30000
CITY0, INTEREST0 = 100000, 200000
FIRST = ["Ann", "Bo", "Al", "Alva", "Cy", "Dag", "Eli", "Bob", "Ida", "Ola"]
COUNTRIES = ["NO", "SE", "DK", "FI", "IS"]
CATEGORIES = ["music", "sport", "art", "food", "tech", "travel"]


def generate(seed=20261215, n_person=N_PERSON, n_knows=N_KNOWS):
    rng = np.random.default_rng(seed)
    pid = np.arange(n_person)
    person = pd.DataFrame({
        "pid": pid,
        "name": [f"{FIRST[k]}_{i}" for k, i in zip(rng.integers(0, len(FIRST), n_person), pid)],
        "age": rng.integers(18, 90, n_person),
        "nick": [None if r < 0.3 else f"n{FIRST[k].lower()}{i % 97}"
                 for r, k, i in zip(rng.random(n_person), rng.integers(0, len(FIRST), n_person), pid)],
    })
    city = pd.DataFrame({
        "cid": CITY0 + np.arange(N_CITY),
        "name": [f"City{i}" for i in range(N_CITY)],
        "country": [COUNTRIES[k] for k in rng.integers(0, len(COUNTRIES), N_CITY)],
    })
    interest = pd.DataFrame({
        "iid": INTEREST0 + np.arange(N_INTEREST),
        "name": [f"topic{i}" for i in range(N_INTEREST)],
        "category": [CATEGORIES[k] for k in rng.integers(0, len(CATEGORIES), N_INTEREST)],
    })
    knows = pd.DataFrame({"src": rng.integers(0, n_person, n_knows),
                          "dst": rng.integers(0, n_person, n_knows)})
    knows = knows[knows.src != knows.dst].drop_duplicates(["src", "dst"]).reset_index(drop=True)
    knows["since"] = rng.integers(1990, 2026, len(knows))
    knows["weight"] = np.round(rng.random(len(knows)), 3)
    housed = rng.random(n_person) < 0.92
    lives = pd.DataFrame({"pid": pid[housed], "cid": CITY0 + rng.integers(0, N_CITY, housed.sum())})
    likes = pd.DataFrame({"pid": rng.integers(0, n_person, N_LIKES),
                          "iid": INTEREST0 + rng.integers(0, N_INTEREST, N_LIKES)})
    likes = likes.drop_duplicates().reset_index(drop=True)
    return {"P": person, "C": city, "I": interest, "K": knows, "L": lives, "LK": likes}


def load(d):
    g = ombrix.KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(d["P"], "Person", "pid", "name")
        g.add_nodes(d["C"], "City", "cid", "name")
        g.add_nodes(d["I"], "Interest", "iid", "name")
        g.add_connections(d["K"], "KNOWS", "Person", "src", "Person", "dst", columns=["since", "weight"])
        g.add_connections(d["L"], "LIVES_IN", "Person", "pid", "City", "cid")
        g.add_connections(d["LK"], "LIKES", "Person", "pid", "Interest", "iid")
    return g


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module")
def graph(data):
    g = load(data)
    assert g.shape == (N_PERSON + N_CITY + N_INTEREST, len(data["K"]) + len(data["L"]) + len(data["LK"]))
    return g


# ---- helpers ---------------------------------------------------------------------------------

def plain(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, float) and v != v:
        return None
    return v


def tuples(frame, cols):
    return [tuple(plain(v) for v in row) for row in frame[cols].itertuples(index=False, name=None)]


def sort_key(row):
    return tuple((v is None, "" if v is None else v) for v in row)


def rows_of(result):
    return [tuple(plain(v) for v in r.values()) for r in result]


def knows_graph(d):
    g = nx.DiGraph()
    g.add_nodes_from(d["P"].pid.tolist())
    g.add_edges_from(zip(d["K"].src.tolist(), d["K"].dst.tolist()))
    return g


def person_city(d):
    return d["L"].merge(d["C"], on="cid")


def knows_people(d):
    return (d["K"].merge(d["P"].add_prefix("a_"), left_on="src", right_on="a_pid")
            .merge(d["P"].add_prefix("b_"), left_on="dst", right_on="b_pid"))


def optional(left, right, on, cols):
    return tuples(left.merge(right, on=on, how="left"), cols)


# ---- oracles that need more than one line ----------------------------------------------------

def o_two_hop(d):
    k = d["K"]
    m = k[k.src < 10].merge(k, left_on="dst", right_on="src", suffixes=("", "2"))
    return tuples(m, ["src", "dst", "dst2"])


def o_mutual(d):
    k = d["K"]
    m = k[k.src < 3000].merge(k, left_on=["src", "dst"], right_on=["dst", "src"], suffixes=("", "2"))
    return tuples(m, ["src", "dst"])


def o_undirected(d):
    k = d["K"]
    both = pd.concat([k[["src", "dst"]], k[["dst", "src"]].set_axis(["src", "dst"], axis=1)])
    return tuples(both[both.src < 20], ["src", "dst"])


def o_colikes(d):
    # A relationship is bound at most once within a pattern: a meets itself
    # only over a second LIKES connection to the same interest.
    lk = d["LK"].reset_index(drop=True).rename_axis("edge").reset_index()
    m = lk[lk.pid == 7].merge(lk, on="iid", suffixes=("", "_b"))
    return tuples(m[m.edge != m.edge_b], ["pid_b", "iid"])


def o_chain_city(d):
    k, p = d["K"], d["P"]
    a = k[k.src.isin(p.pid[p.age == 50])]
    return tuples(a.merge(d["L"], left_on="dst", right_on="pid"), ["src", "dst", "cid"])


def o_opt_city(d):
    p = d["P"]
    return optional(p[p.age == 40][["pid"]], d["L"], "pid", ["pid", "cid"])


def o_opt_sport(d):
    p = d["P"]
    sport = d["LK"].merge(d["I"][d["I"].category == "sport"], on="iid")[["pid", "iid"]]
    return optional(p[p.pid < 100][["pid"]], sport, "pid", ["pid", "iid"])


def o_opt_chain(d):
    iceland = person_city(d)
    iceland = iceland[iceland.country == "IS"][["pid", "cid"]]
    reach = d["K"].merge(iceland, left_on="dst", right_on="pid")[["src", "dst", "cid"]]
    base = d["P"][d["P"].pid < 60][["pid"]]
    return tuples(base.merge(reach, left_on="pid", right_on="src", how="left"), ["pid", "dst", "cid"])


def o_varlen(d, starts, lo, hi, reverse=False, with_len=True):
    g = knows_graph(d)
    out = []
    for s in starts:
        for t, h in walk_levels(g, s, lo, hi, reverse):
            out.append((s, t, h) if with_len else (s, t))
    return out


def o_varlen_distinct(d):
    g = knows_graph(d)
    return [(t,) for t in {t for t, _ in walk_levels(g, 4, 1, 2)}]


def o_with_match(d):
    pc = person_city(d).merge(d["P"][["pid", "age"]], on="pid")
    return tuples(pc[(pc.country == "IS") & (pc.age < 30)], ["cid", "pid"])


def o_with_distinct(d):
    b = d["K"][d["K"].src < 40][["dst"]].drop_duplicates()
    m = b.merge(person_city(d), left_on="dst", right_on="pid")
    return tuples(m, ["dst", "country"])


def o_same_age(d):
    m = knows_people(d)
    return tuples(m[(m.a_pid < 500) & (m.a_age == m.b_age)], ["a_pid", "b_pid"])


def o_neighbours_in_city(d):
    # Both comma patterns may use the same LIVES_IN connection: b = a is a row.
    pc = d["L"].merge(d["P"][["pid", "age"]], on="pid")
    mine = pc[pc.pid == 13].cid.tolist()
    other = pc[pc.cid.isin(mine) & (pc.age > 60)]
    return tuples(other, ["pid", "cid"])


def any_out(d):
    k = d["K"].rename(columns={"src": "a", "dst": "x"}).assign(t="KNOWS")
    lv = d["L"].rename(columns={"pid": "a", "cid": "x"}).assign(t="LIVES_IN")
    lk = d["LK"].rename(columns={"pid": "a", "iid": "x"}).assign(t="LIKES")
    return pd.concat([k[["a", "x", "t"]], lv[["a", "x", "t"]], lk[["a", "x", "t"]]])


def o_any_out(d):
    e = any_out(d)
    return tuples(e[e.a < 20], ["a", "x"])


def o_typed_out(d):
    e = any_out(d)
    return tuples(e[e.a < 10], ["a", "t", "x"])


def o_alt_types(d):
    e = any_out(d)
    return tuples(e[(e.a < 15) & (e.t != "KNOWS")], ["a", "x"])


def o_unwind_match(d):
    p = d["P"].set_index("pid")
    return [(x, p.name[x]) for x in (3, 5, 8)]


def o_path_fixed(d):
    k = d["K"]
    m = k[k.src < 5].merge(d["L"], left_on="dst", right_on="pid")
    return [(a, c, 2) for a, c in tuples(m, ["src", "cid"])]


def P(d):
    return d["P"]


def C(d):
    return d["C"]


# (name, query, oracle, ordered)
CORPUS = [
    ("eq_int", "MATCH (p:Person) WHERE p.age = 33 RETURN p.id, p.name",
     lambda d: tuples(P(d)[P(d).age == 33], ["pid", "name"]), False),
    ("and_starts_with", "MATCH (p:Person) WHERE p.age > 80 AND p.name STARTS WITH 'Al' RETURN p.id",
     lambda d: tuples(P(d)[(P(d).age > 80) & P(d).name.str.startswith("Al")], ["pid"]), False),
    ("or", "MATCH (p:Person) WHERE p.age < 19 OR p.age > 88 RETURN p.id, p.age",
     lambda d: tuples(P(d)[(P(d).age < 19) | (P(d).age > 88)], ["pid", "age"]), False),
    ("not", "MATCH (c:City) WHERE NOT c.country = 'NO' RETURN c.id, c.country",
     lambda d: tuples(C(d)[C(d).country != "NO"], ["cid", "country"]), False),
    ("in_list", "MATCH (c:City) WHERE c.country IN ['IS', 'FI'] RETURN c.name",
     lambda d: tuples(C(d)[C(d).country.isin(["IS", "FI"])], ["name"]), False),
    ("not_in_and_or", "MATCH (p:Person) WHERE (p.age = 20 OR p.age = 21) AND NOT p.id IN [0, 1, 2, 3] "
     "AND p.id < 3000 RETURN p.id",
     lambda d: tuples(P(d)[P(d).age.isin([20, 21]) & ~P(d).pid.isin([0, 1, 2, 3]) & (P(d).pid < 3000)],
                      ["pid"]), False),
    ("regex", "MATCH (p:Person) WHERE p.name =~ 'Bo_1[0-9]+' RETURN p.id, p.name",
     lambda d: tuples(P(d)[P(d).name.str.contains("Bo_1[0-9]+")], ["pid", "name"]), False),
    ("regex_anchored", "MATCH (p:Person) WHERE p.name =~ '^Al_[0-9]{2}$' OR p.name =~ 'va_88' RETURN p.id, p.name",
     lambda d: tuples(P(d)[P(d).name.str.fullmatch("Al_[0-9]{2}") | P(d).name.str.contains("va_88")],
                      ["pid", "name"]), False),
    ("regex_not", "MATCH (i:Interest) WHERE i.category = 'art' AND NOT i.name =~ '[13579]$' RETURN i.id",
     lambda d: tuples(d["I"][(d["I"].category == "art") & ~d["I"].name.str.contains("[13579]$")], ["iid"]),
     False),
    ("is_null", "MATCH (p:Person) WHERE p.id < 300 AND p.nick IS NULL RETURN p.id",
     lambda d: tuples(P(d)[(P(d).pid < 300) & P(d).nick.isna()], ["pid"]), False),
    ("not_null_starts", "MATCH (p:Person) WHERE p.nick IS NOT NULL AND p.nick STARTS WITH 'nida' "
     "RETURN p.id, p.nick",
     lambda d: tuples(P(d)[P(d).nick.notna() & P(d).nick.fillna("").str.startswith("nida")], ["pid", "nick"]),
     False),
    ("arithmetic_where", "MATCH (p:Person) WHERE p.age * 2 + 1 = 101 RETURN p.id, p.age + 1 AS next",
     lambda d: [(i, a + 1) for i, a in tuples(P(d)[P(d).age == 50], ["pid", "age"])], False),
    ("inline_map", "MATCH (c:City {country: 'DK'}) RETURN c.id",
     lambda d: tuples(C(d)[C(d).country == "DK"], ["cid"]), False),
    ("lives_in_filtered", "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE c.country = 'IS' RETURN p.id, c.id",
     lambda d: tuples(person_city(d)[person_city(d).country == "IS"], ["pid", "cid"]), False),
    ("chain_three", "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.age = 50 "
     "RETURN a.id, b.id, c.id", o_chain_city, False),
    ("rel_props", "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE k.since = 2001 AND k.weight > 0.9 "
     "RETURN a.id, b.id, k.weight",
     lambda d: tuples(d["K"][(d["K"].since == 2001) & (d["K"].weight > 0.9)], ["src", "dst", "weight"]), False),
    ("incoming", "MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE a.id < 30 RETURN a.id, b.id",
     lambda d: tuples(d["K"][d["K"].dst < 30], ["dst", "src"]), False),
    ("undirected", "MATCH (a:Person)-[:KNOWS]-(b:Person) WHERE a.id < 20 RETURN a.id, b.id", o_undirected, False),
    ("two_hop", "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id < 10 "
     "RETURN a.id, b.id, c.id", o_two_hop, False),
    ("mutual_cycle", "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(a) WHERE a.id < 3000 RETURN a.id, b.id",
     o_mutual, False),
    ("likes_category", "MATCH (p:Person)-[:LIKES]->(i:Interest) WHERE i.category = 'music' AND p.age < 20 "
     "RETURN p.id, i.name",
     lambda d: tuples(d["LK"].merge(P(d), on="pid").merge(d["I"], on="iid", suffixes=("", "_i"))
                      .query("category == 'music' and age < 20"), ["pid", "name_i"]), False),
    ("co_likes", "MATCH (a:Person)-[:LIKES]->(i:Interest)<-[:LIKES]-(b:Person) WHERE a.id = 7 RETURN b.id, i.id",
     o_colikes, False),
    ("same_age", "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 500 AND a.age = b.age RETURN a.id, b.id",
     o_same_age, False),
    ("comma_patterns", "MATCH (a:Person)-[:LIVES_IN]->(c:City), (c)<-[:LIVES_IN]-(b:Person) "
     "WHERE a.id = 13 AND b.age > 60 RETURN b.id, c.id", o_neighbours_in_city, False),
    ("two_matches", "MATCH (a:Person) WHERE a.id = 12 MATCH (a)-[:LIKES]->(i:Interest) RETURN i.id",
     lambda d: tuples(d["LK"][d["LK"].pid == 12], ["iid"]), False),
    ("any_type", "MATCH (a:Person)-[]->(x) WHERE a.id < 20 RETURN a.id, x.id", o_any_out, False),
    ("type_fn", "MATCH (a:Person)-[r]->(x) WHERE a.id < 10 RETURN a.id, type(r), x.id", o_typed_out, False),
    ("type_alternatives", "MATCH (a:Person)-[:LIVES_IN|LIKES]->(x) WHERE a.id < 15 RETURN a.id, x.id",
     o_alt_types, False),
    ("distinct_one", "MATCH (a:Person)-[:LIVES_IN]->(c:City) WHERE a.age > 85 RETURN DISTINCT c.country",
     lambda d: tuples(person_city(d).merge(P(d)[P(d).age > 85], on="pid")[["country"]].drop_duplicates(),
                      ["country"]), False),
    ("distinct_two", "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.id < 50 "
     "RETURN DISTINCT a.id, c.country",
     lambda d: tuples(d["K"][d["K"].src < 50].merge(person_city(d), left_on="dst", right_on="pid")
                      [["src", "country"]].drop_duplicates(), ["src", "country"]), False),
    ("optional_kept_null", "MATCH (p:Person) WHERE p.age = 40 OPTIONAL MATCH (p)-[:LIVES_IN]->(c:City) "
     "RETURN p.id, c.id", o_opt_city, False),
    ("optional_where", "MATCH (p:Person) WHERE p.id < 100 OPTIONAL MATCH (p)-[:LIKES]->(i:Interest) "
     "WHERE i.category = 'sport' RETURN p.id, i.id", o_opt_sport, False),
    ("optional_chain", "MATCH (p:Person) WHERE p.id < 60 OPTIONAL MATCH (p)-[:KNOWS]->(q:Person)"
     "-[:LIVES_IN]->(c:City {country: 'IS'}) RETURN p.id, q.id, c.id", o_opt_chain, False),
    ("optional_never", "MATCH (c:City) WHERE c.country = 'IS' OPTIONAL MATCH (c)-[:KNOWS]->(x) RETURN c.id, x.id",
     lambda d: [(c, None) for (c,) in tuples(C(d)[C(d).country == "IS"], ["cid"])], False),
    ("varlen_path_len", "MATCH (a:Person) WHERE a.id < 3 MATCH p=(a)-[:KNOWS*1..3]->(b:Person) "
     "RETURN a.id, b.id, length(p)",
     lambda d: o_varlen(d, [0, 1, 2], 1, 3), False),
    ("varlen_exact", "MATCH (a:Person)-[:KNOWS*2..2]->(b:Person) WHERE a.id IN [5, 6] RETURN a.id, b.id",
     lambda d: o_varlen(d, [5, 6], 2, 2, with_len=False), False),
    ("varlen_incoming", "MATCH p=(a:Person)<-[:KNOWS*1..2]-(b:Person) WHERE a.id = 9 RETURN a.id, b.id, length(p)",
     lambda d: o_varlen(d, [9], 1, 2, reverse=True), False),
    ("varlen_no_path", "MATCH (a:Person) WHERE a.id = 1 MATCH (a)-[:KNOWS*1..3]->(b:Person) RETURN a.id, b.id",
     lambda d: o_varlen(d, [1], 1, 3, with_len=False), False),
    ("varlen_distinct", "MATCH (a:Person)-[:KNOWS*1..2]->(b:Person) WHERE a.id = 4 RETURN DISTINCT b.id",
     o_varlen_distinct, False),
    ("path_fixed", "MATCH p=(a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.id < 5 "
     "RETURN a.id, c.id, length(p)", o_path_fixed, False),
    ("with_where", "MATCH (p:Person) WHERE p.age > 85 WITH p.id AS pid, p.age AS age WHERE age < 88 "
     "RETURN pid, age",
     lambda d: tuples(P(d)[(P(d).age > 85) & (P(d).age < 88)], ["pid", "age"]), False),
    ("with_then_match", "MATCH (c:City) WHERE c.country = 'IS' WITH c MATCH (p:Person)-[:LIVES_IN]->(c) "
     "WHERE p.age < 30 RETURN c.id, p.id", o_with_match, False),
    ("with_distinct", "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 40 WITH DISTINCT b "
     "MATCH (b)-[:LIVES_IN]->(c:City) RETURN b.id, c.country", o_with_distinct, False),
    ("order_limit", "MATCH (p:Person) WHERE p.age > 80 RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 15",
     lambda d: tuples(P(d)[P(d).age > 80].sort_values(["age", "pid"], ascending=[False, True]).head(15),
                      ["pid", "age"]), True),
    ("order_skip_limit", "MATCH (c:City) WHERE c.country = 'SE' RETURN c.name ORDER BY c.id SKIP 5 LIMIT 10",
     lambda d: tuples(C(d)[C(d).country == "SE"].sort_values("cid").iloc[5:15], ["name"]), True),
    ("unwind_match", "UNWIND [3, 5, 8] AS x MATCH (p:Person) WHERE p.id = x RETURN x, p.name",
     o_unwind_match, False),
    ("match_unwind", "MATCH (c:City) WHERE c.id < 100005 UNWIND [1, 2] AS k RETURN c.id, k",
     lambda d: [(c, k) for c in range(CITY0, CITY0 + 5) for k in (1, 2)], False),
]


def corpus_params():
    return [pytest.param(q, o, ordered, id=name) for name, q, o, ordered in CORPUS]


@pytest.mark.parametrize("query,oracle,ordered", corpus_params())
def test_corpus_matches_oracle(graph, data, query, oracle, ordered):
    got = rows_of(graph.cypher(query))
    want = [tuple(plain(v) for v in row) for row in oracle(data)]
    if not ordered:
        got, want = sorted(got, key=sort_key), sorted(want, key=sort_key)
    assert got == want


@pytest.mark.parametrize("query,oracle,ordered", corpus_params())
def test_corpus_same_rows_without_optimizer(graph, query, oracle, ordered):
    fast = rows_of(graph.cypher(query))
    slow = rows_of(graph.cypher(query, disable_optimizer=True))
    if not ordered:
        fast, slow = sorted(fast, key=sort_key), sorted(slow, key=sort_key)
    assert fast == slow


def test_corpus_oracles_are_not_trivial(data):
    # An oracle giving no rows would make its query check blind.
    for name, _, oracle, _ in CORPUS:
        assert len(oracle(data)) > 0, name


# ---- counting ----------------------------------------------------------------------------------

def test_two_hop_rows_equal_sum_of_in_times_out_degree():
    # Self-loops make a walk that uses one connection twice (a)-[]->(a)-[]->(a):
    # a pattern binds each relationship once, so those walks do not count.
    d = generate(seed=7, n_person=600, n_knows=4000)
    d["K"] = pd.concat([d["K"], pd.DataFrame({"src": range(0, 50, 2), "dst": range(0, 50, 2),
                                              "since": 2000, "weight": 0.5})], ignore_index=True)
    g = load(d)
    ref = nx.MultiDiGraph()
    for frame, s, t in ((d["K"], "src", "dst"), (d["L"], "pid", "cid"), (d["LK"], "pid", "iid")):
        ref.add_edges_from(zip(frame[s].tolist(), frame[t].tolist()))
    assert g.shape[1] == ref.number_of_edges()
    expected = sum(ref.in_degree(n) * ref.out_degree(n) for n in ref.nodes) - nx.number_of_selfloops(ref)
    assert expected > 10000 and nx.number_of_selfloops(ref) == 25
    for kwargs in ({}, {"disable_optimizer": True}):
        assert len(g.cypher("MATCH (a)-[]->(b)-[]->(c) RETURN a.id, b.id, c.id", **kwargs)) == expected


# ---- index on a property of mixed numeric kinds ------------------------------------------------

def mixed_graph():
    rng = np.random.default_rng(99)
    n = 400
    ints = pd.DataFrame({"pid": np.arange(0, n, 2), "name": [f"i{i}" for i in range(0, n, 2)],
                         "score": rng.integers(0, 6, n // 2)})
    floats = pd.DataFrame({"pid": np.arange(1, n, 2), "name": [f"f{i}" for i in range(1, n, 2)],
                           "score": rng.integers(0, 12, n // 2) / 2.0})
    g = ombrix.KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(ints, "Person", "pid", "name")
        g.add_nodes(floats, "Person", "pid", "name")
    return g, pd.concat([ints, floats])


MIXED_CASES = [
    ("MATCH (p:Person) WHERE p.score = 3 RETURN p.id", lambda f: f.score == 3),
    ("MATCH (p:Person) WHERE p.score = 3.0 RETURN p.id", lambda f: f.score == 3),
    ("MATCH (p:Person) WHERE p.score = 2.5 RETURN p.id", lambda f: f.score == 2.5),
    ("MATCH (p:Person) WHERE p.score IN [1, 4.0] RETURN p.id", lambda f: f.score.isin([1, 4])),
    ("MATCH (p:Person {score: 0}) RETURN p.id", lambda f: f.score == 0),
    ("MATCH (p:Person) WHERE p.score > 4 RETURN p.id", lambda f: f.score > 4),
    ("MATCH (p:Person) WHERE p.score >= 1 AND p.score < 2 RETURN p.id", lambda f: (f.score >= 1) & (f.score < 2)),
]


def test_indexed_and_unindexed_where_agree_on_mixed_kinds():
    g, frame = mixed_graph()
    before = {q: sorted(rows_of(g.cypher(q))) for q, _ in MIXED_CASES}
    g.create_index("Person", "score")
    assert g.has_index("Person", "score")
    for q, select in MIXED_CASES:
        want = sorted((int(i),) for i in frame.pid[select(frame)])
        assert want, q
        assert before[q] == want, q
        assert sorted(rows_of(g.cypher(q))) == want, q
        assert sorted(rows_of(g.cypher(q, disable_optimizer=True))) == want, q


# ---- variable-length steps whose paths no one reads ----------------------------------------------

# Without a variable on the step (and no path variable) the paths are not
# recorded; a variable on the step records them. Both must give the same rows
# in the same order: one per node and hop count.
UNREAD_PATH_CASES = [
    ("out_1_3", "MATCH (a:Person {pid: 5})-[{r}:KNOWS*1..3]->(b) RETURN a.pid, b.pid"),
    ("in_1_2", "MATCH (a:Person {pid: 9})<-[{r}:KNOWS*1..2]-(b:Person) RETURN b.pid, b.age"),
    ("both_2_2", "MATCH (a:Person {pid: 11})-[{r}:KNOWS*2..2]-(b) RETURN b.pid"),
    ("from_zero", "MATCH (a:Person {pid: 3})-[{r}:KNOWS*0..2]->(b) RETURN b.pid"),
    ("middle", "MATCH (a:Person {pid: 7})-[{r}:KNOWS*1..2]->(b)-[:LIVES_IN]->(c:City) RETURN b.pid, c.cid"),
    ("unwound", "UNWIND [1, 2, 400, 8999] AS s MATCH (a:Person {pid: s})-[{r}:KNOWS*1..3]->(b) "
                "WHERE b.age > 50 RETURN s, b.pid"),
    ("counted", "UNWIND [4, 40] AS s MATCH (a:Person {pid: s})-[{r}:KNOWS*1..3]->(b) "
                "RETURN s, count(*) AS n, count(DISTINCT b) AS d ORDER BY s"),
    ("limited", "MATCH (a:Person {pid: 12})-[{r}:KNOWS*1..3]->(b) RETURN b.pid LIMIT 25"),
]


@pytest.mark.parametrize("text", [pytest.param(t, id=n) for n, t in UNREAD_PATH_CASES])
def test_unread_paths_give_the_rows_of_recorded_paths(graph, text):
    anonymous = rows_of(graph.cypher(text.replace("{r}", "")))
    recorded = rows_of(graph.cypher(text.replace("{r}", "r")))
    assert anonymous == recorded
    assert anonymous, "a case without rows checks nothing"


def test_unread_paths_reach_every_node_once_per_trail(graph, data):
    g = knows_graph(data)
    for start in (5, 77, 4321):
        got = rows_of(graph.cypher(f"MATCH (a:Person {{pid: {start}}})-[:KNOWS*1..3]->(b) RETURN b.pid"))
        want = [t for t, _ in walk_levels(g, start, 1, 3)]
        assert sorted(got) == sorted((t,) for t in want)


# ---- many rows anchored on an id ------------------------------------------------------------------

# From 64 input rows the ids of the first node are looked up in one table
# built for the clause; each row alone takes the scan. Both must agree,
# including ids that are absent, of another kind, or repeated.
ID_LISTS = [
    ("present", list(range(0, 8000, 97))),
    ("absent_and_negative", [-5, 9000, 123456789, *range(10, 80)]),
    ("repeated", [7] * 30 + list(range(40, 80))),
    ("other_kinds", [3.0, "5", None, 2.5, True, *range(100, 170)]),
]


@pytest.mark.parametrize("ids", [pytest.param(v, id=n) for n, v in ID_LISTS])
def test_id_anchor_over_many_rows_equals_each_row_alone(graph, ids):
    assert len(ids) >= 64
    many = rows_of(graph.cypher("UNWIND $ids AS s MATCH (a:Person {pid: s})-[:KNOWS]->(b) RETURN s, a.pid, b.pid",
                                params={"ids": ids}))
    alone = []
    for s in ids:
        # A one-item list: list parameters convert their items alike.
        alone += rows_of(graph.cypher("UNWIND $ids AS s MATCH (a:Person {pid: s})-[:KNOWS]->(b) "
                                      "RETURN s, a.pid, b.pid", params={"ids": [s]}))
    assert many == alone
    assert many, "a case without rows checks nothing"


@pytest.mark.parametrize("ids", [pytest.param(v, id=n) for n, v in ID_LISTS])
@pytest.mark.parametrize("ret", ["RETURN count(*) AS n", "RETURN c.pid AS k, count(*) AS n ORDER BY k"])
def test_id_anchor_over_many_rows_counts_as_rows_do(graph, ids, ret):
    """Counts fused over the unwound rows probe the same id table: they
    equal the counts of the rows themselves."""
    head = "UNWIND $ids AS s MATCH (a:Person {pid: s})-[:KNOWS]->(b)-[:KNOWS]->(c)"
    fused = graph.cypher(f"PROFILE {head} {ret}", params={"ids": ids})
    assert any(p["clause"].startswith("FusedMatchCount") for p in fused.profile)
    assert rows_of(fused) == rows_of(graph.cypher(f"{head} WITH a, b, c {ret}", params={"ids": ids}))


@pytest.mark.parametrize("storage", [None, "mapped"])
def test_per_type_lists_stop_at_the_deadline_and_keep_nothing_partial(storage):
    t = pytest.importorskip("_ombrix_testing")

    g = t.connections_new_graph(storage)
    g.add_nodes(pd.DataFrame({"id": range(50), "name": "n"}), "P", "id", "name")
    edges = pd.DataFrame({"s": [i % 50 for i in range(120)], "d": [(7 * i + i // 50) % 50 for i in range(120)]})
    g.add_connections(edges, "T", "P", "s", "P", "d")
    assert t.connections_typed_peers(g, "T", expired=True) is None
    # The stopped build left no entry behind: the next one lists every peer,
    # and from then on the finished lists are served whatever the deadline.
    assert t.connections_typed_peers(g, "T") == 120
    assert t.connections_typed_peers(g, "T", expired=True) == 120
    assert len(g.cypher("MATCH (a:P)-[:T]->(b) RETURN a.id, b.id")) == 120


def test_a_timeout_interrupts_a_match_over_per_type_lists_and_leaves_them_whole():
    g = ombrix.KnowledgeGraph()
    n = 200_000
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "name": "n"}), "P", "id", "name")
    rng = np.random.default_rng(5)
    g.add_connections(pd.DataFrame({"s": rng.integers(0, n, 4 * n), "d": rng.integers(0, n, 4 * n)}),
                      "T", "P", "s", "P", "d")
    q = "MATCH (a:P)-[:T]->(b)-[:T]->(c) WHERE a.id < 50 RETURN count(c) AS k"
    with pytest.raises(ombrix.CypherTimeoutError, match="^Query timed out"):
        g.cypher(q, timeout_ms=1)
    # Nothing half-built stays behind for the next query.
    want = g.cypher(q, disable_optimizer=True).to_list()[0]["k"]
    assert want > 0 and g.cypher(q).to_list()[0]["k"] == want


# ---- a start node named more than once in a listed condition is one start -------------------------

@pytest.mark.parametrize("where, params, want", [
    ("n.id IN [2, 2, 3]", None, [2, 3]),
    ("n.id IN [2, 2.0]", None, [2]),
    ("n.id IN $ids", {"ids": [1, 1, 1]}, [1]),
    ("n.k IN ['x', 'x']", None, [1, 3]),
])
@pytest.mark.parametrize("indexed", [False, True])
def test_repeated_listed_values_give_each_node_once(where, params, want, indexed):
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": list("abc"), "k": ["x", "y", "x"]}), "P", "id", "name")
    if indexed:
        g.create_index("P", "k")
    q = f"MATCH (n:P) WHERE {where} RETURN n.id AS i ORDER BY i"
    for off in (False, True):
        assert [r["i"] for r in g.cypher(q, params=params, disable_optimizer=off).to_list()] == want
    # The repeat must not multiply what follows from the start either.
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:R]->(b)")
    assert g.cypher(f"MATCH (n:P)-[:R]->(m) WHERE {where} RETURN count(*) AS c", params=params).to_list() == [
        {"c": int(1 in want)}]
