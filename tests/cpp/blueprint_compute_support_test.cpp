// The compute support routines and the parts of the expression language that
// only the compute operations reach: group_by positions, the type names of
// computed columns, aggregate-call detection, the function entry and the
// concurrent evaluation of one tree.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "graph/blueprint/compute_list.h"
#include "graph/blueprint/compute_support.h"
#include "graph/blueprint/expr/expr.h"

namespace ombrix::blueprint {
namespace {

TEST(ResolveGroupBy, FirstEqualHeaderInNameOrder) {
  const std::vector<std::string> headers = {"year", "region", "region"};
  auto pos = resolve_group_by_columns({"region", "year"}, headers, GroupByCaller::Aggregate);
  ASSERT_TRUE(pos);
  // Positions follow the order of the requested names, not of the headers: "region" gives 1, the
  // first of its two columns, and "year" gives 0.
  EXPECT_EQ(*pos, (std::vector<size_t>{1, 0}));
  auto none = resolve_group_by_columns({}, {}, GroupByCaller::Chain);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ResolveGroupBy, MissingNameNamesTheCaller) {
  const std::vector<std::string> headers = {"year", "region"};
  // Two names are missing here, and the error reports the first in request order. "Region" fails
  // although "region" exists, so matching is case-sensitive.
  auto agg = resolve_group_by_columns({"year", "Region", "nope"}, headers, GroupByCaller::Aggregate);
  ASSERT_FALSE(agg);
  EXPECT_EQ(agg.error(), "aggregate: group_by 'Region' not in headers");
  auto chain = resolve_group_by_columns({"Region"}, headers, GroupByCaller::Chain);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), "chain: group_by column 'Region' not in csv headers");
}

TEST(ValueKindTypeName, EveryKind) {
  using K = ExprValue::Kind;
  EXPECT_EQ(value_kind_type_name(K::Null), "string");
  EXPECT_EQ(value_kind_type_name(K::Bool), "bool");
  EXPECT_EQ(value_kind_type_name(K::Int), "int");
  EXPECT_EQ(value_kind_type_name(K::Float), "float");
  EXPECT_EQ(value_kind_type_name(K::String), "string");
  EXPECT_EQ(value_kind_type_name(K::List), "string");
}

TEST(RejectAggregateCalls, FirstCallDepthFirstLeftToRight) {
  struct Case {
    const char* text;
    const char* first;  // nullptr: no aggregate call
  };
  // A call is reported before its own arguments, so count_distinct(sum(x)) gives "count_distinct".
  // The search also enters unary operators, ordinary calls and nested lists: count(*) inside the
  // brackets comes before the sum to their right.
  const Case cases[] = {
      {"1 + x", nullptr},
      {"sum(x)", "sum"},
      {"-avg(x) + count(*)", "avg"},
      {"f(first(x), last(y))", "first"},
      {"count_distinct(sum(x))", "count_distinct"},
      {"[1, [2, !count(*)]] && sum(x)", "count"},
      {"Sum(x) + SUM(x)", nullptr},
  };
  for (const Case& c : cases) {
    auto e = Expr::parse(c.text);
    ASSERT_TRUE(e) << c.text;
    auto r = reject_aggregate_calls(*e);
    // The result is a message when something was found, so an empty result is the passing outcome.
    if (!c.first) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, std::string("aggregate function '") + c.first + "' not allowed in row-level expression");
    }
  }
}

TEST(ExprFunctions, CallFunctionTakesEvaluatedArguments) {
  // coalesce skips the leading null and returns "a" without getting as far as the 2.
  std::vector<ExprValue> args = {ExprValue::null(), ExprValue::string("a"), ExprValue::integer(2)};
  auto v = Expr::call_function("coalesce", args);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a");
  std::vector<ExprValue> one = {ExprValue::integer(1)};
  auto agg = Expr::call_function("sum", one);
  ASSERT_FALSE(agg);
  EXPECT_EQ(agg.error().display(), "aggregate function 'sum' used outside aggregate context");
  auto unknown = Expr::call_function("nope", one);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), BlueprintExprError::Kind::UnknownFunction);
  for (const char* name : {"sum", "avg", "last", "count", "first", "count_distinct"})
    EXPECT_TRUE(is_aggregate_function(name)) << name;
  for (const char* name : {"Sum", "min", "max", "counts", ""}) EXPECT_FALSE(is_aggregate_function(name)) << name;
}

class Row final : public ExprContext {
 public:
  explicit Row(int64_t x) : x_(x) {}
  std::optional<ExprValue> lookup(std::string_view name) const override {
    if (name == "x") return ExprValue::integer(x_);
    return std::nullopt;
  }

 private:
  int64_t x_;
};

TEST(ExprEval, OneTreeFromManyThreads) {
  // Both branches depend on x and differ in type: 4 gives the string "even 4" and 7 gives the
  // integer 21.
  auto e = Expr::parse("if(x % 2 == 0, concat('even ', x), x * 3)");
  ASSERT_TRUE(e);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The tree and `bad`
    // are captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int64_t i = 0; i < 2000; ++i) {
        // The ranges do not overlap: thread 3 covers 30000 to 31999. If evaluations shared state,
        // a value from another thread would show up as a wrong result.
        const int64_t x = t * 10000 + i;
        auto v = e->eval(Row(x));
        const bool ok = v && (x % 2 == 0 ? v->kind() == ExprValue::Kind::String &&
                                               v->as_string() == "even " + std::to_string(x)
                                         : v->kind() == ExprValue::Kind::Int && v->as_int() == x * 3);
        if (!ok) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace ombrix::blueprint
