#include "graph/mutation/node_removal.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"

namespace ombrix {
namespace {

// The store without the rows of removed nodes. A vacant slot is handed out
// again, and a vector left behind would then belong to the new node.
EmbeddingStore without_nodes(const EmbeddingStore& store, const absl::flat_hash_set<uint32_t>& nodes) {
  const uint64_t dim = store.dimension();
  EmbeddingFloats data;
  std::vector<uint64_t> row_nodes;
  data.reserve(store.data().size());
  row_nodes.reserve(store.row_count());
  for (size_t r = 0; r < store.row_count(); ++r) {
    const uint64_t n = store.row_nodes()[r];
    if (n <= UINT32_MAX && nodes.contains(static_cast<uint32_t>(n))) continue;
    row_nodes.push_back(n);
    auto begin = store.data().begin() + static_cast<ptrdiff_t>(r * dim);
    data.insert(data.end(), begin, begin + static_cast<ptrdiff_t>(dim));
  }
  auto rebuilt = EmbeddingStore::from_parts(dim, store.metric(), std::move(data), std::move(row_nodes));
  // The parts come from a valid store, so they fit; keep the old one if not.
  return rebuilt ? std::move(*rebuilt) : store;
}

bool holds_removed(const EmbeddingStore& store, const absl::flat_hash_set<uint32_t>& nodes) {
  for (uint32_t n : nodes)
    if (store.node_rows().contains(n)) return true;
  return false;
}

}  // namespace

NodeRemovalCounts remove_nodes(DirGraph& graph, const absl::flat_hash_set<uint32_t>& nodes) {
  if (nodes.empty()) return {};

  // Connections first, each once (one between two removed nodes, or a
  // self-loop, is listed twice).
  absl::flat_hash_set<uint32_t> removed_edges;
  std::vector<uint32_t> listed;
  for (uint32_t n : nodes) {
    listed.clear();
    for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
      auto it = graph.graph.edges_directed(n, dir);
      while (auto ref = it.next()) listed.push_back(ref->index);
    }
    for (uint32_t e : listed) {
      if (!removed_edges.insert(e).second) continue;
      (void)graph.graph.remove_edge(e);
    }
  }
  if (!removed_edges.empty()) {
    graph.invalidate_edge_type_counts();
    graph.connection_types.clear();
  }

  absl::flat_hash_set<std::string> types;
  for (uint32_t n : nodes)
    if (const NodeData* d = graph.node_weight(n)) types.insert(graph.interner.resolve(d->node_type));

  uint64_t removed_nodes = 0;
  for (uint32_t n : nodes) {
    if (graph.graph.remove_node(n)) ++removed_nodes;
    graph.timeseries_store.erase(n);
  }

  for (const std::string& type : types) {
    if (graph.type_indices.get(type)) {
      auto& list = graph.type_indices.get_mut_or_insert(type);
      list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t n) { return nodes.contains(n); }), list.end());
    }
    (void)graph.id_indices.remove(type);
  }
  // Equality, range and composite indexes drop the vacant slots.
  std::vector<uint32_t> gone(nodes.begin(), nodes.end());
  graph.index_nodes_changed(gone);
  for (auto& [key, store] : graph.embeddings)
    if (holds_removed(store, nodes)) store = without_nodes(store, nodes);

  return NodeRemovalCounts{removed_nodes, removed_edges.size()};
}

NodeRemovalCounts purge_provisional(DirGraph& graph) {
  const InternedKey key = graph.interner.get_or_intern(kProvisionalProperty);
  absl::flat_hash_set<uint32_t> placeholders;
  for (uint32_t n : graph.graph.node_indices()) {
    const NodeData* node = graph.node_weight(n);
    if (!node) continue;
    auto v = node->properties.get(key);
    if (v && v->get().is(ValueTag::Boolean) && v->get().as_boolean()) placeholders.insert(n);
  }
  return remove_nodes(graph, placeholders);
}

}  // namespace ombrix
