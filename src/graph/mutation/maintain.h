// Row loaders and property updates: the operations that put DataFrame rows
// into a graph (nodes, connections and the placeholder nodes of missing
// endpoints) and that change node properties in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/report.h"

namespace ombrix {

class DirGraph;

// ---- adding nodes from rows [nodes section] ----

// Loads one node type from `frame`: rows whose id matches a node of the type
// (with the numeric id coercions of lookup_id_coerced), or a node created by
// an earlier row of the same load, are handled by `conflict_handling`
// (absent: "update"); the others become new nodes, titled by
// `node_title_field` or, without it, by their id. Rows with an empty or null
// id are skipped and described in the report's errors. Fails with a message
// (unknown mode, missing id or title column, empty node type) before any
// node changes; the type metadata and field aliases may already be written
// when the node type or the title column is at fault. Calls
// DirGraph::index_nodes_changed once for every node it created or changed.
Expected<NodeOperationReport, std::string> add_nodes_from_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view node_type,
    std::string_view unique_id_field, std::optional<std::string_view> node_title_field,
    std::optional<std::string_view> conflict_handling);

// ---- adding connections from rows, placeholder nodes [connections section] ----

// Loads connections of one type from `frame`: each row joins the node of
// `source_type` whose id is in `source_id_field` to the node of
// `target_type` whose id is in `target_id_field` (numeric ids coerced as in
// lookup_id_coerced). Ids that match no node become placeholder nodes of
// the side's type (id and title the id, "_provisional" true), counted in
// `stubs_vivified`. All other columns except the named title columns are
// connection properties (null cells left out). Rows meeting a connection of
// the same pair and type, in the graph or earlier in the load, are handled
// by `conflict_handling` (absent: "update"). Titles from the title columns
// are written only for rows that are applied. Rows with an empty or null id
// are skipped and described in the report's errors.
//
// Fails with a message before the graph changes: unknown mode, a missing id
// column, an empty node type, or an endpoint type that neither exists nor is
// brought into being by placeholders ("Source type '{}' does not exist in
// graph" / "Target type '{}' ..."). A failure of placeholder creation leaves
// the placeholders already made. Calls DirGraph::invalidate_edge_type_counts
// when any connection was added or changed, and (through add_nodes_from_rows)
// DirGraph::index_nodes_changed for placeholders.
Expected<ConnectionOperationReport, std::string> add_connections_from_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view connection_type,
    std::string_view source_type, std::string_view source_id_field, std::string_view target_type,
    std::string_view target_id_field, std::optional<std::string_view> source_title_field,
    std::optional<std::string_view> target_title_field,
    std::optional<std::string_view> conflict_handling);

// Creates one placeholder node of `node_type` per id (mode "preserve", so an
// id that exists by now is left alone). Returns the number of nodes created.
Expected<uint64_t, std::string> create_provisional_nodes(DirGraph& graph, std::string_view node_type,
                                                         const std::vector<Value>& ids);

// The property that marks a placeholder node.
inline constexpr std::string_view kProvisionalProperty = "_provisional";

// ---- property updates [updates section] ----

// One write of update_node_properties: the node to change (none when the
// caller had no node for this value; such entries are skipped silently) and
// the value to store.
struct NodePropertyUpdate {
  std::optional<uint32_t> node;
  Value value;
};

// Sets `property` to the entry's value on every existing node named in
// `updates` (mode "update": other properties stay, the placeholder flag is
// cleared) through one node batch, and records the property's type name in
// the metadata of every node type met. Never creates nodes. Entries that
// cannot be applied are counted as skipped and described in the report's
// errors; the call itself fails only on an empty list ("No nodes to update").
// (Node batches apply updates without failing, so there is no batch error to
// pass on.) Records nothing in any history.
Result<NodeOperationReport> update_node_properties(DirGraph& graph,
                                                   std::span<const NodePropertyUpdate> updates,
                                                   std::string_view property);

// The type name update_node_properties records for a value: "UniqueId",
// "Int64", "Float64", "String", or "Unknown" for every other variant.
const char* property_update_type_name(const Value& v);

}  // namespace ombrix
