"""Bulk loaders: lists of node and connection tables in fixed shapes, the
filter on loaded node types, and node_types."""

import warnings

import numpy as np
import pandas as pd
import pytest

import ombrix

t = pytest.importorskip("_ombrix_testing")

STORAGES = [None, "mapped"]


def new_graph(storage=None):
    return ombrix.KnowledgeGraph() if storage is None else ombrix.KnowledgeGraph(storage=storage)


def people(ids, **extra):
    cols = {"pid": ids, "name": [f"p{i}" for i in ids]}
    cols.update(extra)
    return pd.DataFrame(cols)


def node_spec(node_type, df, id_field="pid", title_field="name"):
    return {"node_type": node_type, "unique_id_field": id_field,
            "node_title_field": title_field, "data": df}


def conn_spec(name, source, target, df):
    return {"source_type": source, "target_type": target, "connection_name": name, "data": df}


def edges(src, dst, **extra):
    cols = {"source_id": src, "target_id": dst}
    cols.update(extra)
    return pd.DataFrame(cols)


def loaded_graph(storage=None, make=new_graph):
    kg = make(storage)
    kg.add_nodes_bulk([
        node_spec("Person", people([1, 2, 3, 4])),
        node_spec("City", pd.DataFrame({"cid": [10, 20], "cname": ["Oslo", "Rome"]}),
                  "cid", "cname"),
    ])
    return kg


# ---- nodes ---------------------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
def test_node_specs_load_every_column_and_count_per_type(storage):
    kg = t.bulk_graph(storage)
    result = kg.add_nodes_bulk([
        node_spec("Person", people([1, 2, 3], age=[30, 40, 50])),
        node_spec("City", pd.DataFrame({"cid": [10, 20], "cname": ["Oslo", "Rome"],
                                        "pop": [0.7, 2.8]}), "cid", "cname"),
    ])
    assert result == {"Person": 3, "City": 2}
    assert list(result) == ["Person", "City"]
    assert kg.shape == (5, 0)
    person = {n["id"]: n for n in t.bulk_nodes(kg, "Person")}
    assert person[2]["title"] == "p2" and person[2]["age"] == 40
    city = {n["id"]: n for n in t.bulk_nodes(kg, "City")}
    assert city[20]["title"] == "Rome" and city[20]["pop"] == 2.8


def test_node_count_is_created_plus_updated_and_leaves_out_skipped_rows():
    kg = t.bulk_graph()
    kg.add_nodes_bulk([node_spec("Person", people(list(range(40)), score=[0] * 40))])
    ids = list(range(100))
    df = people(ids, score=[1] * 100)
    assert kg.add_nodes_bulk([node_spec("Person", df)]) == {"Person": 100}
    # Existing nodes are updated under the default mode, not duplicated.
    nodes = t.bulk_nodes(kg, "Person")
    assert len(nodes) == 100 and {n["score"] for n in nodes} == {1}

    with_nulls = pd.DataFrame({"pid": [1000.0, None, 1001.0, None, None],
                               "name": list("abcde")})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert kg.add_nodes_bulk([node_spec("Person", with_nulls)]) == {"Person": 2}
    assert caught == []  # the bulk loaders issue no warnings


def test_same_type_twice_keeps_last_count_and_first_position():
    kg = new_graph()
    result = kg.add_nodes_bulk([
        node_spec("Person", people([1, 2, 3])),
        node_spec("City", pd.DataFrame({"cid": [1], "cname": ["x"]}), "cid", "cname"),
        node_spec("Person", people([7])),
    ])
    assert result == {"Person": 1, "City": 1}
    assert list(result) == ["Person", "City"]
    assert kg.shape == (5, 0)


@pytest.mark.parametrize("missing", ["node_type", "unique_id_field", "node_title_field", "data"])
def test_node_spec_missing_key(missing):
    kg = new_graph()
    spec = node_spec("Person", people([1]))
    del spec[missing]
    with pytest.raises(KeyError) as exc:
        kg.add_nodes_bulk([spec])
    assert exc.value.args == (f"Missing '{missing}' in node spec",)
    assert kg.shape == (0, 0)


@pytest.mark.parametrize("call", [
    lambda kg: kg.add_nodes_bulk({"node_type": "x"}),
    lambda kg: kg.add_nodes_bulk(({"node_type": "x"},)),
    lambda kg: kg.add_nodes_bulk([42]),
    lambda kg: kg.add_nodes_bulk([node_spec(7, people([1]))]),
    lambda kg: kg.add_nodes_bulk([node_spec("Person", people([1]), title_field=None)]),
    lambda kg: kg.add_connections_bulk("not a list"),
    lambda kg: kg.add_connections_bulk([None]),
    lambda kg: kg.add_connections_bulk([conn_spec("R", "A", b"B", edges([1], [2]))]),
    lambda kg: kg.add_connections_internal([], 1),
    lambda kg: kg.add_connections_internal([], None),
])
def test_wrong_python_types_raise_type_error(call):
    kg = new_graph()
    with pytest.raises(TypeError):
        call(kg)
    assert kg.shape == (0, 0)


def test_list_and_dict_subclasses_are_accepted():
    class Specs(list):
        pass

    class Spec(dict):
        pass

    kg = new_graph()
    assert kg.add_nodes_bulk(Specs([Spec(node_spec("Person", people([1, 2])))])) == {"Person": 2}


def test_node_load_failure_is_argument_error():
    kg = new_graph()
    spec = node_spec("Person", people([1]), id_field="missing")
    with pytest.raises(ombrix.ArgumentError) as exc:
        kg.add_nodes_bulk([spec])
    assert str(exc.value).startswith(
        "Invalid argument: Column 'missing' not found in DataFrame. Available columns: [pid, name]")


def test_non_text_column_names_raise_unchanged():
    kg = new_graph()
    with pytest.raises(TypeError):
        kg.add_nodes_bulk([node_spec("Person", pd.DataFrame({"pid": [1], 5: ["x"]}))])


# ---- connections ------------------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
def test_connection_specs_carry_extra_columns_as_properties(storage):
    kg = loaded_graph(storage, make=t.bulk_graph)
    result = kg.add_connections_bulk([
        conn_spec("LIVES_IN", "Person", "City", edges([1, 2, 3], [10, 10, 20], since=[2001, 2002, 2003])),
        conn_spec("KNOWS", "Person", "Person", edges([1], [2])),
    ])
    assert result == {"LIVES_IN": 3, "KNOWS": 1}
    got = sorted((s, c, d, p.get("since")) for s, c, d, p in t.bulk_edges(kg))
    assert got == [(1, "KNOWS", 2, None), (1, "LIVES_IN", 10, 2001),
                   (2, "LIVES_IN", 10, 2002), (3, "LIVES_IN", 20, 2003)]


def test_same_connection_name_twice_keeps_the_second_count():
    kg = loaded_graph()
    result = kg.add_connections_bulk([
        conn_spec("KNOWS", "Person", "Person", edges([1, 2, 3], [2, 3, 4])),
        conn_spec("KNOWS", "Person", "Person", edges([4], [1])),
    ])
    assert result == {"KNOWS": 1}
    assert kg.shape == (6, 4)


@pytest.mark.parametrize("columns, missing", [
    (["src", "tgt"], "source_id"),
    (["source_id", "tgt", "w"], "target_id"),
    (["target_id", "weight"], "source_id"),
])
def test_connection_frame_without_id_columns(columns, missing):
    kg = loaded_graph()
    df = pd.DataFrame({c: [1] for c in columns})
    with pytest.raises(ombrix.ArgumentError) as exc:
        kg.add_connections_bulk([conn_spec("KNOWS", "Person", "Person", df)])
    assert str(exc.value) == (
        f"Invalid argument: Connection spec for 'KNOWS' missing required '{missing}' column. "
        f"Available: [{', '.join(columns)}]")
    assert kg.shape == (6, 0)


@pytest.mark.parametrize("missing", ["source_type", "target_type", "connection_name", "data"])
@pytest.mark.parametrize("method", ["add_connections_bulk", "add_connections_from_source"])
def test_connection_spec_missing_key(method, missing):
    kg = new_graph()  # no node types: the filter would pass every item over
    spec = conn_spec("KNOWS", "Person", "Person", edges([1], [2]))
    del spec[missing]
    with pytest.raises(KeyError) as exc:
        getattr(kg, method)([spec])
    assert exc.value.args == (f"Missing '{missing}' in connection spec",)


def test_from_source_keeps_only_specs_between_loaded_types():
    kg = loaded_graph()
    specs = [
        conn_spec("LIVES_IN", "Person", "City", edges([1], [10])),
        conn_spec("WORKS_AT", "Person", "Company", edges([1], [99])),
        conn_spec("HQ_IN", "Company", "City", edges([99], [10])),
        conn_spec("KNOWS", "Person", "Person", edges([1, 2], [2, 3])),
    ]
    assert kg.add_connections_from_source(specs) == {"LIVES_IN": 1, "KNOWS": 2}
    assert kg.shape == (6, 3)  # no placeholder of the unloaded type


def test_from_source_on_graph_without_node_types_loads_nothing():
    kg = t.bulk_graph()
    before = t.bulk_version(kg)
    specs = [conn_spec("KNOWS", "Person", "Person", edges([1], [2]))]
    assert kg.add_connections_from_source(specs) == {}
    assert kg.shape == (0, 0)
    assert t.bulk_version(kg) == before


@pytest.mark.parametrize("flag, expected", [
    (True, {"LIVES_IN": 1}),
    (np.bool_(True), {"LIVES_IN": 1}),
    (False, {"LIVES_IN": 1, "WORKS_AT": 1}),
    (np.bool_(False), {"LIVES_IN": 1, "WORKS_AT": 1}),
])
def test_internal_helper_follows_its_flag(flag, expected):
    kg = loaded_graph()
    specs = [conn_spec("LIVES_IN", "Person", "City", edges([1], [10])),
             conn_spec("WORKS_AT", "Person", "Company", edges([1], ["acme"]))]
    assert kg.add_connections_internal(specs, flag) == expected


def test_unfiltered_bulk_makes_placeholders_for_missing_endpoints():
    kg = t.bulk_graph()
    kg.add_nodes_bulk([node_spec("Person", people([1]))])
    assert kg.add_connections_bulk([conn_spec("KNOWS", "Person", "Person", edges([1], [5]))]) == {"KNOWS": 1}
    placeholder = [n for n in t.bulk_nodes(kg, "Person") if n["id"] == 5]
    assert len(placeholder) == 1 and placeholder[0]["_provisional"] is True


def test_failing_item_leaves_earlier_items_loaded():
    kg = loaded_graph()
    specs = [
        conn_spec("A", "Person", "Person", edges([1], [2])),
        conn_spec("B", "Person", "Person", edges([2], [3])),
        conn_spec("C", "Person", "Person", pd.DataFrame({"src": [1], "tgt": [2]})),
        conn_spec("D", "Person", "Person", edges([3], [4])),
        conn_spec("E", "Person", "Person", edges([4], [1])),
    ]
    with pytest.raises(ombrix.ArgumentError, match="Connection spec for 'C'"):
        kg.add_connections_bulk(specs)
    assert kg.shape == (6, 2)

    node_specs = [node_spec("X", people([1])), node_spec("Y", people([2])), {"node_type": "Z"}]
    with pytest.raises(KeyError):
        kg.add_nodes_bulk(node_specs)
    assert kg.shape == (8, 2)


def test_version_steps_once_per_loaded_spec():
    kg = loaded_graph(make=t.bulk_graph)
    before = t.bulk_version(kg)
    kg.add_connections_from_source([
        conn_spec("KNOWS", "Person", "Person", edges([1], [2])),
        conn_spec("WORKS_AT", "Person", "Company", edges([1], [9])),
        conn_spec("LIVES_IN", "Person", "City", edges([1], [10])),
    ])
    assert t.bulk_version(kg) == before + 2


# ---- reports, read-only mode, empty lists -------------------------------------------

def test_loaders_record_no_report_and_issue_no_warning():
    kg = loaded_graph()
    index = kg.operation_index()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kg.add_connections_bulk([conn_spec("KNOWS", "Person", "Person",
                                           edges([1, 2, None], [77, 3, 4]))])
        kg.add_nodes_bulk([node_spec("Person", pd.DataFrame({"pid": [None, 9.0], "name": ["a", "b"]}))])
    assert caught == []
    assert kg.operation_index() == index
    assert kg.report_history() == []


LOADERS = [
    ("add_nodes_bulk", lambda kg: kg.add_nodes_bulk([node_spec("Person", people([5]))])),
    ("add_connections_bulk",
     lambda kg: kg.add_connections_bulk([conn_spec("KNOWS", "Person", "Person", edges([1], [2]))])),
    ("add_connections_from_source",
     lambda kg: kg.add_connections_from_source([conn_spec("KNOWS", "Person", "Person", edges([1], [2]))])),
    ("add_connections_internal",
     lambda kg: kg.add_connections_internal([conn_spec("KNOWS", "Person", "Person", edges([1], [2]))], False)),
]


@pytest.mark.parametrize("name, call", LOADERS, ids=[n for n, _ in LOADERS])
def test_read_only_graph_refuses_every_loader(name, call):
    kg = loaded_graph()
    kg.read_only(True)
    with pytest.raises(ombrix.ArgumentError) as exc:
        call(kg)
    assert str(exc.value) == (
        f"Invalid argument: {name}: the graph is in read-only mode, so methods that change "
        "graph data are disabled. Use ob.read_only(False) to re-enable mutations.")
    assert kg.shape == (6, 0)
    kg.read_only(False)
    call(kg)


@pytest.mark.parametrize("call", [
    lambda kg: kg.add_nodes_bulk([]),
    lambda kg: kg.add_connections_bulk([]),
    lambda kg: kg.add_connections_from_source([]),
    lambda kg: kg.add_connections_internal([], True),
])
def test_empty_list_gives_empty_dict(call):
    kg = loaded_graph()
    assert call(kg) == {}
    assert kg.shape == (6, 0)


class ReentrantFrame:
    """A stand-in frame whose column listing calls back into the graph."""

    def __init__(self, kg, call):
        self.kg, self.call = kg, call

    @property
    def columns(self):
        self.call(self.kg)
        return ["source_id", "target_id"]


@pytest.mark.parametrize("call, message", [
    (lambda kg: kg.node_types, "Already mutably borrowed"),
    (lambda kg: kg.add_nodes_bulk([]), "Already borrowed"),
], ids=["read", "write"])
def test_loaders_hold_an_exclusive_claim(call, message):
    kg = loaded_graph()
    spec = conn_spec("KNOWS", "Person", "Person", ReentrantFrame(kg, call))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        kg.add_connections_bulk([spec])
    assert kg.shape == (6, 0)


# ---- node_types ------------------------------------------------------------------

def test_node_types_lists_each_type_once():
    kg = new_graph()
    if not hasattr(kg, "node_types"):
        pytest.skip("node_types attribute not registered")
    assert kg.node_types == []
    kg = loaded_graph()
    names = kg.node_types
    assert isinstance(names, list) and sorted(names) == ["City", "Person"]
    names.append("mutated")
    assert sorted(kg.node_types) == ["City", "Person"]


def test_method_docstrings_start_with_signature():
    for name, first in [
        ("add_nodes_bulk", "Add multiple node types at once from a list of node specifications."),
        ("add_connections_bulk",
         "Add multiple connection types at once from a list of connection specifications."),
        ("add_connections_from_source", "Add connections, automatically filtering to only those where"),
        ("add_connections_internal", "Internal helper for bulk connection loading"),
    ]:
        doc = getattr(ombrix.KnowledgeGraph, name).__doc__
        assert doc.split("\n")[0] == first
        assert getattr(ombrix.KnowledgeGraph, name).__text_signature__.startswith("($self")
