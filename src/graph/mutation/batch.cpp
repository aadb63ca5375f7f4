// Node batches: pending new nodes and node updates, applied in one pass per
// execution. The connection half of batch.h lives in batch_connections.cpp.
#include "graph/mutation/batch.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"

namespace ombrix {

void adopt_type_layout(DirGraph& graph, NodeData& node) {
  const auto* c = node.properties.as_compact();
  if (!c) return;
  auto it = graph.type_schemas.find(graph.interner.resolve(node.node_type));
  if (it == graph.type_schemas.end() || it->second.same_as(c->layout)) return;
  const auto& mine = c->layout->keys();
  const auto& theirs = it->second->keys();
  if (mine.size() > theirs.size() || !std::equal(mine.begin(), mine.end(), theirs.begin())) return;
  std::vector<Value> values(c->values.begin(), c->values.end());
  PropertyPairs pairs;
  for (size_t i = 0; i < values.size() && i < mine.size(); ++i)
    if (!values[i].is_null()) pairs.emplace_back(mine[i], std::move(values[i]));
  node.properties.replace_layout(PropertyStorage::compact_from_pairs(std::move(pairs), it->second));
}

void set_node_title(NodeData& node, Value title) {
  if (const auto* col = node.properties.as_columnar()) {
    SharedStoreCell cell = col->cell;
    cell->store.make_mut().set_title(col->row, title);
    node.set_title(Value::null());
    return;
  }
  node.set_title(std::move(title));
}

namespace {

constexpr std::string_view kProvisional = "_provisional";

bool is_columnar_form(const GraphBackend& g) {
  return g.base_form() == GraphBackend::Form::Mapped || g.is_disk();
}

// Sets the pair of `key`, appending it when the list lacks it.
void set_pair(PropertyPairs& pairs, InternedKey key, Value value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(key, std::move(value));
}

bool has_pair(const PropertyPairs& pairs, InternedKey key) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

// The title as read (a columnar node keeps it in its store row).
bool title_is_null(const NodeData& node) { return node.title_view().get().is_null(); }

// Removes every property the node holds, keeping its layout.
void clear_properties(NodeData& node) {
  if (node.properties.is_map()) {
    node.properties.into_map();
    return;
  }
  std::vector<InternedKey> keys;
  if (const auto* col = node.properties.as_columnar()) {
    for (const auto& [k, v] : col->cell->store->row_properties(col->row)) keys.push_back(k);
  } else {
    node.properties.for_each_pair([&](InternedKey k, const Value&) { keys.push_back(k); });
  }
  for (InternedKey k : keys) (void)node.properties.insert(k, Value::null());
}

bool lacks_property(const NodeData& node, InternedKey key) {
  auto v = node.properties.get(key);
  if (!v) return true;
  // A map keeps a stored Null as a property; the other layouts read Null as absent.
  return !node.properties.is_map() && v->get().is_null();
}

// Room for `additional` more entries; growing at least twofold, so that a
// call per batch never turns into an exact-size reallocation per batch.
void reserve_more(std::vector<uint32_t>& v, size_t additional) {
  const size_t want = v.size() + additional;
  if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
}

// Per node type while new nodes are added.
struct TypeWork {
  InternedKey key = 0;
  SharedStoreCell cell;  // set when the type's new nodes go into its store
  std::optional<IdIndex> id_index;
  std::vector<uint32_t> nodes;
  // The type's slot layout when it has one (row form only). Nothing adds
  // layouts while the new nodes are appended, so the entry stays put.
  const SharedSlots* layout = nullptr;
};

// Takes the type's id index out of the graph for the execution (room made
// for `batch` more ids) and finds its layout, or its column store in the
// columnar form (created when the type has none yet).
void init_type_work(DirGraph& graph, const std::string& type, bool columnar, size_t batch, TypeWork& w) {
  w.key = graph.interner.get_or_intern(type);
  w.id_index = graph.id_indices.remove(type);
  if (w.id_index) w.id_index->reserve(batch);
  w.nodes.reserve(batch);
  // The memory form keeps a type's nodes in its store too when the type
  // starts there (no node yet) or lives there already; a type whose nodes
  // are records goes on adding records.
  if (!columnar && graph.graph.base_form() == GraphBackend::Form::Memory && !graph.graph.is_disk()) {
    if (auto store = graph.column_stores.find(type); store != graph.column_stores.end()) {
      columnar = !store->second->store->mapped();
    } else {
      const std::optional<IdList> nodes = graph.type_indices.get(type);
      columnar = !nodes || nodes->size() == 0;
    }
  }
  if (columnar) {
    auto store = graph.column_stores.find(type);
    if (store != graph.column_stores.end()) {
      w.cell = store->second;
    } else {
      auto layout = graph.type_schemas.find(type);
      SharedSlots slots = layout != graph.type_schemas.end() ? layout->second : SharedSlots();
      const TypeNameMap* declared = graph.get_node_type_metadata(type);
      w.cell = SharedStoreCell::make(Cow<ColumnStore>(
          ColumnStore::create(slots, declared ? *declared : TypeNameMap{}, graph.interner)));
      graph.column_stores.insert_or_assign(type, w.cell);
      // A disk graph reads the same store through its own map.
      graph.sync_disk_column_stores();
    }
  } else if (auto layout = graph.type_schemas.find(type); layout != graph.type_schemas.end()) {
    w.layout = &layout->second;
  }
}

}  // namespace

std::string_view conflict_handling_text(ConflictHandling mode) {
  switch (mode) {
    case ConflictHandling::Replace: return "replace";
    case ConflictHandling::Skip: return "skip";
    case ConflictHandling::Update: return "update";
    case ConflictHandling::Preserve: return "preserve";
    case ConflictHandling::Sum: return "sum";
  }
  return "update";
}

std::optional<ConflictHandling> conflict_handling_from_text(std::string_view text) {
  for (auto m : {ConflictHandling::Replace, ConflictHandling::Skip, ConflictHandling::Update,
                 ConflictHandling::Preserve, ConflictHandling::Sum})
    if (conflict_handling_text(m) == text) return m;
  return std::nullopt;
}

Expected<ConflictHandling, std::string> parse_conflict_handling(std::optional<std::string_view> text) {
  if (!text) return ConflictHandling::Update;
  if (auto m = conflict_handling_from_text(*text)) return *m;
  return Unexpected<std::string>{"Unknown conflict handling mode: '" + std::string(*text) +
                                 "'. Valid options: 'update' (default), 'replace', 'skip', "
                                 "'preserve', 'sum'"};
}

NodeBatch::NodeBatch(size_t expected_rows)
    : max_batch_size_(std::min<size_t>(expected_rows, 1000)),
      size_class_(expected_rows < 100 ? 0 : expected_rows < 1000 ? 1 : 2),
      expected_rows_(expected_rows) {
  new_nodes_.reserve(max_batch_size_);
  updates_.reserve(max_batch_size_);
}

void NodeBatch::add(NodeBatchItem item, DirGraph& graph) {
  if (auto* n = std::get_if<NewNodeItem>(&item)) {
    add(std::move(*n), graph);
  } else {
    add(std::move(std::get<ExistingNodeItem>(item)), graph);
  }
}

void NodeBatch::add(NewNodeItem item, DirGraph& graph) {
  new_nodes_.push_back(std::move(item));
  after_add(graph);
}

void NodeBatch::add(ExistingNodeItem item, DirGraph& graph) {
  updates_.push_back(std::move(item));
  after_add(graph);
}

void NodeBatch::after_add(DirGraph& graph) {
  ++rows_seen_;
  if (size_class_ == 2 && new_nodes_.size() >= max_batch_size_) {
    auto [c, u] = execute(graph);
    created_ += c;
    updated_ += u;
  }
}

void NodeBatch::merge_into_pending(size_t pending, std::optional<Value> title, PropertyPairs properties,
                                   ConflictHandling mode) {
  ++rows_seen_;
  if (pending >= new_nodes_.size() || mode == ConflictHandling::Skip) return;
  NewNodeItem& item = new_nodes_[pending];
  switch (mode) {
    case ConflictHandling::Replace:
      if (title) item.title = std::move(*title);
      item.properties = std::move(properties);
      break;
    case ConflictHandling::Update:
    case ConflictHandling::Sum:
      if (title) item.title = std::move(*title);
      for (auto& [k, v] : properties) set_pair(item.properties, k, std::move(v));
      break;
    case ConflictHandling::Preserve:
      if (title && item.title.is_null()) item.title = std::move(*title);
      for (auto& [k, v] : properties)
        if (!has_pair(item.properties, k)) item.properties.emplace_back(k, std::move(v));
      break;
    case ConflictHandling::Skip: break;
  }
  ++merged_;
}

NodeBatch::Totals NodeBatch::finish(DirGraph& graph) {
  if (!(size_class_ == 2 && new_nodes_.empty() && updates_.empty())) {
    auto [c, u] = execute(graph);
    created_ += c;
    updated_ += u;
  }
  return Totals{created_, updated_ + merged_, exec_seconds_};
}

std::pair<uint64_t, uint64_t> NodeBatch::execute(DirGraph& graph) {
  auto start = std::chrono::steady_clock::now();
  ++executions_;
  uint64_t created = 0, updated = 0;
  const bool columnar = is_columnar_form(graph.graph);  // every type in its store

  // New nodes, in order. Type lists and id indexes are gathered per type and
  // written back once.
  if (!new_nodes_.empty()) {
    // Every pending node plus every row still to come may append a slot:
    // the first execution of a large load sizes the node arrays for all of
    // them, later ones find the room already there.
    const size_t still_to_come = expected_rows_ > rows_seen_ ? expected_rows_ - rows_seen_ : 0;
    graph.graph.reserve_nodes(new_nodes_.size() + still_to_come);
    reserve_more(created_nodes_, new_nodes_.size() + still_to_come);
    reserve_more(touched_nodes_, new_nodes_.size() + updates_.size() + still_to_come);

    absl::flat_hash_map<std::string, TypeWork> work;
    // Rows of a load share one type: the work of the previous item's type is
    // reused without hashing its name again. `last` is refreshed on every
    // insert into `work`, which may move the entries.
    TypeWork* last = nullptr;
    std::string last_type;
    for (NewNodeItem& item : new_nodes_) {
      if (!last || item.node_type != last_type) {
        auto [it, fresh] = work.try_emplace(item.node_type);
        last = &it->second;
        last_type = item.node_type;
        if (fresh) init_type_work(graph, item.node_type, columnar, new_nodes_.size(), *last);
      }
      TypeWork& w = *last;
      NodeData node;
      if (w.cell) {
        ColumnStore& store = w.cell->store.make_mut();
        store.push_id(item.id);
        store.push_title(item.title);
        uint32_t row = store.push_row(item.properties);
        // Keys the store's layout lacks get their own columns.
        for (const auto& [k, v] : item.properties)
          if (!store.layout()->slot_of(k)) (void)store.set(row, k, v);
        node = NodeData(w.key, Value::null(), Value::null(), PropertyStorage::columnar(w.cell, row));
      } else {
        PropertyStorage props;
        if (w.layout) {
          props.replace_layout(PropertyStorage::compact_from_pairs(std::move(item.properties), *w.layout));
        } else {
          PropertyMap map;
          for (auto& [k, v] : item.properties) map.insert_or_assign(k, std::move(v));
          props.replace_layout(PropertyStorage::from_map(std::move(map)));
        }
        // The id is copied only when the type's id index needs it as well.
        node = NodeData(w.key, w.id_index ? Value(item.id) : std::move(item.id), std::move(item.title),
                        std::move(props));
      }
      auto index = graph.graph.add_node(std::move(node));
      if (!index) continue;  // the index space is full; nothing was added
      w.nodes.push_back(*index);
      if (w.id_index) w.id_index->insert(std::move(item.id), *index);
      created_nodes_.push_back(*index);
      touched_nodes_.push_back(*index);
      ++created;
    }
    for (auto& [type, w] : work) {
      auto& list = graph.type_indices.get_mut_or_insert(type);
      list.insert(list.end(), w.nodes.begin(), w.nodes.end());
      if (w.id_index) graph.id_indices.set_type(type, std::move(*w.id_index));
      // Keys a store added while rows were appended extend the type's layout
      // too, so that store column i keeps naming layout slot i.
      if (w.cell) {
        const SharedSlots& store_layout = w.cell->store->layout();
        auto layout = graph.type_schemas.find(type);
        if (layout == graph.type_schemas.end() || !layout->second.same_as(store_layout))
          graph.type_schemas.insert_or_assign(type, store_layout);
      }
    }
    graph.graph.clear_node_type_cache();
    new_nodes_.clear();
  }

  // Updates, in order.
  const InternedKey provisional = graph.interner.get_or_intern(kProvisional);
  for (ExistingNodeItem& item : updates_) {
    if (item.mode == ConflictHandling::Skip) continue;
    NodeData* node = graph.graph.node_weight_mut(item.node);
    if (!node) continue;
    adopt_type_layout(graph, *node);
    switch (item.mode) {
      case ConflictHandling::Replace:
        if (item.title) set_node_title(*node, std::move(*item.title));
        clear_properties(*node);
        for (auto& [k, v] : item.properties) (void)node->properties.insert(k, std::move(v));
        break;
      case ConflictHandling::Update:
      case ConflictHandling::Sum:
        if (item.title) set_node_title(*node, std::move(*item.title));
        for (auto& [k, v] : item.properties) (void)node->properties.insert(k, std::move(v));
        if (node->properties.get(provisional)) (void)node->properties.remove(provisional);
        break;
      case ConflictHandling::Preserve:
        if (item.title && title_is_null(*node)) set_node_title(*node, std::move(*item.title));
        for (auto& [k, v] : item.properties)
          if (lacks_property(*node, k)) (void)node->properties.insert(k, std::move(v));
        break;
      case ConflictHandling::Skip: break;
    }
    touched_nodes_.push_back(item.node);
    ++updated;
  }
  updates_.clear();

  exec_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {created, updated};
}

}  // namespace ombrix
