"""Collected lists passed on through UNWIND, WITH and MATCH: every row after
an UNWIND holds the list beside its element, and the rows share the one
list instead of holding a copy each. The answers equal a plain-Python
count with the optimiser on and off, a list changed by a later expression
leaves the rows that share it as they were, and a long list through UNWIND
and a MATCH answers within a small memory budget."""

import random

import pandas as pd
import pytest

import ombrix

MB = 1 << 20


def city_graph(residents, follows_each, seed=11):
    """Two cities: `residents` people live in city 0, a few in city 1; each
    person follows `follows_each` others at random."""
    rnd = random.Random(seed)
    n = residents + 10
    people = pd.DataFrame({"id": range(n), "name": [f"p{i}" for i in range(n)],
                           "age": [rnd.randint(18, 80) for _ in range(n)]})
    g = ombrix.KnowledgeGraph()
    g.add_nodes(people, "Person", "id", "name")
    g.add_nodes(pd.DataFrame({"id": [0, 1], "name": ["big", "small"]}), "City", "id", "name")
    lives = pd.DataFrame({"p": range(n), "c": [0] * residents + [1] * 10})
    g.add_connections(lives, "LivesIn", "Person", "p", "City", "c")
    pairs = sorted({(a, b) for a in range(n) for b in rnd.sample(range(n), follows_each) if a != b})
    g.add_connections(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}),
                      "Follows", "Person", "s", "Person", "t")
    return g, people, lives, pairs


@pytest.fixture(scope="module")
def small():
    return city_graph(60, 4)


def residents_of(lives, city):
    return set(lives[lives.c == city].p)


def follows_from(pairs, who):
    return sum(1 for a, _ in pairs if a in who)


UNWIND_MATCH = ("MATCH (c:City {name: $n})<-[:LivesIn]-(p) WITH c, collect(p) AS rs "
                "UNWIND rs AS r MATCH (r)-[:Follows]->(x) RETURN count(*) AS n")

# (query, oracle(people, lives, pairs) -> rows): the list passed on through
# UNWIND, a WITH that keeps it, a WITH that drops it, a MATCH, and read
# after all that (size, an item, a slice, in a comprehension).
CASES = [
    ("unwind_then_match", UNWIND_MATCH,
     lambda people, lives, pairs: [(follows_from(pairs, residents_of(lives, 0)),)]),
    ("unwind_then_with_element", "MATCH (c:City {name: $n})<-[:LivesIn]-(p) WITH collect(p) AS rs "
     "UNWIND rs AS r WITH r MATCH (r)-[:Follows]->(x) RETURN count(*) AS n",
     lambda people, lives, pairs: [(follows_from(pairs, residents_of(lives, 0)),)]),
    ("list_read_on_every_row", "MATCH (c:City {name: $n})<-[:LivesIn]-(p) WITH collect(p.id) AS ids "
     "UNWIND ids AS i MATCH (q:Person {id: i})-[:Follows]->(x) "
     "RETURN count(*) AS n, sum(size(ids)) AS s, min(ids[0] * 0 + size([v IN ids WHERE v = i])) AS one",
     lambda people, lives, pairs: [(f := follows_from(pairs, residents_of(lives, 0)),
                                    f * len(residents_of(lives, 0)), 1)]),
    ("list_kept_through_with", "MATCH (c:City {name: $n})<-[:LivesIn]-(p) WITH c, collect(p.age) AS ages "
     "UNWIND ages AS a WITH a, ages WHERE a > 40 RETURN count(*) AS n, max(size(ages)) AS m",
     lambda people, lives, pairs: [(int((people.age[list(residents_of(lives, 0))] > 40).sum()),
                                    len(residents_of(lives, 0)))]),
    # A list made from the shared one (appended to, sliced, reversed) is a
    # new value: the rows that hold the original still see it unchanged.
    ("derived_lists_leave_the_shared_one", "MATCH (c:City {name: $n})<-[:LivesIn]-(p) "
     "WITH collect(p.id) AS ids UNWIND ids AS i WITH i, ids, ids + [i] AS more, reverse(ids) AS back, "
     "ids[1..] AS tail RETURN count(*) AS n, min(size(ids)) AS a, max(size(ids)) AS b, "
     "min(size(more) - size(ids)) AS c, sum(CASE WHEN last(more) = i THEN 1 ELSE 0 END) AS d, "
     "sum(CASE WHEN head(back) = last(ids) THEN 1 ELSE 0 END) AS e, max(size(tail)) AS f",
     lambda people, lives, pairs: [(k := len(residents_of(lives, 0)), k, k, 1, k, k, k - 1)]),
]


@pytest.mark.parametrize("query,oracle", [pytest.param(q, o, id=n) for n, q, o in CASES])
@pytest.mark.parametrize("kwargs", [{}, {"disable_optimizer": True}], ids=["on", "off"])
def test_collected_lists_passed_on(small, query, oracle, kwargs):
    g, people, lives, pairs = small
    rows = [tuple(r.values()) for r in g.cypher(query, params={"n": "big"}, **kwargs)]
    assert rows == oracle(people, lives, pairs)


def test_rows_after_unwind_keep_their_own_element(small):
    g, _, lives, _ = small
    q = ("MATCH (c:City {name: 'big'})<-[:LivesIn]-(p) WITH collect(p.id) AS ids "
         "UNWIND ids AS i RETURN i, ids ORDER BY i")
    for kwargs in ({}, {"disable_optimizer": True}):
        rows = g.cypher(q, **kwargs).to_list()
        want = sorted(residents_of(lives, 0))
        assert [r["i"] for r in rows] == want
        assert all(sorted(r["ids"]) == want for r in rows)


def test_long_collected_list_through_unwind_and_match_stays_within_a_small_budget():
    # 3,000 residents following 8 each: about 24,000 rows after the MATCH.
    # One copy of the list per row would need gigabytes; the shared list
    # leaves the rows at the size of their element.
    g, _, lives, pairs = city_graph(3000, 8)
    want = follows_from(pairs, residents_of(lives, 0))
    for kwargs in ({}, {"disable_optimizer": True}):
        rows = g.cypher(UNWIND_MATCH, params={"n": "big"}, query_memory_limit=256 * MB, **kwargs).to_list()
        assert rows == [{"n": want}]
