"""Blueprint compute operations (filter, derive, chain, aggregate, calendar),
through from_blueprint_native: the files under computed/ and the built graph,
checked against pandas and Python."""
import datetime
import json
import math
import os
import random
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ombrix


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8", newline="")


def build(root, nodes, compute, files=None):
    write(root, files or {})
    bp = root / "blueprint.json"
    bp.write_text(json.dumps({"nodes": nodes, "compute": compute}))
    graph, _ = ombrix.from_blueprint_native(str(bp))
    return graph


def build_error(root, nodes, compute, files=None):
    with pytest.raises(ValueError) as e:
        build(root, nodes, compute, files)
    return str(e.value)


def rows(g, query):
    return g.cypher(query).to_list()


def count(g, label):
    return rows(g, f"MATCH (n:`{label}`) RETURN count(n) AS c")[0]["c"]


def read_computed(root, name):
    return (root / "computed" / name).read_text(encoding="utf-8")


# ---- a generated data set checked against pandas ----

N = 20_000


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    root = tmp_path_factory.mktemp("shop")
    rng = np.random.default_rng(49)
    regions = np.array(["North", "South", "East", "West", "Zürich", "a_b"])
    x = rng.integers(-100, 200, N)
    y = np.round(rng.uniform(-50, 50, N), 3)
    df = pd.DataFrame({
        "id": np.arange(1, N + 1),
        "region": regions[rng.integers(0, len(regions), N)],
        "cat": rng.choice(["a", "b", "c", "d", ""], N),
        "x": x,
        "y": y,
        "d": [f"2024-{m:02d}-{dd:02d}" for m, dd in zip(rng.integers(1, 13, N), rng.integers(1, 29, N))],
    })
    df.to_csv(root / "sales.csv", index=False)
    pd.DataFrame({"name": regions}).to_csv(root / "regions.csv", index=False)
    nodes = {"Sale": {"csv": "sales.csv", "pk": "id", "properties": {"cat": "string"}},
             "Region": {"csv": "regions.csv", "pk": "name"}}
    compute = [
        {"op": "derive", "from": "Sale", "set": {
            "total": "x * y", "big": "x > 50", "bucket": "if(x > 50, 'hi', 'lo')", "y": "y * 2", "q": "x % 7",
            "h": "x / 3"}},
        {"op": "filter", "from": "Sale", "where": "x != 13 && cat != 'd'"},
        {"op": "filter", "from": "Sale", "where": "total > 1000", "into": "Big"},
        {"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "RegionStats",
         "agg": {"n": "count(*)", "s": "sum(x)", "a": "avg(y)", "mn": "min(x)", "mx": "max(y)",
                 "cd": "count_distinct(cat)", "f": "first(x, by = d)", "l": "last(x, by = d)",
                 "rl": "concat(region, '-')"},
         "edges": [{"to": "Region", "fk": "region", "edge": "OF_REGION"}]},
        {"op": "aggregate", "from": "Big", "group_by": ["region", "bucket"], "into": "BigStats",
         "agg": {"n": "count(*)", "t": "sum(total)"}},
    ]
    graph = build(root, nodes, compute)
    return root, df, graph


def pandas_derived(df):
    out = df.copy()
    out["total"] = df.x * df.y
    out["y"] = df.y * 2
    out["big"] = df.x > 50
    out["bucket"] = np.where(df.x > 50, "hi", "lo")
    out["q"] = [int(math.fmod(a, 7)) for a in df.x]
    out["h"] = [math.trunc(a / 3) for a in df.x]
    return out[["id", "region", "cat", "x", "y", "d", "total", "big", "bucket", "q", "h"]]


def read_csv(path):
    return pd.read_csv(path, keep_default_na=False, dtype={"cat": str})


def test_filter_and_derive_files_equal_pandas(shop):
    root, df, _ = shop
    want = pandas_derived(df)
    want = want[(want.x != 13) & (want.cat != "d")]
    got = read_csv(root / "computed" / "Sale_filtered.csv")
    assert list(got.columns) == list(want.columns)
    assert got.id.tolist() == want.id.tolist()
    for col in ["x", "q", "h"]:
        assert got[col].tolist() == want[col].tolist(), col
    for col in ["y", "total"]:
        assert got[col].astype(float).tolist() == want[col].tolist(), col
    assert got.big.astype(str).str.lower().tolist() == want.big.astype(str).str.lower().tolist()
    assert got.bucket.tolist() == want.bucket.tolist()
    assert got.cat.tolist() == want.cat.tolist()
    big = read_csv(root / "computed" / "Big_filtered.csv")
    assert big.id.tolist() == want[want.total > 1000].id.tolist()


def test_aggregate_file_equals_pandas_groupby(shop):
    root, df, _ = shop
    d = pandas_derived(df)
    d = d[(d.x != 13) & (d.cat != "d")]
    g = d.groupby("region", sort=True)
    got = read_csv(root / "computed" / "aggregate_RegionStats.csv")
    assert list(got.columns) == ["regionstats_id", "region", "n", "s", "a", "mn", "mx", "cd", "f", "l", "rl"]
    keys = sorted(d.region.unique(), key=lambda s: s.encode())
    assert got.region.tolist() == keys == got.regionstats_id.tolist()
    assert got.n.tolist() == g.size().loc[keys].tolist()
    assert got.s.tolist() == g.x.sum().loc[keys].tolist()
    for a, b in zip(got.a.tolist(), g.y.mean().loc[keys].tolist()):
        assert math.isclose(a, b, rel_tol=1e-12)
    assert got.mn.tolist() == g.x.min().loc[keys].tolist()
    assert got.mx.tolist() == g.y.max().loc[keys].tolist()
    assert got.cd.tolist() == g.cat.agg(lambda s: s[s != ""].nunique()).loc[keys].tolist()
    # first/last by d: the earliest of equal keys wins.
    first = g.apply(lambda t: t.sort_values("d", kind="stable").x.iloc[0]).loc[keys]
    last = g.apply(lambda t: t.sort_values("d", kind="stable", ascending=False).x.iloc[0]).loc[keys]
    last_tie = g.apply(lambda t: t[t.d == t.d.max()].x.iloc[0]).loc[keys]
    assert got.f.tolist() == first.tolist()
    assert got.l.tolist() == last_tie.tolist()
    assert len(last) == len(keys)
    assert got.rl.tolist() == [k + "-" for k in keys]


def test_built_graph_equals_pandas(shop):
    root, df, graph = shop
    d = pandas_derived(df)
    kept = d[(d.x != 13) & (d.cat != "d")]
    assert count(graph, "Sale") == len(kept)
    assert count(graph, "Big") == int((kept.total > 1000).sum())
    assert count(graph, "RegionStats") == kept.region.nunique()
    got = {r["id"]: (r["total"], r["q"], r["big"], r["y"]) for r in
           rows(graph, "MATCH (n:Sale) RETURN n.id AS id, n.total AS total, n.q AS q, n.big AS big, n.y AS y")}
    for r in kept.itertuples():
        assert got[r.id] == (r.total, r.q, r.big, r.y)
    stats = {r["r"]: (r["n"], r["s"]) for r in
             rows(graph, "MATCH (n:RegionStats) RETURN n.region AS r, n.n AS n, n.s AS s")}
    g = kept.groupby("region")
    assert stats == {k: (int(g.size()[k]), int(g.x.sum()[k])) for k in g.size().index}
    edges = rows(graph, "MATCH (s:RegionStats)-[:OF_REGION]->(r:Region) RETURN s.region AS a, r.id AS b")
    assert sorted((e["a"], e["b"]) for e in edges) == sorted((k, k) for k in g.size().index)
    big = kept[kept.total > 1000].groupby(["region", "bucket"])
    two = rows(graph, "MATCH (n:BigStats) RETURN n.region AS r, n.bucket AS b, n.n AS n")
    assert sorted((t["r"], t["b"], t["n"]) for t in two) == sorted((k[0], k[1], int(v)) for k, v in big.size().items())


# ---- chain ----

def test_chain_example(tmp_path):
    g = build(tmp_path, {"E": {"csv": "e.csv", "pk": "id"}},
              [{"op": "chain", "from": "E", "group_by": ["grp"], "order_by": "t", "edge": "NEXT"}],
              {"e.csv": "id,grp,t\n1,x,3\n2,x,1\n3,y,5\n4,x,2\n"})
    assert read_computed(tmp_path, "chain_NEXT.csv") == "id_prev,id_next,step_index\n2,4,0\n4,1,1\n"
    got = rows(g, "MATCH (a)-[r:NEXT]->(b) RETURN a.id AS a, b.id AS b, r.step_index AS s ORDER BY s")
    assert got == [{"a": 2, "b": 4, "s": 0}, {"a": 4, "b": 1, "s": 1}]


@pytest.mark.parametrize("declared, order", [
    (None, "2,1,3"),            # 9 < 10 as numbers; the empty order value first
    ("string", "2,3,1"),       # "10" < "9" as text
])
def test_chain_order_values(tmp_path, declared, order):
    spec = {"csv": "e.csv", "pk": "id"}
    if declared:
        spec["properties"] = {"t": declared}
    build(tmp_path, {"E": spec}, [{"op": "chain", "from": "E", "group_by": ["g"], "order_by": "t", "edge": "N"}],
          {"e.csv": "id,g,t\n1,a,9\n2,a,\n3,a,10\n"})
    lines = read_computed(tmp_path, "chain_N.csv").splitlines()[1:]
    assert ",".join([lines[0].split(",")[0]] + [ln.split(",")[1] for ln in lines]) == order


def test_chain_group_keys_do_not_merge(tmp_path):
    build(tmp_path, {"E": {"csv": "e.csv", "pk": "id"}},
          [{"op": "chain", "from": "E", "group_by": ["a", "b"], "order_by": "id", "edge": "N"}],
          {"e.csv": "id,a,b\n1,a,bc\n2,ab,c\n3,a,bc\n"})
    assert read_computed(tmp_path, "chain_N.csv") == "id_prev,id_next,step_index\n1,3,0\n"


# ---- calendar ----

def test_calendar_across_a_year_end(tmp_path):
    g = build(tmp_path, {}, [{"op": "calendar", "type": "Day", "start": "2023-12-30", "end": "2024-01-02",
                              "in_month_edge": "IN_MONTH", "in_quarter_edge": "IN_QUARTER"}])
    assert (count(g, "Day"), count(g, "Month"), count(g, "Quarter")) == (4, 2, 2)
    assert rows(g, "MATCH ()-[r:NEXT_DAY]->() RETURN count(r) AS c") == [{"c": 3}]
    assert rows(g, "MATCH ()-[r:IN_QUARTER]->(q) RETURN q.id AS q, count(r) AS c ORDER BY q") == [
        {"q": "2023-Q4", "c": 2}, {"q": "2024-Q1", "c": 2}]
    assert read_computed(tmp_path, "calendar_Month.csv") == "month_iso\n2023-12\n2024-01\n"
    days = rows(g, "MATCH (d:Day) RETURN d.id AS iso, d.weekday AS w, d.quarter AS q, d.month AS m ORDER BY iso")
    for d in days:
        date = datetime.date.fromisoformat(d["iso"])
        assert d["w"] == date.strftime("%A")
        assert (d["m"], d["q"]) == (date.month, (date.month - 1) // 3 + 1)


def test_calendar_leap_day_and_single_day(tmp_path):
    build(tmp_path, {}, [{"op": "calendar", "type": "Day Log", "start": "2024-02-28", "end": "2024-03-01"},
                         {"op": "calendar", "type": "One", "start": "2024-05-06", "end": "2024-05-06"}])
    assert "2024-02-29,2024,2,29,1,Thursday\n" in read_computed(tmp_path, "calendar_Day_Log.csv")
    assert read_computed(tmp_path, "calendar_Day_Log_NEXT_DAY.csv").count("\n") == 3
    assert read_computed(tmp_path, "calendar_One_NEXT_DAY.csv") == "iso,next_iso\n"


def test_calendar_links(tmp_path):
    cells = ["2024-05-06T10:00:00", "2024-05-06 10:00", "2024/05/06", "20240506", "", "2024-0a-06"]
    text = "id,at\n" + "".join(f"{i},{c}\n" for i, c in enumerate(cells, 1))
    g = build(tmp_path, {"Ev": {"csv": "ev.csv", "pk": "id"}, "Gone": {"csv": "missing.csv", "pk": "id"}},
              [{"op": "calendar", "type": "Day", "start": "2024-05-01", "end": "2024-05-31",
                "links": [{"from": "Ev", "date_col": "at", "edge": "AT"}, {"from": "Gone", "date_col": "at",
                                                                              "edge": "AT"}]}],
              {"ev.csv": text})
    assert rows(g, "MATCH (e:Ev)-[:AT]->(d:Day) RETURN e.id AS e, d.id AS d ORDER BY e") == [
        {"e": 1, "d": "2024-05-06"}, {"e": 2, "d": "2024-05-06"}]
    assert not (tmp_path / "computed" / "calendar_link_Gone_AT.csv").exists()


# ---- mended faults ----

def test_unreadable_source_fails_the_build(tmp_path):
    os.symlink("loop.csv", tmp_path / "loop.csv")
    msg = build_error(tmp_path, {"A": {"csv": "loop.csv"}}, [{"op": "filter", "from": "A", "where": "true"}])
    assert msg.startswith(f"compute[0] (filter): filter: open {tmp_path / 'loop.csv'}: ")
    assert "symbolic links" in msg


def test_missing_source_is_skipped(tmp_path):
    g = build(tmp_path, {"A": {"csv": "none.csv"}}, [{"op": "derive", "from": "A", "set": {"b": "1"}},
                                                      {"op": "aggregate", "from": "A", "group_by": ["x"],
                                                       "into": "T", "agg": {"n": "count(*)"}}])
    assert os.listdir(tmp_path / "computed") == []
    assert rows(g, "MATCH (n) RETURN count(n) AS c") == [{"c": 0}]


def test_groups_whose_joined_texts_collide_stay_apart(tmp_path):
    g = build(tmp_path, {"P": {"csv": "p.csv", "pk": "v"}},
              [{"op": "aggregate", "from": "P", "group_by": ["a", "b"], "into": "G", "agg": {"s": "sum(v)"}}],
              {"p.csv": "a,b,v\na_b,c,1\na,b_c,2\na_b,c,4\n"})
    assert read_computed(tmp_path, "aggregate_G.csv") == "g_id,a,b,s\na_b_c,a,b_c,2\na_b_c~2,a_b,c,5\n"
    assert sorted((r["a"], r["s"]) for r in rows(g, "MATCH (n:G) RETURN n.a AS a, n.s AS s")) == [
        ("a", 2), ("a_b", 5)]


def test_column_types_hold_every_value(tmp_path):
    g = build(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}},
              [{"op": "derive", "from": "A", "set": {"v": "if(id == 1, 2, 2.5)", "n": "if(id == 1, null, id)",
                                                      "m": "if(id == 1, 1, 'x')"}},
               {"op": "aggregate", "from": "A", "group_by": ["id"], "into": "S", "agg": {"s": "sum(v)"}}],
              {"a.csv": "id\n1\n2\n"})
    got = {r["id"]: (r["v"], r["n"], r["m"]) for r in rows(g, "MATCH (a:A) RETURN a.id AS id, a.v AS v, a.n AS n, a.m AS m")}
    assert got == {1: (2.0, None, "1"), 2: (2.5, 2, "x")}
    assert sorted(r["s"] for r in rows(g, "MATCH (s:S) RETURN s.s AS s")) == [2.0, 2.5]


def test_two_derives_of_one_type_compose(tmp_path):
    g = build(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}},
              [{"op": "derive", "from": "A", "set": {"b": "x + 1"}},
               {"op": "derive", "from": "A", "set": {"c": "b * 2", "x": "x - 1"}},
               {"op": "filter", "from": "A", "where": "c > 4"},
               {"op": "filter", "from": "A", "where": "c < 100"}],
              {"a.csv": "id,x\n1,1\n2,5\n3,60\n"})
    assert rows(g, "MATCH (a:A) RETURN a.id AS id, a.x AS x, a.b AS b, a.c AS c ORDER BY id") == [
        {"id": 2, "x": 4, "b": 6, "c": 12}]
    assert sorted(os.listdir(tmp_path / "computed")) == ["A_derived.csv", "A_filtered.csv"]


def test_nothing_is_written_outside_computed(tmp_path):
    (tmp_path / "data").mkdir()
    write(tmp_path, {"data/a.csv": "id\n1\n"})
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    g = build(tmp_path / "data", {"A": {"csv": "a.csv"}},
              [{"op": "filter", "from": "A", "where": "true", "into": "../../x"}])
    after = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    added = sorted(set(after) - set(before))
    assert [str(p) for p in added] == ["data/blueprint.json", "data/computed", "data/computed/______x_filtered.csv"]
    assert count(g, "../../x") == 1


# ---- expressions read back from the graph ----

def test_derive_arithmetic_matches_python(tmp_path):
    rng = random.Random(50)
    ints = [(i, rng.randint(-10**6, 10**6), rng.choice([-1, 1]) * rng.randint(1, 1000)) for i in range(200)]
    floats = [(i, rng.uniform(-1e3, 1e3), rng.choice([rng.uniform(-10, 10), float(rng.randint(1, 9))]))
              for i in range(200)]
    files = {"i.csv": "id,a,b\n" + "".join(f"{i},{a},{b}\n" for i, a, b in ints),
             "f.csv": "id,a,b\n" + "".join(f"{i},{a!r},{b!r}\n" for i, a, b in floats)}
    ops = {"add": "a + b", "sub": "a - b", "mul": "a * b", "div": "a / b", "mod": "a % b"}
    types = {"a": "float", "b": "float"}
    g = build(tmp_path, {"I": {"csv": "i.csv", "pk": "id"}, "F": {"csv": "f.csv", "pk": "id", "properties": types}},
              [{"op": "derive", "from": "I", "set": ops}, {"op": "derive", "from": "F", "set": ops}], files)
    q = "MATCH (n:`{}`) RETURN n.id AS id, n.add AS add, n.sub AS sub, n.mul AS mul, n.div AS div, n.mod AS mod"
    got = {r["id"]: r for r in rows(g, q.format("I"))}
    for i, a, b in ints:
        want = {"add": a + b, "sub": a - b, "mul": a * b, "div": math.trunc(a / b), "mod": int(math.fmod(a, b))}
        for k, v in want.items():
            assert type(got[i][k]) is int and got[i][k] == v, (a, b, k)
    got = {r["id"]: r for r in rows(g, q.format("F"))}
    for i, a, b in floats:
        want = {"add": a + b, "sub": a - b, "mul": a * b, "div": a / b, "mod": math.fmod(a, b)}
        for k, v in want.items():
            assert type(got[i][k]) is float and got[i][k] == v, (a, b, k)


def test_filter_short_circuit_and_aggregate_over_filtered_type(tmp_path):
    g = build(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}},
              [{"op": "filter", "from": "A", "where": "x > 0 && 10 / x > 1", "into": "Sel"},
               {"op": "aggregate", "from": "Sel", "group_by": ["k"], "into": "K", "agg": {"n": "count(*)"}}],
              {"a.csv": "id,x,k\n1,0,a\n2,5,a\n3,20,b\n4,2,b\n"})
    assert [r["id"] for r in rows(g, "MATCH (n:Sel) RETURN n.id AS id ORDER BY id")] == [2, 4]
    assert rows(g, "MATCH (n:K) RETURN n.k AS k, n.n AS n ORDER BY k") == [{"k": "a", "n": 1}, {"k": "b", "n": 1}]


CELLS = [
    ("  42  ", None, "42"),
    (" abc ", None, " abc "),
    ("   ", "int", ""),
    ("12x", "int", "12x"),
    ("YES", "bool", "true"),
    ("1e3", None, "1000.0"),
    ("99999999999999999999", None, "100000000000000000000"),
    ("99999999999999999999", "int", "99999999999999999999"),
    ("007", "string", "007"),
    ("-7.0", None, "-7.0"),
    ("2.5", None, "2.5"),
    ("1e15", None, "1000000000000000"),
    ("-0.0", None, "0.0"),
    ("nan", "float", ""),
    ("-inf", None, "-inf"),
]


def test_cells_parsed_and_written_back(tmp_path):
    nodes = {}
    compute = []
    files = {}
    for i, (c, t, _) in enumerate(CELLS):
        name = f"T{i}"
        files[f"{name}.csv"] = f'id,c\n{i},"{c}"\n'
        nodes[name] = {"csv": f"{name}.csv", "pk": "id", "properties": {"c": t} if t else {}}
        compute.append({"op": "derive", "from": name, "set": {"v": "c"}})
    build(tmp_path, nodes, compute, files)
    for i, (c, t, out) in enumerate(CELLS):
        lines = read_computed(tmp_path, f"T{i}_derived.csv").splitlines()
        assert lines[1].rsplit(",", 1)[1] == (f'"{out}"' if "," in out else out), (c, t)


def test_output_dialect(tmp_path):
    build(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}},
          [{"op": "derive", "from": "A", "set": {"q": "concat('say \"', t, '\"')", "l": "[1, 'x']", "n": "null"}}],
          {"a.csv": 'id,t\n1,"a,b"\n2,"line\nend"\n'})
    assert read_computed(tmp_path, "A_derived.csv") == (
        'id,t,q,l,n\n1,"a,b","say ""a,b""","[1, x]",\n2,"line\nend","say ""line\nend""","[1, x]",\n')
    build(tmp_path, {"B": {"csv": "b.csv", "pk": "id"}}, [{"op": "filter", "from": "B", "where": "true"}],
          {"b.csv": 'id\n""\n1\n'})
    assert read_computed(tmp_path, "B_filtered.csv") == 'id\n""\n1\n'


RUN_ERRORS = [
    ({"op": "aggregate", "from": "A", "group_by": ["nope"], "into": "T", "agg": {"n": "count(*)"}},
     "compute[1] (aggregate): aggregate: group_by 'nope' not in headers"),
    ({"op": "aggregate", "from": "A", "group_by": ["k"], "into": "T", "agg": {"n": "count(*)"},
      "edges": [{"to": "A", "fk": "x", "edge": "E"}]},
     "compute[1] (aggregate): aggregate edge 'E': fk 'x' must be one of group_by [\"k\"]"),
    ({"op": "aggregate", "from": "A", "group_by": ["k"], "into": "T", "agg": {"n": "count(x)"}},
     "compute[1] (aggregate): aggregate 'n': count: only count(*) supported here (use count_distinct for column counts)"),
    ({"op": "aggregate", "from": "A", "group_by": ["k"], "into": "T", "agg": {"n": "last(x, value = 1)"}},
     "compute[1] (aggregate): aggregate 'n': last: unknown named arg 'value'"),
    ({"op": "aggregate", "from": "A", "group_by": ["k"], "into": "T", "agg": {"n": "sum(x / 0)"}},
     "compute[1] (aggregate): aggregate: sum/avg: division by zero"),
    ({"op": "chain", "from": "A", "group_by": ["k"], "order_by": "nope", "edge": "N"},
     "compute[1] (chain): chain: order_by column 'nope' not in csv headers"),
    ({"op": "calendar", "type": "Day", "start": "2024-13-01", "end": "2025-12-31"},
     "compute[1] (calendar): calendar: invalid start '2024-13-01': input is out of range"),
    ({"op": "calendar", "type": "Day", "start": "2023-02-29", "end": "2024-12-31"},
     "compute[1] (calendar): calendar: invalid start '2023-02-29': input is out of range"),
    ({"op": "derive", "from": "A", "set": {"y": "x * 9223372036854775807"}},
     "compute[1] (derive): derive 'y': eval: type error: integer overflow"),
    ({"op": "filter", "from": "A", "where": "k > 1"},
     "compute[1] (filter): filter 'where' eval: type error: cmp: incompatible types string and int"),
]


@pytest.mark.parametrize("entry, message", RUN_ERRORS)
def test_run_errors_keep_earlier_files_only(tmp_path, entry, message):
    first = {"op": "derive", "from": "A", "set": {"z": "x + 1"}}
    msg = build_error(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}}, [first, entry],
                      {"a.csv": "id,k,x\n1,a,2\n2,b,3\n"})
    assert msg == message
    assert os.listdir(tmp_path / "computed") == ["A_derived.csv"]


def test_strict_input_dialect(tmp_path):
    msg = build_error(tmp_path, {"A": {"csv": "a.csv"}}, [{"op": "filter", "from": "A", "where": "true"}],
                      {"a.csv": "id,x\n1,2\n3\n"})
    assert msg.startswith("compute[0] (filter): filter: csv row: ")
    assert "has 1 fields, the header 2" in msg


# ---- aggregates folded on several workers ----

# Cells of every kind the cell reader tells apart: blanks, integers at the
# edge of 64 bits, decimals that round, NaN and infinities, texts, booleans.
MIXED_CELLS = ["", " ", "1", "01", " 1", "1.0", "-0", "-0.0", "0.5", "1e3", "nan", "inf", "-inf", "abc", "Zürich",
               "true", "no", "9223372036854775807", "9223372036854775808", "-9223372036854775809", "0.1",
               "0.30000000000000004", "9007199254740993", "9007199254740993.0", ".5", "5.", "+7", "1e400", "007"]

MIXED_AGGS = {"n": "count(*)", "sx": "sum(x)", "ay": "avg(y)", "mx": "max(x)", "mn": "min(y)", "mt": "max(t)",
              "cd": "count_distinct(x)", "ct": "count_distinct(t)", "fi": "first(x)", "la": "last(y)",
              "fb": "first(t, by = y)", "lb": "last(x, by = t)", "rl": "x", "eq": "sum(x == 1)",
              "cc": "max(concat(t, 'z'))", "li": "last([x, y])", "sb": "sum(b)"}


def mixed_rows(n, seed):
    rng = random.Random(seed)

    def cell():
        r = rng.random()
        if r < 0.3:
            return str(rng.randint(-1000, 1000))
        if r < 0.6:
            return "%.6f" % rng.uniform(-100, 100)
        return rng.choice(MIXED_CELLS)

    lines = ["id,g,h,x,y,t,b"]
    for i in range(n):
        g = "k%d" % rng.randrange(rng.choice([2, 40, 400]))
        lines.append(",".join([str(i + 1), g, rng.choice(["p", "q", ""]), cell(), cell(),
                               rng.choice(MIXED_CELLS + ["w1", "w2"]), rng.choice(["true", "0", "yes", "maybe", ""])]))
    return "\n".join(lines) + "\n"


def test_aggregate_on_many_workers_equals_one_worker(tmp_path):
    # Groups are folded by partition on the worker pool; a process held to
    # one CPU folds them all on one. Both must write the same bytes, over
    # three chunks of rows and keys of one and of two columns.
    compute = [{"op": "aggregate", "from": "S", "group_by": ["g"], "into": "G1", "agg": MIXED_AGGS},
               {"op": "aggregate", "from": "S", "group_by": ["g", "h"], "into": "G2", "agg": MIXED_AGGS},
               {"op": "aggregate", "from": "S", "group_by": ["h"], "into": "G3", "agg": MIXED_AGGS}]
    nodes = {"S": {"csv": "s.csv", "pk": "id", "properties": {"b": "bool"}}}
    files = {"s.csv": mixed_rows(70_000, 5)}
    many, one = tmp_path / "many", tmp_path / "one"
    build(many, nodes, compute, files)
    write(one, files)
    (one / "blueprint.json").write_text(json.dumps({"nodes": nodes, "compute": compute}))
    script = ("import os, sys; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
              "import ombrix; ombrix.from_blueprint_native(sys.argv[1])")
    subprocess.run([sys.executable, "-c", script, str(one / "blueprint.json")], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    names = sorted(os.listdir(many / "computed"))
    assert names == ["aggregate_G1.csv", "aggregate_G2.csv", "aggregate_G3.csv"]
    for name in names:
        assert read_computed(many, name) == read_computed(one, name), name
    g3 = read_csv(many / "computed" / "aggregate_G3.csv")
    assert g3.n.sum() == 70_000
    assert sorted(g3.h.tolist()) == ["", "p", "q"]


def failing_rows(n, failing, text_row=None):
    """Rows of 500 groups; each row of `failing` (row -> w) has d = 0, every
    other row w = 9; x is a text on `text_row`."""
    lines = ["id,g,w,x,d"]
    for i in range(1, n + 1):
        x = "abc" if i == text_row else str(i % 13)
        lines.append(f"{i},g{i % 500},{failing.get(i, 9)},{x},{0 if i in failing else 2}")
    return "\n".join(lines) + "\n"


# One aggregate of every kind, each dividing by d + (w - k)^2, zero on the
# rows of d = 0 and its own w = k: the message tells which row failed first.
def by_w(k):
    return f"x / (d + (w - {k}) * (w - {k}))"


ONE_PER_W = {"s": f"sum({by_w(0)})", "mn": f"min({by_w(1)})", "mx": f"max({by_w(2)})",
             "cd": f"count_distinct({by_w(3)})", "fb": f"first(1, by = {by_w(4)})", "lv": f"last({by_w(5)})",
             "lb": f"last(1, by = {by_w(6)})", "fv": f"first({by_w(7)}, by = 1)"}
W_MESSAGES = ["sum/avg", "min", "max", "count_distinct", "first: by", "last: value", "last: by", "first: value"]


@pytest.mark.parametrize("first_w", range(8))
def test_aggregate_reports_the_earliest_failure(tmp_path, first_w):
    # Sixteen failing rows in sixteen groups (so in several partitions), the
    # earliest of w = first_w: its message is the one reported.
    failing = {40_000 + 97 * k: (first_w + k) % 8 for k in range(16)}
    msg = build_error(tmp_path, {"A": {"csv": "a.csv", "pk": "id"}},
                      [{"op": "aggregate", "from": "A", "group_by": ["g"], "into": "T", "agg": ONE_PER_W}],
                      {"a.csv": failing_rows(80_000, failing)})
    assert msg == f"compute[0] (aggregate): aggregate: {W_MESSAGES[first_w]}: division by zero"


# (row of a text x, row of d = 0, aggregates, message): in one row the first
# aggregate's failure is reported; row-level entries and first without by
# evaluate on a group's first row only (g0's is row 500).
ROW_FAILURES = [
    (50_000, None, {"m": "max(x * 1)", "s": "sum(x / d)"},
     "aggregate: max: type error: Mul: incompatible types string and int"),
    (50_000, 70_001, {"s": "sum(x / d)", "m": "max(x * 1)"},
     "aggregate: sum/avg: type error: Div: incompatible types string and int"),
    (None, 66_000, {"n": "count(*)", "m": "max(x)", "s": "avg(1 / d)"}, "aggregate: sum/avg: division by zero"),
    (None, 500, {"s": "sum(x)", "r": "x / d"}, "aggregate: row-level agg: division by zero"),
    (None, 501, {"s": "sum(x)", "r": "x / d"}, None),
    (None, 500, {"f": "first(x / d)", "s": "sum(x / d)"}, "aggregate: first: value: division by zero"),
    (None, 501, {"f": "first(x / d)", "s": "sum(x)"}, None),
]


@pytest.mark.parametrize("text_row, zero_row, agg, message", ROW_FAILURES)
def test_aggregate_failures_within_a_row(tmp_path, text_row, zero_row, agg, message):
    nodes = {"A": {"csv": "a.csv", "pk": "id"}}
    compute = [{"op": "aggregate", "from": "A", "group_by": ["g"], "into": "T", "agg": agg}]
    files = {"a.csv": failing_rows(80_000, {zero_row: 0} if zero_row else {}, text_row)}
    if message is None:
        build(tmp_path, nodes, compute, files)
        assert read_computed(tmp_path, "aggregate_T.csv").count("\n") == 501
        return
    assert build_error(tmp_path, nodes, compute, files) == "compute[0] (aggregate): " + message
