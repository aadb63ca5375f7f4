"""Values leaving the engine: their Python objects and the display and plain
text forms, checked through the test-only module on values built as binary
records."""

import math
import struct

import pytest

t = pytest.importorskip("_ombrix_testing")


# ---- binary record builders ---------------------------------------------------

def _s(text):
    raw = text.encode("utf-8")
    return struct.pack("<Q", len(raw)) + raw


def _tag(n):
    return struct.pack("<I", n)


def uid(n):
    return _tag(0) + struct.pack("<I", n)


def i64(n):
    return _tag(1) + struct.pack("<q", n)


def f64(x):
    return _tag(2) + struct.pack("<d", x)


def string(text):
    return _tag(3) + _s(text)


def boolean(b):
    return _tag(4) + bytes([1 if b else 0])


def date(text):
    return _tag(5) + _s(text)


def point(lat, lon):
    return _tag(6) + struct.pack("<dd", lat, lon)


NULL = _tag(7)


def node_ref(n):
    return _tag(8) + struct.pack("<I", n)


def duration(months, days, seconds):
    return _tag(9) + struct.pack("<iiq", months, days, seconds)


def _map_body(entries):
    return struct.pack("<Q", len(entries)) + b"".join(_s(k) + v for k, v in entries)


def _node_body(nid, labels, props=()):
    return (struct.pack("<IQ", nid, len(labels)) + b"".join(_s(label) for label in labels)
            + _map_body(list(props)))


def _rel_body(rid, start, end, rtype, props=()):
    return struct.pack("<III", rid, start, end) + _s(rtype) + _map_body(list(props))


def node(nid, labels, props=()):
    return _tag(10) + _node_body(nid, labels, props)


def rel(rid, start, end, rtype, props=()):
    return _tag(11) + _rel_body(rid, start, end, rtype, props)


def path(nodes, rels):
    return (_tag(12) + struct.pack("<Q", len(nodes)) + b"".join(_node_body(*n) for n in nodes)
            + struct.pack("<Q", len(rels)) + b"".join(_rel_body(*r) for r in rels))


def vlist(*items):
    return _tag(13) + struct.pack("<Q", len(items)) + b"".join(items)


def vmap(entries):
    return _tag(14) + _map_body(entries)


# ---- the three forms of each variant -----------------------------------------

NODE_DICT = {"id": 5, "labels": ["Person", "Employee"], "properties": {"age": 41, "name": "Ann"}}
REL_DICT = {"id": 2, "start": 5, "end": 7, "type": "KNOWS", "properties": {"since": 2020}}

SKIP = object()  # the Python form is checked by a dedicated test

CASES = [
    # (record, value_to_py, format_value, value_to_plain_string)
    (uid(4294967295), 4294967295, "4294967295", "4294967295"),
    (i64(-9223372036854775808), -9223372036854775808, "-9223372036854775808", "-9223372036854775808"),
    (i64(0), 0, "0", "0"),
    (f64(2.0), 2.0, "2.00", "2"),
    (f64(3.14159), 3.14159, "3.14", "3.14159"),
    (f64(-0.5), -0.5, "-0.50", "-0.5"),
    (f64(0.1), 0.1, "0.10", "0.1"),
    (f64(1e21), 1e21, "1" + "0" * 21 + ".00", "1" + "0" * 21),
    (f64(1.5e-7), 1.5e-7, "0.00", "0.00000015"),
    (f64(math.inf), math.inf, "inf", "inf"),
    (f64(-math.inf), -math.inf, "-inf", "-inf"),
    (string('say "hi"'), 'say "hi"', '"say "hi""', 'say "hi"'),
    (string(""), "", '""', ""),
    (string("a\U0001F600\u00e9"), "a\U0001F600\u00e9", '"a\U0001F600\u00e9"', "a\U0001F600\u00e9"),
    (boolean(True), True, "true", "true"),
    (boolean(False), False, "false", "false"),
    (date("2024-03-07"), "2024-03-07", '"2024-03-07"', "2024-03-07"),
    (date("0033-01-09"), "0033-01-09", '"0033-01-09"', "0033-01-09"),
    (point(59.9, 10.75), {"latitude": 59.9, "longitude": 10.75}, "point(59.9, 10.75)",
     "point(59.9, 10.75)"),
    (point(-1.0, 0.0), {"latitude": -1.0, "longitude": 0.0}, "point(-1, 0)", "point(-1, 0)"),
    (NULL, None, "NULL", ""),
    (node_ref(12), 12, "node#12", "node#12"),
    (duration(1, 2, -30), {"months": 1, "days": 2, "seconds": -30},
     "duration(months=1, days=2, seconds=-30)", "duration(M=1, D=2, S=-30)"),
    (duration(-2147483648, 2147483647, -9223372036854775808),
     {"months": -2147483648, "days": 2147483647, "seconds": -9223372036854775808},
     "duration(months=-2147483648, days=2147483647, seconds=-9223372036854775808)",
     "duration(M=-2147483648, D=2147483647, S=-9223372036854775808)"),
    (node(5, ["Person", "Employee"], [("name", string("Ann")), ("age", i64(41))]), NODE_DICT,
     "(:Person:Employee {id: 5})", "(:Person:Employee {id: 5})"),
    (node(5, []), {"id": 5, "labels": [], "properties": {}}, "(: {id: 5})", "(: {id: 5})"),
    (rel(2, 5, 7, "KNOWS", [("since", i64(2020))]), REL_DICT,
     "[:KNOWS {id: 2, start: 5, end: 7}]", "[:KNOWS {id: 2, start: 5, end: 7}]"),
    (vlist(), [], "[]", "[]"),
    (vmap([]), {}, "{}", "{}"),
    (vlist(string("x"), NULL, f64(1.0), vlist(i64(1))), ["x", None, 1.0, [1]],
     '["x", NULL, 1.00, [1]]', '["x", NULL, 1.00, [1]]'),
    (vmap([("b", i64(1)), ("a", string("x"))]), {"a": "x", "b": 1}, '{a: "x", b: 1}',
     '{a: "x", b: 1}'),
    (vmap([("k", vmap([("d", date("2024-03-07")), ("n", f64(math.nan))]))]),
     SKIP, '{k: {d: "2024-03-07", n: NULL}}', '{k: {d: "2024-03-07", n: NULL}}'),
]


@pytest.mark.parametrize("record, py, display, plain", CASES)
def test_forms_of_each_variant(record, py, display, plain):
    got_py, got_display, got_plain = t.py_out_convert(record)
    if py is not SKIP:
        assert got_py == py
        assert type(got_py) is type(py)
    assert got_display == display
    assert got_plain == plain


def test_dict_keys_follow_the_fixed_and_key_orders():
    got, _, _ = t.py_out_convert(node(5, ["Person", "Employee"],
                                      [("name", string("Ann")), ("age", i64(41))]))
    assert list(got) == ["id", "labels", "properties"]
    assert list(got["properties"]) == ["age", "name"]
    got, _, _ = t.py_out_convert(rel(2, 5, 7, "KNOWS"))
    assert list(got) == ["id", "start", "end", "type", "properties"]
    got, _, _ = t.py_out_convert(duration(1, 2, 3))
    assert list(got) == ["months", "days", "seconds"]
    got, _, _ = t.py_out_convert(point(1.0, 2.0))
    assert list(got) == ["latitude", "longitude"]
    got, _, _ = t.py_out_convert(vmap([("b", i64(1)), ("a", i64(2)), ("B", i64(3))]))
    assert list(got) == ["B", "a", "b"]


def test_nan_and_negative_zero():
    got, display, plain = t.py_out_convert(f64(math.nan))
    assert isinstance(got, float) and math.isnan(got)
    assert (display, plain) == ("NULL", "NaN")
    got, display, plain = t.py_out_convert(f64(-0.0))
    assert got == 0.0 and math.copysign(1.0, got) == -1.0
    assert (display, plain) == ("-0.00", "-0")


def test_booleans_and_null_are_the_singletons():
    assert t.py_out_convert(boolean(True))[0] is True
    assert t.py_out_convert(boolean(False))[0] is False
    assert t.py_out_convert(NULL)[0] is None


def test_path_members_have_the_shape_of_nodes_and_relationships():
    nodes = [(1, ["A"], [("x", i64(1))]), (2, ["B"], []), (3, [], [])]
    rels = [(10, 1, 2, "R", [("w", f64(0.5))]), (11, 3, 2, "S", [])]
    got, display, plain = t.py_out_convert(path(nodes, rels))
    assert display == plain == "path(nodes=3, rels=2)"
    assert list(got) == ["nodes", "relationships"]
    assert got["nodes"] == [t.py_out_convert(node(*n))[0] for n in nodes]
    assert got["relationships"] == [t.py_out_convert(rel(*r))[0] for r in rels]


def test_date_converts_to_text_not_a_date_object():
    got, _, _ = t.py_out_convert(date("2024-03-07"))
    assert type(got) is str and got == "2024-03-07"


def test_property_map_to_pydict_holds_every_entry():
    record = vmap([("a", i64(1)), ("b", vlist(string("x"))), ("c", NULL)])
    assert t.py_out_property_map(record) == {"a": 1, "b": ["x"], "c": None}
    assert t.py_out_property_map(vmap([])) == {}


def test_node_dict_puts_type_title_id_before_the_properties():
    record = vlist(string("Person"), i64(3), string("Alice"), vmap([("age", i64(41))]))
    got = t.py_out_node(record)
    assert got == {"type": "Person", "title": "Alice", "id": 3, "age": 41}
    assert list(got) == ["type", "title", "id", "age"]
    got = t.py_out_node(vlist(string("<unknown>"), string("x1"), NULL, vmap([])))
    assert list(got.items()) == [("type", "<unknown>"), ("title", None), ("id", "x1")]
