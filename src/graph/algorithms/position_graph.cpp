/*
 * Gives live nodes dense positions, then builds neighbour lists over those positions in one flat
 * array. The lists come from two walks over the same edges: the first sizes each run, the second
 * fills it, and a last sweep sorts, deduplicates and packs the runs. The disk helpers instead read
 * edge records directly and skip deleted ones.
 */
#include "graph/algorithms/position_graph.h"

#include <algorithm>

#include "graph/storage/disk/graph.h"

namespace ombrix::algo {

NodePositions node_positions(const GraphBackend& g) {
  NodePositions p;
  p.nodes = GraphBackend::collect_node_indices(g.node_indices());
  p.position.assign(g.node_bound(), kNoIndex);
  for (size_t i = 0; i < p.nodes.size(); ++i) p.position[p.nodes[i]] = static_cast<uint32_t>(i);
  return p;
}

std::optional<InternedKey> disk_edge_type(const DiskGraph& d, EdgeIndex e) {
  const DiskEdgeRecord* r = d.live_record(e);
  if (!r) return std::nullopt;
  return r->connection_type;
}

void for_each_weighted_disk_edge(const GraphBackend& g, const ConnectionTypeFilter& filter, InternedKey key,
                                 absl::FunctionRef<void(NodeIndex, NodeIndex, double)> fn) {
  const DiskGraph& d = *g.as_disk();
  for (const EdgeIndex e : g.edge_indices()) {
    const DiskEdgeRecord* r = d.live_record(e);
    if (r && filter.passes(r->connection_type)) fn(r->source, r->target, edge_weight_of(g, e, key).value);
  }
}

PositionAdjacency position_adjacency(const GraphBackend& g, const NodePositions& pos,
                                     const ConnectionTypeFilter& filter, EdgeSides sides) {
  const size_t n = pos.size();
  PositionAdjacency a;
  a.offset.assign(n + 1, 0);
  // An empty key set passes no edge; the zeroed offsets already give each position an empty list.
  if (filter.keys && filter.keys->empty()) return a;
  // Counting pass, then a filling pass into the flat array.
  auto each_edge = [&](auto&& fn) {
    for_each_edge_key(g, [&](const EdgeKeyItem& e) {
      if (!filter.passes(e)) return true;
      const uint32_t s = pos.of(e.source), t = pos.of(e.target);
      if (s != kNoIndex && t != kNoIndex) fn(s, t);
      return true;
    });
  };
  std::vector<uint64_t> degree(n + 1, 0);
  each_edge([&](uint32_t s, uint32_t t) {
    // With Both, a self-loop counts twice here and fills two slots; deduplication later leaves
    // one.
    ++degree[t];
    if (sides == EdgeSides::Both) ++degree[s];
  });
  for (size_t p = 0; p < n; ++p) a.offset[p + 1] = a.offset[p] + degree[p];
  a.adj.resize(a.offset[n]);
  // Next free slot of each run, kept apart because the packing loop still needs the original
  // offsets.
  std::vector<uint64_t> fill(a.offset.begin(), a.offset.end() - 1);
  each_edge([&](uint32_t s, uint32_t t) {
    a.adj[fill[t]++] = s;
    if (sides == EdgeSides::Both) a.adj[fill[s]++] = t;
  });
  // Sort and deduplicate each run, packing the runs to the front.
  uint64_t write = 0;
  // Runs 2,1,2 | 0,0 | (empty) with offsets 0,3,5,5 become 1,2 | 0 | (empty) with offsets 0,2,3,3.
  // Since write never passes the start of the current run, no unread entry is overwritten.
  for (size_t p = 0; p < n; ++p) {
    auto b = a.adj.begin() + static_cast<ptrdiff_t>(a.offset[p]);
    auto e = a.adj.begin() + static_cast<ptrdiff_t>(a.offset[p + 1]);
    std::sort(b, e);
    auto last = std::unique(b, e);
    // Must follow the reads of b and e; offset[p + 1] keeps its old value for the next round.
    a.offset[p] = write;
    for (auto it = b; it != last; ++it) a.adj[write++] = *it;
  }
  a.offset[n] = write;
  a.adj.resize(write);
  return a;
}

}  // namespace ombrix::algo
