"""The schema methods (schema, properties, neighbors_schema, connection_types,
indexes) against the same counts computed by pandas from the frames the graph
was built from, in memory and on disk."""
import pandas as pd
import pytest

import ombrix

PEOPLE = pd.DataFrame({
    "id": [1, 2, 3, 4, 5, 6],
    "name": ["Ann", "Bob", "Cid", "Dee", "Eve", "Fay"],
    "age": [31, 42, 31, 55, 42, 29],
    "city": ["Oslo", "Bergen", "Oslo", "Oslo", None, "Bergen"],
})
COMPANIES = pd.DataFrame({"id": [10, 11, 12], "name": ["Acme", "Bolt", "Cogs"], "size": [100, 20, 5]})
CITIES = pd.DataFrame({"id": [100, 101], "name": ["Oslo", "Bergen"]})
KNOWS = pd.DataFrame({"src": [1, 1, 2, 3, 4, 5, 6], "dst": [2, 3, 3, 4, 5, 6, 1],
                      "since": [2001, 2005, 2005, 2010, 2012, 2001, 2020]})
WORKS_AT = pd.DataFrame({"src": [1, 2, 3, 4, 5], "dst": [10, 10, 11, 12, 12]})
LIVES_IN = pd.DataFrame({"src": [1, 2, 3, 4, 6], "dst": [100, 101, 100, 100, 101]})
LOCATED_IN = pd.DataFrame({"src": [10, 11, 12], "dst": [100, 100, 101]})

TYPE_OF = {**{i: "Person" for i in PEOPLE.id}, **{i: "Company" for i in COMPANIES.id},
           **{i: "City" for i in CITIES.id}}
EDGES = {"KNOWS": (KNOWS, "Person", "Person"), "WORKS_AT": (WORKS_AT, "Person", "Company"),
         "LIVES_IN": (LIVES_IN, "Person", "City"), "LOCATED_IN": (LOCATED_IN, "Company", "City")}


def build(g):
    g.add_nodes(PEOPLE, "Person", "id", "name")
    g.add_nodes(COMPANIES, "Company", "id", "name")
    g.add_nodes(CITIES, "City", "id", "name")
    for conn, (df, s, t) in EDGES.items():
        g.add_connections(df, conn, s, "src", t, "dst", columns=[c for c in df.columns if c not in ("src", "dst")])
    return g


@pytest.fixture(params=["memory", "disk"])
def graph(request, tmp_path):
    if request.param == "memory":
        return build(ombrix.KnowledgeGraph())
    return build(ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")))


def edge_frame():
    rows = []
    for conn, (df, s, t) in EDGES.items():
        for a, b in zip(df.src, df.dst):
            rows.append({"conn": conn, "src_type": s, "tgt_type": t, "src": a, "dst": b})
    return pd.DataFrame(rows)


def test_connection_types_equal_pandas_counts(graph):
    edges = edge_frame()
    expected = []
    for conn, grp in sorted(edges.groupby("conn")):
        expected.append({"type": conn, "count": len(grp), "source_types": sorted(set(grp.src_type)),
                         "target_types": sorted(set(grp.tgt_type))})
    assert graph.connection_types() == expected
    schema = graph.schema()
    assert list(schema) == ["node_types", "connection_types", "indexes", "node_count", "edge_count"]
    assert schema["connection_types"] == {e["type"]: {k: e[k] for k in ("count", "source_types", "target_types")}
                                          for e in expected}
    assert list(schema["node_types"]) == ["City", "Company", "Person"]
    assert schema["node_types"]["Person"]["count"] == len(PEOPLE)
    assert schema["node_count"] == len(PEOPLE) + len(COMPANIES) + len(CITIES)
    assert schema["edge_count"] == len(edges)


@pytest.mark.parametrize("node_type", ["Person", "Company", "City"])
def test_neighbors_schema_equals_groupby(graph, node_type):
    edges = edge_frame()
    out = edges[edges.src_type == node_type].groupby(["conn", "tgt_type"]).size()
    inc = edges[edges.tgt_type == node_type].groupby(["conn", "src_type"]).size()
    assert graph.neighbors_schema(node_type) == {
        "outgoing": [{"connection_type": c, "target_type": t, "count": n} for (c, t), n in out.items()],
        "incoming": [{"connection_type": c, "source_type": t, "count": n} for (c, t), n in inc.items()],
    }


def test_properties_equal_count_and_nunique(graph):
    props = graph.properties("Person")
    assert list(props) == ["title", "id", "age", "city"]
    for name, col in [("title", "name"), ("id", "id"), ("age", "age"), ("city", "city")]:
        series = PEOPLE[col]
        assert props[name]["non_null"] == series.count(), name
        assert props[name]["unique"] == series.nunique(), name
        assert props[name]["values"] == sorted(series.dropna().unique().tolist()), name
    assert list(props["age"]) == ["type", "non_null", "unique", "values"]


@pytest.mark.parametrize("max_values, has_values, unique", [(20, True, 4), (3, False, 4), (0, False, 4), (4, True, 4)])
def test_properties_max_values(graph, max_values, has_values, unique):
    age = graph.properties("Person", max_values=max_values)["age"]
    assert ("values" in age) == has_values
    assert age["unique"] == unique


def test_properties_sample_every_fourth_of_2000_nodes():
    g = ombrix.KnowledgeGraph()
    n = 2000
    # "full" is set on every node; "k" varies with the position so that only
    # positions 0, 4, 8, ... (k = 0..20 via i // 100) are seen by the sample.
    g.add_nodes(pd.DataFrame({"id": range(n), "full": [i % 7 for i in range(n)],
                              "k": [i // 95 for i in range(n)]}), "T", "id")
    props = g.properties("T")
    assert props["full"]["non_null"] == n
    assert props["k"]["unique"] == 21 and "values" not in props["k"]
    assert props["id"]["unique"] == 21  # capped at max_values + 1
    # 1000 nodes are read whole.
    g.add_nodes(pd.DataFrame({"id": range(1000), "x": range(1000)}), "U", "id")
    assert g.properties("U", max_values=0)["x"]["unique"] == 1000


def test_indexes_after_three_creates(graph):
    # On disk create_index writes a persistent index file set instead of an
    # equality index, and the listings name equality indexes only.
    equality = not graph.create_index("Person", "city")["persistent"]
    graph.create_range_index("Person", "age")
    graph.create_composite_index("Person", ["score", "age"])
    assert graph.schema()["indexes"] == ["Person.(score, age)", "Person.age [range]"] + ["Person.city"] * equality
    assert graph.indexes() == [
        {"node_type": "Person", "property": "city", "type": "equality"},
    ] * equality + [
        {"node_type": "Person", "properties": ["score", "age"], "type": "composite"},
    ]
    rows = graph.cypher("CALL db.indexes() YIELD name, type RETURN name, type").to_list()
    assert [(r["name"], r["type"]) for r in rows] == [
        ("Person.(score,age)", "PROPERTY"), ("Person.age", "RANGE")] + [("Person.city", "PROPERTY")] * equality


@pytest.mark.parametrize("call", ["properties", "neighbors_schema"])
@pytest.mark.parametrize("name", ["Nope", ""])
def test_unknown_type_is_key_error(graph, call, name):
    with pytest.raises(KeyError, match=f"Node type '{name}' not found"):
        getattr(graph, call)(name)


@pytest.mark.parametrize("kwargs, exc", [({"max_values": None}, TypeError), ({"max_values": -1}, OverflowError),
                                         ({"max_values": "3"}, TypeError)])
def test_properties_bad_max_values(graph, kwargs, exc):
    with pytest.raises(exc):
        graph.properties("Person", **kwargs)


def test_empty_graph():
    g = ombrix.KnowledgeGraph()
    assert g.schema() == {"node_types": {}, "connection_types": {}, "indexes": [], "node_count": 0, "edge_count": 0}
    assert g.connection_types() == [] and g.indexes() == []


WRITERS = {
    "create": lambda g: g.cypher("CREATE (r:Robot {id: 9}) CREATE (c:Car {id: 10}) CREATE (r)-[:OWNS {since: 3}]->(c)"),
    "merge": lambda g: g.cypher("CREATE (:Robot {id: 9}) CREATE (:Car {id: 10}) WITH 1 AS x "
                                "MATCH (r:Robot {id: 9}), (c:Car {id: 10}) MERGE (r)-[:OWNS]->(c)"),
    "bulk": lambda g: (g.add_nodes(pd.DataFrame({"id": [9]}), "Robot", "id"),
                       g.add_nodes(pd.DataFrame({"id": [10]}), "Car", "id"),
                       g.add_connections_bulk([{"source_type": "Robot", "target_type": "Car", "connection_name": "OWNS",
                                                "data": pd.DataFrame({"source_id": [9], "target_id": [10]})}])),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_type_created_by_one_writer_is_listed(writer):
    # The records list the declared connection types only, so every writer
    # must declare what it creates. (Cypher writes run on the memory storage.)
    graph = build(ombrix.KnowledgeGraph())
    WRITERS[writer](graph)
    owns = [c for c in graph.connection_types() if c["type"] == "OWNS"]
    assert owns == [{"type": "OWNS", "count": 1, "source_types": ["Robot"], "target_types": ["Car"]}]
    names = graph.cypher("CALL db.relationshipTypes() YIELD name RETURN name").to_list()
    assert [r["name"] for r in names] == ["KNOWS", "LIVES_IN", "LOCATED_IN", "OWNS", "WORKS_AT"]


def test_names_sort_by_bytes():
    g = ombrix.KnowledgeGraph()
    for t in ["b", "B", "a"]:
        g.add_nodes(pd.DataFrame({"id": [1]}), t, "id")
    assert list(g.schema()["node_types"]) == ["B", "a", "b"]
