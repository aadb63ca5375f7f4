// The streaming save of a subset of a disk graph, and the edge scan that
// chooses the kept nodes.
//
// scan_edges_filtered reads the edge records once and marks every node that
// ends a live connection of the wanted types. save_subset_streaming_disk
// writes the kept nodes (renumbered densely in their old order) and the
// connections among them as a new disk-graph directory without building the
// subset in memory: node rows stream into column files through one
// TypeWriter per type, connections are appended in edge order, and the
// disk-graph save builds the CSR and sidecars.
//
// What a save leaves behind: the work happens in a fresh hidden sibling of
// the target (made exclusively, mode 0700) that is removed on success and
// on failure; the target only ever changes through the disk-graph save's
// own swap, so a failed call leaves an existing graph there as it was. An
// existing non-empty directory that holds no disk graph is refused before
// anything is written. The source is only read.
//
// OMBRIX_STREAMING_TIMING (non-empty, not "0") prints the phase times and a
// progress line per million rows to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "graph/interned_key.h"

namespace ombrix {

class DirGraph;

class DiskGraph;

struct EdgeScan {
  std::vector<uint64_t> words;  // bit i of the kept-node set is bit i % 64 of word i / 64
  uint64_t word_count = 0;
  uint64_t bit_count = 0;       // the node bound
  uint64_t kept_nodes = 0;
  uint64_t kept_edges = 0;
  uint64_t scanned_edges = 0;   // the next edge index: deleted records included
  double scan_seconds = 0.0;
};

// Connection-type filter: none keeps every live connection; an empty list
// keeps none.
using EdgeTypeFilter = std::optional<std::vector<InternedKey>>;

EdgeScan scan_edges_filtered(const DiskGraph& graph, const EdgeTypeFilter& filter);

// The same scan, also writing the kept edge records in scan order to the file
// at `path` (created or truncated, mode 0666 less the file-creation mask),
// which is max(scanned records, 64) records long, the rest zero bytes.
// A file that cannot be created or written is an error naming the path.
Result<EdgeScan> scan_edges_filtered_to_file(const DiskGraph& graph, const EdgeTypeFilter& filter,
                                             const fs::Path& path);

// Kept node indices by node-type name.
using KeptNodesByType = std::vector<std::pair<std::string, std::vector<uint32_t>>>;

// Writes the kept nodes and the connections between them (of the filter's
// types when given, else every one) as a disk-graph directory at `out`.
// Every failure is the complete message.
Expected<void, std::string> save_subset_streaming_disk(const DirGraph& source, const KeptNodesByType& kept,
                                                       const EdgeTypeFilter& filter, const fs::Path& out);

}  // namespace ombrix
