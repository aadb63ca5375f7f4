"""The fluent selection API against oracles: a fixture graph also held as
plain Python rows, a pandas frame and a networkx MultiDiGraph."""

import datetime as dt
import re

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import ombrix

N_A, N_B = 40, 12


def _fixture_rows():
    rng = np.random.default_rng(11)
    a_rows = []
    for i in range(N_A):
        x = [int(rng.integers(-5, 20)), float(rng.integers(-50, 200)) / 10, None][i % 3]
        a_rows.append({
            "id": i,
            "name": "".join(rng.choice(list("abcxyz"), size=int(rng.integers(1, 6)))),
            "x": x,
            "grp": int(rng.integers(0, 3)),
        })
    b_rows = [{"id": 100 + i, "name": f"b{i}", "x": i} for i in range(N_B)]
    edges = set()
    while len(edges) < 70:
        s = int(rng.integers(0, N_A))
        if rng.random() < 0.6:
            edges.add(("R", "A", s, "B", 100 + int(rng.integers(0, N_B - 3))))
        else:
            edges.add(("R", "A", s, "A", int(rng.integers(0, N_A - 5))))
    edges |= {("S", "A", 1, "B", 101), ("S", "B", 102, "A", 3)}
    return a_rows, b_rows, sorted(edges)


@pytest.fixture(scope="module")
def world():
    a_rows, b_rows, edges = _fixture_rows()
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame(a_rows).drop(columns="x"), "A", "id", "name")
    # x holds Int64 and Float64 values side by side, or is missing (a mixed
    # object column would be loaded as text).
    for r in a_rows:
        if r["x"] is not None:
            g.cypher("MATCH (n:A) WHERE n.id = $id SET n.x = $x", params={"id": r["id"], "x": r["x"]})
    g.add_nodes(pd.DataFrame(b_rows), "B", "id", "name")
    for conn in ("R", "S"):
        for (st, tt) in {(e[1], e[3]) for e in edges if e[0] == conn}:
            part = [e for e in edges if e[0] == conn and e[1] == st and e[3] == tt]
            df = pd.DataFrame({"s": [e[2] for e in part], "t": [e[4] for e in part]})
            g.add_connections(df, conn, st, "s", tt, "t")
    nxg = nx.MultiDiGraph()
    for r in a_rows:
        nxg.add_node(("A", r["id"]))
    for r in b_rows:
        nxg.add_node(("B", r["id"]))
    for conn, st, s, tt, t in edges:
        nxg.add_edge((st, s), (tt, t), key=conn)
    return g, a_rows, b_rows, nxg


def _num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


WHERE_CASES = [
    ({"x": 3}, lambda r: _num(r["x"]) and r["x"] == 3),
    ({"x": {">": 4}}, lambda r: _num(r["x"]) and r["x"] > 4),
    ({"x": {"<=": 2.5}}, lambda r: _num(r["x"]) and r["x"] <= 2.5),
    ({"x": {"!=": 3}}, lambda r: r["x"] is not None and r["x"] != 3),
    ({"x": {"between": [1, 6]}}, lambda r: _num(r["x"]) and 1 <= r["x"] <= 6),
    ({"x": {"in": [1, 2.0, 7]}}, lambda r: _num(r["x"]) and r["x"] in (1, 2, 7)),
    ({"x": {"not_in": [1, 2]}}, lambda r: r["x"] is not None and r["x"] not in (1, 2)),
    ({"x": {"is_null": True}}, lambda r: r["x"] is None),
    ({"x": {"is_not_null": True}}, lambda r: r["x"] is not None),
    ({"name": {"regex": "^a.*z"}}, lambda r: re.search("^a.*z", r["name"]) is not None),
    ({"name": {"not_regex": "x"}}, lambda r: re.search("x", r["name"]) is None),
    ({"name": {"contains": "bc"}}, lambda r: "bc" in r["name"]),
    ({"name": {"starts_with": "x"}}, lambda r: r["name"].startswith("x")),
    ({"name": {"ends_with": "a"}}, lambda r: r["name"].endswith("a")),
    ({"name": {"not_contains": "a"}}, lambda r: "a" not in r["name"]),
    ({"x": {">": 0}, "grp": 1}, lambda r: _num(r["x"]) and r["x"] > 0 and r["grp"] == 1),
    ({"grp": {"in": []}}, lambda r: False),
    ({}, lambda r: True),
]


@pytest.mark.parametrize("conditions,pred", WHERE_CASES, ids=[str(c[0]) for c in WHERE_CASES])
def test_where_matches_python_predicate(world, conditions, pred):
    g, a_rows, _, _ = world
    got = g.select("A").where(conditions).ids()
    assert got == [r["id"] for r in a_rows if pred(r)]


TAGS = [["a", "b"], ["cat"], None, [1, 2], [], ["a", "b", "c"]]
LIST_WHERE_CASES = [
    ({"tags": ["a", "b"]}, lambda v: v == ["a", "b"]),
    ({"tags": [1, 2]}, lambda v: v == [1, 2]),
    ({"tags": {"!=": ["a", "b"]}}, lambda v: v is not None and v != ["a", "b"]),
    ({"tags": {"contains": "a"}}, lambda v: v is not None and "a" in v),
    ({"tags": {"contains": 2}}, lambda v: v is not None and 2 in v),
    ({"tags": {"not_contains": "a"}}, lambda v: v is not None and "a" not in v),
    ({"tags": {"is_null": True}}, lambda v: v is None),
    ({"tags": {"in": [["cat"], []]}}, lambda v: v in (["cat"], [])),
]


@pytest.mark.parametrize("storage", [None, "mapped"], ids=["memory", "mapped"])
@pytest.mark.parametrize("conditions,pred", LIST_WHERE_CASES, ids=[str(c[0]) for c in LIST_WHERE_CASES])
def test_where_on_a_list_column(storage, conditions, pred):
    # A frame column of lists holds lists: a list condition equals the list,
    # contains tests its items (not the characters of its text).
    g = ombrix.KnowledgeGraph(storage=storage)
    g.add_nodes(pd.DataFrame({"id": range(len(TAGS)), "tags": pd.Series(TAGS, dtype=object)}), "T", "id")
    assert g.select("T").where(conditions).ids() == [i for i, v in enumerate(TAGS) if pred(v)]


@pytest.fixture(scope="module")
def mixed_ids():
    """Nodes of one type each with an id of another kind, and a property of
    mixed values, in memory and on disk."""
    ids = list(range(40)) + ["a", "b", '["c"]', "c", "1", "x y"]
    vals = [i if i % 3 else float(i) for i in range(40)] + ["a", None, '["a"]', float("nan"), 2**60, True]
    frame = pd.DataFrame({"id": pd.Series(ids, dtype=object), "v": pd.Series(vals, dtype=object)})
    return frame


IN_LISTS = {
    # Duplicates, ids absent from the graph and ids of another numeric kind.
    "ints-floats-duplicates-absent": [*range(0, 80, 3), 5.0, 5.0, 7, 7, 6.5, 1000, -1, *map(float, range(30, 36))],
    "texts-and-one-element-lists": ["a", '["b"]', "c", "1", "zzz", "x y", *map(str, range(20))],
    "mixed-kinds": [None, float("nan"), True, 2.0**60, "a", 3, 4.0, '["a"]', *range(20, 40), "[\"1\"]"],
}


@pytest.mark.parametrize("key", ["id", "v"])
@pytest.mark.parametrize("name", sorted(IN_LISTS))
@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_a_long_in_list_keeps_the_element_by_element_answer(mixed_ids, tmp_path, storage, name, key):
    """A long list is looked up rather than walked; its answer is the union of
    the answers of its short pieces, which are tested element by element."""
    g = ombrix.KnowledgeGraph() if storage == "memory" else ombrix.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    g.add_nodes(mixed_ids, "M", "id")
    values = IN_LISTS[name]
    assert len(values) >= 20
    chunks = [values[at:at + 4] for at in range(0, len(values), 4)]

    def ids(op, vals):
        return set(map(repr, g.select("M").where({key: {op: vals}}).ids()))

    got = g.select("M").where({key: {"in": values}}).ids()
    assert len(got) == len(set(map(repr, got)))
    assert set(map(repr, got)) == set().union(*(ids("in", c) for c in chunks))
    assert ids("not_in", values) == set.intersection(*(ids("not_in", c) for c in chunks))


def test_where_with_range_index_equals_the_scan(world):
    # Mixed Int64/Float64 values under a range index: index hits must still
    # be tested, so other kinds cannot slip through and none is missed.
    g, a_rows, _, _ = world
    h = g.copy()
    h.create_range_index("A", "x")
    h.create_index("A", "grp")
    for cond in ({"x": {">": 3}}, {"x": {"<": 2}}, {"x": {"between": [0.5, 6]}}, {"x": {">=": -2.5}},
                 {"grp": 2}, {"grp": 2.0}):
        assert sorted(h.select("A").where(cond).ids()) == sorted(g.select("A").where(cond).ids()), cond


def test_sort_two_keys_equals_sorted(world):
    g, a_rows, _, _ = world
    got = g.select("A").sort([("grp", True), ("name", False)]).ids()
    stable = sorted(a_rows, key=lambda r: r["name"], reverse=True)
    stable = sorted(stable, key=lambda r: r["grp"])
    assert got == [r["id"] for r in stable]
    assert g.select("A", sort="name").ids() == [r["id"] for r in sorted(a_rows, key=lambda r: r["name"])]
    assert g.select("A").sort("grp", ascending=False).ids() == [
        r["id"] for r in sorted(a_rows, key=lambda r: -r["grp"])]


def test_sort_with_absent_and_incomparable_values_has_a_fixed_place():
    g = ombrix.KnowledgeGraph()
    vals = [3, "b", None, 1.5, "a", 2, None, "c", 0]
    df = pd.DataFrame({"id": range(len(vals)), "v": pd.Series(vals, dtype=object)})
    g.add_nodes(df, "T", "id")
    up = g.select("T").sort("v").ids()
    down = g.select("T").sort("v", ascending=False).ids()
    # Numbers in order, texts in order, nodes without the value last both ways.
    nums = [i for i in up if isinstance(vals[i], (int, float)) and vals[i] is not None]
    assert [vals[i] for i in nums] == sorted(vals[i] for i in nums)
    assert up[-2:] == [2, 6] and sorted(down[-2:]) == [2, 6]
    texts = [vals[i] for i in up if isinstance(vals[i], str)]
    assert texts == sorted(texts)
    assert sorted(up) == sorted(down) == list(range(len(vals)))


def test_limit_offset_page_each_group(world):
    g, a_rows, _, _ = world
    by_name = [r["id"] for r in sorted(a_rows, key=lambda r: r["name"])]
    assert g.select("A").sort("name").offset(10).limit(7).ids() == by_name[10:17]
    assert g.select("A").offset(N_A).ids() == []
    assert g.select("A").limit(0).len() == 0
    # On a fresh object limit takes the first live nodes in index order.
    assert g.limit(3).indices() == [0, 1, 2]


def _group_map(obj):
    """{parent node id: sorted target ids} of the current level."""
    out = {}
    for parent, rows in obj.collect_grouped("id", parent_info=True, flatten_single_parent=False).items():
        out[parent] = sorted(r["id"] for r in rows["children"])
    return out


@pytest.mark.parametrize("direction", ["outgoing", "incoming", None])
def test_traverse_equals_networkx_neighbours(world, direction):
    g, a_rows, _, nxg = world
    got = _group_map(g.select("A").traverse("R", direction=direction))
    want = {}
    for r in a_rows:
        node = ("A", r["id"])
        peers = set()
        if direction in ("outgoing", None):
            peers |= {t for _, t, k in nxg.out_edges(node, keys=True) if k == "R"}
        if direction in ("incoming", None):
            peers |= {s for s, _, k in nxg.in_edges(node, keys=True) if k == "R"}
        want[str(r["id"])] = sorted(p[1] for p in peers)
    assert got == want


def test_traverse_filters_and_errors(world):
    g, a_rows, _, nxg = world
    sel = g.select("A")
    only_b = _group_map(sel.traverse("R", direction="outgoing", target_type="B"))
    for src, ids in only_b.items():
        assert all(i >= 100 for i in ids)
    assert only_b == _group_map(sel.traverse("R", direction="outgoing", target_type=["B"]))
    limited = sel.traverse("R", direction="outgoing", sort_target="id", limit=2)
    for src, ids in _group_map(limited).items():
        full = _group_map(sel.traverse("R", direction="outgoing"))[src]
        assert ids == sorted(full)[:2]
    assert _group_map(sel.traverse("R", where={"x": {">": 5}}, direction="outgoing")) == _group_map(
        sel.traverse("R", filter_target={"x": {">": 5}}, direction="outgoing"))
    cases = [
        (dict(connection_type="NOPE"), "Connection type 'NOPE' does not exist in graph"),
        (dict(connection_type="R", direction="Outgoing"), "Invalid direction: Outgoing"),
        (dict(connection_type="R", level_index=5), "No valid source level found for traversal"),
        (dict(connection_type="R", where={}, filter_target={}), "they are aliases. Use 'where'."),
        (dict(connection_type="R", target_type=5), "target_type must be a string or list of strings"),
        (dict(connection_type="R", at="20x3"), "in date string '20x3'"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ombrix.ArgumentError, match=re.escape(message)):
            sel.traverse(**kwargs)
    with pytest.raises(ombrix.ArgumentError, match="No source nodes available for traversal"):
        g.traverse("R")
    # new_level=False on a root level keeps its nodes.
    assert sel.traverse("R", new_level=False).ids() == sel.ids()


def test_orphans_and_connected_equal_networkx(world):
    g, _, _, nxg = world
    isolates = sorted(n[1] for n in nx.isolates(nxg))
    assert sorted(g.where_orphans().ids()) == isolates
    assert sorted(g.where_orphans(include_orphans=False).ids()) == sorted(
        n[1] for n in nxg if n[1] not in isolates)
    for direction, edges_of in (("out", nxg.out_edges), ("incoming", nxg.in_edges)):
        want = sorted({(s if direction == "out" else t)[1]
                       for s, t, k in edges_of(keys=True) if k == "S"})
        assert sorted(g.where_connected("S", direction=direction).ids()) == want
    assert g.where_connected("S").ids() == g.where_connected("S", direction="both").ids()
    with pytest.raises(ombrix.ArgumentError, match="Invalid direction 'OUT'"):
        g.where_connected("S", direction="OUT")


def test_where_connected_on_mapped_storage_lists_every_source():
    g = ombrix.KnowledgeGraph(storage="mapped")
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
    g.add_connections(pd.DataFrame({"s": [1, 2], "t": [2, 3]}), "E", "N", "s", "N", "t")
    assert sorted(g.select("N").where_connected("E", direction="outgoing").ids()) == [1, 2]


def test_to_df_equals_pandas_frame(world):
    g, a_rows, _, _ = world
    frame = pd.DataFrame(a_rows).rename(columns={"name": "title"})
    frame.insert(0, "type", "A")
    frame = frame[["type", "title", "id", "grp", "x"]]
    frame["x"] = frame["x"].astype(object).where(frame["x"].notna(), None)
    got = g.select("A").to_df()
    got["x"] = got["x"].astype(object).where(got["x"].notna(), None)
    pd.testing.assert_frame_equal(got, frame, check_dtype=False)
    bare = g.select("A").to_df(include_type=False, include_id=False)
    assert list(bare.columns) == ["title", "grp", "x"]
    assert g.select("Nothing").to_df().shape == (0, 0)


def test_fluent_calls_leave_the_receiver_unchanged(world):
    g, *_ = world
    g2 = g.select("A")
    before = g2.ids()
    g.select("B")
    g2.where({"x": {">": 0}}).traverse("R")
    assert g2.ids() == before and g.ids() == []


def test_an_emptied_level_stays_empty(world):
    g, *_ = world
    empty = g.select("A").where({"x": "none-such"})
    assert empty.len() == 0
    assert empty.where({}).ids() == [] and empty.where({"x": 1}).ids() == []
    assert empty.sort("x").ids() == [] and empty.limit(3).ids() == [] and empty.where_orphans().ids() == []
    # select on an emptied level stays within it too.
    assert empty.select("B").ids() == []
    assert g.select("A").limit(0).where({}).ids() == []
    assert g.limit(5).len() == g.len()  # a bare limit records no operation: the whole graph


def test_set_operations(world):
    g, a_rows, _, _ = world
    a = g.select("A").where({"grp": 0})
    b = g.select("A").where({"x": {">": 0}})
    A, B = set(a.ids()), set(b.ids())
    assert set(a.union(b).ids()) == A | B
    assert set(a.intersection(b).ids()) == A & B
    assert set(a.difference(b).ids()) == A - B
    assert set(b.difference(a).ids()) == B - A
    assert set(a.symmetric_difference(b).ids()) == A ^ B
    assert len(a.union(a).ids()) == len(A)
    assert g.union(a).ids() == a.ids()
    with pytest.raises(TypeError, match="other"):
        a.union(5)
    other = ombrix.KnowledgeGraph()
    with pytest.raises(ValueError, match="same graph"):
        a.union(other)


def test_where_any_and_argument_errors(world):
    g, a_rows, _, _ = world
    got = g.select("A").where_any([{"grp": 0}, {"name": {"starts_with": "a"}}]).ids()
    assert got == [r["id"] for r in a_rows if r["grp"] == 0 or r["name"].startswith("a")]
    for arg, message in (([], "where_any requires at least one condition set"),
                         ([{"a": 1}, 5], "where_any expects a list of condition dicts")):
        with pytest.raises(ombrix.ArgumentError, match="Invalid argument: " + message):
            g.where_any(arg)
    with pytest.raises(TypeError, match="conditions"):
        g.where_any({"a": 1})
    with pytest.raises(TypeError, match="conditions"):
        g.where([1])
    with pytest.raises(ValueError, match="Sort specification cannot be empty"):
        g.sort([])
    with pytest.raises(TypeError, match="max_per_group"):
        g.limit(-1) if False else g.limit("3")
    with pytest.raises(OverflowError):
        g.offset(-1)


# ---- temporal context and validity filters ----

def _day(s):
    return None if s is None else dt.date.fromisoformat(s)


@pytest.fixture(scope="module")
def temporal():
    spans = [("2000-01-01", "2005-12-31"), ("2005-06-01", None), (None, "2003-01-01"), ("2010-01-01", "2010-12-31"),
             ("2004-12-31", "2005-01-01"), (None, None), ("2015-01-02", "2020-01-01"), ("2013-01-01", "2013-01-01")]
    df = pd.DataFrame({"id": range(len(spans)),
                       "f": pd.to_datetime([s[0] for s in spans]), "t": pd.to_datetime([s[1] for s in spans])})
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "T", "id")
    g.add_nodes(pd.DataFrame({"id": [100]}), "H", "id")
    edges = pd.DataFrame({"s": [100] * len(spans), "t": range(len(spans)),
                          "f": df["f"], "t2": df["t"]})
    g.add_connections(edges, "HAS", "H", "s", "T", "t", columns=["f", "t2"])
    g.set_temporal("T", "f", "t")
    g.set_temporal("HAS", "f", "t2")
    frame = pd.DataFrame({"id": range(len(spans)), "f": [_day(s[0]) for s in spans],
                          "t": [_day(s[1]) for s in spans]})
    return g, frame


def _valid_at(frame, d):
    return sorted(frame[[(f is None or f <= d) and (t is None or t >= d)
                         for f, t in zip(frame.f, frame.t)]].id)


def _overlaps(frame, lo, hi):
    return sorted(frame[[(f is None or f <= hi) and (t is None or t >= lo)
                         for f, t in zip(frame.f, frame.t)]].id)


@pytest.mark.parametrize("text,day", [("2005", "2005-01-01"), ("2005-6", "2005-06-01"),
                                      ("2013-1-1", "2013-01-01"), ("2003-01-01", "2003-01-01")])
def test_point_context_and_valid_at_agree_with_pandas(temporal, text, day):
    g, frame = temporal
    want = _valid_at(frame, dt.date.fromisoformat(day))
    assert sorted(g.date(text).select("T").ids()) == want
    assert sorted(g.select("T", temporal=False).valid_at(text).ids()) == want
    reached = g.date(text).select("H").traverse("HAS").collect_grouped("idx")
    assert sorted(r["id"] for r in reached) == want
    assert sorted(r["id"] for r in g.select("H").traverse("HAS", at=text).collect_grouped("idx")) == want


@pytest.mark.parametrize("start,end", [("2005", "2010"), ("2003-1", "2004-12"), ("2013", "2013")])
def test_range_context_and_valid_during_agree_with_pandas(temporal, start, end):
    g, frame = temporal
    lo = dt.date(int(start[:4]), int(start[5:]) if len(start) > 4 else 1, 1)
    # date() ends a range at the end of its last period...
    y, m = (int(end), 12) if len(end) == 4 else map(int, end.split("-"))
    hi = (dt.date(y + (m == 12), m % 12 + 1, 1) - dt.timedelta(days=1))
    assert sorted(g.date(start, end).select("T").ids()) == _overlaps(frame, lo, hi)
    # ...while valid_during and traverse(during=) end at its first day.
    first = dt.date(y, m if len(end) > 4 else 1, 1)
    assert sorted(g.select("T", temporal=False).valid_during(start, end).ids()) == _overlaps(frame, lo, first)
    got = g.select("H").traverse("HAS", during=(start, end)).collect_grouped("idx")
    assert sorted(r["id"] for r in got) == _overlaps(frame, lo, first)


def test_temporal_switches_and_errors(temporal):
    g, frame = temporal
    everything = sorted(frame.id)
    assert sorted(g.date("all").select("T").ids()) == everything
    assert sorted(g.select("T", temporal=False).ids()) == everything
    assert sorted(g.select("H").traverse("HAS", temporal=False, at="bad").collect_grouped("idx")[0]["id"]
                  for _ in [0]) is not None
    today = dt.date.today()
    assert sorted(g.select("T").ids()) == _valid_at(frame, today)
    with pytest.raises(ombrix.ArgumentError, match="date\\(\\) end_str requires a start date_str"):
        g.date(end_str="2015")
    with pytest.raises(ombrix.ArgumentError, match="'Nope' is not a known node type or connection type"):
        g.copy().set_temporal("Nope", "a", "b")


def test_set_temporal_copies_a_shared_graph(temporal):
    g, _ = temporal
    base = g.copy()
    shared = base.select("T")
    base.set_temporal("T", "x", "y")
    # The earlier object keeps the graph it shared; base sees the new fields.
    assert len(shared.date("2005").select("T", temporal=True).ids()) != len(base.date("2005").select("T").ids())
