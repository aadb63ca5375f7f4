// The ts_* functions over graph states that node loading never produces: a
// timeseries left behind by a removed node, one whose node type has lost its
// configuration, and a channel shorter than its keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatypes/date.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {
namespace {

// Builds a one-node graph with a monthly series attached by hand, then calls ts_* functions on it
// through the executor and checks the value or the exact error text. A Fixture writes the node,
// the type index, the series and, if asked, the type's configuration straight into the graph's
// stores, so a test can leave them out of step with each other. Its call method binds the node to
// the variable n, which is the variable that channel() reads x from.
Date ym(int32_t y, uint32_t m) { return *Date::from_ymd(y, m, 1); }

struct Fixture {
  DirGraph g;
  uint32_t node = 0;

  explicit Fixture(std::vector<double> values, bool with_config = true) {
    auto n = g.graph.add_node(NodeData(g.interner.get_or_intern("T"), Value::int64(1), Value::null(),
                                       PropertyStorage()));
    EXPECT_TRUE(n);
    node = *n;
    g.type_indices.get_mut_or_insert("T").push_back(node);
    NodeTimeseries ts;
    ts.keys = {ym(2020, 1), ym(2020, 2), ym(2020, 3)};
    ts.channels.insert_or_assign("x", std::move(values));
    g.timeseries_store.insert_or_assign(node, std::move(ts));
    if (with_config) g.timeseries_configs.insert_or_assign("T", TimeseriesConfig{"month", {"x"}, {}, {}});
  }

  ExecResult<Value> call(const char* name, std::vector<Expression> args) const {
    PatternParams params;
    // A new executor per call works on the graph as the test has left it and carries nothing over
    // from an earlier case.
    CypherExecutor ex(g, params, std::nullopt);
    BindingRow row;
    row.nodes.insert("n", node);
    return ex.call_scalar_function(name, args, row);
  }
};

Expression channel() { return expr::PropertyAccess{"n", "x"}; }

TEST(CypherTemporal, TimeseriesOfUnusableNodesFails) {
  Fixture removed({1.0, 2.0, 3.0});
  // The node goes from the inner graph alone; the series stored under its index stays behind for
  // the lookup to meet.
  ASSERT_TRUE(removed.g.graph.remove_node(removed.node));
  Fixture unconfigured({1.0, 2.0, 3.0}, false);
  struct Case {
    const char* what;
    const Fixture& f;
    std::string message;
  };
  const Case cases[] = {
      {"removed node", removed, "ts_*(): node not found in graph"},
      {"type without config", unconfigured, "ts_*(): no timeseries config for node type 'T'"},
  };
  for (const auto& c : cases) {
    for (const char* fn : {"ts_sum", "ts_first", "ts_series"}) {
      auto got = c.f.call(fn, {channel()});
      ASSERT_FALSE(got) << c.what << " " << fn;
      EXPECT_EQ(got.error(), c.message) << c.what << " " << fn;
    }
  }
}

TEST(CypherTemporal, ShortChannelReadsOnlyKeysWithValues) {
  // Two values for three keys: the last key has no value and is never read.
  Fixture f({1.0, 2.0});
  struct Case {
    const char* fn;
    std::vector<Expression> args;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"ts_count", {}, Value::int64(2).debug_text()});
  cases.push_back({"ts_last", {}, Value::float64(2.0).debug_text()});
  cases.push_back({"ts_at", {Expression::literal(Value::string("2020-3"))}, Value::null().debug_text()});
  // A sum over no values is expected to be negative zero. As doubles, -0.0 == 0.0, so a numeric
  // comparison could not tell the two apart.
  cases.push_back({"ts_sum", {Expression::literal(Value::string("2020-3"))}, Value::float64(-0.0).debug_text()});
  // January has 1.0 but March has no value, so the difference is null rather than a number made
  // from one end.
  cases.push_back({"ts_delta",
                   {Expression::literal(Value::string("2020-1")), Expression::literal(Value::string("2020-3"))},
                   Value::null().debug_text()});
  for (auto& c : cases) {
    std::vector<Expression> args{channel()};
    for (auto& a : c.args) args.push_back(std::move(a));
    auto got = f.call(c.fn, std::move(args));
    ASSERT_TRUE(got) << c.fn << ": " << got.error();
    EXPECT_EQ(got->debug_text(), c.want) << c.fn;
  }
  auto series = f.call("ts_series", {channel()});
  ASSERT_TRUE(series);
  ASSERT_TRUE(series->is(ValueTag::List));
  // The series holds two entries, one per value, not three, one per key.
  EXPECT_EQ(series->as_list().size(), 2u);
}

}  // namespace
}  // namespace ombrix::cypher
