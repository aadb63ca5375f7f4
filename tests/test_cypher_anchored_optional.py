"""OPTIONAL MATCH joined to earlier rows at one end of its pattern and
selective at the other (an id, an equality, a small type) is walked once
from the selective end and left-joined: every outer row stays, with Null
or a zero count where nothing matched.

Each query is checked three ways, on memory, mapped and disk graphs:
against a pandas answer over the frames the graph was loaded from, with
the optimiser off, and against the same query whose anchor value comes
from the row (`WITH p, $a AS a_` ... `{id: a_}`), which every row walks
from its own node."""

import pandas as pd
import pytest

from test_cypher_fusions import make_graph
from test_cypher_optimizer import CITY0, generate, load, plain, rows_of, sort_key

CITY = CITY0 + 3
PERSON = 7


@pytest.fixture(scope="module")
def data():
    return generate()


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def graph(request, data, tmp_path_factory):
    return load(data, make=make_graph(request.param, tmp_path_factory))


def per_person(d, counts, zero=0):
    """(pid, count) for every person, `zero` where `counts` has none."""
    counts = counts.reindex(d["P"].pid, fill_value=0)
    return [(int(k), int(n) if n else zero) for k, n in counts.items()]


def followees_in(d, city, keep=None):
    """FOLLOWS pairs whose followee lives in `city`, with the followee's row."""
    lived = d["L"][d["L"].cid == city]
    pairs = d["F"].merge(lived, left_on="dst", right_on="pid").merge(d["P"], left_on="dst", right_on="pid",
                                                                    suffixes=("", "_q"))
    return pairs if keep is None else pairs[keep(pairs)]


def o_followee_counts(d, keep=None, zero=0):
    return per_person(d, followees_in(d, CITY, keep).groupby("src").size(), zero)


def o_followee_rows(d):
    pairs = followees_in(d, CITY)
    rows = [(int(s), int(t)) for s, t in zip(pairs.src, pairs.dst)]
    return rows + [(int(p), None) for p in sorted(set(d["P"].pid) - set(pairs.src))]


def o_colleague_roles(d):
    """Per person, the role of PERSON's job at each company they share (a
    person is no colleague of their own job: one connection per path)."""
    w = d["W"]
    theirs = w[w.pid == PERSON]
    pairs = w.merge(theirs, on="coid", suffixes=("", "_q"))
    pairs = pairs[pairs.pid != PERSON]
    rows = [(int(p), r) for p, r in zip(pairs.pid, pairs.role_q)]
    return rows + [(int(p), None) for p in sorted(set(d["P"].pid) - set(pairs.pid))]


def o_trails_to(d):
    """Trails of one or two FOLLOWS hops from each person to PERSON."""
    f = d["F"]
    one = f[f.dst == PERSON].groupby("src").size()
    two = f.merge(f[f.dst == PERSON], left_on="dst", right_on="src").groupby("src_x").size()
    return per_person(d, one.add(two, fill_value=0))


def o_twice(d):
    return sorted(((p, k, n) for p, n in o_followee_counts(d) for k in (1, 2)), key=sort_key)


def o_company_residents(d):
    """Per person: the workers of their company who live in CITY (zero
    without a company)."""
    lived = d["W"].merge(d["L"][d["L"].cid == CITY], on="pid")
    per_company = lived.groupby("coid").size()
    jobs = d["W"].set_index("pid").coid
    return [(int(p), int(per_company.get(jobs.get(p), 0)) if p in jobs.index else 0) for p in d["P"].pid]


def o_followees_employed(d):
    employed = d["F"][d["F"].dst.isin(d["W"].pid)]
    return per_person(d, employed.groupby("src").size())


# Each query is written with "@with " where the reference reads the anchor
# value into the rows, and "@a" for the anchor value.
FOLLOWEE = "OPTIONAL MATCH (p)-[:FOLLOWS]->(q:Person)-[:LIVES_IN]->(c:City {id: @a}) "
# (name, query, the variables the reference keeps, parameter a, oracle)
CASES = [
    ("count_new_variable", "MATCH (p:Person) @with " + FOLLOWEE + "RETURN p.id AS id, count(q) AS n", "p", CITY,
     o_followee_counts),
    ("count_star_counts_the_null_row", "MATCH (p:Person) @with " + FOLLOWEE + "RETURN p.id AS id, count(*) AS n",
     "p", CITY, lambda d: o_followee_counts(d, zero=1)),
    ("rows_with_nulls", "MATCH (p:Person) @with " + FOLLOWEE + "RETURN p.id AS id, q.id AS q", "p", CITY,
     o_followee_rows),
    ("written_from_the_anchor",
     "MATCH (p:Person) @with OPTIONAL MATCH (c:City {id: @a})<-[:LIVES_IN]-(q:Person)<-[:FOLLOWS]-(p) "
     "RETURN p.id AS id, count(q) AS n", "p", CITY, o_followee_counts),
    ("anchor_by_name",
     "MATCH (p:Person) @with OPTIONAL MATCH (p)-[:FOLLOWS]->(q:Person)-[:LIVES_IN]->(c:City {name: @a}) "
     "RETURN p.id AS id, count(q) AS n", "p", "City3", o_followee_counts),
    ("where_after_stays_with_the_row",
     "MATCH (p:Person) @with " + FOLLOWEE + "WHERE q.age > 50 RETURN p.id AS id, count(q) AS n", "p", CITY,
     lambda d: o_followee_counts(d, keep=lambda f: f.age > 50)),
    ("through_with",
     "MATCH (p:Person) @with " + FOLLOWEE + "WITH p, count(q) AS n RETURN p.id AS id, n", "p", CITY,
     o_followee_counts),
    ("connection_variable",
     "MATCH (p:Person) @with OPTIONAL MATCH (p)-[:WORKS_AT]->(co:Company)<-[w:WORKS_AT]-(q:Person {id: @a}) "
     "RETURN p.id AS id, w.role AS role", "p", PERSON, o_colleague_roles),
    ("hop_range",
     "MATCH (p:Person) @with OPTIONAL MATCH (p)-[:FOLLOWS*1..2]->(q:Person {id: @a}) "
     "RETURN p.id AS id, count(q) AS n", "p", PERSON, o_trails_to),
    ("outer_node_repeated",
     "MATCH (p:Person) UNWIND [1, 2] AS k @with " + FOLLOWEE + "RETURN p.id AS id, k, count(q) AS n", "p, k",
     CITY, o_twice),
    # Some rows hold the Null of an earlier OPTIONAL MATCH for the joined
    # node: they match nothing.
    ("outer_node_null_in_some_rows",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:WORKS_AT]->(co:Company) WITH p, co @with "
     "OPTIONAL MATCH (co)<-[:WORKS_AT]-(q:Person)-[:LIVES_IN]->(c:City {id: @a}) RETURN p.id AS id, count(q) AS n",
     "p, co", CITY, o_company_residents),
    # A small type at the far end, no property.
    ("small_type_end",
     "MATCH (p:Person) OPTIONAL MATCH (p)-[:FOLLOWS]->(q:Person)-[:WORKS_AT]->(co:Company) "
     "RETURN p.id AS id, count(q) AS n", None, None, o_followees_employed),
]


def written(query, reference=None):
    """The query as run, or with the anchor read from each row, which
    walks every row from its own node."""
    if reference is None:
        return query.replace("@with ", "").replace("@a", "$a")
    return query.replace("@with ", f"WITH {reference}, $a AS a_ ").replace("@a", "a_")


def bag(rows):
    return sorted(rows, key=sort_key)


@pytest.mark.parametrize("query,keep,a,oracle", [pytest.param(q, k, a, o, id=n) for n, q, k, a, o in CASES])
def test_left_join_from_the_selective_end(graph, data, query, keep, a, oracle):
    want = bag([tuple(plain(v) for v in row) for row in oracle(data)])
    params = {"a": a} if a is not None else {}
    text = written(query)
    assert bag(rows_of(graph.cypher(text, params=params))) == want
    assert bag(rows_of(graph.cypher(text, params=params, disable_optimizer=True))) == want
    if keep:
        assert bag(rows_of(graph.cypher(written(query, keep), params=params))) == want


def test_explain_rows_keep_their_form(graph):
    rows = list(graph.cypher("EXPLAIN " + written("MATCH (p:Person) " + FOLLOWEE + "RETURN p.id AS id, q.id AS q"),
                             params={"a": CITY}))
    assert [r["step"] for r in rows] == [1, 2, 3]
    assert rows[1]["operation"].startswith("OptionalMatch")
    assert set(rows[0]) == {"step", "operation", "estimated_rows"}
