// The query tree: copies are deep, down to the nested query of a set
// operation, and clause names follow the variant order.
#include "graph/languages/cypher/parser/mod.h"

#include <gtest/gtest.h>

namespace ombrix::cypher {
namespace {

TEST(CypherQueryTree, CopiesAreIndependent) {
  Query right;
  right.clauses.push_back(clause::Return{ReturnClause{}});
  Query q;
  q.clauses.push_back(clause::Return{ReturnClause{}});
  // Moving right into the Box gives q a second level, so the clone has a nested query to
  // duplicate.
  q.clauses.push_back(clause::Union{Box<Query>(std::move(right)), SetOperation::Union, true});

  Query copy = q.clone();
  copy.clauses[0].as<clause::Return>()->body.limit_hint = 5;
  // This write goes through the Box: if clone() shared the nested query, q's inner Return would
  // become distinct too and the matching check below would fail.
  copy.clauses[1].as<clause::Union>()->query->clauses[0].as<clause::Return>()->body.distinct = true;
  copy.explain = true;

  EXPECT_FALSE(q.clauses[0].as<clause::Return>()->body.limit_hint.has_value());
  EXPECT_FALSE(q.clauses[1].as<clause::Union>()->query->clauses[0].as<clause::Return>()->body.distinct);
  EXPECT_FALSE(q.explain);
}

TEST(CypherQueryTree, ClauseNames) {
  EXPECT_STREQ(Clause(clause::OptionalMatch{}).name(), "OptionalMatch");
  EXPECT_STREQ(Clause(clause::Call{}).name(), "Call");
  // Pinning the number catches a clause added or removed ahead of Call in the variant, which would
  // shift its tag and could misalign the names.
  EXPECT_EQ(static_cast<int>(Clause(clause::Call{}).tag()), 15);
  EXPECT_STREQ(Clause(clause::FusedNodeScanTopK{}).name(), "FusedNodeScanTopK");
  EXPECT_STREQ(Clause(clause::SpatialJoin{}).name(), "SpatialJoin");
  EXPECT_EQ(static_cast<int>(Clause(clause::SpatialJoin{}).tag()), 29);
}

}  // namespace
}  // namespace ombrix::cypher
