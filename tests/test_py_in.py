"""Python objects converted to Values: single objects and list text forms."""
import datetime
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

t = pytest.importorskip("_ombrix_testing")

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


class IndexOnly:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    # A fixed name in the test ids: every worker process collects the same.
    def __repr__(self):
        return f"IndexOnly({self.v})"


class FloatOnly:
    def __float__(self):
        return 2.5

    def __repr__(self):
        return "FloatOnly()"


class Raises:
    def __index__(self):
        raise KeyError("index")

    def __float__(self):
        raise ValueError("float")

    def __repr__(self):
        return "Raises()"


class MyStr(str):
    pass


class MyList(list):
    pass


@pytest.mark.parametrize(
    "obj, expected",
    [
        (None, "Null"),
        (True, "Boolean(true)"),
        (False, "Boolean(false)"),
        (1, "Int64(1)"),
        (-1, "Int64(-1)"),
        (I64_MAX, f"Int64({I64_MAX})"),
        (I64_MIN, f"Int64({I64_MIN})"),
        (IndexOnly(-1), "Int64(-1)"),  # -1 without an error set is a value
        (2**70, "Float64(1.1805916207174113e21)"),
        (-(2**63) - 1, "Float64(-9.223372036854776e18)"),
        (10**400, "Null"),  # beyond the double range
        (float("nan"), "Float64(NaN)"),
        (float("inf"), "Float64(inf)"),
        (-0.0, "Float64(-0.0)"),
        (2.5, "Float64(2.5)"),
        (FloatOnly(), "Float64(2.5)"),
        (Raises(), "Null"),  # both probes raise; the errors are cleared
        ("a\U0001F600", 'String("a\U0001F600")'),
        (MyStr("x"), 'String("x")'),
        ("bad\udc80", "Null"),  # not encodable as UTF-8
        ([], 'String("[]")'),
        ([1, "a", None, True, [2]], r'String("[1, \"a\", null, 1, null]")'),
        (MyList([2.5]), 'String("[2.5]")'),
        ((1,), "Null"),
        ({"a": 1}, "Null"),
        ({1}, "Null"),
        (datetime.date(2024, 1, 1), "Null"),
        (datetime.datetime(2024, 1, 1, 10), "Null"),
        # NumPy scalars: integers have __index__, floats are floats, and a
        # NumPy bool is not a Python bool, so it goes through __float__.
        (np.int8(-3), "Int64(-3)"),
        (np.uint64(2**64 - 1), "Float64(1.8446744073709552e19)"),
        (np.int64(I64_MAX), f"Int64({I64_MAX})"),
        (np.float32(1.5), "Float64(1.5)"),
        (np.float64("nan"), "Float64(NaN)"),
        (np.bool_(True), "Float64(1.0)"),
    ],
    ids=repr,
)
def test_object_to_value(obj, expected):
    assert t.py_in_value_debug(obj) == expected


@pytest.mark.parametrize(
    "items, expected",
    [
        ([1, 2.5, 1e-7, 1e20, -0.0], ["1", "2.5", "0.0000001", "100000000000000000000", "-0"]),
        ([float("nan"), float("inf"), float("-inf")], ["NaN", "inf", "-inf"]),
        ([True, False, np.int64(7)], ["1", "0", "7"]),
        (["a", "", "\U0001F600"], ['"a"', '""', '"\U0001F600"']),
        # quotes and backslashes are escaped so the text reads back as one item
        (['say "hi"', "C:\\dir\\", '\\"'], [r'"say \"hi\""', r'"C:\\dir\\"', r'"\\\""']),
        ([None, [1], {"a": 1}, (1,), Raises()], ["null"] * 5),
        ([IndexOnly(5)], ["5"]),  # __index__ serves the float probe too
    ],
    ids=repr,
)
def test_list_item_texts(items, expected):
    assert t.py_in_list_items(items) == expected


def test_list_shrinking_while_read():
    lst = []

    class Shrinker:
        def __float__(self):
            del lst[1:]
            return 1.0

    lst.extend([Shrinker(), "gone", "gone too"])
    assert t.py_in_list_items(lst) == ["1"]
    assert t.py_in_value_debug(lst) == 'String("[1]")'


def test_list_items_wrong_type():
    with pytest.raises(TypeError, match=r"^argument 'items': 'tuple' object is not an instance of 'list'$"):
        t.py_in_list_items((1,))


def read_item_texts(text):
    """Reads a list text back the way the query side does: quoted items with
    backslash escapes, everything else up to the next comma."""
    assert text[0] == "[" and text[-1] == "]"
    items, i, body = [], 0, text[1:-1]
    while i < len(body):
        if body[i] == '"':
            i += 1
            out = []
            while body[i] != '"':
                if body[i] == "\\":
                    i += 1
                out.append(body[i])
                i += 1
            items.append(("str", "".join(out)))
            i += 1
        else:
            j = body.find(",", i)
            j = len(body) if j < 0 else j
            items.append(("num", body[i:j]))
            i = j
        if body.startswith(", ", i):
            i += 2
    return items


@given(st.lists(st.text(), max_size=6))
def test_string_items_read_back_intact(strings):
    debug = t.py_in_value_debug(strings)
    texts = t.py_in_list_items(strings)
    assert read_item_texts("[" + ", ".join(texts) + "]") == [("str", s) for s in strings]
    assert debug.startswith('String("[')


@given(st.integers())
def test_integers(n):
    got = t.py_in_value_debug(n)
    if I64_MIN <= n <= I64_MAX:
        assert got == f"Int64({n})"
    else:
        try:
            f = float(n)
        except OverflowError:
            assert got == "Null"
        else:
            assert got.startswith("Float64(")
            assert float(t.py_in_list_items([n])[0]) == f


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_float_item_text_round_trips(x):
    (text,) = t.py_in_list_items([x])
    assert "e" not in text.replace("inf", "")
    if math.isnan(x):
        assert text == "NaN"
    else:
        back = float(text)
        assert back == x and math.copysign(1, back) == math.copysign(1, x)


# --- pandas frames -------------------------------------------------------

pd = pytest.importorskip("pandas")


def frame(df, ids=(), loads=None, **kw):
    loads = list(df.columns) if loads is None else loads
    return t.py_in_frame(df, list(ids), list(loads), **kw)


def column(df, name, ids=(), **kw):
    ((got_name, kind, cells),) = frame(df[[name]], ids, [name], **kw)
    assert got_name == name
    return kind, cells


def test_frame_columns_order_skip_and_index():
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}, index=[7, 3])
    got = frame(df, loads=["b", "missing", "a"])
    assert got == [
        ("b", "String", ['String("x")', 'String("y")']),
        ("a", "Int64", ["Int64(1)", "Int64(2)"]),
    ]
    assert frame(df.reset_index(drop=True), loads=["b", "a"]) == got
    assert frame(df, loads=[]) == []


def obj(values):
    return pd.Series(values, dtype=object)


@pytest.mark.parametrize(
    "series, ids, kw, kind, cells",
    [
        # id columns: numbers become 32-bit ids while every one fits, else
        # 64-bit integers (so -5 and 2**32 load too); text stays text
        (pd.Series([1, 2, 3]), ["c"], {}, "UniqueId", ["UniqueId(1)", "UniqueId(2)", "UniqueId(3)"]),
        (pd.Series([1, 2, -5, 2**32]), ["c"], {}, "Int64", ["Int64(1)", "Int64(2)", "Int64(-5)", "Int64(4294967296)"]),
        (pd.Series([1.0, float("nan"), 2.5]), ["c"], {}, "UniqueId", ["UniqueId(1)", None, None]),
        (obj(["7", "+8", "9e0", "x"]), ["c"], {"column_types": {"c": "id"}},
         "UniqueId", ["UniqueId(7)", "UniqueId(8)", "UniqueId(9)", None]),
        (pd.Series(["a", "b"], dtype=object), ["c"], {}, "String", ['String("a")', 'String("b")']),
        # integers and nullable integers
        (pd.Series([1, None], dtype="Int64"), [], {}, "Int64", ["Int64(1)", None]),
        (pd.Series([1.0, 2.5, 2.0**63, float("nan")]), [], {"column_types": {"c": "INT"}},
         "Int64", ["Int64(1)", None, "Int64(9223372036854775807)", None]),
        (obj(["-3", "+4", "1e2", "2.5", None]), [], {"column_types": {"c": "integer"}},
         "Int64", ["Int64(-3)", "Int64(4)", "Int64(100)", None, None]),
        # floats: NaN is null, texts parse
        (pd.Series([1, 2], dtype="int32"), [], {"column_types": {"c": "float"}},
         "Float64", ["Float64(1.0)", "Float64(2.0)"]),
        (obj(["2.5", "nan", "x", 3]), [], {"column_types": {"c": "double"}},
         "Float64", ["Float64(2.5)", None, None, "Float64(3.0)"]),
        # object columns: ints become text, True/False become booleans
        (obj([1, 2]), [], {}, "String", ['String("1")', 'String("2")']),
        (obj([True, False, None]), [], {}, "Boolean", ["Boolean(true)", "Boolean(false)", None]),
        (obj(["Yes", "N", "0", "maybe", " yes"]), [], {"column_types": {"c": "bool"}},
         "Boolean", ["Boolean(true)", "Boolean(false)", "Boolean(false)", None, None]),
        (pd.Series([True, False]), [], {}, "Boolean", ["Boolean(true)", "Boolean(false)"]),
        # dates: four text formats, Python and pandas dates drop the time
        (obj(["2024-03-05", "2024/03/05", "05-03-2024", "03/05/2024", "2024-03-05 10:00", "2024-02-30"]),
         [], {"column_types": {"c": "TIMESTAMP"}},
         "DateTime", ["DateTime(2024-03-05)"] * 4 + [None, None]),
        (obj([datetime.datetime(2024, 1, 2, 23, 59), datetime.date(1999, 12, 31), 5]), [],
         {"column_types": {"c": "date"}}, "DateTime", ["DateTime(2024-01-02)", "DateTime(1999-12-31)", None]),
        (pd.to_datetime(pd.Series(["2024-01-02 10:00", None])), [], {}, "DateTime", ["DateTime(2024-01-02)", None]),
        (pd.to_datetime(pd.Series(["2024-01-02 23:30"])).dt.tz_localize("UTC"), [], {}, "DateTime",
         ["DateTime(2024-01-02)"]),
    ],
)
def test_column_cells(series, ids, kw, kind, cells):
    assert column(pd.DataFrame({"c": series}), "c", ids, **kw) == (kind, cells)


@pytest.mark.parametrize(
    "values, kind, cells",
    [
        ([1.0, float("nan"), 3.0], "Int64", ["Int64(1)", None, "Int64(3)"]),
        ([1.5, float("nan")], "Float64", ["Float64(1.5)", None]),
        ([float("nan"), float("nan")], "Float64", [None, None]),
        ([1.0, float("inf")], "Float64", ["Float64(1.0)", "Float64(inf)"]),
    ],
)
def test_nullable_int_downcast(values, kind, cells):
    df = pd.DataFrame({"c": values})
    assert column(df, "c", nullable_int_downcast=True) == (kind, cells)
    assert column(df, "c")[0] == "Float64"


@pytest.mark.parametrize(
    "df, loads, kw, exc, message",
    [
        (pd.DataFrame({"u": np.array([1], dtype="uint64")}), ["u"], {}, ValueError,
         "Unsupported column type 'uint64' for column 'u'. Supported types: int, float, bool, datetime, string/object."),
        (pd.DataFrame({"when": [1]}), ["when"], {"column_types": {"when": "time"}}, ValueError,
         "Unsupported column type 'time' specified for column 'when'"),
        (pd.DataFrame({"a": [1]}), ["a", "a"], {}, ValueError, "Column a already exists"),
        (pd.DataFrame({1: [1]}), ["a"], {}, TypeError, "argument 'columns': 'int' object is not an instance of 'str'"),
        (pd.DataFrame({"a": [1]}), ["a"], {"column_types": {"a": 3}}, TypeError,
         "argument 'column_types': 'int' object is not an instance of 'str'"),
    ],
)
def test_frame_errors(df, loads, kw, exc, message):
    with pytest.raises(exc) as info:
        frame(df, loads=loads, **kw)
    assert str(info.value) == message


def test_column_access_failure():
    class Broken(pd.DataFrame):
        def __getitem__(self, key):
            raise KeyError("nope")

        @property
        def _constructor(self):
            return Broken

    with pytest.raises(ValueError) as info:
        frame(Broken({"a": [1]}), loads=["a"])
    assert str(info.value) == (
        "Failed to access column 'a': KeyError: 'nope'. If using a reserved name like 'shape', "
        "'index', or 'columns', please rename your column."
    )


@given(
    st.lists(st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True)), min_size=1, max_size=8),
    st.sampled_from(["float", "int", "id"]),
)
def test_buffer_and_object_columns_agree(values, kind):
    # A float64 column is read through its buffer, the same cells as objects
    # one by one; both must give the same table.
    floats = pd.DataFrame({"c": pd.Series(values, dtype="float64")})
    objects = pd.DataFrame({"c": pd.Series([None if v is None else v for v in values], dtype=object)})
    kw = {"column_types": {"c": kind}}
    assert column(floats, "c", **kw) == column(objects, "c", **kw)


@given(st.lists(st.integers(I64_MIN, I64_MAX), min_size=1, max_size=8), st.sampled_from(["int", "id", "float"]))
def test_int_buffer_and_object_columns_agree(values, kind):
    ints = pd.DataFrame({"c": pd.Series(values, dtype="int64")})
    objects = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    kw = {"column_types": {"c": kind}}
    assert column(ints, "c", **kw) == column(objects, "c", **kw)
