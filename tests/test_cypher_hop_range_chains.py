"""A chain of typed hops followed by a hop range, grouped or counted: the
shapes of "persons per country over City -[*1..2]-> Country". The counts
are made per node where the node types the connections join keep every
two steps apart, so no path can take one connection twice; where they do
not (a connection back from a city to a person), every match is a row.
Either way the answers are those of the rows one by one, of the
optimiser switched off, and of trails enumerated in plain Python, over
memory, mapped and disk storage. Beside them, the start of a chain whose
far end has an equality that most of its nodes meet.
"""
import collections
import random

import pandas as pd
import pytest

import ombrix

STORAGES = ["memory", "mapped", "disk"]
COUNTRIES, STATES, CITIES, PERSONS = 4, 12, 60, 600


def geography(mayors):
    """Frames of Person -LivesIn-> City -CityIn-> State -StateIn-> Country;
    with `mayors`, every third city also has a Mayor connection to one of
    its own residents (City -> Person), so a hop range from a city can walk
    back along LivesIn."""
    rnd = random.Random(20261219)
    nodes = {
        "Country": pd.DataFrame({"id": range(COUNTRIES), "country": [f"country {i}" for i in range(COUNTRIES)]}),
        "State": pd.DataFrame({"id": range(100, 100 + STATES), "state": [f"state {i}" for i in range(STATES)]}),
        "City": pd.DataFrame({"id": range(1000, 1000 + CITIES), "city": [f"city {i}" for i in range(CITIES)]}),
        "Person": pd.DataFrame({"id": range(10_000, 10_000 + PERSONS), "name": [f"p{i}" for i in range(PERSONS)],
                                "age": [rnd.randrange(18, 80) for _ in range(PERSONS)]}),
    }
    lives = [(10_000 + i, 1000 + rnd.randrange(CITIES)) for i in range(PERSONS)]
    links = {
        "StateIn": ("State", "Country", [(100 + i, i % COUNTRIES) for i in range(STATES)]),
        "CityIn": ("City", "State", [(1000 + i, 100 + rnd.randrange(STATES)) for i in range(CITIES)]),
        "LivesIn": ("Person", "City", lives),
    }
    if mayors:
        residents = collections.defaultdict(list)
        for p, c in lives:
            residents[c].append(p)
        links["Mayor"] = ("City", "Person", [(c, ps[0]) for c, ps in sorted(residents.items()) if c % 3 == 0])
    return nodes, links


def load(nodes, links, make):
    g = make()
    for label, df in nodes.items():
        g.add_nodes(df, label, "id", df.columns[1])
    for name, (a, b, pairs) in links.items():
        g.add_connections(pd.DataFrame({"a": [x for x, _ in pairs], "b": [y for _, y in pairs]}), name, a, "a", b, "b")
    return g


def trails(links, start, lo, hi, direction="out"):
    """(end node, connections taken) of every trail of lo..hi connections
    from `start` over any connection type."""
    step = collections.defaultdict(list)
    for name, (_, _, pairs) in links.items():
        for a, b in pairs:
            if direction in ("out", "both"):
                step[a].append((b, (name, a, b)))
            if direction in ("in", "both"):
                step[b].append((a, (name, a, b)))
    out = []

    def walk(node, used):
        if lo <= len(used):
            out.append((node, used))
        if len(used) == hi:
            return
        for peer, c in step[node]:
            if c not in used:
                walk(peer, used + (c,))

    walk(start, ())
    return out


def chain_rows(nodes, links, lo=1, hi=2):
    """(person, city, end) of (p:Person)-[:LivesIn]->(c:City)-[*lo..hi]->(end):
    one row per trail, the LivesIn connection not taken again."""
    rows = []
    for p, c in links["LivesIn"][2]:
        for end, used in trails(links, c, lo, hi):
            if ("LivesIn", p, c) not in used:
                rows.append((p, c, end))
    return rows


def node_tables(nodes):
    kind = {}
    value = {}
    for label, df in nodes.items():
        for row in df.itertuples(index=False):
            kind[row[0]] = label
            value[row[0]] = row[1]
    return kind, value


def oracle(name, nodes, links):
    kind, value = node_tables(nodes)
    age = dict(zip(nodes["Person"].id, nodes["Person"].age))
    rows = chain_rows(nodes, links)
    to_country = [(p, c, e) for p, c, e in rows if kind[e] == "Country"]
    if name == "avg_by_city":
        ages = collections.defaultdict(list)
        for p, c, e in to_country:
            if value[e] == "country 1":
                ages[value[c]].append(age[p])
        table = sorted(((sum(a) / len(a), city) for city, a in ages.items()))[:5]
        return [[city, avg] for avg, city in table]
    if name == "count_by_country":
        n = collections.Counter(value[e] for p, c, e in to_country if 30 <= age[p] <= 40)
        return [[k, v] for k, v in sorted(n.items(), key=lambda kv: (-kv[1], kv[0]))]
    if name == "count_any_end":
        return [[len(rows)]]
    if name == "by_end_type":
        n = collections.Counter(kind[e] for _, _, e in rows)
        return [[k, v] for k, v in sorted(n.items())]
    if name == "sum_by_city_written_back":
        sums = collections.defaultdict(int)
        for p, c, e in to_country:
            if value[e] == "country 2":
                sums[value[c]] += age[p]
        return [[k, v] for k, v in sorted(sums.items())]
    raise KeyError(name)


QUERIES = {
    "avg_by_city": ("MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(co:Country) WHERE co.country = $country "
                    "RETURN c.city AS city, avg(p.age) AS a ORDER BY a, city LIMIT 5", {"country": "country 1"}),
    "count_by_country": ("MATCH (p:Person)-[:LivesIn]->(ci:City)-[*1..2]->(k:Country) "
                         "WHERE p.age >= $lo AND p.age <= $hi "
                         "RETURN k.country AS country, count(k) AS n ORDER BY n DESC, country", {"lo": 30, "hi": 40}),
    "count_any_end": ("MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(x) RETURN count(*) AS n", {}),
    "by_end_type": ("MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(x) "
                    "RETURN labels(x)[0] AS t, count(*) AS n ORDER BY t", {}),
    "sum_by_city_written_back": ("MATCH (k:Country {country: $country})<-[*1..2]-(c:City)<-[:LivesIn]-(p:Person) "
                                 "RETURN c.city AS city, sum(p.age) AS s ORDER BY city", {"country": "country 2"}),
}


@pytest.fixture(scope="module", params=[(s, m) for s in STORAGES for m in (False, True)],
                ids=[f"{s}-{'mayors' if m else 'plain'}" for s in STORAGES for m in (False, True)])
def chain(request, tmp_path_factory):
    storage, mayors = request.param
    nodes, links = geography(mayors)
    if storage == "memory":
        make = ombrix.KnowledgeGraph
    elif storage == "mapped":
        make = lambda: ombrix.KnowledgeGraph(storage="mapped")
    else:
        make = lambda: ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("disk") / "g"))
    return load(nodes, links, make), nodes, links, mayors


def plain(rows):
    return [[round(v, 9) if isinstance(v, float) else v for v in row.values()] for row in rows]


@pytest.mark.parametrize("name", QUERIES)
def test_chain_with_a_hop_range_answers_as_the_trails(chain, name):
    g, nodes, links, _ = chain
    text, params = QUERIES[name]
    want = plain([dict(enumerate(r)) for r in oracle(name, nodes, links)])
    assert want
    assert plain(g.cypher(text, params=params)) == want
    assert plain(g.cypher(text, params=params, streaming=False)) == want
    assert plain(g.cypher(text, params=params, disable_optimizer=True)) == want


def test_mayors_give_trails_that_a_per_node_count_would_repeat(chain):
    # The oracle itself tells the two graphs apart: with a connection back
    # to a resident, a walk from a city returns along its own LivesIn.
    _, nodes, links, mayors = chain
    walks = sum(len(trails(links, c, 1, 2)) for _, c in links["LivesIn"][2])
    assert (walks > len(chain_rows(nodes, links))) == mayors


@pytest.mark.parametrize("name", ["avg_by_city", "count_by_country", "count_any_end"])
def test_counted_per_node_only_where_the_types_keep_the_steps_apart(chain, name):
    g, _, _, mayors = chain
    text, params = QUERIES[name]
    steps = [p["clause"] for p in g.cypher("PROFILE " + text, params=params).profile]
    # Towards a country no path can come back along LivesIn whatever the
    # mayors; to any end it can once cities lead to persons.
    counted = not mayors or name != "count_any_end"
    assert any(s.startswith("FusedMatchCount") for s in steps) == counted, steps


@pytest.fixture(scope="module")
def regions():
    """Person -LivesIn-> City -CityIn-> State, Person -HasInterest-> Interest;
    nine states in ten lie in one country, each interest has about 1/40 of
    the persons."""
    rnd = random.Random(7)
    g = ombrix.KnowledgeGraph()
    states, cities, persons, interests = 40, 400, 4000, 40
    g.add_nodes(pd.DataFrame({"id": range(states), "state": [f"s{i}" for i in range(states)],
                              "country": ["big" if i % 10 else "small" for i in range(states)]}), "State", "id", "state")
    g.add_nodes(pd.DataFrame({"id": range(cities), "city": [f"c{i}" for i in range(cities)]}), "City", "id", "city")
    g.add_nodes(pd.DataFrame({"id": range(persons), "name": [f"p{i}" for i in range(persons)],
                              "age": [rnd.randrange(18, 80) for _ in range(persons)]}), "Person", "id", "name")
    g.add_nodes(pd.DataFrame({"id": range(interests), "interest": [f"Interest {i}" for i in range(interests)]}),
                "Interest", "id", "interest")

    def link(name, a, b, pairs):
        g.add_connections(pd.DataFrame(sorted(set(pairs)), columns=["a", "b"]), name, a, "a", b, "b")

    link("CityIn", "City", "State", [(c, c % states) for c in range(cities)])
    link("LivesIn", "Person", "City", [(p, rnd.randrange(cities)) for p in range(persons)])
    link("HasInterest", "Person", "Interest", [(p, rnd.randrange(interests)) for p in range(persons) for _ in range(2)])
    return g


STATE_BY_INTEREST = (
    "MATCH (p:Person)-[:LivesIn]->(:City)-[:CityIn]->(s:State) "
    "WHERE p.age >= 20 AND p.age <= 60 AND s.country = $country "
    "WITH p, s MATCH (p)-[:HasInterest]->(i:Interest) WHERE toLower(i.interest) = 'interest 7' "
    "RETURN s.state AS state, count(p) AS n ORDER BY n DESC, state LIMIT 3")


def test_an_equality_most_nodes_meet_is_no_narrow_start(regions):
    # One interest holds about 200 persons, the big country's states nine
    # in ten of all persons: a sample of the states shows the equality
    # keeps most of them, so the walk starts from the interest.
    params = {"country": "big"}
    ops = [r["operation"] for r in regions.cypher("EXPLAIN " + STATE_BY_INTEREST, params=params)]
    # The first step that walks, fused or not, names its start first.
    first = next(op for op in ops if "Match :" in op)
    assert first[first.index("Match :"):].startswith("Match :Interest"), ops
    got = regions.cypher(STATE_BY_INTEREST, params=params).to_list()
    assert got and got == regions.cypher(STATE_BY_INTEREST, params=params, disable_optimizer=True).to_list()
