// WHERE conjuncts that compare properties of two nodes of one pattern
// (b.age > a.age, a.id < b.id), tested by the matcher as soon as its walk
// has bound both nodes instead of over the finished rows: a candidate that
// fails is dropped before it is extended or becomes a row, and the values
// are read from the nodes themselves, not from a row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/core/pattern_matching/match_records.h"
#include "graph/core/pattern_matching/pattern.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// One conjunct x.p <op> y.q over two different node variables.
struct NodePairTest {
  std::string left_variable, left_property;
  std::string right_variable, right_property;
  ComparisonOp op = ComparisonOp::Equals;
  size_t ready_at = 0;  // the pattern element at which both nodes are bound
};

class NodePairConditions final : public StepCondition {
 public:
  NodePairConditions(const CypherExecutor& ex, std::vector<NodePairTest> tests);
  bool tests_at(size_t pos) const override { return pos < ready_.size() && ready_[pos]; }
  Expected<bool, std::string> holds(size_t pos, const PatternMatch& partial) const override;
  bool empty() const { return tests_.empty(); }

 private:
  const CypherExecutor& ex_;
  std::vector<NodePairTest> tests_;
  std::vector<bool> ready_;
};

// The conjuncts of `where` that the walk of `pattern` can test (as above;
// both variables named by node elements of the pattern and bound by
// nothing else), and the rest of `where` (none when nothing is left). None
// at all when no conjunct qualifies.
struct WalkSplit {
  std::vector<NodePairTest> tests;
  std::optional<Predicate> rest;
};
std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where);

}  // namespace ombrix::cypher
