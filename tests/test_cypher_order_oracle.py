"""ORDER BY, SKIP and LIMIT checked against a pandas / plain-Python oracle
over generated tables with many ties and nulls.

Rules the oracle encodes: null placement is chosen per key (an ascending key
puts nulls last, a descending key puts them first, unless NULLS FIRST/LAST
says otherwise) and does not flip with the direction; ties keep the input
order; two values that cannot be ordered against each other (a text and a
number, two lists) count as equal, so the next key decides.

Queries that combine ORDER BY with LIMIT run with the optimiser off: the
bounded top-k operators it may substitute leave null keys out by design, and
those are not what is being checked here (one test below checks them where
both must agree).
"""

import itertools
import random

import numpy as np
import pandas as pd
import pytest

import ombrix

N_ROWS = 400  # past the row count from which projection runs on the worker pool

TEXTS = ["", "a", "A", "b", "B", "ab", "a b", "\u00e9", "e\u0301", "\u65e5\u672c", "\U0001f600", "z", "Z9"]
FLOATS = [0.0, -0.0, 1.5, -1.5, 2.25, 1e-300, -1e300, float("inf"), float("-inf"), 7.0, 100.125]


def _frame(seed):
    rng = random.Random(seed)

    def maybe_null(v):
        return None if rng.random() < 0.15 else v

    return pd.DataFrame({
        "rid": np.arange(N_ROWS),
        "i": pd.array([maybe_null(rng.randint(-4, 4)) for _ in range(N_ROWS)], dtype="Int64"),
        # NaN is the frame's null for a float column
        "f": [np.nan if rng.random() < 0.15 else rng.choice(FLOATS) for _ in range(N_ROWS)],
        "s": pd.array([maybe_null(rng.choice(TEXTS)) for _ in range(N_ROWS)], dtype=object),
        # unique, never null: for the check against the top-k operators
        "u": rng.sample(range(10 * N_ROWS), N_ROWS),
    })


@pytest.fixture(scope="module", params=[11, 2024], ids=lambda s: f"seed{s}")
def loaded(request):
    df = _frame(request.param)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "Row", "rid", "rid")
    # Ties keep the order of the table ORDER BY receives, which is MATCH's
    # order; the oracle works on the frame in that order.
    scan = [r["rid"] for r in g.cypher("MATCH (n:Row) RETURN n.rid AS rid").to_list()]
    assert sorted(scan) == list(range(N_ROWS))
    return g, df.set_index("rid", drop=False).loc[scan].reset_index(drop=True)


NULLS = {"": None, " NULLS FIRST": False, " NULLS LAST": True}


def nulls_last(asc, nulls):
    return asc if nulls is None else nulls


def oracle_order(df, keys):
    """keys: list of (column, ascending, nulls_last) -> rid list in the expected order."""
    if len(keys) == 1:
        col, asc, last = keys[0]
        out = df.sort_values(col, ascending=asc, kind="stable", na_position="last" if last else "first")
        return list(out["rid"])
    # pandas has one null placement for all keys: give each key its own
    # placement through a rank column sorted before it.
    work = df.copy()
    by, ascending = [], []
    for n, (col, asc, last) in enumerate(keys):
        null = work[col].isna()
        work[f"_r{n}"] = null if last else ~null
        by += [f"_r{n}", col]
        ascending += [True, asc]
    return list(work.sort_values(by, ascending=ascending, kind="stable")["rid"])


def order_clause(keys, spell):
    return ", ".join(f"{spell(col)}{'' if asc else ' DESC'}{null}" for col, asc, null in keys)


def run_order(g, keys, spell, tail="", via_with=False, **kw):
    items = "n.rid AS rid, n.i AS i, n.f AS f, n.s AS s"
    if via_with:  # sorted by WITH, then projected again by RETURN
        q = f"MATCH (n:Row) WITH {items} ORDER BY {order_clause(keys, spell)}{tail} RETURN rid"
    else:
        q = f"MATCH (n:Row) RETURN {items} ORDER BY {order_clause(keys, spell)}{tail}"
    return [r["rid"] for r in g.cypher(q, **kw).to_list()]


SPELLINGS = {"alias": lambda c: c, "property": lambda c: f"n.{c}"}
SINGLE = [(col, asc, null) for col in "ifs" for asc in (True, False) for null in NULLS]
SINGLE_IDS = [f"{c}-{'asc' if a else 'desc'}{n or ' default'}" for c, a, n in SINGLE]


@pytest.mark.parametrize("spelling", [*SPELLINGS, "with"])
@pytest.mark.parametrize("col,asc,null", SINGLE, ids=SINGLE_IDS)
def test_one_key_matches_pandas(loaded, spelling, col, asc, null):
    g, df = loaded
    if spelling == "with":
        got = run_order(g, [(col, asc, null)], SPELLINGS["alias"], via_with=True)
    else:
        got = run_order(g, [(col, asc, null)], SPELLINGS[spelling])
    assert got == oracle_order(df, [(col, asc, nulls_last(asc, NULLS[null]))])


TWO = [
    ((c1, a1, n1), (c2, a2, n2))
    for c1, c2 in [("i", "f"), ("s", "i"), ("f", "s")]
    for a1, a2 in itertools.product((True, False), repeat=2)
    for n1, n2 in [("", ""), (" NULLS FIRST", " NULLS LAST"), (" NULLS LAST", ""), ("", " NULLS FIRST")]
]


@pytest.mark.parametrize("k1,k2", TWO, ids=[f"{a[0]}{'+' if a[1] else '-'}{a[2].strip() or 'dflt'}/"
                                             f"{b[0]}{'+' if b[1] else '-'}{b[2].strip() or 'dflt'}" for a, b in TWO])
def test_two_keys_match_pandas(loaded, k1, k2):
    g, df = loaded
    got = run_order(g, [k1, k2], SPELLINGS["property"])
    expected = oracle_order(df, [(c, a, nulls_last(a, NULLS[n])) for c, a, n in (k1, k2)])
    assert got == expected


WINDOWS = [(0, 0), (0, 1), (0, 37), (5, 10), (150, 1000), (N_ROWS - 1, 5), (N_ROWS, 3), (N_ROWS + 10, 1), (3, None),
           (None, N_ROWS)]


@pytest.mark.parametrize("skip,limit", WINDOWS)
@pytest.mark.parametrize("keys", [[("i", False, "")], [("s", True, " NULLS FIRST"), ("f", False, "")]],
                         ids=["i-desc", "s-asc-nf/f-desc"])
def test_skip_and_limit_cut_the_sorted_table(loaded, keys, skip, limit):
    g, df = loaded
    tail = (f" SKIP {skip}" if skip is not None else "") + (f" LIMIT {limit}" if limit is not None else "")
    full = oracle_order(df, [(c, a, nulls_last(a, NULLS[n])) for c, a, n in keys])
    lo = skip or 0
    expected = full[lo:] if limit is None else full[lo:lo + limit]
    assert run_order(g, keys, SPELLINGS["property"], tail, disable_optimizer=True) == expected
    assert run_order(g, keys, SPELLINGS["alias"], tail, via_with=True, disable_optimizer=True) == expected
    # the same window through parameters
    params = {}
    ptail = ""
    if skip is not None:
        ptail += " SKIP $skip"
        params["skip"] = skip
    if limit is not None:
        ptail += " LIMIT $limit"
        params["limit"] = limit
    assert run_order(g, keys, SPELLINGS["property"], ptail, params=params, disable_optimizer=True) == expected


@pytest.mark.parametrize("asc", [True, False])
@pytest.mark.parametrize("limit", [1, 10, N_ROWS + 5])
@pytest.mark.parametrize("optimise", [True, False], ids=["optimised", "plain"])
def test_order_limit_on_unique_keys_agrees_with_or_without_optimiser(loaded, asc, limit, optimise):
    # Unique non-null keys: every way of taking the first rows must agree.
    g, df = loaded
    q = f"MATCH (n:Row) RETURN n.rid AS rid ORDER BY n.u{'' if asc else ' DESC'} LIMIT {limit}"
    got = [r["rid"] for r in g.cypher(q, disable_optimizer=not optimise).to_list()]
    assert got == oracle_order(df, [("u", asc, True)])[:limit]


# --- UNWIND of generated lists: mixed numeric kinds in one key ------------------------------------


def py_order(items, asc, last):
    """Stable single-key order of (key, tag) pairs; key None is null; numbers only."""
    present = sorted((p for p in items if p[0] is not None), key=lambda p: p[0], reverse=not asc)
    nulls = [p for p in items if p[0] is None]
    return present + nulls if last else nulls + present


def unwind_pairs(pairs):
    # A RETURN replaces the rows' value bindings, so the key is projected
    # (as k) for ORDER BY to see it.
    params = {f"k{n}": k for n, (k, _) in enumerate(pairs)}
    body = ", ".join(f"[$k{n}, {tag}]" for n, (_, tag) in enumerate(pairs))
    return f"UNWIND [{body}] AS p", params


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("asc,null", [(a, n) for a in (True, False) for n in NULLS])
def test_unwound_numbers_of_both_kinds_sort_numerically(seed, asc, null):
    # Ints and floats in one key compare by value across kinds; 2 and 2.0 tie.
    rng = random.Random(seed)
    pairs = []
    for tag in range(rng.randint(1, 60)):
        roll = rng.random()
        if roll < 0.15:
            k = None
        elif roll < 0.55:
            k = rng.randint(-5, 5)
        else:
            k = rng.choice([float(rng.randint(-5, 5)), rng.randint(-50, 50) / 8, float("inf"), float("-inf"), -0.0])
        pairs.append((k, tag))
    head, params = unwind_pairs(pairs)
    dirn = "" if asc else " DESC"
    rows = ombrix.KnowledgeGraph().cypher(f"{head} RETURN p[1] AS tag, p[0] AS k ORDER BY k{dirn}{null}", params=params)
    expected = [tag for _, tag in py_order(pairs, asc, nulls_last(asc, NULLS[null]))]
    assert [r["tag"] for r in rows.to_list()] == expected


@pytest.mark.parametrize("suffix,expected", [
    ("", [1, 3, None]), (" DESC", [None, 3, 1]), (" ASC NULLS FIRST", [None, 1, 3]), (" DESC NULLS LAST", [3, 1, None]),
    (" NULLS LAST", [1, 3, None]), (" DESC NULLS FIRST", [None, 3, 1]),
])
def test_spelled_out_null_placement(suffix, expected):
    got = ombrix.KnowledgeGraph().cypher(f"UNWIND [3, null, 1] AS x RETURN x ORDER BY x{suffix}").to_list()
    assert [r["x"] for r in got] == expected


# --- keys that cannot be ordered --------------------------------------------------------------------


def _interleaved_kinds(rng, n):
    # A kind sequence with a text before some number and a number before some
    # text, so that grouping by kind changes it whichever kind goes first.
    while True:
        kinds = [rng.choice("nt") for _ in range(n)]
        text = "".join(kinds)
        if "t" in text and "n" in text and text.index("t") < text.rindex("n") and text.index("n") < text.rindex("t"):
            return kinds


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("asc", [True, False])
def test_interleaved_texts_and_numbers_keep_input_order(seed, asc):
    # Numbers rise among themselves and texts rise among themselves, but the
    # two kinds are interleaved at random. A text and a number count as equal,
    # so no pair of rows is out of order and the stable sort must leave the
    # table exactly as it was.
    rng = random.Random(seed)
    kinds = _interleaved_kinds(rng, rng.randint(3, 30))
    nums = sorted(rng.sample(range(-100, 100), kinds.count("n")), reverse=not asc)
    texts = sorted((rng.choice(["a", "b", "c", "\u00e9", "\u65e5", "Z"]) for _ in range(kinds.count("t"))),
                   reverse=not asc)
    it_n, it_t = iter(nums), iter(texts)
    pairs = [(next(it_n) if kind == "n" else next(it_t), tag) for tag, kind in enumerate(kinds)]
    head, params = unwind_pairs(pairs)
    got = ombrix.KnowledgeGraph().cypher(
        f"{head} RETURN p[1] AS tag, p[0] AS k ORDER BY k{'' if asc else ' DESC'}", params=params).to_list()
    assert [r["tag"] for r in got] == list(range(len(pairs)))


@pytest.mark.parametrize("literal", ["[[3], [1], [2]]", "[{a: 2}, {a: 1}]", "[[2], [1, 2], []]"])
@pytest.mark.parametrize("suffix", ["", " DESC"])
def test_keys_of_one_unordered_kind_keep_input_order(literal, suffix):
    g = ombrix.KnowledgeGraph()
    plain = g.cypher(f"UNWIND {literal} AS x RETURN x").to_list()
    assert g.cypher(f"UNWIND {literal} AS x RETURN x ORDER BY x{suffix}").to_list() == plain


# Each pair of values is incomparable and written in the order that a sort by
# kind would swap (for the direction given).
UNORDERED_MIXES = [
    ("['b', 1]", ""), ("[1, 'b']", " DESC"), ("[true, 1]", ""), ("[1, true]", " DESC"),
    ("[false, 'x']", ""), ("['x', false]", " DESC"), ("[[1], 'a']", ""), ("['a', [1]]", " DESC"),
    ("[$nan, 1.5]", ""), ("[1.5, $nan]", " DESC"),
]


@pytest.mark.parametrize("literal,suffix", UNORDERED_MIXES)
def test_keys_of_different_kinds_keep_input_order(literal, suffix):
    g = ombrix.KnowledgeGraph()
    params = {"nan": float("nan")}
    plain = [repr(r["x"]) for r in g.cypher(f"UNWIND {literal} AS x RETURN x", params=params).to_list()]
    got = [repr(r["x"]) for r in g.cypher(f"UNWIND {literal} AS x RETURN x ORDER BY x{suffix}", params=params)
           .to_list()]
    assert got == plain


@pytest.mark.parametrize("rows,suffix", [("[[1, 2], ['a', 1]]", ""), ("[['a', 2], [1, 1]]", " DESC")])
def test_second_key_decides_between_a_text_and_a_number(rows, suffix):
    # 1 and 'a' cannot be ordered, so the second key alone decides.
    q = f"UNWIND {rows} AS p RETURN p[1] AS t, p[0] AS k ORDER BY k{suffix}, t"
    assert [r["t"] for r in ombrix.KnowledgeGraph().cypher(q).to_list()] == [1, 2]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("asc", [True, False])
def test_dates_and_date_texts_sort_together(seed, asc):
    # A date orders against a text holding a date by that date. Texts in the
    # year-month-day form also order among themselves by date, so one key
    # that mixes both kinds has a single, well-defined order.
    rng = random.Random(seed)
    n = 60
    days = [pd.Timestamp("2024-01-01") + pd.Timedelta(days=rng.randint(0, 400)) for _ in range(n)]
    as_date = [rng.random() < 0.5 for _ in range(n)]
    df = pd.DataFrame({
        "rid": np.arange(n),
        "d": pd.Series([d if flag else None for d, flag in zip(days, as_date)], dtype="datetime64[us]"),
        "t": pd.array([None if flag else d.strftime("%Y-%m-%d") for d, flag in zip(days, as_date)], dtype=object),
        "day": days,
    })
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df[["rid", "d", "t"]], "Row", "rid", "rid")
    got = g.cypher(f"MATCH (n:Row) RETURN n.rid AS rid, coalesce(n.d, n.t) AS k ORDER BY k{'' if asc else ' DESC'}")
    expected = list(df.sort_values("day", ascending=asc, kind="stable")["rid"])
    assert [r["rid"] for r in got.to_list()] == expected


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("first", ["[n.i]", "{k: n.s}"])
def test_second_key_decides_when_the_first_cannot_order(seed, first):
    # Two lists (or two maps) never order against each other, so ORDER BY
    # [x], y must give the order of ORDER BY y alone.
    df = _frame(100 + seed)
    g = ombrix.KnowledgeGraph()
    g.add_nodes(df, "Row", "rid", "rid")
    with_first = g.cypher(f"MATCH (n:Row) RETURN n.rid AS rid ORDER BY {first}, n.f DESC").to_list()
    alone = g.cypher("MATCH (n:Row) RETURN n.rid AS rid ORDER BY n.f DESC").to_list()
    assert with_first == alone


@pytest.mark.parametrize("n", [20, 21, 300])
def test_equal_keys_keep_input_order(n):
    rows = ombrix.KnowledgeGraph().cypher(
        f"UNWIND range(0, {n - 1}) AS x RETURN x ORDER BY x % 1, 'same' DESC, null").to_list()
    assert [r["x"] for r in rows] == list(range(n))


@pytest.mark.parametrize("direction", ["", " DESC"])
def test_failing_key_fails_the_query(direction):
    # A key that fails to evaluate on some rows used to sort those rows as
    # nulls, hiding the error; it fails the query as it would in RETURN.
    g = ombrix.KnowledgeGraph()
    q = "UNWIND ['3', 'x', '1', 'y', '2'] AS t RETURN t ORDER BY size(range(1, t))" + direction
    with pytest.raises(ombrix.CypherExecutionError):
        g.cypher(q)
    assert [r["t"] for r in g.cypher("UNWIND ['3', '1', '2'] AS t RETURN t ORDER BY size(range(1, t))" + direction)
            .to_list()] == (["1", "2", "3"] if not direction else ["3", "2", "1"])


# --- LIMIT and SKIP values -------------------------------------------------------------------------

BAD_COUNTS = [("-1", -1), ("2.0", 2.0), ("'3'", "3"), ("null", None), ("true", True), ("-0.0", -0.0), ("0.5", 0.5)]


@pytest.mark.parametrize("word", ["LIMIT", "SKIP"])
@pytest.mark.parametrize("literal,param", BAD_COUNTS, ids=[c[0] for c in BAD_COUNTS])
@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
def test_counts_that_are_not_non_negative_integers_fail(word, literal, param, ordered):
    g = ombrix.KnowledgeGraph()
    order = " ORDER BY x" if ordered else ""
    text = f"{word} requires a non-negative integer"
    for q, params in [(f"UNWIND [1, 2] AS x RETURN x{order} {word} {literal}", None),
                      (f"UNWIND [1, 2] AS x RETURN x{order} {word} $n", {"n": param})]:
        with pytest.raises(ombrix.CypherExecutionError) as e:
            g.cypher(q, params=params)
        assert text in str(e.value), q


@pytest.mark.parametrize("expr,kept", [
    ("0", []), ("1 + 1", [3, 2]), ("toInteger('1')", [3]), ("size([1, 2, 3])", [3, 2, 1]), ("10", [3, 2, 1]),
    ("$five", [3, 2, 1]),
])
def test_limit_takes_expressions_of_literals_and_parameters(expr, kept):
    rows = ombrix.KnowledgeGraph().cypher(
        f"UNWIND [1, 3, 2] AS x RETURN x ORDER BY x DESC LIMIT {expr}", params={"five": 5},
        disable_optimizer=True).to_list()
    assert [r["x"] for r in rows] == kept


def test_limit_cannot_read_row_variables():
    with pytest.raises(ombrix.CypherExecutionError):
        ombrix.KnowledgeGraph().cypher("UNWIND [1, 2] AS x RETURN x LIMIT x")
