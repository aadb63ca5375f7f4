"""WHERE conditions between two nodes of a pattern (b.age > a.age, a.id < b.id), also when written
in a WITH ... WHERE that only passes the pattern's variables on, are tested while the pattern is
walked. Every shape gives the rows of the optimiser-off path and of a pandas answer, on memory,
mapped and disk graphs; the WITH's conditions move only where that cannot change an answer."""

import warnings

import ombrix
import pandas as pd
import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import generate, load, plain, rows_of, sort_key

STORAGES = ["memory", "mapped", "disk"]


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


def follows(d):
    """One row per FOLLOWS connection with both ends' properties (suffixes _a and _b)."""
    p = d["P"].copy()
    # Persons with pid % 3 == 2 are loaded without a score.
    p.loc[p.pid % 3 == 2, "score"] = float("nan")
    f = d["F"][["src", "dst"]]
    return f.merge(p.add_suffix("_a"), left_on="src", right_on="pid_a").merge(
        p.add_suffix("_b"), left_on="dst", right_on="pid_b")


def pairs(frame, a="src", b="dst"):
    return [(int(x), int(y)) for x, y in zip(frame[a], frame[b])]


def mutual(d):
    f = d["F"][["src", "dst"]]
    both = f.merge(f.rename(columns={"src": "dst", "dst": "src"}), on=["src", "dst"])
    return both[both.src < both.dst]


def top_counts(frame, key, k):
    n = frame.groupby(key).size().rename("n").reset_index().sort_values(["n", key], ascending=[False, True])
    return [(plain(x), int(c)) for x, c in zip(n[key][:k], n.n[:k])]


def strings_less(f):
    both = f.nick_a.notna() & f.nick_b.notna()
    return f[both & (f.nick_a.where(both, "") < f.nick_b.where(both, ""))]


CASES = [
    ("older_followee", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > a.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    ("operands_swapped", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age <= b.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_a <= f.age_b])),
    ("walked_backwards", "MATCH (b:Person)<-[:FOLLOWS]-(a:Person) WHERE b.age > a.age RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    # Integers against floats, missing values on either side.
    ("mixed_numbers", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.score = b.score RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.score_a == f.score_b])),
    ("texts_with_nulls", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.nick < b.nick RETURN a.id AS a, b.id AS b",
     lambda d: pairs(strings_less(follows(d)))),
    ("mutual_pairs", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) WHERE a.id < b.id "
     "RETURN a.id AS a, b.id AS b", lambda d: pairs(mutual(d))),
    ("mutual_count", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) WHERE a.id < b.id "
     "RETURN count(*) AS n", lambda d: [(len(mutual(d)),)]),
    # A condition between the first two nodes prunes before the third is walked.
    ("chain_pruned_early", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
     "WHERE a.age < b.age AND c.age > b.age AND a.id < 200 RETURN count(*) AS n",
     lambda d: [(int(len(follows(d).merge(d["F"][["src", "dst"]].merge(d["P"][["pid", "age"]], left_on="dst",
                                                                       right_on="pid"),
                                          left_on="dst", right_on="src", suffixes=("", "_c"))
                         [lambda f: (f.age_a < f.age_b) & (f.age > f.age_b) & (f.src < 200)])),)]),
    ("with_having_top", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, b WHERE b.age > a.age "
     "RETURN a.id AS a, count(*) AS n ORDER BY n DESC, a LIMIT 10",
     lambda d: top_counts(follows(d)[lambda f: f.age_b > f.age_a], "src", 10)),
    ("with_distinct", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH DISTINCT a, b WHERE a.age = b.age "
     "RETURN a.id AS a, b.id AS b", lambda d: pairs(follows(d)[lambda f: f.age_a == f.age_b])),
    # Kept whole groups: the key's condition moves, the count's stays.
    ("with_group_key", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, count(b) AS n WHERE a.age > 60 AND n > 5 "
     "RETURN a.id AS a, n", lambda d: [(a, n) for a, n in top_counts(follows(d), "src", 10 ** 6)
                                        if n > 5 and int(d["P"].age[a]) > 60]),
    # A renamed variable is not passed on unchanged: its condition stays on the WITH.
    ("with_renamed", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a AS x, b WHERE b.age > x.age "
     "RETURN x.id AS a, b.id AS b", lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a])),
    # The bound pair's connection test beside the property comparison.
    ("with_not_back", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, b WHERE b.age > a.age AND NOT (b)-[:FOLLOWS]->(a) "
     "RETURN a.id AS a, b.id AS b",
     lambda d: sorted(set(pairs(follows(d)[lambda f: f.age_b > f.age_a])) - set(pairs(mutual(d))) -
                      set(pairs(mutual(d), "dst", "src")))),
    # A condition on nothing but the count's one row stays after the grouping.
    ("with_count_of_nothing", "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < 0 WITH count(*) AS n WHERE n = 0 "
     "RETURN n", lambda d: [(0,)]),
]


@pytest.mark.parametrize("name,query,oracle", CASES, ids=[c[0] for c in CASES])
def test_pair_conditions_match_plain_path_and_oracle(graph, data, name, query, oracle):
    on = rows_of(graph.cypher(query))
    off = rows_of(graph.cypher(query, disable_optimizer=True))
    ordered = "ORDER BY" in query
    if not ordered:
        on, off = sorted(on, key=sort_key), sorted(off, key=sort_key)
    want = [tuple(plain(v) for v in r) for r in oracle(data)]
    if not ordered:
        want = sorted(want, key=sort_key)
    assert on == off
    assert on == want
    assert on, "the case should select something"


def test_pair_condition_under_limit_keeps_only_passing_rows(graph, data):
    q = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > a.age + 0 AND b.age > a.age RETURN a.id, b.id LIMIT 7"
    good = set(pairs(follows(data)[lambda f: f.age_b > f.age_a]))
    rows = rows_of(graph.cypher(q))
    assert len(rows) == 7 and set(rows) <= good


def operations(g, query, **kwargs):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **kwargs)]


@pytest.mark.parametrize("query", [CASES[8][1], CASES[9][1], CASES[12][1]], ids=["having", "distinct", "not_back"])
def test_with_conditions_move_into_the_match(graph, query):
    # The MATCH's step takes the moved WHERE with it; left on the WITH, it is not there.
    moved = operations(graph, query)
    kept = operations(graph, query, disabled_passes=["fold_pass_through_with"])
    assert "Where" in moved[0], moved
    assert "Where" not in kept[0] and "With" in kept, kept


# ---- counted walks with conditions between a step's two nodes ----
# Written with a WITH that passes the variables on: with the optimiser the
# conditions move into the MATCH and the walk is counted per node (checked
# by the plan's operation); without it every match becomes a row that the
# WITH's WHERE filters and the aggregate folds.

def chain(d):
    """One row per walk a -FOLLOWS-> b -FOLLOWS-> c with the three ages and ids."""
    f = follows(d)[["src", "dst", "age_a", "age_b"]]
    second = d["F"][["src", "dst"]].merge(d["P"][["pid", "age"]], left_on="dst", right_on="pid")
    return f.merge(second.rename(columns={"src": "dst", "dst": "c", "age": "age_c"})[["dst", "c", "age_c"]], on="dst")


def lives_chain(d):
    """a -FOLLOWS-> b -LIVES_IN-> c with b's and c's names."""
    f = follows(d)[["src", "dst", "age_a", "age_b", "name_b"]]
    lv = d["L"].merge(d["C"][["cid", "name"]], on="cid").rename(columns={"pid": "dst", "name": "name_c"})
    return f.merge(lv[["dst", "cid", "name_c"]], on="dst")


def both_present(f, col):
    return f[f[col + "_a"].notna() & f[col + "_b"].notna()]


def undirected(d):
    f = follows(d)
    back = f.rename(columns=lambda c: c[:-2] + ("_b" if c.endswith("_a") else "_a") if c[-2:] in ("_a", "_b") else c)
    return pd.concat([f, back], ignore_index=True)


def n_rows(frame):
    return [(int(len(frame)),)]


PAIR = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WITH a, b WHERE "
CHAIN = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) WITH a, b, c WHERE "

# (name, query, params, oracle, counted per node)
COUNTED = [
    ("ints", PAIR + "b.age > a.age RETURN count(*) AS n", {},
     lambda d: n_rows(follows(d)[lambda f: f.age_b > f.age_a]), True),
    # Integers against floats; a missing score on either side is Null.
    ("int_float_equal", PAIR + "a.score = b.score RETURN count(*) AS n", {},
     lambda d: n_rows(follows(d)[lambda f: f.score_a == f.score_b]), True),
    ("int_float_less_joined", PAIR + "a.score < b.score - 0.5 RETURN count(*) AS n", {},
     lambda d: n_rows(follows(d)[lambda f: f.score_a < f.score_b - 0.5]), True),
    # Null = Null and Null <> x are not true.
    ("text_equal_nulls", PAIR + "a.nick = b.nick RETURN count(*) AS n", {},
     lambda d: n_rows(both_present(follows(d), "nick")[lambda f: f.nick_a == f.nick_b]), True),
    ("text_unequal_nulls", PAIR + "a.nick <> b.nick RETURN count(*) AS n", {},
     lambda d: n_rows(both_present(follows(d), "nick")[lambda f: f.nick_a != f.nick_b]), True),
    ("text_less", PAIR + "a.nick < b.nick RETURN count(*) AS n", {},
     lambda d: n_rows(strings_less(follows(d))), True),
    ("constant_first_parameter", PAIR + "$gap + a.age < b.age RETURN count(*) AS n", {"gap": 30},
     lambda d: n_rows(follows(d)[lambda f: 30 + f.age_a < f.age_b]), True),
    # Not a comparison of two properties: evaluated on a row binding both nodes.
    ("both_in_one_side", PAIR + "a.age + b.age > 120 RETURN count(*) AS n", {},
     lambda d: n_rows(follows(d)[lambda f: f.age_a + f.age_b > 120]), True),
    ("either_way", "MATCH (a:Person)-[:FOLLOWS]-(b:Person) WITH a, b WHERE a.age < b.age RETURN count(*) AS n", {},
     lambda d: n_rows(undirected(d)[lambda f: f.age_a < f.age_b]), True),
    ("with_one_node_condition", PAIR + "a.age > 60 AND b.age > a.age RETURN count(*) AS n", {},
     lambda d: n_rows(follows(d)[lambda f: (f.age_a > 60) & (f.age_b > f.age_a)]), True),
    # The node's id, grouped by the far end and cut to the top 10.
    ("id_grouped_top", PAIR + "a.id < b.id RETURN b.id AS b, count(*) AS n ORDER BY n DESC, b LIMIT 10", {},
     lambda d: top_counts(follows(d)[lambda f: f.pid_a < f.pid_b], "dst", 10), True),
    ("title_grouped_top", PAIR + "a.name < b.name RETURN b.name AS name, count(*) AS n ORDER BY n DESC, name LIMIT 10",
     {}, lambda d: top_counts(follows(d)[lambda f: f.name_a < f.name_b], "name_b", 10), True),
    ("grouped_by_node", PAIR + "b.age - 20 > a.age RETURN a.id AS a, count(*) AS n", {},
     lambda d: top_counts(follows(d)[lambda f: f.age_b - 20 > f.age_a], "src", 10 ** 6), True),
    # Three nodes: each condition between one step's two nodes.
    ("chain", CHAIN + "a.age > 80 AND b.age > a.age AND c.age < b.age RETURN count(*) AS n", {},
     lambda d: n_rows(chain(d)[lambda f: (f.age_a > 80) & (f.age_b > f.age_a) & (f.age_c < f.age_b)]), True),
    ("chain_grouped_middle", CHAIN + "b.age > a.age AND c.age <= b.age RETURN b.id AS b, count(*) AS n "
     "ORDER BY n DESC, b LIMIT 5", {},
     lambda d: top_counts(chain(d)[lambda f: (f.age_b > f.age_a) & (f.age_c <= f.age_b)], "dst", 5), True),
    ("chain_grouped_last", CHAIN + "a.age < 25 AND b.age > a.age AND c.id > b.id RETURN c.id AS c, count(*) AS n", {},
     lambda d: top_counts(chain(d)[lambda f: (f.age_a < 25) & (f.age_b > f.age_a) & (f.c > f.dst)], "c", 10 ** 6),
     True),
    ("across_types", "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WITH a, b, c "
     "WHERE a.age > b.age AND b.name < c.name RETURN count(*) AS n", {},
     lambda d: n_rows(lives_chain(d)[lambda f: (f.age_a > f.age_b) & (f.name_b < f.name_c)]), True),
    # The first and last nodes of a chain, and a condition over all three:
    # not a count per node, the rows answer.
    ("chain_ends", CHAIN + "a.age > 85 AND a.age < c.age RETURN count(*) AS n", {},
     lambda d: n_rows(chain(d)[lambda f: (f.age_a > 85) & (f.age_a < f.age_c)]), False),
    ("three_in_one", CHAIN + "a.age > 85 AND a.age + b.age > c.age RETURN count(*) AS n", {},
     lambda d: n_rows(chain(d)[lambda f: (f.age_a > 85) & (f.age_a + f.age_b > f.age_c)]), False),
]


@pytest.mark.parametrize("name,query,params,oracle,fused", COUNTED, ids=[c[0] for c in COUNTED])
def test_counted_walk_conditions_match_rows_and_oracle(graph, data, name, query, params, oracle, fused):
    on = rows_of(graph.cypher(query, params=params))
    off = rows_of(graph.cypher(query, params=params, disable_optimizer=True))
    want = [tuple(plain(v) for v in r) for r in oracle(data)]
    if "ORDER BY" not in query:
        on, off, want = (sorted(x, key=sort_key) for x in (on, off, want))
    assert on == off
    assert on == want
    assert any(n for r in want for n in r[-1:]), "the case should count something"
    first = operations(graph, query, params=params)[0]
    assert first.startswith("FusedMatchCount") == fused, first


def test_counted_walk_condition_error_is_the_rows_error(graph):
    # The join overflows on the first pair it meets: the query fails as the rows would.
    q = PAIR + "a.age * 9223372036854775807 > b.age RETURN count(*) AS n"
    errors = []
    for off in (False, True):
        with pytest.raises(ombrix.CypherExecutionError) as e:
            graph.cypher(q, disable_optimizer=off)
        errors.append(str(e.value))
    assert errors[0] == errors[1]


@pytest.fixture(scope="module", params=STORAGES)
def looped(request, tmp_path_factory):
    """Seven X nodes whose v is an integer, a float, a text or missing, with
    self-loops and two-node cycles."""
    g = make_graph(request.param, tmp_path_factory)()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.add_nodes(pd.DataFrame({"nid": [1, 3, 7], "v": [1, 2, 3]}), "X", "nid")
        g.add_nodes(pd.DataFrame({"nid": [2], "v": [2.0]}), "X", "nid")
        g.add_nodes(pd.DataFrame({"nid": [5, 6], "v": ["a", "b"]}), "X", "nid")
        g.add_nodes(pd.DataFrame({"nid": [4]}), "X", "nid")
        g.add_connections(pd.DataFrame({"s": EDGES_S, "d": EDGES_D}), "R", "X", "s", "X", "d")
    return g


EDGES_S = [1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 2]
EDGES_D = [1, 2, 3, 3, 7, 1, 6, 5, 5, 7, 1, 2]
LOOPED_V = {1: 1, 2: 2.0, 3: 2, 4: None, 5: "a", 6: "b", 7: 3}


def le(x, y):
    """x <= y as the WHERE decides it: Null or a number against a text is not true."""
    if x is None or y is None or isinstance(x, str) != isinstance(y, str):
        return False
    return x <= y


def looped_walks(hops):
    """Every walk of `hops` connections that takes no connection twice, as node lists."""
    edges = list(enumerate(zip(EDGES_S, EDGES_D)))
    walks = [([s, d], {i}) for i, (s, d) in edges]
    for _ in range(hops - 1):
        walks = [(w + [d], used | {i}) for w, used in walks for i, (s, d) in edges if s == w[-1] and i not in used]
    return [w for w, _ in walks]


@pytest.mark.parametrize("query,want", [
    ("MATCH (a:X)-[:R]->(b:X) WITH a, b WHERE a.v <= b.v RETURN count(*) AS n",
     [(sum(le(LOOPED_V[a], LOOPED_V[b]) for a, b in looped_walks(1)),)]),
    # A self-loop walked twice is one connection taken twice: not a match.
    ("MATCH (a:X)-[:R]->(b:X)-[:R]->(c:X) WITH a, b, c WHERE a.v <= b.v AND b.v <= c.v RETURN count(*) AS n",
     [(sum(le(LOOPED_V[a], LOOPED_V[b]) and le(LOOPED_V[b], LOOPED_V[c]) for a, b, c in looped_walks(2)),)]),
    ("MATCH (a:X)-[:R]->(b:X)-[:R]->(c:X) WITH a, b, c WHERE a.v <= b.v AND b.v <= c.v "
     "RETURN b.id AS b, count(*) AS n ORDER BY b",
     sorted(__import__("collections").Counter(
         b for a, b, c in looped_walks(2) if le(LOOPED_V[a], LOOPED_V[b]) and le(LOOPED_V[b], LOOPED_V[c])).items())),
])
def test_counted_walk_conditions_over_self_loops(looped, query, want):
    on = rows_of(looped.cypher(query))
    assert on == rows_of(looped.cypher(query, disable_optimizer=True))
    assert on == want
    assert operations(looped, query)[0].startswith("FusedMatchCount")


# The rows of one step whose conditions all read its two nodes come straight
# from the step's connections: in the order of the plain walk (the WITH form
# without the optimiser filters that walk's rows).
ROWS = [
    ("joined_constant", PAIR + "b.age > a.age + 40 RETURN a.id AS a, b.id AS b",
     lambda d: pairs(follows(d)[lambda f: f.age_b > f.age_a + 40])),
    ("either_way_texts", "MATCH (a:Person)-[:FOLLOWS]-(b:Person) WITH a, b WHERE a.nick < b.nick RETURN a.id AS a, b.id AS b",
     lambda d: pairs(strings_less(undirected(d)), "pid_a", "pid_b")),
    ("into_another_type", "MATCH (p:Person)-[:LIVES_IN]->(c:City) WITH p, c WHERE p.name > c.name "
     "RETURN p.id AS p, c.id AS c",
     lambda d: pairs(d["L"].merge(d["P"][["pid", "name"]], on="pid").merge(
         d["C"][["cid", "name"]], on="cid", suffixes=("_p", "_c"))[lambda f: f.name_p > f.name_c], "pid", "cid")),
]


@pytest.mark.parametrize("name,query,oracle", ROWS, ids=[r[0] for r in ROWS])
def test_step_rows_keep_the_walk_order(graph, data, name, query, oracle):
    on = rows_of(graph.cypher(query))
    assert on == rows_of(graph.cypher(query, disable_optimizer=True))
    assert sorted(on) == sorted(oracle(data))
    assert on


def test_step_rows_over_self_loops(looped):
    q = "MATCH (a:X)-[:R]->(b:X) WITH a, b WHERE a.v <= b.v RETURN a.id AS a, b.id AS b"
    on = rows_of(looped.cypher(q))
    assert on == rows_of(looped.cypher(q, disable_optimizer=True))
    assert sorted(on) == sorted((a, b) for a, b in looped_walks(1) if le(LOOPED_V[a], LOOPED_V[b]))


N_WIDE = 6000


def wide_value(i):
    """An integer on two nodes in five, a float, a missing value or a text on the others."""
    return [i % 97, (i % 89) * 1.0 if i % 2 else i % 83, float(i % 61) + 0.5, None, f"t{i % 41:02d}"][i % 5]


def wide_text(i):
    return None if i % 7 == 0 else f"s{i % 37:02d}"


@pytest.fixture(scope="module", params=STORAGES)
def wide(request, tmp_path_factory):
    """A type large enough for the property columns the graph keeps (built
    from the second scan that asks for them), of integers with floats,
    missing values and texts beside them."""
    g = make_graph(request.param, tmp_path_factory)()
    kinds = {"int": [], "float": [], "text": [], "none": []}
    for i in range(N_WIDE):
        v = wide_value(i)
        kinds["none" if v is None else "text" if isinstance(v, str) else "float" if isinstance(v, float) else
              "int"].append((i, v))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for kind, got in kinds.items():
            frame = pd.DataFrame({"nid": [i for i, _ in got], "t": [wide_text(i) for i, _ in got]})
            if kind != "none":
                frame["v"] = [v for _, v in got]
            g.add_nodes(frame, "W", "nid")
        src = list(range(N_WIDE)) * 2
        dst = [(i * 7 + 1) % N_WIDE for i in range(N_WIDE)] + [(i + 5) % N_WIDE for i in range(N_WIDE)]
        g.add_connections(pd.DataFrame({"s": src, "d": dst}), "L", "W", "s", "W", "d")
    return g, list(zip(src, dst))


def plus_one(v):
    """v + 1 as the query adds it: a text takes the digit on, Null stays Null."""
    return None if v is None else v + "1" if isinstance(v, str) else v + 1


def lt(x, y):
    if x is None or y is None or isinstance(x, str) != isinstance(y, str):
        return False
    return x < y


@pytest.mark.parametrize("query,want", [
    ("MATCH (a:W)-[:L]->(b:W) WITH a, b WHERE a.v < b.v RETURN count(*) AS n",
     lambda e: [(sum(lt(wide_value(a), wide_value(b)) for a, b in e),)]),
    ("MATCH (a:W)-[:L]->(b:W) WITH a, b WHERE b.v + 1 < a.v RETURN b.id AS b, count(*) AS n ORDER BY n DESC, b LIMIT 5",
     lambda e: sorted(__import__("collections").Counter(
         b for a, b in e if lt(plus_one(wide_value(b)), wide_value(a))).items(), key=lambda t: (-t[1], t[0]))[:5]),
    ("MATCH (a:W)-[:L]->(b:W) WITH a, b WHERE a.v < b.v RETURN a.id AS a, b.id AS b",
     lambda e: sorted((a, b) for a, b in e if lt(wide_value(a), wide_value(b)))),
    ("MATCH (a:W)-[:L]->(b:W) WITH a, b WHERE a.t >= b.t RETURN count(*) AS n",
     lambda e: [(sum(lt(wide_text(b), wide_text(a)) or (wide_text(a) is not None and wide_text(a) == wide_text(b))
                     for a, b in e),)]),
], ids=["count", "grouped_top", "rows", "texts"])
def test_pair_conditions_read_kept_columns(wide, query, want):
    # The third run reads the columns the second one had built.
    g, edges = wide
    expected = want(edges)
    for _ in range(3):
        on = rows_of(g.cypher(query))
        if "ORDER BY" not in query:
            on = sorted(on)
        assert on == expected
    assert on == (rows_of(g.cypher(query, disable_optimizer=True)) if "ORDER BY" in query else
                  sorted(rows_of(g.cypher(query, disable_optimizer=True))))
