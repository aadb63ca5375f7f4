// Vacuum, reindex and auto-vacuum.
//
// Node indices are stable under deletion, so a graph that lost many nodes
// keeps vacant slots (tombstones) that cost memory and slow every scan.
// DirGraph::vacuum rebuilds the storage with contiguous indices and carries
// everything keyed by node index over to the new indices: the embedding
// stores, the timeseries store, the type lists, every property, range and
// composite index (rebuilt from the live nodes) and the column stores
// (rebuilt in the new node order). Id indexes and the connection-type set are
// dropped and rebuilt lazily.
//
// Decisions are made from two counts only: node_bound (one more than the
// highest live node index in the memory and mapped forms) and node_count.
// Vacant connection slots, and vacant node slots that all lie above the
// highest live node, never start a rebuild.
//
// An explicit vacuum() leaves the storage in the memory form, whatever it
// was before (a recording wrapper and its log go with the old storage);
// vacuum_with_report (the Python method) moves a disk graph back to disk,
// so a disk graph stays one.
// Auto-vacuum, which runs behind the caller's back after a deleting write,
// only acts on the memory form (looking through recording wrappers), so a
// mapped graph is never silently turned into a memory graph.
//
// None of these operations reports an error; all need exclusive access to
// the graph. The DirGraph members are declared in graph/dir_graph.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"

namespace ombrix {

// Old node index -> new node index.
using NodeRemap = absl::flat_hash_map<uint32_t, uint32_t>;
using TimeseriesStore = absl::flat_hash_map<uint64_t, NodeTimeseries>;

// Auto-vacuum needs at least this many tombstones, so that small graphs are
// not rebuilt after every delete.
inline constexpr uint64_t kAutoVacuumMinTombstones = 101;

inline constexpr std::string_view kAutoVacuumThresholdMessage =
    "threshold must be between 0.0 and 1.0, or None to disable";

// node_bound - node_count (0 if the counts are inconsistent).
uint64_t tombstone_count(const GraphBackend& backend);

// The threshold rule alone: a threshold is set, there are more than 100
// tombstones, and tombstones / node_bound is strictly greater than the
// threshold.
bool auto_vacuum_due(std::optional<double> threshold, uint64_t node_bound, uint64_t node_count);

// Whether the storage under any recording wrappers is the memory form.
bool is_memory_form(const GraphBackend& backend);

// None, or a number in [0.0, 1.0] (NaN refused); otherwise the bare text
// kAutoVacuumThresholdMessage (the Python setter raises it unchanged).
Expected<void, std::string> validate_auto_vacuum_threshold(std::optional<double> threshold);

// Moves a store's vectors to the nodes' new indices. Rows are renumbered
// from 0 in the iteration order of the old node -> row map; vectors of nodes
// without a new index are dropped. Dimension and metric stay.
void remap_embedding_store(EmbeddingStore& store, const NodeRemap& map);

// Moves each node's timeseries to its new index; those of nodes without a
// new index are dropped.
void remap_timeseries_store(TimeseriesStore& store, const NodeRemap& map);

// What the Python vacuum method reports, measured around one vacuum() call.
struct VacuumReport {
  NodeRemap node_map;
  uint64_t nodes_remapped = 0;      // entries of node_map
  uint64_t tombstones_removed = 0;  // node_bound - node_count before the call
  bool columnar_rebuilt = false;    // the graph had column stores before the call
};
// A disk graph with vacant slots is rebuilt into a new disk graph (under a
// new scratch directory); the error is the Python RuntimeError's text, and
// leaves the graph unchanged.
Expected<VacuumReport, std::string> vacuum_with_report(DirGraph& graph);

}  // namespace ombrix
