// Fewest-hop paths between two nodes that record the connection of every
// hop, for the shortest-path patterns of Cypher: a direction (along,
// against or either way), an edge test the caller supplies (types,
// properties), and an optional hop limit.
//
// The search runs from both ends at once, one whole level at a time from
// the side whose frontier is cheaper to expand (fewer peers in the typed
// lists, else fewer nodes), and stops at the first meeting, which is on a
// shortest path. One HopPathSearch keeps its marks between calls,
// so many pairs on one graph allocate once. Not for use by two threads at
// once; it only reads the graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "graph/algorithms/graph_algorithms.h"

namespace ombrix::algo {

enum class HopDirection : uint8_t { Outgoing, Incoming, Both };

struct HopStep {
  NodeIndex node = 0;  // the node this hop reaches
  EdgeIndex edge = 0;  // the connection it took
};
struct HopPath {
  NodeIndex start = 0;
  std::vector<HopStep> steps;
};

// The far ends of one connection type per node and direction: when the
// type is the whole edge test, the search walks these lists and reads a
// connection record only for the hops of the path it returns.
struct TypedLists {
  std::shared_ptr<const TypedAdjacency> out;
  std::shared_ptr<const TypedAdjacency> in;
};

class HopPathSearch {
 public:
  explicit HopPathSearch(const GraphBackend& g);
  // A path of at least one hop from `source` to `target` (source != target)
  // over connections that pass `edge_ok`, of at most `max_hops` hops when
  // given. The deadline is tested every 1,000 nodes taken. With `typed`,
  // its lists stand for the connections that pass (edge_ok then only picks
  // each hop's connection).
  Search<HopPath> find(NodeIndex source, NodeIndex target, HopDirection direction,
                       std::optional<uint64_t> max_hops, absl::FunctionRef<bool(const EdgeRef&)> edge_ok,
                       const Deadline& deadline, const TypedLists* typed = nullptr);
  // Of the paths of exactly `hops` hops (the length find gave), the one a
  // search from one end meets first, so that equal-length paths resolve
  // as the path methods resolve them: along the direction, a search from
  // `source` over outgoing connections in storage order; against it, the
  // same from `target`, the path read back from `source`; either way, a
  // search from `source` taking newly met nodes in ascending index order.
  Search<HopPath> find_first_met(NodeIndex source, NodeIndex target, HopDirection direction, uint64_t hops,
                                 absl::FunctionRef<bool(const EdgeRef&)> edge_ok, const Deadline& deadline);

 private:
  // The first connection between two consecutive path nodes that passes.
  std::optional<EdgeIndex> hop_edge(NodeIndex from, NodeIndex to, HopDirection direction,
                                    absl::FunctionRef<bool(const EdgeRef&)> edge_ok) const;

  struct Side {
    std::vector<uint32_t> mark;     // == stamp: reached in this search
    std::vector<uint64_t> parent;   // (previous node << 32) | edge (kNoIndex: read from the typed lists)
    std::vector<NodeIndex> frontier;
    std::vector<NodeIndex> next;
  };
  const GraphBackend& g_;
  uint32_t stamp_ = 0;
  Side forward_;
  Side backward_;
};

}  // namespace ombrix::algo
