// A step between two nodes that are both bound already: whether (and how
// often) the step's connections join them, answered from the adjacency of
// one end instead of by walking the step and comparing every node reached.
// Closing a cycle ((a)-(b)-(c)-(a), or a second pattern (a)->(c)) and a
// condition on a connection between bound nodes (NOT (b)-[:R]->(a)) are
// this question.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"

namespace ombrix {

// Counts the connections of one single-hop step between two given nodes
// by a lookup in the per-type lists of the step's one connection type
// (typed_pairs.h), when the step tests nothing else on its connections.
// Parallel connections each count, and so does a self-loop once per
// direction an undirected step walks it, as the walk counts them. Not
// usable for several types, connection properties or conditions, a hop
// range, or a storage form that keeps no such lists (the disk form reads
// its own compressed rows, a recording wrapper must see every read): a
// walk answers those.
class PairCounter {
 public:
  // For a step about to be taken from `walks` partial matches at once: the
  // kept lists, or lists built now when the walks they replace would read
  // about a quarter of the graph's connections (what a build reads).
  static MatchResult<PairCounter> for_step(const MatchContext& ctx, const EdgePattern& edge,
                                           const ConnectionTypeTest& types, uint64_t walks);
  // For one lookup from `from` (a condition on one row): the kept lists, or
  // lists built once such walks add up (typed_adjacency_for_walk).
  static MatchResult<PairCounter> for_one(const MatchContext& ctx, const EdgePattern& edge,
                                          const ConnectionTypeTest& types, uint32_t from);

  bool usable() const { return usable_; }
  // The connections from `from` to `to` that the step takes, none of `used`
  // (connections the pattern bound before). The far end's own pattern is
  // not tested here (bound_target_fits).
  uint64_t count(const DirGraph& g, uint32_t from, uint32_t to, std::span<const uint32_t> used) const;

 private:
  // The type and directions of a step lists can answer: false when `c` is
  // already the answer (a step no lookup serves, a type the graph does not
  // know, a graph without lists in memory).
  static bool prepare(PairCounter& c, const GraphBackend& g, const EdgePattern& edge,
                      const ConnectionTypeTest& types);

  bool usable_ = false;
  bool none_ = false;  // the step's type is unknown to the graph: nothing joins
  InternedKey type_ = 0;
  size_t n_ = 0;
  Direction dirs_[2] = {Direction::Outgoing, Direction::Outgoing};
  std::shared_ptr<const TypedAdjacency> lists_[2];
};

// Whether a bound node passes a step's target pattern (type and property
// matchers), as the walk tests every node it reaches.
bool bound_target_fits(const MatchContext& ctx, uint32_t node, const NodePattern& target);

// The connections `edge` takes from `from` that end at `to`, with the
// step's type, connection and target tests (the target is `to`): a
// PairCounter lookup where one applies, else a walk of from's connections.
// A single hop only: a hop range is a walk, not a lookup. A failed walk
// (the query's deadline passed) is an error, never a count of none.
MatchResult<uint64_t> connections_between(const MatchContext& ctx, uint32_t from, uint32_t to, const EdgePattern& edge,
                                          const NodePattern& target, const ConnectionTypeTest& types);
// The same, always by the walk.
MatchResult<uint64_t> walked_connections_between(const MatchContext& ctx, uint32_t from, uint32_t to,
                                                 const EdgePattern& edge, const NodePattern& target,
                                                 const ConnectionTypeTest& types);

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
