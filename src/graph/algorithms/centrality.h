// Node centralities over the whole graph: PageRank, degree, betweenness and
// closeness.
//
// Each core scores every live node of every type (closeness with a sample:
// only the sampled nodes), reads the graph only through GraphBackend, keeps
// no state between calls and returns its scores sorted highest first (ties
// in storage order). The only failure is the deadline, reported as an
// invalid-argument error holding kAlgorithmTimedOut; no partial scores come
// with it. PageRank and betweenness spread their work over the oneTBB pool
// from kParallelNodes nodes, closeness from kParallelNodes sources; those
// results differ from a sequential run only in the order of float
// additions. Safe to call from any thread while nobody changes the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "graph/algorithms/graph_algorithms.h"

namespace ombrix::algo {

inline constexpr size_t kParallelNodes = 4096;

struct NodeScore {
  NodeIndex node;
  double score;
};

// Sorts highest first; NaN scores go last, equal scores keep their order.
void sort_scores(std::vector<NodeScore>& scores);

struct PageRankOptions {
  double damping_factor = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 1e-6;
  std::optional<std::vector<std::string>> connection_types;
};

// Power iteration over the directed connections: the mass of nodes without
// outgoing connections is spread over all nodes, and the loop stops when
// the L1 change of an iteration is below the tolerance or after
// max_iterations. The deadline is tested before every iteration.
Result<std::vector<NodeScore>> pagerank(const GraphBackend& g, const PageRankOptions& options,
                                        const Deadline& deadline);

struct DegreeOptions {
  bool normalized = true;
  std::optional<std::vector<std::string>> connection_types;
};

// Connections touching each node, both directions (a self-loop counts
// twice); normalised by n - 1 when n > 1. The deadline is tested every 2^20
// connections.
Result<std::vector<NodeScore>> degree_centrality(const GraphBackend& g, const DegreeOptions& options,
                                                 const Deadline& deadline);

// The options of betweenness and closeness. With sample_size k < n the
// sources are the positions floor(i * (n / k)), i < k.
struct SampledCentralityOptions {
  bool normalized = true;
  std::optional<uint64_t> sample_size;
  std::optional<std::vector<std::string>> connection_types;
};

// Brandes over the graph seen as undirected and unweighted. Sampled scores
// are scaled by n / k; a sample of 0 sources scores every node 0.0. The
// deadline is tested before every tenth source.
Result<std::vector<NodeScore>> betweenness_centrality(const GraphBackend& g, const SampledCentralityOptions& options,
                                                      const Deadline& deadline);

// Per source node u, a breadth-first search against the connections'
// direction: with r nodes reaching u (u included) at total distance S,
// (r - 1) / S, times (r - 1) / (n - 1) when normalised. Only the sources
// are scored.
Result<std::vector<NodeScore>> closeness_centrality(const GraphBackend& g, const SampledCentralityOptions& options,
                                                    const Deadline& deadline);

}  // namespace ombrix::algo
