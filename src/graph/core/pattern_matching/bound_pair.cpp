#include "graph/core/pattern_matching/bound_pair.h"

#include "graph/dir_graph.h"

#include <algorithm>

namespace ombrix {

MatchResult<uint64_t> connections_between(const MatchContext& ctx, uint32_t from, uint32_t to, const EdgePattern& edge,
                             const NodePattern& target, const ConnectionTypeTest& types) {
  if (edge.var_length || !types.any_known) return uint64_t{0};
  auto reached = pattern_expand(ctx, from, edge, target, std::nullopt, types);
  if (!reached) return unexpected(std::move(reached).error());
  uint64_t n = 0;
  for (const Expansion& x : *reached) n += x.target == to;
  return n;
}

void PairLookup::anchor(const MatchContext& ctx, const StepEdges& step, uint32_t anchor) {
  clear();
  step_targets(ctx, step, anchor, reached_);
  const size_t bound = ctx.graph->graph.node_bound();
  if (counts_.size() < bound) counts_.resize(bound, 0);
  for (uint32_t node : reached_) {
    if (node >= counts_.size()) counts_.resize(size_t{node} + 1, 0);
    ++counts_[node];
  }
}

void PairLookup::clear() {
  for (uint32_t node : reached_) counts_[node] = 0;
  reached_.clear();
}

}  // namespace ombrix
