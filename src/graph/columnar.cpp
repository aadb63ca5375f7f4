#include "graph/columnar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"

namespace ombrix {

namespace {

absl::string_view sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::vector<uint32_t> live_nodes(const GraphBackend& g) {
  return GraphBackend::collect_node_indices(g.node_indices());
}

// What the passes over every node read of a record: its type and whether
// its properties are a map (one with entries, or an empty one).
enum class NodeKind : uint8_t { Vacant, Other, EmptyMap, Map };
struct NodeKinds {
  std::vector<InternedKey> types;
  std::vector<NodeKind> kinds;
};

NodeKind kind_of(const NodeData* node) {
  if (!node) return NodeKind::Vacant;
  const auto* m = node->properties.as_map();
  if (!m) return NodeKind::Other;
  return m->map.empty() ? NodeKind::EmptyMap : NodeKind::Map;
}

// The type and kind of each of `nodes`, read on the worker pool when the
// graph is a stable graph without wrappers: the passes then walk two small
// arrays and touch a record only to change it (on a load of 10^6 nodes the
// records' 144-byte strides were most of their time). Otherwise empty, and
// the passes read the records one by one as before.
NodeKinds node_kinds(const DirGraph& g, const std::vector<uint32_t>& nodes) {
  NodeKinds out;
  if (!g.graph.has_stable_graph() || nodes.size() < (size_t(1) << 14)) return out;
  const StableGraph& sg = g.graph.as_stable_digraph();
  out.types.resize(nodes.size());
  out.kinds.resize(nodes.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), size_t(1) << 14),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i) {
                        const NodeData* node = sg.node_weight(nodes[i]);
                        out.types[i] = node ? node->node_type : 0;
                        out.kinds[i] = kind_of(node);
                      }
                    });
  return out;
}

// Node i of `nodes`: its type and kind, and its record when `kinds` is
// empty (then read here, as the passes always read it).
struct NodeAt {
  InternedKey type;
  NodeKind kind;
  const NodeData* node;
};
NodeAt node_at(const DirGraph& g, const std::vector<uint32_t>& nodes, const NodeKinds& kinds, size_t i) {
  if (!kinds.kinds.empty()) return {kinds.types[i], kinds.kinds[i], nullptr};
  const NodeData* node = g.graph.node_weight(nodes[i]);
  return {node ? node->node_type : 0, kind_of(node), node};
}

// Whether `node` belongs under the type-index list named `type`. A node whose
// type key the interner lacks resolves to "<unknown>" and belongs there.
bool node_is_of_type(const NodeData& node, std::string_view type, const StringInterner& interner) {
  if (node.node_type == intern_key(type)) return true;
  return type == kUnknownKeyName && !interner.contains(node.node_type);
}

// The new properties of a map-stored node over `layout`: compact when every
// key has a slot (stored Nulls are absences in compact form), otherwise the
// map itself, so that nothing is dropped.
void compact_map_node(NodeData& node, const SharedSlots& layout) {
  const auto* m = node.properties.as_map();
  for (const auto& [key, value] : m->map)
    if (!layout->slot_of(key)) return;
  node.properties.replace_layout(PropertyStorage::compact_from_pairs(node.properties.into_map(), layout));
}

absl::flat_hash_map<std::string, SharedSlots> share_layouts(columnar::LayoutMap layouts) {
  absl::flat_hash_map<std::string, SharedSlots> out;
  out.reserve(layouts.size());
  for (auto& [type, slots] : layouts) out.emplace(type, SharedSlots(std::move(slots)));
  return out;
}

// Turns every map-stored node of a type with a layout into compact form.
void compact_map_nodes(DirGraph& g, const std::vector<uint32_t>& nodes,
                       const absl::flat_hash_map<std::string, SharedSlots>& layouts) {
  for (uint32_t n : nodes) {
    const NodeData* node = g.graph.node_weight(n);
    if (!node || !node->properties.is_map()) continue;
    auto it = layouts.find(sv(g.interner.resolve(node->node_type)));
    if (it == layouts.end()) continue;
    compact_map_node(*g.graph.node_weight_mut(n), it->second);
  }
}

// One type's new store while enable_columnar builds it.
struct BuiltStore {
  std::string type;
  ColumnStore store;
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // node index -> row
  uint64_t bytes = 0;
};

// The id, title and (key, value) pairs a node brings into a new store.
struct NodeContent {
  Value id;
  Value title;
  PropertyPairs pairs;
};

NodeContent content_of(const NodeData& node) {
  NodeContent c;
  if (const auto* col = node.properties.as_columnar()) {
    const ColumnStore& old = *col->cell->store;
    auto id = old.get_id(col->row);
    c.id = id ? std::move(*id) : node.own_id();
    auto title = old.get_title(col->row);
    c.title = title ? std::move(*title) : node.own_title();
    c.pairs = old.row_properties(col->row);
  } else {
    c.id = node.own_id();
    c.title = node.own_title();
    node.properties.for_each_pair([&](InternedKey k, const Value& v) { c.pairs.emplace_back(k, v); });
  }
  return c;
}

// Appends a node's row. Keys the store's layout lacks (added after the layout
// was made) get new columns; false (and the row marked deleted) only when
// the layout is full, and then the node keeps its current properties.
bool push_node(ColumnStore& store, NodeContent content, uint32_t& row) {
  store.push_id(content.id);
  store.push_title(content.title);
  row = store.push_row(content.pairs);
  for (const auto& [key, value] : content.pairs) {
    if (store.layout()->slot_of(key)) continue;
    if (!store.set(row, key, value)) {
      store.set_deleted(row, true);
      return false;
    }
  }
  return true;
}

// A fresh spill root, recorded in the graph's scratch list; none when it
// cannot be made (nothing is spilled then).
std::optional<fs::Path> make_spill_root(DirGraph& g) {
  Result<fs::ScratchDir> dir = [&]() -> Result<fs::ScratchDir> {
    if (!g.spill_dir) return fs::ScratchDir::create_in_temp("spill");
    // The configured directory is the user's: made when missing, but never
    // recorded and never removed; only the root made inside it is ours.
    std::error_code ec;
    std::filesystem::create_directories(*g.spill_dir, ec);
    return fs::ScratchDir::create(*g.spill_dir, columnar::kSpillRootPrefix);
  }();
  if (!dir) return std::nullopt;
  fs::Path path = dir->path();
  if (!g.temp_dirs) g.temp_dirs = std::make_shared<TempDirs>();
  g.temp_dirs->add(std::move(*dir));
  return path;
}

// Spills the largest stores until their heap bytes are within the limit.
// Failures leave the store (or its remaining columns) on the heap.
void spill_stores(DirGraph& g, std::vector<BuiltStore>& built, uint64_t limit) {
  uint64_t total = 0;
  for (auto& b : built) {
    b.bytes = b.store.heap_bytes();
    total += b.bytes;
  }
  if (total <= limit) return;
  std::optional<fs::Path> root = make_spill_root(g);
  if (!root) return;
  std::vector<BuiltStore*> order;
  order.reserve(built.size());
  for (auto& b : built) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(),
                   [](const BuiltStore* a, const BuiltStore* b) { return a->bytes > b->bytes; });
  for (BuiltStore* b : order) {
    if (total <= limit) break;
    fs::Path dir = columnar::store_spill_dir(*root, b->type);
    // The root is fresh and exclusively ours, so the per-type directory is
    // new too; one that exists already is not used.
    if (::mkdir(dir.c_str(), fs::kScratchDirMode) != 0) continue;
    if (!b->store.spill_all(dir, g.interner)) continue;
    total -= b->bytes;
  }
}

}  // namespace

namespace columnar {

namespace {

LayoutMap build_type_layouts(DirGraph& g, const std::vector<uint32_t>& nodes, const NodeKinds& kinds) {
  LayoutMap layouts;
  const bool declared = !g.node_type_metadata.empty();
  if (declared) {
    layouts.reserve(g.node_type_metadata.size());
    for (const auto& [type, props] : g.node_type_metadata) {
      PropertySlots& slots = layouts[type];
      for (const auto& [name, type_name] : props) (void)slots.slot_or_insert(g.interner.get_or_intern(name));
    }
  }
  // Nodes of one type mostly come in runs: the type's layout is looked up
  // by name once a run, not at every node (on a load of 10^6 nodes that
  // lookup was most of this pass). A key the interner lacks is resolved at
  // every node, as each resolution reports it. Only a new run inserts into
  // `layouts`, and it looks its pointer up again.
  InternedKey run_type = 0;
  bool run_set = false, run_known = false;
  PropertySlots* run_slots = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeAt at = node_at(g, nodes, kinds, i);
    if (at.kind == NodeKind::Vacant) continue;
    if (!run_set || at.type != run_type || !run_known) {
      const std::string& type = g.interner.resolve(at.type);
      run_type = at.type;
      run_known = g.interner.contains(run_type);
      run_set = true;
      if (declared) {
        auto it = layouts.find(type);
        run_slots = it == layouts.end() ? nullptr : &it->second;  // an undeclared type gets no layout
      } else {
        run_slots = &layouts[type];
      }
    }
    PropertySlots* slots = run_slots;
    if (!slots || at.kind != NodeKind::Map) continue;
    const NodeData* node = at.node ? at.node : g.graph.node_weight(nodes[i]);
    for (const auto& [key, value] : node->properties.as_map()->map)
      if (!slots->slot_of(key)) (void)slots->slot_or_insert(key);  // full: the node stays a map
  }
  return layouts;
}

}  // namespace

LayoutMap build_type_layouts(DirGraph& g) {
  const std::vector<uint32_t> nodes = live_nodes(g.graph);
  return build_type_layouts(g, nodes, node_kinds(g, nodes));
}

fs::Path store_spill_dir(const fs::Path& root, std::string_view type_name) {
  return root / fs::encode_name_component(type_name);
}

}  // namespace columnar

void DirGraph::compact_properties() { columnar::compact_properties_except(*this, {}); }

namespace columnar {

void compact_properties_except(DirGraph& g, const absl::flat_hash_set<std::string>& keep_map) {
  const std::vector<uint32_t> nodes = live_nodes(g.graph);
  const NodeKinds kinds = node_kinds(g, nodes);
  auto layouts = share_layouts(build_type_layouts(g, nodes, kinds));
  const size_t buckets = std::max<size_t>(layouts.size(), 4);
  const size_t per_type = nodes.size() / buckets;

  TypeIndices::HeapMap lists;
  lists.reserve(buckets);
  // The type of the node before: nodes of one type mostly come in runs, so
  // its list and layout are looked up once a run. (A key the interner lacks
  // is resolved at every node, as each resolution reports it.)
  InternedKey run_type = 0;
  bool run_known = false;
  TypeIndices::NodeList* run_list = nullptr;
  const SharedSlots* run_layout = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint32_t n = nodes[i];
    const NodeAt at = node_at(g, nodes, kinds, i);
    if (at.kind == NodeKind::Vacant) continue;
    if (run_list == nullptr || at.type != run_type || !run_known) {
      const std::string& type = g.interner.resolve(at.type);
      auto [list, created] = lists.try_emplace(type);
      if (created && per_type > 0) list->second.reserve(per_type);
      run_type = at.type;
      run_known = g.interner.contains(run_type);
      run_list = &list->second;
      auto it = keep_map.contains(type) ? layouts.end() : layouts.find(type);
      run_layout = it == layouts.end() ? nullptr : &it->second;
    }
    run_list->push_back(n);
    if ((at.kind != NodeKind::Map && at.kind != NodeKind::EmptyMap) || run_layout == nullptr) continue;
    compact_map_node(*g.graph.node_weight_mut(n), *run_layout);
  }
  g.type_indices.replace_all(std::move(lists));
  g.type_schemas = std::move(layouts);
}

absl::flat_hash_map<std::string, std::vector<uint32_t>> nodes_by_type(const DirGraph& g) {
  absl::flat_hash_map<std::string, std::vector<uint32_t>> out;
  for (uint32_t n : live_nodes(g.graph)) {
    const NodeData* node = g.graph.node_weight(n);
    if (node) out[g.interner.resolve(node->node_type)].push_back(n);
  }
  for (auto& [type, nodes] : out) std::sort(nodes.begin(), nodes.end());
  return out;
}

bool rows_follow_nodes(const DirGraph& g, const SharedStoreCell& cell, const std::vector<uint32_t>& nodes) {
  if (cell->store->row_count() < nodes.size()) return false;
  for (size_t r = 0; r < nodes.size(); ++r) {
    const NodeData* node = g.graph.node_weight(nodes[r]);
    const auto* col = node ? node->properties.as_columnar() : nullptr;
    if (!col || col->cell != cell || col->row != r) return false;
  }
  return true;
}

Expected<ColumnStore, std::string> store_in_node_order(const DirGraph& g, std::string_view type,
                                                       const SharedSlots& layout,
                                                       const std::vector<uint32_t>& nodes) {
  const TypeNameMap* declared = g.get_node_type_metadata(type);
  ColumnStore store = ColumnStore::create(layout, declared ? *declared : TypeNameMap{}, g.interner);
  for (uint32_t n : nodes) {
    uint32_t row = 0;
    if (!push_node(store, content_of(*g.graph.node_weight(n)), row))
      return unexpected("node type '" + std::string(type) + "': a property has no room in the type's layout");
  }
  return store;
}

}  // namespace columnar

void DirGraph::enable_columnar() {
  // A disk graph has every node in its type's store already, and its slots
  // name the rows: a rebuild here would renumber rows behind the slots.
  if (graph.is_disk()) return;
  // 1. Nothing to do when every live node sits in its type's current store.
  if (!column_stores.empty()) {
    bool current = true;
    for (uint32_t n : graph.node_indices()) {
      const NodeData* node = graph.node_weight(n);
      const auto* col = node ? node->properties.as_columnar() : nullptr;
      if (!col) {
        current = false;
        break;
      }
      auto it = column_stores.find(sv(interner.resolve(node->node_type)));
      if (it == column_stores.end() || it->second != col->cell) {
        current = false;
        break;
      }
    }
    // A store whose rows left the node order (a reused slot, a delete, a node
    // added since) is laid out again, so that a save can write it as it is.
    if (current) {
      for (const auto& [type, nodes] : columnar::nodes_by_type(*this)) {
        auto it = column_stores.find(type);
        if (it != column_stores.end() && !columnar::rows_follow_nodes(*this, it->second, nodes)) {
          current = false;
          break;
        }
      }
    }
    // Stores made by loads sit on the heap whatever the memory limit says:
    // over the limit, they are built again, so the largest are spilled.
    if (current && memory_limit && columnar_heap_bytes() > *memory_limit) current = false;
    if (current) return;
  }

  // 2. Layouts first, when the graph has none; else for the types that
  // lack one (a graph loaded from a disk directory keeps none for its stored
  // types): a type without a layout gets no store, and the saved file keeps
  // node properties only in the stores.
  if (type_schemas.empty()) {
    auto layouts = share_layouts(columnar::build_type_layouts(*this));
    compact_map_nodes(*this, live_nodes(graph), layouts);
    type_schemas = std::move(layouts);
  } else {
    bool missing = false;
    for (uint32_t n : graph.node_indices()) {
      const NodeData* node = graph.node_weight(n);
      if (node && !type_schemas.contains(interner.resolve(node->node_type))) {
        missing = true;
        break;
      }
    }
    if (missing)
      for (auto& [type, slots] : columnar::build_type_layouts(*this))
        if (!type_schemas.contains(type)) type_schemas.emplace(type, SharedSlots(std::move(slots)));
  }

  // 3. The whole type index on the heap, holding live nodes only.
  if (type_indices.mapped()) {
    TypeIndices::HeapMap heap = type_indices.heap();
    for (const auto& [name, ref] : type_indices.mapped()->directory()) {
      if (heap.contains(name) || type_indices.removed().contains(name)) continue;
      if (auto list = type_indices.lookup_mapped(name)) heap.emplace(name, list->to_vec());
    }
    type_indices.replace_all(std::move(heap));
  }
  for (const std::string& name : type_indices.type_names()) {
    auto& list = type_indices.get_mut_or_insert(name);
    std::erase_if(list, [&](uint32_t n) { return graph.node_weight(n) == nullptr; });
  }

  // 4. One new store per type that has a layout.
  std::vector<BuiltStore> built;
  for (const TypeIndices::Entry& entry : type_indices.entries()) {
    auto layout = type_schemas.find(sv(entry.name));
    if (layout == type_schemas.end()) continue;
    const TypeNameMap* declared = get_node_type_metadata(entry.name);
    BuiltStore b{std::string(entry.name),
                 ColumnStore::create(layout->second, declared ? *declared : TypeNameMap{}, interner),
                 {},
                 0};
    // Rows in ascending node order, the order a saved file gives them back in.
    std::vector<uint32_t> order(entry.list.begin(), entry.list.end());
    std::sort(order.begin(), order.end());
    b.rows.reserve(order.size());
    absl::flat_hash_set<uint32_t> seen;
    seen.reserve(order.size());
    for (uint32_t n : order) {
      const NodeData* node = graph.node_weight(n);
      // A node listed twice, or under another type, is taken once and only
      // into its own type's store.
      if (!node || !node_is_of_type(*node, entry.name, interner) || !seen.insert(n).second) continue;
      uint32_t row = 0;
      if (push_node(b.store, content_of(*node), row)) b.rows.emplace_back(n, row);
    }
    // Keys added while building extend the type's layout too, so that the
    // store's column i keeps naming the layout's slot i.
    if (!b.store.layout().same_as(layout->second)) layout->second = b.store.layout();
    built.push_back(std::move(b));
  }

  // 5. Spill under the memory limit.
  if (memory_limit) spill_stores(*this, built, *memory_limit);

  // 6. Install: one cell per type, shared by column_stores and every node.
  column_stores.clear();
  column_stores.reserve(built.size());
  for (BuiltStore& b : built) {
    auto cell = SharedStoreCell::make(Cow<ColumnStore>(std::move(b.store)));
    column_stores.insert_or_assign(b.type, cell);
    for (const auto& [n, row] : b.rows) graph.node_weight_mut(n)->properties.replace_layout(PropertyStorage::columnar(cell, row));
  }
}

void DirGraph::disable_columnar() {
  // Likewise: records taken out of a disk graph's stores would have nowhere
  // to live, and a store made afresh by the next load would hand out rows
  // the slots already name.
  if (graph.is_disk()) return;
  // Keys added while columnar live in the store's layout: extend each type's
  // layout with them once, instead of once per node.
  for (const auto& [type, cell] : column_stores) {
    auto it = type_schemas.find(type);
    if (it == type_schemas.end()) continue;
    for (InternedKey key : cell->store->layout()->keys())
      if (!it->second->slot_of(key)) (void)it->second.make_mut().slot_or_insert(key);
  }

  for (uint32_t n : live_nodes(graph)) {
    NodeData* node = graph.node_weight_mut(n);
    if (!node || !node->properties.is_columnar()) continue;
    const auto* col = node->properties.as_columnar();
    const ColumnStore& store = *col->cell->store;
    PropertyPairs pairs = store.row_properties(col->row);
    // An id or title that only the store held stays readable. Both are read
    // before either is set: giving the record an id of its own moves its
    // layout, and `col` with it.
    std::optional<Value> id = node->own_id().is_null() ? store.get_id(col->row) : std::nullopt;
    std::optional<Value> title = node->own_title().is_null() ? store.get_title(col->row) : std::nullopt;
    col = nullptr;
    if (id) node->set_id(std::move(*id));
    if (title) node->set_title(std::move(*title));

    auto layout = type_schemas.find(sv(interner.resolve(node->node_type)));
    bool fits = layout != type_schemas.end();
    for (size_t i = 0; fits && i < pairs.size(); ++i) {
      // A key beyond the layout (from an older store, the overflow or a
      // mapped base) is appended; a full layout leaves the node a map.
      if (!layout->second->slot_of(pairs[i].first))
        fits = layout->second.make_mut().slot_or_insert(pairs[i].first).has_value();
    }
    if (fits) {
      node->properties.replace_layout(PropertyStorage::compact_from_pairs(std::move(pairs), layout->second));
    } else {
      PropertyMap map;
      map.reserve(pairs.size());
      for (auto& [key, value] : pairs) map.insert_or_assign(key, std::move(value));
      node->properties.replace_layout(PropertyStorage::from_map(std::move(map)));
    }
  }
  column_stores.clear();
}

void DirGraph::unspill() {
  if (column_stores.empty()) return;
  const std::optional<uint64_t> limit = std::exchange(memory_limit, std::nullopt);
  disable_columnar();
  enable_columnar();
  memory_limit = limit;
}

uint64_t DirGraph::columnar_heap_bytes() const {
  uint64_t total = 0;
  for (const auto& [type, cell] : column_stores) total += cell->store->heap_bytes();
  return total;
}

}  // namespace ombrix
