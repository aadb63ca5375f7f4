// The five write clauses of the write driver. Each runs row by row, item by
// item, on the graph in place: what a row changed is visible to the rows
// after it, and a failure keeps every change made before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/mutation/report.h"

namespace ombrix::cypher::write {

// CREATE and MERGE refuse disk graphs before touching anything; SET, REMOVE
// and DELETE work there through the disk graph's dirty records.
inline constexpr std::string_view kCreateOnDisk =
    "Cypher CREATE is not supported on storage=\"disk\" graphs. Use graph.add_nodes(...) for bulk "
    "loading, or build the graph in default (heap) storage with CREATE and call graph.enable_disk_mode() (or "
    "save it and load the saved directory with ombrix.load) afterward. "
    "SET, REMOVE and DELETE on disk-backed graphs work as expected.";
inline constexpr std::string_view kMergeOnDisk =
    "Cypher MERGE is not supported on storage=\"disk\" graphs (MERGE can create new nodes through "
    "the same write path as CREATE). Use graph.add_nodes(...) / graph.add_connections(...) for bulk loading, or "
    "build the graph in default (heap) storage and call graph.enable_disk_mode() (or save it and load the saved "
    "directory with ombrix.load) afterward.";

// What every write clause receives besides its payload.
struct WriteContext {
  DirGraph& graph;
  const PatternParams& params;
  MutationStats& stats;
};

// ---- CREATE (create.cpp) ----
// One output row per input row (a single empty row when there is none); the
// input's columns kept, a deferred projection dropped.
ExecResult<ResultSet> execute_create(WriteContext& cx, const std::vector<CreatePath>& patterns, ResultSet rs);
// Creates one node for `row`; the only way Cypher creates nodes.
ExecResult<uint32_t> create_node_checked(WriteContext& cx, const CreateNode& node, const BindingRow& row);
ExecResult<uint32_t> resolve_create_endpoint(const CreateNode& node,
                                             const absl::flat_hash_map<std::string, uint32_t>& known);

// ---- SET and REMOVE (set_remove.cpp) ----
ExecResult<void> execute_set(WriteContext& cx, const std::vector<SetItem>& items,
                             const std::vector<BindingRow>& rows);
ExecResult<void> execute_remove(WriteContext& cx, const std::vector<RemoveItem>& items,
                                const std::vector<BindingRow>& rows);

// ---- DELETE (delete.cpp) ----
ExecResult<void> execute_delete(WriteContext& cx, const clause::Delete& clause,
                                const std::vector<BindingRow>& rows);

// ---- MERGE (merge.cpp) ----
ExecResult<ResultSet> execute_merge(WriteContext& cx, const clause::Merge& clause, ResultSet rs);

// ---- shared by the clauses ----
// The type name of a node type key ("<unknown>" with the interner's BUG line
// for a key it lacks).
const std::string& node_type_name(const DirGraph& graph, const NodeData& node);
// The names sorted bytewise and joined with ", ".
std::string sorted_joined(std::vector<std::string> names);
// Node ids compare as the id index does: a UniqueId meets the Int64 of the
// same number.
bool ids_equal(const Value& a, const Value& b);

}  // namespace ombrix::cypher::write
