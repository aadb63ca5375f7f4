"""Queries as users write them: the selective condition late in the pattern
and behind a function, the path continued by a second MATCH after a WITH.
The optimiser joins such MATCH clauses into one path and starts it from the
node the function condition narrows; the rows must stay those of the plain
run and of the same question written from the selective end.

The fixture holds the traps: Null and non-text genders, a bracketed text
(which equals its inner text), non-ASCII names, a person whose code makes
range() fail and who lives nowhere (a joined path never reaches him), a
person without interests.
"""

import collections

import pandas as pd
import pytest

import ombrix
from test_cypher_optimizer import clause_plan

GENDERS = ["Female", "female", "MALE", None, "FEMALE", "Male"]
CITIES = [(1, "Oslo", 1), (2, "Bergen", 1), (3, "Lund", 2), (4, "Åre", 2)]
INTERESTS = [(1, "Chess"), (2, "chess club"), (3, "Go"), (4, "ÉCHECS"), (5, "Bridge")]
N = 30
NOWHERE = {5, 7}  # no LIVES_IN


@pytest.fixture(scope="module")
def graph():
    g = ombrix.KnowledgeGraph()
    persons = pd.DataFrame({
        "pid": range(N),
        "name": [f"p{i}" for i in range(N)],
        "gender": pd.Series([GENDERS[i % len(GENDERS)] for i in range(N)], dtype=object),
        "age": [15 + 3 * i for i in range(N)],
        "code": pd.Series(["7"] * N, dtype=object),
    })
    g.add_nodes(persons, "Person", "pid", "name")
    g.add_nodes(pd.DataFrame({"cid": [c for c, _, _ in CITIES], "name": [n for _, n, _ in CITIES]}),
                "City", "cid", "name")
    g.add_nodes(pd.DataFrame({"sid": [1, 2], "name": ["North", "South"]}), "State", "sid", "name")
    g.add_nodes(pd.DataFrame({"iid": [i for i, _ in INTERESTS], "name": [n for _, n in INTERESTS]}),
                "Interest", "iid", "name")
    lives = pd.DataFrame({"pid": [i for i in range(N) if i not in NOWHERE],
                          "cid": [i % 4 + 1 for i in range(N) if i not in NOWHERE]})
    g.add_connections(lives, "LIVES_IN", "Person", "pid", "City", "cid")
    pairs = sorted({(i, i % 4 + 1) for i in range(N - 1)} | {(i, (i * 3) % 5 + 1) for i in range(N - 1)})
    g.add_connections(pd.DataFrame(pairs, columns=["pid", "iid"]), "INTERESTED_IN", "Person", "pid", "Interest", "iid")
    g.add_connections(pd.DataFrame({"cid": [c for c, _, _ in CITIES], "sid": [s for _, _, s in CITIES]}),
                      "IN_STATE", "City", "cid", "State", "sid")
    # Values of other kinds, written the other way in.
    g.cypher("MATCH (p:Person {id: 8}) SET p.gender = 12")
    g.cypher("MATCH (p:Person {id: 9}) SET p.gender = '[\"Female\"]'")
    g.cypher("MATCH (p:Person {id: 10}) SET p.gender = 'FÉMALE'")
    g.cypher("MATCH (p:Person {id: 5}) SET p.code = 'x'")
    return g


def rows(result):
    return [tuple(r.values()) for r in result]


def bag(xs):
    return sorted(xs, key=repr)


SETTINGS = [{}, {"disable_optimizer": True}, {"disabled_passes": ["optimize_pattern_start_node"]},
            {"disabled_passes": ["fold_pass_through_with"]}]
FEMALE = "p.gender IN ['Female', 'female', 'FEMALE', '[\"Female\"]']"

# (name, as users write it, from the selective end, params, ordered)
TWINS = [
    ("count_in_city",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
     "WHERE toLower(i.name) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
     "WITH p, i MATCH (p)-[:LIVES_IN]->(c:City) WHERE c.name = $city RETURN count(p) AS n",
     "MATCH (i:Interest {name: 'Chess'})<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City {name: $city}) "
     f"WHERE {FEMALE} RETURN count(p) AS n",
     {"interest": "CHESS", "gender": "Female", "city": "Oslo"}, True),
    ("top_cities",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
     "WHERE toLower(i.name) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
     "WITH p MATCH (p)-[:LIVES_IN]->(c:City) "
     "RETURN c.name AS city, count(p) AS n ORDER BY n DESC, city LIMIT 3",
     "MATCH (i:Interest {name: 'Chess'})<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City) "
     f"WHERE {FEMALE} RETURN c.name AS city, count(p) AS n ORDER BY n DESC, city LIMIT 3",
     {"interest": "chess", "gender": "FEMALE"}, True),
    ("states_by_age",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
     "WHERE toLower(i.name) = 'chess' AND p.age >= 20 AND p.age < 70 "
     "WITH p MATCH (p)-[:LIVES_IN]->(:City)-[:IN_STATE]->(s:State) "
     "RETURN s.name AS state, count(p) AS n ORDER BY n DESC, state",
     "MATCH (i:Interest {name: 'Chess'})<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(:City)-[:IN_STATE]->(s:State) "
     "WHERE p.age >= 20 AND p.age < 70 RETURN s.name AS state, count(p) AS n ORDER BY n DESC, state",
     None, True),
    ("rows_no_with",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' "
     "MATCH (p)-[:LIVES_IN]->(c:City) RETURN p.name, c.name",
     "MATCH (i:Interest {name: 'Chess'})<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City) RETURN p.name, c.name",
     None, False),
    ("second_match_joins_its_far_end",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toUpper(i.name) = 'GO' "
     "WITH p MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.name AS city, count(*) AS n",
     "MATCH (i:Interest {name: 'Go'})<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City) "
     "RETURN c.name AS city, count(*) AS n",
     None, False),
    ("one_match_non_ascii",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'échecs' RETURN p.name",
     "MATCH (i:Interest {name: 'ÉCHECS'})<-[:INTERESTED_IN]-(p:Person) RETURN p.name",
     None, False),
]


@pytest.mark.parametrize("user,hand,params,ordered", [pytest.param(*t[1:], id=t[0]) for t in TWINS])
def test_user_form_gives_the_hand_ordered_rows(graph, user, hand, params, ordered):
    want = rows(graph.cypher(hand, params=params))
    assert want and want != [(0,)]
    for kwargs in SETTINGS:
        got = rows(graph.cypher(user, params=params, **kwargs))
        assert (got if ordered else bag(got)) == (want if ordered else bag(want)), kwargs


def operations(g, query, params=None, **kwargs):
    return [r["operation"] for r in clause_plan(g, query, params=params, **kwargs)]


# A WITH that drops a variable is kept now, and the MATCH before it is planned alone: with both of
# its ends narrowed by function conditions of the WHERE the start is a tie and the written order
# stands. Starting from the interest needs the costing to see the MATCH after the WITH. (An age
# range keeps the share of the persons a sample of them shows, most of them here: states_by_age
# starts from the interest.)
STARTS_ACROSS_A_KEPT_WITH = {"top_cities"}


def start_case(t):
    marks = [pytest.mark.xfail(strict=True, reason="start costed without the MATCH after a kept WITH")] \
        if t[0] in STARTS_ACROSS_A_KEPT_WITH else []
    return pytest.param(*t[1:], id=t[0], marks=marks)


@pytest.mark.parametrize("user,hand,params,ordered", [start_case(t) for t in TWINS])
def test_user_form_starts_from_the_interest(graph, user, hand, params, ordered):
    # The start shows where EXPLAIN already reports it: the MATCH's node
    # types in walk order. Without the optimiser the text's order stays.
    ops = operations(graph, user, params)
    assert [op for op in ops if op.startswith("Match")][0].startswith("Match :Interest, :Person"), ops
    plain = operations(graph, user, params, disable_optimizer=True)
    assert plain[0] == "Match :Person, :Interest", plain


# Shapes that must stay as written (or give the plain rows whatever is done).
KEPT = [
    # The person whose code fails range() likes chess and lives nowhere: only
    # the MATCH-by-MATCH run evaluates the condition on him.
    ("failing_function_before_second_match",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' AND size(range(0, p.code)) > 0 "
     "WITH p MATCH (p)-[:LIVES_IN]->(c:City) RETURN count(p) AS n", 2),
    ("regex_before_second_match",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' AND p.name =~ p.code "
     "MATCH (p)-[:LIVES_IN]->(c:City) RETURN count(*) AS n", 2),
    ("optional_match",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' "
     "OPTIONAL MATCH (p)-[:LIVES_IN]->(c:City) RETURN p.name, c.name", 2),
    ("with_aggregates",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) STARTS WITH 'c' "
     "WITH p, count(i) AS k MATCH (p)-[:LIVES_IN]->(c:City) RETURN c.name AS city, sum(k) AS n", 2),
    ("two_shared_variables",
     "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE toLower(c.name) = 'oslo' "
     "MATCH (p)-[:INTERESTED_IN]->(i:Interest)<-[:INTERESTED_IN]-(q:Person)-[:LIVES_IN]->(c) RETURN p.name, q.name", 2),
    ("variable_rebound_after_with",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' "
     "WITH p MATCH (p)-[:LIVES_IN]->(i:City) RETURN p.name, i.name", 2),
    ("shared_variable_inside_second_path",
     "MATCH (i:Interest) WHERE toLower(i.name) = 'chess' "
     "MATCH (p:Person)-[:INTERESTED_IN]->(i)<-[:INTERESTED_IN]-(q:Person) RETURN p.name, q.name", 2),
    # Before the second MATCH, c is unbound and c.name Null for every person.
    ("first_where_reads_a_later_variable",
     "MATCH (p:Person) WHERE c.name IS NULL AND toLower(p.gender) = 'male' "
     "MATCH (p)-[:LIVES_IN]->(c:City) RETURN count(*) AS n", 2),
    # The range() conjunct runs first on every path; p5's paths start at
    # interests the other conjunct rejects, so only a walk from every
    # interest meets the failure.
    ("failing_function_first_in_one_match",
     "MATCH (i:Interest)<-[:INTERESTED_IN]-(p:Person) "
     "WHERE size(range(0, p.code)) > 0 AND toLower(toUpper(trim(i.name))) = 'bridge' RETURN p.name", 1),
    ("missing_parameter_first",
     "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = $absent "
     "MATCH (p)-[:LIVES_IN]->(c:City) RETURN count(*) AS n", 2),
]


def outcome(g, query, **kwargs):
    try:
        return "rows", bag(rows(g.cypher(query, **kwargs)))
    except ombrix.CypherExecutionError as e:
        return "error", str(e)


@pytest.mark.parametrize("query,matches", [pytest.param(q, m, id=n) for n, q, m in KEPT])
def test_shapes_that_stay_as_written(graph, query, matches):
    want = outcome(graph, query, disable_optimizer=True)
    for kwargs in SETTINGS:
        assert outcome(graph, query, **kwargs) == want, kwargs
    ops = operations(graph, query)
    assert sum(op.startswith(("Match", "OptionalMatch")) for op in ops) == matches, ops


def test_failing_function_reports_the_plain_error(graph):
    kind, message = outcome(graph, KEPT[0][1])
    assert kind == "error" and "Cannot convert 'x' to integer" in message
    kind, message = outcome(graph, KEPT[-2][1])
    assert kind == "error" and "Cannot convert 'x' to integer" in message
    kind, message = outcome(graph, KEPT[-1][1])
    assert kind == "error" and "Missing parameter: $absent" in message


def test_failing_function_after_the_joined_path(graph):
    # Only p6's row fails; the joined path builds the same rows, so the same
    # row fails whatever their order.
    graph.cypher("MATCH (p:Person {id: 6}) SET p.code = 'y'")
    try:
        q = ("MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'go' "
             "MATCH (p)-[:LIVES_IN]->(c:City) RETURN p.name, size(range(0, p.code)) AS k")
        assert [op for op in operations(graph, q) if op.startswith("Match")] == ["Match :Interest, :Person, :City"]
        want = outcome(graph, q, disable_optimizer=True)
        assert want[0] == "error" and "'y'" in want[1]
        assert outcome(graph, q) == want
    finally:
        graph.cypher("MATCH (p:Person {id: 6}) SET p.code = '7'")


def test_write_query_keeps_its_clauses(graph):
    q = ("MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'bridge' "
         "MATCH (p)-[:LIVES_IN]->(c:City) SET p.seen = 1 RETURN count(*) AS n")
    ops = operations(graph, q)
    assert ops[0] == "Match :Person, :Interest" and "Set" in ops, ops


# A case-mapped property compared with a constant is decided per row without
# the general evaluator; coalesce() around the mapping keeps the general path.
CASE_TESTS = [
    "toLower(p.gender) = 'female'",
    "'female' = toLower(p.gender)",
    "toUpper(p.gender) <> 'FEMALE'",
    "toLower(toUpper(p.gender)) = 'male'",
    "toLower(p.gender) < 'g'",
    "toUpper(p.gender) >= 'MALE'",
    "toLower(p.gender) = $g",
    "toLower(p.gender) = null",
    "toLower(p.gender) = 'féMALE'",
    "toLower(p.gender) = 'fémale'",
    "toLower(p.gender) = '[\"female\"]'",
    "toLower(p.gender) = 12",
    "toLower(p.gender) IS NULL",
    "toLower(p.name) = 'P3' OR toLower(p.gender) = 'male'",
    "toLower(p.gender) = 'female' AND p.age > 40",
]


@pytest.mark.parametrize("cond", CASE_TESTS)
def test_case_mapped_condition_matches_the_general_path(graph, cond):
    general = cond.replace("toLower(p.", "coalesce(toLower(p.").replace("toUpper(p.", "coalesce(toUpper(p.")
    general = general.replace("toLower(toUpper(p.gender))", "toLower(toUpper(p.gender)))")
    general = general.replace("p.gender)", "p.gender))").replace("p.name)", "p.name))")
    assert general.count("(") == general.count(")"), general
    params = {"g": "FEMALE".lower()}
    q = "MATCH (p:Person) WHERE {} RETURN p.name"
    want = bag(rows(graph.cypher(q.format(general), params=params)))
    got = bag(rows(graph.cypher(q.format(cond), params=params)))
    assert got == want
    # The same per-node test inside a counted path.
    c = "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE {} RETURN c.name AS city, count(*) AS n"
    assert bag(rows(graph.cypher(c.format(cond), params=params))) == bag(rows(graph.cypher(c.format(general),
                                                                                          params=params)))


def test_case_mapped_traps_are_in_the_fixture(graph):
    # The bracketed text and the accented one equal only themselves (the
    # bracketed one used to equal its inner text).
    got = collections.Counter(r[0] for r in rows(graph.cypher(
        "MATCH (p:Person) WHERE toLower(p.gender) = 'female' RETURN p.id")))
    assert 9 not in got and 10 not in got and 8 not in got and 1 in got
    assert rows(graph.cypher("MATCH (p:Person) WHERE toLower(p.gender) = '[\"female\"]' RETURN p.id")) == [(9,)]
    assert rows(graph.cypher("MATCH (p:Person {id: 10}) RETURN toLower(p.gender)")) == [("fémale",)]


# Counted paths: count(v) of a path node counts every path; a WHERE
# conjunct that an inline matcher decides is not tested again. The
# row-by-row run (streaming=False) is the reference.
COUNTED = [
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age < 40 RETURN count(p) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE 40 > p.age RETURN count(c) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age >= 30 AND p.age < 60 AND c.name = 'Oslo' RETURN count(c) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age < $a RETURN count(p) AS n, count(*) AS m",
    "MATCH (p:Person {age: 45})-[:LIVES_IN]->(c:City) WHERE p.age = 45.0 RETURN count(p) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.gender = 'MALE' RETURN c.name AS city, count(p) AS n",
    "MATCH (a:Person)-[:INTERESTED_IN]->(i:Interest)<-[:INTERESTED_IN]-(b:Person) WHERE b.age <= 50 "
    "RETURN count(a) AS n",
    "MATCH (a:Person)-[:INTERESTED_IN]->(i:Interest)<-[:INTERESTED_IN]-(b:Person) WHERE b.age > 20 AND b.age <= 50 "
    "RETURN i.name AS interest, count(b) AS n",
    "OPTIONAL MATCH (p:Person)-[:LIVES_IN]->(c:City {name: 'Nowhere'}) RETURN count(c) AS n",
]


@pytest.mark.parametrize("query", COUNTED)
def test_counted_paths_match_the_row_by_row_fold(graph, query):
    params = {"a": 33}
    want = bag(rows(graph.cypher(query, params=params, streaming=False)))
    for kwargs in SETTINGS:
        assert bag(rows(graph.cypher(query, params=params, **kwargs))) == want, kwargs


def test_narrowed_start_under_a_limit(graph):
    # The rows a LIMIT keeps come from the full answer, as many as it allows.
    q = "MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = 'chess' RETURN p.name"
    full = collections.Counter(rows(graph.cypher(q)))
    assert len(full) > 3
    for kwargs in SETTINGS:
        got = collections.Counter(rows(graph.cypher(q + " LIMIT 3", **kwargs)))
        assert sum(got.values()) == 3 and not got - full, kwargs
