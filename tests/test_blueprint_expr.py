"""The blueprint expression language, through ombrix._eval_blueprint_expr."""
import math
import random

import pytest

import ombrix

ev = ombrix._eval_blueprint_expr

INT_MIN = -2**63
INT_MAX = 2**63 - 1


def error_of(text, row=None):
    with pytest.raises(ValueError) as e:
        ev(text, row or {})
    return str(e.value)


def same(a, b):
    """Equal values of the same Python kind (NaN equal to NaN)."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def test_private_entry_not_exported():
    assert "_eval_blueprint_expr" not in ombrix.__all__


PARSE_ERRORS = [
    ("", "parse: unexpected end of expression"),
    ("  \t\n\r\f", "parse: unexpected end of expression"),
    ("a = 1", "parse: unexpected trailing tokens: [Eq, Int(1)]"),
    ("a < b < c", 'parse: unexpected trailing tokens: [Op("<"), Ident("c")]'),
    ("x IN [1]", 'parse: unexpected trailing tokens: [Ident("IN"), LBracket, Int(1), RBracket]'),
    ("1 2.0 'x\"'", 'parse: unexpected trailing tokens: [Float(2.0), Str("x\\"")]'),
    ("1 true null", "parse: unexpected trailing tokens: [Bool(true), Null]"),
    ("1 0.25 1e16 1e-5 1500.0", "parse: unexpected trailing tokens: [Float(0.25), Float(1e16), Float(1e-5), Float(1500.0)]"),
    ("1 'a\tb' , )", 'parse: unexpected trailing tokens: [Str("a\\tb"), Comma, RParen]'),
    ("*", 'parse: unexpected token: Op("*")'),
    ("f(* 2)", "parse: call: expected ',' or ')', got Some(Int(2))"),
    ("f(a b)", "parse: call: expected ',' or ')', got Some(Ident(\"b\"))"),
    ("f(a", "parse: call: expected ',' or ')', got None"),
    ("f(a,)", "parse: unexpected token: RParen"),
    ("[1,]", "parse: unexpected token: RBracket"),
    ("[1 2]", "parse: list: expected ',' or ']', got Some(Int(2))"),
    ("[1", "parse: list: expected ',' or ']', got None"),
    ("(1", "parse: expected ')', got None"),
    ("(1 ]", "parse: expected ')', got Some(RBracket)"),
    ('"abc', "parse: unterminated string"),
    ("'ab\\'", "parse: unterminated string"),
    ("1e", "parse: bad number 1e: invalid float literal"),
    ("1e+", "parse: bad number 1e+: invalid float literal"),
    ("1.2.3", "parse: bad number 1.2.3: invalid float literal"),
    ("9" * 20, f"parse: bad int {'9' * 20}: number too large to fit in target type"),
    ("9223372036854775808", "parse: bad int 9223372036854775808: number too large to fit in target type"),
    ("a & b", "parse: unexpected character '&'"),
    ("a | b", "parse: unexpected character '|'"),
    (".5", "parse: unexpected character '.'"),
    ("straße", "parse: unexpected character 'ß'"),
    ("x == 😀", "parse: unexpected character '😀'"),
    ("a == !b", 'parse: unexpected token: Op("!")'),
    ("+1", 'parse: unexpected token: Op("+")'),
    ("f(a = )", "parse: unexpected token: RParen"),
    ("len(*)", "parse: bare '*' only valid inside count(*)"),
]


@pytest.mark.parametrize("text, message", PARSE_ERRORS)
def test_parse_errors(text, message):
    assert error_of(text) == message


NESTING = [
    ("(" * 256 + "1" + ")" * 256, 1),
    ("-" * 256 + "1", 1),
    ("!" * 256 + "1", True),
    ("!" * 255 + "1", False),
    ("[" * 256 + "]" * 256, None),
    ("1" + " + 1" * 256, 257),
    ("(" * 257 + "1" + ")" * 257, "deep"),
    ("-" * 257 + "1", "deep"),
    ("1" + " + 1" * 257, "deep"),
    ("(" * 100_000, "deep"),
    ("-" * 100_000 + "1", "deep"),
    ("!" * 100_000 + "1", "deep"),
    ("[" * 100_000, "deep"),
    ("f(" * 100_000, "deep"),
    ("1" + " * 2" * 100_000, "deep"),
]


@pytest.mark.parametrize("text, outcome", NESTING, ids=lambda v: str(v)[:12] if isinstance(v, str) else None)
def test_nesting_is_bounded(text, outcome):
    if outcome == "deep":
        assert error_of(text) == "parse: expression nested too deeply"
    elif outcome is None:
        v = ev(text, {})
        for _ in range(255):
            assert isinstance(v, list) and len(v) == 1
            v = v[0]
        assert v == []
    else:
        assert same(ev(text, {}), outcome)


PARSES = [
    # Precedence and associativity.
    ("1 + 2 * 3", 7),
    ("10 - 4 - 3", 3),
    ("- - 2", 2),
    ("-2 * 3", -6),
    ("100 / 10 / 5", 2),
    ("2 * 3 % 4", 2),
    ("!a == b", False),           # not (a == b)
    ("!a && b", False),           # (not a) and b
    ("a || b && false", True),    # a or (b and false)
    ("1 < 2 == true", "trailing"),
    ("x in [1, 2, 3]", True),
    ("x in []", False),
    ("TRUE", "undefined identifier: TRUE"),
    ("NULL", "undefined identifier: NULL"),
    ("in", "undefined identifier: in"),
    # Literals.
    ("1.5e3", 1500.0),
    ("2E-1", 0.2),
    ("1.", 1.0),
    ("1e400", math.inf),
    ("007", 7),
    ("'it\\'s'", "it's"),
    ('"it\'s"', "it's"),
    ("'say \"hi\"'", 'say "hi"'),
    ("'a\\qb'", "a\\qb"),
    ("'\\\\'", "\\"),
    ("'a\\nb\\tc\\rd'", "a\nb\tc\rd"),
    ("'ünï'", "ünï"),
    ("f(by = 1)", "unknown function: f"),
]


@pytest.mark.parametrize("text, outcome", PARSES)
def test_grammar(text, outcome):
    row = {"a": True, "b": True, "x": 2}
    if outcome == "trailing":
        assert error_of(text, row).startswith("parse: unexpected trailing tokens: ")
    elif isinstance(outcome, str) and outcome.startswith(("undefined", "unknown")):
        assert error_of(text, row) == outcome
    else:
        assert same(ev(text, row), outcome)


def test_named_arguments_are_expressions():
    # Argument names play no part in evaluation.
    assert ev("if(cond = x > 1, yes = 'a', no = 'b')", {"x": 2}) == "a"
    assert error_of("count(*)") == "aggregate function 'count' used outside aggregate context"
    assert error_of("last(by = date, value = amount)") == "aggregate function 'last' used outside aggregate context"


EVALUATIONS = [
    ("1 + 2.5", 3.5),
    ("7 / 2", 3),
    ("-7 / 2", -3),
    ("-7 % 2", -1),
    ("7.0 / 2", 3.5),
    ("5 % 0", "division by zero"),
    ("5.0 / 0.0", "division by zero"),
    ("5.0 / -0.0", "division by zero"),
    ("5 / 0.0", "division by zero"),
    ("5.0 % 0", math.nan),
    ("null / 0", None),
    ("9223372036854775807 + 1", "type error: integer overflow"),
    ("-9223372036854775807 - 2", "type error: integer overflow"),
    ("(-9223372036854775807 - 1) / -1", "type error: integer overflow"),
    ("(-9223372036854775807 - 1) % -1", "type error: integer overflow"),
    ("-(-9223372036854775807 - 1)", "type error: integer overflow"),
    ("'a' + 'b'", "ab"),
    ("'a' + 1", "type error: Add: incompatible types string and int"),
    ("true + 1", "type error: Add: incompatible types bool and int"),
    ("'a' - 'b'", "type error: Sub: incompatible types string and string"),
    ("[1] * 2", "type error: Mul: incompatible types list and int"),
    ("-'a'", "type error: negate: cannot negate string"),
    ("-null", "type error: negate: cannot negate null"),
    ("-0.0", -0.0),
    ("null + 1", None),
    ("null < 1", None),
    ("1 >= null", None),
    ("!(null < 1)", True),
    ("!null", True),
    ("1 == 1.0", True),
    ("1 == true", False),
    ("'1' == 1", False),
    ("null == null", True),
    ("null != 0", True),
    ("[1, [2.0]] == [1.0, [2]]", True),
    ("[1, 2] == [1]", False),
    ("'b' > 'a'", True),
    ("'ab' < 'abc'", True),
    ("false < true", True),
    ("9007199254740993 > 9007199254740992", True),
    ("'a' < 1", "type error: cmp: incompatible types string and int"),
    ("[1] < [2]", "type error: cmp: incompatible types list and list"),
    ("nan < 1", "type error: NaN comparison"),
    ("1 >= nan", "type error: NaN comparison"),
    ("nan == nan", False),
    ("nan != nan", True),
    ("2 in [1, 2]", True),
    ("2.0 in [1, 2]", True),
    ("null in [null]", True),
    ("nan in [nan]", False),
    ("2 in 2", "type error: in: expected list on right, got int"),
    ("x > 0 && 10 / x > 1", False),
    ("x == 0 || 10 / x > 1", True),
    ("1 && 'a'", True),
    ("0.0 || []", False),
    ("if(x == 0, 0, 10 / x)", "division by zero"),
    ("coalesce(1, 1 / x)", "division by zero"),
    ("count(*)", "aggregate function 'count' used outside aggregate context"),
    ("sum(amount)", "aggregate function 'sum' used outside aggregate context"),
    ("avg(1 / 0)", "aggregate function 'avg' used outside aggregate context"),
    ("foo(1 / 0)", "division by zero"),
    ("missing + 1", "undefined identifier: missing"),
]


@pytest.mark.parametrize("text, outcome", EVALUATIONS)
def test_operators(text, outcome):
    row = {"x": 0, "nan": math.nan, "amount": 3}
    if isinstance(outcome, str) and text not in ("'a' + 'b'",):
        assert error_of(text, row) == outcome
    else:
        assert same(ev(text, row), outcome)


FUNCTIONS = [
    ("if(1, 'y', 'n')", "y"),
    ("if('', 'y', 'n')", "n"),
    ("if(1, 2)", "error if: expected 3 args, got 2"),
    ("abs(-3)", 3),
    ("abs(-2.5)", 2.5),
    ("abs(-0.0)", 0.0),
    ("abs(-9223372036854775807 - 1)", "error type error: integer overflow"),
    ("abs('a')", "error type error: abs: expected number, got string"),
    ("exp(0)", 1.0),
    ("exp('a')", "error type error: expected float, got string"),
    ("log(8, 2)", 3.0),
    ("log(1)", 0.0),
    ("log(0)", -math.inf),
    ("log(8, 'a')", "error type error: expected float, got string"),
    ("log()", "error log: expected 1 or 2 args, got 0"),
    ("pow(2, 10)", 1024.0),
    ("pow(2)", "error pow: expected 2 args, got 1"),
    ("min(3, 1.5, 2)", 1.5),
    ("min(2, 2.0)", 2),
    ("min(2.0, 2)", 2.0),
    ("min(3, 2.5)", 2.5),
    ("max(1, 3, 3.0)", 3),
    ("max('a', 'b')", "b"),
    ("min(null)", None),
    ("min([1, 2])", [1, 2]),
    ("min(nan)", math.nan),
    ("min(1, 'a')", "error type error: min: incompatible types"),
    ("max(null, 1)", "error type error: max: incompatible types"),
    ("max(true, false)", "error type error: max: incompatible types"),
    ("min(1, nan)", "error type error: min: NaN"),
    ("min()", "error min: expected \u22651 args, got 0"),
    ("int(-3.9)", -3),
    ("int(true)", 1),
    ("int(1e300)", 2**63 - 1),
    ("int(-1e300)", -2**63),
    ("int(nan)", 0),
    ("int('3')", "error type error: expected int, got string"),
    ("float(true)", 1.0),
    ("float(3)", 3.0),
    ("float(null)", "error type error: expected float, got null"),
    ("len('héllo')", 5),
    ("len('😀a')", 2),
    ("len('')", 0),
    ("len([1, [2, 3]])", 2),
    ("len(5)", "error type error: len: expected string or list, got int"),
    ("ceil(1.2)", 2.0),
    ("floor(-1.2)", -2.0),
    ("ceil(3)", 3.0),
    ("sqrt(-1)", math.nan),
    ("sqrt(16)", 4.0),
    ("round(2.5)", 3.0),
    ("round(-2.5)", -3.0),
    ("round(0.5)", 1.0),
    ("round(-0.5)", -1.0),
    ("round(1.5)", 2.0),
    ("round(7)", 7.0),
    ("round(3.14159, 2)", 3.14),
    ("round(1234, -2)", 1200.0),
    ("round(1250, -2)", 1300.0),
    ("round(2.675, true)", 2.7),
    ("round(1, 2, 3)", "error round: expected 1 or 2 args, got 3"),
    ("round(1, 'a')", "error type error: expected int, got string"),
    ("round('a', 1)", "error type error: expected float, got string"),
    ("lower('ÀB')", "àb"),
    ("upper('straße')", "STRASSE"),
    ("upper('ﬁx')", "FIX"),
    ("lower('İ')", "i\u0307"),
    ("upper(1)", "error type error: upper: expected string, got int"),
    ("lower(null)", "error type error: lower: expected string, got null"),
    ("year('2024-03-15')", 2024),
    ("month('2024-03-15')", 3),
    ("day('2024-03-15')", 15),
    ("quarter('2024-03-15')", 1),
    ("quarter('2024-12-01')", 4),
    ("quarter('2024-04-01')", 2),
    ("quarter('2024-00-01')", 1),
    ("month('2024-13-45')", 13),
    ("day('2024-13-45')", 45),
    ("day('2024-01-02T10:00:00')", 2),
    ("year('+024-01-01')", 24),
    ("year('-024-01-01')", -24),
    ("year('2024')", 2024),
    ("year('202')", "error type error: date too short: 202"),
    ("day('2024-03-1')", "error type error: date too short: 2024-03-1"),
    ("day('2024-03-1é')", "error type error: date too short: 2024-03-1é"),
    ("day('2024-03-é')", "error type error: invalid date field in '2024-03-é'"),
    ("month('2024-3-15')", "error type error: invalid date field in '2024-3-15'"),
    ("year(' 024-01-01')", "error type error: invalid date field in ' 024-01-01'"),
    ("year('+-24-01-01')", "error type error: invalid date field in '+-24-01-01'"),
    ("month('2024-+-01')", "error type error: invalid date field in '2024-+-01'"),
    ("year(null)", "error type error: date function: expected string YYYY-MM-DD, got null"),
    ("quarter(20240315)", "error type error: date function: expected string YYYY-MM-DD, got int"),
    ("string([1, 'x'])", "[1, x]"),
    ("string(2.5)", "2.5"),
    ("string(1.0)", "1"),
    ("string(1e21)", "1" + "0" * 21),
    ("string(0.1 + 0.2)", "0.30000000000000004"),
    ("string(1e-7)", "0.0000001"),
    ("string(-1 / 3.0)", "-0.3333333333333333"),
    ("string(1e400)", "inf"),
    ("string(-1e400)", "-inf"),
    ("string(nan)", "NaN"),
    ("string(null)", "null"),
    ("string(true)", "true"),
    ("string([])", "[]"),
    ("string([[null, false], 'a b'])", "[[null, false], a b]"),
    ("string()", "error string: expected 1 args, got 0"),
    ("concat('a', 1, null, 2.0)", "a1null2"),
    ("concat()", ""),
    ("concat(-9223372036854775807 - 1, [1.5])", "-9223372036854775808[1.5]"),
    ("coalesce(null, null, 3)", 3),
    ("coalesce()", None),
    ("coalesce(null)", None),
    ("contains('abc', 'b')", True),
    ("contains('abc', '')", True),
    ("contains('abc', 'd')", False),
    ("contains('abc', 1)", "error type error: contains: expected two strings"),
    ("contains('a', 'b', 'c')", "error contains: expected 2 args, got 3"),
    ("starts_with('abc', 'ab', 99)", True),
    ("starts_with('abc', 'bc')", False),
    ("starts_with('a')", "error type error: starts_with: expected two strings"),
    ("ends_with('abc', 'bc')", True),
    ("ends_with('abc', null)", "error type error: ends_with: expected two strings"),
    ("ends_with()", "error type error: ends_with: expected two strings"),
    ("foo(1)", "error unknown function: foo"),
    ("Len('abc')", "error unknown function: Len"),
    ("SUM(1)", "error unknown function: SUM"),
]


@pytest.mark.parametrize("text, outcome", FUNCTIONS)
def test_functions(text, outcome):
    row = {"nan": math.nan}
    if isinstance(outcome, str) and outcome.startswith("error "):
        assert error_of(text, row) == outcome[len("error "):]
    else:
        assert same(ev(text, row), outcome)


def test_round_with_huge_digit_counts_completes():
    # The power of ten saturates long before two billion steps.
    assert math.isnan(ev("round(1, 2000000000)", {}))
    assert math.isnan(ev("round(1, -2000000000)", {}))
    assert ev("round(1.5, 400)", {}) != ev("round(1.5, 400)", {})  # inf / inf
    assert ev("round(1.25, 1)", {}) == 1.3


def test_row_values_in_and_out():
    row = {"n": None, "b": False, "i": INT_MIN, "f": -0.5, "s": "x", "l": [1, "a", [None, 2.5]]}
    for name, value in row.items():
        assert same(ev(name, row), value)
    assert ev("l", row) is not row["l"]
    with pytest.raises(OverflowError):
        ev("x", {"x": 2**63})
    with pytest.raises(TypeError):
        ev("x", {"x": {"a": 1}})
    with pytest.raises(TypeError):
        ev("x", [1])


def _python_int_op(op, a, b):
    if op in "/%" and b == 0:
        return "division by zero"
    if op in "/%" and (a, b) == (INT_MIN, -1):
        return "type error: integer overflow"  # also for %, whose exact result 0 fits
    if op == "+":
        r = a + b
    elif op == "-":
        r = a - b
    elif op == "*":
        r = a * b
    elif op == "/":
        r = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    else:
        r = abs(a) % abs(b) * (1 if a >= 0 else -1)
    return r if INT_MIN <= r <= INT_MAX else "type error: integer overflow"


def _random_ints(rng):
    pools = [lambda: rng.randint(-10, 10), lambda: rng.randint(-2**31, 2**31),
             lambda: rng.randint(INT_MIN, INT_MAX), lambda: rng.choice([INT_MIN, INT_MAX, -1, 0, 1, 2**32])]
    return rng.choice(pools)(), rng.choice(pools)()


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "%"])
def test_int_arithmetic_matches_exact_python(op):
    rng = random.Random(f"int{op}")
    for _ in range(400):
        a, b = _random_ints(rng)
        want = _python_int_op(op, a, b)
        row = {"a": a, "b": b}
        if isinstance(want, str):
            assert error_of(f"a {op} b", row) == want, (a, b)
        else:
            got = ev(f"a {op} b", row)
            assert type(got) is int and got == want, (a, b)


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "%"])
def test_float_arithmetic_matches_python(op):
    rng = random.Random(f"float{op}")
    values = [0.0, -0.0, 1.5, -2.25, 1e308, -1e-310, math.inf, math.nan, 3, -7, 0]
    for _ in range(400):
        a = rng.choice([rng.uniform(-1e6, 1e6), rng.choice(values)])
        b = rng.choice([rng.uniform(-1e3, 1e3), rng.choice(values)])
        if not isinstance(a, float) and not isinstance(b, float):
            a = float(a)
        row = {"a": a, "b": b}
        x, y = float(a), float(b)
        if op == "/" and y == 0:
            assert error_of("a / b", row) == "division by zero"
            continue
        if op == "+":
            want = x + y
        elif op == "-":
            want = x - y
        elif op == "*":
            want = x * y
        elif op == "/":
            want = x / y
        else:
            want = math.fmod(x, y) if y != 0 and not math.isinf(x) else math.nan
        assert same(ev(f"a {op} b", row), want), (a, b)


def test_int_division_truncates_like_math_trunc():
    rng = random.Random(7)
    for _ in range(300):
        a, b = rng.randint(-10**12, 10**12), rng.choice([rng.randint(-1000, 1000) or 1, rng.randint(-10**9, 10**9) or 1])
        # |a| <= 1e12 keeps a / b far enough from the next integer for floats.
        assert ev("a / b", {"a": a, "b": b}) == math.trunc(a / b)
        assert ev("a % b", {"a": a, "b": b}) == int(math.fmod(a, b))


def test_truthiness_in_conditions():
    cases = [(None, False), (False, False), (True, True), (0, False), (-1, True), (0.0, False), (-0.0, False),
             (math.nan, False), (0.1, True), ("", False), ("0", True), ([], False), ([None], True)]
    for value, truthy in cases:
        assert ev("if(v, 1, 0)", {"v": value}) == int(truthy), value
        assert ev("!v", {"v": value}) is (not truthy), value
        assert ev("v && true", {"v": value}) is truthy, value
