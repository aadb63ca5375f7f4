// Subgraph extraction: the current selection level of a graph as a new,
// independent in-memory graph, and the figures of such an extraction
// without building it.
//
// The new graph holds one copy of every distinct live node of the level
// (in the order the groups list them, indices dense from 0) and every
// connection whose two endpoints were copied, once, from its source's
// side. It carries a copy of the source's interner, slot layouts and
// declared schema; indexes, metadata, configurations, embeddings and
// timeseries stay behind. A node that the source keeps in a column store
// (a columnar or a disk graph) is copied with its values read out, so the
// new graph never shares a store with the source and holds none of the
// rows that were not selected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "graph/core/selection.h"

namespace ombrix {

class DirGraph;

inline constexpr const char* kNoSelectionLevel = "No active selection level";

// The new graph, or "No active selection level" when `levels` is empty.
Expected<DirGraph, std::string> extract_selection_subgraph(const DirGraph& source,
                                                           const std::vector<SelectionLevel>& levels);

// What extracting the current level would hold, counted per level entry: a
// node listed under two parents counts twice, and so do its connections.
struct SubgraphStats {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  absl::flat_hash_map<std::string, uint64_t> node_types;
  absl::flat_hash_map<std::string, uint64_t> connection_types;
};
Expected<SubgraphStats, std::string> subgraph_stats(const DirGraph& source,
                                                    const std::vector<SelectionLevel>& levels);

}  // namespace ombrix
