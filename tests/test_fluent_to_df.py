"""to_df over selections whose rows repeat nodes (a traversal reaches a
node once per source), against a frame built row by row from collect().

Every property kind a column can hold, each with and without missing
values, so that each way pandas infers a dtype is met: a typed array
(integers, floats, booleans), texts, floats with gaps, objects (dates,
lists, mixed kinds). Row counts on both sides of the point where to_df
takes the rows from a frame of the distinct nodes."""

import numpy as np
import pandas as pd
import pytest

import ombrix

# property -> its value at target node t as a Cypher expression of the
# node's number t.k (null: the node lacks it)
KINDS = {
    "text": "'t' + toString(t.k % 7)",
    "text_gaps": "CASE WHEN t.k % 4 = 0 THEN null ELSE 'g' + toString(t.k) END",
    "int": "t.k * 3 - 20",
    "int_gaps": "CASE WHEN t.k % 5 = 1 THEN null ELSE t.k END",
    "float": "t.k / 4.0",
    "float_gaps": "CASE WHEN t.k % 3 = 2 THEN null ELSE t.k / 8.0 END",
    "flag": "CASE WHEN t.k % 2 = 0 THEN true ELSE false END",
    "flag_gaps": "CASE WHEN t.k % 6 = 0 THEN null WHEN t.k % 2 = 1 THEN true ELSE false END",
    "day": "CASE t.k % 3 WHEN 0 THEN date('2020-01-01') WHEN 1 THEN date('2021-06-15') ELSE date('1999-12-31') END",
    "mixed": "CASE t.k % 3 WHEN 0 THEN t.k WHEN 1 THEN 'm' + toString(t.k) ELSE t.k / 2.0 END",
    "tags": "[t.k, 'x']",
    "place": "CASE WHEN t.k % 7 = 3 THEN null ELSE point(t.k / 10.0, 1.0) END",
}
# Kinds whose Python objects no row can change (rows of one node may share them).
IMMUTABLE = [p for p in KINDS if p not in ("tags", "place")]


def build(targets, sources, seed, kinds=tuple(KINDS)):
    """`targets` T nodes with the `kinds` above, `sources` S nodes each
    connected to a random T node by E (so rows repeat targets)."""
    g = ombrix.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(targets), "name": [f"T{k}" for k in range(targets)],
                              "k": np.arange(targets)}), "T", "id", "name")
    g.cypher("MATCH (t:T) SET " + ", ".join(f"t.{p} = ({KINDS[p]})" for p in kinds))
    rng = np.random.default_rng(seed)
    g.add_nodes(pd.DataFrame({"id": np.arange(sources) + 10_000}), "S", "id")
    g.add_connections(pd.DataFrame({"s": np.arange(sources) + 10_000, "t": rng.integers(0, targets, sources)}),
                      "E", "S", "s", "T", "t")
    return g


def row_by_row(selection):
    """The frame of the selection's rows from their collected values, one
    Python object per cell."""
    rows = selection.collect().to_list()
    columns = list(rows[0].keys()) if rows else []
    return pd.DataFrame({c: [r.get(c) for r in rows] for c in columns}, columns=columns)


@pytest.mark.parametrize("kinds", ["immutable", "all"])
@pytest.mark.parametrize("targets, sources", [(40, 30), (40, 5000), (3000, 5000), (60, 20_000)])
def test_repeated_rows_give_the_row_by_row_frame(targets, sources, kinds):
    kinds = IMMUTABLE if kinds == "immutable" else list(KINDS)
    g = build(targets, sources, seed=targets + sources, kinds=kinds)
    sel = g.select("S").traverse("E", direction="outgoing")
    got = sel.to_df()
    want = row_by_row(sel)
    assert list(got.columns) == ["type", "title", "id", *sorted([*kinds, "k"])]
    pd.testing.assert_frame_equal(got, want[list(got.columns)])
    assert got.dtypes.to_dict() == want[list(got.columns)].dtypes.to_dict()
    assert isinstance(got.index, pd.RangeIndex) and got.index.equals(pd.RangeIndex(len(want)))
    if "tags" in kinds:
        # Rows of one node never share an object a row could change.
        first = {}
        for r, (node, tags) in enumerate(zip(got["id"], got["tags"])):
            if node in first:
                assert tags == got["tags"][first[node]] and tags is not got["tags"][first[node]]
            first.setdefault(node, r)
    bare = sel.to_df(include_type=False, include_id=False)
    pd.testing.assert_frame_equal(bare, got.drop(columns=["type", "id"]))


def test_distinct_rows_and_vacant_slots():
    g = build(200, 10, seed=1)
    g.cypher("MATCH (t:T) WHERE t.id % 3 = 0 DETACH DELETE t")
    sel = g.select("T")
    pd.testing.assert_frame_equal(sel.to_df(), row_by_row(sel))
    # A few rows of one node take the columns the node holds, many rows of
    # one type those of its layout.
    few = g.select("S").traverse("E", direction="outgoing")
    pd.testing.assert_frame_equal(few.to_df(), row_by_row(few))
