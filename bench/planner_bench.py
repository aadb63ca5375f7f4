#!/usr/bin/env python3
"""Queries that the Cypher optimiser rewrites, on the social network of
bench/social_bench.py: ombrix with the optimiser on and off, beside an
embedded graph database peer (kuzu).

The graph is social_bench's generator (same seed): --persons Person nodes
(id, name, age), 2,000 City nodes, about 21 FOLLOWS per person (skewed
popularity) and one LIVES_IN per person; here every FOLLOWS connection also
carries since (a year from 1990 to 2025, fixed seed). Each query names the
rewrite it exercises:

  eq_pushdown     WHERE p.age = $age, moved into the node pattern
  range_pushdown  WHERE p.age >= $lo AND p.age < $hi, one range matcher
  rel_filter      WHERE r.since = 2001 on a FOLLOWS step, tested while walking
  rel_type        WHERE type(r) = 'LIVES_IN' AND p.age = 40 over any connection
  limit_hint      a LIMIT 20 without ORDER BY, the MATCH stops after 20 rows
                  (answers compared by their row count: any 20 rows are right)
  distinct_hint   RETURN DISTINCT b.id, deduplicated while matching
  anchored_end    (a)-[:FOLLOWS]->(b {id: $pid}), walked from the anchored end
  reach_distinct  count(DISTINCT b) over [:FOLLOWS*1..3] from one person,
                  walked without recording paths

User-written shapes (the "user_" queries) load the whole network of
social_bench (State, Country, Interest and their connections too) and ask
as people write: a variable-length hop towards a selective end (grouped by
city with an average, and by country over an age range), from the
selective end with a sum, and from a selective start; an equality that
half the persons meet beside one interest after a WITH; chains of three and four node types with the selective
condition on the first, a middle and the last node, as an equality, a
range and a function of the property, in one MATCH and split by WITH; the
simple counted filters; top-k node scans and projections with and without
a WHERE; a grouped top-k over connections; the residents of a city of
about 400 and of about 3,000 collected, UNWIND and a MATCH from each;
shortestPath between a person and the person farthest from it along
FOLLOWS, directed and either way; the chain Person, City, State, Country
written hop by hop towards one country, grouped with an average, a sum or
a count (counted per node only in the written direction when the value is
read before the group); a chain of four tiers of its own (30,000 Leaf,
3,000 Twig, 300 Branch, 30 Trunk, each node on one of the next tier) with
conditions on its first, middle and last node; conditions between the two
ends of a FOLLOWS step (b.age > a.age), in the WHERE and in a WITH ... WHERE
that passes a and b on, counted, grouped into a top 10 by either end, as
rows, along a chain of two steps and beside NOT (b)-[:FOLLOWS]->(a) (and
its NOT EXISTS { MATCH ... } form); the
mutual pairs (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(a) WHERE a.id < b.id as rows
and counted; OPTIONAL MATCH from every
Interest (every City) towards one city by name (one person by id), counted
with the zeros kept, as rows, after a WHERE and through a WITH; the
out-degree of every person grouped by its id, by id and name, by name (all
groups), through a WITH, over a typed far end and as a sum of the far
end's ages; every person counted once by its id (all rows, and a top 10
with its name).
Each has a pandas oracle (the "pandas" system): its answer is the
reference the others are compared with, and its time is the floor of the
same work on the same columns. A query's peak_mb is its own: the peak
resident memory from where the load and the queries before it left it.

The systems: "ombrix" (the default call), "ombrix-off" (the same call with
disable_optimizer=True), kuzu and kuzu-1t (COPY into an in-memory database,
default threads and one thread). Ratios are system time / ombrix time, so
the ombrix-off column is the optimiser's speed-up. For ombrix the note gives
the share of parse plus optimise in the query time: the median time of
EXPLAIN of the query (which parses, checks and optimises, and runs nothing),
its text made new on every run so that the parse cache never answers. Each
system runs in a child process of its own; loads are timed apart. Not a
test: the numbers depend on the machine and on its load.

With --alternate every chosen system runs in one process instead: one
graph serves ombrix and ombrix-off, and each timed round runs every system
once, the order rotated from round to round, so that a change of the
machine's load meets all of them alike (the median of --repeat rounds).

    python3 bench/planner_bench.py                   # 10^5 persons, ~2.1 x 10^6 FOLLOWS
    python3 bench/planner_bench.py --quick           # 10^4 persons
    python3 bench/planner_bench.py --systems ombrix,ombrix-off --queries limit_hint,anchored_end
    python3 bench/planner_bench.py --systems ombrix,ombrix-off,pandas --queries user
    python3 bench/planner_bench.py --alternate --repeat 7 --queries user
"""
import gc
import os
import re
import statistics
import sys
import time

import _harness as H
import social_bench as S

BENCH = "planner"
SYSTEMS = ("ombrix", "ombrix-off", "kuzu", "kuzu-1t", "pandas")
SINCE_SEED = 20261217

# (ombrix text, peer text, params, fully ordered). Where the dialects agree
# the text is written once.
EQ = "MATCH (p:Person) WHERE p.age = $age RETURN p.id AS id"
RANGE = "MATCH (p:Person) WHERE p.age >= $lo AND p.age < $hi RETURN p.id AS id"
REL = "MATCH (a:Person)-[r:FOLLOWS]->(b:Person) WHERE r.since = 2001 RETURN a.id AS a, b.id AS b"
REL_TYPE = "MATCH (p:Person)-[r]->(x) WHERE {} = 'LIVES_IN' AND p.age = 40 RETURN p.id AS p, x.id AS x"
LIMIT = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE b.age > 80 RETURN a.id AS a, b.id AS b LIMIT 20"
DISTINCT = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age = 30 RETURN DISTINCT b.id AS id"
ANCHORED = "MATCH (a:Person)-[:FOLLOWS]->(b:Person {id: $pid}) RETURN a.id AS id"
REACH = "MATCH (a:Person {id: $pid})-[:FOLLOWS*1..3]->(b:Person) RETURN count(DISTINCT b) AS n"

QUERIES = {
    "eq_pushdown": (EQ, EQ, {"age": 42}, False),
    "range_pushdown": (RANGE, RANGE, {"lo": 30, "hi": 32}, False),
    "rel_filter": (REL, REL, {}, False),
    "rel_type": (REL_TYPE.format("type(r)"), REL_TYPE.format("label(r)"), {}, False),
    "limit_hint": (LIMIT, LIMIT, {}, True),
    "distinct_hint": (DISTINCT, DISTINCT, {}, False),
    "anchored_end": (ANCHORED, ANCHORED, {}, False),
    "reach_distinct": (REACH, REACH, {}, True),
}
COUNTED = {"limit_hint"}  # compared by row count only

# ---- user-written shapes, each with its pandas oracle ----------------------------------------------

CHAIN4 = "MATCH (i:Interest)<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(s:State) "
CHAIN3 = "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(s:State) "
BY_STATE = "RETURN s.name AS state, count(*) AS n ORDER BY n DESC, state LIMIT 5"
BY_INTEREST = "RETURN i.name AS interest, count(*) AS n ORDER BY n DESC, interest LIMIT 5"

HOPS = "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(:State)-[:IN_COUNTRY]->(k:Country) "
TIERS = "MATCH (l:Leaf)-[:ON_TWIG]->(w:Twig)-[:ON_BRANCH]->(b:Branch)-[:ON_TRUNK]->(k:Trunk) "
TIER_SIZES = (("Leaf", 30_000), ("Twig", 3_000), ("Branch", 300), ("Trunk", 30))
TIER_LINKS = ("ON_TWIG", "ON_BRANCH", "ON_TRUNK")
TIERS_SEED = 20261219
BY_TRUNK = "RETURN k.name AS trunk, count(*) AS n ORDER BY n DESC, trunk LIMIT 5"

PAIR = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) "
MUTUAL = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) WHERE a.id < b.id "
OPTIONAL_CITY = ("MATCH (i:Interest) OPTIONAL MATCH (i)<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->"
                 "(c:City {name: $city_400}) ")

UNWIND_COLLECTED = ("MATCH (c:City {{name: ${}}})<-[:LIVES_IN]-(p) WITH c, collect(p) AS rs "
                    "UNWIND rs AS r MATCH (r)-[:FOLLOWS]->(x) RETURN count(*) AS n")

# name -> (text, fully ordered, oracle(frames, params) -> rows). Texts are
# written once: the peer reads them as they are.
USER = {
    "user_varlen_to_end": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[*1..2]->(k:Country) WHERE k.name = $country "
        "RETURN c.name AS city, avg(p.age) AS age ORDER BY age DESC, city LIMIT 5", True,
        lambda f, a: top(f.city_of_person()[lambda d: d.country == a["country"]].groupby("city").age.mean()
                         .reset_index(), ["age", "city"], [False, True], 5)),
    # The same hop range counted per country over an age range, and written
    # from the country's end with a sum read after the grouped city.
    "user_varlen_to_end_count": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[*1..2]->(k:Country) WHERE p.age >= $lo AND p.age <= $hi "
        "RETURN k.name AS country, count(k) AS n ORDER BY n DESC, country LIMIT 3", True,
        lambda f, a: top(f.city_of_person()[lambda d: (d.age >= a["lo"]) & (d.age <= a["hi"])].groupby("country")
                         .size().rename("n").reset_index(), ["n", "country"], [False, True], 3)),
    "user_varlen_from_end_sum": (
        "MATCH (k:Country {name: $country})<-[*1..2]-(c:City)<-[:LIVES_IN]-(p:Person) "
        "RETURN c.name AS city, sum(p.age) AS age ORDER BY age DESC, city LIMIT 5", True,
        lambda f, a: f.by_city(lambda d: d.country == a["country"], "age", "sum")),
    # An equality that half the persons meet beside one interest after a
    # WITH: the walk starts from the interest.
    "user_with_common_equality": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.gender = $gender AND p.age >= $lo "
        "WITH p, c MATCH (p)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = toLower($interest) "
        "RETURN c.name AS city, count(p) AS n ORDER BY n DESC, city LIMIT 5", True,
        lambda f, a: top(f.chain4()[lambda d: (d.gender == a["gender"]) & (d.age >= a["lo"])
                                    & (d.interest == a["interest"])].groupby("city").size().rename("n")
                         .reset_index(), ["n", "city"], [False, True], 5)),
    "user_varlen_from_start": (
        "MATCH (k:Country {name: $country})<-[*1..2]-(x) RETURN count(DISTINCT x) AS n", True,
        lambda f, a: [[int((f.state_country.country == a["country"]).sum()
                           + (f.city_state().country == a["country"]).sum())]]),
    "user_chain4_eq_first": (CHAIN4 + "WHERE i.name = $interest " + BY_STATE, True,
                             lambda f, a: f.chain4_top(lambda d: d.interest == a["interest"], "state")),
    "user_chain4_eq_middle": (CHAIN4 + "WHERE c.name = $city " + BY_INTEREST, True,
                              lambda f, a: f.chain4_top(lambda d: d.city == a["city"], "interest")),
    "user_chain4_eq_last": (CHAIN4 + "WHERE s.name = $state " + BY_INTEREST, True,
                            lambda f, a: f.chain4_top(lambda d: d.state == a["state"], "interest")),
    "user_chain4_range": (CHAIN4 + "WHERE p.age >= $lo AND p.age < $hi " + BY_STATE, True,
                          lambda f, a: f.chain4_top(lambda d: (d.age >= a["lo"]) & (d.age < a["hi"]), "state")),
    "user_chain4_function": (CHAIN4 + "WHERE toLower(i.name) = toLower($interest) " + BY_STATE, True,
                             lambda f, a: f.chain4_top(lambda d: d.interest == a["interest"], "state")),
    "user_chain3_eq_first": (CHAIN3 + "WHERE p.name = $person RETURN s.name AS state", True,
                             lambda f, a: [[x] for x in f.city_of_person()[lambda d: d.name == a["person"]].state]),
    "user_chain3_eq_last": (CHAIN3 + "WHERE s.name = $state RETURN count(*) AS n, avg(p.age) AS age", True,
                            lambda f, a: count_avg(f.city_of_person()[lambda d: d.state == a["state"]].age)),
    "user_with_eq_first": (
        "MATCH (i:Interest)<-[:INTERESTED_IN]-(p:Person) WHERE i.name = $interest "
        "WITH p MATCH (p)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(s:State) " + BY_STATE, True,
        lambda f, a: f.chain4_top(lambda d: d.interest == a["interest"], "state")),
    "user_with_eq_last": (
        "MATCH (i:Interest)<-[:INTERESTED_IN]-(p:Person) WITH i, p "
        "MATCH (p)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(s:State) WHERE s.name = $state " + BY_INTEREST, True,
        lambda f, a: f.chain4_top(lambda d: d.state == a["state"], "interest")),
    "user_with_function_last": (
        "MATCH (p:Person)-[:LIVES_IN]->(:City)-[:IN_STATE]->(:State)-[:IN_COUNTRY]->(k:Country) "
        "WHERE p.age >= $lo AND p.age < $hi AND k.name = $country "
        "WITH p MATCH (p)-[:INTERESTED_IN]->(i:Interest) WHERE toLower(i.name) = toLower($interest) "
        "RETURN count(*) AS n", True,
        lambda f, a: [[int(len(f.chain4()[lambda d: (d.age >= a["lo"]) & (d.age < a["hi"])
                                          & (d.country == a["country"]) & (d.interest == a["interest"])]))]]),
    "user_count_eq": ("MATCH (n:Person) WHERE n.age = $age RETURN count(n.name) AS n", True,
                      lambda f, a: [[int((f.person.age == a["age"]).sum())]]),
    "user_count_range": ("MATCH (n:Person) WHERE n.age > $old RETURN count(*) AS n", True,
                         lambda f, a: [[int((f.person.age > a["old"]).sum())]]),
    "user_count_by_city": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age > $old "
        "RETURN c.name AS city, count(*) AS n ORDER BY n DESC, city LIMIT 10", True,
        lambda f, a: top(f.city_of_person()[lambda d: d.age > a["old"]].groupby("city").size()
                         .rename("n").reset_index(), ["n", "city"], [False, True], 10)),
    "user_topk_node_scan": ("MATCH (n:Person) RETURN n.id AS id ORDER BY n.age DESC, n.id LIMIT 10", True,
                            lambda f, a: [[int(x)] for x in f.person.sort_values(["age", "id"],
                                                                              ascending=[False, True]).id[:10]]),
    "user_topk_projection": (
        "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY n.age DESC, n.name LIMIT 10", True,
        lambda f, a: top(f.person[["name", "age"]], ["age", "name"], [False, True], 10)),
    "user_topk_where": (
        "MATCH (n:Person) WHERE n.gender = $gender RETURN n.name AS name, n.age AS age "
        "ORDER BY n.age DESC, n.name LIMIT 10", True,
        lambda f, a: top(f.person[f.person.gender == a["gender"]][["name", "age"]], ["age", "name"],
                         [False, True], 10)),
    # A city's residents collected, then walked from one by one: every row
    # after the UNWIND holds the list beside its element.
    "user_unwind_collected_400": (UNWIND_COLLECTED.format("city_400"), True,
                                  lambda f, a: [[f.follows_from_city(a["city_400"])]]),
    "user_unwind_collected_3000": (UNWIND_COLLECTED.format("city_3000"), True,
                                   lambda f, a: [[f.follows_from_city(a["city_3000"])]]),
    # Hop by hop towards one country: the average and the sum read the
    # person before the grouped city, the count reads nothing.
    "user_hops_to_end_avg": (
        HOPS + "WHERE k.name = $country RETURN c.name AS city, avg(p.age) AS age ORDER BY age DESC, city LIMIT 5",
        True, lambda f, a: f.by_city(lambda d: d.country == a["country"], "age", "mean")),
    "user_hops_to_end_count": (
        HOPS + "WHERE k.name = $country RETURN c.name AS city, count(*) AS n ORDER BY n DESC, city LIMIT 5",
        True, lambda f, a: f.by_city(lambda d: d.country == a["country"], "n", "size")),
    "user_hops_to_end_sum_with": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(:State)-[:IN_COUNTRY]->(k:Country {name: $country}) "
        "WITH c, sum(p.age) AS age RETURN c.name AS city, age ORDER BY age DESC, city LIMIT 5",
        True, lambda f, a: f.by_city(lambda d: d.country == a["country"], "age", "sum")),
    "user_hops_to_state_avg": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City)-[:IN_STATE]->(s:State) WHERE s.name = $state "
        "RETURN c.name AS city, avg(p.age) AS age ORDER BY age DESC, city LIMIT 5",
        True, lambda f, a: f.by_city(lambda d: d.state == a["state"], "age", "mean")),
    # The four tiers, one MATCH: a condition per node, the first, a middle
    # one and the last, and the average towards one trunk.
    "user_tiers_middle_count": (TIERS + "WHERE b.id % 7 = 0 RETURN count(*) AS n", True,
                                lambda f, a: [[int((f.tiers().branch_id % 7 == 0).sum())]]),
    "user_tiers_middle_group": (TIERS + "WHERE w.id % 7 = 0 " + BY_TRUNK, True,
                                lambda f, a: f.tiers_top(lambda d: d.twig_id % 7 == 0)),
    "user_tiers_first_function": (TIERS + "WHERE l.id % 10 = 3 " + BY_TRUNK, True,
                                  lambda f, a: f.tiers_top(lambda d: d.leaf_id % 10 == 3)),
    "user_tiers_last_function": (TIERS + "WHERE toUpper(k.name) = toUpper($trunk) RETURN count(*) AS n", True,
                                 lambda f, a: [[int((f.tiers().trunk_name == a["trunk"]).sum())]]),
    "user_tiers_avg_to_end": (
        TIERS + "WHERE k.name = $trunk RETURN b.name AS branch, avg(l.id) AS a ORDER BY a DESC, branch LIMIT 5",
        True, lambda f, a: top(f.tiers()[lambda d: d.trunk_name == a["trunk"]].groupby("branch_name").leaf_id.mean()
                               .rename("a").reset_index(), ["a", "branch_name"], [False, True], 5)),
    "user_tiers_rows": (TIERS + "WHERE b.id % 11 = 0 AND k.name = $trunk RETURN l.name AS leaf", False,
                        lambda f, a: [[x] for x in f.tiers()[lambda d: (d.branch_id % 11 == 0)
                                                             & (d.trunk_name == a["trunk"])].leaf_name]),
    "user_shortest_path": (
        "MATCH (a:Person {id: $sp_from}), (b:Person {id: $sp_to}) "
        "MATCH p = shortestPath((a)-[:FOLLOWS*..15]->(b)) RETURN length(p) AS n", True,
        lambda f, a: [[f.hops(a["sp_from"], a["sp_to"], False)]]),
    "user_shortest_path_undirected": (
        "MATCH (a:Person {id: $su_from}), (b:Person {id: $su_to}) "
        "MATCH p = shortestPath((a)-[:FOLLOWS*..15]-(b)) RETURN length(p) AS n", True,
        lambda f, a: [[f.hops(a["su_from"], a["su_to"], True)]]),
    "user_grouped_topk": (
        "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN b.name AS name, count(*) AS c ORDER BY c DESC, name LIMIT 10", True,
        lambda f, a: top(f.follows.groupby("dst").size().rename("c").reset_index()
                         .merge(f.person[["id", "name"]], left_on="dst", right_on="id")[["name", "c"]],
                         ["c", "name"], [False, True], 10)),
    # Conditions between the two ends of a step, in the MATCH's WHERE and
    # in a WITH ... WHERE that passes the pattern's variables on: tested in
    # the walk as soon as both ends are bound.
    "user_pair_count": (PAIR + "WHERE b.age > a.age RETURN count(*) AS n", True,
                        lambda f, a: [[int(len(f.pair_older()))]]),
    "user_pair_with_top": (PAIR + "WITH a, b WHERE b.age > a.age RETURN a.id AS id, count(*) AS n "
                           "ORDER BY n DESC, id LIMIT 10", True,
                           lambda f, a: top(f.pair_older().groupby("src").size().rename("n").reset_index()
                                            .rename(columns={"src": "id"}), ["n", "id"], [False, True], 10)),
    "user_pair_with_top_name": (PAIR + "WITH a, b WHERE b.age > a.age RETURN b.name AS name, count(*) AS n "
                                "ORDER BY n DESC, name LIMIT 10", True,
                                lambda f, a: top(f.pair_older().groupby("name_b").size().rename("n").reset_index()
                                                 .rename(columns={"name_b": "name"}), ["n", "name"],
                                                 [False, True], 10)),
    "user_pair_with_rows": (PAIR + "WITH a, b WHERE b.age > a.age + 40 RETURN a.id AS a, b.id AS b", False,
                            lambda f, a: [[int(x), int(y)] for x, y in
                                          f.pair_ages()[lambda d: d.age_b > d.age_a + 40][["src", "dst"]]
                                          .itertuples(index=False)]),
    "user_pair_chain": (
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
        "WHERE a.age > 85 AND b.age > a.age AND c.age < b.age RETURN count(*) AS n", True,
        lambda f, a: [[int(len(f.pair_ages()[lambda d: (d.age_a > 85) & (d.age_b > d.age_a)]
                               .merge(f.pair_ages()[["src", "dst", "age_b"]], left_on="dst", right_on="src",
                                      suffixes=("", "_c"))[lambda d: d.age_b_c < d.age_b]))]]),
    "user_pair_not_back": (PAIR + "WITH a, b WHERE b.age > a.age AND NOT (b)-[:FOLLOWS]->(a) RETURN count(*) AS n",
                           True, lambda f, a: [[int(len(f.pair_older()) - len(f.pair_older().merge(
                               f.follows[["src", "dst"]].rename(columns={"src": "dst", "dst": "src"}),
                               on=["src", "dst"])))]]),
    "user_pair_not_exists_back": (
        PAIR + "WITH a, b WHERE b.age > a.age AND NOT EXISTS { MATCH (b)-[:FOLLOWS]->(a) } RETURN count(*) AS n",
        True, lambda f, a: [[int(len(f.pair_older()) - len(f.pair_older().merge(
            f.follows[["src", "dst"]].rename(columns={"src": "dst", "dst": "src"}), on=["src", "dst"])))]]),
    "user_pair_mutual": (MUTUAL + "RETURN a.id AS a, b.id AS b", False,
                         lambda f, a: [[int(x), int(y)] for x, y in f.mutual().itertuples(index=False)]),
    "user_pair_mutual_count": (MUTUAL + "RETURN count(*) AS n", True, lambda f, a: [[int(len(f.mutual()))]]),
    # OPTIONAL MATCH from every interest (or city) towards one selective
    # end: an indexed-free equality on a city's name, a person's id. The
    # zeros are kept: every outer node is one row.
    "user_optional_city_count": (OPTIONAL_CITY + "RETURN i.name AS interest, count(p) AS n", False,
                                 lambda f, a: f.interests_of_city(a["city_400"])),
    "user_optional_city_top": (
        OPTIONAL_CITY + "RETURN i.name AS interest, count(p) AS n ORDER BY n DESC, interest LIMIT 10", True,
        lambda f, a: top(pd_frame(f.interests_of_city(a["city_400"]), ["interest", "n"]), ["n", "interest"],
                         [False, True], 10)),
    "user_optional_city_with": (
        OPTIONAL_CITY + "WITH i, count(p) AS n RETURN i.name AS interest, n ORDER BY n DESC, interest LIMIT 10", True,
        lambda f, a: top(pd_frame(f.interests_of_city(a["city_400"]), ["interest", "n"]), ["n", "interest"],
                         [False, True], 10)),
    "user_optional_city_where": (
        "MATCH (i:Interest) OPTIONAL MATCH (i)<-[:INTERESTED_IN]-(p:Person)-[:LIVES_IN]->(c:City) "
        "WHERE c.name = $city_400 RETURN i.name AS interest, count(p) AS n", False,
        lambda f, a: f.interests_of_city(a["city_400"])),
    "user_optional_city_rows": (
        OPTIONAL_CITY + "RETURN i.name AS interest, p.id AS person", False,
        lambda f, a: f.interest_rows_of_city(a["city_400"])),
    "user_optional_follower_cities": (
        "MATCH (c:City) OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person)-[:FOLLOWS]->(:Person {id: $pid}) "
        "RETURN c.name AS city, count(p) AS n", False,
        lambda f, a: f.follower_cities(a["pid"])),
    # Grouped by properties of one node: read once per node, not per row.
    "user_group_out_degree": (
        "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 10", True,
        lambda f, a: top(f.follows.groupby("src").size().rename("c").reset_index().rename(columns={"src": "id"}),
                         ["c", "id"], [False, True], 10)),
    "user_group_two_keys": (
        "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.id AS id, a.name AS name, count(*) AS c "
        "ORDER BY c DESC, id LIMIT 10", True,
        lambda f, a: top(f.out_degree()[["id", "name", "c"]], ["c", "id"], [False, True], 10)),
    "user_group_names_all": (
        "MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.name AS name, count(*) AS c", False,
        lambda f, a: [[H.plain(n), int(c)] for n, c in f.out_degree().groupby("name").c.sum().items()]),
    "user_group_with": (
        "MATCH (a:Person)-[:FOLLOWS]->(b) WITH a.id AS id, count(*) AS c RETURN id, c ORDER BY c DESC, id LIMIT 10",
        True, lambda f, a: top(f.out_degree()[["id", "c"]], ["c", "id"], [False, True], 10)),
    "user_group_typed_far": (
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, count(b) AS c ORDER BY c DESC, id LIMIT 10",
        True, lambda f, a: top(f.out_degree()[["id", "c"]], ["c", "id"], [False, True], 10)),
    # One group per node of a scan: keyed by the node's id, counted once.
    "user_node_count_by_id": ("MATCH (a:Person) RETURN a.id AS id, count(*) AS c", False,
                              lambda f, a: [[int(x), 1] for x in f.person.id]),
    "user_node_count_top": ("MATCH (a:Person) RETURN a.id AS id, a.name AS name, count(a) AS c "
                            "ORDER BY c DESC, id LIMIT 10", True,
                            lambda f, a: [[int(x), H.plain(n), 1] for x, n in
                                          f.person.sort_values("id")[["id", "name"]].head(10).itertuples(index=False)]),
    "user_group_sum_far": (
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.id AS id, sum(b.age) AS s ORDER BY s DESC, id LIMIT 10",
        True, lambda f, a: top(f.follows.merge(f.person[["id", "age"]], left_on="dst", right_on="id")
                               .groupby("src").age.sum().rename("s").reset_index().rename(columns={"src": "id"}),
                               ["s", "id"], [False, True], 10)),
}
# The peer's own text where the dialects part.
PEER_TEXT = {
    "user_pair_not_back": (PAIR + "WITH a, b WHERE b.age > a.age AND NOT EXISTS { MATCH (b)-[:FOLLOWS]->(a) } "
                           "RETURN count(*) AS n"),
    "user_shortest_path": ("MATCH p = (a:Person)-[:FOLLOWS* SHORTEST 1..15]->(b:Person) "
                           "WHERE a.id = $sp_from AND b.id = $sp_to RETURN length(p) AS n"),
    "user_shortest_path_undirected": ("MATCH p = (a:Person)-[:FOLLOWS* SHORTEST 1..15]-(b:Person) "
                                      "WHERE a.id = $su_from AND b.id = $su_to RETURN length(p) AS n"),
}
for _name, (_text, _ordered, _) in USER.items():
    QUERIES[_name] = (_text, PEER_TEXT.get(_name, _text), {}, _ordered)


def names_parameter(text, name):
    """Whether `text` reads $name ($city_400 does not read $city: the peer
    refuses a parameter its text does not read)."""
    return re.search(r"\$" + re.escape(name) + r"\b", text) is not None


def top(frame, by, ascending, k):
    """The first k rows of `frame` ordered by `by`, as lists of plain values."""
    head = frame.sort_values(by, ascending=ascending).head(k)
    cols = [c for c in frame.columns]
    return [[H.plain(row[c]) for c in cols] for _, row in head.iterrows()]


def pd_frame(rows, columns):
    import pandas as pd

    return pd.DataFrame(rows, columns=columns)


def count_avg(ages):
    return [[int(len(ages)), float(ages.mean()) if len(ages) else None]]


class Frames:
    """The network's frames with the joins the oracles share, renamed to
    the names the queries read."""

    def __init__(self, nodes, connections):
        self.person = nodes["Person"]
        name = {t: nodes[t].set_index("id")["name"] for t in ("City", "State", "Country", "Interest")}
        self.lives = connections["LIVES_IN"][2]
        self.city_id = {n: i for i, n in zip(nodes["City"].id, nodes["City"].name)}
        self.follows = connections["FOLLOWS"][2]
        ins, inc = connections["IN_STATE"][2], connections["IN_COUNTRY"][2]
        self.state_country = inc.assign(state=inc.src.map(name["State"]), country=inc.dst.map(name["Country"]))
        self._city_state = ins.assign(city=ins.src.map(name["City"]), state_id=ins.dst)
        interested = connections["INTERESTED_IN"][2]
        self.interests = interested.assign(interest=interested.dst.map(name["Interest"]))

        self.interest_names = nodes["Interest"].name
        self.city_names = nodes["City"].name
        self._tiers = None
        if "Leaf" in nodes:
            tiers = nodes["Leaf"][["id", "name"]].rename(columns={"id": "leaf_id", "name": "leaf_name"})
            for (label, _), link, (up, _) in zip(TIER_SIZES, TIER_LINKS, TIER_SIZES[1:]):
                key = up.lower()
                step = connections[link][2].rename(columns={"src": f"{label.lower()}_id", "dst": f"{key}_id"})
                named = nodes[up][["id", "name"]].rename(columns={"id": f"{key}_id", "name": f"{key}_name"})
                tiers = tiers.merge(step, on=f"{label.lower()}_id").merge(named, on=f"{key}_id")
            self._tiers = tiers

    def residents(self, city):
        return self.lives[self.lives.dst == self.city_id[city]].src

    def interests_of_city(self, city):
        """Per interest, the residents of `city` who have it (zeros kept)."""
        chosen = self.interests[self.interests.src.isin(self.residents(city))]
        sizes = chosen.groupby("interest").size().reindex(self.interest_names, fill_value=0)
        return [[k, int(n)] for k, n in sizes.items()]

    def interest_rows_of_city(self, city):
        chosen = self.interests[self.interests.src.isin(self.residents(city))]
        rows = [[k, int(p)] for k, p in zip(chosen.interest, chosen.src)]
        return rows + [[k, None] for k in sorted(set(self.interest_names) - set(chosen.interest))]

    def follower_cities(self, target):
        """Per city, its residents who follow `target` (zeros kept)."""
        followers = self.follows[self.follows.dst == target].src
        lived = self.lives[self.lives.src.isin(followers)]
        names = {i: n for n, i in self.city_id.items()}
        sizes = lived.dst.map(names).value_counts().reindex(self.city_names, fill_value=0)
        return [[k, int(n)] for k, n in sizes.items()]

    def out_degree(self):
        """Per person with followees: id, name and the count c."""
        c = self.follows.groupby("src").size().rename("c").reset_index()
        return c.merge(self.person[["id", "name"]], left_on="src", right_on="id")

    def tiers(self):
        return self._tiers

    def pair_ages(self):
        """FOLLOWS with both ends' ages (age_a, age_b) and the followed person's name (name_b)."""
        if getattr(self, "_pair_ages", None) is None:
            p = self.person[["id", "age", "name"]]
            d = self.follows[["src", "dst"]].merge(p.rename(columns={"id": "src", "age": "age_a", "name": "name_a"}),
                                                   on="src")
            self._pair_ages = d.merge(p.rename(columns={"id": "dst", "age": "age_b", "name": "name_b"}), on="dst")
        return self._pair_ages

    def pair_older(self):
        d = self.pair_ages()
        return d[d.age_b > d.age_a]

    def mutual(self):
        f = self.follows[["src", "dst"]]
        both = f.merge(f.rename(columns={"src": "dst", "dst": "src"}), on=["src", "dst"])
        return both[both.src < both.dst]

    def tiers_top(self, keep):
        d = self._tiers
        return top(d[keep(d)].groupby("trunk_name").size().rename("n").reset_index(), ["n", "trunk_name"],
                   [False, True], 5)

    def by_city(self, keep, column, how):
        """Per city of the persons that `keep` holds: the mean or sum of
        their ages, or their count, the first five by it (then by city)."""
        d = self.city_of_person()
        d = d[keep(d)]
        grouped = d.groupby("city").size() if how == "size" else getattr(d.groupby("city").age, how)()
        return top(grouped.rename(column).reset_index(), [column, "city"], [False, True], 5)

    def follows_from_city(self, city):
        residents = self.lives[self.lives.dst == self.city_id[city]].src
        return int(self.follows.src.isin(residents).sum())

    def city_state(self):
        return self._city_state.merge(self.state_country[["src", "state", "country"]], left_on="state_id",
                                      right_on="src", suffixes=("", "_s"))

    def city_of_person(self):
        lived = self.lives.merge(self.person, left_on="src", right_on="id")
        return lived.merge(self.city_state()[["src", "city", "state", "country"]], left_on="dst", right_on="src",
                           suffixes=("", "_c"))

    def chain4(self):
        return self.city_of_person().merge(self.interests[["src", "interest"]], left_on="id", right_on="src",
                                           suffixes=("", "_i"))

    def hops(self, source, target, undirected):
        """The fewest FOLLOWS hops from source to target (either way when
        `undirected`), one whole level at a time over arrays."""
        return follows_hops(self.follows, source, target, undirected)

    def chain4_top(self, keep, key):
        d = self.chain4()
        return top(d[keep(d)].groupby(key).size().rename("n").reset_index(), ["n", key], [False, True], 5)


def follows_levels(follows, source, undirected, stop=None):
    """Hops from `source` to every person the FOLLOWS pairs reach (either
    way when `undirected`), as {id: hops}; ends at the level that reaches
    `stop`."""
    import numpy as np

    src, dst = follows.src.to_numpy(), follows.dst.to_numpy()
    if undirected:
        src, dst = np.concatenate([src, dst]), np.concatenate([dst, src])
    order = np.argsort(src, kind="stable")
    src, dst = src[order], dst[order]
    seen = {int(source): 0}
    frontier = np.array([source])
    level = 0
    while len(frontier) and (stop is None or stop not in seen):
        level += 1
        lo, hi = np.searchsorted(src, frontier, "left"), np.searchsorted(src, frontier, "right")
        peers = np.unique(np.concatenate([dst[a:b] for a, b in zip(lo, hi)])) if len(lo) else np.array([])
        fresh = [int(x) for x in peers if int(x) not in seen]
        for x in fresh:
            seen[x] = level
        frontier = np.array(fresh)
    return seen


def follows_hops(follows, source, target, undirected):
    return follows_levels(follows, source, undirected, stop=target).get(int(target))


def far_pair(nodes, connections, undirected):
    """A person and the person farthest from it along FOLLOWS (the
    smallest id among the farthest): the shortest-path shapes' ends."""
    source = int(nodes["Person"].id.iloc[len(nodes["Person"]) // 5])
    levels = follows_levels(connections["FOLLOWS"][2], source, undirected)
    far = max(levels.values())
    return source, min(k for k, v in levels.items() if v == far)


def user_params(nodes, connections):
    """The values the user shapes ask for, picked from the data: the
    interest and the city of social_bench, a state of a country, a person."""
    picked = S.data_params(nodes, connections)
    inc = connections["IN_COUNTRY"][2]
    country_id = nodes["Country"].id.iloc[3]
    state_id = int(inc[inc.dst == country_id].src.min())
    # The cities whose resident counts come nearest 400 and 3,000 (at
    # 10^5 persons: 400 and about 3,000; fewer persons, smaller cities).
    residents = connections["LIVES_IN"][2].dst.value_counts()
    city_name = nodes["City"].set_index("id").name
    for want in (400, 3000):
        picked[f"city_{want}"] = city_name[(residents - want).abs().idxmin()]
    picked.update({
        "country": nodes["Country"].set_index("id").name[country_id],
        "state": nodes["State"].set_index("id").name[state_id],
        "person": nodes["Person"].name.iloc[len(nodes["Person"]) // 3],
        "lo": 30, "hi": 32, "age": 42, "old": 80,
    })
    picked["sp_from"], picked["sp_to"] = far_pair(nodes, connections, False)
    picked["su_from"], picked["su_to"] = far_pair(nodes, connections, True)
    return picked


def pandas_system(frames_holder):
    """The oracle as a system: load keeps the frames, run answers a query
    by name."""
    def load(nodes, connections):
        frames_holder["f"] = Frames(nodes, connections)
        return (sum(len(n) for n in nodes.values()), sum(len(c[2]) for c in connections.values()))

    def run(name, params):
        return USER[name][2](frames_holder["f"], params)

    return load, run, None, "pandas"


def make_frames(persons, follows, whole=False):
    """social_bench's frames: Person, City, FOLLOWS (with since), LIVES_IN
    (every node and connection type when `whole`), and the parameters
    picked from the data: a person for the anchored queries (a popular
    target, and a start with followers of followers), and those of the
    user shapes."""
    import numpy as np

    nodes, connections, targets = S.make_frames(persons, follows)
    picked = user_params(nodes, connections) if whole else {}
    if whole:
        add_tiers(nodes, connections)
        picked["trunk"] = nodes["Trunk"].name.iloc[len(nodes["Trunk"]) // 3]
    if not whole:
        nodes = {k: nodes[k] for k in ("Person", "City")}
        connections = {k: connections[k] for k in ("FOLLOWS", "LIVES_IN")}
    rng = np.random.default_rng(SINCE_SEED)
    f = connections["FOLLOWS"][2]
    f["since"] = rng.integers(1990, 2026, len(f), dtype=np.int64)
    return nodes, connections, {"pid": targets[len(targets) // 2], **picked}


def add_tiers(nodes, connections):
    """The four tiers into the frames: sparse shuffled ids per tier, each
    node on one node of the next tier drawn at random (fixed seed)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(TIERS_SEED)
    ids = {}
    for k, (label, n) in enumerate(TIER_SIZES):
        ids[label] = rng.permutation(n).astype(np.int64) * 3 + 30_000_000 + k * 1_000_000
        nodes[label] = pd.DataFrame({"id": ids[label],
                                     "name": pd.Series([f"{label.lower()}_{i}" for i in range(n)], dtype=object)})
    for (label, _), link, (up, m) in zip(TIER_SIZES, TIER_LINKS, TIER_SIZES[1:]):
        connections[link] = (label, up, pd.DataFrame({"src": ids[label],
                                                      "dst": ids[up][rng.integers(0, m, len(ids[label]))]}))


def make_system(name, timeout_s):
    """(load, run, plan_seconds or None, origin) of one system."""
    if name == "pandas":
        return pandas_system({})
    if not name.startswith("ombrix"):
        load, run, _, origin = S.graph_db_system(name, timeout_s)
        return load, run, None, origin
    load, run, _, origin = S.ombrix_system(timeout_s, disable_optimizer=name == "ombrix-off")

    def plan_seconds(text, params, runs):
        # EXPLAIN parses, checks and optimises, and runs nothing; a new text
        # each run (trailing blanks) keeps the parse cache out of it.
        times = []
        for k in range(runs):
            t0 = time.perf_counter()
            run("EXPLAIN " + text + " " * (k + 1), params)
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    return load, run, plan_seconds, origin


def run_worker(args):
    names = args.queries.split(",")
    nodes, connections, anchors = make_frames(args.persons, args.follows, whole=any(n in USER for n in names))
    load, run, plan_seconds, origin = make_system(args.worker, args.timeout)
    gc.collect()
    load_s, counts = H.clock(load, nodes, connections)
    H.emit_load(args.worker, load_s, counts, origin)
    del nodes, connections
    gc.collect()
    for name in names:
        H.emit({"start": name})
        # Each query's peak from where the graph and the earlier queries
        # left the resident memory.
        H.settle_memory()
        H.reset_own_peak()
        own, peer, fixed, _ = QUERIES[name]
        text = own if args.worker.startswith("ombrix") else peer
        params = {k: v for k, v in {**anchors, **fixed}.items() if names_parameter(text, k)}
        if args.worker == "pandas":
            if name not in USER:
                H.emit({"query": name, "error": "no oracle"})
                continue
            text = name
        try:
            s, rows = H.measure(lambda: run(text, params), args)
            if name in COUNTED:
                rows = [[len(rows)]]
            entry = {"s": s, "rows": H.plain(rows)}
            if plan_seconds:
                entry["plan_s"] = plan_seconds(text, params, max(args.repeat, 5))
        except Exception as e:  # a failing query is reported, the others still run
            entry = {"error": H.error_text(e)}
        entry["peak_mb"] = H.own_peak_mb()
        H.emit({"query": name, **entry})
    return 0


def run_child(system, args):
    # Only ombrix runs under the cap: the peer reserves a large address range up front.
    return H.run_named_children(__file__, args, system, args.queries.split(","), "--queries",
                                mem_limit_gb=args.mem_limit_gb if system.startswith("ombrix") else 0)


def to_records(results, names):
    records = S.to_records(results, names, BENCH, lambda name: QUERIES[name][3])
    # A user shape's answers are checked against the pandas oracle when it ran.
    oracle = next((r for r in results if r["system"] == "pandas" and "error" not in r), None)
    if oracle:
        for rec in records:
            name = rec["workload"].split(" ", 1)[1]
            want = oracle["queries"].get(name, {}).get("rows")
            if name in USER and want is not None and rec.get("rows") is not None and rec["system"] != "pandas":
                rec["agree"] = S.same_rows(want, rec["rows"], QUERIES[name][3])
    # The plan share goes into the note of each ombrix record.
    plans = {(r["system"], name): q.get("plan_s") for r in results for name, q in r["queries"].items()}
    for rec in records:
        name = rec["workload"].split(" ", 1)[1]
        plan = plans.get((rec["system"], name))
        if plan is not None and rec.get("s"):
            rec["note"] = f"parse + optimise {plan * 1000:.2f} ms, {100 * plan / rec['s']:.1f}% of the query"
    return records


def run_alternating(args):
    """Every system in this process, each round of a query running each of
    them once in a rotated order; prints one line per query and returns
    the records."""
    names = args.queries.split(",")
    nodes, connections, anchors = make_frames(args.persons, args.follows, whole=any(n in USER for n in names))
    systems = [s for s in args.systems if not (s == "pandas" and not any(n in USER for n in names))]
    runners = {}
    graph = None
    for system in systems:
        if system.startswith("ombrix"):
            if graph is None:
                import ombrix

                graph = ombrix.KnowledgeGraph()
                load_s, _ = H.clock(S.add_network, graph, nodes, connections)
                print(f"# ombrix loaded in {load_s:.2f} s: {tuple(graph.shape)}", flush=True)

            def run(text, params, off=system == "ombrix-off"):
                r = graph.cypher(text, params=params, timeout_ms=int(args.timeout * 1000), disable_optimizer=off)
                return [[row[c] for c in r["columns"]] for row in r["rows"]]
        else:
            load, run, _, _ = make_system(system, args.timeout)
            load_s, counts = H.clock(load, nodes, connections)
            print(f"# {system} loaded in {load_s:.2f} s: {counts}", flush=True)
        runners[system] = run
    del nodes, connections
    gc.collect()
    records = []
    for name in names:
        own, peer, fixed, ordered = QUERIES[name]
        times = {s: [] for s in runners}
        answers = {}

        def once(system):
            if system == "pandas":
                text = name
            else:
                text = own if system.startswith("ombrix") else peer
            params = {k: v for k, v in {**anchors, **fixed}.items()
                      if names_parameter(own if system == "pandas" else text, k)}
            t0 = time.perf_counter()
            rows = runners[system](text, params)
            s = time.perf_counter() - t0
            answers[system] = [[len(rows)]] if name in COUNTED else H.plain(rows)
            return s

        active = [s for s in runners if s != "pandas" or name in USER]
        for _ in range(args.warmup):
            for system in active:
                once(system)
        for r in range(args.repeat):
            for k in range(len(active)):
                system = active[(r + k) % len(active)]
                times[system].append(once(system))
        med = {s: statistics.median(times[s]) for s in active}
        want = answers.get("pandas", answers.get("ombrix-off"))
        agree = {s: S.same_rows(want, answers[s], ordered) for s in active} if want is not None else {}
        load = os.getloadavg()[0]
        on = med.get("ombrix")
        parts = [f"{s} {med[s]:.4f}" + (f" ({med[s] / on:.2f}x)" if on and s != "ombrix" else "") for s in active]
        bad = [s for s, ok in agree.items() if not ok]
        print(f"{name}: " + ", ".join(parts) + f"; load {load:.1f}" + (f"; DISAGREE {bad}" if bad else ""),
              flush=True)
        for s in active:
            records.append(H.record(BENCH, f"{BENCH} {name}", s, s=med[s], agree=agree.get(s),
                                    note=f"alternating, load {load:.1f}"))
    return records


def main():
    ap = H.parser(__doc__, SYSTEMS, repeat=3)
    S.add_network_options(ap, QUERIES)
    ap.add_argument("--alternate", action="store_true",
                    help="run every system in this process, alternating within each round")
    args = H.parse(ap)
    if args.queries == "user":
        args.queries = ",".join(USER)
    S.check_network_options(ap, args, QUERIES, args.queries)
    if args.worker:
        return run_worker(args)
    if args.alternate:
        records = run_alternating(args)
        if args.records:
            H.publish(args, records)
        return 0
    records = S.run_systems(args, run_child, to_records, args.queries)
    print(f"{args.persons:,} persons, {args.follows} follows per person; median of {args.repeat} after "
          f"{args.warmup} warm-up; ratio = system time / ombrix time (above 1: ombrix is faster; the "
          "ombrix-off ratio is the optimiser's speed-up)")
    H.print_results(records)
    S.print_answers(records, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
