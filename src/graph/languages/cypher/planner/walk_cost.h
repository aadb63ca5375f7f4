// What a walk along a pattern is estimated to cost, for the choice of the
// node a pattern starts from.
//
// The figures come from the graph's content alone: each node type's
// connection lists are read at a fixed set of its nodes (evenly spaced over
// the type's node list, at most kSampleNodes of them, kSampleRecords records each), so one graph gives
// one estimate, whatever ran before, and a plan costs a few thousand reads
// rather than a pass over every connection. What a type's lists showed is
// kept beside the graph's per-type lists until the nodes or connections
// change (GraphBackend::kept_connection_sample), so the next plan takes the
// same figures without reading the records again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {

// Expected rows per node type at one point of a walk.
using TypeRows = absl::flat_hash_map<InternedKey, double>;

class WalkStatistics {
 public:
  static constexpr size_t kSampleNodes = 32;
  // Connection records read at one sampled node at most; the node's list
  // length scales what they show up to its whole list.
  static constexpr size_t kSampleRecords = 64;

  explicit WalkStatistics(const DirGraph& graph) : graph_(graph) {}

  // Per node of one type along one direction: the connections by
  // (connection type, peer type) and all records the walk reads.
  struct Fan {
    absl::flat_hash_map<std::pair<InternedKey, InternedKey>, double> per_node;
    double records = 0;
  };
  const Fan& fan(InternedKey type, bool incoming);
  double nodes_of(InternedKey type);
  double all_nodes() const;
  // Every node type and its node count (for an untyped start).
  const TypeRows& type_sizes();
  // The nodes of `type` that `props` keep, from the share of a fixed sample
  // of the type's nodes (evenly spaced, kSampleTests of them) that pass the
  // matcher's own tests; `prior` where no sampled node passes (the value is
  // rarer than the sample can tell), capped at what the sample allows.
  uint64_t matching_nodes(const std::string& type, const PropertyMatchers& props, const QueryParams& params,
                          uint64_t prior);
  static constexpr size_t kSampleTests = 64;

 private:
  const DirGraph& graph_;
  absl::flat_hash_map<std::pair<InternedKey, bool>, Fan> fans_;
  std::optional<TypeRows> sizes_;
};

// The estimate of one pattern walked from its first element: `cost` counts
// the start nodes read and every row and connection record each step
// makes or reads; `rows` what reaches the last node.
struct WalkEstimate {
  double cost = 0;
  TypeRows rows;
};

// Rows (per node type) that node `n` keeps of those reaching it, as a
// fraction of its type's nodes.
using NodeShare = std::function<double(const NodePattern& n)>;

// The walk of `elements` (node, edge, node, ...) from `start`, each node
// after the first keeping its share; none when a step cannot be estimated.
// `per_node`: the matches are counted per node instead of made (the fused
// counts of the executor), so a position holds at most one count per node
// of its type however many matches pass through it.
std::optional<WalkEstimate> estimate_walk(WalkStatistics& stats, const std::vector<PatternElement>& elements,
                                          TypeRows start, double start_cost, const NodeShare& share,
                                          bool per_node = false);

}  // namespace ombrix::cypher
