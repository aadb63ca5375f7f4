#!/usr/bin/env python3
"""Cypher read queries on a generated social network: ombrix against an
embedded graph database peer (kuzu), side by side.

The graph (fixed seed, NumPy): --persons Person nodes (id, name, age,
gender), 2,000
City, 400 State, 20 Country and 1,000 Interest nodes, and these connections:

  Person -FOLLOWS->     Person    --follows per person on average (default
                                  21); targets drawn by a skewed popularity
                                  so that some persons gather thousands of
                                  followers; no loops, no repeated pair
  Person -LIVES_IN->    City      one per person, cities skewed by size
  Person -INTERESTED_IN-> Interest 1 to 5 distinct interests per person
  City   -IN_STATE->    State     one per city
  State  -IN_COUNTRY->  Country   one per state

At the default size that is 10^5 persons and about 2.5 x 10^6 connections.
Both systems load the same frames (ombrix: add_nodes / add_connections;
the peer: COPY ... FROM the frames into an in-memory database); the load is
timed and reported apart from the queries. The queries, written once per
dialect (they read the same; filter values go in as parameters):

  top_followed   the 10 persons with the most followers (ties by id)
  top_city       the city of the most-followed person
  country_age    persons and their average age per country, over the
                 three hops LIVES_IN / IN_STATE / IN_COUNTRY
  country_interests  the 5 commonest interests of the persons of one
                 country: four hops in from the country, one out to Interest
  fof_over_50    for 10 fixed persons, the two-hop follower paths that
                 start at a person older than 50 (followers of followers),
                 the targets picked by WHERE c.id IN $targets
  fof_from_targets  the same answer, the targets unwound first and each
                 pattern written from its target (c {id: t})<-[]-(b)<-[]-(a)
  two_hop        the number of paths (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)
  two_hop_young  the same with the middle person younger than 30

Three questions come twice: written from the selective end with the
conditions inline (the hand-ordered twin), and as users write them (the
"_user" form: the selective condition on a node late in the pattern and
behind toLower(), a second MATCH after a WITH). Both forms give the same
answer; the peer runs the user text.

  in_city        the persons of one interest and gender living in one city
  top_cities     the five cities with the most persons of one interest and
                 gender
  top_states     the five states (City -IN_STATE-> State) with the most
                 persons of one interest within an age range

Every system runs in a fresh child process (its own peak memory, no garbage
of another); the table gives the median of --repeat runs per query after
--warmup untimed ones, the ratio
"peer time / ombrix time" (above 1: ombrix is faster) and whether the
answers agree with ombrix's (row order compared only where the query orders
it completely, floats to a relative 1e-9). The peer runs with its default
thread count ("kuzu") and with one thread ("kuzu-1t"). With --profile the
script also prints ombrix's per-clause times (PROFILE) of every query.

The ombrix child runs under an address-space cap (--mem-limit-gb): a query
that materialises too much then fails alone instead of calling the kernel's
out-of-memory killer onto a shared machine, and the remaining queries run
in a fresh child. Not a test: the numbers depend on the machine and on its
load.

With --graph public the script runs instead the nine questions of the
public social-network benchmark over a graph generated to its shape (fixed
seed): --persons Person nodes (id, name, gender, age, isMarried), 7,117
City nodes (city, state, country, lat, lon, population) in 273 State nodes
in 3 Country nodes, 41 Interest nodes; Person -Follows-> Person (about 24
per person, skewed popularity: 2.4 x 10^6 at the default size), Person
-LivesIn-> City, Person -HasInterest-> Interest (1 to 5), City -CityIn->
State, State -StateIn-> Country. The questions are written as the
benchmark writes them, in one dialect for every system:

  q1  the 3 most-followed persons
  q2  the city of the most-followed person (a WITH between two MATCHes)
  q3  the 5 cities of one country with the lowest average age, the country
      reached by a variable-length hop City -[*1..2]-> Country
  q4  persons within an age range per country over the same chain
  q5  the men of one city interested in one interest (toLower, a WITH)
  q6  the five cities with the most women of one interest
  q7  the state of one country with the most persons of an age range and
      an interest (a WITH between two MATCHes)
  q8  the number of two-hop Follows paths
  q9  the same through persons younger than 50 to persons older than 25

The peers here are kuzu and ladybug (the maintained fork), each with its
default thread count and with one (-1t), all four by default; q3_hops is q3 with the two hops
written out (CityIn, StateIn), an extra row beside the nine.

    python3 bench/social_bench.py                          # 10^5 persons, ~2.5 x 10^6 connections
    python3 bench/social_bench.py --quick                  # 10^4 persons: every query fits in 8 GiB
    python3 bench/social_bench.py --systems ombrix,kuzu-1t --queries top_followed,two_hop --profile
    python3 bench/social_bench.py --module-dir /tmp/build-x --json
    python3 bench/social_bench.py --graph public --systems ombrix,kuzu,ladybug
"""
import gc
import json
import math
import sys

import _harness as H

BENCH = "social"
# The ladybug peers are left out by default: their connection COPY grows
# much faster than linearly with the row count (tens of thousands of rows
# take seconds), so this graph would take them hours to load.
SYSTEMS = ("ombrix", "kuzu", "kuzu-1t", "ladybug", "ladybug-1t")
DEFAULT_SYSTEMS = ("ombrix", "kuzu", "kuzu-1t")
SEED = 20261215
CITIES, STATES, COUNTRIES, INTERESTS = 2000, 400, 20, 1000
GENDERS = ("female", "male", "nonbinary")
# The interest of the "_user" questions: the one at this rank of popularity
# (a few hundred persons at the default size, 0.25% of all interests taken).
INTEREST_RANK = 50

# (name, ombrix text, peer text, params, fully ordered). The two dialects
# agree on every query here; they stay separate so that a rewrite for one
# system cannot silently change the other.
TOP_FOLLOWED = ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) "
                "RETURN b.id AS id, count(*) AS followers ORDER BY followers DESC, id LIMIT 10")
TOP_CITY = ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) "
            "WITH b, count(*) AS followers ORDER BY followers DESC, b.id LIMIT 1 "
            "MATCH (b)-[:LIVES_IN]->(c:City) RETURN b.id AS id, followers, c.name AS city")
COUNTRY_AGE = ("MATCH (p:Person)-[:LIVES_IN]->(:City)-[:IN_STATE]->(:State)-[:IN_COUNTRY]->(k:Country) "
               "RETURN k.name AS country, count(*) AS persons, avg(p.age) AS avg_age ORDER BY country")
COUNTRY_INTERESTS = ("MATCH (k:Country {name: $country})<-[:IN_COUNTRY]-(:State)<-[:IN_STATE]-(:City)"
                     "<-[:LIVES_IN]-(p:Person)-[:INTERESTED_IN]->(i:Interest) "
                     "RETURN i.name AS interest, count(*) AS persons ORDER BY persons DESC, interest LIMIT 5")
FOF_OVER_50 = ("MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
               "WHERE c.id IN $targets AND a.age > $min_age "
               "RETURN c.id AS id, count(*) AS paths ORDER BY id")
# The same answer written from the targets: each target bound first, the
# pattern walked backwards from it.
FOF_FROM_TARGETS = ("UNWIND $targets AS t "
                    "MATCH (c:Person {id: t})<-[:FOLLOWS]-(b:Person)<-[:FOLLOWS]-(a:Person) "
                    "WHERE a.age > $min_age RETURN c.id AS id, count(*) AS paths ORDER BY id")
TWO_HOP = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) RETURN count(*) AS paths"
TWO_HOP_YOUNG = ("MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
                 "WHERE b.age < $max_age RETURN count(*) AS paths")

# The questions of the "_user" forms, first written from the selective end
# (the Interest with its name inline), then as users write them: the
# selective condition late and behind toLower(), a WITH, a second MATCH.
INTEREST_CITY = ("MATCH (i:Interest {name: $interest})<-[:INTERESTED_IN]-(p:Person {gender: $gender})"
                 "-[:LIVES_IN]->(c:City {name: $city}) RETURN count(p) AS persons")
INTEREST_CITY_USER = ("MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
                      "WHERE toLower(i.name) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
                      "WITH p, i MATCH (p)-[:LIVES_IN]->(c:City) WHERE c.name = $city "
                      "RETURN count(p) AS persons")
INTEREST_TOP_CITIES = ("MATCH (i:Interest {name: $interest})<-[:INTERESTED_IN]-(p:Person {gender: $gender})"
                       "-[:LIVES_IN]->(c:City) "
                       "RETURN c.name AS city, count(p) AS persons ORDER BY persons DESC, city LIMIT 5")
INTEREST_TOP_CITIES_USER = ("MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
                            "WHERE toLower(i.name) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
                            "WITH p MATCH (p)-[:LIVES_IN]->(c:City) "
                            "RETURN c.name AS city, count(p) AS persons ORDER BY persons DESC, city LIMIT 5")
INTEREST_TOP_STATES = ("MATCH (i:Interest {name: $interest})<-[:INTERESTED_IN]-(p:Person)"
                       "-[:LIVES_IN]->(:City)-[:IN_STATE]->(s:State) "
                       "WHERE p.age >= $min_age AND p.age < $max_age "
                       "RETURN s.name AS state, count(p) AS persons ORDER BY persons DESC, state LIMIT 5")
INTEREST_TOP_STATES_USER = ("MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest) "
                            "WHERE toLower(i.name) = toLower($interest) AND p.age >= $min_age AND p.age < $max_age "
                            "WITH p MATCH (p)-[:LIVES_IN]->(:City)-[:IN_STATE]->(s:State) "
                            "RETURN s.name AS state, count(p) AS persons ORDER BY persons DESC, state LIMIT 5")


def stored(key):
    """A parameter taken from the generated data (see data_params)."""
    return lambda data: data[key]


def spelled(key):
    """The same value in another letter case, as a user might type it."""
    return lambda data: data[key].title()


HAND = {"interest": stored("interest"), "gender": stored("gender"), "city": stored("city")}
USER = {"interest": spelled("interest"), "gender": spelled("gender"), "city": stored("city")}
AGES = {"min_age": 30, "max_age": 45}

QUERIES = {
    "top_followed": (TOP_FOLLOWED, TOP_FOLLOWED, {}, True),
    "top_city": (TOP_CITY, TOP_CITY, {}, True),
    "country_age": (COUNTRY_AGE, COUNTRY_AGE, {}, True),
    "country_interests": (COUNTRY_INTERESTS, COUNTRY_INTERESTS, {"country": "country_3"}, True),
    "fof_over_50": (FOF_OVER_50, FOF_OVER_50, {"min_age": 50}, True),
    "fof_from_targets": (FOF_FROM_TARGETS, FOF_FROM_TARGETS, {"min_age": 50}, True),
    "two_hop": (TWO_HOP, TWO_HOP, {}, True),
    "two_hop_young": (TWO_HOP_YOUNG, TWO_HOP_YOUNG, {"max_age": 30}, True),
    "in_city": (INTEREST_CITY, INTEREST_CITY, HAND, True),
    "in_city_user": (INTEREST_CITY_USER, INTEREST_CITY_USER, USER, True),
    "top_cities": (INTEREST_TOP_CITIES, INTEREST_TOP_CITIES, HAND, True),
    "top_cities_user": (INTEREST_TOP_CITIES_USER, INTEREST_TOP_CITIES_USER, USER, True),
    "top_states": (INTEREST_TOP_STATES, INTEREST_TOP_STATES, {"interest": stored("interest"), **AGES}, True),
    "top_states_user": (INTEREST_TOP_STATES_USER, INTEREST_TOP_STATES_USER,
                                 {"interest": spelled("interest"), **AGES}, True),
}
# Each "_user" form and the hand-ordered query that asks the same.
TWINS = {name: name[:-len("_user")] for name in QUERIES if name.endswith("_user")}


# ---------------------------------------------------------------- the public benchmark's nine questions
# Written as the benchmark writes them (one text for every system; the
# filter values go in as parameters).

PUBLIC_Q1 = ("MATCH (follower:Person)-[:Follows]->(person:Person) "
             "RETURN person.id AS personID, person.name AS name, count(follower.id) AS numFollowers "
             "ORDER BY numFollowers DESC, personID LIMIT 3")
PUBLIC_Q2 = ("MATCH (follower:Person)-[:Follows]->(person:Person) "
             "WITH person, count(follower.id) AS numFollowers ORDER BY numFollowers DESC, person.id LIMIT 1 "
             "MATCH (person)-[:LivesIn]->(city:City) "
             "RETURN person.name AS name, numFollowers, city.city AS city, city.state AS state, "
             "city.country AS country")
PUBLIC_Q3 = ("MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(co:Country) WHERE co.country = $country "
             "RETURN c.city AS city, avg(p.age) AS averageAge ORDER BY averageAge, city LIMIT 5")
PUBLIC_Q3_HOPS = ("MATCH (p:Person)-[:LivesIn]->(c:City)-[:CityIn]->(:State)-[:StateIn]->(co:Country) "
                  "WHERE co.country = $country "
                  "RETURN c.city AS city, avg(p.age) AS averageAge ORDER BY averageAge, city LIMIT 5")
PUBLIC_Q4 = ("MATCH (p:Person)-[:LivesIn]->(ci:City)-[*1..2]->(country:Country) "
             "WHERE p.age >= $age_lower AND p.age <= $age_upper "
             "RETURN country.country AS countries, count(country) AS personCounts "
             "ORDER BY personCounts DESC, countries LIMIT 3")
PUBLIC_Q5 = ("MATCH (p:Person)-[:HasInterest]->(i:Interest) "
             "WHERE toLower(i.interest) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
             "WITH p, i MATCH (p)-[:LivesIn]->(c:City) WHERE c.city = $city AND c.country = $country "
             "RETURN count(p) AS numPersons")
PUBLIC_Q6 = ("MATCH (p:Person)-[:HasInterest]->(i:Interest) "
             "WHERE toLower(i.interest) = toLower($interest) AND toLower(p.gender) = toLower($gender) "
             "WITH p, i MATCH (p)-[:LivesIn]->(c:City) "
             "RETURN count(p) AS numPersons, c.city AS city, c.country AS country "
             "ORDER BY numPersons DESC, city, country LIMIT 5")
PUBLIC_Q7 = ("MATCH (p:Person)-[:LivesIn]->(:City)-[:CityIn]->(s:State) "
             "WHERE p.age >= $age_lower AND p.age <= $age_upper AND s.country = $country "
             "WITH p, s MATCH (p)-[:HasInterest]->(i:Interest) "
             "WHERE toLower(i.interest) = toLower($interest) "
             "RETURN count(p) AS numPersons, s.state AS state, s.country AS country "
             "ORDER BY numPersons DESC, state LIMIT 1")
PUBLIC_Q8 = "MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) RETURN count(*) AS numPaths"
PUBLIC_Q9 = ("MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) "
             "WHERE b.age < $age_1 AND c.age > $age_2 RETURN count(*) AS numPaths")

PUBLIC_QUERIES = {
    "q1": (PUBLIC_Q1, PUBLIC_Q1, {}, True),
    "q2": (PUBLIC_Q2, PUBLIC_Q2, {}, True),
    "q3": (PUBLIC_Q3, PUBLIC_Q3, {"country": "United States"}, True),
    "q4": (PUBLIC_Q4, PUBLIC_Q4, {"age_lower": 30, "age_upper": 40}, True),
    "q5": (PUBLIC_Q5, PUBLIC_Q5, {"interest": "fine dining", "gender": "male", "city": "London",
                                  "country": "United Kingdom"}, True),
    "q6": (PUBLIC_Q6, PUBLIC_Q6, {"interest": "tennis", "gender": "female"}, True),
    "q7": (PUBLIC_Q7, PUBLIC_Q7, {"country": "United States", "age_lower": 23, "age_upper": 30,
                                  "interest": "photography"}, True),
    "q8": (PUBLIC_Q8, PUBLIC_Q8, {}, True),
    "q9": (PUBLIC_Q9, PUBLIC_Q9, {"age_1": 50, "age_2": 25}, True),
    "q3_hops": (PUBLIC_Q3_HOPS, PUBLIC_Q3_HOPS, {"country": "United States"}, True),
}
PUBLIC_COUNTRIES = (("United States", 0.62, 180), ("United Kingdom", 0.25, 80), ("Canada", 0.13, 13))
PUBLIC_CITIES, PUBLIC_INTERESTS = 7117, 41
PUBLIC_NAMED_INTERESTS = ("Fine Dining", "Tennis", "Photography")


def make_public_frames(persons, follows_per_person, seed=SEED):
    """The public benchmark's graph at its shape: the frames (nodes,
    connections) for every system, the same ids and columns for all."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed + 7)

    def power_law(n, exponent):
        w = (np.arange(n, dtype=np.float64) + 1.0) ** -exponent
        w = rng.permutation(w)
        return w / w.sum()

    def obj(values):
        return pd.Series(list(values), dtype=object)

    # States per country, cities per state (skewed), one London in the UK.
    state_country, state_names = [], []
    for k, (country, _, n) in enumerate(PUBLIC_COUNTRIES):
        state_country += [k] * n
        state_names += [f"{country} state {i}" for i in range(n)]
    state_country = np.array(state_country)
    n_states = len(state_names)
    share = np.array([PUBLIC_COUNTRIES[k][1] for k in state_country]) / np.bincount(state_country)[state_country]
    weight = share * power_law(n_states, 0.5)
    city_state = rng.choice(n_states, size=PUBLIC_CITIES, p=weight / weight.sum())
    country_names = [c for c, _, _ in PUBLIC_COUNTRIES]
    city_names = [f"city {i}" for i in range(PUBLIC_CITIES)]
    uk = country_names.index("United Kingdom")
    london = int(np.flatnonzero(state_country[city_state] == uk)[0])
    city_names[london] = "London"
    city_country = state_country[city_state]
    city_pop = power_law(PUBLIC_CITIES, 1.0)
    # London among the largest cities.
    top = int(np.argmax(city_pop))
    city_pop[[top, london]] = city_pop[[london, top]]

    interests = list(PUBLIC_NAMED_INTERESTS) + [f"interest {i}" for i in range(PUBLIC_INTERESTS - 3)]
    genders = rng.choice(np.array(["male", "female"], dtype=object), size=persons)
    ages = rng.integers(18, 82, persons, dtype=np.int64)
    nodes = {
        "Person": pd.DataFrame({"id": np.arange(1, persons + 1, dtype=np.int64),
                                "name": obj(f"person {i}" for i in range(persons)),
                                "gender": pd.Series(genders, dtype=object), "age": ages,
                                "isMarried": rng.random(persons) < 0.5}),
        "City": pd.DataFrame({"id": np.arange(1, PUBLIC_CITIES + 1, dtype=np.int64), "city": obj(city_names),
                              "state": obj(state_names[s] for s in city_state),
                              "country": obj(country_names[c] for c in city_country),
                              "lat": rng.uniform(25, 60, PUBLIC_CITIES), "lon": rng.uniform(-125, 0, PUBLIC_CITIES),
                              "population": (city_pop * 5e8).astype(np.int64) + 1000}),
        "State": pd.DataFrame({"id": np.arange(1, n_states + 1, dtype=np.int64), "state": obj(state_names),
                               "country": obj(country_names[c] for c in state_country)}),
        "Country": pd.DataFrame({"id": np.arange(1, len(country_names) + 1, dtype=np.int64),
                                 "country": obj(country_names)}),
        "Interest": pd.DataFrame({"id": np.arange(1, PUBLIC_INTERESTS + 1, dtype=np.int64),
                                  "interest": obj(interests)}),
    }

    want = persons * follows_per_person
    pop = power_law(persons, 0.75)
    src, dst = follow_pairs(rng, persons, want, pop)
    n_interest = rng.integers(1, 6, persons)
    i_src = np.repeat(np.arange(persons), n_interest)
    i_dst = rng.choice(PUBLIC_INTERESTS, size=i_src.size, p=power_law(PUBLIC_INTERESTS, 0.3))
    i_src, i_dst = unique_pairs(rng, i_src, i_dst, PUBLIC_INTERESTS)

    def conn(a, b):
        return pd.DataFrame({"src": np.asarray(a, dtype=np.int64) + 1, "dst": np.asarray(b, dtype=np.int64) + 1})

    connections = {
        "Follows": ("Person", "Person", conn(src, dst)),
        "LivesIn": ("Person", "City", conn(np.arange(persons), rng.choice(PUBLIC_CITIES, size=persons, p=city_pop))),
        "HasInterest": ("Person", "Interest", conn(i_src, i_dst)),
        "CityIn": ("City", "State", conn(np.arange(PUBLIC_CITIES), city_state)),
        "StateIn": ("State", "Country", conn(np.arange(n_states), state_country)),
    }
    return nodes, connections, []


# The title column of each node type of a graph (the rest are properties).
TITLES = {"City": "city", "State": "state", "Country": "country", "Interest": "interest"}


def network(args):
    """(queries, frames maker) of the graph --graph names."""
    if getattr(args, "graph", "network") == "public":
        return PUBLIC_QUERIES, make_public_frames
    return QUERIES, make_frames


# ---------------------------------------------------------------- the data

def unique_pairs(rng, src, dst, n_dst, limit=None):
    """Drop loops and repeated (src, dst) pairs, keep a shuffled order."""
    import numpy as np

    keys = src.astype(np.int64) * n_dst + dst.astype(np.int64)
    keys = np.unique(keys)
    keys = rng.permutation(keys)
    if limit is not None:
        keys = keys[:limit]
    return keys // n_dst, keys % n_dst


def follow_pairs(rng, persons, want, pop):
    """`want` distinct (follower, followed) person positions without loops,
    the followed drawn with the weights `pop`: drawn in rounds until enough
    pairs are left after dropping loops and repeats."""
    import numpy as np

    src = dst = np.empty(0, dtype=np.int64)
    draw = int(want * 1.15) + 64
    while src.size < want:
        s = rng.integers(0, persons, draw)
        t = rng.choice(persons, size=draw, p=pop)
        keep = s != t
        s, t = np.concatenate([src, s[keep]]), np.concatenate([dst, t[keep]])
        src, dst = unique_pairs(rng, s, t, persons)
        draw = int((want - src.size) * 1.5) + 64
    return src[:want], dst[:want]


def make_frames(persons, follows_per_person, seed=SEED):
    """Node frames and connection frames, identical for every system.

    Ids are shuffled sparse ranges, one per node type, so no system profits
    from ids equal to row positions. Popularity (who gets followed) and
    city sizes follow a power law over a random ranking of the nodes.
    """
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)

    def ids(n, base):
        return rng.permutation(n).astype(np.int64) * 3 + base

    def texts(prefix, n):
        # Object columns: the peer's frame scan rejects the pandas "str" dtype.
        return pd.Series([f"{prefix}_{i}" for i in range(n)], dtype=object)

    def power_law(n, exponent):
        w = (np.arange(n, dtype=np.float64) + 1.0) ** -exponent
        w = rng.permutation(w)
        return w / w.sum()

    person_ids = ids(persons, 1_000)
    city_ids, state_ids = ids(CITIES, 10_000_000), ids(STATES, 20_000_000)
    country_ids, interest_ids = ids(COUNTRIES, 30_000_000), ids(INTERESTS, 40_000_000)
    ages = rng.integers(16, 90, persons, dtype=np.int64)
    # Drawn from a generator of its own, so that every other column (and
    # so every older query's answer) stays as it was before genders.
    genders = np.random.default_rng(seed + 1).choice(
        np.array(GENDERS, dtype=object), size=persons, p=[0.48, 0.48, 0.04])
    nodes = {
        "Person": pd.DataFrame({"id": person_ids, "name": texts("person", persons), "age": ages,
                                "gender": pd.Series(genders, dtype=object)}),
        "City": pd.DataFrame({"id": city_ids, "name": texts("city", CITIES)}),
        "State": pd.DataFrame({"id": state_ids, "name": texts("state", STATES)}),
        "Country": pd.DataFrame({"id": country_ids, "name": texts("country", COUNTRIES)}),
        "Interest": pd.DataFrame({"id": interest_ids, "name": texts("interest", INTERESTS)}),
    }

    want = persons * follows_per_person
    pop = power_law(persons, 0.75)
    src, dst = follow_pairs(rng, persons, want, pop)

    n_interest = rng.integers(1, 6, persons)
    i_src = np.repeat(np.arange(persons), n_interest)
    i_dst = rng.choice(INTERESTS, size=i_src.size, p=power_law(INTERESTS, 0.7))
    i_src, i_dst = unique_pairs(rng, i_src, i_dst, INTERESTS)

    def conn(a, b):
        return pd.DataFrame({"src": a, "dst": b})

    connections = {
        "FOLLOWS": ("Person", "Person", conn(person_ids[src], person_ids[dst])),
        "LIVES_IN": ("Person", "City",
                     conn(person_ids, city_ids[rng.choice(CITIES, size=persons, p=power_law(CITIES, 1.0))])),
        "INTERESTED_IN": ("Person", "Interest", conn(person_ids[i_src], interest_ids[i_dst])),
        "IN_STATE": ("City", "State", conn(city_ids, state_ids[rng.integers(0, STATES, CITIES)])),
        # Every country gets at least one state, so every country has a row.
        "IN_COUNTRY": ("State", "Country",
                       conn(state_ids, country_ids[rng.permutation(np.arange(STATES) % COUNTRIES)])),
    }
    # Ten fixed targets for fof_over_50: spread over the popularity ranking.
    order = np.argsort(-pop, kind="stable")
    targets = person_ids[order[np.linspace(0, persons // 10, 10).astype(np.int64)]]
    return nodes, connections, sorted(int(t) for t in targets)


def data_params(nodes, connections):
    """The parameter values picked from the data: the interest at popularity rank INTEREST_RANK, the city with the most
    persons, a gender."""
    interests = connections["INTERESTED_IN"][2]["dst"].value_counts(sort=True)
    interest_id = interests.index[min(INTEREST_RANK, len(interests) - 1)]
    node = nodes["Interest"]
    interest = node.loc[node["id"] == interest_id, "name"].iloc[0]
    city_id = connections["LIVES_IN"][2]["dst"].value_counts(sort=True).index[0]
    node = nodes["City"]
    city = node.loc[node["id"] == city_id, "name"].iloc[0]
    return {"interest": interest, "city": city, "gender": GENDERS[0]}


def query_params(spec_params, data):
    """A query's parameters: constants as given, data picks resolved."""
    return {k: v(data) if callable(v) else v for k, v in spec_params.items()}


# ---------------------------------------------------------------- the systems
# Each system is (load(nodes, connections), run(name) -> rows, profile(name)).

def add_network(g, nodes, connections):
    """The frames into an ombrix graph, refusing any skipped row."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a skipped row would be a wrong load
        for label, df in nodes.items():
            g.add_nodes(df, label, "id", TITLES[label] if TITLES.get(label) in df.columns else "name")
        for rel, (a, b, df) in connections.items():
            props = [c for c in df.columns if c not in ("src", "dst")]
            g.add_connections(df, rel, a, "src", b, "dst", columns=props or None)


def ombrix_system(timeout_s, **cypher_kwargs):
    import ombrix

    state = {}

    def load(nodes, connections):
        g = ombrix.KnowledgeGraph()
        add_network(g, nodes, connections)
        state["g"] = g
        return tuple(g.shape)

    def run(text, params):
        r = state["g"].cypher(text, params=params, timeout_ms=int(timeout_s * 1000), **cypher_kwargs)
        cols = r["columns"]
        return [[row[c] for c in cols] for row in r["rows"]]

    def profile(text, params):
        r = state["g"].cypher("PROFILE " + text, params=params, timeout_ms=int(timeout_s * 1000))
        return r.profile

    return load, run, profile, ombrix.__file__


def create_peer_tables(conn, nodes, connections):
    """The peer's schema of the frames of make_frames: one node table per
    label (Person with its age and gender), one relationship table per type."""
    kinds = {"i": "INT64", "f": "DOUBLE", "b": "BOOLEAN", "O": "STRING"}
    for label, df in nodes.items():
        columns = ", ".join(f"{c} {kinds[df[c].dtype.kind]}" for c in df.columns)
        conn.execute(f"CREATE NODE TABLE {label}({columns}, PRIMARY KEY(id))")
    for rel, (a, b, df) in connections.items():
        # Columns beside the two ends are integer properties.
        props = "".join(f", {c} INT64" for c in df.columns if c not in ("src", "dst"))
        conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b}{props})")


def copy_peer_frames(conn, nodes, connections):
    for label, df in nodes.items():
        conn.execute(f"COPY {label} FROM df")
    for rel, (_, _, df) in connections.items():
        conn.execute(f"COPY {rel} FROM df")


def graph_db_system(system, timeout_s):
    state = {}

    def load(nodes, connections):
        db, conn = H.open_graph_db(system)
        conn.set_query_timeout(int(timeout_s * 1000))
        create_peer_tables(conn, nodes, connections)
        copy_peer_frames(conn, nodes, connections)
        state["db"], state["conn"] = db, conn
        n = conn.execute("MATCH (a) RETURN count(*)").get_next()[0]
        m = conn.execute("MATCH ()-[r]->() RETURN count(*)").get_next()[0]
        return n, m

    def run(text, params):
        return state["conn"].execute(text, params).get_all()

    return load, run, None, None


def make_system(name, timeout_s):
    if name == "ombrix":
        return ombrix_system(timeout_s)
    return graph_db_system(name, timeout_s)


# ---------------------------------------------------------------- one child

def run_worker(args):
    queries, frames = network(args)
    nodes, connections, targets = frames(args.persons, args.follows)
    data = data_params(nodes, connections) if queries is QUERIES else {}
    load, run, profile, origin = make_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit_load(args.worker, load_s, counts, origin)
    del nodes, connections
    gc.collect()
    for name in args.queries.split(","):
        H.emit({"start": name})
        spec = queries[name]
        text = spec[0] if args.worker == "ombrix" else spec[1]
        params = query_params(spec[2], data)
        if "targets" in text:
            params["targets"] = targets
        # The peer refuses a parameter that the text does not use.
        params = {k: v for k, v in params.items() if f"${k}" in text}
        try:
            best, rows = H.measure(lambda: run(text, params), args)
            entry = {"s": best, "rows": H.plain(rows)}
            if profile and args.profile:
                entry["profile"] = profile(text, params)
        except Exception as e:  # a failing query is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = H.own_peak_mb()
        H.emit({"query": name, **entry})
    return 0


# ---------------------------------------------------------------- the table

def run_child(system, args):
    """All queries of one system; a child that dies (out of memory, say)
    costs only the query it was running: the rest run in a fresh child."""
    # Only ombrix runs under the cap: the peer reserves a large address
    # range up front.
    result = H.run_named_children(__file__, args, system, args.queries.split(","), "--queries",
                                  mem_limit_gb=args.mem_limit_gb if system == "ombrix" else 0)
    for q in result["queries"].values():
        if "out of memory" in q.get("error", ""):
            q["error"] = f"out of memory under the {args.mem_limit_gb:g} GiB cap"
    return result


def same_value(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def same_rows(a, b, ordered):
    if len(a) != len(b):
        return False
    if not ordered:
        key = lambda row: json.dumps(row, sort_keys=True, default=str)
        a, b = sorted(a, key=key), sorted(b, key=key)
    return all(same_value(x, y) for x, y in zip(a, b))


def to_records(results, names, bench="social", ordered=lambda name: QUERIES[name][3]):
    """One record per (query, system) of the workloads `bench` {name}; a
    peer's answer agrees when it equals ombrix's (row order compared where
    `ordered(name)` says the query fixes it)."""
    ref = next((r for r in results if r["system"] == "ombrix" and "error" not in r), None)
    out = []
    for r in results:
        extra = {k: r[k] for k in ("load_s", "counts", "origin") if k in r}
        # The load row's peak is the child's right after loading, frames
        # included (the queries run later in the same child).
        out.append(H.record(bench, f"{bench} load", r["system"], s=r.get("load_s"), error=r.get("error"),
                            peak_mb=r.get("load_peak_mb"),
                            note=f"one run; {r['counts'][0]:,} nodes, {r['counts'][1]:,} connections"
                            if "counts" in r else None, **extra))
        for name in names:
            q = r["queries"].get(name, {"error": r.get("error", "not run")})
            mine = ref["queries"].get(name, {}) if ref else {}
            agree = None
            if r is not ref and "rows" in q and "rows" in mine:
                agree = same_rows(mine["rows"], q["rows"], ordered(name))
            out.append(H.record(bench, f"{bench} {name}", r["system"], s=q.get("s"), agree=agree,
                                peak_mb=q.get("peak_mb"), error=q.get("error"),
                                rows=q.get("rows"), profile=q.get("profile")))
    return out


def print_table(records, args):
    print(f"{args.persons:,} persons, {args.follows} follows per person; median of {args.repeat} after "
          f"{args.warmup} warm-up; ratio = peer time / ombrix time (above 1: ombrix is faster); "
          "MB = peak resident memory of the system's process so far, graph included")
    H.print_results(records)
    print_twins(records)
    print_answers(records, args)


def print_twins(records):
    """Each "_user" form's time over its hand-ordered twin's, per system."""
    times = {(r["system"], r["workload"]): r.get("s") for r in records}
    lines = []
    for user, hand in TWINS.items():
        for system in dict.fromkeys(r["system"] for r in records):
            a, b = times.get((system, f"{BENCH} {user}")), times.get((system, f"{BENCH} {hand}"))
            if a and b:
                lines.append(f"  {user:<28}{system:<12}{a:>10.4f} s / {b:.4f} s = {a / b:.2f}")
    if lines:
        print("user form / hand-ordered twin (below 1.2 is the target for ombrix):")
        print("\n".join(lines))


def add_network_options(ap, names, option="--queries", what="query"):
    """The options every benchmark on this network takes: its size, which
    workloads run, the answers, the time limit and the memory cap."""
    ap.add_argument("--persons", type=int, help="Person nodes (default 10^5 times --scale)")
    ap.add_argument("--follows", type=int, default=21,
                    help="FOLLOWS connections per person on average (default 21)")
    ap.add_argument(option, default=",".join(names), help=f"comma-separated subset of {', '.join(names)}")
    ap.add_argument("--show-answers", action="store_true", help="print every system's answers")
    ap.add_argument("--timeout", type=float, default=300,
                    help=f"seconds one {what} may take in either system (default 300)")
    ap.add_argument("--mem-limit-gb", type=float, default=8,
                    help="address-space cap of the ombrix child in GiB, 0 for none (default 8)")


def check_network_options(ap, args, names, chosen, what="queries"):
    """The size checks of add_network_options' options; `chosen` is the
    comma-separated workload list given."""
    args.persons = H.scaled(args, args.persons, 100_000, minimum=100)
    if args.persons < 100 or not 1 <= args.follows < args.persons // 4:
        ap.error("--persons must be at least 100, --follows between 1 and a quarter of --persons")
    unknown = [q for q in chosen.split(",") if q not in names]
    if unknown:
        ap.error(f"unknown {what}: {', '.join(unknown)}")


def run_systems(args, run_child, to_records, chosen):
    """Every system in a child of its own, then the records, published."""
    results = []
    for system in args.systems:
        print(f"running {system} ...", file=sys.stderr, flush=True)
        results.append(run_child(system, args))
    records = to_records(results, chosen.split(","))
    H.publish(args, records)
    return records


def print_answers(records, args):
    if args.show_answers:
        for r in records:
            if "rows" in r:
                print(f"{r['system']} {r['workload']}: {r['rows']}")


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    ap.set_defaults(systems=",".join(DEFAULT_SYSTEMS))
    add_network_options(ap, QUERIES)
    # Both depend on --graph.
    ap.set_defaults(queries=None, follows=None)
    ap.add_argument("--profile", action="store_true", help="print ombrix's PROFILE of every query")
    ap.add_argument("--graph", choices=("network", "public"), default="network",
                    help="the generated network and its queries (default), or the public benchmark's "
                         "graph and its nine questions")
    args = H.parse(ap)
    queries, _ = network(args)
    if args.queries is None:
        args.queries = ",".join(queries)
    if args.follows is None:
        args.follows = 24 if args.graph == "public" else 21
    # The public graph loads into ladybug in seconds: both peers by default.
    if args.graph == "public" and not any(a.startswith("--systems") for a in args.argv):
        args.systems = list(SYSTEMS)
    check_network_options(ap, args, queries, args.queries)
    if args.worker:
        return run_worker(args)
    records = run_systems(args, run_child, lambda results, names: to_records(
        results, names, ordered=lambda name: queries[name][3]), args.queries)
    print_table(records, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
