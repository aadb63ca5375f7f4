"""The rule procedures against plain set computations over one seeded graph
that holds every kind of violation, and their exact messages."""

import collections
import random

import pandas as pd
import pytest

import ombrix

N_PEOPLE = 40


def build():
    rng = random.Random(11)
    people = list(range(N_PEOPLE))
    titles = [rng.choice(["Ann", "Bob", "Cid", f"P{i}"]) for i in people]
    nick = [rng.choice(["x", "", None, " "]) for _ in people]
    edges = []  # (source, target, type), repeats kept
    for _ in range(90):
        edges.append((rng.choice(people), rng.choice(people), "KNOWS"))
    for p in people[:6]:
        edges.append((p, p, "KNOWS"))  # self-loops
    edges += [(1, 2, "KNOWS"), (1, 2, "KNOWS"), (2, 1, "KNOWS")]  # parallel pair and a 2-cycle
    for _ in range(30):
        a, b = rng.choice(people), rng.choice(people)
        edges.append((a, b, "PARENT"))
        if rng.random() < 0.5:
            edges.append((b, a, "CHILD"))
    for _ in range(60):
        edges.append((rng.choice(people), rng.choice(people), "ANCESTOR"))
    companies = [100, 101, 102]
    for p in people:
        for _ in range(rng.choice([0, 0, 1, 2, 3])):
            edges.append((p, rng.choice(companies), "WORKS_AT"))
    # A WORKS_AT edge whose source is a Company and one whose target is a Person.
    edges += [(100, 101, "WORKS_AT"), (3, 4, "WORKS_AT")]

    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": people, "name": titles, "nick": nick}), "Person", "id", node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": companies, "name": ["Acme", "Acme", "Zed"]}), "Company", "id",
                node_title_field="name")
    g.add_nodes(pd.DataFrame({"id": [200]}), "City", "id")
    kind = {**{p: "Person" for p in people}, **{c: "Company" for c in companies}, 200: "City"}
    # Parallel connections need one frame row each and conflict handling that keeps them.
    for (s, t, ty) in edges:
        g.cypher(f"MATCH (a:{kind[s]} {{id: {s}}}), (b:{kind[t]} {{id: {t}}}) CREATE (a)-[:{ty}]->(b)")
    return g, people, titles, nick, edges, kind


@pytest.fixture(scope="module")
def world():
    return build()


def ids(g, query, *cols):
    rows = g.cypher(query).to_list()
    return [tuple(r[c] for c in cols) if len(cols) > 1 else r[cols[0]] for r in rows]


def out_edges(edges, ty):
    d = collections.defaultdict(list)
    for s, t, k in edges:
        if k == ty:
            d[s].append(t)
    return d


def test_node_rules(world):
    g, people, titles, nick, edges, kind = world
    knows = out_edges(edges, "KNOWS")
    works = out_edges(edges, "WORKS_AT")
    touched = {s for s, _, _ in edges} | {t for _, t, _ in edges}
    sources = {s for s, _, _ in edges}
    knows_touched = {s for s, t, k in edges if k == "KNOWS"} | {t for s, t, k in edges if k == "KNOWS"}
    count = collections.Counter(titles)
    cases = [
        ("CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node RETURN node.id AS id",
         [p for p in people if p in knows[p]]),
        ("CALL orphan_node({type: 'Person'}) YIELD node RETURN node.id AS id", [p for p in people if p not in touched]),
        ("CALL orphan_node({type: 'Person', direction: 'out'}) YIELD node RETURN node.id AS id",
         [p for p in people if p not in sources]),
        ("CALL orphan_node({type: 'Person', link_type: 'KNOWS'}) YIELD node RETURN node.id AS id",
         [p for p in people if p not in knows_touched]),
        ("CALL orphan_node({type: 'City'}) YIELD node RETURN node.id AS id", [200]),
        ("CALL missing_required_edge({type: 'Person', edge: 'WORKS_AT'}) YIELD node RETURN node.id AS id",
         [p for p in people if not works[p]]),
        ("CALL missing_inbound_edge({type: 'Company', edge: 'WORKS_AT'}) YIELD node RETURN node.id AS id",
         [c for c in [100, 101, 102] if not any(t == c for s, t, k in edges if k == "WORKS_AT")]),
        ("CALL duplicate_title({type: 'Person'}) YIELD node RETURN node.id AS id",
         [p for p in people if count[titles[p]] >= 2]),
        ("CALL duplicate_title({type: 'Company'}) YIELD node RETURN node.id AS id", [100, 101]),
        ("CALL null_property({type: 'Person', property: 'nick'}) YIELD node RETURN node.id AS id",
         [p for p in people if nick[p] in (None, "")]),
    ]
    for query, expected in cases:
        assert ids(g, query, "id") == expected, query


def test_pair_and_edge_rules(world):
    g, people, titles, nick, edges, kind = world
    knows = out_edges(edges, "KNOWS")
    child = out_edges(edges, "CHILD")
    anc = out_edges(edges, "ANCESTOR")
    cycles = sorted((a, b) for a in people for b in knows[a] if a < b and a in knows[b])
    got = ids(g, "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b "
                 "RETURN node_a.id AS a, node_b.id AS b", "a", "b")
    assert sorted(got) == cycles
    inverse = sorted((s, t) for s, t, k in edges if k == "PARENT" and s not in child[t])
    got = ids(g, "CALL inverse_violation({rel_a: 'PARENT', rel_b: 'CHILD'}) YIELD a, b RETURN a.id AS a, b.id AS b",
              "a", "b")
    assert sorted(got) == inverse
    trans = sorted((a, b, c) for a in anc for b in set(anc[a]) for c in anc.get(b, [])
                   if c not in (a, b) and c not in set(anc[a]))
    got = ids(g, "CALL transitivity_violation({rel: 'ANCESTOR'}) YIELD a, b, c RETURN a.id AS a, b.id AS b, c.id AS c",
              "a", "b", "c")
    assert sorted(got) == trans
    pairs = collections.Counter((s, t) for s, t, k in edges if k == "KNOWS")
    got = ids(g, "CALL parallel_edges({edge: 'KNOWS'}) YIELD a, b, count RETURN a.id AS a, b.id AS b, count",
              "a", "b", "count")
    assert sorted(got) == sorted((s, t, c) for (s, t), c in pairs.items() if c >= 2)
    works = [(s, t) for s, t, k in edges if k == "WORKS_AT"]
    got = ids(g, "CALL type_domain_violation({edge: 'WORKS_AT', expected_source: 'Person'}) YIELD source, target "
                 "RETURN source.id AS s, target.id AS t", "s", "t")
    assert sorted(got) == sorted((s, t) for s, t in works if kind[s] != "Person")
    got = ids(g, "CALL type_range_violation({edge: 'WORKS_AT', expected_target: 'Company'}) YIELD source, target "
                 "RETURN source.id AS s, target.id AS t", "s", "t")
    assert sorted(got) == sorted((s, t) for s, t in works if kind[t] != "Company")
    # Comparison is exact: a lower-case type name matches no edge's source.
    got = ids(g, "CALL type_domain_violation({edge: 'WORKS_AT', expected_source: 'person'}) YIELD source, target "
                 "RETURN count(*) AS c", "c")
    assert got == [len(works)]


@pytest.mark.parametrize("bounds, keep", [
    ("max: 1", lambda n: n > 1),
    ("min: 1", lambda n: n < 1),
    ("min: 1, max: 2", lambda n: n < 1 or n > 2),
    ("min: -5", lambda n: False),
    ("max: 1.9", lambda n: n > 1),
    ("", lambda n: False),
])
def test_cardinality_violation(world, bounds, keep):
    g, people, titles, nick, edges, kind = world
    works = out_edges(edges, "WORKS_AT")
    args = "type: 'Person', edge: 'WORKS_AT'" + (", " + bounds if bounds else "")
    got = ids(g, f"CALL cardinality_violation({{{args}}}) YIELD node, count RETURN node.id AS id, count", "id", "count")
    assert got == [(p, len(works[p])) for p in people if keep(len(works[p]))]


def test_bare_rule_call_returns_its_full_yield(world):
    g, people, titles, nick, edges, kind = world
    bare = g.cypher("CALL cycle_2step({type: 'Person', edge: 'KNOWS'})").to_list()
    full = g.cypher("CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b").to_list()
    assert bare == full and bare and set(bare[0]) == {"node_a", "node_b"}
    aliased = g.cypher("CALL self_loop({type: 'Person', edge: 'KNOWS'}) YIELD node AS p RETURN p.id AS id").to_list()
    assert [r["id"] for r in aliased] == [p for p in people if (p, p, "KNOWS") in edges]


@pytest.fixture(scope="module")
def licences():
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Wellbore", "id")
    g.add_nodes(pd.DataFrame({"id": [10, 11]}), "Licence", "id")
    g.add_connections(pd.DataFrame({"s": [1], "t": [10]}), "IN_LICENCE", "Wellbore", "s", "Licence", "t")
    return g


MISMATCH = "DirectionMismatch in CALL {}: 'IN_LICENCE' flows [\"Wellbore\"] \u2192 [\"Licence\"] \u2014 '{}' "


@pytest.mark.parametrize("query, message", [
    ("CALL self_loop({type: 'Licence'}) YIELD node",
     "CALL self_loop: missing required parameter 'edge'. Use map syntax \u2014 e.g. CALL self_loop({edge: 'X'})."
     " Accepted parameters \u2014 required: [type, edge]."),
    ("CALL orphan_node() YIELD node",
     "CALL orphan_node: missing required parameter 'type'. Use map syntax \u2014 e.g. CALL orphan_node({type: 'X'})."
     " Accepted parameters \u2014 required: [type], optional: [link_type, direction]."),
    ("CALL cardinality_violation({type: 'Licence'}) YIELD node, count",
     "CALL cardinality_violation: missing required parameter 'edge'. Use map syntax \u2014 e.g. "
     "CALL cardinality_violation({edge: 'X'}). Accepted parameters \u2014 required: [type, edge], "
     "optional: [min, max]."),
    ("CALL self_loop({type: 1, edge: 'X'}) YIELD node", "CALL self_loop: parameter 'type' must be a string, got Int64(1)"),
    ("CALL orphan_node({type: 'Licence', link_type: 3}) YIELD node",
     "CALL orphan_node: parameter 'link_type' must be a string, got Int64(3)"),
    ("CALL orphan_node({type: 'Licence', direction: 'OUT'}) YIELD node",
     "CALL orphan_node: invalid direction 'OUT'. Use 'in', 'out', or 'both'."),
    ("CALL SELF_LOOP({type: 'Licence', edge: 'X'}) YIELD node AS n, node AS m",
     None),
    ("CALL cycle_2step({type: 'Licence', edge: 'X'}) YIELD node_a",
     "CALL cycle_2step: must YIELD 'node_b'. Got [\"node_a\"]."),
    ("CALL cardinality_violation({type: 'Licence', edge: 'X'}) YIELD count AS c",
     "CALL cardinality_violation: must YIELD 'node'. Got [\"count\"]."),
    ("CALL null_property({type: 'Nope', property: 'x'}) YIELD node", "Type 'Nope' has no nodes in this graph"),
    ("CALL missing_required_edge({type: 'Licence', edge: 'IN_LICENCE'}) YIELD node",
     MISMATCH.format("missing_required_edge", "Licence")
     + "is on the target side. Use missing_inbound_edge with the same parameters instead."),
    ("CALL missing_inbound_edge({type: 'Wellbore', edge: 'IN_LICENCE'}) YIELD node",
     MISMATCH.format("missing_inbound_edge", "Wellbore")
     + "is on the source side. Use missing_required_edge with the same parameters instead."),
])
def test_rule_messages(licences, query, message):
    if message is None:
        assert licences.cypher(query).to_list() == []
        return
    with pytest.raises(ombrix.CypherError) as exc:
        licences.cypher(query)
    assert str(exc.value).endswith(message)


def test_direction_check_names_the_wrong_type():
    g = ombrix.KnowledgeGraph()
    for t, i in [("Wellbore", 1), ("Licence", 10), ("Field", 20)]:
        g.add_nodes(pd.DataFrame({"id": [i]}), t, "id")
    g.add_connections(pd.DataFrame({"s": [1], "t": [10]}), "IN_LICENCE", "Wellbore", "s", "Licence", "t")
    for proc, side, lst in [("missing_required_edge", "source", "[\"Wellbore\"]"),
                            ("missing_inbound_edge", "target", "[\"Licence\"]")]:
        with pytest.raises(ombrix.CypherError) as exc:
            g.cypher(f"CALL {proc}({{type: 'Field', edge: 'IN_LICENCE'}}) YIELD node")
        assert str(exc.value).endswith(
            MISMATCH.format(proc, "Field") + f"isn't a {side} type for this edge. Set type to one of {lst}, "
            "or pick a different edge.")
    # The right side runs: one licence without a wellbore.
    rows = g.cypher("CALL missing_inbound_edge({type: 'Licence', edge: 'IN_LICENCE'}) YIELD node").to_list()
    assert rows == []


@pytest.mark.parametrize("storage", ["memory", "mapped", "columnar"])
def test_rules_read_every_storage_form(storage):
    g = ombrix.KnowledgeGraph(storage="mapped") if storage == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["A", "A", "B"], "p": ["x", "", None]}), "N", "id",
                node_title_field="name")
    g.add_connections(pd.DataFrame({"s": [1, 2, 3], "t": [2, 1, 3]}), "R", "N", "s", "N", "t")
    if storage == "columnar":
        g.enable_columnar()
    cases = [
        ("CALL duplicate_title({type: 'N'}) YIELD node RETURN node.id AS i", [1, 2]),
        ("CALL null_property({type: 'N', property: 'p'}) YIELD node RETURN node.id AS i", [2, 3]),
        ("CALL self_loop({type: 'N', edge: 'R'}) YIELD node RETURN node.id AS i", [3]),
        ("CALL cycle_2step({type: 'N', edge: 'R'}) YIELD node_a, node_b RETURN node_a.id AS i", [1]),
        ("MATCH p = shortestPath((a:N {id: 2})-[:R*]->(b:N {id: 1})) RETURN length(p) AS i", [1]),
    ]
    for query, expected in cases:
        assert [r["i"] for r in g.cypher(query).to_list()] == expected, query
