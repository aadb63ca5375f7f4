// The one deletion path for nodes: removes a set of nodes with every
// connection touching them, in every storage form, and keeps the type
// lists, id and property indexes, range and composite indexes, embedding
// vectors, the timeseries store and the cached connection counts consistent.
#pragma once

#include <cstdint>

#include "absl/container/flat_hash_set.h"

namespace ombrix {

class DirGraph;

struct NodeRemovalCounts {
  uint64_t nodes_removed = 0;
  uint64_t edges_removed = 0;
};

// `nodes` name live nodes only.
NodeRemovalCounts remove_nodes(DirGraph& graph, const absl::flat_hash_set<uint32_t>& nodes);

// Removes the placeholder nodes (property "_provisional" = true) that no
// loaded row promoted.
NodeRemovalCounts purge_provisional(DirGraph& graph);

}  // namespace ombrix
