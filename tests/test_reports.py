"""Operation reports as dictionaries, the add methods' warnings, the fluent
result rows, and the read-only / schema-lock switches."""

import datetime
import warnings

import pytest

import ombrix

NODE_KEYS = ["operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped",
             "processing_time_ms"]
CONN_KEYS = ["operation", "timestamp", "connections_created", "connections_skipped",
             "property_fields_tracked", "processing_time_ms"]
CALC_KEYS = ["operation", "timestamp", "expression", "nodes_processed", "nodes_updated",
             "nodes_with_errors", "processing_time_ms", "is_aggregation"]


@pytest.fixture
def t():
    """The test-only module: a test that uses it is skipped without it."""
    return pytest.importorskip("_ombrix_testing")


def dicts(t, **spec):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stored, added = t.report_dicts(spec)
    return stored, added, [str(w.message) for w in caught if w.category is UserWarning]


def test_fresh_object_has_no_reports():
    g = ombrix.KnowledgeGraph()
    assert g.last_report() == {}
    assert g.report_history() == []
    assert g.operation_index() == 0
    assert g.last_mutation_stats is None


@pytest.mark.parametrize(
    "spec, stored_keys, added_has_errors, expected_warnings",
    [
        # Skipped rows alone: the add result flags them, the stored dict does not.
        (dict(kind="node", operation="add_nodes", nodes_created=3, nodes_skipped=2),
         NODE_KEYS + ["has_errors"], True, ["add_nodes: 2 of 5 rows skipped."]),
        (dict(kind="node", operation="add_nodes", nodes_created=1, nodes_skipped=1, errors=["x"]),
         NODE_KEYS + ["errors", "has_errors"], True, ["add_nodes: 1 of 2 rows skipped. x"]),
        (dict(kind="node", operation="add_nodes", nodes_created=4, errors=["a", "b"]),
         NODE_KEYS + ["errors", "has_errors"], True, ["add_nodes: completed with errors. a; b"]),
        (dict(kind="node", operation="add_nodes", nodes_created=4), NODE_KEYS + ["has_errors"], False, []),
        (dict(kind="connection", operation="add_connections", connection_type="T",
              connections_created=5, connections_skipped=2),
         CONN_KEYS + ["has_errors"], True, ["add_connections('T'): 2 of 7 rows skipped."]),
        (dict(kind="connection", operation="add_connections", connection_type="T",
              connections_created=5, errors=["a", "b"]),
         CONN_KEYS + ["errors", "has_errors"], True,
         ["add_connections('T'): completed with errors. a; b"]),
        (dict(kind="connection", operation="add_connections", connection_type="KNOWS",
              connections_created=5, stubs_vivified=3),
         CONN_KEYS + ["has_errors"], False,
         ["add_connections('KNOWS'): 3 stub node(s) vivified for missing endpoints \u2014 "
          "call purge_provisional() to drop any left unpromoted."]),
        (dict(kind="connection", operation="add_connections", connection_type="T",
              connections_created=1, connections_skipped=1, stubs_vivified=1),
         CONN_KEYS + ["has_errors"], True,
         ["add_connections('T'): 1 of 2 rows skipped.",
          "add_connections('T'): 1 stub node(s) vivified for missing endpoints \u2014 "
          "call purge_provisional() to drop any left unpromoted."]),
        (dict(kind="calculation", operation="process_equation", expression="a + b",
              nodes_processed=3, is_aggregation=True, errors=["bad"]),
         CALC_KEYS + ["errors", "has_errors"], None, []),
    ],
)
def test_report_dictionaries_and_warnings(t, spec, stored_keys, added_has_errors, expected_warnings):
    stored, added, warned = dicts(t, **spec)
    assert list(stored) == stored_keys
    assert stored["has_errors"] is bool(spec.get("errors"))
    assert warned == expected_warnings
    if added is None:
        assert stored["is_aggregation"] is True and stored["expression"] == "a + b"
        return
    assert added["has_errors"] is added_has_errors
    if spec["kind"] == "connection":
        # Only the add method's own result shows the placeholder count.
        assert "stubs_vivified" not in stored
        assert added["stubs_vivified"] == spec.get("stubs_vivified", 0)
        assert list(added) == CONN_KEYS[:4] + ["stubs_vivified"] + stored_keys[4:]
    else:
        assert added == stored | {"has_errors": added_has_errors}


@pytest.mark.parametrize(
    "seconds, nanos, text",
    [
        (1709647629, 0, "2024-03-05T14:07:09+00:00"),
        (1709647629, 500_000_000, "2024-03-05T14:07:09.500+00:00"),
        (1709647629, 1_000, "2024-03-05T14:07:09.000001+00:00"),
        (0, 1, "1970-01-01T00:00:00.000000001+00:00"),
    ],
)
def test_timestamps_are_rfc3339_utc(t, seconds, nanos, text):
    stored, _, _ = dicts(t, kind="node", operation="add_nodes", seconds=seconds, nanos=nanos)
    assert stored["timestamp"] == text
    parsed = datetime.datetime.fromisoformat(text)
    assert parsed.utcoffset() == datetime.timedelta(0)
    assert isinstance(stored["processing_time_ms"], float)


def test_warning_turned_into_error_is_propagated(t):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="2 of 5 rows skipped"):
            t.report_dicts(dict(kind="node", operation="add_nodes", nodes_created=3, nodes_skipped=2))
        # No warning due: nothing is raised.
        t.report_dicts(dict(kind="node", operation="add_nodes", nodes_created=3))


CONN = dict(type="KNOWS", peer_id=2, peer_title="Bob", props={"since": 2020}, node_props={"age": 30})
NODE = dict(title="Alice", node_type="Person", id=1, outgoing=[CONN], incoming=[])


def test_connections_single_and_grouped_forms(t):
    group = dict(title="P", parent_type="Team", parent_idx=7, parent_id=70, nodes=[NODE])
    node_dict = {"node_id": 1, "type": "Person", "incoming": {},
                 "outgoing": {"KNOWS": {"Bob": {"node_id": 2, "connection_properties": {"since": 2020},
                                                "node_properties": {"age": 30}}}}}
    assert t.connections_rows([group]) == {"Alice": node_dict}
    flat = t.connections_rows([group], True)
    assert list(flat) == ["parent_id", "parent_type", "parent_idx", "parent_title", "Alice"]
    assert flat["parent_title"] == "P"
    deep = t.connections_rows([group], True, False)
    assert deep == {"P": {"parent_id": 70, "parent_type": "Team", "parent_idx": 7,
                          "connections": {"Alice": node_dict}}}
    assert t.connections_rows([]) == {}
    two = t.connections_rows([dict(title="A", nodes=[NODE]), dict(title="B", nodes=[])])
    assert list(two) == ["A", "B"] and list(two["A"]) == ["connections"]


def test_connections_non_text_peer_titles_share_unknown(t):
    conns = [dict(CONN, peer_title=5, peer_id=5), dict(CONN, peer_title=None, peer_id=6, node_props=None)]
    out = t.connections_rows([dict(title="Direct Lookup", nodes=[dict(NODE, outgoing=conns)])])
    entry = out["Alice"]["outgoing"]["KNOWS"]
    # Two peers under one title both stay: the second gets a numbered key;
    # without node properties an entry has exactly two keys.
    assert list(entry) == ["Unknown", "Unknown_2"]
    assert entry["Unknown_2"] == {"node_id": 6, "connection_properties": {"since": 2020}}


def test_grouped_values_keys_and_values(t):
    rows = [("Alice", None, 3, 4), (None, None, 7, 2.5), (None, None, None, "text"),
            ("Err", "failed", None, 1), ("Nothing", None, None, None)]
    assert t.grouped_values(rows) == {"Alice": 4, "node_7": 2.5, "result_2": None, "Err": None,
                                      "Nothing": None}
    assert t.grouped_values([("A", None, None, 1), ("A", None, None, 2)]) == {"A": 2}


def test_read_only_switch():
    g = ombrix.KnowledgeGraph()
    assert g.read_only() is False
    assert g.read_only(True) is True
    assert g.read_only() is True and g.read_only(None) is True
    assert g.copy().read_only() is True
    assert g.read_only(False) is False
    with pytest.raises(TypeError, match="argument 'enabled'"):
        g.read_only("yes")


def test_schema_lock_returns_new_object_over_same_graph():
    g = ombrix.KnowledgeGraph()
    assert g.schema_locked is False
    g2 = g.lock_schema()
    assert g2 is not g and g.schema_locked and g2.schema_locked
    assert g.copy().schema_locked is True
    g3 = g2.unlock_schema()
    assert not g2.schema_locked and not g3.schema_locked
