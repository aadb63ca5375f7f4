/*
 * Counts the connections joining two bound nodes, either from per-type adjacency lists or by
 * expanding the step and comparing ends. A PairCounter is set up by prepare, given its lists by
 * for_step or for_one, and asked through count once usable() holds; otherwise the caller must
 * walk. connections_between makes that choice for a single pair, while PairLookup expands a step
 * once and keeps the tallies for many far ends.
 */
#include "graph/core/pattern_matching/bound_pair.h"

#include <algorithm>

#include "graph/core/pattern_matching/element_tests.h"
#include "graph/dir_graph.h"
#include "graph/storage/typed_pairs.h"

namespace ombrix {
namespace {

// Whether the step tests nothing on its connections but one type.
bool type_only_hop(const EdgePattern& edge, const ConnectionTypeTest& types) {
  // An unknown type passes too, since its answer is zero whatever the lists hold; several known
  // types leave single unset and fail.
  return !edge.var_length && !edge.properties && !edge.edge_filter && (!types.any_known || types.single);
}

size_t walk_directions(const EdgePattern& edge, Direction (&dirs)[2]) {
  switch (edge.direction) {
    case PatternDirection::Outgoing: dirs[0] = Direction::Outgoing; return 1;
    case PatternDirection::Incoming: dirs[0] = Direction::Incoming; return 1;
    case PatternDirection::Both: break;
  }
  dirs[0] = Direction::Outgoing;
  dirs[1] = Direction::Incoming;
  return 2;
}

}  // namespace

bool PairCounter::prepare(PairCounter& c, const GraphBackend& g, const EdgePattern& edge,
                          const ConnectionTypeTest& types) {
  if (!type_only_hop(edge, types)) return false;
  if (!types.any_known) {
    // Here false comes with a finished counter: usable_ is set so callers take the answer, and
    // none_ makes count return 0 before it touches the null lists.
    c.usable_ = c.none_ = true;
    return false;
  }
  if (!g.has_stable_graph()) return false;
  // single is set here, because type_only_hop passed and any_known is true.
  c.type_ = *types.single;
  c.n_ = walk_directions(edge, c.dirs_);
  return true;
}

MatchResult<PairCounter> PairCounter::for_step(const MatchContext& ctx, const EdgePattern& edge,
                                               const ConnectionTypeTest& types, uint64_t walks) {
  PairCounter c;
  const GraphBackend& g = ctx.graph->graph;
  if (!prepare(c, g, edge, types)) return c;
  // A walk reads one node's connections, the graph's share of them on
  // average: a quarter of the nodes' walks read what a build reads.
  const bool build = walks >= std::max<uint64_t>(g.node_count() / 4, 1);
  for (size_t i = 0; i < c.n_; ++i) {
    // With 1000 nodes, 250 walks trigger a build; below that only lists already kept are used.
    if (build) {
      auto lists = g.typed_adjacency(c.type_, c.dirs_[i], ctx.deadline);
      if (!lists) return unexpected(std::move(lists).error());
      c.lists_[i] = std::move(*lists);
    } else {
      c.lists_[i] = g.kept_typed_adjacency(c.type_, c.dirs_[i]);
    }
    // One missing direction would undercount an undirected step, so the half-filled counter is
    // dropped for a fresh, unusable one.
    if (!c.lists_[i]) return PairCounter{};
  }
  c.usable_ = true;
  return c;
}

MatchResult<PairCounter> PairCounter::for_one(const MatchContext& ctx, const EdgePattern& edge,
                                              const ConnectionTypeTest& types, uint32_t from) {
  PairCounter c;
  const GraphBackend& g = ctx.graph->graph;
  if (!prepare(c, g, edge, types)) return c;
  for (size_t i = 0; i < c.n_; ++i) {
    auto lists = g.typed_adjacency_for_walk(c.type_, c.dirs_[i], from, ctx.deadline);
    if (!lists) return unexpected(std::move(lists).error());
    if (!*lists) return PairCounter{};
    c.lists_[i] = std::move(*lists);
  }
  c.usable_ = true;
  return c;
}

uint64_t PairCounter::count(const DirGraph& g, uint32_t from, uint32_t to, std::span<const uint32_t> used) const {
  if (none_) return 0;
  uint64_t n = 0;
  // An undirected step adds both directions: 4->7 and 7->4 give 2 for the pair 4, 7.
  for (size_t i = 0; i < n_; ++i) n += typed_pair_count(*lists_[i], from, to);
  if (n == 0) return 0;
  // Connections the pattern bound before are not taken again: the ones
  // among those counted, per direction walked (a self-loop walked both
  // ways was counted twice).
  for (uint32_t e : used) {
    const EdgeRecord* w = g.graph.edge_weight(e);
    // used may hold connections of other types, which were never part of n.
    if (!w || w->connection_type != type_) continue;
    auto ends = g.graph.edge_endpoints(e);
    if (!ends) continue;
    // The ends are turned to match the direction walked. For the undirected pair 4, 7 with 7->4
    // already used, only the incoming pass sees near 4 and far 7, so 2 becomes 1.
    for (size_t i = 0; i < n_; ++i) {
      const bool along = dirs_[i] == Direction::Outgoing;
      const uint32_t near = along ? ends->first : ends->second;
      const uint32_t far = along ? ends->second : ends->first;
      if (near == from && far == to && n > 0) --n;
    }
  }
  return n;
}

bool bound_target_fits(const MatchContext& ctx, uint32_t node, const NodePattern& target) {
  if (target.node_type && !node_type_matches(*ctx.graph, node, *target.node_type)) return false;
  return !target.properties || node_matches_pattern(*ctx.graph, ctx.params, node, *target.properties);
}

MatchResult<uint64_t> connections_between(const MatchContext& ctx, uint32_t from, uint32_t to, const EdgePattern& edge,
                                          const NodePattern& target, const ConnectionTypeTest& types) {
  if (edge.var_length || !types.any_known) return uint64_t{0};
  auto counter = PairCounter::for_one(ctx, edge, types, from);
  if (!counter) return unexpected(std::move(counter).error());
  if (counter->usable()) {
    // The lists know nothing of the target pattern, so the bound end is tested once here; the walk
    // gets the same test from pattern_expand.
    if (!bound_target_fits(ctx, to, target)) return uint64_t{0};
    return counter->count(*ctx.graph, from, to, {});
  }
  return walked_connections_between(ctx, from, to, edge, target, types);
}

MatchResult<uint64_t> walked_connections_between(const MatchContext& ctx, uint32_t from, uint32_t to,
                                                 const EdgePattern& edge, const NodePattern& target,
                                                 const ConnectionTypeTest& types) {
  if (edge.var_length || !types.any_known) return uint64_t{0};
  auto reached = pattern_expand(ctx, from, edge, target, std::nullopt, types);
  if (!reached) return unexpected(std::move(reached).error());
  uint64_t n = 0;
  // Each expansion ending at the node adds one, so parallel connections count separately.
  for (const Expansion& x : *reached) n += x.target == to;
  return n;
}

void PairLookup::anchor(const MatchContext& ctx, const StepEdges& step, uint32_t anchor) {
  // Must run before reached_ is refilled, since the old entries are the only record of which
  // counts to zero.
  clear();
  step_targets(ctx, step, anchor, reached_);
  const size_t bound = ctx.graph->graph.node_bound();
  if (counts_.size() < bound) counts_.resize(bound, 0);
  for (uint32_t node : reached_) {
    // Widened before adding one, so the largest uint32_t does not wrap to 0.
    if (node >= counts_.size()) counts_.resize(size_t{node} + 1, 0);
    // Repeats in reached_ are the count: 5, 5, 9 gives 2 for node 5 and 1 for node 9.
    ++counts_[node];
  }
}

void PairLookup::clear() {
  // Costs as much as the last anchor reached, not the size of the graph; a repeated node is just
  // zeroed again.
  for (uint32_t node : reached_) counts_[node] = 0;
  reached_.clear();
}

}  // namespace ombrix
