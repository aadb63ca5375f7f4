"""Property, range and composite index methods over loaded data.

Each index is checked against a scan of the rows that were loaded: it must
give the same nodes for every key, also for nodes loaded after the index was
made, after deletions and vacuum, and in columnar mode. The graphs come from
the test module (`maintain_new_graph`), whose hooks ask the indexes directly.
"""

import pandas as pd  # imported before ombrix, which must not be loaded first
import pytest

import ombrix

T = pytest.importorskip("_ombrix_testing")

FIRST = pd.DataFrame({
    "pid": [1, 2, 3, 4, 5, 6],
    "name": ["Ann", "Bob", "Cid", "Dee", "Eve", "Fay"],
    "city": ["Oslo", "Rome", "Oslo", "Lima", "Rome", "Oslo"],
    "age": [31, 42, 27, 65, 42, 19],
    "active": [True, False, True, True, False, True],
})
LATER = pd.DataFrame({
    "pid": [7, 8, 9],
    "name": ["Gus", "Hal", "Ida"],
    "city": ["Rome", "Kyiv", "Oslo"],
    "age": [42, 50, 19],
    "active": [False, True, True],
})


def graph(*frames):
    g = T.maintain_new_graph()
    for f in frames:
        g.add_nodes(f, "Person", "pid", "name")
    return g


def rows(*frames):
    return pd.concat(frames).to_dict("records")


def scan_eq(data, prop, value):
    return sorted(r["pid"] for r in data if r[prop] == value)


def scan_range(data, prop, low, high):
    return sorted(r["pid"] for r in data
                  if (low is None or r[prop] >= low) and (high is None or r[prop] <= high))


def scan_tuple(data, props, values):
    return sorted(r["pid"] for r in data if [r[p] for p in props] == list(values))


def distinct(data, prop):
    return {r[prop] for r in data}


# ---- equality index -----------------------------------------------------------------------

@pytest.mark.parametrize("prop", ["city", "age", "active"])
def test_equality_index_matches_a_scan_before_and_after_later_loads(prop):
    g = graph(FIRST)
    assert g.create_index("Person", prop) == {
        "node_type": "Person", "property": prop, "unique_values": len(distinct(rows(FIRST), prop)),
        "persistent": False, "created": True}
    assert g.has_index("Person", prop) is True
    assert {"node_type": "Person", "property": prop} in g.list_indexes()

    g.add_nodes(LATER, "Person", "pid", "name")
    data = rows(FIRST, LATER)
    for value in distinct(data, prop):
        assert T.maintain_lookup(g, "Person", prop, value) == scan_eq(data, prop, value), value
    assert g.index_stats("Person", prop) == {
        "node_type": "Person", "property": prop, "unique_values": len(distinct(data, prop)),
        "total_entries": len(data), "avg_entries_per_value": len(data) / len(distinct(data, prop))}


def test_equality_index_follows_updates_deletions_and_vacuum():
    g = graph(FIRST)
    g.create_index("Person", "city")
    # An update moves Ann from Oslo to Kyiv; deleting node 1 (Bob) leaves a
    # tombstone that vacuum renumbers away.
    g.add_nodes(pd.DataFrame({"pid": [1], "name": ["Ann"], "city": ["Kyiv"]}), "Person", "pid", "name")
    T.maintain_delete_nodes(g, [1])
    data = [dict(r, city="Kyiv") if r["pid"] == 1 else r for r in rows(FIRST) if r["pid"] != 2]
    for check in ("after-changes", "after-vacuum", "columnar"):
        if check == "after-vacuum":
            assert g.vacuum()["nodes_remapped"] == 5
        if check == "columnar":
            g.enable_columnar()
        for city in ("Oslo", "Rome", "Lima", "Kyiv"):
            assert T.maintain_lookup(g, "Person", "city", city) == (scan_eq(data, "city", city) or None), (
                check, city)


def test_index_listing_and_stats_edge_cases():
    g = graph(FIRST)
    assert g.list_indexes() == []
    assert g.index_stats("Person", "city") is None
    assert g.rebuild_indexes() == 0
    # A type without nodes still registers its (empty) index.
    assert g.create_index("Ghost", "x")["unique_values"] == 0
    assert g.has_index("Ghost", "x") is True
    assert g.index_stats("Ghost", "x") == {"node_type": "Ghost", "property": "x", "unique_values": 0,
                                          "total_entries": 0, "avg_entries_per_value": 0.0}
    # Creating twice rebuilds and answers the same.
    assert g.create_index("Person", "city") == g.create_index("Person", "city")
    assert g.has_index("Person", "City") is False
    assert g.list_indexes() == [{"node_type": "Ghost", "property": "x"},
                                {"node_type": "Person", "property": "city"}]
    assert g.rebuild_indexes() == 2
    assert T.maintain_lookup(g, "Person", "city", "Oslo") == [1, 3, 6]


@pytest.mark.parametrize("drop,create", [
    ("drop_index", "create_index"),
    ("drop_range_index", "create_range_index"),
])
def test_drop_counts_as_a_change_even_when_nothing_is_removed(drop, create):
    g = graph(FIRST)
    getattr(g, create)("Person", "age")
    v = T.maintain_version(g)
    assert getattr(g, drop)("Person", "age") is True
    assert getattr(g, drop)("Person", "age") is False
    assert T.maintain_version(g) == v + 2


def test_global_index_off_disk_builds_nothing_but_counts_as_a_change():
    g = graph(FIRST)
    v = T.maintain_version(g)
    assert g.create_global_index("name") == {"property": "name", "unique_values": 0, "created": True}
    assert T.maintain_version(g) == v + 1


# ---- range index --------------------------------------------------------------------------

RANGES = [(None, None), (40, None), (None, 30), (27, 42), (42, 42), (43, 49), (50, 19)]


def test_range_index_matches_a_scan_before_and_after_later_loads():
    g = graph(FIRST)
    assert g.create_range_index("Person", "age") == {
        "node_type": "Person", "property": "age", "unique_values": 5, "created": True}
    for phase, data in (("first", rows(FIRST)), ("later", rows(FIRST, LATER))):
        if phase == "later":
            g.add_nodes(LATER, "Person", "pid", "name")
        for low, high in RANGES:
            assert T.maintain_range(g, "Person", "age", low, high) == scan_range(data, "age", low, high), (
                phase, low, high)
    # Rebuilt, and after a drop gone.
    assert g.create_range_index("Person", "age")["unique_values"] == 6
    assert g.drop_range_index("Person", "age") is True
    assert T.maintain_range(g, "Person", "age", None, None) is None


def test_range_index_over_strings_orders_by_text():
    g = graph(FIRST, LATER)
    g.create_range_index("Person", "city")
    data = rows(FIRST, LATER)
    assert T.maintain_range(g, "Person", "city", "L", "P") == scan_range(data, "city", "L", "P")


# ---- composite index ----------------------------------------------------------------------

def test_composite_index_matches_a_scan_before_and_after_later_loads():
    g = graph(FIRST)
    props = ["city", "active"]
    combos = {tuple(r[p] for p in props) for r in rows(FIRST)}
    assert g.create_composite_index("Person", props) == {
        "node_type": "Person", "properties": props, "unique_combinations": len(combos)}
    g.add_nodes(LATER, "Person", "pid", "name")
    data = rows(FIRST, LATER)
    combos = {tuple(r[p] for p in props) for r in data}
    for combo in combos | {("Oslo", False)}:
        found = T.maintain_composite_lookup(g, "Person", props, list(combo))
        assert found == (scan_tuple(data, props, combo) or None), combo
    assert g.composite_index_stats("Person", props) == {
        "node_type": "Person", "properties": props, "unique_combinations": len(combos),
        "total_entries": len(data), "avg_entries_per_combination": len(data) / len(combos)}
    # The order of the names is part of the key.
    assert g.has_composite_index("Person", props) is True
    assert g.has_composite_index("Person", ("city", "active")) is True
    assert g.has_composite_index("Person", ["active", "city"]) is False


def test_composite_index_with_missing_properties():
    g = T.maintain_new_graph()
    T.maintain_add_nodes(g, "Item", [
        (1, "a", {"p": 1, "q": "x"}),
        (2, "b", {"p": 1}),           # q missing: filed under (1, None)
        (3, "c", {}),                 # neither: not filed
        (4, "d", {"q": "x"}),
    ])
    g.create_composite_index("Item", ["p", "q"])
    assert g.composite_index_stats("Item", ["p", "q"]) == {
        "node_type": "Item", "properties": ["p", "q"], "unique_combinations": 3, "total_entries": 3,
        "avg_entries_per_combination": 1.0}
    assert T.maintain_composite_lookup(g, "Item", ["p", "q"], [1, None]) == [2]
    assert T.maintain_composite_lookup(g, "Item", ["p", "q"], [None, "x"]) == [4]


def test_composite_index_edge_cases():
    g = graph(FIRST)
    assert g.list_composite_indexes() == []
    assert g.composite_index_stats("Person", ["city"]) is None
    assert g.create_composite_index("Person", []) == {
        "node_type": "Person", "properties": [], "unique_combinations": 0}
    assert g.create_composite_index("Ghost", ["a", "b"])["unique_combinations"] == 0
    assert g.composite_index_stats("Ghost", ["a", "b"]) == {
        "node_type": "Ghost", "properties": ["a", "b"], "unique_combinations": 0, "total_entries": 0,
        "avg_entries_per_combination": 0.0}
    g.create_composite_index("Person", ["city", "age"])
    assert g.list_composite_indexes() == [
        {"node_type": "Ghost", "properties": ["a", "b"]},
        {"node_type": "Person", "properties": []},
        {"node_type": "Person", "properties": ["city", "age"]},
    ]
    assert g.graph_info()["composite_index_count"] == 3
    v = T.maintain_version(g)
    assert g.drop_composite_index("Person", ["age", "city"]) is False
    assert g.drop_composite_index("Person", ["city", "age"]) is True
    assert T.maintain_version(g) == v + 2


@pytest.mark.parametrize("method", ["create_composite_index", "drop_composite_index",
                                    "has_composite_index", "composite_index_stats"])
@pytest.mark.parametrize("properties,message", [
    ("city", "argument 'properties': 'str' object is not an instance of 'list'"),
    (["city", 1], "argument 'properties': 'int' object is not an instance of 'str'"),
])
def test_composite_methods_refuse_other_than_a_list_of_str(method, properties, message):
    g = ombrix.KnowledgeGraph()
    with pytest.raises(TypeError) as e:
        getattr(g, method)("Person", properties)
    assert str(e.value) == message
    assert g.list_composite_indexes() == []


@pytest.mark.parametrize("method", ["create_index", "drop_index", "has_index", "index_stats",
                                    "create_range_index", "drop_range_index"])
def test_index_methods_name_a_wrong_argument(method):
    g = ombrix.KnowledgeGraph()
    with pytest.raises(TypeError, match="^argument 'property': 'int' object is not an instance of 'str'$"):
        getattr(g, method)("Person", 5)
    with pytest.raises(TypeError, match="^argument 'node_type': "):
        getattr(g, method)(None, "age")
    assert g.list_indexes() == []


# ---- search -------------------------------------------------------------------------------

def searchable(storage):
    g = ombrix.KnowledgeGraph(storage=storage)
    g.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "name": ["Anna", "Annabel", "Bob"],
                              "label": ["x", "y", "Anna"]}), "Person", "pid", "name")
    g.add_nodes(pd.DataFrame({"cid": ["c1"], "name": ["Annecy"]}), "City", "cid", "name")
    return g


def hit(n, type_, title, id_value):
    return {"id": n, "type": type_, "title": title, "id_value": id_value}


ANNA = hit(0, "Person", "Anna", 1)
ANNABEL = hit(1, "Person", "Annabel", 2)
ANNECY = hit(3, "City", "Annecy", "c1")


@pytest.mark.parametrize("text,kwargs,expected", [
    # An exact match wins over prefixes.
    ("Anna", {}, [ANNA]),
    ("Ann", {}, [ANNA, ANNABEL, ANNECY]),
    ("Ann", {"limit": 2}, [ANNA, ANNABEL]),
    ("Ann", {"limit": 0}, []),
    # Nothing under "title"; "label" is tried next.
    ("y", {}, [ANNABEL]),
    ("x", {"property": "label"}, [ANNA]),
    # A name differing only in letter case has no stand-ins.
    ("Ann", {"property": "Title"}, []),
    ("Zed", {}, []),
])
def test_search_on_mapped_storage(text, kwargs, expected):
    assert searchable("mapped").search(text, **kwargs) == expected


def test_search_without_a_cross_type_index_finds_nothing():
    assert searchable(None).search("Anna") == []


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"text": 1}, TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    ({"text": "a", "limit": -1}, OverflowError, None),
    ({"text": "a", "property": 2}, TypeError, "argument 'property': 'int' object is not an instance of 'str'"),
])
def test_search_argument_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        ombrix.KnowledgeGraph().search(**kwargs)
    if message:
        assert str(e.value) == message
