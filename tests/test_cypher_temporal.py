"""Dates, durations, validity intervals and timeseries functions as a Cypher
caller sees them: values, edge cases, and the exact error texts."""

import calendar
import datetime as dt
import math
import os
import random
import subprocess
import sys

import pandas as pd
import pytest

import ombrix

PREFIX = "Cypher execution error: "
MIN_YEAR, MAX_YEAR = -262143, 262142
# Days in one 400-year Gregorian cycle: dates 400 years apart are this many
# days apart, which carries Python's calendar beyond its year 9999.
CYCLE_DAYS = 146097


@pytest.fixture(scope="module")
def g():
    kg = ombrix.KnowledgeGraph()
    # "a": three months, the middle one missing; "b": three years; "c": a
    # year whose first month is missing.
    series = pd.DataFrame({
        "id": ["a", "a", "a", "b", "b", "b", "c", "c", "c"],
        "t": ["2020-1", "2020-2", "2020-3", "2019", "2020", "2021", "2020-6", "2020-1", "2021"],
        "x": [1.0, math.nan, 3.0, 10.0, 20.0, 30.0, 4.0, math.nan, 6.0],
        "y": [math.inf, -math.inf, math.nan, 5.0, math.nan, -1.0, 0.0, 0.0, 0.0],
    })
    kg.add_nodes(series, "S", "id", timeseries={"time": "t", "channels": ["x", "y"]})
    # Keys at both ends of the date range.
    far = pd.DataFrame({"id": ["f", "f"], "yr": [MIN_YEAR, MAX_YEAR], "x": [2.0, 5.0]})
    kg.add_nodes(far, "Far", "id", timeseries={"time": {"year": "yr"}, "channels": ["x"]})
    kg.add_nodes(pd.DataFrame({"id": ["p"]}), "Plain", "id")
    # Validity intervals: open at either end, closed, and none at all.
    validity = pd.DataFrame({
        "id": ["open_end", "open_start", "closed", "none"],
        "from": pd.to_datetime(["2020-01-01", None, "2020-01-01", None]),
        "to": pd.to_datetime([None, "2020-12-31", "2020-12-31", None]),
        "label": ["x", "x", "x", "x"],
    })
    kg.add_nodes(validity, "V", "id")
    links = pd.DataFrame({"a": ["closed"], "b": ["none"],
                          "since": pd.to_datetime(["2021-03-01"]), "until": pd.to_datetime(["2021-03-31"])})
    kg.add_connections(links, "LINK", "V", "a", "V", "b", columns=["since", "until"])
    return kg


def value(g, expr, **params):
    return g.cypher(f"RETURN {expr} AS v", params=params or None).to_list()[0]["v"]


def node_value(g, label, node_id, expr):
    rows = g.cypher(f"MATCH (n:{label}) WHERE n.id = '{node_id}' RETURN {expr} AS v").to_list()
    assert len(rows) == 1
    return rows[0]["v"]


def error_of(g, query):
    with pytest.raises(ombrix.CypherExecutionError) as e:
        g.cypher(query)
    return str(e.value)


def same(got, expected):
    """Equal with the kind kept, -0.0 told apart from 0.0 and NaN never expected."""
    if isinstance(expected, float):
        return isinstance(got, float) and got == expected and math.copysign(1, got) == math.copysign(1, expected)
    return type(got) is type(expected) and got == expected


# ---- dates and durations ------------------------------------------------------------

DATE_CASES = [
    ("date('2020')", "2020-01-01"), ("date('2020-3')", "2020-03-01"), ("date('2020-3-5')", "2020-03-05"),
    ("date(' 2024-02-29 ')", "2024-02-29"), ("date('+2020-+1-+2')", "2020-01-02"),
    ("date('2020-13-01')", None), ("date('2023-02-29')", None), ("date('garbage')", None), ("date('')", None),
    # A year cannot be written with a minus sign: the text splits into too many parts.
    ("date('-500')", None), ("date('262143')", None),
    # A year has four digits, or a "+" before any other count: date('201507')
    # used to be the year 201507, date('0-1-1') the year 0.
    ("date('0000-1-1')", "0000-01-01"), ("date('+262142-12-31')", "+262142-12-31"),
    ("date('0-1-1')", None), ("date('262142-12-31')", None), ("date('201507')", None), ("date('+5-1-1')", "0005-01-01"),
    ("date(null)", None), ("date(date('2020-5'))", "2020-05-01"),
    ("datetime('2024-03-15T10:30:00')", "2024-03-15"), ("datetime('2024-03')", "2024-03-01"),
    ("datetime('2024-03-15t10:30')", None), ("datetime('garbage')", None), ("datetime('T')", None),
    ("datetime(null)", None), ("datetime(date('1999'))", "1999-01-01"),
    ("date_diff(date('2020-03-01'), date('2020-02-01'))", 29), ("datediff(date('2021-03-01'), date('2021-02-01'))", 28),
    ("date_diff(date('2020'), date('2021'))", -366), ("date_diff(null, 5)", None), ("date_diff(5, null)", None),
    ("date_diff(date('2020'), null)", None),
    ("date_diff(date('+262142-12-31'), date('0000-1-1'))", 95_745_764),
    ("duration.between(date('2020-02-01'), date('2020-03-01'))", {"months": 0, "days": 29, "seconds": 0}),
    ("duration.between(date('2020-03-01'), date('2020-02-01'))", {"months": 0, "days": -29, "seconds": 0}),
    ("duration.between(null, 'x')", None), ("duration.between(date('2020'), null)", None),
    ("duration({years: 1, weeks: 2, hours: 1.9})", {"months": 12, "days": 14, "seconds": 3600}),
    ("duration({})", {"months": 0, "days": 0, "seconds": 0}),
    ("duration({days: 1, days: 2, months: null})", {"months": 0, "days": 3, "seconds": 0}),
    ("duration({minutes: -1.5, seconds: 7})", {"months": 0, "days": 0, "seconds": -53}),
    ("duration({months: -2.9, years: -1})", {"months": -14, "days": 0, "seconds": 0}),
    # Months and days keep the low 32 bits of their 64-bit totals; sums wrap round.
    ("duration({days: 4294967297})", {"months": 0, "days": 1, "seconds": 0}),
    ("duration({seconds: 9223372036854775807, seconds: 1})",
     {"months": 0, "days": 0, "seconds": -9223372036854775808}),
    ("duration({days: 1e300})", {"months": 0, "days": -1, "seconds": 0}),
]


@pytest.mark.parametrize("expr,expected", DATE_CASES)
def test_date_and_duration_values(g, expr, expected):
    assert same(value(g, expr), expected)


def test_datetime_without_argument_is_todays_local_date(g):
    before = dt.date.today()
    got = value(g, "datetime()")
    after = dt.date.today()
    assert got in {before.isoformat(), after.isoformat()}


@pytest.mark.parametrize("tz", ["Nowhere/Bogus", ":Also/Missing", ""])
def test_datetime_without_a_known_zone_falls_back_to_utc(tz):
    # A fresh process, so that the zone is looked up under this TZ.
    env = dict(os.environ, TZ=tz, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    script = "import ombrix; print(ombrix.KnowledgeGraph().cypher('RETURN datetime() AS v').to_list()[0]['v'])"
    before = dt.datetime.now(dt.timezone.utc).date()
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    after = dt.datetime.now(dt.timezone.utc).date()
    got = out.stdout.strip()
    assert dt.date.fromisoformat(got)
    # TZ names no zone, so the system zone decides; when that cannot be
    # read either the date is the UTC one.
    if not os.path.isfile("/etc/localtime"):
        assert got in {before.isoformat(), after.isoformat()}


def test_date_rules_hold_for_the_row_not_only_for_literals(g):
    rows = g.cypher("UNWIND ['2020-1-5', 'x', null] AS s RETURN date(s) AS d, date_diff(date(s), date('2020')) AS n"
                    ).to_list()
    assert rows == [{"d": "2020-01-05", "n": 4}, {"d": None, "n": None}, {"d": None, "n": None}]


def python_days(y, m, d):
    """Days from 0001-01-01 to (y, m, d) for any year, through 400-year cycles."""
    shift = 0
    while y < 1:
        y, shift = y + 400, shift - CYCLE_DAYS
    while y > 9999:
        y, shift = y - 400, shift + CYCLE_DAYS
    return (dt.date(y, m, d) - dt.date(1, 1, 1)).days + shift


def random_dates(rng, count, lo, hi):
    out = []
    for _ in range(count):
        y = rng.randint(lo, hi)
        m = rng.randint(1, 12)
        # Leap years repeat every 400 years, so a year in 2000..2399 stands in.
        d = rng.randint(1, calendar.monthrange(2000 + y % 400, m)[1])
        out.append((y, m, d))
    return out


def test_dates_and_differences_agree_with_pythons_calendar(g):
    rng = random.Random(20240315)
    # Python's range, then the date type's whole non-negative range.
    pairs = list(zip(random_dates(rng, 150, 1, 9999), random_dates(rng, 150, 1, 9999)))
    pairs += list(zip(random_dates(rng, 100, 0, MAX_YEAR), random_dates(rng, 100, 0, MAX_YEAR)))
    def text(y, m, d):
        return f"{y:04d}-{m}-{d}" if y <= 9999 else f"+{y}-{m}-{d}"

    items = ", ".join(f"{{a: '{text(*a)}', b: '{text(*b)}'}}" for a, b in pairs)
    rows = g.cypher(f"UNWIND [{items}] AS p RETURN date(p.a) AS a, date_diff(date(p.a), date(p.b)) AS diff, "
                    "duration.between(date(p.a), date(p.b)) AS dur").to_list()
    assert len(rows) == len(pairs)
    for (a, b), row in zip(pairs, rows):
        want = python_days(*a) - python_days(*b)
        assert row["diff"] == want, (a, b)
        assert row["dur"] == {"months": 0, "days": -want, "seconds": 0}, (a, b)
        if a[0] <= 9999:
            assert row["a"] == dt.date(*a).isoformat()
        else:
            assert row["a"] == f"+{a[0]}-{a[1]:02d}-{a[2]:02d}"


def test_durations_agree_with_pythons_timedelta(g):
    rng = random.Random(7)
    for _ in range(40):
        parts = {k: rng.choice([rng.randint(-10**6, 10**6), rng.uniform(-1e5, 1e5)])
                 for k in ("years", "months", "weeks", "days", "hours", "minutes", "seconds")}
        n = {k: math.trunc(v) for k, v in parts.items()}
        literal = ", ".join(f"{k}: {v!r}" for k, v in parts.items())
        got = value(g, f"duration({{{literal}}})")
        span = dt.timedelta(weeks=n["weeks"], days=n["days"], hours=n["hours"], minutes=n["minutes"],
                            seconds=n["seconds"])
        assert got["months"] == 12 * n["years"] + n["months"]
        assert got["days"] * 86400 + got["seconds"] == span.days * 86400 + span.seconds
        assert got["days"] == 7 * n["weeks"] + n["days"]


DATE_ERRORS = [
    ("date(2020)", "date() argument must be a string, got Int64(2020)"),
    ("date(1.5)", "date() argument must be a string, got Float64(1.5)"),
    ("date()", "date() requires 1 argument: date('2020-01-15')"),
    ("date('2020', 'x')", "date() requires 1 argument: date('2020-01-15')"),
    ("datetime(true)", "datetime() argument must be a string, got Boolean(true)"),
    ("datetime('a', 'b')",
     "datetime() requires 0 or 1 argument: datetime() or datetime('2024-03-15T10:30:00')"),
    ("date_diff(5, date('2020'))", "date_diff() arguments must be dates"),
    ("date_diff('2020', '2021')", "date_diff() arguments must be dates"),
    ("date_diff(date('2020'))", "date_diff() requires 2 date arguments"),
    ("datediff(1, 2, 3)", "date_diff() requires 2 date arguments"),
    # The count is checked before anything is evaluated.
    ("date_diff(range(1, 2, 0))", "date_diff() requires 2 date arguments"),
    ("date(range(1, 2, 0))", "range() step must not be zero"),
    ("duration({days: range(1, 2, 0), Days: 1})", "range() step must not be zero"),
    ("duration.between(date('2020'))", "duration.between() requires 2 datetime arguments"),
    ("duration.between(1, 2)", "duration.between() arguments must be datetime values"),
    ("duration()", "duration() requires 1 map argument: duration({days: N})"),
    ("duration({days: 1}, {days: 2})", "duration() requires 1 map argument: duration({days: N})"),
    ("duration($m)", "duration() requires a map literal: duration({days: N})"),
    ("duration(5)", "duration() requires a map literal: duration({days: N})"),
    ("duration({Days: 1})",
     "duration(): unknown key 'Days' (expected years/months/weeks/days/hours/minutes/seconds)"),
    ("duration({days: 'x'})", "duration({days: ...}) expects a number"),
    ("duration({days: true})", "duration({days: ...}) expects a number"),
    # The value is read before the key is checked.
    ("duration({fortnights: 'x'})", "duration({fortnights: ...}) expects a number"),
    ("duration({days: 1, bogus: 2, hours: 'x'})",
     "duration(): unknown key 'bogus' (expected years/months/weeks/days/hours/minutes/seconds)"),
]


@pytest.mark.parametrize("expr,message", DATE_ERRORS)
def test_date_and_duration_errors(g, expr, message):
    with pytest.raises(ombrix.CypherExecutionError) as e:
        value(g, expr, m={"days": 1})
    assert str(e.value) == PREFIX + message


# ---- validity intervals ---------------------------------------------------------------

VALID_CASES = [
    # (node, date text or null, expected)
    ("none", "date('2020-06-01')", True), ("none", "null", True),
    ("open_end", "date('2019-12-31')", False), ("open_end", "date('2020-01-01')", True),
    ("open_end", "date('3000')", True), ("open_end", "null", False),
    ("open_start", "date('1000')", True), ("open_start", "date('2020-12-31')", True),
    ("open_start", "date('2021')", False),
    ("closed", "date('2020-06-15')", True), ("closed", "date('2021')", False), ("closed", "null", False),
    # Dates compare with date texts; a value that does not compare makes the test fail.
    ("closed", "'2020-06-15'", True), ("closed", "'2021-06-15'", False), ("closed", "20200615", False),
]


@pytest.mark.parametrize("node,when,expected", VALID_CASES)
def test_valid_at(g, node, when, expected):
    assert node_value(g, "V", node, f"valid_at(n, {when}, 'from', 'to')") is expected


DURING_CASES = [
    ("closed", "date('2019'), date('2020-01-01')", True), ("closed", "date('2020-12-31'), date('2022')", True),
    ("closed", "date('2019'), date('2019-12-31')", False), ("closed", "date('2021'), date('2022')", False),
    ("closed", "date('2019'), date('2030')", True),
    # Reversed bounds inside the interval still touch it at both tests.
    ("closed", "date('2020-09'), date('2020-03')", True),
    ("open_end", "date('1900'), date('1901')", False), ("open_end", "date('5000'), date('5001')", True),
    # A null bound fails every test that reads it.
    ("open_start", "null, date('1000')", False), ("open_end", "date('2021'), null", False),
    ("none", "null, null", True),
    ("closed", "null, date('2020-06')", False),
]


@pytest.mark.parametrize("node,bounds,expected", DURING_CASES)
def test_valid_during(g, node, bounds, expected):
    assert node_value(g, "V", node, f"valid_during(n, {bounds}, 'from', 'to')") is expected


def test_validity_of_relationships_and_unbound_variables(g):
    rows = g.cypher(
        "MATCH (a:V)-[r:LINK]->(b:V) RETURN valid_at(r, date('2021-03-15'), 'since', 'until') AS inside, "
        "valid_at(r, date('2021-04-01'), 'since', 'until') AS after, "
        "valid_during(r, date('2021-01'), date('2021-03-01'), 'since', 'until') AS touching, "
        "valid_at(zz, date('2021-04-01'), 'since', 'until') AS unbound").to_list()
    assert rows == [{"inside": True, "after": False, "touching": True, "unbound": True}]


VALID_ERRORS = [
    ("valid_at(n, date('2020'), 'from')", "valid_at() requires 4 arguments: (entity, date, from_field, to_field)"),
    ("valid_at(n.id, date('2020'), 'from', 'to')",
     "valid_at(): first argument must be a node or relationship variable"),
    ("valid_at(n, date('2020'), 1, 'to')", "valid_at(): from_field (3rd arg) must be a string"),
    ("valid_at(n, date('2020'), 'from', null)", "valid_at(): to_field (4th arg) must be a string"),
    # A failing argument is the result, before later arguments are checked.
    ("valid_at(n, range(1, 2, 0), 1, 'to')", "range() step must not be zero"),
    ("valid_during(n, null, range(1, 2, 0), 5, 'to')", "range() step must not be zero"),
    ("valid_during(n, null, 'from', 'to')",
     "valid_during() requires 5 arguments: (entity, start, end, from_field, to_field)"),
    ("valid_during('n', null, null, 'from', 'to')",
     "valid_during(): first argument must be a node or relationship variable"),
    ("valid_during(n, null, null, 5, 'to')", "valid_during(): from_field (4th arg) must be a string"),
    ("valid_during(n, null, null, 'from', [1])", "valid_during(): to_field (5th arg) must be a string"),
]


@pytest.mark.parametrize("expr,message", VALID_ERRORS)
def test_validity_errors(g, expr, message):
    text = error_of(g, f"MATCH (n:V) WHERE n.id = 'closed' RETURN {expr} AS v")
    assert text == PREFIX + message


# ---- timeseries -------------------------------------------------------------------------

TS_CASES = [
    ("a", "ts_sum(n.x)", 4.0), ("a", "ts_avg(n.x)", 2.0), ("a", "ts_count(n.x)", 2),
    ("a", "ts_min(n.x)", 1.0), ("a", "ts_max(n.x)", 3.0),
    ("a", "ts_sum(n.x, '2020-2')", -0.0), ("a", "ts_avg(n.x, '2020-2')", None), ("a", "ts_count(n.x, '2020-2')", 0),
    ("a", "ts_min(n.x, '2020-2')", None), ("a", "ts_max(n.x, '2020-2')", None),
    ("a", "ts_sum(n.x, '2020')", 4.0), ("a", "ts_sum(n.x, '2020-3-1')", 3.0), ("a", "ts_sum(n.x, '2020-3-2')", -0.0),
    ("a", "ts_sum(n.x, null)", 4.0), ("a", "ts_sum(n.x, null, '2020-2')", 1.0), ("a", "ts_sum(n.x, '2020-2', null)", 3.0),
    ("a", "ts_sum(n.x, date('2020-01-15'))", -0.0), ("a", "ts_sum(n.x, 2020, 2020)", 4.0),
    ("a", "ts_at(n.x, '2020-2')", None), ("a", "ts_at(n.x, '2020')", 1.0), ("a", "ts_at(n.x, '2020-3-1')", 3.0),
    ("a", "ts_at(n.x, '2020-3-2')", None), ("a", "ts_at(n.x, null)", None), ("a", "ts_at(n.x, date('2020-3'))", 3.0),
    ("a", "ts_at(n.x, 2020)", 1.0),
    ("a", "ts_first(n.x)", 1.0), ("a", "ts_last(n.x)", 3.0),
    ("a", "ts_delta(n.x, '2020-1', '2020-3')", 2.0), ("a", "ts_delta(n.x, '2020-3', '2020-1')", -2.0),
    ("a", "ts_delta(n.x, '2020-2', '2020-3')", None), ("a", "ts_delta(n.x, null, '2020-3')", None),
    ("a", "ts_delta(n.x, '2020-1', '2021')", None),
    # The first key of a period decides; a missing first value is not replaced by a later one.
    ("b", "ts_delta(n.x, '2019', 2021)", 20.0), ("a", "ts_delta(n.x, '2020', '2020-3')", 2.0),
    ("c", "ts_delta(n.x, '2020', '2021')", None), ("c", "ts_delta(n.x, '2020-6', '2021')", 2.0),
    ("c", "ts_first(n.x)", 4.0), ("c", "ts_sum(n.x, '2020')", 4.0), ("c", "ts_at(n.x, '2020-6')", 4.0),
    # Rows arrive unsorted; the keys are kept in date order.
    ("c", "ts_series(n.x)", [{"time": "2020-01-01", "value": None}, {"time": "2020-06-01", "value": 4.0},
                             {"time": "2021-01-01", "value": 6.0}]),
    ("a", "ts_series(n.x, '2020-02', null)", [{"time": "2020-02-01", "value": None},
                                               {"time": "2020-03-01", "value": 3.0}]),
    ("a", "ts_series(n.x, '2020-3')", [{"time": "2020-03-01", "value": 3.0}]),
    ("a", "ts_series(n.x, '2021')", []),
    # Infinities count as missing, exactly like NaN.
    ("a", "ts_sum(n.y)", -0.0), ("a", "ts_count(n.y)", 0), ("a", "ts_first(n.y)", None), ("a", "ts_last(n.y)", None),
    ("a", "ts_at(n.y, '2020-1')", None),
    ("a", "ts_series(n.y)", [{"time": "2020-01-01", "value": None}, {"time": "2020-02-01", "value": None},
                             {"time": "2020-03-01", "value": None}]),
    ("b", "ts_first(n.y)", 5.0), ("b", "ts_last(n.y)", -1.0), ("b", "ts_min(n.y)", -1.0),
    ("b", "ts_avg(n.y)", 2.0),
    # Reversed bounds select nothing.
    ("b", "ts_sum(n.x, '2021', '2019')", -0.0), ("b", "ts_count(n.x, '2021', '2019')", 0),
    ("b", "ts_series(n.x, '2021', '2019')", []), ("b", "ts_avg(n.x, '2021', '2019')", None),
    ("b", "ts_sum(n.x, 2020, 2021)", 50.0), ("b", "ts_sum(n.x, '2020-6', 2021)", 30.0),
    ("b", "ts_sum(n.x, '2019-12-31', '2020-1')", 20.0), ("b", "ts_count(n.x, 2019, '2019-12')", 1),
    # Bounds at both ends of the date range.
    ("f", "ts_sum(n.x, -262143, 262142)", 7.0), ("f", "ts_at(n.x, -262143)", 2.0),
    ("f", "ts_delta(n.x, -262143, '+262142-12')", None), ("f", "ts_delta(n.x, -262143, 262142)", 3.0),
    ("f", "ts_sum(n.x, '+262142-12')", -0.0), ("f", "ts_count(n.x, '+262142')", 1),
    ("f", "ts_series(n.x)", [{"time": "-262143-01-01", "value": 2.0}, {"time": "+262142-01-01", "value": 5.0}]),
]


@pytest.mark.parametrize("node,expr,expected", TS_CASES)
def test_timeseries_functions(g, node, expr, expected):
    label = "Far" if node == "f" else "S"
    assert same(node_value(g, label, node, expr), expected)


def test_timeseries_over_many_rows(g):
    rows = g.cypher("MATCH (n:S) RETURN n.id AS id, ts_sum(n.x) AS s, ts_series(n.x, 2020) AS s20 "
                    "ORDER BY id").to_list()
    assert rows == [
        {"id": "a", "s": 4.0, "s20": [{"time": "2020-01-01", "value": 1.0}, {"time": "2020-02-01", "value": None},
                                     {"time": "2020-03-01", "value": 3.0}]},
        {"id": "b", "s": 60.0, "s20": [{"time": "2020-01-01", "value": 20.0}]},
        {"id": "c", "s": 10.0, "s20": [{"time": "2020-01-01", "value": None}, {"time": "2020-06-01", "value": 4.0}]},
    ]


def test_missing_channel_lists_the_channels_present(g):
    text = error_of(g, "MATCH (n:S) WHERE n.id = 'a' RETURN ts_sum(n.z) AS v")
    head = PREFIX + "ts_*(): channel 'z' not found on node 'n'. Available: "
    assert text.startswith(head)
    assert text[len(head):] in ('["x", "y"]', '["y", "x"]')


TS_ERRORS = [
    ("S", "ts_sum(n.x, 1e3)", "ts_*() date argument must be a string, integer, date, or null, got Float64(1000.0)"),
    ("S", "ts_sum(n.x, true)", "ts_*() date argument must be a string, integer, date, or null, got Boolean(true)"),
    ("S", "ts_sum(n.x, 300000)", "ts_*() invalid year: 300000"),
    ("S", "ts_at(n.x, -262144)", "ts_*() invalid year: -262144"),
    # An integer beyond 32 bits is no year, whatever its low bits say.
    ("S", "ts_sum(n.x, 4294969316)", "ts_*() invalid year: 4294969316"),
    ("S", "ts_sum(n.x, '2020-13')", "Invalid date: 2020-13 out of range"),
    ("S", "ts_sum(n.x, '20x0')", "Invalid year '20x0' in date string '20x0'"),
    ("S", "ts_sum(5)", "ts_*() first argument must be a property access (e.g. n.channel)"),
    ("S", "ts_sum(n)", "ts_*() first argument must be a property access (e.g. n.channel)"),
    ("S", "ts_sum(m.x)", "ts_*(): variable 'm' is not bound to a node"),
    ("Plain", "ts_first(n.x)", "ts_*(): node 'n' has no timeseries data"),
    # The channel is resolved before the bounds are read; bounds left to right.
    ("Plain", "ts_sum(n.x, 1e3)", "ts_*(): node 'n' has no timeseries data"),
    ("S", "ts_sum(n.x, 1e3, 300000)",
     "ts_*() date argument must be a string, integer, date, or null, got Float64(1000.0)"),
    ("S", "ts_delta(n.x, null, 300000)", "ts_*() invalid year: 300000"),
    # Counts come before anything else.
    ("S", "ts_sum()", "ts_sum() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_avg(5, 1, 2, 3)", "ts_avg() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_min(n.x, 1, 2, 3)", "ts_min() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_max()", "ts_max() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_count()", "ts_count() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_series()", "ts_series() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"),
    ("S", "ts_at(n.x)", "ts_at() requires 2 arguments: (n.channel, '2020-2')"),
    ("S", "ts_first(n.x, 1)", "ts_first() requires 1 argument: (n.channel)"),
    ("S", "ts_last()", "ts_last() requires 1 argument: (n.channel)"),
    ("S", "ts_delta(n.x, '2020')", "ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')"),
]


@pytest.mark.parametrize("label,expr,message", TS_ERRORS)
def test_timeseries_errors(g, label, expr, message):
    text = error_of(g, f"MATCH (n:{label}) RETURN {expr} AS v LIMIT 1")
    assert text == PREFIX + message


def test_function_names_are_found_in_any_ascii_case(g):
    assert value(g, "DATE_DIFF(Date('2020-03-01'), DATE('2020-02-01'))") == 29
    assert value(g, "Duration.Between(date('2020'), date('2020-1-2'))") == {"months": 0, "days": 1, "seconds": 0}
