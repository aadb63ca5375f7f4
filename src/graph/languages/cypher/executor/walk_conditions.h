// WHERE conjuncts between two nodes of one pattern, tested by the matcher
// as soon as its walk has bound both nodes instead of over the finished
// rows: a candidate that fails is dropped before it is extended or becomes
// a row. Two kinds: comparisons of the two nodes' properties (b.age >
// a.age, a.id < b.id), read from the nodes themselves, not from a row; and
// whether a connection joins them (NOT (b)-[:R]->(a), EXISTS { (a)-[:R]-(b)
// }), answered by a pair lookup.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph/core/pattern_matching/bound_pair.h"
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

// One conjunct that is a pattern of one plain step between two node
// variables, (x)-[:T]->(y), or its EXISTS { } form, maybe under NOT: true
// when a connection of the step joins the two nodes.
struct NodeLinkTest {
  std::string from_variable, to_variable;
  EdgePattern edge;
  bool negated = false;
  size_t ready_at = 0;
};

class NodePairConditions final : public StepCondition {
 public:
  NodePairConditions(const CypherExecutor& ex, std::vector<NodePairTest> tests, std::vector<NodeLinkTest> links = {});
  bool tests_at(size_t pos) const override { return pos < ready_.size() && ready_[pos]; }
  Expected<bool, std::string> holds(size_t pos, const PatternMatch& partial) const override;
  bool empty() const { return tests_.empty() && links_.empty(); }

 private:
  // A link test's lookup, taken up once the per-type lists are kept (the
  // first lookups walk and count towards building them); shared by the
  // walk's worker threads.
  struct Lookup {
    ConnectionTypeTest types;
    std::mutex mu;
    std::unique_ptr<PairCounter> kept;
    std::atomic<const PairCounter*> ready{nullptr};
  };
  Expected<bool, std::string> linked(const NodeLinkTest& t, Lookup& lookup, uint32_t from, uint32_t to) const;

  const CypherExecutor& ex_;
  std::vector<NodePairTest> tests_;
  std::vector<NodeLinkTest> links_;
  std::vector<std::unique_ptr<Lookup>> lookups_;
  std::vector<bool> ready_;
};

// The conjuncts of `where` that the walk of `pattern` can test (as above;
// both variables named by node elements of the pattern and bound by
// nothing else), and the rest of `where` (none when nothing is left). None
// at all when no conjunct qualifies. With `closing_lookups` (the graph
// answers pair lookups: memory and mapped storage), a comparison waits past
// a step that closes the pattern on a node bound before it over one
// connection type: a lookup, cheaper than reading two values and as
// selective.
struct WalkSplit {
  std::vector<NodePairTest> tests;
  std::vector<NodeLinkTest> links;
  std::optional<Predicate> rest;
};
std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where,
                                               bool closing_lookups);

}  // namespace ombrix::cypher
