"""The check of a blueprint's compute list, through from_blueprint_native.

The check runs before anything is computed or loaded: the first faulty entry
ends the build with "blueprint compute[i]: ..." and no file is written.
"""
import json
import os

import pytest

import ombrix

NODES = {
    "Sale": {"csv": "sales.csv", "pk": "id", "sub_nodes": {"Line": {"csv": "lines.csv", "parent_fk": "sale",
                                                         "sub_nodes": {"Deep": {"csv": "deep.csv"}}}}},
    "Shop": {"csv": "shops.csv"},
}
FILES = {"sales.csv": "id,shop,amount,day\n1,s1,5,2024-01-02\n", "shops.csv": "id\ns1\n",
         "lines.csv": "id,sale\n10,1\n", "deep.csv": "id\n1\n"}


def derive(src="Sale", **set_):
    return {"op": "derive", "from": src, "set": set_ or {"double": "amount * 2"}}


def filter_(src="Sale", where="amount > 1", into=None):
    return {"op": "filter", "from": src, "where": where, "into": into}


def chain(src="Sale", group_by=("shop",), order_by="day", edge="NEXT"):
    return {"op": "chain", "from": src, "group_by": list(group_by), "order_by": order_by, "edge": edge}


def calendar(type_="Day", start="2024-01-01", end="2024-12-31", links=(), **edges):
    return {"op": "calendar", "type": type_, "start": start, "end": end, "links": list(links), **edges}


def aggregate(src="Sale", into="ShopTotal", group_by=("shop",), agg=None, edges=()):
    return {"op": "aggregate", "from": src, "group_by": list(group_by), "into": into,
            "agg": {"total": "sum(amount)"} if agg is None else agg, "edges": list(edges)}


def run(tmp_path, compute):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    bp = tmp_path / "blueprint.json"
    bp.write_text(json.dumps({"nodes": NODES, "compute": compute}))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as e:
        ombrix.from_blueprint_native(str(bp))
    assert sorted(os.listdir(tmp_path)) == before  # nothing written, no "computed" directory
    return str(e.value)


FAILURES = [
    # derive
    ([derive("Nope")], "blueprint compute[0]: derive: unknown source type 'Nope'"),
    ([{"op": "derive", "from": "Sale", "set": {}}], "blueprint compute[0]: derive: 'set' must declare at least one property"),
    ([derive(y="amount +")], "blueprint compute[0]: derive 'y': expression parse: parse: unexpected end of expression"),
    ([derive(ok="1", y="sum(amount)")],
     "blueprint compute[0]: derive 'y': aggregate function 'sum' not allowed in row-level expression"),
    ([derive(y="if(x, [1, -count(*)], 0)")],
     "blueprint compute[0]: derive 'y': aggregate function 'count' not allowed in row-level expression"),
    ([derive(y="avg(first(x))")],
     "blueprint compute[0]: derive 'y': aggregate function 'avg' not allowed in row-level expression"),
    ([derive("Deep")], "blueprint compute[0]: derive: unknown source type 'Deep'"),
    # filter
    ([filter_(into="Shop")], "blueprint compute[0]: filter: 'into' type 'Shop' collides with existing type"),
    ([filter_(into="Line")], "blueprint compute[0]: filter: 'into' type 'Line' collides with existing type"),
    ([filter_(where="x >")], "blueprint compute[0]: filter 'where' parse: parse: unexpected end of expression"),
    ([filter_(where="a = 1")], "blueprint compute[0]: filter 'where' parse: parse: unexpected trailing tokens: [Eq, Int(1)]"),
    ([filter_(where="x > 1 && count_distinct(x) > 2")],
     "blueprint compute[0]: filter 'where': aggregate function 'count_distinct' not allowed in row-level expression"),
    ([filter_("Nope")], "blueprint compute[0]: filter: unknown source type 'Nope'"),
    ([filter_(into="Big"), filter_(into="Big")],
     "blueprint compute[1]: filter: 'into' type 'Big' collides with existing type"),
    # chain
    ([chain("Nope")], "blueprint compute[0]: chain: unknown source type 'Nope'"),
    ([chain(group_by=())], "blueprint compute[0]: chain: 'group_by' must be non-empty"),
    ([chain(order_by="")], "blueprint compute[0]: chain: 'order_by' required"),
    ([chain(edge="")], "blueprint compute[0]: chain: 'edge' name required"),
    # calendar
    ([calendar(start="2024-1-01")],
     "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got '2024-1-01'"),
    ([calendar(start="2024/01/01")], "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD, got '2024/01/01'"),
    ([calendar(start="2024-01-0x")], "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD, got '2024-01-0x'"),
    ([calendar(start="2024-01-1é")],
     "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got '2024-01-1é'"),
    ([calendar(start="bad", end="worse")],
     "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got 'bad'"),
    ([calendar(end="2024-12-3")], "blueprint compute[0]: calendar 'end': expected YYYY-MM-DD (10 chars), got '2024-12-3'"),
    ([calendar(start="2025-01-01", end="2024-12-31")],
     "blueprint compute[0]: calendar: start (2025-01-01) must be <= end (2024-12-31)"),
    ([{"op": "calendar", "start": "2024-01-01", "end": "2024-01-02"}], "blueprint compute[0]: calendar: node_type required"),
    ([calendar("Shop")], "blueprint compute[0]: calendar: node_type 'Shop' collides with existing type"),
    ([calendar(links=[{"from": "Nope", "date_col": "day", "edge": "ON"}])],
     "blueprint compute[0]: calendar link: unknown source type 'Nope'"),
    ([calendar(links=[{"from": "Sale", "date_col": "", "edge": "ON"}])],
     "blueprint compute[0]: calendar link from 'Sale': 'date_col' required"),
    ([calendar(links=[{"from": "Sale", "date_col": "day", "edge": ""}])],
     "blueprint compute[0]: calendar link from 'Sale': 'edge' name required"),
    ([calendar(in_month_edge="IN_MONTH"), aggregate("Year")],
     "blueprint compute[1]: aggregate: unknown source type 'Year'"),
    ([calendar(in_year_edge="IN_YEAR"), derive("Quarter")], "blueprint compute[1]: derive: unknown source type 'Quarter'"),
    # aggregate
    ([aggregate("Nope")], "blueprint compute[0]: aggregate: unknown source type 'Nope'"),
    ([aggregate(into="Sale")], "blueprint compute[0]: aggregate: 'into' type 'Sale' collides with existing type"),
    ([aggregate(group_by=())], "blueprint compute[0]: aggregate: 'group_by' must be non-empty"),
    ([aggregate(agg={})], "blueprint compute[0]: aggregate: 'agg' must declare at least one aggregated property"),
    ([aggregate(agg={"n": "count(*)", "t": "sum(amount"})],
     "blueprint compute[0]: aggregate 't': expression parse: parse: call: expected ',' or ')', got None"),
    ([aggregate(edges=[{"to": "Nope", "fk": "shop", "edge": "OF"}])],
     "blueprint compute[0]: aggregate edge \u2192 'Nope': unknown target type"),
    ([aggregate(edges=[{"to": "Shop", "fk": "", "edge": "OF"}])],
     "blueprint compute[0]: aggregate edge \u2192 'Shop': 'fk' name required"),
    ([aggregate(edges=[{"to": "Shop", "fk": "shop", "edge": ""}])],
     "blueprint compute[0]: aggregate edge \u2192 'Shop': 'edge' name required"),
    # position: the first failing entry is named, later ones are not looked at
    ([derive(), derive("Nope"), derive("Worse")], "blueprint compute[1]: derive: unknown source type 'Nope'"),
    ([derive(), chain(), aggregate("Nope")], "blueprint compute[2]: aggregate: unknown source type 'Nope'"),
    # derive and chain create no types
    ([derive(), chain(), filter_("double")], "blueprint compute[2]: filter: unknown source type 'double'"),
]


@pytest.mark.parametrize("compute, message", FAILURES)
def test_check_failures(tmp_path, compute, message):
    assert run(tmp_path, compute) == message


PASSING = [
    ([aggregate(agg={"total": "sum(amount)", "n": "count(*)", "last": "last(amount, by = day)"})], None),
    ([filter_(into="BigSale"), aggregate("BigSale", edges=[{"to": "Shop", "fk": "shop", "edge": "OF"}])], None),
    ([aggregate(edges=[{"to": "ShopTotal", "fk": "shop", "edge": "SELF"}])], None),
    ([calendar(in_month_edge="M", in_quarter_edge="Q", in_year_edge="Y",
               links=[{"from": "Sale", "date_col": "day", "edge": "ON"}]),
      derive("Month", label="concat('m', month_iso)"), filter_("Quarter", where="true"),
      chain("Day", group_by=("year",), order_by="iso")], None),
    ([calendar(in_month_edge="M"), calendar("Day2", in_month_edge="M2")], None),
    ([derive("Line", y="concat(sale, 'x')"), filter_(where="amount in [1, 5] || !(day < '2024')")], None),
    # Past the check, faults of the data show when the entries run.
    ([calendar(start="2024-13-45", end="2024-13-45")],
     "compute[0] (calendar): calendar: invalid start '2024-13-45': input is out of range"),
    ([calendar(in_year_edge="Y"), aggregate("Year")], "compute[1] (aggregate): aggregate: source type 'Year' not declared"),
    ([derive(y="nope + 1")], "compute[0] (derive): derive 'y': eval: undefined identifier: nope"),
]


@pytest.mark.parametrize("compute, failure", PASSING)
def test_check_passes(tmp_path, compute, failure):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    bp = tmp_path / "blueprint.json"
    bp.write_text(json.dumps({"nodes": NODES, "compute": compute}))
    if failure is None:
        ombrix.from_blueprint_native(str(bp))
    else:
        with pytest.raises(ValueError) as e:
            ombrix.from_blueprint_native(str(bp))
        assert str(e.value) == failure
    assert (tmp_path / "computed").is_dir()


def test_empty_list_builds_without_computed_directory(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    bp = tmp_path / "blueprint.json"
    bp.write_text(json.dumps({"nodes": NODES, "compute": []}))
    graph, _ = ombrix.from_blueprint_native(str(bp))
    assert graph.cypher("MATCH (n:Sale) RETURN count(n) AS c").to_list() == [{"c": 1}]
    assert not (tmp_path / "computed").exists()
