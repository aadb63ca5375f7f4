"""Declared schemas: define_schema, schema_definition, has_schema,
clear_schema and validate_schema over loaded data."""

import warnings

import pytest

import ombrix

pd = pytest.importorskip("pandas")


FULL_SCHEMA = {
    "nodes": {
        "Person": {
            "required": ["name", "age"],
            "optional": ["nick"],
            "types": {"name": "String", "age": "int"},
            "ignored": True,
        },
        "Company": {"required": ("label",)},
    },
    "connections": {
        "KNOWS": {"source": "Person", "target": "Person", "cardinality": "many-to-many",
                  "required_properties": ["since"], "property_types": {"since": "integer"}},
        "WORKS_AT": {"source": "Person", "target": "Company"},
    },
    "extra": "ignored",
}

FULL_DEFINITION = {
    "nodes": {
        "Company": {"required": ["label"], "optional": [], "types": {}},
        "Person": {"required": ["name", "age"], "optional": ["nick"],
                   "types": {"age": "int", "name": "String"}},
    },
    "connections": {
        "KNOWS": {"source": "Person", "target": "Person", "cardinality": "many-to-many",
                  "required_properties": ["since"], "property_types": {"since": "integer"}},
        "WORKS_AT": {"source": "Person", "target": "Company"},
    },
}


def test_define_and_read_back():
    g = ombrix.KnowledgeGraph()
    assert not g.has_schema()
    assert g.schema_definition() is None
    g2 = g.define_schema(FULL_SCHEMA)
    assert isinstance(g2, ombrix.KnowledgeGraph) and g2 is not g
    for obj in (g, g2):
        assert obj.has_schema()
        assert obj.schema_definition() == FULL_DEFINITION
    # Key order is part of each entry; optional keys of a connection only when given.
    person = g.schema_definition()["nodes"]["Person"]
    assert list(person) == ["required", "optional", "types"]
    knows = g.schema_definition()["connections"]["KNOWS"]
    assert list(knows) == ["source", "target", "cardinality", "required_properties", "property_types"]
    assert list(g.schema_definition()["connections"]["WORKS_AT"]) == ["source", "target"]
    assert list(g.schema_definition()) == ["nodes", "connections"]
    # What comes out goes back in unchanged.
    assert ombrix.KnowledgeGraph().define_schema(g.schema_definition()).schema_definition() == FULL_DEFINITION


@pytest.mark.parametrize("schema,expected", [
    ({}, {"nodes": {}, "connections": {}}),
    ({"nodes": {"P": {"required": ["name"]}}},
     {"nodes": {"P": {"required": ["name"], "optional": [], "types": {}}}, "connections": {}}),
    # Values of the wrong shape at the top level are passed over.
    ({"nodes": ["P"], "connections": "R"}, {"nodes": {}, "connections": {}}),
    # Empty lists and maps are not reported for a connection.
    ({"connections": {"R": {"source": "A", "target": "B", "required_properties": [], "property_types": {}}}},
     {"nodes": {}, "connections": {"R": {"source": "A", "target": "B"}}}),
])
def test_definition_shapes(schema, expected):
    g = ombrix.KnowledgeGraph()
    g.define_schema(schema)
    assert g.has_schema()
    assert g.schema_definition() == expected


def test_define_replaces_whole_schema():
    g = ombrix.KnowledgeGraph()
    g.define_schema(FULL_SCHEMA)
    g.define_schema({"nodes": {"Other": {}}})
    assert g.schema_definition() == {"nodes": {"Other": {"required": [], "optional": [], "types": {}}},
                                     "connections": {}}


@pytest.mark.parametrize("schema,exc,message", [
    ({"nodes": {"P": ["name"]}}, TypeError, "Schema for node type 'P' must be a dictionary"),
    ({"nodes": {"P": {"required": "name"}}}, TypeError, "'required' must be a sequence of str, not 'str'"),
    ({"nodes": {"P": {"required": None}}}, TypeError, "'required' must be a sequence of str, not 'NoneType'"),
    ({"nodes": {"P": {"optional": {"a": 1}}}}, TypeError, "'optional' must be a sequence of str, not 'dict'"),
    ({"nodes": {"P": {"required": ["a", 1]}}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"nodes": {"P": {"types": [("a", "int")]}}}, TypeError, "types must be a dictionary"),
    ({"nodes": {"P": {"types": {"a": int}}}}, TypeError, "'type' object is not an instance of 'str'"),
    ({"nodes": {1: {}}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"connections": {"R": "A->B"}}, TypeError, "Schema for connection type 'R' must be a dictionary"),
    ({"connections": {"R": {"target": "B"}}}, KeyError, "Connection 'R' missing required 'source' field"),
    ({"connections": {"R": {"source": "A"}}}, KeyError, "Connection 'R' missing required 'target' field"),
    ({"connections": {"R": {"source": "A", "target": 2}}}, TypeError, "'int' object is not an instance of 'str'"),
    ({"connections": {"R": {"source": "A", "target": "B", "cardinality": None}}}, TypeError,
     "'NoneType' object is not an instance of 'str'"),
    ({"connections": {"R": {"source": "A", "target": "B", "required_properties": "w"}}}, TypeError,
     "'required_properties' must be a sequence of str, not 'str'"),
    ({"connections": {"R": {"source": "A", "target": "B", "property_types": ["w"]}}}, TypeError,
     "property_types must be a dictionary"),
])
def test_define_errors_keep_old_schema(schema, exc, message):
    g = ombrix.KnowledgeGraph()
    g.define_schema(FULL_SCHEMA)
    # A good entry before the bad one must not slip through either.
    bad = {"nodes": {"Early": {}, **schema.get("nodes", {})}, **{k: v for k, v in schema.items() if k != "nodes"}}
    with pytest.raises(exc) as info:
        g.define_schema(bad)
    assert info.value.args == (message,)
    assert g.schema_definition() == FULL_DEFINITION


def test_define_schema_argument():
    g = ombrix.KnowledgeGraph()
    with pytest.raises(TypeError) as info:
        g.define_schema([("nodes", {})])
    assert str(info.value) == "argument 'schema_dict': 'list' object is not an instance of 'dict'"
    with pytest.raises(TypeError):
        g.define_schema()
    assert g.define_schema(schema_dict={}).has_schema()


def test_changes_are_copied_on_write():
    g = ombrix.KnowledgeGraph()
    before = g.clear_schema()  # shares g's graph, no schema
    assert not before.has_schema()
    after = g.define_schema({"nodes": {"P": {}}})
    # The object called and the new object see the schema; one that shared
    # the graph before the change keeps the old graph.
    assert g.has_schema() and after.has_schema()
    assert not before.has_schema()
    cleared = after.clear_schema()
    assert not cleared.has_schema() and not after.has_schema()
    assert g.has_schema()


def test_clear_without_schema_and_validate_errors():
    g = ombrix.KnowledgeGraph()
    g2 = g.clear_schema()
    assert isinstance(g2, ombrix.KnowledgeGraph) and g2 is not g
    assert not g.has_schema() and g.schema_definition() is None
    with pytest.raises(RuntimeError) as info:
        g.validate_schema()
    assert str(info.value) == "No schema defined. Call define_schema() first."
    g.define_schema({})
    with pytest.raises(TypeError) as info:
        g.validate_schema(strict="yes")
    assert str(info.value).startswith("argument 'strict': ")
    assert g.validate_schema() == [] and g.validate_schema(strict=None) == []


# ---- validation over loaded data ------------------------------------------------------


@pytest.fixture(scope="module", params=["memory", "mapped"])
def loaded(request):
    g = ombrix.KnowledgeGraph(storage="mapped") if request.param == "mapped" else ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "label": ["Alice", "Bob", None],
                              "name": ["Alice", None, "Carol"], "age": [30, 41, 52]}),
                "Person", "pid", "label")
    # Without a title column a new node takes its id (a unique id) as title.
    with warnings.catch_warnings():
        # The float age disagrees with the loaded integer ages: that is the point.
        warnings.simplefilter("ignore", UserWarning)
        g.add_nodes(pd.DataFrame({"pid": [5], "name": ["Eve"], "age": [2.5]}), "Person", "pid")
    g.add_nodes(pd.DataFrame({"cid": ["c1"], "label": ["Acme"]}), "Company", "cid", "label")
    g.add_connections(pd.DataFrame({"s": [1, 1], "t": [2, 3], "since": [2020, 2021]}),
                      "KNOWS", "Person", "s", "Person", "t", columns=["since"])
    g.add_connections(pd.DataFrame({"s": [2], "t": ["c1"]}), "KNOWS", "Person", "s", "Company", "t")
    g.add_connections(pd.DataFrame({"s": [1, 5], "t": ["c1", "c1"]}), "WORKS_AT", "Person", "s", "Company", "t")
    return g


FINDINGS = [
    pytest.param({"nodes": {"Person": {"required": ["name", "title", "id", "type"]}}}, False, [
        ("missing_required_field", "Missing required field 'name' on Person node 'Bob'"),
    ], id="required-and-always-present"),
    pytest.param({"nodes": {"Person": {"required": ["nick", "name"]}}}, False, [
        ("missing_required_field", "Missing required field 'nick' on Person node 'Alice'"),
        ("missing_required_field", "Missing required field 'nick' on Person node 'Bob'"),
        ("missing_required_field", "Missing required field 'name' on Person node 'Bob'"),
        ("missing_required_field", "Missing required field 'nick' on Person node 'Null'"),
        ("missing_required_field", "Missing required field 'nick' on Person node 'UniqueId(5)'"),
    ], id="per-node-in-declared-order"),
    pytest.param({"nodes": {"Person": {"types": {"age": "INTEGER", "name": "str"}}}}, False, [
        ("type_mismatch", "Type mismatch on Person node 'UniqueId(5)': field 'age' expected INTEGER, got float"),
    ], id="type-names-without-case"),
    pytest.param({"nodes": {"Person": {"types": {"age": "number", "name": "text"}},
                            "Ghost": {"required": ["x"]}}}, False, [], id="number-unknown-and-absent-type"),
    pytest.param({"connections": {"KNOWS": {"source": "Person", "target": "Person",
                                            "required_properties": ["since"]}}}, False, [
        ("invalid_connection_endpoint",
         "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company"),
        ("missing_connection_property",
         "Missing required property 'since' on KNOWS connection from 'Bob' to 'Acme'"),
    ], id="endpoint-then-property"),
    pytest.param({"connections": {"WORKS_AT": {"source": "Person", "target": "Company",
                                               "required_properties": ["role"]}}}, False, [
        ("missing_connection_property",
         "Missing required property 'role' on WORKS_AT connection from 'Alice' to 'Acme'"),
        ("missing_connection_property",
         "Missing required property 'role' on WORKS_AT connection from 'UniqueId(5)' to 'Acme'"),
    ], id="connection-titles"),
    pytest.param({"nodes": {"Person": {}}, "connections": {"KNOWS": {"source": "Person", "target": "Person"}}},
                 True, [
        ("undefined_node_type", "Node type 'Company' (1 nodes) exists in graph but not defined in schema"),
        ("invalid_connection_endpoint",
         "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company"),
        ("undefined_connection_type",
         "Connection type 'WORKS_AT' (2 connections) exists in graph but not defined in schema"),
    ], id="strict-undeclared-only"),
    pytest.param({}, True, [
        ("undefined_node_type", "Node type 'Company' (1 nodes) exists in graph but not defined in schema"),
        ("undefined_node_type", "Node type 'Person' (4 nodes) exists in graph but not defined in schema"),
        ("undefined_connection_type",
         "Connection type 'KNOWS' (3 connections) exists in graph but not defined in schema"),
        ("undefined_connection_type",
         "Connection type 'WORKS_AT' (2 connections) exists in graph but not defined in schema"),
    ], id="strict-empty-schema"),
    pytest.param({}, False, [], id="not-strict-empty-schema"),
]


@pytest.mark.parametrize("schema,strict,expected", FINDINGS)
def test_validate_findings(loaded, schema, strict, expected):
    g = loaded.define_schema(schema)
    got = g.validate_schema(strict=strict)
    assert [(f["error_type"], f["message"]) for f in got] == expected


def test_finding_dicts(loaded):
    g = loaded.define_schema({
        "nodes": {"Person": {"required": ["name"], "types": {"age": "int"}}},
        "connections": {"KNOWS": {"source": "Person", "target": "Person", "required_properties": ["since"]}},
    })
    rows = [list(f.items()) for f in g.validate_schema(True)]
    assert rows == [
        [("error_type", "missing_required_field"), ("node_type", "Person"), ("node_title", "Bob"),
         ("field", "name"), ("message", "Missing required field 'name' on Person node 'Bob'")],
        [("error_type", "type_mismatch"), ("node_type", "Person"), ("node_title", "UniqueId(5)"), ("field", "age"),
         ("expected_type", "int"), ("actual_type", "float"),
         ("message", "Type mismatch on Person node 'UniqueId(5)': field 'age' expected int, got float")],
        [("error_type", "undefined_node_type"), ("node_type", "Company"), ("count", 1),
         ("message", "Node type 'Company' (1 nodes) exists in graph but not defined in schema")],
        [("error_type", "invalid_connection_endpoint"), ("connection_type", "KNOWS"),
         ("expected_source", "Person"), ("expected_target", "Person"), ("actual_source", "Person"),
         ("actual_target", "Company"),
         ("message", "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company")],
        [("error_type", "missing_connection_property"), ("connection_type", "KNOWS"), ("source_title", "Bob"),
         ("target_title", "Acme"), ("property", "since"),
         ("message", "Missing required property 'since' on KNOWS connection from 'Bob' to 'Acme'")],
        [("error_type", "undefined_connection_type"), ("connection_type", "WORKS_AT"), ("count", 2),
         ("message", "Connection type 'WORKS_AT' (2 connections) exists in graph but not defined in schema")],
    ]
    assert all(type(f["count"]) is int for f in g.validate_schema(True) if "count" in f)


def test_validation_sees_later_loads():
    g = ombrix.KnowledgeGraph()
    g.define_schema({"nodes": {"City": {"required": ["pop"]}}})
    g.add_nodes(pd.DataFrame({"id": [1], "title": ["Oslo"], "pop": [700000]}), "City", "id", "title")
    assert g.validate_schema() == []
    g.add_nodes(pd.DataFrame({"id": [2], "title": ["Bergen"]}), "City", "id", "title")
    assert [f["message"] for f in g.validate_schema()] == ["Missing required field 'pop' on City node 'Bergen'"]
    # The schema is unchanged by the loads.
    assert g.schema_definition()["nodes"]["City"]["required"] == ["pop"]


# ---- name suggestions ---------------------------------------------------------------------

@pytest.mark.parametrize("text,candidates,hint", [
    ("nmae", ["name", "id"], " Did you mean 'name'?"),
    ("Name", ["name"], ""),
    ("colour", ["color", "colours"], " Did you mean 'color'?"),
    ("ab", ["abcde"], ""),
    ("agee", ("Age", "name"), " Did you mean 'Age'?"),
    ("\u00c9t\u00e9", ["\u00e9t\u00e9s"], " Did you mean '\u00e9t\u00e9s'?"),
])
def test_closest_name(text, candidates, hint):
    t = pytest.importorskip("_ombrix_testing")
    assert t.closest_name(text, candidates) == hint
