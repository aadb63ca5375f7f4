// The compact form of a graph that the whole-graph algorithms work on: the
// live nodes numbered by their position in storage order, and adjacency
// lists over those positions in one flat array.
//
// Built from one or two passes over GraphBackend::edge_references; the
// result owns everything it holds and may be read from many threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/algorithms/graph_algorithms.h"
#include "graph/storage/mod.h"

namespace ombrix::algo {

// The live nodes in storage order and, per node index below the node
// bound, its position (kNoIndex for a vacant slot).
struct NodePositions {
  std::vector<NodeIndex> nodes;
  std::vector<uint32_t> position;

  size_t size() const { return nodes.size(); }
  // kNoIndex for an index that is vacant or out of range.
  uint32_t of(NodeIndex n) const { return n < position.size() ? position[n] : kNoIndex; }
};
NodePositions node_positions(const GraphBackend& g);

// Adjacency over positions: the neighbours of position p are
// adj[offset[p] .. offset[p+1]).
struct PositionAdjacency {
  std::vector<uint64_t> offset;
  std::vector<uint32_t> adj;

  std::span<const uint32_t> operator[](uint32_t p) const {
    return {adj.data() + offset[p], static_cast<size_t>(offset[p + 1] - offset[p])};
  }
};

// Which end of an edge lists the other.
enum class EdgeSides : uint8_t {
  Both,      // source lists target and target lists source (direction ignored)
  Incoming,  // the target lists the source
};

// The lists over the edges that pass the filter, each sorted ascending and
// without repeats (parallel edges and edges both ways count once; a
// self-loop lists the node itself).
PositionAdjacency position_adjacency(const GraphBackend& g, const NodePositions& pos,
                                     const ConnectionTypeFilter& filter, EdgeSides sides);

}  // namespace ombrix::algo
