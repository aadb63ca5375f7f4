// The switch of an in-memory graph to disk mode, and the two syncs of the
// per-type column stores between the container and its disk graph.
#include <algorithm>
#include <cstdio>

#include "graph/disk_mode.h"
#include "graph/dir_graph.h"
#include "graph/storage/disk/edge_property_files.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

template <class T>
Result<MmapOrVec<T>> array_file(const fs::Path& path, uint64_t capacity) {
  OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::create(path, capacity));
  return MmapOrVec<T>(std::move(v));
}

}  // namespace

// Types whose nodes have no layout get an (empty) one, and every node not
// in its type's current store is brought into it.
void DirGraph::give_every_type_a_store() {
  for (uint32_t n : graph.node_indices()) {
    const NodeData* node = graph.node_weight(n);
    if (!node || node->properties.is_columnar()) continue;
    const std::string& name = interner.resolve(node->node_type);
    if (!type_schemas.contains(name)) type_schemas.emplace(name, SharedSlots());
  }
  // Every node must sit in its type's current store, not only the nodes of
  // types that had none: a node added after an earlier conversion (or a
  // placeholder made after a load) holds its id and title in its own
  // record, which the disk graph's slots cannot reach. The rebuild does
  // nothing when they all do.
  enable_columnar();
}

Expected<void, std::string> DirGraph::enable_disk_mode() {
  if (graph.is_disk()) return unexpected(std::string("Already in disk mode"));
  // The disk graph keys its stores by the type's key and its save writes
  // the names of the interner.
  intern_referenced_names(*this);
  if (column_stores.empty()) enable_columnar();
  if (graph.form() == GraphBackend::Form::Recording)
    return unexpected(std::string("enable_disk_mode not supported while wrapped in RecordingGraph"));
  // A node of a type without a store would have nowhere to keep its id,
  // title and properties.
  give_every_type_a_store();

  auto made = fs::ScratchDir::create_in_temp("disk");
  // The operating system's own words go after the colon, not the
  // "File I/O error: " wrapper of the engine's error.
  if (!made) return unexpected("Failed to create DiskGraph: " + fs::error_text(made.error()));
  fs::ScratchDir dir = std::move(*made);
  const fs::Path seg = dir.path() / "seg_000";
  std::error_code ec;
  std::filesystem::create_directory(seg, ec);
  if (ec) return unexpected("Failed to create DiskGraph: " + ec.message());
  auto fail = [&](const GraphError& e) {
    // `dir` removes what was made when it goes out of scope.
    return unexpected("Failed to create DiskGraph: " + fs::error_text(e));
  };

  uint64_t bound = 0;
  uint64_t live_nodes = 0;
  for (uint32_t n : graph.node_indices()) {
    bound = uint64_t{n} + 1;
    ++live_nodes;
  }
  std::vector<uint64_t> out_deg(bound, 0), in_deg(bound, 0);
  uint64_t edges = 0;
  bool any_properties = false;
  for (const EdgeRef& e : graph.edge_references()) {
    ++out_deg[e.source];
    ++in_deg[e.target];
    ++edges;
    if (!any_properties) graph.for_each_edge_property(e.index, [&](InternedKey, const Value&) { any_properties = true; });
  }

  auto slots = array_file<DiskNodeSlot>(dir.path() / "node_slots.bin", bound);
  if (!slots) return fail(slots.error());
  for (uint64_t n = 0; n < bound; ++n) {
    const NodeData* node = graph.node_weight(static_cast<uint32_t>(n));
    DiskNodeSlot s;
    if (node) {
      s.node_type = node->node_type;
      const auto* col = node->properties.as_columnar();
      s.row = col ? col->row : static_cast<uint32_t>(n);
      s.flags = 1;
    }
    slots->push(s);
  }
  auto out_off = array_file<uint64_t>(dir.path() / "out_offsets.bin", bound + 1);
  if (!out_off) return fail(out_off.error());
  auto in_off = array_file<uint64_t>(dir.path() / "in_offsets.bin", bound + 1);
  if (!in_off) return fail(in_off.error());
  uint64_t so = 0, si = 0;
  for (uint64_t n = 0; n < bound; ++n) {
    out_off->push(so);
    in_off->push(si);
    so += out_deg[n];
    si += in_deg[n];
  }
  out_off->push(so);
  in_off->push(si);

  auto make_entries = [&](const char* name) -> Result<MmapOrVec<CsrEdge>> {
    OB_ASSIGN_OR_RETURN(auto v, MmapVec<CsrEdge>::create_zeroed(dir.path() / name, edges));
    return MmapOrVec<CsrEdge>(std::move(v));
  };
  auto out_edges = make_entries("out_edges.bin");
  if (!out_edges) return fail(out_edges.error());
  auto in_edges = make_entries("in_edges.bin");
  if (!in_edges) return fail(in_edges.error());
  auto records = MmapVec<DiskEdgeRecord>::create_zeroed(dir.path() / "edge_endpoints.bin", edges);
  if (!records) return fail(records.error());

  std::vector<uint64_t> out_cur(bound, 0), in_cur(bound, 0);
  // The connections' properties are written in the store's file form beside
  // the other arrays and mapped back, not kept as a map of lists: the first
  // save then writes the files as they are instead of encoding every
  // connection's record, and they take no anonymous memory.
  std::optional<EdgePropertyBaseWriter> props;
  if (any_properties) {
    auto w = EdgePropertyBaseWriter::create(dir.path());
    if (!w) return fail(w.error());
    props.emplace(std::move(*w));
  }
  uint32_t e = 0;
  // Edge ids in slot order: edge_references walks the slots ascending.
  for (const EdgeRef& r : graph.edge_references()) {
    out_edges->data()[out_off->data()[r.source] + out_cur[r.source]++] = CsrEdge{r.target, e};
    in_edges->data()[in_off->data()[r.target] + in_cur[r.target]++] = CsrEdge{r.source, e};
    records->data()[e] = DiskEdgeRecord{r.source, r.target, r.weight->connection_type};
    if (props)
      if (auto added = props->add(graph.edge_properties(r.index)); !added) return fail(added.error());
    ++e;
  }
  EdgePropertyStore edge_properties;
  if (props) {
    auto store = props->finish(true, false);
    if (!store) return fail(store.error());
    edge_properties = std::move(*store);
  }

  auto g = std::make_unique<DiskGraph>();
  g->node_slots = SharedArray<DiskNodeSlot>(std::move(*slots));
  g->out_offsets = SharedArray<uint64_t>(std::move(*out_off));
  g->in_offsets = SharedArray<uint64_t>(std::move(*in_off));
  g->out_edges = SharedArray<CsrEdge>(std::move(*out_edges));
  g->in_edges = SharedArray<CsrEdge>(std::move(*in_edges));
  g->edge_endpoints = SharedArray<DiskEdgeRecord>(MmapOrVec<DiskEdgeRecord>(std::move(*records)));
  g->node_count = live_nodes;
  g->edge_count = edges;
  g->next_edge_idx = e;
  g->edge_properties = Cow<EdgePropertyStore>(std::move(edge_properties));
  g->csr_dir = dir.path();
  if (!temp_dirs) temp_dirs = std::make_shared<TempDirs>();
  temp_dirs->add(std::move(dir));
  graph = GraphBackend::disk(std::move(g));
  sync_disk_column_stores();
  return {};
}

void DirGraph::sync_disk_column_stores() {
  DiskGraph* d = graph.as_disk_mut();
  if (!d) return;
  DiskColumnStores stores;
  stores.reserve(column_stores.size());
  for (const auto& [name, cell] : column_stores) stores.insert_or_assign(intern_key(name), cell);
  d->column_stores = std::move(stores);
  d->title_aliases.clear();
  d->id_aliases.clear();
  for (const auto& [type, column] : title_field_aliases) d->title_aliases.insert_or_assign(intern_key(type), column);
  for (const auto& [type, column] : id_field_aliases) d->id_aliases.insert_or_assign(intern_key(type), column);
}

void intern_referenced_names(DirGraph& g) {
  for (const auto& [type, _] : g.column_stores) g.interner.get_or_intern(type);
  for (const auto& [type, _] : g.type_schemas) g.interner.get_or_intern(type);
  for (const auto& [type, props] : g.node_type_metadata) {
    g.interner.get_or_intern(type);
    for (const auto& [prop, _] : props) g.interner.get_or_intern(prop);
  }
  for (const auto& [conn, info] : g.connection_type_metadata) {
    g.interner.get_or_intern(conn);
    for (const auto& name : info.source_types) g.interner.get_or_intern(name);
    for (const auto& name : info.target_types) g.interner.get_or_intern(name);
    for (const auto& [prop, _] : info.property_types) g.interner.get_or_intern(prop);
  }
}

void flush_disk_writes(DirGraph& graph) {
  if (DiskGraph* d = graph.graph.as_disk_mut()) d->flush_dirty();
  graph.sync_column_stores_from_disk();
}

void DirGraph::sync_column_stores_from_disk() {
  const DiskGraph* d = graph.as_disk();
  if (!d) return;
  for (const auto& [key, cell] : d->column_stores) column_stores.insert_or_assign(interner.resolve(key), cell);
}

}  // namespace ombrix
