/*
 * Creates and copies the graph container, keeps its type metadata up to date and finds nodes by
 * id. Questions about types go to the cheapest source that knows something: the in-memory sets and
 * metadata first, a walk over the stored edges last. Id lookups follow the same pattern, from a
 * loaded index to the mapped region of a file and then to the type's node list, which is either
 * scanned or turned into an index. The const methods here leave the metadata as it is; only the id
 * index cache may fill during a lookup.
 */
#include "graph/dir_graph.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>

#include "version.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix {

namespace {
// absl::string_view can be a type of its own, depending on how Abseil is built, so keys for the
// absl maps are converted explicitly.
absl::string_view sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }
}  // namespace

std::vector<fs::Path> TempDirs::paths() const {
  std::lock_guard lock(mu_);
  std::vector<fs::Path> out;
  for (const auto& d : dirs_) out.push_back(d.path());
  return out;
}

DirGraph::DirGraph()
    : library_version(kVersion),
      wkt_cache(std::make_shared<WktCache>()),
      temp_dirs(std::make_shared<TempDirs>()) {}

// The delegated default constructor supplies the geometry cache and the scratch list; only the
// storage and the two version marks are then replaced.
DirGraph::DirGraph(FromGraphTag, GraphBackend backend) : DirGraph() {
  graph = std::move(backend);
  format_version = 0;
  library_version.clear();
}

DirGraph DirGraph::from_graph(GraphBackend backend) {
  return DirGraph(FromGraphTag{}, std::move(backend));
}

DirGraph::DirGraph(const DirGraph& o) { copy_from(o); }

DirGraph& DirGraph::operator=(const DirGraph& o) {
  // Without this test a self-assignment would clear column_stores in copy_from before reading them
  // back from the same object.
  if (this != &o) copy_from(o);
  return *this;
}

DirGraph::DirGraph(DirGraph&& o) noexcept = default;
DirGraph& DirGraph::operator=(DirGraph&& o) noexcept = default;
DirGraph::~DirGraph() = default;

// Copies field by field, so a field added to the class must be added here too, or copies will
// silently keep its default or previous value.
void DirGraph::copy_from(const DirGraph& o) {
  // Columnar nodes and the column-store entries of the copy share new cells
  // (one per type) over the same stores.
  StoreCellRemap remap;
  // The same remap serves this clone and the column_stores loop below; with two, a type's nodes
  // and its map entry would end up on different cells.
  graph = o.graph.clone(remap);
  type_indices = o.type_indices;
  schema_definition = o.schema_definition;
  property_indices = o.property_indices;
  composite_indices = o.composite_indices;
  property_index_keys = o.property_index_keys;
  composite_index_keys = o.composite_index_keys;
  range_indices = o.range_indices;
  range_index_keys = o.range_index_keys;
  id_indices = o.id_indices;
  connection_types = o.connection_types;
  node_type_metadata = o.node_type_metadata;
  connection_type_metadata = o.connection_type_metadata;
  format_version = o.format_version;
  library_version = o.library_version;
  id_field_aliases = o.id_field_aliases;
  title_field_aliases = o.title_field_aliases;
  parent_types = o.parent_types;
  auto_vacuum_threshold = o.auto_vacuum_threshold;
  spatial_configs = o.spatial_configs;
  wkt_cache = o.wkt_cache;
  edge_type_counts = o.edge_type_counts;
  type_connectivity = o.type_connectivity;
  embeddings = o.embeddings;
  timeseries_configs = o.timeseries_configs;
  timeseries_store = o.timeseries_store;
  temporal_node_configs = o.temporal_node_configs;
  temporal_edge_configs = o.temporal_edge_configs;
  // The target of an assignment may already hold stores, and emplace would leave an existing entry
  // in place.
  column_stores.clear();
  for (const auto& [type, cell] : o.column_stores) column_stores.emplace(type, remap.remap(cell));
  memory_limit = o.memory_limit;
  spill_dir = o.spill_dir;
  temp_dirs = o.temp_dirs;
  read_only = o.read_only;
  schema_locked = o.schema_locked;
  version = o.version;
  next_created_id = o.next_created_id;
  interner = o.interner;
  type_schemas = o.type_schemas;
}

// Either source is enough: a type may have metadata but no nodes, or nodes but no metadata.
bool DirGraph::has_node_type(std::string_view type) const {
  return type_indices.contains(type) || node_type_metadata.contains(sv(type));
}

std::vector<std::string> DirGraph::node_type_names_set() const {
  absl::flat_hash_set<std::string> names;
  for (auto& n : type_indices.type_names()) names.insert(std::move(n));
  for (const auto& [n, _] : node_type_metadata) names.insert(n);
  return {names.begin(), names.end()};
}

const TypeNameMap* DirGraph::get_node_type_metadata(std::string_view type) const {
  auto it = node_type_metadata.find(sv(type));
  return it == node_type_metadata.end() ? nullptr : &it->second;
}

// Merges into what is recorded: a property named again takes the new type, the others stay.
void DirGraph::update_node_type_metadata(std::string_view type, TypeNameMap props) {
  auto& entry = node_type_metadata[sv(type)];
  for (auto& [p, t] : props) entry.insert_or_assign(p, std::move(t));
}

void DirGraph::update_connection_type_metadata(std::string_view conn, std::string_view source,
                                               std::string_view target, TypeNameMap props) {
  auto& info = connection_type_metadata[sv(conn)];
  info.source_types.insert(std::string(source));
  info.target_types.insert(std::string(target));
  for (auto& [p, t] : props) info.property_types.insert_or_assign(p, std::move(t));
}

// Fills the set only when it is empty, from the metadata if there is any, else from the edges. A
// set with even one entry is taken as complete.
void DirGraph::ensure_connection_types() {
  if (!connection_types.empty()) return;
  if (!connection_type_metadata.empty()) {
    for (const auto& [name, _] : connection_type_metadata)
      connection_types.insert(interner.get_or_intern(name));
    return;
  }
  for (const EdgeRecord* e : graph.edge_weights()) connection_types.insert(e->connection_type);
}

bool DirGraph::has_connection_type(std::string_view conn) const {
  InternedKey k = intern_key(conn);
  // The first non-empty source decides alone, so a type missing from a filled set is reported as
  // absent even if the metadata names it.
  if (!connection_types.empty()) return connection_types.contains(k);
  if (!connection_type_metadata.empty()) return connection_type_metadata.contains(sv(conn));
  // Neither the set nor the metadata knows anything: ask the storage. (The
  // interner also holds node-type and property names, so it cannot answer.)
  if (auto sources = graph.sources_for_conn_type_bounded(k, true, 1)) return !sources->empty();
  // Reached only when the storage gives no answer of its own; an empty source list above already
  // means no.
  for (const EdgeRecord* e : graph.edge_weights())
    if (e->connection_type == k) return true;
  return false;
}

// With "user_id" as the type's id alias, "user_id" gives "id" and other columns pass on to the
// title test. The id alias wins if both name the same column.
std::string DirGraph::resolve_field_alias(std::string_view type, std::string_view column) const {
  if (auto it = id_field_aliases.find(sv(type)); it != id_field_aliases.end() && it->second == column)
    return "id";
  if (auto it = title_field_aliases.find(sv(type));
      it != title_field_aliases.end() && it->second == column)
    return "title";
  return std::string(column);
}

const SpatialConfig* DirGraph::get_spatial_config(std::string_view type) const {
  auto it = spatial_configs.find(sv(type));
  return it == spatial_configs.end() ? nullptr : &it->second;
}

IdIndex DirGraph::make_id_index(std::string_view type) const {
  std::vector<std::pair<Value, uint32_t>> pairs;
  if (auto list = type_indices.get(type)) {
    // A large type of a memory or mapped graph (the first lookup after a
    // load) reads its ids on the worker pool; a disk graph reads in steps.
    constexpr size_t kParallelIds = size_t(1) << 16;
    if (!graph.is_disk() && !graph.as_recording() && list->size() >= kParallelIds) {
      // One slot per list position lets the workers write without a lock, and keeps the pairs in
      // list order as in the sequential branch. Nodes without a record leave their slot empty.
      std::vector<std::optional<std::pair<Value, uint32_t>>> read(list->size());
      tbb::parallel_for(tbb::blocked_range<size_t>(0, list->size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          const NodeData* node = graph.node_weight((*list)[i]);
          if (!node) continue;
          Value id = node->id_view().to_owned();
          read[i].emplace(std::move(id), (*list)[i]);
        }
      });
      pairs.reserve(read.size());
      for (auto& p : read)
        if (p) pairs.push_back(std::move(*p));
    } else {
      pairs.reserve(list->size());
      DiskReadStep step(graph);
      for (uint32_t n : *list) {
        step.next();
        const NodeData* node = graph.node_weight(n);
        if (!node) continue;
        Value id = node->id_view().to_owned();
        pairs.emplace_back(std::move(id), n);
      }
    }
  }
  return IdIndex::from_pairs(std::move(pairs));
}

// An index that is already there is kept, not refreshed.
void DirGraph::build_id_index_for_type(std::string_view type) {
  if (id_indices.contains_type(type)) return;
  id_indices.set_type(std::string(type), make_id_index(type));
}

std::optional<uint32_t> DirGraph::mapped_id_lookup(std::string_view type, const Value& id, bool& answered) const {
  // A node rejected below leaves `answered` as the lookup set it, so callers can take the empty
  // result as final.
  auto r = id_indices.lookup_mapped(type, id, answered);
  // A node named by the file must still be a node of the type.
  if (r && graph.node_type_of(*r) != std::optional<InternedKey>(intern_key(type))) return std::nullopt;
  return r;
}

std::optional<uint32_t> DirGraph::lookup_by_id_indexed(std::string_view type, const Value& id) const {
  // Tested first so that an unknown type does not get an index built and kept for it.
  if (!type_indices.contains(type)) return std::nullopt;
  bool answered = false;
  // The condition is `answered`, not `n`: an answered lookup without a node means the id does not
  // exist, and no index is built.
  if (auto n = mapped_id_lookup(type, id, answered); answered) return n;
  return id_indices.get_or_build(type, [&] { return make_id_index(type); }).lookup(id);
}

// Unlike lookup_by_id_indexed this leaves no index behind, so without a loaded index or a mapped
// answer each call costs a pass over the type's nodes.
std::optional<uint32_t> DirGraph::lookup_by_id(std::string_view type, const Value& id) const {
  if (const IdIndex* index = id_indices.get_loaded(type)) return index->lookup(id);
  bool answered = false;
  if (auto n = mapped_id_lookup(type, id, answered); answered) return n;
  // No index: a scan of the type's nodes that builds nothing.
  auto list = type_indices.get(type);
  if (!list) return std::nullopt;
  DiskReadStep step(graph);
  for (uint32_t n : *list) {
    step.next();
    const NodeData* node = graph.node_weight(n);
    if (!node) continue;
    ValueView v = node->id_view();
    const Value& a = v.get();
    if (a == id) return n;
    // Picks out the Int64 side and the UniqueId side, whichever way round they come. If both
    // values are of one kind, one pointer stays null and the plain equality above has decided.
    const Value* i = a.is(ValueTag::Int64) ? &a : id.is(ValueTag::Int64) ? &id : nullptr;
    const Value* u = a.is(ValueTag::UniqueId) ? &a : id.is(ValueTag::UniqueId) ? &id : nullptr;
    // The range test must come before the narrowing: 4294967301 cut to 32 bits is 5 and would
    // match UniqueId 5, and -1 would match 4294967295.
    if (i && u && i->as_int64() >= 0 && i->as_int64() <= int64_t(UINT32_MAX) &&
        uint32_t(i->as_int64()) == u->as_unique_id())
      return n;
  }
  return std::nullopt;
}

Value DirGraph::type_alias_value(uint32_t node, std::string_view alias, const std::string& type_name) const {
  // A stored Null counts as no property, so the type name is returned then too.
  if (auto stored = graph.get_node_property(node, intern_key(alias)); stored && !stored->is_null()) return *stored;
  return Value::string(type_name);
}

}  // namespace ombrix
