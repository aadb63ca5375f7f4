"""ResultView and ResultIter: row access, slicing, head/tail, the text table,
lazy rows over a graph snapshot and node views, built through the test-only
module."""

import pandas as pd
import pytest

import ombrix

t = pytest.importorskip("_ombrix_testing")


def view(columns, rows, **extras):
    return t.result_view(columns, rows, **extras)


def numbered(n, columns=("i",)):
    return view(list(columns), [[i] * len(columns) for i in range(n)])


def cell_texts(text):
    # The first cell of each row line between the header rule and the bottom border.
    return [line.split("│")[1].split("┆")[0].strip() for line in text.splitlines()[4:-1]]


@pytest.fixture
def people():
    # The hooks of the test module accept only its own KnowledgeGraph class.
    g = t.maintain_new_graph()
    g.add_nodes(pd.DataFrame({"pid": [1, 2, 3], "name": ["Ann", "Bob", "Cid"], "age": [31, 42, 27]}),
                "Person", "pid", "name")
    g.add_connections(pd.DataFrame({"s": [1], "t": [2], "since": [2020]}),
                      "KNOWS", "Person", "s", "Person", "t", columns=["since"])
    return g


# ---- classes --------------------------------------------------------------------

@pytest.mark.parametrize("mod", [ombrix, t], ids=["ombrix", "testing"])
def test_classes_registered_and_closed(mod):
    names = list(mod.__all__)
    assert names.index("ResultView") + 1 == names.index("ResultIter")
    for cls in (mod.ResultView, mod.ResultIter):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError):
            cls()
    assert mod.ResultIter.__doc__ == "Iterator for ResultView. Converts one row per __next__ call."
    assert mod.ResultView.__doc__ is None
    assert mod.ResultView.head.__text_signature__ == "($self, n=5)"
    assert mod.ResultView.to_gdf.__text_signature__ == '($self, geometry_column="geometry", crs=None)'


# ---- rows, indexing, slicing --------------------------------------------------------

def test_rows_as_dicts():
    r = view(["a", "b", "c"], [[1, "x", None], [2.5, True]])
    assert len(r) == 2 and bool(r)
    assert r.columns == ["a", "b", "c"] and r["columns"] == ["a", "b", "c"]
    assert r[0] == {"a": 1, "b": "x", "c": None}
    # A short row gives None for the missing cells; values beyond the columns are dropped.
    assert r[1] == {"a": 2.5, "b": True, "c": None}
    assert r["rows"] == r.to_list() == [r[0], r[1]]
    assert view(["a"], [[1, 2, 3]])[0] == {"a": 1}
    assert view(["n", "n"], [[1, 2]])[0] == {"n": 2}


@pytest.mark.parametrize("index,expected", [(0, 0), (4, 4), (-1, 4), (-5, 0), (True, 1)])
def test_integer_index(index, expected):
    assert numbered(5)[index] == {"i": expected}


@pytest.mark.parametrize("n,index", [(5, 5), (5, -6), (0, 0), (0, -1), (3, 2**70), (3, -2**70)])
def test_index_out_of_range(n, index):
    with pytest.raises(IndexError) as e:
        numbered(n)[index]
    assert str(e.value) == f"index {index} out of range for ResultView with {n} rows"


def test_bad_keys():
    r = numbered(2)
    with pytest.raises(KeyError) as e:
        r["cols"]
    assert e.value.args == ("cols",)
    for key in (1.5, None, (0, 1), b"rows"):
        with pytest.raises(TypeError) as e:
            r[key]
        assert str(e.value) == "indices must be integers, slices, or string keys ('columns', 'rows')"


@pytest.mark.parametrize("sl", [slice(None, None, -1), slice(1, 4), slice(-3, None), slice(None, None, 2),
                                slice(5, 1, -2), slice(10, 20), slice(3, 1), slice(-100, 100, 3)])
def test_slices_follow_python(sl):
    r = numbered(6, columns=("i", "j"))
    part = r[sl]
    assert part.columns == ["i", "j"]
    assert [row["i"] for row in part] == list(range(6))[sl]


def test_slice_step_zero():
    with pytest.raises(ValueError):
        numbered(3)[::0]


def test_derived_views_drop_extras():
    r = view(["i"], [[0], [1], [2]], stats=(1, 2, 3, 4, 5, 6), profile=[("MATCH", 0, 3, 7)],
             diagnostics=(12, False, None))
    for derived in (r[::-1], r.head(2), r.tail(2), r[0:1]):
        assert derived.stats is None and derived.profile is None and derived.diagnostics is None
    assert [row["i"] for row in r[::-1]] == [2, 1, 0]


# ---- head / tail -------------------------------------------------------------------

@pytest.mark.parametrize("method,n,expected", [
    ("head", None, [0, 1, 2, 3, 4]), ("head", 2, [0, 1]), ("head", 0, []), ("head", 99, list(range(7))),
    ("tail", None, [2, 3, 4, 5, 6]), ("tail", 2, [5, 6]), ("tail", 0, []), ("tail", 99, list(range(7))),
])
def test_head_tail(method, n, expected):
    r = numbered(7)
    out = getattr(r, method)() if n is None else getattr(r, method)(n=n)
    assert out.columns == ["i"] and [row["i"] for row in out] == expected


@pytest.mark.parametrize("method", ["head", "tail"])
@pytest.mark.parametrize("arg,exc", [(-1, OverflowError), (1.5, TypeError), ("2", TypeError)])
def test_head_tail_bad_n(method, arg, exc):
    with pytest.raises(exc) as e:
        getattr(numbered(3), method)(arg)
    if exc is TypeError:
        assert str(e.value).startswith("argument 'n': ")


# ---- getters -----------------------------------------------------------------------------

def test_stats_profile_diagnostics():
    r = view(["a"], [], stats=(1, 2, 3, 4, 5, 2**64 - 1), profile=[("MATCH", 0, 3, 7), ("RETURN", 3, 3, 1)],
             diagnostics=(12, True, 500))
    assert list(r.stats.items()) == [
        ("nodes_created", 1), ("relationships_created", 2), ("properties_set", 3), ("nodes_deleted", 4),
        ("relationships_deleted", 5), ("properties_removed", 2**64 - 1)]
    assert r.profile == [{"clause": "MATCH", "rows_in": 0, "rows_out": 3, "elapsed_us": 7},
                         {"clause": "RETURN", "rows_in": 3, "rows_out": 3, "elapsed_us": 1}]
    assert [list(p) for p in r.profile] == [["clause", "rows_in", "rows_out", "elapsed_us"]] * 2
    assert list(r.diagnostics.items()) == [("elapsed_ms", 12), ("timed_out", True), ("timeout_ms", 500)]
    no_deadline = view(["a"], [], diagnostics=(3, False, None))
    assert no_deadline.diagnostics == {"elapsed_ms": 3, "timed_out": False, "timeout_ms": None}
    plain = view(["a"], [])
    assert plain.stats is None and plain.profile is None and plain.diagnostics is None


# ---- iteration -------------------------------------------------------------------------

def test_iterators_are_independent_and_stay_exhausted():
    r = numbered(3)
    a, b = iter(r), iter(r)
    assert type(a).__name__ == "ResultIter" and iter(a) is a
    assert next(a) == {"i": 0}
    assert list(b) == [{"i": 0}, {"i": 1}, {"i": 2}]
    assert list(a) == [{"i": 1}, {"i": 2}]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(a)


def test_iterator_keeps_view_alive():
    it = iter(numbered(2))
    assert list(it) == [{"i": 0}, {"i": 1}]


# ---- the text table -----------------------------------------------------------------------

def test_table_layout():
    r = view(["name", "n"], [["Ann", 1], ["Bobby", 22]])
    expected = (
        "shape: (2, 2)\n"
        "┌─────────┬────┐\n"
        "│ name    ┆ n  │\n"
        "╞═════════╪════╡\n"
        '│ "Ann"   ┆ 1  │\n'
        '│ "Bobby" ┆ 22 │\n'
        "└─────────┴────┘\n")
    assert repr(r) == str(r) == expected


def test_table_short_row_shows_empty_cells():
    assert repr(view(["a", "bb"], [[1]])).splitlines()[4] == "│ 1 ┆    │"


@pytest.mark.parametrize("columns", [[], ["a", "b"]])
def test_empty_table(columns):
    r = view(columns, [])
    assert repr(r) == f"shape: (0, {len(columns)})\n(empty)"
    assert not r and len(r) == 0


def test_empty_view_index_error():
    with pytest.raises(IndexError, match=r"^index 0 out of range for ResultView with 0 rows$"):
        view(["a", "b"], [])[0]


@pytest.mark.parametrize("n,shown", [
    (20, list(range(20))),
    (21, list(range(10)) + ["…"] + list(range(16, 21))),
    (100, list(range(10)) + ["…"] + list(range(95, 100))),
])
def test_table_row_elision(n, shown):
    text = repr(numbered(n))
    assert text.startswith(f"shape: ({n}, 1)\n")
    assert cell_texts(text) == [str(s) for s in shown]


def test_ellipsis_row_makes_every_column_at_least_one_wide():
    lines = repr(view([""], [[None]] * 21)).splitlines()
    # format_value gives "NULL" for Null cells.
    assert lines[1] == "┌──────┐" and "│ …    │" in lines
    lines = repr(view([""], [[]] * 21)).splitlines()
    assert lines[1] == "┌───┐" and lines[4] == "│   │" and "│ … │" in lines


@pytest.mark.parametrize("length,shortened", [(29, True), (28, False)])
def test_long_text_cells(length, shortened):
    # The cell text is quoted, so it is two bytes longer than the string.
    quoted = '"' + "".join(chr(ord("a") + i % 26) for i in range(length)) + '"'
    cell = cell_texts(repr(view(["s"], [[quoted[1:-1]]])))[0]
    assert cell == (quoted[:12] + " ... " + quoted[-12:] if shortened else quoted)


def test_long_text_cut_inside_multibyte_characters():
    # Byte 12 of the quoted text falls inside "é", and the tail's first byte inside "ü".
    text = "x" * 10 + "é" * 10 + "ü" + "y" * 10
    quoted = '"' + text + '"'
    cell = cell_texts(repr(view(["s"], [[text]])))[0]
    assert cell == '"' + "x" * 10 + " ... " + "y" * 10 + '"'


def test_column_names_never_shortened_and_widths_count_bytes():
    name = "c" * 40
    lines = repr(view([name, "é"], [[1, "é"]])).splitlines()
    assert name in lines[2]
    # "é" is 2 bytes as a name and 4 as the quoted cell: width 4, padded by characters.
    assert lines[2].endswith("┆ é    │")
    assert lines[4].endswith('┆ "é"  │')


# ---- lazy views ------------------------------------------------------------------------

ITEMS = [("n", "name"), ("n", "age"), ("n", None), ("r", "since"), ("v", "whatever"), ("v", None),
         ("missing", "x"), ("missing", None), (None, None), ("r", None)]
COLUMNS = ["n.name", "n.age", "n", "r.since", "v.x", "v", "m.x", "m", "lit", "r"]


def test_lazy_rows_evaluate_bindings(people):
    bindings = [
        {"n": ("node", 0), "r": ("edge", 0), "v": ("value", "plain")},
        {"n": ("node", 2)},
        {"n": ("node", 999), "v": ("value", 7)},  # a node that does not exist
    ]
    r = t.lazy_view(people, COLUMNS, bindings, ITEMS)
    assert len(r) == 3 and r.columns == COLUMNS
    assert list(r[0].values()) == ["Ann", 31, 1, 2020, "plain", "plain", None, None, None, None]
    assert list(r[1].values()) == ["Cid", 27, 3, None, None, None, None, None, None, None]
    assert list(r[2].values()) == [None, None, None, None, 7, 7, None, None, None, None]
    assert r.to_list() == [r[0], r[1], r[2]] == list(r)


@pytest.mark.parametrize("alias,expected", [("id", 2), ("title", "Bob"), ("type", "Person")])
def test_lazy_node_aliases(people, alias, expected):
    r = t.lazy_view(people, ["x"], [{"n": ("node", 1)}], [("n", alias)])
    assert r[0]["x"] == expected


def test_lazy_row_computed_once_and_kept(people):
    r = t.lazy_view(people, ["age"], [{"n": ("node", 0)}, {"n": ("node", 1)}], [("n", "age")])
    assert r[0] == {"age": 31}
    t.set_property_in_place(people, 0, "age", 99)
    t.set_property_in_place(people, 1, "age", 77)
    # Row 0 comes from the cache; row 1 is computed now, over the changed node.
    assert r[0] == {"age": 31}
    assert [row["age"] for row in r] == [31, 77]
    assert [row["age"] for row in iter(r)] == [31, 77]
    fresh = t.lazy_view(people, ["age"], [{"n": ("node", 0)}], [("n", "age")])
    assert fresh[0] == {"age": 99}


def test_lazy_view_derived_views_and_table(people):
    bindings = [{"n": ("node", i)} for i in (0, 1, 2)]
    r = t.lazy_view(people, ["name"], bindings, [("n", "name")])
    assert [row["name"] for row in r[::-1]] == ["Cid", "Bob", "Ann"]
    assert [row["name"] for row in r.tail(1)] == ["Cid"]
    assert r.head(0).columns == ["name"] and len(r.head(0)) == 0
    assert cell_texts(repr(r)) == ['"Ann"', '"Bob"', '"Cid"']


def test_lazy_view_reads_its_snapshot(people):
    r = t.lazy_view(people, ["name"], [{"n": ("node", 0)}], [("n", "name")])
    people.add_nodes(pd.DataFrame({"pid": [1], "name": ["Anna"]}), "Person", "pid", "name")
    assert r[0] == {"name": "Ann"}


# ---- node views ---------------------------------------------------------------------------

def test_node_view_collects_keys(people):
    people.add_nodes(pd.DataFrame({"cid": [10], "name": ["Acme"], "city": ["Oslo"]}), "Company", "cid", "name")
    r = t.node_view(people, [3, 0, 999, 1])
    assert r.columns == ["type", "title", "id", "age", "city"]
    assert r.to_list() == [
        {"type": "Company", "title": "Acme", "id": 10, "age": None, "city": "Oslo"},
        {"type": "Person", "title": "Ann", "id": 1, "age": 31, "city": None},
        {"type": "Person", "title": "Bob", "id": 2, "age": 42, "city": None},
    ]
    empty = t.node_view(people, [])
    assert empty.columns == ["type", "title", "id"] and len(empty) == 0


@pytest.mark.parametrize("count,columns", [(50, ["a", "b"]), (51, ["a", "b", "c"])])
def test_node_view_large_single_type_lists_the_type_layout(count, columns):
    # Only the last of 60 nodes has "c": a selection of more than 50 nodes of
    # one type lists the type's keys, a smaller one the keys its nodes have.
    g = t.maintain_new_graph()
    g.add_nodes(pd.DataFrame({"k": list(range(60)), "name": [f"n{i}" for i in range(60)],
                              "b": [1] * 60, "a": ["x"] * 60}), "Thing", "k", "name")
    g.add_nodes(pd.DataFrame({"k": [59], "name": ["n59"], "c": [True]}), "Thing", "k", "name")
    r = t.node_view(g, list(range(count)))
    assert r.columns == ["type", "title", "id"] + columns
    expected = {"type": "Thing", "title": f"n{count - 1}", "id": count - 1, "a": "x", "b": 1}
    if "c" in columns:
        expected["c"] = None
    assert r[count - 1] == expected


# ---- DataFrames -----------------------------------------------------------------------------

def test_to_df():
    df = view(["a", "b"], [[1, "x"], [2]]).to_df()
    assert list(df.columns) == ["a", "b"]
    assert df["a"].tolist() == [1, 2] and df["b"][0] == "x" and pd.isna(df["b"][1])
    empty = view(["a", "b"], []).to_df()
    assert list(empty.columns) == ["a", "b"] and len(empty) == 0


@pytest.mark.parametrize("kwargs,arg", [({"geometry_column": 3}, "geometry_column"), ({"crs": 4326}, "crs")])
def test_to_gdf_bad_arguments(kwargs, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        view(["a"], [[1]]).to_gdf(**kwargs)


def test_to_gdf():
    r = view(["name", "geometry"], [["a", "POINT (1 2)"]])
    try:
        import geopandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError) as e:
            r.to_gdf()
        assert str(e.value) == "geopandas is required for to_gdf(). Install it with: pip install geopandas"
        return
    gdf = r.to_gdf(crs="EPSG:4326")
    assert gdf.geometry.iloc[0].x == 1.0 and gdf.crs.to_epsg() == 4326
