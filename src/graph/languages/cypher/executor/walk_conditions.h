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
#include "graph/languages/cypher/executor/pair_tests.h"

namespace ombrix::cypher {

// One conjunct x.p <op> y.q over two different node variables (either side
// may join its property with a constant: y.q + 40).
struct NodePairTest {
  PairComparison comparison;
  size_t ready_at = 0;  // the pattern element at which both nodes are bound
  // The node patterns of the two variables' first appearance, and their
  // elements.
  const NodePattern* left_node = nullptr;
  const NodePattern* right_node = nullptr;
  size_t left_at = 0, right_at = 0;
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
  // Reads every tested value of every node of the tested node types now:
  // for a walk from every node of its first type (or of the graph), which
  // costs more than that. Without it each test reads its two values from
  // the nodes. An error (the deadline) is the query's.
  ExecResult<void> read_ahead();
  bool tests_at(size_t pos) const override { return pos < ready_.size() && ready_[pos]; }
  Expected<bool, std::string> holds(size_t pos, const PatternMatch& partial) const override;
  // Every comparison of a pattern of one step, for the nodes `first`
  // (element 0) and `second` (element 2); only for conditions without link
  // tests (has_links).
  ExecResult<bool> holds_for_step(uint32_t first, uint32_t second) const {
    for (size_t i = 0; i < tests_.size(); ++i) {
      const NodePairTest& t = tests_[i];
      auto ok = compare_[i].holds(t.left_at == 0 ? first : second, t.right_at == 0 ? first : second, &ex_);
      if (!ok || !*ok) return ok;
    }
    return true;
  }
  bool has_links() const { return !links_.empty(); }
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
  struct Kept {
    const NodePattern* node;
    std::string property;
    std::unique_ptr<NodeValues> values;
  };
  const NodeValues& values_of(const NodePattern* node, const std::string& property);

  const CypherExecutor& ex_;
  std::vector<NodePairTest> tests_;
  std::vector<PairTest> compare_;  // per test
  std::vector<Kept> kept_;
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
// A parameter that a side joins with is read from `params`.
std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where,
                                               bool closing_lookups, const PatternParams* params = nullptr);

}  // namespace ombrix::cypher
