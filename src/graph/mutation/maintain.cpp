// Adding nodes from rows: one node type loaded from a DataFrame under a
// conflict-handling mode.
#include "graph/mutation/maintain.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/row_chunks.h"
#include "graph/dir_graph.h"
#include "graph/disk_mode.h"

namespace ombrix {

namespace {

Unexpected<std::string> fail(std::string message) { return Unexpected<std::string>{std::move(message)}; }

std::string joined_column_names(const DataFrame& frame) {
  std::string out;
  for (size_t i = 0; i < frame.column_count(); ++i) {
    if (i) out += ", ";
    out += frame.column(i).name;
  }
  return out;
}

// Extends (or installs) the type's shared slot layout with `keys`.
Status extend_type_layout(DirGraph& graph, const std::string& type, const std::vector<InternedKey>& keys) {
  auto it = graph.type_schemas.find(type);
  if (it == graph.type_schemas.end()) {
    OB_ASSIGN_OR_RETURN(PropertySlots slots, PropertySlots::from_keys(keys));
    graph.type_schemas.insert_or_assign(type, SharedSlots(std::move(slots)));
    return {};
  }
  bool missing = false;
  for (InternedKey k : keys) missing = missing || !it->second->slot_of(k);
  if (!missing) return {};
  // A copy, so that nodes and stores holding the old layout keep it as it was.
  PropertySlots copy = *it->second;
  for (InternedKey k : keys) OB_TRY(copy.slot_or_insert(k));
  it->second = SharedSlots(std::move(copy));
  return {};
}

struct PropColumn {
  size_t index;
  InternedKey key;
};

struct DirectLoad {
  uint64_t created = 0;
  uint64_t skipped = 0;
  double seconds = 0.0;
};


// The memory form keeps a type's nodes in the type's column store, as the
// mapped form does: a first load of the type (or one onto a store the type
// has already) appends the rows to the store column by column, and each
// node's record is its store row alone, with no heap record of its own.
// None (nothing changed) where the load keeps records: another form, a type
// whose nodes already live in records, or a store over a mapped base.
std::optional<Result<std::vector<uint32_t>>> add_rows_as_columns(
    DirGraph& graph, const DataFrame& frame, const std::string& type, InternedKey key,
    const std::vector<std::optional<uint32_t>>& ids, const std::vector<uint32_t>& rows, size_t title_col,
    bool title_named, const std::vector<PropColumn>& props, bool has_nodes) {
  if (graph.graph.base_form() != GraphBackend::Form::Memory || graph.graph.is_disk()) return std::nullopt;
  SharedStoreCell cell;
  bool fresh = false;
  if (auto it = graph.column_stores.find(type); it != graph.column_stores.end()) {
    if (it->second->store->mapped()) return std::nullopt;
    cell = it->second;
  } else {
    if (has_nodes) return std::nullopt;
    auto layout = graph.type_schemas.find(type);
    const TypeNameMap* declared = graph.get_node_type_metadata(type);
    cell = SharedStoreCell::make(Cow<ColumnStore>(ColumnStore::create(
        layout->second, declared ? *declared : TypeNameMap{}, graph.interner)));
    fresh = true;
  }
  std::vector<InternedKey> keys;
  keys.reserve(props.size());
  for (const PropColumn& p : props) keys.push_back(p.key);
  const auto n = static_cast<uint32_t>(rows.size());
  ColumnStore& store = cell->store.make_mut();
  auto id_of = [&](uint32_t r) { return Value::unique_id(*ids[rows[r]]); };
  std::optional<uint32_t> first = store.append_rows(
      n, keys,
      [&](size_t i, uint32_t r) { return frame.get(props[i].index, rows[r]).value_or(Value::null()); }, id_of,
      [&](uint32_t r) { return title_named ? frame.get(title_col, rows[r]).value_or(Value::null()) : id_of(r); });
  if (!first) return std::nullopt;
  if (fresh) graph.column_stores.insert_or_assign(type, cell);
  // Keys the store added extend the type's layout too, so that store column
  // i keeps naming layout slot i.
  const SharedSlots& store_layout = cell->store->layout();
  if (auto layout = graph.type_schemas.find(type);
      layout == graph.type_schemas.end() || !layout->second.same_as(store_layout))
    graph.type_schemas.insert_or_assign(type, store_layout);
  auto made = graph.graph.append_nodes(
      n, [&](size_t i) { return NodeData(key, Value::null(), Value::null(), PropertyStorage::columnar(cell, *first + uint32_t(i))); });
  if (!made) {
    // No node reaches these rows: they stay behind as deleted rows.
    ColumnStore& rows_left = cell->store.make_mut();
    for (uint32_t r = 0; r < n; ++r) rows_left.set_deleted(*first + r, true);
  }
  return made;
}

// A load in the row form whose integer ids are all new and distinct: the
// first load of a type (no node of it, no id index), or a later one whose
// The kind recorded for a column: its type, or for a column of values of
// their own kinds the kind of its first value of a column kind (what a
// single kind column of those values would have been); a column of lists
// only is "List", as a list written by CREATE or SET records.
std::string column_kind_name(const DataFrame::Column& col) {
  const ColumnData::ValueCells* values = col.data.values();
  if (!values) return frame_column_type_name(col.type);
  const Value* first = nullptr;
  for (const auto& v : *values) {
    if (!v) continue;
    if (static_cast<int>(v->tag()) <= static_cast<int>(FrameColumnType::DateTime))
      return frame_column_type_name(static_cast<FrameColumnType>(v->tag()));
    if (!first) first = &*v;
  }
  if (first && first->is(ValueTag::List)) return value_tag_name(ValueTag::List);
  return frame_column_type_name(FrameColumnType::String);
}

// ids the type's id index does not hold (a streamed file's next chunk).
// Every row with an id then makes one node, in row order, exactly as the
// batch would, so the records are built on several threads and added in one
// pass, and the new ids go into the index. None (the graph untouched)
// whenever the load is not of that kind.
std::optional<DirectLoad> add_fresh_rows_at_once(DirGraph& graph, const DataFrame& frame, const std::string& type,
                                                 size_t id_col, size_t title_col, bool title_named,
                                                 const std::vector<PropColumn>& props, bool has_nodes) {
  const auto start = std::chrono::steady_clock::now();
  const GraphBackend& backend = graph.graph;
  if (backend.base_form() == GraphBackend::Form::Mapped || backend.is_disk()) return std::nullopt;
  const IdIndex* index = graph.id_indices.get(type);
  if (has_nodes && !index) return std::nullopt;
  const auto* ids = frame.column(id_col).data.unique_ids();
  auto layout = graph.type_schemas.find(type);
  if (!ids || ids->size() != frame.row_count() || layout == graph.type_schemas.end()) return std::nullopt;
  // Any id the type's index holds sends the load down the row path (the
  // row path's lookup of a UniqueId id). The look-ups only read the index,
  // and each misses the cache on a large one, so they run on several threads.
  if (index) {
    std::atomic<bool> known{false};
    for_row_chunks(ids->size(), 16384, [&](size_t lo, size_t hi) {
      for (size_t r = lo; r < hi && !known.load(std::memory_order_relaxed); ++r)
        if ((*ids)[r] && index->find_coerced(Value::unique_id(*(*ids)[r]))) known.store(true, std::memory_order_relaxed);
    });
    if (known.load()) return std::nullopt;
  }
  std::vector<uint32_t> rows;  // the rows with an id
  rows.reserve(ids->size());
  {
    absl::flat_hash_set<uint32_t> seen;
    seen.reserve(ids->size());
    for (size_t r = 0; r < ids->size(); ++r) {
      if (!(*ids)[r]) continue;
      const uint32_t id = *(*ids)[r];
      if (!seen.insert(id).second) return std::nullopt;
      rows.push_back(static_cast<uint32_t>(r));
    }
  }
  const SharedSlots& slots = layout->second;
  const InternedKey key = graph.interner.get_or_intern(type);
  const size_t n = rows.size();
  auto made = add_rows_as_columns(graph, frame, type, key, *ids, rows, title_col, title_named, props, has_nodes);
  // The records are made on several threads; each takes a reference to the
  // type's shared layout, a contended count, but far cheaper than making the
  // records one by one on this thread.
  if (!made) made = graph.graph.append_nodes(n, [&](size_t i) {
    const size_t r = rows[i];
    PropertyPairs pairs;
    pairs.reserve(props.size());
    for (const PropColumn& p : props)
      if (auto v = frame.get(p.index, r)) pairs.emplace_back(p.key, std::move(*v));
    Value id = Value::unique_id(*(*ids)[r]);
    Value title = title_named ? frame.get(title_col, r).value_or(Value::null()) : id;
    return NodeData(key, std::move(id), std::move(title), PropertyStorage::compact_from_pairs(std::move(pairs), slots));
  });
  if (!*made) return std::nullopt;
  std::vector<uint32_t> created = std::move(**made);
  auto& list = graph.type_indices.get_mut_or_insert(type);
  list.insert(list.end(), created.begin(), created.end());
  if (index) {
    std::optional<IdIndex> kept = graph.id_indices.remove(type);
    kept->reserve(created.size());
    for (uint32_t node : created) kept->insert(graph.graph.node_weight(node)->id_view().to_owned(), node);
    graph.id_indices.set_type(type, std::move(*kept));
  }
  graph.graph.clear_node_type_cache();
  graph.index_nodes_changed(created);
  DirectLoad out;
  out.created = created.size();
  out.skipped = ids->size() - n;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

Expected<NodeOperationReport, std::string> load_node_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view node_type,
    std::string_view unique_id_field, std::optional<std::string_view> node_title_field,
    std::optional<std::string_view> conflict_handling) {
  auto mode = parse_conflict_handling(conflict_handling);
  if (!mode) return fail(std::move(mode).error());

  const bool title_named = node_title_field.has_value();
  const std::string_view title_field = title_named ? *node_title_field : unique_id_field;
  const std::string type(node_type);

  auto id_col = frame.column_index(unique_id_field);
  if (!id_col)
    return fail("Column '" + std::string(unique_id_field) + "' not found in DataFrame. Available columns: [" +
                joined_column_names(frame) + "]");

  // Column kinds into the type metadata; a changed kind is reported, not refused.
  std::vector<std::string> errors;
  TypeNameMap kinds;
  for (const auto& col : frame.columns()) kinds.insert_or_assign(col.name, column_kind_name(col));
  if (const TypeNameMap* existing = graph.get_node_type_metadata(type)) {
    for (const auto& col : frame.columns()) {
      auto it = existing->find(col.name);
      const std::string& now = kinds.at(col.name);
      if (it != existing->end() && it->second != now)
        errors.push_back("Type mismatch for property '" + col.name + "': existing schema has '" + it->second +
                         "', but data has '" + now + "'");
    }
  }
  graph.update_node_type_metadata(type, std::move(kinds));

  if (unique_id_field != "id") graph.id_field_aliases.insert_or_assign(type, std::string(unique_id_field));
  if (title_named && *node_title_field != "title")
    graph.title_field_aliases.insert_or_assign(type, std::string(*node_title_field));

  if (type.empty()) return fail("Node type cannot be empty");

  // Nodes of the type that exist now are found through the type's id index.
  // It is built once, when the type has nodes, and kept: every batch keeps it
  // up to date, so a type loaded in many calls (a streamed file, chunk after
  // chunk) costs each call its own rows, not the nodes loaded before.
  const std::optional<IdList> type_nodes = graph.type_indices.get(type);
  const bool has_nodes = type_nodes && type_nodes->size() > 0;
  if (has_nodes) graph.build_id_index_for_type(type);

  auto title_col = frame.column_index(title_field);
  if (!title_col) return fail("Column '" + std::string(title_field) + "' not found");

  std::vector<PropColumn> props;
  std::vector<InternedKey> keys;
  for (size_t i = 0; i < frame.column_count(); ++i) {
    const std::string& name = frame.column(i).name;
    if (name == unique_id_field || name == title_field) continue;
    InternedKey k = graph.interner.get_or_intern(name);
    props.push_back({i, k});
    keys.push_back(k);
  }
  if (auto st = extend_type_layout(graph, type, keys); !st) {
    // The caller raises this text as an invalid argument, which adds that
    // prefix itself: the layout's own message goes on bare.
    const GraphError& e = st.error();
    if (const auto* m = e.get_if<graph_error::InvalidArgumentMsg>()) return fail(m->message);
    return fail(e.message());
  }

  const size_t rows = frame.row_count();
  if (auto direct = add_fresh_rows_at_once(graph, frame, type, *id_col, *title_col, title_named, props,
                                           has_nodes)) {
    if (direct->skipped)
      errors.push_back("Skipped " + std::to_string(direct->skipped) + " rows: could not parse ID field '" +
                       std::string(unique_id_field) + "'. If IDs are strings, pass column_types={'" +
                       std::string(unique_id_field) + "'\n: 'string'}");
    return NodeOperationReport::make("add_nodes", direct->created, 0, direct->skipped, direct->seconds * 1000.0)
        .with_errors(std::move(errors));
  }
  // The index is looked up again for every row: a batch that runs part of
  // the load takes it out of the graph and puts it back with its new nodes,
  // which a later row of one of their ids then finds as it would find them
  // among the load's own new nodes.
  auto find_existing = [&](const Value& id) -> std::optional<uint32_t> {
    const IdIndex* index = graph.id_indices.get(type);
    return index ? index->find_coerced(id) : std::nullopt;
  };
  NodeBatch batch(rows);
  // Ids first met in this load -> their position among the load's new nodes,
  // so that a later row with the same id reaches the same node.
  NodeIdMap born;
  // UniqueId and Int64 ids (what id columns hold) are tracked by their
  // integer alone: a fraction of the slot size of a Value key, and no Value
  // copy per row. Value equality never crosses tags, so the maps answer as
  // one.
  absl::flat_hash_map<uint32_t, uint32_t> born_u32;
  absl::flat_hash_map<int64_t, uint32_t> born_i64;
  switch (frame.column(*id_col).type) {
    case FrameColumnType::UniqueId: born_u32.reserve(rows); break;
    case FrameColumnType::Int64: born_i64.reserve(rows); break;
    default: born.reserve(rows); break;
  }
  uint64_t new_count = 0;
  uint64_t skipped_unparsable = 0, skipped_null = 0;

  for (size_t r = 0; r < rows; ++r) {
    std::optional<Value> id = frame.get(*id_col, r);
    if (!id) {
      ++skipped_unparsable;
      continue;
    }
    if (id->is_null()) {
      ++skipped_null;
      continue;
    }
    Value title = frame.get(*title_col, r).value_or(Value::null());
    PropertyPairs pairs;
    pairs.reserve(props.size());
    for (const PropColumn& p : props)
      if (auto v = frame.get(p.index, r); v && !v->is_null()) pairs.emplace_back(p.key, std::move(*v));
    std::optional<Value> item_title = title_named ? std::optional<Value>(std::move(title)) : std::nullopt;

    std::optional<uint32_t> node = find_existing(*id);
    bool fresh = false;
    if (!node) {
      // One column holds one kind of id, so an exact match is all it takes.
      // One probe both finds an earlier row of the id and claims the next
      // new-node position for a first one.
      const auto claim = static_cast<uint32_t>(new_count);
      std::optional<uint32_t> earlier;
      if (id->is(ValueTag::UniqueId)) {
        auto [hit, inserted] = born_u32.try_emplace(id->as_unique_id(), claim);
        if (!inserted) earlier = hit->second;
      } else if (id->is(ValueTag::Int64)) {
        auto [hit, inserted] = born_i64.try_emplace(id->as_int64(), claim);
        if (!inserted) earlier = hit->second;
      } else {
        auto [hit, inserted] = born.try_emplace(*id, claim);
        if (!inserted) earlier = hit->second;
      }
      fresh = !earlier;
      if (earlier) {
        const std::optional<uint32_t> pos = earlier;
        const uint64_t pending_from = new_count - batch.new_nodes().size();
        if (*pos >= pending_from) {
          batch.merge_into_pending(*pos - pending_from, std::move(item_title), std::move(pairs), *mode);
          continue;
        }
        if (*pos < batch.created_nodes().size()) node = batch.created_nodes()[*pos];
        else continue;  // that row's node could not be added
      }
    }
    if (node) {
      batch.add(ExistingNodeItem{*node, std::move(item_title), std::move(pairs), *mode}, graph);
    } else if (fresh) {
      ++new_count;
      Value new_title = title_named ? std::move(*item_title) : *id;
      batch.add(NewNodeItem{type, std::move(*id), std::move(new_title), std::move(pairs)}, graph);
    }
  }

  if (skipped_null)
    errors.push_back("Skipped " + std::to_string(skipped_null) + " rows: null values in ID field '" +
                     std::string(unique_id_field) + "'");
  if (skipped_unparsable)
    errors.push_back("Skipped " + std::to_string(skipped_unparsable) + " rows: could not parse ID field '" +
                     std::string(unique_id_field) + "'. If IDs are strings, pass column_types={'" +
                     std::string(unique_id_field) + "'\n: 'string'}");

  NodeBatch::Totals totals = batch.finish(graph);
  graph.index_nodes_changed(batch.touched_nodes());
  return NodeOperationReport::make("add_nodes", totals.created, totals.updated,
                                   skipped_unparsable + skipped_null, totals.exec_seconds * 1000.0)
      .with_errors(std::move(errors));
}

}  // namespace

Expected<NodeOperationReport, std::string> add_nodes_from_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view node_type,
    std::string_view unique_id_field, std::optional<std::string_view> node_title_field,
    std::optional<std::string_view> conflict_handling) {
  auto report = load_node_rows(graph, frame, node_type, unique_id_field, node_title_field, conflict_handling);
  // Updates of existing nodes are held as changed records until flushed;
  // reads of a disk graph see only what was flushed. A failed load flushes
  // too: what it changed before failing stays, and must read as it is.
  flush_disk_writes(graph);
  return report;
}

}  // namespace ombrix
