// The compact form of a graph that the whole-graph algorithms work on: the
// live nodes numbered by their position in storage order, and adjacency
// lists over those positions in one flat array.
//
// Built from one or two passes over GraphBackend::edge_references; the
// result owns everything it holds and may be read from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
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

// One live edge of a whole-graph pass: its endpoints and, on request, its
// connection type. The memory forms read the type from the edge record only
// when asked; a disk graph has it in the edge-record array anyway.
struct EdgeKeyItem {
  NodeIndex source;
  NodeIndex target;
  const EdgeRecord* record;  // memory forms
  InternedKey key;         // disk form
  InternedKey type() const { return record ? record->connection_type : key; }
};

// Calls fn(item) for every live edge in edge_references' order (ascending
// edge index, deleted edges skipped); fn returns false to stop the walk,
// and so does the function. A disk graph is read through edge_endpoint_keys
// straight from its edge records, so no edge is materialised: a pass over a
// disk graph costs about what one over memory does.
template <class Fn>
bool for_each_edge_key(const GraphBackend& g, Fn&& fn) {
  if (g.is_disk()) {
    for (const EdgeEndpointKey& k : g.edge_endpoint_keys())
      if (!fn(EdgeKeyItem{k.source, k.target, nullptr, k.connection_type})) return false;
    return true;
  }
  for (const EdgeRef& e : g.edge_references())
    if (!fn(EdgeKeyItem{e.source, e.target, e.weight, 0})) return false;
  return true;
}

// A disk graph's edge's connection type from its record (none for an edge
// whose record is deleted).
std::optional<InternedKey> disk_edge_type(const DiskGraph& d, EdgeIndex e);

// The disk arm of for_each_weighted_edge with a key: the edge records in
// order, the weight read by edge index without materialising the edge.
void for_each_weighted_disk_edge(const GraphBackend& g, const ConnectionTypeFilter& filter, InternedKey key,
                                 absl::FunctionRef<void(NodeIndex, NodeIndex, double)> fn);

// Calls fn(source, target, weight) for every live edge that passes the
// filter, in edge_references' order; the weight is the `key` property read
// with edge_weight_of's rules, or 1.0 without a key.
template <class Fn>
void for_each_weighted_edge(const GraphBackend& g, const ConnectionTypeFilter& filter,
                            std::optional<InternedKey> key, Fn&& fn) {
  if (filter.keys && filter.keys->empty()) return;
  if (!key) {
    for_each_edge_key(g, [&](const EdgeKeyItem& e) {
      if (filter.passes(e)) fn(e.source, e.target, 1.0);
      return true;
    });
  } else if (g.is_disk()) {
    for_each_weighted_disk_edge(g, filter, *key, fn);
  } else {
    for (const EdgeRef& e : g.edge_references())
      if (filter.passes(e)) fn(e.source, e.target, edge_weight_of(g, e.index, *key).value);
  }
}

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
