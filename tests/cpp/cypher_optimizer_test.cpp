// The optimiser driver: the pass table and switching passes off by name.
#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/mod.h"

#include <gtest/gtest.h>

namespace ombrix::cypher {
namespace {

// Pins the names and order of the optimiser passes, then runs the driver on an empty query and on
// a UNION chain. A pass that runs twice has a numbered name per run, so its bare name is refused;
// check_pass_name returns nothing for a valid name and the message otherwise.
TEST(CypherOptimizer, PassTable) {
  auto names = optimizer_pass_names();
  ASSERT_EQ(names.size(), kOptimizerPassCount);
  EXPECT_EQ(names[1], "push_where_into_match.1");
  EXPECT_EQ(names[2], "fold_or_to_in");
  EXPECT_EQ(names[3], "push_where_into_match.2");
  EXPECT_EQ(names.back(), "mark_skip_target_type_check");
  EXPECT_FALSE(check_pass_name("fold_or_to_in").has_value());
  EXPECT_EQ(*check_pass_name("push_where_into_match"),
            "Unknown optimizer pass: push_where_into_match. See `ombrix.cypher_pass_names()` for valid names.");
}

TEST(CypherOptimizer, EmptyAndNestedQueriesPassThrough) {
  DirGraph g;
  QueryParams params;
  Query empty;
  optimize_query_default(empty, g, params);
  EXPECT_TRUE(empty.clauses.empty());

  auto q = parse_cypher("RETURN 1 UNION RETURN 2 UNION ALL RETURN 3");
  ASSERT_TRUE(q.has_value());
  PassNameSet all;
  for (const auto& n : optimizer_pass_names()) all.insert(n);
  optimize_query(*q, g, params, all);
  // The three RETURNs leave two top-level clauses, because the rest of the chain nests inside the
  // first UNION.
  EXPECT_EQ(q->clauses.size(), 2u);
}

}  // namespace
}  // namespace ombrix::cypher
