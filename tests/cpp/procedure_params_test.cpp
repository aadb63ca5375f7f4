// The CALL option readers: what each accepts, converts and falls back on.
// Python cannot reach them one by one while most procedures that read them
// are still unbuilt.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/procedure_params.h"

namespace ombrix::cypher {
namespace {

// Builds a parameter map that holds just the one option under test, so a result can only come from
// that value or from the reader's fallback.
ProcedureParams one(const std::string& name, Value v) {
  ProcedureParams p;
  p.insert_or_assign(name, std::move(v));
  return p;
}

TEST(ProcedureParams, NumbersAndBooleans) {
  EXPECT_EQ(proc_param_f64(one("d", Value::int64(1)), "d", 0.85), 1.0);
  // Text is not parsed as a number: "0.5" gives the default 0.85, just as null and a missing key
  // do, whereas the int64 above is widened to 1.0.
  EXPECT_EQ(proc_param_f64(one("d", Value::string("0.5")), "d", 0.85), 0.85);
  EXPECT_EQ(proc_param_f64(one("d", Value::null()), "d", 0.85), 0.85);
  EXPECT_EQ(proc_param_f64({}, "d", 0.85), 0.85);
  struct Case {
    Value v;
    size_t want;
  };
  // The default passed below is 100, so 100 in this table means the value was ignored, which
  // happens for the boolean. Numbers are converted instead: 7.9 is cut to 7, negative values and
  // NaN become 0, and 1e30 stops at the largest size_t.
  const std::vector<Case> counts = {
      {Value::float64(7.9), 7},
      {Value::float64(-3.5), 0},
      {Value::int64(-3), 0},
      {Value::boolean(true), 100},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), 0},
      {Value::float64(1e30), std::numeric_limits<size_t>::max()},
      {Value::int64(42), 42},
  };
  for (const Case& c : counts) EXPECT_EQ(proc_param_usize(one("m", c.v), "m", 100), c.want) << c.v.debug_text();
  // An int64 1 does not count as true. Asking with both defaults shows it, since each call returns
  // the default it was given.
  EXPECT_TRUE(proc_param_bool(one("n", Value::int64(1)), "n", true));
  EXPECT_FALSE(proc_param_bool(one("n", Value::int64(1)), "n", false));
  EXPECT_FALSE(proc_param_bool(one("n", Value::boolean(false)), "n", true));
  EXPECT_EQ(proc_param_string(one("w", Value::string("x")), "w"), std::optional<std::string>("x"));
  EXPECT_EQ(proc_param_string(one("w", Value::int64(1)), "w"), std::nullopt);
}

TEST(ProcedureParams, SampleSize) {
  auto given = proc_param_sample_size(one("sample_size", Value::int64(5)), "betweenness");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, std::optional<size_t>(5));
  // A float is ignored here, even a whole one, so 5.0 reads as no sample size. proc_param_usize
  // would have converted it.
  auto other = proc_param_sample_size(one("sample_size", Value::float64(5.0)), "betweenness");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::nullopt);
  auto negative = proc_param_sample_size(one("sample_size", Value::int64(-4)), "closeness");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "CALL closeness: parameter 'sample_size' must be a non-negative integer, got -4");
}

TEST(ProcedureParams, ConnectionTypes) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    Value v;
    Names want;
  };
  // An absent result and an empty list are different outcomes: "[]" gives nullopt, while "[1, 2]"
  // gives a list with no names. Text counts as a list only if '[' is its first character, so "
  // [KNOWS]" stays a single name, blank included.
  const std::vector<Case> cases = {
      {Value::string("KNOWS"), Names({"KNOWS"})},
      {Value::string("[KNOWS, 'LIKES']"), Names({"KNOWS", "LIKES"})},
      {Value::string(" [KNOWS]"), Names({" [KNOWS]"})},
      {Value::string(""), Names({""})},
      {Value::string("[]"), std::nullopt},
      {Value::string("[1, 2]"), Names(std::vector<std::string>{})},
      {Value::list({}), std::nullopt},
      {Value::list({Value::int64(1), Value::int64(2)}), std::nullopt},
      {Value::list({Value::string("A"), Value::int64(2), Value::string("B")}), Names({"A", "B"})},
      {Value::int64(3), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proc_param_connection_types(one("connection_types", c.v)), c.want) << c.v.debug_text();
  EXPECT_EQ(proc_param_connection_types({}), std::nullopt);
}

TEST(ProcedureParams, LookupAlias) {
  // A column yielded without an alias answers with its own name; nullopt is left for a column that
  // was not yielded.
  const std::vector<YieldColumn> yield = {{"src_type", std::string("s")}, {"count", std::nullopt}};
  EXPECT_EQ(lookup_alias(yield, "src_type"), std::optional<std::string>("s"));
  EXPECT_EQ(lookup_alias(yield, "count"), std::optional<std::string>("count"));
  EXPECT_EQ(lookup_alias(yield, "tgt_type"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::cypher
