// RETURN / WITH projection, WHERE filtering and folding, ORDER BY, SKIP and
// LIMIT over hand-built tables of binding rows. Clauses are parsed from query
// text, so the tests see what the executor sees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/where_clause.h"

namespace ombrix::cypher {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Value kNull = Value::null();

Value i64(int64_t v) { return Value::int64(v); }

// A helper that returns a value cannot use ASSERT, so a parse failure is recorded and an empty
// query handed back, which lets the caller go on to its own checks.
Query parse(const std::string& text) {
  auto q = parse_cypher(text);
  EXPECT_TRUE(q) << text;
  return q ? std::move(*q) : Query{};
}

// The result is a reference into q, so q must outlive it. Callers that need the clause for longer
// keep the Query in a local variable or copy the clause, as return_of does.
template <class T>
const T& first_clause(const Query& q) {
  for (const Clause& c : q.clauses) {
    if (const T* x = c.as<T>()) return *x;
  }
  ADD_FAILURE() << "clause kind not found";
  // Static, so that the reference stays valid after the function returns; the failure has been
  // recorded by then.
  static const T none{};
  return none;
}

// The temporary Query lives until the end of the full expression, and the body is copied into the
// return value before that, so nothing is left dangling.
ReturnClause return_of(const std::string& text) { return first_clause<clause::Return>(parse(text)).body; }

// A table with one value column: row k binds `name` to values[k] and, unless
// the column is itself "i", `i` to k, so a test can see where each input row
// went.
ResultSet column(const std::string& name, const std::vector<Value>& values) {
  ResultSet rs;
  for (size_t k = 0; k < values.size(); ++k) {
    BindingRow row;
    row.values.insert(name, values[k]);
    // When the column is itself "i", adding the row number would give the same name two meanings.
    // The parallel projection test uses such a column.
    if (name != "i") row.values.insert("i", i64(static_cast<int64_t>(k)));
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

std::vector<int64_t> positions(const ResultSet& rs) {
  std::vector<int64_t> out;
  for (const BindingRow& row : rs.rows) {
    const Value* v = row.values.get("i");
    // A row that lost its "i", or holds another kind there, shows as -1 instead of being skipped,
    // so the result keeps one entry per row.
    out.push_back(v && v->is(ValueTag::Int64) ? v->as_int64() : -1);
  }
  return out;
}

// Cells are compared as text because NaN does not equal itself, and an expected NaN could not be
// matched by value. A missing binding reads "<unbound>", which keeps it apart from a bound Null.
std::vector<std::string> texts(const ResultSet& rs, const std::string& name) {
  std::vector<std::string> out;
  for (const BindingRow& row : rs.rows) {
    const Value* v = row.values.get(name);
    out.push_back(v ? v->debug_text() : "<unbound>");
  }
  return out;
}

// Expected values go through the same debug_text as the cells, so tests never spell out its
// format.
std::vector<std::string> texts(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v.debug_text());
  return out;
}

class ProjectionTest : public ::testing::Test {
 protected:
  ExecResult<ResultSet> run_return(const std::string& text, ResultSet rs) {
    return ex.execute_projection(return_of(text), std::move(rs));
  }

  // Members are built in declaration order, so g and params must stand before ex, which takes
  // both. Tests fill g and params after ex exists and expect the executor to see the additions.
  DirGraph g;
  PatternParams params;
  CypherExecutor ex{g, params, std::nullopt};
};

// ---- sort order ------------------------------------------------------------------

TEST(SortCompareValues, IsAStrictWeakOrderOverMixedKinds) {
  // The list mixes kinds and hard neighbours: both zeros, both NaN signs, an integer no double can
  // hold, infinity, and lists with and without NaN. Its 22 values make 10648 triples in the loops
  // below.
  const std::vector<Value> values = {
      kNull, i64(1), Value::float64(1.0), Value::float64(1.5), i64(2), Value::unique_id(2),
      Value::float64(kNaN), Value::float64(-kNaN), i64(-3), Value::float64(-0.0), Value::float64(0.0), i64(0),
      Value::string("a"), Value::string("b"), Value::boolean(true), Value::boolean(false),
      i64(9007199254740993LL), Value::float64(9007199254740992.0),
      Value::float64(std::numeric_limits<double>::infinity()), i64(std::numeric_limits<int64_t>::max()),
      Value::list({i64(1)}), Value::list({Value::float64(kNaN)}),
  };
  auto less = [](const Value& a, const Value& b) { return sort_compare_values(a, b) < 0; };
  // Two values are equivalent when neither sorts before the other, which is how sorting algorithms
  // see a tie.
  auto equiv = [&](const Value& a, const Value& b) { return !less(a, b) && !less(b, a); };
  for (const Value& a : values) {
    EXPECT_FALSE(less(a, a)) << a.debug_text();
    for (const Value& b : values) {
      // Swapping the arguments must flip the sign; a comparison that says "less" both ways would
      // make the result of a sort depend on the input order.
      EXPECT_EQ(sort_compare_values(a, b) < 0, sort_compare_values(b, a) > 0)
          << a.debug_text() << " " << b.debug_text();
      for (const Value& c : values) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a.debug_text() << b.debug_text() << c.debug_text();
        }
        // Equivalence has to carry over as well. If 9007199254740993 tied with the double
        // 9007199254740992.0, which also ties with the integer 9007199254740992, two different
        // integers would be equivalent through the double.
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c)) << a.debug_text() << b.debug_text() << c.debug_text();
        }
      }
    }
  }
}

TEST(SortCompareValues, Pairs) {
  struct Case {
    Value a, b;
    int sign;
  };
  // NaN sorts above infinity, its sign does not count, and Null sorts below numbers. The int64
  // maximum is 2^63 - 1 and must stay below the double 2^63, although converting it to double
  // would round it up to that very value.
  const std::vector<Case> cases = {
      {i64(1), Value::float64(1.0), 0},
      {i64(1), Value::float64(1.5), -1},
      {Value::unique_id(3), i64(2), 1},
      // 2^53 + 1 is above 2^53 even though both round to the same double.
      {i64(9007199254740993LL), Value::float64(9007199254740992.0), 1},
      {i64(std::numeric_limits<int64_t>::max()), Value::float64(9223372036854775808.0), -1},
      {Value::float64(kNaN), Value::float64(std::numeric_limits<double>::infinity()), 1},
      {Value::float64(kNaN), Value::float64(-kNaN), 0},
      {Value::float64(-0.0), i64(0), 0},
      {Value::string("a"), Value::string("b"), -1},
      {Value::boolean(false), Value::boolean(true), -1},
      {kNull, i64(-5), -1},
  };
  for (const Case& c : cases) {
    int got = sort_compare_values(c.a, c.b);
    // The comparison may return any positive or negative number, so it is reduced to its sign: -7
    // gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a.debug_text() << " vs " << c.b.debug_text();
  }
}

// ---- ORDER BY ----------------------------------------------------------------------

struct OrderCase {
  const char* order;
  std::vector<Value> keys;
  std::vector<int64_t> expected;  // input positions in output order
};

// ORDER BY does not simply follow sort_compare_values: by default Null goes last in ascending
// order, and NaN ties with a number instead of sorting above it.
class OrderByTest : public ProjectionTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderByTest, SortsRowPositions) {
  const OrderCase& c = GetParam();
  // The RETURN in front completes the query text for the parser; it is never run, and the sort
  // works directly on the rows of column().
  auto q = parse(std::string("RETURN x ") + c.order);
  auto got = ex.execute_order_by(first_clause<clause::OrderBy>(q).items, column("x", c.keys));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(positions(*got), c.expected) << c.order;
}

// In the first case the keys 3, Null, 1 stand at positions 0, 1, 2. Ascending order gives 1, 3,
// Null, that is {2, 0, 1}. DESC turns the place of Null round too, giving {1, 0, 2}, unless NULLS
// FIRST or NULLS LAST fixes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderByTest,
    ::testing::Values(
        OrderCase{"ORDER BY x", {i64(3), kNull, i64(1)}, {2, 0, 1}},
        OrderCase{"ORDER BY x DESC", {i64(3), kNull, i64(1)}, {1, 0, 2}},
        OrderCase{"ORDER BY x ASC NULLS FIRST", {i64(3), kNull, i64(1)}, {1, 2, 0}},
        OrderCase{"ORDER BY x DESC NULLS LAST", {i64(3), kNull, i64(1)}, {0, 2, 1}},
        // Int64 and Float64 compare by value; equal numbers keep input order.
        OrderCase{"ORDER BY x", {Value::float64(2.5), i64(2), Value::float64(2.0), i64(1)}, {3, 1, 2, 0}},
        // Values without an order against each other (NaN and a number, a
        // text and a number) count as equal: the rows keep their order.
        OrderCase{"ORDER BY x", {Value::float64(kNaN), i64(7)}, {0, 1}},
        OrderCase{"ORDER BY x", {Value::string("b"), i64(1)}, {0, 1}},
        OrderCase{"ORDER BY x DESC", {i64(1), Value::string("b")}, {0, 1}},
        OrderCase{"ORDER BY x", {Value::boolean(true), Value::string("a")}, {0, 1}}));

// Key a puts position 4 first, then the two rows with 1, then the two Null rows. Two Nulls tie, so
// b decides there as well: descending, 5 before 3 gives 0, 2 and 2 before 1 gives 1, 3.
TEST_F(ProjectionTest, OrderBySecondKeyBreaksTiesAndNullPairs) {
  ResultSet rs;
  const std::vector<std::pair<Value, Value>> keys = {
      {i64(1), i64(5)}, {kNull, i64(2)}, {i64(1), i64(3)}, {kNull, i64(1)}, {i64(0), i64(9)}};
  for (size_t k = 0; k < keys.size(); ++k) {
    BindingRow row;
    row.values.insert("a", keys[k].first);
    row.values.insert("b", keys[k].second);
    row.values.insert("i", i64(static_cast<int64_t>(k)));
    rs.rows.push_back(std::move(row));
  }
  auto q = parse("RETURN a ORDER BY a, b DESC");
  auto got = ex.execute_order_by(first_clause<clause::OrderBy>(q).items, std::move(rs));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(positions(*got), (std::vector<int64_t>{4, 0, 2, 1, 3}));
}

TEST_F(ProjectionTest, OrderByKeepsTiesInInputOrder) {
  // Around the size where sorts switch from insertion sort to merging.
  for (size_t n : {size_t{20}, size_t{21}, size_t{300}}) {
    std::vector<Value> keys;
    std::vector<int64_t> expected, odd;
    for (size_t k = 0; k < n; ++k) {
      // Keys alternate 0, 1, 0, 1, so even positions must come out first and odd ones after them,
      // both groups in input order. With 20 rows that is 0, 2, ..., 18, 1, 3, ..., 19.
      keys.push_back(i64(static_cast<int64_t>(k % 2)));
      (k % 2 ? odd : expected).push_back(static_cast<int64_t>(k));
    }
    expected.insert(expected.end(), odd.begin(), odd.end());
    auto q = parse("RETURN x ORDER BY x");
    auto got = ex.execute_order_by(first_clause<clause::OrderBy>(q).items, column("x", keys));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(positions(*got), expected) << n << " rows";
  }
}

// ---- SKIP and LIMIT -----------------------------------------------------------------

struct CountCase {
  const char* clause;
  // Bound to $n in every case, including those whose clause does not mention it.
  int64_t param;
  std::optional<size_t> kept;  // none: the clause fails with `error`
  const char* error;
};

class SkipLimitTest : public ProjectionTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SkipLimitTest, CutsTheTable) {
  const CountCase& c = GetParam();
  // Set on the fixture's params after the executor was built, so the clause has to look the
  // parameter up when it runs.
  params["n"] = i64(c.param);
  auto q = parse(std::string("RETURN x ") + c.clause);
  ResultSet rs = column("x", {i64(10), i64(11), i64(12)});
  // rfind with start 0 can match at the very beginning and nowhere else, which makes it a prefix
  // test.
  bool is_skip = std::string(c.clause).rfind("SKIP", 0) == 0;
  auto got = is_skip ? ex.execute_skip(first_clause<clause::Skip>(q).count, std::move(rs))
                     : ex.eval_limit(first_clause<clause::Limit>(q).count, std::move(rs));
  if (!c.kept) {
    ASSERT_FALSE(got) << c.clause;
    EXPECT_EQ(got.error(), c.error) << c.clause;
    // A failed result has no rows to read, so the position check must not be reached.
    return;
  }
  ASSERT_TRUE(got) << c.clause << ": " << got.error();
  std::vector<int64_t> expected;
  // SKIP keeps the tail and LIMIT the head of the three rows. "SKIP $n" with 2 keeps one row, so
  // the expected positions start at 3 - 1 = 2. The kept count must not exceed 3, or the unsigned
  // subtraction would wrap.
  size_t first = is_skip ? 3 - *c.kept : 0;
  for (size_t k = first; k < first + *c.kept; ++k) expected.push_back(static_cast<int64_t>(k));
  EXPECT_EQ(positions(*got), expected) << c.clause;
}

constexpr const char* kSkipMsg = "SKIP requires a non-negative integer";
constexpr const char* kLimitMsg = "LIMIT requires a non-negative integer";

// A count beyond the table is no error: LIMIT 10 keeps all three rows and SKIP 5 keeps none. A
// float is refused even when it is whole, as 2.0, and so are Null, text and a negative number,
// literal or parameter.
INSTANTIATE_TEST_SUITE_P(Cases, SkipLimitTest,
                         ::testing::Values(CountCase{"LIMIT 0", 0, 0, ""}, CountCase{"LIMIT 2", 0, 2, ""},
                                           CountCase{"LIMIT 10", 0, 3, ""}, CountCase{"LIMIT $n", 1, 1, ""},
                                           CountCase{"LIMIT 2.0", 0, std::nullopt, kLimitMsg},
                                           CountCase{"LIMIT -1", 0, std::nullopt, kLimitMsg},
                                           CountCase{"LIMIT $n", -2, std::nullopt, kLimitMsg},
                                           CountCase{"LIMIT 'a'", 0, std::nullopt, kLimitMsg},
                                           CountCase{"LIMIT null", 0, std::nullopt, kLimitMsg},
                                           CountCase{"SKIP 0", 0, 3, ""}, CountCase{"SKIP $n", 2, 1, ""},
                                           CountCase{"SKIP 5", 0, 0, ""},
                                           CountCase{"SKIP -1", 0, std::nullopt, kSkipMsg},
                                           CountCase{"SKIP 1.5", 0, std::nullopt, kSkipMsg},
                                           CountCase{"SKIP 'a'", 0, std::nullopt, kSkipMsg}));

TEST_F(ProjectionTest, LimitKeepsDeferredItems) {
  ReturnClause rc = return_of("RETURN n.name");
  // Marks the clause as one whose items may be deferred. The rows bind no n, which does no harm
  // because nothing is evaluated.
  rc.lazy_eligible = true;
  auto projected = ex.execute_projection(rc, column("x", {i64(0), i64(1), i64(2)}));
  ASSERT_TRUE(projected) << projected.error();
  auto q = parse("RETURN 1 LIMIT 2");
  auto got = ex.eval_limit(first_clause<clause::Limit>(q).count, std::move(*projected));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(positions(*got), (std::vector<int64_t>{0, 1}));
  ASSERT_TRUE(got->lazy.has_value());
  // One deferred item, not one per row: two rows are left but the list describes columns. If LIMIT
  // dropped it, n.name could no longer be filled in later.
  EXPECT_EQ(got->lazy->size(), 1u);
}

// ---- projection --------------------------------------------------------------------

TEST_F(ProjectionTest, StarOverEmptyTableKeepsTheStarColumn) {
  // Without rows there are no bindings to expand the star into, so its own name stays as the
  // single column.
  auto got = run_return("RETURN *", ResultSet{});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->columns, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(got->rows.empty());
}

TEST_F(ProjectionTest, StarListsValuesThenNodesThenRelationshipsOnce) {
  auto a = g.graph.add_node(NodeData(g.interner.get_or_intern("T"), i64(1), Value::string("a"), PropertyStorage{}));
  auto b = g.graph.add_node(NodeData(g.interner.get_or_intern("T"), i64(2), Value::string("b"), PropertyStorage{}));
  // Both results are read below without a further check, so the test has to stop here if either
  // insertion failed.
  ASSERT_TRUE(a && b);
  auto r = g.graph.add_edge(*a, *b, EdgeData(g.interner.get_or_intern("R"), PropertyPairs{}));
  ASSERT_TRUE(r);
  ResultSet rs;
  BindingRow row;
  row.nodes.insert("a", *a);
  row.nodes.insert("x", *b);  // also a value binding: listed once, as the value
  row.nodes.insert("b", *b);
  row.edges.insert("r", EdgeBinding{*a, *b, *r});
  row.paths.insert("p", PathBinding{});  // paths are not listed
  row.values.insert("x", i64(1));
  rs.rows.push_back(std::move(row));
  auto got = run_return("RETURN *", std::move(rs));
  ASSERT_TRUE(got) << got.error();
  // Value names come first, then nodes in the order they were added, then relationships. The name
  // x is bound twice and takes its place among the values.
  EXPECT_EQ(got->columns, (std::vector<std::string>{"x", "a", "b", "r"}));
  EXPECT_EQ(texts(*got, "x"), texts({i64(1)}));
}

TEST_F(ProjectionTest, DeferredPathEvaluatesNothing) {
  ReturnClause rc = return_of("RETURN n.name, n.age AS age");
  rc.lazy_eligible = true;
  auto got = ex.execute_projection(rc, column("x", {i64(7)}));
  ASSERT_TRUE(got) << got.error();
  // Column names are settled even though no value is computed: the expression's text, or the alias
  // where there is one.
  EXPECT_EQ(got->columns, (std::vector<std::string>{"n.name", "age"}));
  ASSERT_TRUE(got->lazy.has_value());
  EXPECT_EQ(got->lazy->size(), 2u);
  EXPECT_EQ(texts(*got, "x"), texts({i64(7)}));  // the row is untouched
}

// Both forms need the computed values at once, to compare rows or to test them, so the result must
// carry no deferred list even though the clause is marked eligible.
TEST_F(ProjectionTest, DistinctOrHavingTurnsDeferralOff) {
  struct Case {
    const char* text;
    std::vector<Value> out;
  };
  // Over the input 1, 1, 0, DISTINCT keeps the first of each value and gives 1, 0; HAVING x > 0
  // drops the zero but keeps the duplicate.
  for (const Case& c : {Case{"RETURN DISTINCT x", {i64(1), i64(0)}}, Case{"RETURN x HAVING x > 0", {i64(1), i64(1)}}}) {
    ReturnClause rc = return_of(c.text);
    rc.lazy_eligible = true;
    auto got = ex.execute_projection(rc, column("x", {i64(1), i64(1), i64(0)}));
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_FALSE(got->lazy.has_value()) << c.text;
    EXPECT_EQ(texts(*got, "x"), texts(c.out)) << c.text;
  }
}

TEST_F(ProjectionTest, DistinctTellsKindsApartAndNeverMergesNaN) {
  const Value nan = Value::float64(kNaN);
  // A NaN inside a list must keep the lists apart too, so equality has to look into nested values.
  const Value nan_list = Value::list({nan});
  struct Case {
    std::vector<Value> in, out;
  };
  // Integer 1 and float 1.0 stay separate here although ORDER BY treats them as a tie. Null does
  // merge with Null, unlike NaN with NaN.
  const std::vector<Case> cases = {
      {{i64(1), Value::float64(1.0), i64(1)}, {i64(1), Value::float64(1.0)}},
      {{nan, nan}, {nan, nan}},
      {{nan_list, nan_list}, {nan_list, nan_list}},
      {{kNull, Value::string("a"), kNull, Value::string("a")}, {kNull, Value::string("a")}},
  };
  for (const Case& c : cases) {
    auto got = run_return("RETURN DISTINCT v", column("v", c.in));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(texts(*got, "v"), texts(c.out));
  }
}

TEST_F(ProjectionTest, ItemsSeeTheIncomingRowNotEachOther) {
  ResultSet rs = column("a", {i64(10)});
  // Node 0 does not exist in the empty graph; the projection is expected to carry the binding
  // along without reading it.
  rs.rows[0].nodes.insert("n", 0);
  auto got = run_return("RETURN 1 AS a, a + 1 AS b", std::move(rs));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(*got, "a"), texts({i64(1)}));
  // The second item reads the incoming a, which is 10, and gives 11. Seeing the new a from the
  // first item would give 2.
  EXPECT_EQ(texts(*got, "b"), texts({i64(11)}));
  EXPECT_EQ(got->rows[0].values.get("i"), nullptr);  // old values are replaced
  EXPECT_NE(got->rows[0].nodes.get("n"), nullptr);   // other bindings stay
}

TEST_F(ProjectionTest, ParallelProjectionKeepsRowOrder) {
  // One row below the threshold, exactly at it, and well above it, so that both sides of the
  // switch to parallel work must give the same order.
  for (size_t n : {kParallelRowThreshold - 1, kParallelRowThreshold, size_t{5000}}) {
    std::vector<Value> in, doubled;
    for (size_t k = 0; k < n; ++k) {
      in.push_back(i64(static_cast<int64_t>(k)));
      // Each row has a different result, so rows swapped or joined in the wrong order would show.
      doubled.push_back(i64(static_cast<int64_t>(2 * k)));
    }
    auto got = run_return("RETURN i * 2 AS d, i", column("i", in));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(texts(*got, "d"), texts(doubled)) << n << " rows";
  }
}

// ---- WHERE ------------------------------------------------------------------------

const Predicate& where_of(const Query& q) { return **first_clause<clause::With>(q).body.where_clause; }

TEST_F(ProjectionTest, InListOfLiteralsFoldsIntoASet) {
  // With literals alone, the list can become a set once instead of being walked for each row.
  Query q = parse("WITH x WHERE x IN [1, 2, 'a'] RETURN x");
  EXPECT_EQ(ex.fold_constant_predicate(where_of(q)).tag(), PredTag::InLiteralSet);
}

// NaN equals nothing, itself included, so a set lookup that matched it by its bits would wrongly
// keep the NaN row. The fold must leave such a list alone, also when the NaN sits inside a nested
// list.
TEST_F(ProjectionTest, InListHoldingNaNStaysAList) {
  params["nan"] = Value::float64(kNaN);
  params["pair"] = Value::list({i64(2), Value::float64(kNaN)});
  struct Case {
    const char* text;
    std::vector<int64_t> kept;
  };
  for (const Case& c : {Case{"WITH x WHERE x IN [1, $nan] RETURN x", {1}},
                        Case{"WITH x WHERE x IN [2, $pair] RETURN x", {2}}}) {
    Query q = parse(c.text);
    EXPECT_EQ(ex.fold_constant_predicate(where_of(q)).tag(), PredTag::In) << c.text;
    // The rows hold NaN, 1, 2. The first list matches the 1 at position 1; the second matches the
    // plain 2 at position 2, while $pair is one nested element and matches no number.
    auto got = ex.filter_rows(where_of(q), column("x", {Value::float64(kNaN), i64(1), i64(2)}));
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(positions(*got), c.kept) << c.text;
  }
}

// Constant means the same value for every row, so parameters count. A variable, a random number or
// an aggregate does not, and one such part anywhere inside, as in abs(rand()), makes the whole
// expression non-constant.
TEST(ConstantExpression, Classification) {
  struct Case {
    const char* expr;
    bool constant;
  };
  const std::vector<Case> cases = {
      {"1 + 2 * 3", true},    {"-$p", true},    {"[1, $p, 'a' + 'b']", true}, {"toUpper('a')", true},
      {"x + 1", false},       {"rand()", false}, {"count(1)", false},           {"[1, x]", false},
      {"abs(rand())", false},
  };
  for (const Case& c : cases) {
    Query q = parse(std::string("RETURN ") + c.expr + " AS e");
    const auto& items = first_clause<clause::Return>(q).body.items;
    ASSERT_EQ(items.size(), 1u) << c.expr;
    EXPECT_EQ(is_constant_expression(items[0].expression), c.constant) << c.expr;
  }
}

TEST_F(ProjectionTest, FilterKeepsOnlyTrueRowsInOrder) {
  Query q = parse("WITH x WHERE x > 1 RETURN x");
  // For the Null at position 1 the comparison is Null, which is not true, so that row goes along
  // with the 1 that fails the test.
  auto got = ex.filter_rows(where_of(q), column("x", {i64(3), kNull, i64(1), i64(2)}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(positions(*got), (std::vector<int64_t>{0, 3}));
}

}  // namespace
}  // namespace ombrix::cypher
