#include "graph/mutation/subgraph.h"

#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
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
  out.set_id(n.id_view().to_owned());
  out.set_title(n.title_view().to_owned());
  PropertyMap map;
  for (auto& [k, v] : col->cell->store->row_properties(col->row)) map.insert_or_assign(k, std::move(v));
  out.properties.replace_layout(PropertyStorage::from_map(std::move(map)));
  return out;
}

// Source index -> new index. A dense table when the selection is a fair
// share of the source's slots (one array read per lookup), a hash map when
// it is a small part of a large graph.
class NewIndexMap {
 public:
  NewIndexMap(uint64_t node_bound, size_t listed) : dense_(node_bound <= 64 * uint64_t(listed) + 1024) {
    if (dense_) table_.assign(node_bound, kNone);
    else map_.reserve(listed);
  }
  std::optional<uint32_t> find(uint32_t n) const {
    if (dense_) {
      if (n >= table_.size() || table_[n] == kNone) return std::nullopt;
      return table_[n];
    }
    auto it = map_.find(n);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(uint32_t n, uint32_t to) {
    if (dense_) table_[n] = to;
    else map_.emplace(n, to);
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  bool dense_;
  std::vector<uint32_t> table_;
  absl::flat_hash_map<uint32_t, uint32_t> map_;
};

// The type list of the last node type asked for, looked up by name only when
// the type changes (runs of one type are the common case).
class TypeListCursor {
 public:
  TypeListCursor(TypeIndices& lists, const StringInterner& interner) : lists_(lists), interner_(interner) {}
  TypeIndices::NodeList& of(InternedKey type) {
    if (!list_ || type != type_) {
      list_ = &lists_.get_mut_or_insert(interner_.resolve(type));
      type_ = type;
    }
    return *list_;
  }

 private:
  TypeIndices& lists_;
  const StringInterner& interner_;
  TypeIndices::NodeList* list_ = nullptr;
  InternedKey type_ = 0;
};

}  // namespace

Expected<DirGraph, std::string> extract_selection_subgraph(const DirGraph& source,
                                                           const std::vector<SelectionLevel>& levels) {
  if (levels.empty()) return unexpected(std::string(kNoSelectionLevel));
  const std::vector<uint32_t> listed = levels.back().flat_nodes();

  DirGraph out;
  out.interner = source.interner;
  out.type_schemas = source.type_schemas;
  NewIndexMap new_index(source.graph.node_bound(), listed.size());
  out.graph.reserve_nodes(listed.size());
  // Records a disk source materialises stay valid while this scope is open.
  DiskReadScope scope = source.graph.read_scope();

  std::vector<uint32_t> order;  // copied source nodes, in copy order
  order.reserve(listed.size());
  TypeListCursor lists(out.type_indices, source.interner);
  for (uint32_t n : listed) {
    if (new_index.find(n)) continue;
    const NodeData* d = source.node_weight(n);
    if (!d) continue;
    NodeData copy = copy_node(*d);
    const InternedKey type = copy.node_type;
    auto added = out.graph.add_node(std::move(copy));
    if (!added) return unexpected(added.error().message());
    new_index.set(n, *added);
    order.push_back(n);
    lists.of(type).push_back(*added);
  }

  // Each connection once, from its source's side: a connection counts when
  // both ends were copied. A node's list runs newest first; adding it back
  // to front keeps the source's order in the copy.
  struct RunEdge {
    uint32_t to;
    EdgeIndex edge;
    InternedKey type;
  };
  std::vector<RunEdge> run;
  for (uint32_t n : order) {
    run.clear();
    for (EdgeRef e : source.graph.edges(n))
      if (auto to = new_index.find(e.target)) run.push_back(RunEdge{*to, e.index, e.weight->connection_type});
    const uint32_t from = *new_index.find(n);
    for (auto it = run.rbegin(); it != run.rend(); ++it) {
      auto added = out.graph.add_edge(from, it->to, EdgeData(it->type, source.graph.edge_properties(it->edge)));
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
  NewIndexMap selected(source.graph.node_bound(), listed.size());
  for (uint32_t n : listed) selected.set(n, 0);
  SubgraphStats st;
  st.node_count = listed.size();
  DiskReadScope scope = source.graph.read_scope();
  // Counted by key, named once at the end.
  absl::flat_hash_map<InternedKey, uint64_t> node_types, connection_types;
  for (uint32_t n : listed) {
    auto type = source.graph.node_type_of(n);
    if (!type) continue;
    ++node_types[*type];
    for (EdgeRef e : source.graph.edges(n)) {
      if (!selected.find(e.target)) continue;
      ++st.edge_count;
      ++connection_types[e.weight->connection_type];
    }
  }
  for (const auto& [k, c] : node_types) st.node_types[source.interner.resolve(k)] += c;
  for (const auto& [k, c] : connection_types) st.connection_types[source.interner.resolve(k)] += c;
  return st;
}

}  // namespace ombrix
