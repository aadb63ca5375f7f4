"""Scalar functions compared with Python over many generated inputs: case
mapping over whole Unicode blocks, trimming over every white-space code
point, the float functions over random and special floats, range() over
random bounds and steps, and the slicing / splitting / replacing functions
over random non-ASCII texts (positions count Unicode scalar values).

Every value travels as its own query parameter inside a list literal
([$a0, $a1, ...]): a Python list passed as one parameter would arrive as list
text, whose reader trims and re-parses the items.
"""

import math
import random
import unicodedata
from decimal import ROUND_HALF_UP, Decimal

import pandas as pd
import pytest

import ombrix

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
CHUNK = 4000


@pytest.fixture(scope="module")
def g():
    return ombrix.KnowledgeGraph()


def call_many(g, expr, arg_rows):
    """Evaluate expr (with {0}, {1}, ... standing for the arguments) once per
    tuple of arg_rows; returns the results in arg_rows order."""
    out = []
    for lo in range(0, len(arg_rows), CHUNK):
        chunk = arg_rows[lo:lo + CHUNK]
        params, items = {}, []
        for n, args in enumerate(chunk):
            names = []
            for j, a in enumerate(args):
                params[f"a{n}_{j}"] = a
                names.append(f"$a{n}_{j}")
            items.append("[" + ", ".join([str(n)] + names) + "]")
        width = len(chunk[0])
        call = expr.format(*[f"t[{j + 1}]" for j in range(width)])
        q = f"UNWIND [{', '.join(items)}] AS t RETURN t[0] AS i, {call} AS v"
        rows = g.cypher(q, params=params).to_list()
        assert sorted(r["i"] for r in rows) == list(range(len(chunk)))
        by_index = {r["i"]: r["v"] for r in rows}
        out += [by_index[n] for n in range(len(chunk))]
    return out


def mismatches(args_list, got, want, same=lambda a, b: a == b and type(a) is type(b)):
    return [(args, g, w) for args, g, w in zip(args_list, got, want) if not same(g, w)][:10]


# --- case mapping ---------------------------------------------------------------------------------

BLOCKS = {
    "basic-latin-latin1": (0x0000, 0x0100), "latin-extended-a-b": (0x0100, 0x0250), "ipa": (0x0250, 0x02B0),
    "greek-coptic": (0x0370, 0x0400), "cyrillic": (0x0400, 0x0530), "armenian": (0x0530, 0x0590),
    "georgian": (0x10A0, 0x1100), "cherokee": (0x13A0, 0x1400), "georgian-mtavruli": (0x1C90, 0x1CC0),
    "latin-extended-additional": (0x1E00, 0x1F00), "greek-extended": (0x1F00, 0x2000),
    "letterlike-number-forms": (0x2100, 0x2190), "enclosed": (0x2460, 0x2500), "glagolitic": (0x2C00, 0x2C60),
    "latin-extended-c": (0x2C60, 0x2C80), "coptic": (0x2C80, 0x2D00), "georgian-supplement": (0x2D00, 0x2D30),
    "cyrillic-extended-b": (0xA640, 0xA6A0), "latin-extended-d": (0xA720, 0xA800),
    "cherokee-supplement": (0xAB70, 0xABC0), "ligatures": (0xFB00, 0xFB50), "fullwidth": (0xFF00, 0xFF70),
    "deseret": (0x10400, 0x10450), "osage": (0x104B0, 0x10500), "adlam": (0x1E900, 0x1E960),
}


def _block(lo, hi):
    return [(chr(c),) for c in range(lo, hi) if not 0xD800 <= c < 0xE000]


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("fn,py", [("toUpper", str.upper), ("toLower", str.lower)])
def test_case_mapping_over_whole_blocks(g, block, fn, py):
    # Full mappings: one code point may become several (ß -> SS, ŉ -> ʼN).
    args = _block(*BLOCKS[block])
    got = call_many(g, f"{fn}({{0}})", args)
    assert mismatches(args, got, [py(a) for (a,) in args]) == []


@pytest.mark.parametrize("fn,py", [("toUpper", str.upper), ("toLower", str.lower)])
def test_case_mapping_of_every_assigned_code_point(g, fn, py):
    args = [(chr(c),) for c in range(0x110000)
            if not 0xD800 <= c < 0xE000 and unicodedata.category(chr(c)) != "Cn"]
    got = call_many(g, f"{fn}({{0}})", args)
    assert mismatches(args, got, [py(a) for (a,) in args]) == []


WORDS = ["\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3 \u0391\u03a3.", "\u03a3", "\u0391.\u03a3",
         "\u0391\u03a3\u0391", "A\u00ad\u03a3", "\u0130stanbul", "\u01c5emal", "\uFB03x", "Stra\u00dfe",
         "\u1FBC\u0345", "\u0587", "mIxEd \u0413\u0440\u0443\u0437\u0438\u044f", "\U00010400\U00010428", "", "123 !"]


@pytest.mark.parametrize("fn,py", [("toUpper", str.upper), ("toLower", str.lower), ("toUpperCase", str.upper),
                                   ("toLowerCase", str.lower)])
def test_case_mapping_of_words_in_context(g, fn, py):
    # Context matters for lower-casing a capital sigma: final form at the end
    # of a word, medial form elsewhere.
    args = [(w,) for w in WORDS]
    assert mismatches(args, call_many(g, f"{fn}({{0}})", args), [py(w) for w in WORDS]) == []


@pytest.mark.parametrize("fn", ["toUpper", "toLower"])
def test_case_mapping_of_non_text_is_null(g, fn):
    args = [(5,), (2.5,), (True,), (None,)]
    assert call_many(g, f"{fn}({{0}})", args) == [None] * 4


# --- trimming -------------------------------------------------------------------------------------

# The Unicode White_Space property. Python's own str.strip() also drops
# U+001C..U+001F, which are not white space and must stay.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
NOT_WHITE = "\x1c\x1d\x1e\x1f\u200b\u200c\u200d\u2060\ufeff\u180e\u00ad\x00"

TRIMS = [("trim", lambda s: s.strip(WHITE)), ("btrim", lambda s: s.strip(WHITE)),
         ("ltrim", lambda s: s.lstrip(WHITE)), ("rtrim", lambda s: s.rstrip(WHITE))]


def _trim_inputs():
    rng = random.Random(7)
    out = []
    for w in WHITE + NOT_WHITE:
        out += [(w,), (w * 3,), (w + "x" + w,), ("x" + w + "y",), (w + "\u00e9 " + w + "\t",)]
    pool = list(WHITE + NOT_WHITE) + ["a", "\u00e9", "\u65e5", "\U0001f600", "e\u0301"]
    for _ in range(600):
        out.append(("".join(rng.choice(pool) for _ in range(rng.randint(0, 10))),))
    return out


@pytest.mark.parametrize("fn,py", TRIMS, ids=[t[0] for t in TRIMS])
def test_trimming_removes_exactly_unicode_white_space(g, fn, py):
    args = _trim_inputs() + [(-12,), (None,)]  # a number is trimmed as its text; null stays null
    got = call_many(g, f"{fn}({{0}})", args)
    assert mismatches(args, got, [None if s is None else py(str(s)) for (s,) in args]) == []


# --- float functions ------------------------------------------------------------------------------


def _numbers(seed, n=1500):
    rng = random.Random(seed)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
               4503599627370495.5, 4503599627370497.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
               -1.7976931348623157e308, math.inf, -math.inf, math.nan, 709.782712893384, 709.8, -745.2, 1e-8]
    ints = [0, 1, -1, 7, -7, 10, 1000, I64_MAX, I64_MIN, I64_MIN + 1, 2**53 + 1, -(2**53) - 1]
    out = special + ints
    while len(out) < n:
        roll = rng.random()
        if roll < 0.3:
            out.append(rng.uniform(-1000, 1000))
        elif roll < 0.55:
            out.append(rng.choice([-1, 1]) * 10 ** rng.uniform(-320, 308))
        elif roll < 0.7:
            out.append(rng.randint(-2000, 2000) / 4)  # many exact halves and quarters
        elif roll < 0.85:
            out.append(rng.randint(-10**6, 10**6))
        else:
            out.append(rng.randint(I64_MIN, I64_MAX))
    return out


NON_NUMERIC = [None, "1", "2.5", "", True, False]


def _same(got, want):
    if want is None or got is None:
        return got is want
    if type(got) is not type(want):
        return False
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    return got == want


def _ieee_div(a, b):
    if b == 0.0:
        return math.nan if a == 0.0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def _half_away(x):
    if math.isinf(x) or math.isnan(x) or abs(x) >= 2.0**52:
        return x  # already whole
    r = float(Decimal(x).quantize(Decimal(1), rounding=ROUND_HALF_UP))
    return math.copysign(r, x) if r == 0.0 else r


def _ten_power(p):
    # 10^|p| by repeated squaring in doubles, reciprocal for negative p.
    base, result, e = 10.0, 1.0, abs(p)
    while e:
        if e & 1:
            result *= base
        base *= base
        e >>= 1
    return 1.0 / result if p < 0 else result


def _odd_integer(e):
    return math.isfinite(e) and e == math.floor(e) and math.fmod(e, 2.0) != 0.0


def _c_pow(b, e):
    try:
        return math.pow(b, e)
    except ValueError:
        if b == 0.0:
            return -math.inf if math.copysign(1.0, b) < 0 and _odd_integer(e) else math.inf
        return math.nan
    except OverflowError:
        return -math.inf if b < 0 and _odd_integer(e) else math.inf


def _c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _log_of(fn):
    def go(x):
        x = float(x)
        return None if math.isnan(x) or x <= 0 else fn(x)
    return go


def _abs(x):
    # abs of the smallest integer has no integer: it fails (test below)
    return abs(x) if isinstance(x, int) else math.fabs(x)


def _integral(fn):
    # As a float; infinities and NaN pass through (math.ceil refuses them).
    def go(x):
        x = float(x)
        return x if math.isinf(x) or math.isnan(x) else float(fn(x))
    return go


def _sqrt(x):
    x = float(x)
    return None if math.isnan(x) or x < 0 else math.sqrt(x)


UNARY = [
    ("abs", _abs), ("ln", _log_of(math.log)), ("log", _log_of(math.log)), ("log10", _log_of(math.log10)),
    ("exp", lambda x: _c_exp(float(x))), ("sqrt", _sqrt), ("ceil", _integral(math.ceil)),
    ("ceiling", _integral(math.ceil)), ("floor", _integral(math.floor)), ("round", lambda x: _half_away(float(x))),
]


@pytest.mark.parametrize("fn,py", UNARY, ids=[u[0] for u in UNARY])
def test_unary_numeric_functions_match_math(g, fn, py):
    nums = [x for x in _numbers(sum(map(ord, fn))) if not (fn == "abs" and x == I64_MIN)]
    args = [(x,) for x in nums] + [(v,) for v in NON_NUMERIC]
    want = [py(x) for x in nums] + [None] * len(NON_NUMERIC)
    got = call_many(g, f"{fn}({{0}})", args)
    assert mismatches(args, got, want, _same) == []


def test_abs_of_the_smallest_integer_fails(g):
    with pytest.raises(ombrix.CypherExecutionError, match=r"integer overflow in abs\(\)"):
        call_many(g, "abs({0})", [(I64_MIN,)])


@pytest.fixture(scope="module")
def id_graph():
    # Integer id columns load as unsigned 32-bit ids, a numeric kind of their own.
    ids = sorted(set(random.Random(12).sample(range(2**32), 400)) | {0, 1, 2**31, 2**32 - 1})
    kg = ombrix.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"nid": ids}), "N", "nid", "nid")
    return kg, ids


@pytest.mark.parametrize("fn,py", UNARY + [("sign", lambda x: (x > 0) - (x < 0))], ids=[u[0] for u in UNARY] + ["sign"])
def test_unary_numeric_functions_of_ids(id_graph, fn, py):
    kg, ids = id_graph
    rows = kg.cypher(f"MATCH (n:N) RETURN n.nid AS i, {fn}(n.nid) AS v").to_list()
    assert sorted(r["i"] for r in rows) == ids
    # an id is an integer: abs keeps it one, the others compute in floats
    want = {i: py(i) if fn in ("sign", "abs") else py(float(i)) for i in ids}
    assert [(r["i"], r["v"]) for r in rows if not _same(r["v"], want[r["i"]])] == []


def test_sqrt_keeps_the_sign_of_negative_zero(g):
    (got,) = call_many(g, "sqrt({0})", [(-0.0,)])
    assert got == 0.0 and math.copysign(1.0, got) < 0


def test_pow_matches_c_pow(g):
    rng = random.Random(3)
    nums = _numbers(5, 300)
    small = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0, 10.0, math.inf, -math.inf, math.nan, 1e-300, 1e300]
    pairs = [(b, e) for b in small for e in small]
    pairs += [(rng.choice(nums), rng.choice(nums)) for _ in range(1500)]
    pairs += [(rng.uniform(-10, 10), rng.randint(-40, 40)) for _ in range(500)]
    pairs += [(rng.randint(-20, 20), rng.uniform(-5, 5)) for _ in range(500)]
    got = call_many(g, "pow({0}, {1})", pairs)
    want = [_c_pow(float(b), float(e)) for b, e in pairs]
    assert mismatches(pairs, got, want, _same) == []
    odd = [(v, 2) for v in NON_NUMERIC] + [(2, v) for v in NON_NUMERIC]
    assert call_many(g, "power({0}, {1})", odd) == [None] * len(odd)


def _precision(p):
    if isinstance(p, bool) or not isinstance(p, (int, float)):
        return 0
    if isinstance(p, int):
        low = p & 0xFFFFFFFF
        return low - 2**32 if low >= 2**31 else low
    if math.isnan(p):
        return 0
    return max(-2**31, min(2**31 - 1, int(p)))


def _round_to(x, p):
    f = _ten_power(_precision(p))
    return _ieee_div(_half_away(float(x) * f), f)


def _formula_is_finite(x, p):
    f = _ten_power(_precision(p))
    return f != 0.0 and math.isfinite(f) and math.isfinite(float(x) * f) or not math.isfinite(float(x))


def test_round_to_a_precision_matches_scaled_rounding(g):
    # Half away from zero of x * 10^p, divided by 10^p, with the power built by
    # squaring: the result carries that product's rounding (round(123.456, 23)
    # is 123.45599999999999). Scales that overflow are checked below.
    rng = random.Random(9)
    nums = _numbers(21, 600)
    precisions = list(range(-6, 16)) + [22, 23, 30, -22, 300, -300, 4294967298, -4294967294, 2.9, -2.9, math.nan, None,
                                        "2", True]
    pairs = [(x, p) for x in [1.2345, -1.2345, 2.675, 1250, -1250, 0.5, 1e-5, 123456.789] for p in precisions]
    pairs += [(rng.choice(nums), rng.choice(precisions)) for _ in range(3000)]
    pairs = [(x, p) for x, p in pairs if _formula_is_finite(x, p)]
    got = call_many(g, "round({0}, {1})", pairs)
    assert mismatches(pairs, got, [_round_to(x, p) for x, p in pairs], _same) == []


@pytest.mark.parametrize("x,p,expected", [
    (1e300, 10, 1e300), (-1.7e308, 1, -1.7e308), (3.3, 400, 3.3), (3.3, 2147483647, 3.3), (5e-324, 400, 5e-324),
    (3.3, -400, 0.0), (-3.3, 1e12, -3.3),
])
def test_round_with_a_scale_beyond_the_double_range_keeps_the_value(g, x, p, expected):
    # More decimals than a double holds leave x unchanged; rounding to a
    # power of ten far above x gives zero.
    assert call_many(g, "round({0}, {1})", [(x, p)]) == [expected]


# --- range ----------------------------------------------------------------------------------------


def _to_int(v):
    if isinstance(v, float):
        if math.isnan(v):
            return 0
        return max(I64_MIN, min(I64_MAX, int(v))) if math.isfinite(v) else (I64_MAX if v > 0 else I64_MIN)
    if isinstance(v, str):
        return int(v)
    return v


def _py_range(a, b, s):
    a, b, s = _to_int(a), _to_int(b), _to_int(s)
    return list(range(a, b + (1 if s > 0 else -1), s))


def _range_inputs():
    rng = random.Random(17)
    out = []
    for _ in range(1500):
        step = rng.choice([s for s in range(-9, 10) if s != 0])
        out.append((rng.randint(-60, 60), rng.randint(-60, 60), step))
    for _ in range(300):
        a, b = rng.randint(I64_MIN, I64_MAX), rng.randint(I64_MIN, I64_MAX)
        mag = abs(b - a) // rng.randint(1, 50) + 1
        step = min(mag, I64_MAX)
        out.append((a, b, step if rng.random() < 0.5 else -step))
    out += [
        (I64_MAX - 5, I64_MAX, 2), (I64_MAX - 5, I64_MAX, 1), (I64_MIN + 5, I64_MIN, -2), (I64_MIN + 3, I64_MIN, -1),
        (0, I64_MAX, I64_MAX), (1, I64_MAX, I64_MAX), (-1, I64_MIN, I64_MIN), (0, I64_MIN, I64_MIN),
        (I64_MIN, I64_MAX, I64_MAX), (I64_MAX, I64_MIN, I64_MIN), (I64_MAX, I64_MAX, 3), (I64_MIN, I64_MIN, -3),
        (-2.7, 3.9, 1), (2.9, -2.9, -1.5), ("5", "-3", "-2"), ("+3", 7, "2"), (1e300, 9.3e18, -1), (math.nan, 2, 1),
        (-1e300, -9.3e18, 1), (0, 10.99, 3.7), (math.inf, I64_MAX - 2, -1),
    ]
    return out


def test_range_matches_python_range_with_inclusive_end(g):
    triples = _range_inputs()
    got = call_many(g, "range({0}, {1}, {2})", triples)
    assert mismatches(triples, got, [_py_range(*t) for t in triples]) == []
    pairs = [(a, b) for a, b, _ in triples[:300]]
    got2 = call_many(g, "range({0}, {1})", pairs)
    assert mismatches(pairs, got2, [_py_range(a, b, 1) for a, b in pairs]) == []


# --- slicing, splitting, replacing ------------------------------------------------------------------

ALPHABET = ["a", "b", "c", ",", " ", "\u00e9", "\u00df", "\u65e5", "\U0001f600", "e\u0301", '"', "\\", "[", "]",
            "\u00a0", "'"]


def _texts(seed, n=800):
    rng = random.Random(seed)
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 12))) for _ in range(n)]


NON_INT = [2.0, "2", None, True]
NON_TEXT = [12345, -7, None]  # text arguments: numbers are rendered, null stays null


def _left(s, n):
    if s is None or not isinstance(n, int) or isinstance(n, bool):
        return None
    s = str(s)
    return s if n < 0 else s[:n]


def _right(s, n):
    if s is None or not isinstance(n, int) or isinstance(n, bool):
        return None
    s = str(s)
    return s if n < 0 else s[max(0, len(s) - n):]


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _substring(s, start, *length):
    if s is None or not _is_int(start):
        return None
    s = str(s)
    start = max(0, start)
    if not length:
        return s[start:]
    if not _is_int(length[0]):
        return None
    return s[start:start + max(0, length[0])]


@pytest.mark.parametrize("fn,py", [("left", _left), ("right", _right)])
def test_left_and_right_count_characters(g, fn, py):
    rng = random.Random(fn)
    args = [(s, rng.randint(-3, 15)) for s in _texts(1)]
    args += [(s, v) for s in ["ab\u00e9", ""] for v in NON_INT + [I64_MAX, I64_MIN]] + [(t, 2) for t in NON_TEXT]
    got = call_many(g, f"{fn}({{0}}, {{1}})", args)
    assert mismatches(args, got, [py(*a) for a in args]) == []


def test_substring_counts_characters(g):
    rng = random.Random(2)
    texts = _texts(2)
    two = [(s, rng.randint(-3, 15)) for s in texts] + [("ab\u00e9", v) for v in NON_INT] + [(t, 1) for t in NON_TEXT]
    three = [(s, rng.randint(-3, 15), rng.randint(-3, 15)) for s in texts]
    three += [("ab\u00e9", 1, v) for v in NON_INT] + [("ab\u00e9", v, 1) for v in NON_INT]
    three += [(t, 1, 2) for t in NON_TEXT]
    # start + length must not wrap
    three += [("h\u00e9llo", a, b) for a in [0, 1, 4, I64_MAX, I64_MIN] for b in [I64_MAX, I64_MIN, I64_MAX - 1]]
    two += [("h\u00e9llo", a) for a in [I64_MAX, I64_MIN]]
    assert mismatches(two, call_many(g, "substring({0}, {1})", two), [_substring(*a) for a in two]) == []
    assert mismatches(three, call_many(g, "substring({0}, {1}, {2})", three), [_substring(*a) for a in three]) == []


def _search_terms(rng, s):
    cands = ["", ",", "a", "\u00e9", "\U0001f600", "ab", '"', "\\", "zz", "\u0301"]
    if s:
        i = rng.randrange(len(s))
        cands.append(s[i:i + rng.randint(1, 3)])
    return rng.choice(cands)


def _split(s, d):
    if s is None or not isinstance(d, str):
        return None
    s = str(s)
    return ["", *s, ""] if d == "" else s.split(d)


def _replace(s, search, rep):
    if s is None or not isinstance(search, str) or not isinstance(rep, str):
        return None
    return str(s).replace(search, rep)


def test_split_matches_str_split(g):
    rng = random.Random(4)
    args = [(s, _search_terms(rng, s)) for s in _texts(4)]
    args += [("a,b", v) for v in [None, 1, 2.5]] + [(t, "4") for t in NON_TEXT]
    got = call_many(g, "split({0}, {1})", args)
    assert mismatches(args, got, [_split(*a) for a in args]) == []


def test_replace_matches_str_replace(g):
    rng = random.Random(5)
    args = [(s, _search_terms(rng, s), rng.choice(["", "-", "\u00df\u00df", "\\", '"x"', "\U0001f600"]))
            for s in _texts(5)]
    args += [("abc", "b", v) for v in [None, 1]] + [("abc", v, "x") for v in [None, 1]]
    args += [(t, "3", "x") for t in NON_TEXT]
    got = call_many(g, "replace({0}, {1}, {2})", args)
    assert mismatches(args, got, [_replace(*a) for a in args]) == []


# split's list of pieces wherever a list is expected (size, head, last,
# UNWIND).


def _pieces(s, d):
    return ["", *s, ""] if d == "" else s.split(d)


def _clean_split_args(seed, banned):
    # Random texts and delimiters that avoid the characters in banned.
    rng = random.Random(seed)
    alphabet = [c for c in ALPHABET if not set(c) & set(banned)]
    out = []
    while len(out) < 600:
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
        d = _search_terms(rng, s)
        if not set(d) & set(banned):
            out.append((s, d))
    return out


@pytest.mark.parametrize("expr,py", [
    ("size(split({0}, {1}))", lambda s, d: len(_pieces(s, d))),
    ("head(split({0}, {1}))", lambda s, d: _pieces(s, d)[0]),
    ("last(split({0}, {1}))", lambda s, d: _pieces(s, d)[-1]),
])
def test_split_text_reads_back_as_its_pieces(g, expr, py):
    args = _clean_split_args(6, "\\")
    assert mismatches(args, call_many(g, expr, args), [py(*a) for a in args]) == []


def test_unwind_of_split_gives_its_pieces(g):
    for s, d in _clean_split_args(8, "\\\"'")[:300]:
        rows = g.cypher("UNWIND split($s, $d) AS p RETURN p", params={"s": s, "d": d}).to_list()
        assert [r["p"] for r in rows] == _pieces(s, d), (s, d)


@pytest.mark.parametrize("s,d", [("a\\,b", ","), ("x\\;y\\;z", ";"), ("\\\\|q", "|")])
def test_split_pieces_ending_in_a_backslash_read_back(g, s, d):
    got = call_many(g, "[size(split({0}, {1})), head(split({0}, {1})), last(split({0}, {1}))]", [(s, d)])
    pieces = _pieces(s, d)
    assert got == [[len(pieces), pieces[0], pieces[-1]]]


@pytest.mark.parametrize("s,d", [("it's,ok", ","), ("a'b,c,d", ","), ('say "hi",x', ","), ("a\\b,c", ",")])
def test_unwind_of_split_keeps_quotes_and_backslashes(g, s, d):
    rows = g.cypher("UNWIND split($s, $d) AS p RETURN p", params={"s": s, "d": d}).to_list()
    assert [r["p"] for r in rows] == _pieces(s, d)


# UNWIND of list text: only the quote that opened an item closes it, and a
# quoted item loses its escape backslashes (each keeps the byte after it).
@pytest.mark.parametrize("text, want", [
    ('["it\'s", "ok"]', ["it's", "ok"]),
    ("['say \"hi\"', 'x']", ['say "hi"', "x"]),
    ('["a\\\\b", "c"]', ["a\\b", "c"]),
    ('["a\\"b", \'c\']', ['a"b', "c"]),
    ("['it\\'s', 1]", ["it's", 1]),
    ('["x\\"]', ["x\\"]),
    ("[1, 'a,b', [2,3], x, ]", [1, "a,b", "[2,3]", "x"]),
])
def test_unwind_of_list_text_reads_quotes_and_escapes(g, text, want):
    rows = g.cypher("UNWIND $t AS p RETURN p", params={"t": text}).to_list()
    assert [r["p"] for r in rows] == want
