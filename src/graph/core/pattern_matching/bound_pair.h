// A step between two nodes that are both bound already: whether (and how
// often) the step's connections join them, answered from the adjacency of
// one end instead of by walking the step and comparing every node reached.
// Closing a cycle ((a)-(b)-(c)-(a), or a second pattern (a)->(c)) and a
// condition on a connection between bound nodes (NOT (b)-[:R]->(a)) are
// this question.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"

namespace ombrix {

// The connections `edge` takes from `from` that end at `to`, with the
// step's type, connection and target tests (the target is `to`). A single
// hop only: a hop range is a walk, not a lookup. A failed walk (the
// query's deadline passed) is an error, never a count of none.
MatchResult<uint64_t> connections_between(const MatchContext& ctx, uint32_t from, uint32_t to, const EdgePattern& edge,
                             const NodePattern& target, const ConnectionTypeTest& types);

// Many lookups that share one end: the ends a step reaches from an anchor,
// counted once, then each candidate far end answered by one array read.
// The counts live in an array over the graph's nodes, reused from anchor
// to anchor (clear() undoes only what the last anchor set).
class PairLookup {
 public:
  // The far ends of `step` from `anchor`, each with the number of
  // connections that reach it.
  void anchor(const MatchContext& ctx, const StepEdges& step, uint32_t anchor);
  uint32_t count(uint32_t node) const { return node < counts_.size() ? counts_[node] : 0; }
  bool empty() const { return reached_.empty(); }
  void clear();

 private:
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> reached_;
};

}  // namespace ombrix
