// The value rules of the Cypher evaluators: arithmetic, comparisons, the
// coercions and the readers of list, map and vector text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {
namespace {

// Feeds tables of inputs to the executor's value helpers and compares each result with an expected
// value or error text. One-letter builders keep the rows short, and same and same_list do the
// comparing, with NaN counted as equal to NaN. The tables run from arithmetic and comparison,
// through conversion to integer, float and text, to readers that pull scalars, lists, map entries
// and vectors out of plain text. Much of what they fix is the choice between failing, returning
// null and returning an empty result. Regex comparison is the one part that also needs an
// executor, to cover matching with and without its cache.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(const char* v) { return Value::string(v); }
Value B(bool v) { return Value::boolean(v); }
Value U(uint32_t v) { return Value::unique_id(v); }
Value N() { return Value::null(); }

// Same kind and payload; a NaN matches a NaN.
bool same(const Value& a, const Value& b) {
  // Testing a alone is enough: if a is NaN the answer depends on b, and if it is not, == compares
  // an ordinary number with b.
  if (a.is(ValueTag::Float64) && b.is(ValueTag::Float64) && std::isnan(a.as_float64()))
    return std::isnan(b.as_float64());
  return a == b;
}

std::string show(const ValueList& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].debug_text();
  return out + "]";
}

bool same_list(const ValueList& a, const ValueList& b) {
  // Sizes are compared first so that the loop can index both lists. It also makes [1] differ from
  // [1, null].
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

TEST(CypherValues, Arithmetic) {
  enum Op { Mul, Div, Mod };
  struct Case {
    Op op;
    Value a, b, expected;
  };
  // Integer division truncates toward zero, so -7 / 2 is -3, and a remainder takes the sign of the
  // dividend: -7 % 3 is -1 and 7 % -3 is 1. One float operand makes the result a float. A zero
  // divisor of any numeric kind gives null, not infinity or an error, while a NaN divisor gives
  // NaN. A unique id counts as an integer here, but text, booleans and null give null. The minimum
  // % -1 must be 0, although the plain C++ expression is undefined.
  const Case cases[] = {
      {Div, I(7), I(2), I(3)},
      {Div, I(-7), I(2), I(-3)},
      {Div, F(7.0), I(2), F(3.5)},
      {Div, I(1), I(0), N()},
      {Div, F(1.0), F(0.0), N()},
      {Div, I(1), F(-0.0), N()},
      {Div, F(1.0), I(0), N()},
      {Div, I(1), U(0), N()},
      {Div, I(1), F(kNaN), F(kNaN)},
      {Div, U(7), I(2), I(3)},
      {Div, U(7), F(2.0), F(3.5)},
      {Div, S("8"), I(2), N()},
      {Div, N(), I(2), N()},
      {Mod, I(5), I(0), N()},
      {Mod, I(5), F(0.0), N()},
      {Mod, I(-7), I(3), I(-1)},
      {Mod, I(7), I(-3), I(1)},
      {Mod, F(-7.5), I(2), F(-1.5)},
      {Mod, I(7), F(2.5), F(2.0)},
      {Mod, I(kMin), I(-1), I(0)},
      {Mod, B(true), I(2), N()},
      {Mul, I(3), I(4), I(12)},
      {Mul, U(3), I(2), I(6)},
      {Mul, U(3), U(2), I(6)},
      {Mod, U(7), I(3), I(1)},
      {Mul, I(3), F(0.5), F(1.5)},
      {Mul, S("a"), I(2), N()},
      {Mul, I(2), N(), N()},
  };
  // Indexed by the Op value, so the order must follow the enum: Mul, Div, Mod.
  const char* names[] = {"*", "/", "%"};
  for (const Case& c : cases) {
    const ExecResult<Value> result = c.op == Mul ? multiply_values(c.a, c.b)
                                     : c.op == Div ? divide_values(c.a, c.b)
                                                   : modulo_values(c.a, c.b);
    // Null results count as successes too; an operand of the wrong kind must not turn into an
    // error.
    ASSERT_TRUE(result.has_value()) << c.a.debug_text() << " " << names[c.op] << " " << c.b.debug_text();
    const Value& got = *result;
    EXPECT_TRUE(same(got, c.expected)) << c.a.debug_text() << " " << names[c.op] << " " << c.b.debug_text()
                                       << " gave " << got.debug_text() << ", expected " << c.expected.debug_text();
  }
}

// An integer result outside the 64-bit range fails naming the operation.
TEST(CypherValues, IntegerOverflowFails) {
  // The calls run while the array is being filled, so the loop below only inspects finished
  // results.
  const struct {
    ExecResult<Value> got;
    const char* op;
  } cases[] = {
      {multiply_values(I(kMax), I(2)), "*"},
      {multiply_values(I(kMin), I(-1)), "*"},
      {divide_values(I(kMin), I(-1)), "/"},
      {negate_value(I(kMin)), "unary minus"},
      {abs_value(I(kMin)), "abs()"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.op;
    EXPECT_NE(c.got.error().find(std::string("integer overflow in ") + c.op), std::string::npos) << c.got.error();
  }
  // The unique id is unsigned, yet its negation is the signed integer -3 and does not wrap around.
  EXPECT_TRUE(same(*negate_value(U(3)), I(-3)));
  // One above the minimum is the most negative value whose absolute value still fits: it gives
  // exactly the maximum.
  EXPECT_TRUE(same(*abs_value(I(kMin + 1)), I(kMax)));
}

TEST(CypherValues, Comparisons) {
  using Op = ComparisonOp;
  struct Case {
    Value left;
    Op op;
    Value right;
    bool expected;
  };
  // The result is a plain true or false, with no third state for null. Null equals nothing, not
  // even null, so = is false and <> is true. Orderings against null or between text and a number
  // are false in both directions: 'a' < 1 and 'a' >= 1 both fail, so one cannot be derived by
  // negating the other. Integers and floats compare by value. A regex may match anywhere in the
  // text unless it is anchored, and both sides must be strings.
  const Case cases[] = {
      {N(), Op::Equals, N(), false},
      {N(), Op::NotEquals, N(), true},
      {I(1), Op::NotEquals, N(), true},
      {I(1), Op::LessThan, N(), false},
      {N(), Op::GreaterThanEq, N(), false},
      {S("a"), Op::LessThan, I(1), false},
      {S("a"), Op::GreaterThanEq, I(1), false},
      {I(1), Op::Equals, F(1.0), true},
      {I(1), Op::LessThan, I(2), true},
      {I(2), Op::LessThanEq, I(2), true},
      {I(2), Op::LessThan, I(2), false},
      {F(3.0), Op::GreaterThan, F(2.5), true},
      {I(2), Op::GreaterThanEq, F(2.0), true},
      {S("b"), Op::GreaterThan, S("a"), true},
      {S("abc"), Op::RegexMatch, S("b"), true},
      {S("abc"), Op::RegexMatch, S("^b$"), false},
      {S("abc"), Op::RegexMatch, S("^abc$"), true},
      {I(1), Op::RegexMatch, S("1"), false},
      {S("1"), Op::RegexMatch, I(1), false},
      {S("abc"), Op::RegexMatch, N(), false},
      {S("\xC3\xA9"), Op::RegexMatch, S("^.$"), true},  // é is one character
      {S("a"), Op::RegexMatch, S("^A$"), false},         // no case folding added
  };
  DirGraph graph;
  PatternParams params;
  CypherExecutor executor(graph, params, std::nullopt);
  for (const Case& c : cases) {
    // Each row runs twice, with a null executor and with a real one, so that the cached and
    // uncached regex paths cannot drift apart.
    const CypherExecutor* const paths[] = {nullptr, &executor};
    for (const CypherExecutor* ex : paths) {
      auto got = evaluate_comparison(c.left, c.op, c.right, ex);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.expected) << c.left.debug_text() << " " << comparison_op_name(c.op) << " "
                                  << c.right.debug_text() << (ex ? " (cached)" : " (uncached)");
    }
  }
}

TEST(CypherValues, InvalidRegexFailsAlikeWithAndWithoutCache) {
  DirGraph graph;
  PatternParams params;
  CypherExecutor executor(graph, params, std::nullopt);
  // The regex engine's own wording is not fixed here; the test asks that some text follows this
  // prefix and that both paths give the same text.
  const std::string prefix = "Invalid regular expression '(': ";
  auto uncached = evaluate_comparison(S("x"), ComparisonOp::RegexMatch, S("("), nullptr);
  ASSERT_FALSE(uncached.has_value());
  EXPECT_TRUE(uncached.error().starts_with(prefix)) << uncached.error();
  EXPECT_GT(uncached.error().size(), prefix.size()) << "the engine's own text follows";
  // Twice through the cache: a failed pattern is not remembered as good.
  for (int round = 0; round < 2; ++round) {
    auto cached = evaluate_comparison(S("x"), ComparisonOp::RegexMatch, S("("), &executor);
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error(), uncached.error());
  }
}

TEST(CypherValues, ToIntegerValue) {
  struct Case {
    Value in;
    // A set value means success and leaves error unused; an empty one means failure with exactly
    // the text in error.
    std::optional<int64_t> expected;
    const char* error;
  };
  // Floats and text treat the range differently. A float is cut toward zero and clamped, so 1e300
  // becomes the maximum and NaN becomes 0. Text must be a whole integer with at most one sign:
  // spaces, a fraction or a value one past either limit make it fail instead of clamping.
  // Booleans, null and unique ids are refused, although arithmetic takes a unique id as a number.
  const Case cases[] = {
      {I(5), 5, nullptr},
      {F(3.9), 3, nullptr},
      {F(-3.9), -3, nullptr},
      {F(1e300), kMax, nullptr},
      {F(-1e300), kMin, nullptr},
      {F(kInf), kMax, nullptr},
      {F(kNaN), 0, nullptr},
      {S("+5"), 5, nullptr},
      {S("-0"), 0, nullptr},
      {S("9223372036854775807"), kMax, nullptr},
      {S("-9223372036854775808"), kMin, nullptr},
      {S(" 5"), std::nullopt, "Cannot convert ' 5' to integer"},
      {S("9223372036854775808"), std::nullopt, "Cannot convert '9223372036854775808' to integer"},
      {S("-9223372036854775809"), std::nullopt, "Cannot convert '-9223372036854775809' to integer"},
      {S(""), std::nullopt, "Cannot convert '' to integer"},
      {S("+"), std::nullopt, "Cannot convert '+' to integer"},
      {S("1.5"), std::nullopt, "Cannot convert '1.5' to integer"},
      {S("+-1"), std::nullopt, "Cannot convert '+-1' to integer"},
      {B(true), std::nullopt, "Expected integer, got Boolean(true)"},
      {N(), std::nullopt, "Expected integer, got Null"},
      {U(3), std::nullopt, "Expected integer, got UniqueId(3)"},
  };
  for (const Case& c : cases) {
    auto got = to_integer_value(c.in);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.in.debug_text() << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.in.debug_text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.in.debug_text() << " gave " << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CypherValues, TruncateToInt64) {
  struct Case {
    double in;
    int64_t expected;
  };
  // 9223372036854775808.0 is 2^63, one more than the largest int64, so it must be clamped before a
  // cast, which would be undefined. Its negative is exactly the minimum and fits.
  const Case cases[] = {
      {2.9, 2}, {-2.9, -2}, {kNaN, 0}, {1e19, kMax}, {-1e19, kMin},
      {9223372036854775808.0, kMax}, {-9223372036854775808.0, kMin}, {-kInf, kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_to_int64(c.in), c.expected) << c.in;
}

TEST(CypherValues, TextAndFloatCoercions) {
  enum Fn { ToFloat, ToText };
  struct Case {
    Fn fn;
    Value in, expected;
  };
  // Text that is not a number gives null, not an error, and surrounding spaces are enough for
  // that. Digits may be absent on one side of the dot but not on both. The words for infinity and
  // NaN are accepted in any case, and 1e400 becomes infinity, whereas the tokenizer refuses such a
  // literal in a query. Going to text, null stays null and a whole float keeps its fraction, so
  // 2.0 gives 2.0 and not 2.
  const Case cases[] = {
      {ToFloat, S("1e-3"), F(0.001)},
      {ToFloat, S(" 1"), N()},
      {ToFloat, S("1 "), N()},
      {ToFloat, B(true), N()},
      {ToFloat, N(), N()},
      {ToFloat, I(2), F(2.0)},
      {ToFloat, U(4), F(4.0)},
      {ToFloat, F(2.5), F(2.5)},
      {ToFloat, S(".5"), F(0.5)},
      {ToFloat, S("5."), F(5.0)},
      {ToFloat, S("+1.5E2"), F(150.0)},
      {ToFloat, S("inf"), F(kInf)},
      {ToFloat, S("-Infinity"), F(-kInf)},
      {ToFloat, S("nAn"), F(kNaN)},
      {ToFloat, S("1e400"), F(kInf)},
      {ToFloat, S("-1e400"), F(-kInf)},
      {ToFloat, S("1e-400"), F(0.0)},
      {ToFloat, S("."), N()},
      {ToFloat, S("1e"), N()},
      {ToFloat, S("e5"), N()},
      {ToFloat, S("1_0"), N()},
      {ToFloat, S("0x10"), N()},
      {ToFloat, S("infinit"), N()},
      {ToFloat, S(""), N()},
      {ToText, S("x"), S("x")},
      {ToText, N(), N()},
      {ToText, I(5), S("5")},
      {ToText, F(2.0), S("2.0")},
      {ToText, B(true), S("true")},
  };
  for (const Case& c : cases) {
    const Value got = c.fn == ToFloat ? to_float_value(c.in) : to_string_value(c.in);
    EXPECT_TRUE(same(got, c.expected)) << (c.fn == ToFloat ? "to_float " : "to_string ") << c.in.debug_text()
                                       << " gave " << got.debug_text();
  }
  // The sign of an underflow survives.
  EXPECT_TRUE(std::signbit(to_float_value(S("-1e-400")).as_float64()));
}

TEST(CypherValues, ParseScalarText) {
  struct Case {
    const char* text;
    Value expected;
  };
  // Text that fits no other form is kept as a string, so this reader has no error case. Outer
  // whitespace is dropped, Unicode spaces included, and an empty remainder is null. The words
  // true, false and null count in lower case only. An integer too large for 64 bits becomes a
  // float. Inside quotes a backslash just keeps the next character, so \n gives the letter n,
  // unlike in the tokenizer. A quoted __nref: with a number up to 4294967295 becomes a node
  // reference; one more and it stays a string.
  const Case cases[] = {
      {" 42 ", I(42)},
      {"+5", I(5)},
      {"-", S("-")},
      {"9223372036854775808", F(9223372036854775808.0)},
      {"1_000", S("1_000")},
      {"True", S("True")},
      {"true", B(true)},
      {"false", B(false)},
      {"null", N()},
      {"NULL", S("NULL")},
      {"", N()},
      {" \t ", N()},
      {"\xC2\xA0" "7\xE3\x80\x80", I(7)},  // no-break space and ideographic space
      {"1e3", F(1000.0)},
      {".5", F(0.5)},
      {"NaN", F(kNaN)},
      {"'it\\'s'", S("it's")},
      {"'a\\nb'", S("anb")},
      {"'a\\\\b'", S("a\\b")},
      {"'a\\'", S("a\\")},  // a backslash right before the closing quote stays
      {"\"x\"", S("x")},
      {"''", S("")},
      {"'", S("'")},
      {"'abc\"", S("'abc\"")},
      {"'__nref:17'", Value::node_ref(17)},
      {"\"__nref:+3\"", Value::node_ref(3)},
      {"'__nref:'", S("__nref:")},
      {"'__nref:-3'", S("__nref:-3")},
      {"'__nref:4294967296'", S("__nref:4294967296")},
      {"'__nref:4294967295'", Value::node_ref(4294967295u)},
      {"  [1, 2] ", S("[1, 2]")},
  };
  for (const Case& c : cases) {
    // The expected strings show that a list comes back as trimmed text and is not taken apart
    // here.
    const Value got = parse_scalar_text(c.text);
    EXPECT_TRUE(same(got, c.expected)) << "«" << c.text << "» gave " << got.debug_text() << ", expected "
                                       << c.expected.debug_text();
  }
}

TEST(CypherValues, SplitListItems) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Commas split only outside quotes and at bracket depth zero. Items keep their spaces and empty
  // ones are kept, so a trailing comma adds an empty item and empty text gives one item, not none.
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {" a , b", {" a ", " b"}},
      {"'x,y',z", {"'x,y'", "z"}},
      {"\"a'b,c\",d", {"\"a'b,c\"", "d"}},
      {"'a\\',b',c", {"'a\\',b'", "c"}},
      {"[1,2],{a:1,b:2},(3,4)", {"[1,2]", "{a:1,b:2}", "(3,4)"}},
      {"'[',1", {"'['", "1"}},
      {")1,2", {")1,2"}},  // depth below zero: no comma splits
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The pieces arrive as views and are copied into strings to be compared with the expected
    // vector.
    for (std::string_view item : split_list_items(c.text)) got.emplace_back(item);
    EXPECT_EQ(got, c.expected) << "«" << c.text << "»";
  }
}

TEST(CypherValues, ValueAsList) {
  struct Case {
    Value in;
    ValueList expected;
  };
  // The pair [] and [ ] differs: nothing between the brackets is an empty list, but a single space
  // counts as one blank item and reads as null. Nested lists stay as text, so [[1,2],[3]] gives
  // two strings. Anything that is not a list or bracketed text gives an empty list rather than an
  // error, so a caller cannot tell 5 from [].
  const Case cases[] = {
      {S("[]"), {}},
      {S(" [] "), {}},
      {S("[ ]"), {N()}},
      {S("[1,,2]"), {I(1), N(), I(2)}},
      {S("[1,]"), {I(1), N()}},
      {S("[1, 'a', 2.5]"), {I(1), S("a"), F(2.5)}},
      {S("['a,b', \"c\"]"), {S("a,b"), S("c")}},
      {S("[[1,2],[3]]"), {S("[1,2]"), S("[3]")}},
      {S("1,2"), {}},
      {S("["), {}},
      {N(), {}},
      {I(5), {}},
      {Value::list({I(1), S("x")}), {I(1), S("x")}},
  };
  for (const Case& c : cases) {
    const ValueList got = value_as_list(c.in);
    EXPECT_TRUE(same_list(got, c.expected)) << c.in.debug_text() << " gave " << show(got);
  }
}

TEST(CypherValues, MapTextGet) {
  struct Case {
    const char* text;
    const char* key;
    // An empty optional means the key was not found; a present null means the key is there with
    // the value null.
    std::optional<Value> expected;
  };
  // Items are read from left to right and the first match wins, so {a: 1, a: 2} gives 1. An item
  // with no colon stops the search, which hides valid entries after it: in {x, a: 1} the key a is
  // not found. A colon inside a quoted key does not split it, and nested lists and maps come back
  // as text.
  const Case cases[] = {
      {"{a: 1, 'b': [1, 2]}", "b", S("[1, 2]")},
      {"{a: 1, 'b': [1, 2]}", "a", I(1)},
      {"{x, a: 1}", "a", std::nullopt},
      {"{}", "a", std::nullopt},
      {"{ }", "a", std::nullopt},
      {"{a: 1}", "b", std::nullopt},
      {"{a: 1,, b: 2}", "b", std::nullopt},  // an empty item ends the search
      {"{'a:b': 2}", "a:b", I(2)},
      {"{\"k\": 'v'}", "k", S("v")},
      {"{1: 'x'}", "1", std::nullopt},  // a numeric key never matches
      {"{a: {b: 1}}", "a", S("{b: 1}")},
      {"{a: null}", "a", N()},
      {" {a: 2} ", "a", I(2)},
      {"a: 1", "a", std::nullopt},
      {"{a: 1, a: 2}", "a", I(1)},
  };
  for (const Case& c : cases) {
    const std::optional<Value> got = map_text_get(c.text, c.key);
    // Presence is asserted first, so that the expected value is dereferenced only when it exists.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "«" << c.text << "» key " << c.key;
    if (got) EXPECT_TRUE(same(*got, *c.expected)) << "«" << c.text << "» key " << c.key << " gave " << got->debug_text();
  }
}

TEST(CypherValues, PointComponent) {
  // Latitude comes first and longitude second, the reverse of x and y: 59.9 is read back as y and
  // 10.7 as x.
  const Value p = Value::point(59.9, 10.7);
  struct Case {
    Value in;
    const char* name;
    Value expected;
  };
  // Names are matched with case, so Lat gives null, as do an unknown name and a value that is not
  // a point.
  const Case cases[] = {
      {p, "x", F(10.7)},   {p, "lon", F(10.7)},      {p, "lng", F(10.7)}, {p, "long", F(10.7)},
      {p, "longitude", F(10.7)}, {p, "y", F(59.9)},   {p, "lat", F(59.9)}, {p, "latitude", F(59.9)},
      {p, "Lat", N()},     {p, "z", N()},            {S("point"), "x", N()}, {N(), "x", N()},
  };
  for (const Case& c : cases) {
    const Value got = point_component(c.in, c.name);
    EXPECT_TRUE(same(got, c.expected)) << c.name << " gave " << got.debug_text();
  }
}

TEST(CypherValues, LevenshteinDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t expected;
  };
  // A swap of neighbours costs two edits, not one, as ab against ba shows. For flaw and lawn the
  // two are dropping the f and adding an n. Lengths are in characters: the Japanese pair differs
  // by three bytes but by one insertion.
  const Case cases[] = {
      {"flaw", "lawn", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"\xC3\xA9", "e", 1},  // é against e: one scalar value, not two bytes
      {"kitten", "sitting", 3},
      {"same", "same", 0},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1},
      {"ab", "ba", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // The distance must not depend on which text comes first, so each pair is also run the other
    // way round.
    EXPECT_EQ(levenshtein_distance(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(CypherValues, ParseVectorText) {
  struct Case {
    const char* text;
    std::vector<float> expected;
    const char* error;
  };
  const char* kListMessage = "vector_score(): query vector must be a list like [1.0, 2.0, ...]";
  // This reader is stricter than value_as_list: a blank item is an error, not null, so [1, 2,] and
  // [ ] fail while [] gives an empty vector. Quotes are not removed, so '1' is refused as a
  // number. Missing brackets on either side give the list message.
  const Case cases[] = {
      {"[1.5]", {1.5f}, nullptr},
      {"[]", {}, nullptr},
      {" [1, -2.5e1 ,3] ", {1.0f, -25.0f, 3.0f}, nullptr},
      {"[0.1]", {0.1f}, nullptr},
      {"[1, 2,]", {}, "vector_score(): cannot parse '' as a number"},
      {"[ ]", {}, "vector_score(): cannot parse '' as a number"},
      {"[1, a]", {}, "vector_score(): cannot parse 'a' as a number"},
      {"['1']", {}, "vector_score(): cannot parse ''1'' as a number"},
      {"1, 2", {}, kListMessage},
      {"[1, 2", {}, kListMessage},
      {"", {}, kListMessage},
  };
  for (const Case& c : cases) {
    auto got = parse_vector_text(c.text);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << "«" << c.text << "»: " << got.error();
      // The floats are compared exactly, so 0.1 must come back as the very float that the literal
      // 0.1f stands for.
      EXPECT_EQ(*got, c.expected) << "«" << c.text << "»";
    } else {
      ASSERT_FALSE(got.has_value()) << "«" << c.text << "»";
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace ombrix::cypher
