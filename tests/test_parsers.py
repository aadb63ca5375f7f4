"""Argument parsers: sort specifications, condition dictionaries, column
selections, and the small result builders next to them."""
import numpy as np
import pandas as pd
import pytest

t = pytest.importorskip("_ombrix_testing")

UNSUPPORTED = (
    "Unsupported operator: {}. Supported: ==, !=, >, >=, <, <=, in, between, is_null, "
    "is_not_null, contains, starts_with, ends_with, regex, not_contains, not_starts_with, "
    "not_ends_with, not_in, not_regex"
)


class Shrinking:
    """Empties the list it sits in when converted, like a hostile __index__."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 7


# ---- sort specifications ---------------------------------------------------

@pytest.mark.parametrize(
    "spec, ascending, expected",
    [
        ("age", None, [("age", True)]),
        (("age", False), None, [("age", False)]),
        ([["age", False], "name"], None, [("age", False), ("name", True)]),
        ([("age", False), ("name", True)], None, [("age", False), ("name", True)]),
        (["a", "b", "c"], None, [("a", True), ("b", True), ("c", True)]),
        ("age", False, [("age", False)]),
        ("age", True, [("age", True)]),
        (("age", np.bool_(False)), None, [("age", False)]),
        ([["age", np.bool_(True)]], None, [("age", True)]),
        ("", None, [("", True)]),
    ],
)
def test_sort_spec_shapes(spec, ascending, expected):
    assert t.parsers_sort_spec(spec, ascending) == expected


@pytest.mark.parametrize(
    "spec, ascending, exc, match",
    [
        ([], None, ValueError, "^Sort specification cannot be empty$"),
        ([["age"]], None, ValueError, "^List specification must have exactly 2 elements$"),
        ([["age", True, 1]], None, ValueError, "^List specification must have exactly 2 elements$"),
        ([42], None, ValueError, "^Invalid sort specification$"),
        # A tuple of the wrong shape inside a list is not a key.
        ([("age", 1)], None, ValueError, "^Invalid sort specification$"),
        ([("age", True, 1)], None, ValueError, "^Invalid sort specification$"),
        # Wrong item types of a two-item list are type errors.
        ([[1, True]], None, TypeError, "str"),
        ([["age", 1]], None, TypeError, "bool"),
        ([["age", 0]], None, TypeError, "bool"),
        # At top level anything but str, (str, bool) and list is a type error.
        (("age", 1), None, TypeError, "list"),
        (("age",), None, TypeError, "list"),
        (42, None, TypeError, "list"),
        ({"age": True}, None, TypeError, "list"),
        # With ascending given only a str is accepted.
        (["age"], False, TypeError, "str"),
        (("age", False), True, TypeError, "str"),
        ("age", 1, TypeError, "bool"),
    ],
)
def test_sort_spec_rejections(spec, ascending, exc, match):
    with pytest.raises(exc, match=match):
        t.parsers_sort_spec(spec, ascending)


def test_sort_spec_first_bad_item_ends_parse():
    with pytest.raises(ValueError, match="^Invalid sort specification$"):
        t.parsers_sort_spec(["a", 3, ["b"]])


# ---- conditions ------------------------------------------------------------

OPERATOR_CASES = [
    ({"==": 5}, "Equals(Int64(5))"),
    ({"==": ["a", "b"]}, 'In([String("a"), String("b")])'),
    ({"!=": "x"}, 'NotEquals(String("x"))'),
    ({">": 30}, "GreaterThan(Int64(30))"),
    ({">=": 1.5}, "GreaterThanEquals(Float64(1.5))"),
    ({"<": True}, "LessThan(Boolean(true))"),
    ({"<=": None}, "LessThanEquals(Null)"),
    ({"in": [1, "a", None]}, 'In([Int64(1), String("a"), Null])'),
    ({"in": []}, "In([])"),
    ({"not_in": [1, 2]}, "Not(In([Int64(1), Int64(2)]))"),
    ({"between": [1, 3]}, "Between(Int64(1), Int64(3))"),
    ({"between": ["a", 2.5]}, 'Between(String("a"), Float64(2.5))'),
    ({"is_null": None}, "IsNull"),
    ({"is_null": True}, "IsNull"),
    ({"is_not_null": "anything"}, "IsNotNull"),
    ({"contains": "ab"}, 'Contains(String("ab"))'),
    ({"contains": 5}, "Contains(Int64(5))"),
    ({"not_contains": "ab"}, 'Not(Contains(String("ab")))'),
    ({"starts_with": "a"}, 'StartsWith(String("a"))'),
    ({"not_starts_with": "a"}, 'Not(StartsWith(String("a")))'),
    ({"ends_with": "z"}, 'EndsWith(String("z"))'),
    ({"not_ends_with": "z"}, 'Not(EndsWith(String("z")))'),
    ({"regex": "^a.*"}, 'Regex("^a.*")'),
    ({"=~": 'a"b'}, 'Regex("a\\"b")'),
    ({"not_regex": "b$"}, 'Not(Regex("b$"))'),
    # Unsupported objects convert to Null rather than failing.
    ({"==": (1, 2)}, "Equals(Null)"),
    ({"contains": {"nested": 1}}, "Contains(Null)"),
]


@pytest.mark.parametrize("op, expected", OPERATOR_CASES, ids=[next(iter(c[0])) for c in OPERATOR_CASES])
def test_operator_conditions(op, expected):
    assert t.parsers_conditions({"p": op}) == [("p", expected)]


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, "Equals(Int64(5))"),
        ("x", 'Equals(String("x"))'),
        (None, "Equals(Null)"),
        # A plain list is equality with that list, never membership; one a
        # list value cannot hold keeps its text.
        (["a", "b"], 'Equals(List([String("a"), String("b")]))'),
        ([1, __import__("datetime").date(2020, 1, 1)], 'Equals(String("[1, null]"))'),
    ],
)
def test_plain_values_are_equality(value, expected):
    assert t.parsers_conditions({"p": value}) == [("p", expected)]


def test_only_first_operator_entry_counts_and_order_is_kept():
    got = t.parsers_conditions({"age": {">": 30, "<": 50}, "name": "x", "city": {"is_null": 1}})
    assert got == [("age", "GreaterThan(Int64(30))"), ("name", 'Equals(String("x"))'), ("city", "IsNull")]


class MyDict(dict):
    pass


def test_dict_subclass_is_an_operator_dict():
    assert t.parsers_conditions({"p": MyDict({">": 1})}) == [("p", "GreaterThan(Int64(1))")]


@pytest.mark.parametrize(
    "conditions, message",
    [
        ({"p": {}}, "Empty operator dictionary"),
        ({"p": {"gt": 1}}, UNSUPPORTED.format("gt")),
        ({"p": {"IN": [1]}}, UNSUPPORTED.format("IN")),
        ({"p": {"in": "abc"}}, "'in' operator requires a list value"),
        ({"p": {"not_in": 3}}, "'in' operator requires a list value"),
        ({"p": {"in": (1, 2)}}, "'in' operator requires a list value"),
        ({"p": {"between": [1, 2, 3]}}, "'between' operator requires a list of exactly 2 values [min, max]"),
        ({"p": {"between": [1]}}, "'between' operator requires a list of exactly 2 values [min, max]"),
        ({"p": {"between": (1, 2)}}, "'between' operator requires a list of [min, max] values"),
        ({"p": {"regex": 5}}, "'regex' operator requires a string pattern"),
        ({"p": {"=~": None}}, "'regex' operator requires a string pattern"),
        ({"p": {"not_regex": ["a"]}}, "'not_regex' operator requires a string pattern"),
        # The first rejection ends the parse, whatever follows.
        ({"ok": 1, "bad": {}, "worse": {"gt": 1}}, "Empty operator dictionary"),
    ],
)
def test_condition_rejections(conditions, message):
    with pytest.raises(ValueError) as info:
        t.parsers_conditions(conditions)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "conditions",
    [{1: 5}, {"p": {1: 5}}, {"p": {None: 5}}],
)
def test_non_str_keys_and_operators_are_type_errors(conditions):
    with pytest.raises(TypeError, match="str"):
        t.parsers_conditions(conditions)


def test_conditions_must_be_a_dict():
    with pytest.raises(TypeError, match="dict"):
        t.parsers_conditions([("p", 1)])


@pytest.mark.parametrize("op", ["regex", "=~", "not_regex"])
@pytest.mark.parametrize("pattern", ["(", "a)", "[a-", "a{2,1}", "(?=a)", "(?<!a)b", "(a)\\1"])
def test_bad_pattern_is_argument_error(op, pattern):
    engine_text = t.parsers_regex_error(pattern)
    assert engine_text, "pattern unexpectedly compiles"
    with pytest.raises(Exception) as info:
        t.parsers_conditions({"p": {op: pattern}})
    # The testing module carries its own copy of the exception classes, so
    # the class is recognised by name and base.
    assert type(info.value).__name__ == "ArgumentError"
    assert [c.__name__ for c in type(info.value).__mro__][1] == "ObError"
    assert str(info.value) == f"Invalid argument: Invalid regex pattern '{pattern}': {engine_text}"


@pytest.mark.parametrize(
    "pattern",
    ["a", "^a$", "\\(?=", "[(?=]", "[]]x", "\\\\1", "[\\d]", "(?:ab)+", "a|b", "", "é+",
     "\\p{L}+", "(?i)abc", "(?P<n>a)"],
)
def test_linear_time_patterns_compile(pattern):
    assert t.parsers_regex_error(pattern) is None


def test_list_shrunk_by_item_conversion_is_read_safely():
    items = [0, 1, 2]
    items[0] = Shrinking(items)
    # The first item empties the list while it converts: nothing past it is read.
    assert t.parsers_conditions({"p": {"in": items}}) == [("p", "In([Int64(7)])")]
    pair = [0, 5]
    pair[0] = Shrinking(pair)
    assert t.parsers_conditions({"p": {"between": pair}}) == [("p", "Between(Int64(7), Int64(5))")]


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ({"x": {"in": [1, "a"]}, "y": 2}, {"y": 2, "x": {"==": [1, "a"]}}, True),
        ({"x": {"not_regex": "a"}}, {"x": {"not_regex": "a"}}, True),
        ({"x": {"between": [1, 2]}}, {"x": {"between": [2, 1]}}, False),
        ({"x": {"in": [1, 2]}}, {"x": {"in": [1]}}, False),
        ({"x": 1}, {"x": 1.0}, False),
        ({"x": {"not_contains": "a"}}, {"x": {"contains": "a"}}, False),
        ({"x": {"is_null": 1}}, {"x": {"is_not_null": 1}}, False),
        ({"x": 1}, {"z": 1}, False),
        ({"x": 1}, {"x": 1, "y": 1}, False),
        # Equality of values is IEEE: NaN is not equal to itself.
        ({"x": float("nan")}, {"x": float("nan")}, False),
    ],
)
def test_condition_map_equality(a, b, equal):
    assert t.parsers_conditions_equal(a, b) is equal


# ---- columns to load -------------------------------------------------------

FRAME = ["id", "name", "age"]


@pytest.mark.parametrize(
    "required, kwargs, expected",
    [
        (["id"], dict(skip_columns=["age"]), ["id", "name"]),
        (["id"], dict(columns=["name"]), ["name", "id"]),
        (["id"], dict(columns=["name"], skip_columns=["id"]), ["name"]),
        (["id"], {}, ["id", "name", "age"]),
        # Required fields missing from the frame are still asked for.
        (["key", "id"], {}, ["id", "name", "age", "key"]),
        # Duplicates in columns are kept (the conversion reports them).
        (["id"], dict(columns=["name", "name"]), ["name", "name", "id"]),
        (["id"], dict(columns=["id", "name"]), ["id", "name"]),
        (["id"], dict(columns=["name", "age"], skip_columns=["age"]), ["name", "id"]),
        (["id"], dict(columns=[]), ["id"]),
        (["src", "tgt"], dict(only_required=True), ["src", "tgt"]),
        (["src", "tgt"], dict(only_required=True, skip_columns=["tgt"]), ["src"]),
        # Columns win over the only-required flag.
        (["src"], dict(only_required=True, columns=["name"]), ["name", "src"]),
        # One column serving two roles is converted once.
        (["k", "k"], dict(only_required=True), ["k"]),
        (["k", "k"], dict(columns=["name"]), ["name", "k"]),
        (["id", "id"], {}, ["id", "name", "age"]),
        # None means absent.
        (["id"], dict(columns=None, skip_columns=None), ["id", "name", "age"]),
        (["id"], dict(skip_columns=("name",)), ["id", "age"]),
    ],
)
def test_select_load_columns(required, kwargs, expected):
    assert t.parsers_select_load_columns(FRAME, required, **kwargs) == expected


def test_a_column_the_frame_lacks_is_refused_by_name():
    # The test-only module raises its own copy of the class.
    with pytest.raises(Exception, match="Column 'ghost' named in columns is not in the data") as e:
        t.parsers_select_load_columns(FRAME, ["id"], columns=["name", "ghost"])
    assert type(e.value).__name__ == "ArgumentError"


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(columns=["a", 1]), "argument 'columns'"),
        (dict(skip_columns=[None]), "argument 'skip_columns'"),
        (dict(columns="name"), "argument 'columns'"),
        (dict(skip_columns={"a"}), "argument 'skip_columns'"),
    ],
)
def test_select_load_columns_type_errors(kwargs, match):
    with pytest.raises(TypeError, match=match):
        t.parsers_select_load_columns(FRAME, ["id"], **kwargs)


# ---- result builders -------------------------------------------------------

def test_property_rows_round_trip():
    rows = [[1, "a", None, 2.5, True], [], ["only"]]
    assert t.parsers_property_rows(rows) == rows


def test_named_properties_drop_unknown_keys():
    got = t.parsers_named_properties([("a", 1, True), ("ghost", 2, False), ("b", "x", True)])
    assert got == [("a", "Int64(1)"), ("b", 'String("x")')]


def test_pandas_frame_passes_keywords():
    df = t.parsers_pandas_frame({"x": [1, 2], "y": ["a", "b"]}, {"columns": ["y", "x"]})
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["y", "x"]
    assert df["x"].tolist() == [1, 2]


def test_pandas_frame_call_error_is_unchanged():
    with pytest.raises(TypeError, match="no_such_keyword"):
        t.parsers_pandas_frame({"x": [1]}, {"no_such_keyword": 1})
