"""Reading blueprint documents: records, defaults, aliases, the array form
of every record, compute entries and the reader's exact errors."""

import pytest

import ombrix

read = ombrix._read_blueprint

SETTINGS = {"input_root": None, "output_path": None, "output_file": None, "auto_purge": False}
NODE = {
    "csv": None, "pk": None, "title": None, "parent": None, "parent_fk": None,
    "properties": {}, "skipped": [], "filter": {},
    "connections": {"fk_edges": {}, "junction_edges": {}},
    "sub_nodes": {}, "timeseries": None,
}


def node(**fields):
    return {**NODE, **fields}


def error_of(text):
    with pytest.raises(ValueError) as info:
        read(text)
    return str(info.value)


def fk(edge):
    return '{"nodes": {"A": {"connections": {"fk_edges": {"E": %s}}}}}' % edge


def ts(spec):
    return '{"nodes": {"A": {"timeseries": %s}}}' % spec


DEEP_OK = '{"x": ' + "[" * 126 + "]" * 126 + "}"
DEEP_BAD = '{"x": ' + "[" * 127 + "]" * 127 + "}"

DOCUMENT_ERRORS = [
    ('{"settings": {"root": "a", "input_root": "b"}}', "duplicate field `input_root` at line 1 column 39"),
    ('{"settings": {"output_file": "a", "output": "b"}}', "duplicate field `output_file` at line 1 column 42"),
    ('{"settings": {"auto_purge": "yes"}}',
     'invalid type: string "yes", expected a boolean at line 1 column 33'),
    ('{"settings": null}', "invalid type: null, expected struct Settings at line 1 column 17"),
    (fk('{"target": "B"}'), "missing field `fk` at line 1 column 66"),
    (fk('["B"]'), "invalid length 1, expected struct FkEdge with 2 elements at line 1 column 56"),
    (fk('["B", "b", "c"]'), "trailing characters at line 1 column 63"),
    ('{"nodes": {"A": {"connections": {"junction_edges": {"J": {"csv": "j.csv", "target": "B"}}}}}}',
     "missing field `source_fk` at line 1 column 88"),
    (ts('{"channels": {}}'), "missing field `time_key` at line 1 column 47"),
    (ts('{"time_key": ["year"]}'),
     "data did not match any variant of untagged enum TimeKey at line 1 column 53"),
    (ts('{"time_key": {"year": "y", "month": 3}, "units": {}}'),
     "data did not match any variant of untagged enum TimeKey at line 1 column 69"),
    ('{"nodes": {"A": {"csv": 5}}}', "invalid type: integer `5`, expected a string at line 1 column 25"),
    ('{"nodes": []}', "invalid type: sequence, expected a map at line 1 column 11"),
    ('{"compute": {}}', "invalid type: map, expected a sequence at line 1 column 13"),
    (DEEP_BAD, "recursion limit exceeded at line 1 column 133"),
    ("{} x", "trailing characters at line 1 column 4"),
    ('{"nodes": {},}', "trailing comma at line 1 column 14"),
    ('[{}, {}, [], 1]', "trailing characters at line 1 column 14"),
    ('"x"', 'invalid type: string "x", expected struct Blueprint at line 1 column 3'),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"nodes": {"A": ', "EOF while parsing a value at line 1 column 16"),
    ('{"nodes": [1', "EOF while parsing a list at line 1 column 12"),
]


@pytest.mark.parametrize("text, message", DOCUMENT_ERRORS)
def test_document_errors(text, message):
    assert error_of(text) == "Invalid blueprint JSON: " + message


def test_empty_document_and_defaults():
    assert read("{}") == {"settings": SETTINGS, "nodes": {}, "compute": []}
    assert read('{"nodes": {"A": {}}}')["nodes"] == {"A": NODE}
    assert list(NODE) == list(read('{"nodes": {"A": {}}}')["nodes"]["A"])


def test_aliases_and_settings():
    doc = read('{"settings": {"root": "in", "output": "g.bin", "output_path": null, "auto_purge": true}}')
    assert doc["settings"] == {"input_root": "in", "output_path": None, "output_file": "g.bin", "auto_purge": True}


def test_repeated_node_type_keeps_first_place_with_second_spec():
    doc = read('{"nodes": {"A": {"csv": "1"}, "B": {}, "A": {"csv": "2"}}}')
    assert list(doc["nodes"]) == ["A", "B"]
    assert doc["nodes"]["A"]["csv"] == "2"


def test_unknown_keys_ignored_at_every_level():
    doc = read(
        '{"x": {"y": [1, {"z": null}]}, "settings": {"q": {}}, '
        '"nodes": {"A": {"q": [[]], "connections": {"q": 1, "fk_edges": {"E": {"target": "B", "fk": "b", "q": {}}}},'
        ' "timeseries": {"time_key": "t", "q": {"r": 1}}}},'
        ' "compute": [{"op": "derive", "from": "A", "set": {}, "q": {"deep": [1]}}]}')
    a = doc["nodes"]["A"]
    assert a["connections"]["fk_edges"] == {"E": {"target": "B", "fk": "b"}}
    assert a["timeseries"] == {"time_key": "t", "channels": {}, "resolution": None, "units": {}}
    assert doc["compute"] == [{"op": "derive", "from": "A", "set": {}}]
    assert read(DEEP_OK) == read("{}")


def test_array_forms_of_records():
    doc = read('[{}, {"A": ["a.csv", null, "t", null, null, {"k": "int"}, ["s"]]}, []]')
    assert doc["nodes"]["A"] == node(csv="a.csv", title="t", properties={"k": "int"}, skipped=["s"])
    edges = read(fk('["B", "b"]'))["nodes"]["A"]["connections"]["fk_edges"]
    assert edges == {"E": {"target": "B", "fk": "b"}}
    spec = read(ts('[{"year": "y", "month": "m"}]'))["nodes"]["A"]["timeseries"]
    assert spec == {"time_key": {"year": "y", "month": "m"}, "channels": {}, "resolution": None, "units": {}}
    assert list(spec["time_key"]) == ["year", "month"]


def test_time_keys_and_null_timeseries():
    assert read(ts("null"))["nodes"]["A"]["timeseries"] is None
    assert read(ts('{"time_key": "when"}'))["nodes"]["A"]["timeseries"]["time_key"] == "when"


def test_ordered_maps_keep_first_position_with_later_value():
    doc = read('{"nodes": {"A": {"properties": {"b": "int", "a": "str", "b": "float"}, '
               '"filter": {"x": {">": 3}, "y": [1, 2.5, null, true]}}}}')
    a = doc["nodes"]["A"]
    assert list(a["properties"].items()) == [("b", "float"), ("a", "str")]
    assert a["filter"] == {"x": {">": 3}, "y": [1, 2.5, None, True]}


def test_sub_nodes_nest():
    doc = read('{"nodes": {"A": {"sub_nodes": {"B": {"parent": "A", "sub_nodes": {"C": {}}}}}}}')
    b = doc["nodes"]["A"]["sub_nodes"]["B"]
    assert b["parent"] == "A" and b["sub_nodes"] == {"C": NODE}


def test_bad_argument():
    with pytest.raises(TypeError):
        read(b"{}")


# ---- compute entries ----------------------------------------------------------

FILTER = {"op": "filter", "from": "T", "where": "x > 1", "into": None}
CALENDAR = {"op": "calendar", "type": "", "start": "2020-01-01", "end": "2020-01-31", "next_edge": "NEXT_DAY",
            "in_month_edge": None, "in_quarter_edge": None, "in_year_edge": None, "links": []}


def compute(entry):
    return '{"compute": [%s]}' % entry


COMPUTE_READS = [
    ('{"op": "filter", "from": "T", "where": "x > 1"}', FILTER),
    ('{"op": "filter", "from": "T", "where": "x > 1", "into": null}', FILTER),
    ('{"from": "T", "where": "x > 1", "op": "filter"}', FILTER),
    ('["filter", "T", "x > 1"]', FILTER),
    ('{"op": "calendar", "start": "2020-01-01", "end": "2020-01-31"}', CALENDAR),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {"n": "count(*)"}}',
     {"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {"n": "count(*)"}, "edges": []}),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {"n": "a", "m": "b", "n": "c"},'
     ' "edges": [["P", "g", "OF"], {"edge": "E", "to": "Q", "fk": "g", "zz": 1}]}',
     {"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {"n": "c", "m": "b"},
      "edges": [{"to": "P", "fk": "g", "edge": "OF"}, {"to": "Q", "fk": "g", "edge": "E"}]}),
    ('["derive", "T", {"y": "x * 2"}]', {"op": "derive", "from": "T", "set": {"y": "x * 2"}}),
    ('{"op": "chain", "from": "T", "group_by": ["a", "b"], "order_by": "t", "edge": "NEXT", "junk": [1, {}]}',
     {"op": "chain", "from": "T", "group_by": ["a", "b"], "order_by": "t", "edge": "NEXT"}),
    ('{"op": "calendar", "type": "Day", "start": "s", "end": "e", "next_edge": "N", "in_year_edge": "Y",'
     ' "in_month_edge": null, "links": [{"from": "T", "date_col": "d", "edge": "ON"}, ["U", "when", "AT"]]}',
     {**CALENDAR, "type": "Day", "start": "s", "end": "e", "next_edge": "N", "in_year_edge": "Y",
      "links": [{"from": "T", "date_col": "d", "edge": "ON"}, {"from": "U", "date_col": "when", "edge": "AT"}]}),
]


@pytest.mark.parametrize("entry, record", COMPUTE_READS)
def test_compute_entries_read(entry, record):
    (got,) = read(compute(entry))["compute"]
    assert got == record
    assert list(got) == list(record)


# Positions: the document starts with '{"compute": [' (13 characters), so an
# entry's first character stands at column 14. Errors in the members read
# after the tag stand where the entry ends.
COMPUTE_ERRORS = [
    ('{"op": "filter", "from": "T", "where": "w", "into": 5}',
     "invalid type: integer `5`, expected a string at line 1 column 67"),
    ('{"op": "Filter", "from": "T"}',
     "unknown variant `Filter`, expected one of `derive`, `filter`, `chain`, `calendar`, `aggregate`"
     " at line 1 column 28"),
    ('{"op": 3}', "invalid type: integer `3`, expected variant identifier at line 1 column 21"),
    ('{"op": "derive", "op": "derive"}', "duplicate field `op` at line 1 column 34"),
    ('{"from": "T"}', "missing field `op` at line 1 column 26"),
    ("[]", "missing field `op` at line 1 column 15"),
    ('"filter"', 'invalid type: string "filter", expected internally tagged enum ComputeOp at line 1 column 21'),
    ("null", "invalid type: null, expected internally tagged enum ComputeOp at line 1 column 17"),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G"}', "missing field `agg` at line 1 column 77"),
    ('{"op": "aggregate", "group_by": ["g"], "into": "G"}', "missing field `from` at line 1 column 64"),
    ('{"op": "derive", "from": "T", "from": "U", "set": {}}', "duplicate field `from` at line 1 column 66"),
    ('["derive", "T"]', "invalid length 1, expected struct variant ComputeOp::Derive with 2 elements"
     " at line 1 column 28"),
    ('["derive", "T", {}, 4]', "invalid length 3, expected 2 elements in sequence at line 1 column 35"),
    ('["calendar"]', "invalid length 1, expected struct variant ComputeOp::Calendar with 8 elements"
     " at line 1 column 25"),
    ('{"op": "chain", "from": "T", "group_by": ["a", 2], "order_by": "t", "edge": "E"}',
     "invalid type: integer `2`, expected a string at line 1 column 93"),
    ('{"op": "calendar", "start": "s", "end": "e", "next_edge": null}',
     "invalid type: null, expected a string at line 1 column 76"),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {}, "edges": [["P", "g"]]}',
     "invalid length 2, expected struct AggregateEdge with 3 elements at line 1 column 111"),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {}, "edges": [["P", "g", "E", "x"]]}',
     "invalid length 4, expected 3 elements in sequence at line 1 column 121"),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {}, "edges": ["P"]}',
     'invalid type: string "P", expected struct AggregateEdge at line 1 column 104'),
    ('{"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {}, "edges": [{"to": "P"}]}',
     "missing field `fk` at line 1 column 112"),
    ('{"op": "calendar", "start": "s", "end": "e", "links": [{"from": "T", "edge": "E"}]}',
     "missing field `date_col` at line 1 column 96"),
    ('{"op": "derive", "from": "T", "set": []}', "invalid type: sequence, expected a map at line 1 column 53"),
]


@pytest.mark.parametrize("entry, message", COMPUTE_ERRORS)
def test_compute_errors(entry, message):
    assert error_of(compute(entry)) == "Invalid blueprint JSON: " + message
