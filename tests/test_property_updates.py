"""update_node_properties on graphs loaded from frames, in each storage layout
a loaded node can have (shared slot layout, mapped storage, columnar)."""

import pandas as pd
import pytest

t = pytest.importorskip("_ombrix_testing")


def graph(layout):
    kg = t.bulk_graph("mapped" if layout == "mapped" else None)
    kg.add_nodes_bulk([{
        "node_type": "Person", "unique_id_field": "pid", "node_title_field": "name",
        "data": pd.DataFrame({"pid": [1, 2, 3], "name": ["a", "b", "c"], "age": [30, 40, 50]}),
    }])
    if layout == "columnar":
        kg.enable_columnar()
    return kg


def by_id(kg):
    return {n["id"]: n for n in t.bulk_nodes(kg, "Person")}


LAYOUTS = ["memory", "mapped", "columnar"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("prop, updates, expected, recorded, errors", [
    # A property no node had yet: it is not in the type's slot layout.
    ("score", [(1, 1.5), (3, 2.5)], {1: 1.5, 2: None, 3: 2.5}, "Float64", []),
    ("age", [(2, 41)], {1: 30, 2: 41, 3: 50}, "Int64", []),
    ("age", [(1, "thirty")], {1: "thirty", 2: 40, 3: 50}, "String",
     ["Type mismatch for property 'age': existing schema has 'Int64', but data has 'String'"]),
    ("flag", [(None, True), (2, True)], {1: None, 2: True, 3: None}, "Unknown", []),
])
def test_values_land_in_every_layout(layout, prop, updates, expected, recorded, errors):
    kg = graph(layout)
    report = t.update_node_properties(kg, "Person", updates, prop)
    skipped = sum(1 for node, _ in updates if node is None)
    assert report == {"operation": "update_node_properties", "nodes_created": 0,
                      "nodes_updated": len(updates) - skipped, "nodes_skipped": skipped,
                      "errors": errors}
    nodes = by_id(kg)
    assert {i: nodes[i].get(prop) for i in nodes} == expected
    # Titles and the other properties are left alone.
    assert [nodes[i]["title"] for i in (1, 2, 3)] == ["a", "b", "c"]
    if prop != "age":
        assert [nodes[i]["age"] for i in (1, 2, 3)] == [30, 40, 50]
    assert t.bulk_node_type_metadata(kg, "Person")[prop] == recorded
    assert kg.shape == (3, 0)


def test_placeholder_flag_is_cleared_by_an_update():
    kg = graph("memory")
    kg.add_connections_bulk([{"source_type": "Person", "target_type": "Person",
                              "connection_name": "KNOWS",
                              "data": pd.DataFrame({"source_id": [1], "target_id": [9]})}])
    assert by_id(kg)[9]["_provisional"] is True
    report = t.update_node_properties(kg, "Person", [(9, "x")], "note")
    assert report["nodes_updated"] == 1
    node = by_id(kg)[9]
    assert node["note"] == "x" and node.get("_provisional") is None


def test_missing_node_and_empty_list():
    kg = graph("memory")
    report = t.update_node_properties(kg, "Person", [(77, 1)], "score")
    assert report["nodes_updated"] == 0 and report["nodes_skipped"] == 1
    assert len(report["errors"]) == 2
    assert report["errors"][0].endswith("not found in graph")
    assert report["errors"][1].endswith("is out of bounds")
    with pytest.raises(Exception) as exc:
        t.update_node_properties(kg, "Person", [], "score")
    assert type(exc.value).__name__ == "ArgumentError"
    assert str(exc.value) == "Invalid argument: No nodes to update"
