// update_node_properties: one property written on many existing nodes.
//
// Two passes over the entries. The first finds the node types involved and
// the type name of the value, so the metadata is merged once per type rather
// than once per node; the second queues one update item per usable entry in
// a single node batch, which applies them together when it is finished.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"

namespace ombrix {

const char* property_update_type_name(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return "UniqueId";
    case ValueTag::Int64: return "Int64";
    case ValueTag::Float64: return "Float64";
    case ValueTag::String: return "String";
    default: return "Unknown";
  }
}

Result<NodeOperationReport> update_node_properties(DirGraph& graph,
                                                   std::span<const NodePropertyUpdate> updates,
                                                   std::string_view property) {
  if (updates.empty()) return unexpected(GraphError::invalid("No nodes to update"));
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::string> errors;
  // One flag per entry so that an entry rejected by both passes (a missing
  // node) is still counted once.
  std::vector<bool> skipped(updates.size(), false);

  // Typing pass: node types met and the type name of the first usable value.
  absl::flat_hash_set<std::string> types_met;
  std::string value_type;
  bool typed = false;
  for (size_t i = 0; i < updates.size(); ++i) {
    const NodePropertyUpdate& u = updates[i];
    if (!u.node) {
      skipped[i] = true;
      continue;
    }
    const NodeData* node = graph.node_weight(*u.node);
    if (!node) {
      errors.push_back("Node index " + std::to_string(*u.node) + " not found in graph");
      skipped[i] = true;
      continue;
    }
    types_met.insert(graph.interner.resolve(node->node_type));
    if (!typed) {
      value_type = property_update_type_name(u.value);
      typed = true;
    }
  }

  // Metadata, once per type. A different recorded type is reported but the
  // write goes ahead and the new type replaces the recorded one.
  for (const std::string& type : types_met) {
    if (const TypeNameMap* meta = graph.get_node_type_metadata(type)) {
      auto it = meta->find(std::string(property));
      if (it != meta->end() && it->second != value_type)
        errors.push_back("Type mismatch for property '" + std::string(property) +
                         "': existing schema has '" + it->second + "', but data has '" +
                         value_type + "'");
    }
    TypeNameMap merge;
    merge.emplace(std::string(property), value_type);
    graph.update_node_type_metadata(type, std::move(merge));
  }

  // Update pass. Update items never make the batch execute early, so every
  // write below happens in finish(); neither adding nor finishing can fail.
  const InternedKey key = graph.interner.get_or_intern(property);
  NodeBatch batch(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    const NodePropertyUpdate& u = updates[i];
    if (!u.node) continue;
    if (!graph.graph.node_weight(*u.node)) {
      errors.push_back("Node index " + std::to_string(*u.node) + " is out of bounds");
      skipped[i] = true;
      continue;
    }
    ExistingNodeItem item;
    item.node = *u.node;
    item.properties.emplace_back(key, u.value);
    item.mode = ConflictHandling::Update;
    batch.add(std::move(item), graph);
  }
  const NodeBatch::Totals totals = batch.finish(graph);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  graph.index_nodes_changed(batch.touched_nodes());

  if (totals.updated == 0 && errors.empty()) errors.emplace_back("No nodes were updated");

  uint64_t skip_count = 0;
  for (bool s : skipped) skip_count += s ? 1 : 0;
  return NodeOperationReport::make("update_node_properties", 0, totals.updated, skip_count,
                                   elapsed_ms)
      .with_errors(std::move(errors));
}

}  // namespace ombrix
