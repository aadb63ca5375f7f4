// Query semantics of values: loose equality, partial ordering, arithmetic
// and the plain text of values.
#include "graph/core/value_operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// These short builders fix the kind of each operand, which the tables depend on: U(3), I(3) and
// F(3.0) hold the same number in three kinds.
Value U(uint32_t v) { return Value::unique_id(v); }
Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string v) { return Value::string(std::move(v)); }
Value B(bool v) { return Value::boolean(v); }
Value Nul() { return Value::null(); }
// As with any dereferenced optional, the date must exist; impossible dates are tested as text
// instead.
Value Dv(int32_t y, uint32_t m, uint32_t d) { return Value::date(*Date::from_ymd(y, m, d)); }
Value Du(int32_t m, int32_t d, int64_t s) { return Value::duration(m, d, s); }
Value L(std::initializer_list<Value> v) { return Value::list(ValueList(v)); }

// ---- values_equal -----------------------------------------------------------

struct EqualCase {
  const char* what;
  Value a;
  Value b;
  bool equal;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.what; }

class ValuesEqual : public ::testing::TestWithParam<EqualCase> {};

// Each row is checked as written and with its operands swapped, so a rule handled for only one
// operand order fails here without needing a second row.
TEST_P(ValuesEqual, BothOrders) {
  const EqualCase& c = GetParam();
  EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.what;
  // Every rule is symmetric.
  EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.what << " (swapped)";
}

// Null equals nothing, itself included. 2^53 + 1 has no exact double and rounds to
// 9007199254740992, hence the equality. The unique id rows guard against narrowing: -1 cut to 32
// bits would match 4294967295, and 3.5 truncated would match 3. Inside lists the comparison is
// stricter than outside: I(3) equals F(3.0), yet a list of I(1) differs from a list of F(1.0). The
// trailing lambda numbers the tests because GoogleTest allows only letters, digits and underscores
// in parameter names, which the descriptions do not respect.
INSTANTIATE_TEST_SUITE_P(
    Table, ValuesEqual,
    ::testing::Values(
        EqualCase{"null vs null", Nul(), Nul(), false},
        EqualCase{"null vs int", Nul(), I(0), false},
        EqualCase{"null vs empty text", Nul(), S(""), false},
        EqualCase{"int vs same float", I(3), F(3.0), true},
        EqualCase{"int vs other float", I(3), F(3.5), false},
        EqualCase{"int rounds to float", I((int64_t{1} << 53) + 1), F(9007199254740992.0), true},
        EqualCase{"uid vs int", U(7), I(7), true},
        EqualCase{"uid vs negative int", U(4294967295u), I(-1), false},
        EqualCase{"uid max vs int", U(4294967295u), I(4294967295), true},
        EqualCase{"uid vs fractional float", U(3), F(3.5), false},
        EqualCase{"uid vs integral float", U(3), F(3.0), true},
        EqualCase{"uid vs nan", U(0), F(kNaN), false},
        EqualCase{"uid vs inf", U(0), F(kInf), false},
        EqualCase{"nan vs nan", F(kNaN), F(kNaN), false},
        EqualCase{"zero signs", F(0.0), F(-0.0), true},
        EqualCase{"text case matters", S("Abc"), S("abc"), false},
        EqualCase{"text never a number", S("3"), I(3), false},
        EqualCase{"bool never a number", B(true), I(1), false},
        // A text that spells a list is a text: it equals neither an element
        // nor the list.
        EqualCase{"list text is no element", S("[\"abc\"]"), S("abc"), false},
        EqualCase{"empty list text is no element", S("[\"\"]"), S(""), false},
        EqualCase{"list text is no list", S("[\"abc\"]"), L({S("abc")}), false},
        EqualCase{"list text equals itself", S("[\"abc\"]"), S("[\"abc\"]"), true},
        EqualCase{"three bytes equal themselves", S("[\"]"), S("[\"]"), true},
        EqualCase{"date vs same date", Dv(2020, 1, 2), Dv(2020, 1, 2), true},
        EqualCase{"date vs date text", Dv(2020, 1, 2), S("2020-01-02"), false},
        EqualCase{"lists structurally", L({I(1), S("a")}), L({I(1), S("a")}), true},
        EqualCase{"lists do not cross kinds", L({I(1)}), L({F(1.0)}), false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ValuesEqualListText, NeitherSideIsUnwrapped) {
  // Texts that spell lists compare as the texts they are.
  EXPECT_FALSE(values_equal(S("[\"[\"x\"]\"]"), S("[\"x\"]")));
  // The operands of the line above swapped, since unwrapping could be done for one side only.
  EXPECT_FALSE(values_equal(S("[\"x\"]"), S("[\"[\"x\"]\"]")));
  EXPECT_FALSE(values_equal(S("[\"a\"]"), S("[\"b\"]")));
  // Nor do they list an element among their lookup keys.
  EXPECT_EQ(loose_equal_keys(S("[\"x\"]"))->size(), 1u);
  // A plain text has one lookup key as well, so the text that spells a list and the text inside it
  // stay apart in key lookups just as they do in values_equal.
  EXPECT_EQ(loose_equal_keys(S("x"))->size(), 1u);
}

// ---- compare_values ---------------------------------------------------------

constexpr auto Less = std::partial_ordering::less;
constexpr auto Equal = std::partial_ordering::equivalent;
constexpr auto Greater = std::partial_ordering::greater;
// Means that the two values have no order at all, which differs from Equal: neither operand sorts
// before the other and they do not tie.
constexpr auto None = std::partial_ordering::unordered;

struct OrderCase {
  const char* what;
  Value a;
  Value b;
  std::partial_ordering order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }

// Gives the order expected after swapping the operands. Equal and None are their own mirror
// images, so they pass through unchanged.
std::partial_ordering flipped(std::partial_ordering o) {
  if (o == Less) return Greater;
  if (o == Greater) return Less;
  return o;
}

class CompareValues : public ::testing::TestWithParam<OrderCase> {};

// A row states one direction only; flipped supplies the expectation for the other, which keeps the
// ordering antisymmetric.
TEST_P(CompareValues, BothOrders) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(compare_values(c.a, c.b), c.order) << c.what;
  EXPECT_EQ(compare_values(c.b, c.a), flipped(c.order)) << c.what << " (swapped)";
}

// Null ties with Null and sorts before the other kinds tried here, although values_equal calls two
// Nulls unequal. Texts compare by unsigned bytes, so 0xC3 comes after 'z' (0x7A); signed
// characters would reverse that. A text facing a date is parsed first: "04-03-2020" reads as 4
// March, whereas "01/02/2020" reads as 2 January. If the text is not a whole, possible date, the
// pair is unordered. Kinds that do not mix, and points, durations, lists and node references even
// among themselves, are unordered too, so identical points do not compare as Equal.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareValues,
    ::testing::Values(
        OrderCase{"null vs null", Nul(), Nul(), Equal},
        OrderCase{"null first", Nul(), I(5), Less},
        OrderCase{"text after null", S("x"), Nul(), Greater},
        OrderCase{"null before a point", Nul(), Value::point(1, 2), Less},
        OrderCase{"ints", I(-2), I(3), Less},
        OrderCase{"uids", U(4000000000u), U(5), Greater},
        OrderCase{"negative int below every uid", I(-1), U(0), Less},
        OrderCase{"int vs uid equal", I(4294967295), U(4294967295u), Equal},
        OrderCase{"int vs float", I(2), F(2.5), Less},
        OrderCase{"int rounds to float", I((int64_t{1} << 53) + 1), F(9007199254740992.0), Equal},
        OrderCase{"uid vs float", U(3), F(3.0), Equal},
        OrderCase{"nan vs int", F(kNaN), I(1), None},
        OrderCase{"nan vs nan", F(kNaN), F(kNaN), None},
        OrderCase{"inf vs int", F(kInf), I(kMax), Greater},
        OrderCase{"texts bytewise", S("B"), S("a"), Less},
        OrderCase{"prefix is less", S("ab"), S("abc"), Less},
        OrderCase{"non-ascii bytes above ascii", S("\xc3\xa9"), S("z"), Greater},
        OrderCase{"booleans", B(false), B(true), Less},
        OrderCase{"dates", Dv(2020, 1, 2), Dv(2019, 12, 31), Greater},
        OrderCase{"date vs iso text", Dv(2020, 1, 2), S("2020-01-01"), Greater},
        OrderCase{"us text vs date", S("01/02/2020"), Dv(2020, 1, 2), Equal},
        OrderCase{"slashed iso text", S("2020/03/04"), Dv(2020, 3, 4), Equal},
        OrderCase{"day-first text", S("04-03-2020"), Dv(2020, 3, 4), Equal},
        OrderCase{"one-digit month and day", S("2020-3-4"), Dv(2020, 3, 4), Equal},
        OrderCase{"text no date", S("yesterday"), Dv(2020, 1, 2), None},
        OrderCase{"impossible date text", S("2020-02-30"), Dv(2020, 1, 2), None},
        OrderCase{"trailing text is no date", S("2020-01-02x"), Dv(2020, 1, 2), None},
        OrderCase{"bool vs int", B(true), I(1), None},
        OrderCase{"text vs int", S("10"), I(9), None},
        OrderCase{"points", Value::point(1, 2), Value::point(1, 2), None},
        OrderCase{"durations", Du(0, 1, 0), Du(0, 2, 0), None},
        OrderCase{"lists", L({I(1)}), L({I(2)}), None},
        OrderCase{"node refs", Value::node_ref(1), Value::node_ref(2), None}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The separator and the position of the year decide the reading, so the same digits give different
// days: 01-02-2020 is 1 February, but 01/02/2020 is 2 January.
TEST(ParseLooseDate, PatternsInOrder) {
  struct Case {
    const char* text;
    std::optional<Date> date;
  };
  // The whole text must match. A leading or trailing space, a missing day or a dot as separator
  // gives no date, and so does month 13. A minus sign in front is taken as part of the year,
  // giving year -44.
  const Case cases[] = {
      {"2020-01-02", Date::from_ymd(2020, 1, 2)},
      // Year-first fails on the two-digit day limit, so day-first decides.
      {"01-02-2020", Date::from_ymd(2020, 2, 1)},
      // Year-first with '/' fails, month-first decides.
      {"01/02/2020", Date::from_ymd(2020, 1, 2)},
      {"-0044-03-15", Date::from_ymd(-44, 3, 15)},
      {"2020-13-01", std::nullopt},
      {"2020-01", std::nullopt},
      {"", std::nullopt},
      {" 2020-01-02", std::nullopt},
      {"2020-01-02 ", std::nullopt},
      {"2020.01.02", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_loose_date(c.text), c.date) << c.text;
}

// ---- arithmetic ---------------------------------------------------------------

struct ArithCase {
  const char* what;
  Value left;
  Value right;
  Value expected;  // compared structurally (kind and payload)
};

void PrintTo(const ArithCase& c, std::ostream* os) { *os << c.what; }

// Compares with Value::eq and not values_equal, because the latter would let I(5) pass for F(5.0)
// and hide a wrong result kind. Two Nulls are accepted explicitly.
void expect_same(const Expected<Value, std::string>& result, const Value& expected, const char* what) {
  // The fatal check comes first because the result is dereferenced next. It returns from this
  // helper only, so a loop in the caller goes on to its next case.
  ASSERT_TRUE(result.has_value()) << what << ": failed with " << result.error();
  const Value& got = *result;
  EXPECT_TRUE(Value::eq(got, expected) || (got.is_null() && expected.is_null()))
      << what << ": got " << got.debug_text() << ", expected " << expected.debug_text();
}

class AddValues : public ::testing::TestWithParam<ArithCase> {};
// Operands are not swapped here, since addition depends on order for texts and lists; rows that
// need both orders list both.
TEST_P(AddValues, Table) {
  const ArithCase& c = GetParam();
  expect_same(add_values(c.left, c.right), c.expected, c.what);
}

// A duration's month counts as 30 days when added to a date: 2020-01-01 plus one month and one day
// is 31 days on, 2020-02-01. Its 86400 seconds, a full day, add nothing. Lists join one level
// deep, so an empty list plus [[1]] gives [[1]], but a Null operand makes the result Null and is
// not appended. Duration fields wrap at their width, whereas a date whose day count leaves 32 bits
// or the calendar becomes Null: the largest 32-bit month count times 30 is far beyond that range.
// Pairs without a rule also give Null, not an error.
INSTANTIATE_TEST_SUITE_P(
    Table, AddValues,
    ::testing::Values(
        ArithCase{"int + float", I(2), F(3.5), F(5.5)},
        ArithCase{"uid + uid is an int", U(2), U(3), I(5)},
        ArithCase{"uid + int is an int", U(2), I(3), I(5)},
        ArithCase{"uid + float", U(2), F(0.5), F(2.5)},
        ArithCase{"int + int stays int", I(2), I(3), I(5)},
        ArithCase{"int at the limit", I(kMax - 1), I(1), I(kMax)},
        ArithCase{"lists join", L({I(1)}), L({I(2), I(3)}), L({I(1), I(2), I(3)})},
        ArithCase{"list + element", L({I(1)}), S("a"), L({I(1), S("a")})},
        ArithCase{"element + list", I(0), L({I(1)}), L({I(0), I(1)})},
        ArithCase{"list + null", L({I(1)}), Nul(), Nul()},
        ArithCase{"list + nested list", L({}), L({L({I(1)})}), L({L({I(1)})})},
        ArithCase{"date + 1 over leap day", Dv(2020, 2, 28), I(1), Dv(2020, 2, 29)},
        ArithCase{"1 + date over year end", I(1), Dv(2020, 12, 31), Dv(2021, 1, 1)},
        ArithCase{"date + negative days", Dv(2020, 3, 1), I(-1), Dv(2020, 2, 29)},
        ArithCase{"date + duration ignores seconds", Dv(2020, 1, 1), Du(1, 1, 86400), Dv(2020, 2, 1)},
        ArithCase{"duration + date", Du(0, 2, 0), Dv(2020, 1, 1), Dv(2020, 1, 3)},
        ArithCase{"durations field by field", Du(1, 2, 3), Du(4, 5, 6), Du(5, 7, 9)},
        ArithCase{"duration months wrap", Du(std::numeric_limits<int32_t>::max(), 0, 0), Du(1, 0, 0),
                  Du(std::numeric_limits<int32_t>::min(), 0, 0)},
        ArithCase{"texts join", S("ab"), S("cd"), S("abcd")},
        ArithCase{"text + int", S("n="), I(5), S("n=5")},
        ArithCase{"text + integral float", S("n="), F(5.0), S("n=5.0")},
        ArithCase{"text + date", S("on "), Dv(2020, 1, 2), S("on 2020-01-02")},
        ArithCase{"bool + text", B(true), S("!"), S("true!")},
        ArithCase{"date + text", Dv(2020, 1, 2), S("!"), S("2020-01-02!")},
        ArithCase{"text + null", S("a"), Nul(), Nul()},
        ArithCase{"null + text", Nul(), S("a"), Nul()},
        ArithCase{"null + int", Nul(), I(1), Nul()},
        ArithCase{"bool + int", B(true), I(1), Nul()},
        ArithCase{"uid + date", U(1), Dv(2020, 1, 1), Nul()},
        ArithCase{"float + date", F(1.0), Dv(2020, 1, 1), Nul()},
        ArithCase{"date + date", Dv(2020, 1, 1), Dv(2020, 1, 1), Nul()},
        ArithCase{"day count beyond 32 bits", Dv(2020, 1, 1), I(int64_t{1} << 40), Nul()},
        ArithCase{"date beyond the calendar", Dv(262142, 12, 31), I(1), Nul()},
        ArithCase{"duration day count beyond 32 bits", Dv(2020, 1, 1),
                  Du(std::numeric_limits<int32_t>::max(), 0, 0), Nul()}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class SubtractValues : public ::testing::TestWithParam<ArithCase> {};
// Shares the case type and the comparison with the addition tests, so a failed result is reported
// the same way.
TEST_P(SubtractValues, Table) {
  const ArithCase& c = GetParam();
  expect_same(subtract_values(c.left, c.right), c.expected, c.what);
}

// Two unique ids subtract as signed 64-bit integers: 2 - 3 is -1, where 32-bit unsigned arithmetic
// would give 4294967295. Between dates the result is a duration in days alone, so 2020-02-01 to
// 2020-03-01 is 29 days and no months. With a duration the 30-day month applies again: 2020-03-02
// minus 31 days is 2020-01-31. The smallest int64 has no positive counterpart, so taking it from a
// date cannot be done by negating and adding; the answer is Null. Text has no subtraction, even
// when it spells a number.
INSTANTIATE_TEST_SUITE_P(
    Table, SubtractValues,
    ::testing::Values(
        ArithCase{"ints", I(2), I(5), I(-3)},
        ArithCase{"int at the limit", I(kMin + 1), I(1), I(kMin)},
        ArithCase{"uid - uid is an int", U(2), U(3), I(-1)},
        ArithCase{"int - float", I(2), F(0.5), F(1.5)},
        ArithCase{"date - 1 over leap day", Dv(2020, 3, 1), I(1), Dv(2020, 2, 29)},
        ArithCase{"date - INT64_MIN", Dv(2020, 3, 1), I(kMin), Nul()},
        ArithCase{"date - date", Dv(2020, 3, 1), Dv(2020, 2, 1), Du(0, 29, 0)},
        ArithCase{"date - later date", Dv(2020, 2, 1), Dv(2020, 3, 1), Du(0, -29, 0)},
        ArithCase{"date - duration", Dv(2020, 3, 2), Du(1, 1, 99), Dv(2020, 1, 31)},
        ArithCase{"durations", Du(1, 2, 3), Du(4, 5, 6), Du(-3, -3, -3)},
        ArithCase{"duration seconds wrap", Du(0, 0, kMin), Du(0, 0, 1), Du(0, 0, kMax)},
        ArithCase{"text - int", S("5"), I(1), Nul()},
        ArithCase{"texts", S("a"), S("a"), Nul()},
        ArithCase{"bool - bool", B(true), B(false), Nul()},
        ArithCase{"int - date", I(1), Dv(2020, 1, 1), Nul()},
        ArithCase{"null - int", Nul(), I(1), Nul()}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Integers never wrap: an exact result outside the 64-bit range is an error
// that names the operation.
TEST(IntegerArithmetic, OverflowFails) {
  // The flag selects the operation, and with it the operator that the error text must name.
  struct Case {
    Value left, right;
    bool add;
  };
  // Each row is just one past a limit. For 0 - kMin the exact result is 2^63, one more than kMax.
  // The rows with a unique id show that such an operand is held to the same 64-bit limits.
  const Case cases[] = {
      {I(kMax), I(1), true}, {I(kMin), I(-1), true}, {I(kMax), U(1), true},
      {I(kMin), I(1), false}, {I(0), I(kMin), false}, {U(0), I(kMin), false},
  };
  for (const Case& c : cases) {
    const auto got = c.add ? add_values(c.left, c.right) : subtract_values(c.left, c.right);
    // Must be fatal, because error() is read next and holds a message only when there is no value.
    ASSERT_FALSE(got.has_value()) << c.left.debug_text() << (c.add ? " + " : " - ") << c.right.debug_text();
    // Searches for a fragment, so the message may carry more text around it.
    EXPECT_NE(got.error().find(c.add ? "integer overflow in +" : "integer overflow in -"), std::string::npos)
        << got.error();
  }
}

// Concatenation never adds: 1 and 2.0 become "12.0", the plain texts side by side, where
// add_values would return 3.0. A Null on either side gives Null, not the word "null".
TEST(ConcatValues, PlainTextsAndNull) {
  const ArithCase cases[] = {
      {"int and float", I(1), F(2.0), S("12.0")},
      {"texts", S("a"), S("b"), S("ab")},
      {"bool and date", B(false), Dv(2020, 1, 2), S("false2020-01-02")},
      {"null left", Nul(), S("a"), Nul()},
      {"null right", S("a"), Nul(), Nul()},
  };
  // A fatal failure inside expect_same leaves only that helper, so the remaining rows still run.
  for (const ArithCase& c : cases) expect_same(concat_values(c.left, c.right), c.expected, c.what);
}

// ---- value_to_string ----------------------------------------------------------

TEST(ValueToString, EveryKind) {
  struct Case {
    Value v;
    const char* text;
  };
  // Local samples for the composite rows. Both have empty properties, so the expected texts show
  // only labels or type and the ids.
  NodeValue node{7, {"Person"}, {}};
  RelValue rel{3, 1, 2, "KNOWS", {}};
  // Floats keep a decimal part and avoid exponents: 2.0 prints as "2.0" and 1e-7 as "0.0000001".
  // They carry enough digits to tell neighbours apart, so 0.1 + 0.2 does not print as 0.3. Point
  // coordinates follow another rule and drop the fraction when it is zero, as in "point(60,
  // 10.5)". The form also changes with nesting: 1.5 inside a list becomes "1.50", and a Null that
  // prints as "null" alone becomes "NULL" there. A path prints only its counts, not its elements.
  const Case cases[] = {
      {U(4294967295u), "4294967295"},
      {I(-12), "-12"},
      {F(0.5), "0.5"},
      {F(2.0), "2.0"},
      {F(-0.0), "-0.0"},
      {F(1e20), "100000000000000000000.0"},
      {F(1e-7), "0.0000001"},
      {F(0.1 + 0.2), "0.30000000000000004"},
      {F(kNaN), "NaN"},
      {F(kInf), "inf"},
      {F(-kInf), "-inf"},
      {S("a b"), "a b"},
      {B(true), "true"},
      {Dv(2020, 1, 2), "2020-01-02"},
      {Value::point(59.9, 10), "point(59.9, 10)"},
      {Value::point(60, 10.5), "point(60, 10.5)"},
      {Nul(), "null"},
      {Value::node_ref(4), "node#4"},
      {Du(1, -2, 3), "duration(M=1, D=-2, S=3)"},
      // Composites take the display form: texts quoted, Null upper-case.
      {L({I(1), S("a"), Nul(), F(1.5)}), "[1, \"a\", NULL, 1.50]"},
      {Value::map(ValueMap({{"k", I(1)}})), "{k: 1}"},
      {Value::node(node), "(:Person {id: 7})"},
      {Value::relationship(rel), "[:KNOWS {id: 3, start: 1, end: 2}]"},
      {Value::path(PathValue{{node, node}, {rel}}), "path(nodes=2, rels=1)"},
  };
  // The failure message uses debug_text, so a wrong value_to_string does not also garble the
  // report of which value failed.
  for (const Case& c : cases) EXPECT_EQ(value_to_string(c.v), c.text) << c.v.debug_text();
}

}  // namespace
}  // namespace ombrix
