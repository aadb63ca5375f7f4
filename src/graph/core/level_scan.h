// One pass over the node records of a selection level in index order.
//
// A level's groups list their nodes in any order, so reading records group
// by group jumps around memory. Readers of large levels instead read every
// distinct node once in ascending index order into a dense table of their
// own, and then gather per group from that table. On an in-memory graph the
// pass runs on many threads (reads of such a graph are safe to share);
// small levels and disk graphs stay on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "graph/core/level_contents.h"
#include "graph/dir_graph.h"

namespace ombrix {

// Below this many listed nodes a level is read group by group.
inline constexpr uint64_t kDenseLevelNodes = 200'000;

// Whether the level is large enough for a dense pass (and the node space not
// much larger than the level).
inline bool use_dense_pass(const DirGraph& graph, uint64_t listed_nodes) {
  return listed_nodes >= kDenseLevelNodes && listed_nodes * 4 >= graph.graph.node_bound();
}

// Calls visit(node, record) once for every distinct node of `entries` below
// the node bound (record null for a vacant slot). Calls for different nodes
// may run at once; each node's call writes only that node's cells.
template <class Visit>
void for_each_level_node(const DirGraph& graph, const std::vector<LevelEntry>& entries, Visit&& visit) {
  const uint64_t bound = graph.graph.node_bound();
  std::vector<uint8_t> wanted(bound, 0);
  for (const LevelEntry& e : entries)
    for (uint32_t n : e.nodes)
      if (n < bound) wanted[n] = 1;
  auto scan = [&](uint64_t lo, uint64_t hi) {
    for (uint64_t n = lo; n < hi; ++n)
      if (wanted[n]) visit(static_cast<uint32_t>(n), graph.node_weight(static_cast<uint32_t>(n)));
  };
  if (graph.graph.is_disk()) {
    scan(0, bound);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, bound, 4096),
                    [&](const tbb::blocked_range<uint64_t>& r) { scan(r.begin(), r.end()); });
}

}  // namespace ombrix
