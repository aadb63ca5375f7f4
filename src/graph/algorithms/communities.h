// Communities over the whole graph: Louvain local moving, label
// propagation, and the modularity of a partition.
//
// Both read the graph only through GraphBackend, seen as undirected, visit
// the nodes in storage order with moves taking effect at once, and number
// the communities 0, 1, ... by first appearance in storage order. They run
// on the calling thread and test their deadline before every pass; a passed
// deadline fails with kAlgorithmTimedOut as an invalid-argument error and
// no partial partition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/algorithms/position_graph.h"

namespace ombrix::algo {

struct CommunityResult {
  // (node, community id) per node, in storage order.
  std::vector<std::pair<NodeIndex, uint32_t>> assignments;
  uint32_t num_communities = 0;
  double modularity = 0.0;
};

// Modularity with resolution gamma of the partition `community` (by
// position) over the edges that pass the filter, weighted by `weight_key`
// when given (1.0 each otherwise):
//   Q = sum over c of [ L_c / m - gamma * (K_c / 2m)^2 ]
// L_c the weight of the edges inside c, each once; K_c the summed strengths
// of c's members, a self-loop counting twice; m the total weight. 0.0 when
// m is 0.
double partition_modularity(const GraphBackend& g, const NodePositions& pos, const std::vector<uint32_t>& community,
                            const ConnectionTypeFilter& filter, std::optional<InternedKey> weight_key,
                            double resolution);

struct LouvainOptions {
  std::optional<std::string> weight_property;
  double resolution = 1.0;
  std::optional<std::vector<std::string>> connection_types;
};

// One level of local moving, at most 100 passes: a node moves to the
// neighbouring community of the largest strictly positive modularity gain
// (the first met among equal gains). The reported modularity is that of the
// result at `resolution`, over the counted edges and their weights.
Result<CommunityResult> louvain(const GraphBackend& g, const LouvainOptions& options, const Deadline& deadline);

struct LabelPropagationOptions {
  uint64_t max_iterations = 100;
  std::optional<std::vector<std::string>> connection_types;
};

// Each node takes the most frequent label among its neighbours (the first
// met among equals), in passes until none changes or max_iterations passes
// ran. The modularity is measured at resolution 1 over every edge of the
// graph, each weighing 1.0, whatever the filter.
Result<CommunityResult> label_propagation(const GraphBackend& g, const LabelPropagationOptions& options,
                                          const Deadline& deadline);

}  // namespace ombrix::algo
