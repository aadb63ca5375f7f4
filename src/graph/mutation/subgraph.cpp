#include "graph/mutation/subgraph.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

// The copy of one node record for another graph. Records kept in a column
// store (columnar graphs, disk graphs) get their id, title and values read
// out into a map of their own; the others are copied as they are (a compact
// record keeps sharing its slot layout).
NodeData copy_node(const NodeData& n) {
  const auto* col = n.properties.as_columnar();
  if (!col) return n;
  NodeData out;
  out.node_type = n.node_type;
  out.id = n.id_view().to_owned();
  out.title = n.title_view().to_owned();
  PropertyMap map;
  for (auto& [k, v] : col->cell->store->row_properties(col->row)) map.insert_or_assign(k, std::move(v));
  out.properties = PropertyStorage::from_map(std::move(map));
  return out;
}

}  // namespace

Expected<DirGraph, std::string> extract_selection_subgraph(const DirGraph& source,
                                                           const std::vector<SelectionLevel>& levels) {
  if (levels.empty()) return unexpected(std::string(kNoSelectionLevel));
  const std::vector<uint32_t> listed = levels.back().flat_nodes();
  absl::flat_hash_set<uint32_t> selected(listed.begin(), listed.end());

  DirGraph out;
  out.interner = source.interner;
  out.type_schemas = source.type_schemas;
  absl::flat_hash_map<uint32_t, uint32_t> new_index;
  new_index.reserve(selected.size());
  // Records a disk source materialises stay valid while this scope is open.
  DiskReadScope scope = source.graph.read_scope();

  std::vector<uint32_t> order;  // copied source nodes, in copy order
  order.reserve(selected.size());
  for (uint32_t n : listed) {
    if (new_index.contains(n)) continue;
    const NodeData* d = source.node_weight(n);
    if (!d) continue;
    NodeData copy = copy_node(*d);
    const InternedKey type = copy.node_type;
    auto added = out.graph.add_node(std::move(copy));
    if (!added) return unexpected(added.error().message());
    new_index.emplace(n, *added);
    order.push_back(n);
    out.type_indices.get_mut_or_insert(source.interner.resolve(type)).push_back(*added);
  }

  // Each connection once, from its source's side. A node's list runs newest
  // first; adding it back to front keeps the source's order in the copy.
  std::vector<EdgeRef> run;
  for (uint32_t n : order) {
    run.clear();
    for (EdgeRef e : source.graph.edges(n))
      if (new_index.contains(e.target)) run.push_back(e);
    const uint32_t from = new_index.at(n);
    for (auto it = run.rbegin(); it != run.rend(); ++it) {
      EdgeData copy = *it->weight;
      auto added = out.graph.add_edge(from, new_index.at(it->target), std::move(copy));
      if (!added) return unexpected(added.error().message());
    }
  }
  if (source.schema_definition) out.schema_definition = source.schema_definition;
  return out;
}

Expected<SubgraphStats, std::string> subgraph_stats(const DirGraph& source,
                                                    const std::vector<SelectionLevel>& levels) {
  if (levels.empty()) return unexpected(std::string(kNoSelectionLevel));
  const std::vector<uint32_t> listed = levels.back().flat_nodes();
  const absl::flat_hash_set<uint32_t> selected(listed.begin(), listed.end());
  SubgraphStats st;
  st.node_count = listed.size();
  DiskReadScope scope = source.graph.read_scope();
  for (uint32_t n : listed) {
    auto type = source.graph.node_type_of(n);
    if (!type) continue;
    ++st.node_types[source.interner.resolve(*type)];
  }
  for (uint32_t n : listed) {
    if (!source.graph.node_type_of(n)) continue;
    for (EdgeRef e : source.graph.edges(n)) {
      if (!selected.contains(e.target)) continue;
      ++st.edge_count;
      ++st.connection_types[source.interner.resolve(e.weight->connection_type)];
    }
  }
  return st;
}

}  // namespace ombrix
