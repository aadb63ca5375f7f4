// DirGraph: the graph container. One value holds a graph's storage with
// every index, metadata map, configuration, cache and setting of that graph.
//
// Copies (clone, the copy constructor) are independent except for the parts
// that are shared on purpose and copied on their first write: the mapped
// part of the type index, the column stores, the slot layouts, the parsed
// geometry cache and the list of scratch directories. The two cache cells
// are copied by content and belong to one copy each.
//
// Many threads may read a DirGraph at once; changes need exclusive access,
// which the owner gets by copy-on-write of its shared handle. The cache
// cells and the geometry cache take their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "graph/core/wkt_cache.h"
#include "graph/embedding_store.h"
#include "graph/id_index.h"
#include "graph/indexes.h"
#include "graph/interned_key.h"
#include "graph/property_slots.h"
#include "graph/schema.h"
#include "graph/schema_records.h"
#include "graph/storage/mod.h"
#include "graph/type_indices.h"

namespace ombrix {

// A value filled on demand through shared references, behind a read-write
// lock. Copying a cell copies its content into a new cell.
template <class T>
class CacheCell {
 public:
  CacheCell() = default;
  CacheCell(const CacheCell& o) : value_(o.get()) {}
  CacheCell& operator=(const CacheCell& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  std::optional<T> get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(std::optional<T> v) const {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }
  void clear() const { set(std::nullopt); }
  bool is_filled() const {
    std::shared_lock lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::shared_mutex mu_;
  mutable std::optional<T> value_;
};

// Scratch directories a graph created; removed with their contents when the
// last copy of the graph lets go of the list.
class TempDirs {
 public:
  void add(fs::ScratchDir dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(std::move(dir));
  }
  std::vector<fs::Path> paths() const;
  size_t size() const {
    std::lock_guard lock(mu_);
    return dirs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<fs::ScratchDir> dirs_;
};

// The timeseries of one node: dates and, per channel, one value per date.
struct NodeTimeseries {
  std::vector<Date> keys;
  absl::flat_hash_map<std::string, std::vector<double>> channels;
  friend bool operator==(const NodeTimeseries&, const NodeTimeseries&) = default;
};

using EdgeTypeCounts = absl::flat_hash_map<std::string, uint64_t>;
using StringMap = absl::flat_hash_map<std::string, std::string>;

inline constexpr double kDefaultAutoVacuumThreshold = 0.3;

class DirGraph {
 public:
  // An empty in-memory graph (format version 2, library version "0.10.0").
  DirGraph();
  // A graph around the given storage (format version 0, library version "").
  static DirGraph from_graph(GraphBackend backend);

  // All out of line, destruction and moves too: they touch every field
  // below, and a file that only passes a graph along or takes one back from
  // a loader should not compile all of that again.
  DirGraph(const DirGraph& o);
  DirGraph& operator=(const DirGraph& o);
  DirGraph(DirGraph&& o) noexcept;
  DirGraph& operator=(DirGraph&& o) noexcept;
  ~DirGraph();
  DirGraph clone() const { return DirGraph(*this); }

  // ---- node access and metadata ----
  const NodeData* node_weight(uint32_t node) const { return graph.node_weight(node); }
  bool has_node_type(std::string_view type) const;
  std::vector<std::string> node_type_names_set() const;
  const TypeNameMap* get_node_type_metadata(std::string_view type) const;
  void update_node_type_metadata(std::string_view type, TypeNameMap props);
  void update_connection_type_metadata(std::string_view conn, std::string_view source,
                                       std::string_view target, TypeNameMap props);
  void ensure_connection_types();
  bool has_connection_type(std::string_view conn) const;
  // "id", "title" or the column name itself.
  std::string resolve_field_alias(std::string_view type, std::string_view column) const;
  // A node's value of a type name ("type", "label", "node_type"): a stored
  // property of that name when the node has one (a CREATE or a loaded column
  // gave it), so that what was written reads back; else the type name.
  Value type_alias_value(uint32_t node, std::string_view alias, const std::string& type_name) const;
  const SpatialConfig* get_spatial_config(std::string_view type) const;

  // ---- id indexes ----
  void build_id_index_for_type(std::string_view type);
  std::optional<uint32_t> lookup_by_id(std::string_view type, const Value& id) const;
  // lookup_by_id through the type's id index, which is built and kept on
  // first use even through a shared graph (no copy, no version step). An
  // unknown type finds nothing.
  std::optional<uint32_t> lookup_by_id_indexed(std::string_view type, const Value& id) const;
  // The id index of a type, from its live nodes.
  IdIndex make_id_index(std::string_view type) const;
  // The answer of the type's region of a loaded id_indices.bin, searched in
  // place (`answered` false when the region cannot answer).
  std::optional<uint32_t> mapped_id_lookup(std::string_view type, const Value& id, bool& answered) const;

  // ---- property, range and composite indexes (indexes.cpp) ----
  // [indexes section: declarations of the index operations]
  // Builds (one pass over the type's node list, in its order) replace any
  // index of the same key and answer the number of distinct keys; an unknown
  // type or a property no node holds gives an empty index and 0. The value an
  // index sees is the node's own property (PropertyStorage::get): a node
  // without the property is left out (a composite tuple gets Null there), and
  // "id" / "title" are ordinary property names here.
  size_t create_index(std::string_view type, std::string_view property);
  size_t create_range_index(std::string_view type, std::string_view property);
  // An empty property list indexes no node.
  size_t create_composite_index(std::string_view type, std::span<const std::string> properties);

  // Copies of node lists. None when the index is missing or empty, and when
  // no node has the value (NaN never matches; Int64 5 is not Float64 5.0).
  std::optional<std::vector<uint32_t>> lookup_property_index(std::string_view type,
                                                             std::string_view property,
                                                             const Value& value) const;
  // Names in the index's own order, values in that order.
  std::optional<std::vector<uint32_t>> lookup_composite_index(std::string_view type,
                                                              std::span<const std::string> properties,
                                                              std::span<const Value> values) const;
  // The nodes of every key inside the bounds, ascending in the Value order,
  // each key's list in its stored order. None only when the range index is
  // missing; an empty range (lower after upper, or equal values with both
  // ends exclusive) gives an empty list.
  std::optional<std::vector<uint32_t>> range_index_query(std::string_view type,
                                                         std::string_view property,
                                                         const RangeBound& lower,
                                                         const RangeBound& upper) const;
  bool has_property_index(std::string_view type, std::string_view property) const;
  // Also true for a disk graph's persistent property index.
  bool has_any_property_index(std::string_view type, std::string_view property) const;
  // After a load: create every index named in the three saved key lists
  // (equality, then composite, then range, each in list order). The lists
  // are left as they are. Each loader times it within its own stages.
  void rebuild_indexes_from_keys();
  // Re-files node `node` in the composite indexes of `type` whose property
  // list contains `property`; nothing happens when the node has no record.
  void update_composite_indices_for_node(std::string_view type, uint32_t node,
                                         std::string_view property);

  // Index upkeep: the one hook of every write path. Call it after any change
  // to the given nodes, with exclusive access, once the change is done:
  // nodes added (one by one or in a batch), properties set or removed (any
  // layout), nodes removed (the slot may already be vacant or even reused).
  // Each node is re-read and re-filed in every equality, range and composite
  // index: a live node under its current values in the indexes of its own
  // type, a vacant slot in none. A node whose key did not change keeps its
  // place in its list; a moved or new node goes to the end of its new list.
  // Without any index this returns at once. Each call costs one pass over
  // the lists it takes nodes out of, so batch writers should pass the whole
  // batch in one call.
  void index_nodes_changed(std::span<const uint32_t> nodes);
  void index_node_changed(uint32_t node) { index_nodes_changed(std::span<const uint32_t>(&node, 1)); }

  // ---- type connectivity and edge-type counts (type_connectivity.cpp) ----
  // [connectivity section]
  // The statistics live in the cells `edge_type_counts` and
  // `type_connectivity` (fields below, whose names the getters cannot
  // reuse). Readers copy under the cell's read lock and compute without any
  // lock; two threads finding a cell empty both compute and the later store
  // wins. See graph/type_connectivity.h for the free functions.
  //
  // Connection type name -> number of live connections; counted (endpoints
  // not looked at) and cached when the cell is empty. Always a copy.
  EdgeTypeCounts get_edge_type_counts() const;
  bool has_edge_type_counts() const { return edge_type_counts.is_filled(); }
  // The cached type connectivity, none when not computed; a copy.
  std::optional<std::vector<ConnectivityTriple>> get_type_connectivity() const {
    return type_connectivity.get();
  }
  bool has_type_connectivity() const { return type_connectivity.is_filled(); }
  // Replaces the type-connectivity cache (none empties it).
  void set_type_connectivity(std::optional<std::vector<ConnectivityTriple>> rows) const {
    type_connectivity.set(std::move(rows));
  }
  // Empties both caches, the edge-type counts first. Every operation that
  // adds or removes connections calls this.
  void invalidate_edge_type_counts() const;
  // The cached type connectivity, or one sequential pass over the live
  // connections whose two endpoints have node records, stored in the cache.
  // Records in no defined order.
  std::vector<ConnectivityTriple> compute_type_connectivity() const;

  // ---- columnar mode (columnar.cpp) ----
  // [columnar section]
  // None of these reports an error or stops half-way; none drops a value.
  //
  // Gives every node type a slot layout (type_schemas: the declared
  // properties of node_type_metadata, or the keys in use when nothing is
  // declared), extended with every key that a map-stored node of the type
  // uses; turns map-stored nodes into compact form over it and rebuilds the
  // type index from the live nodes.
  void compact_properties();
  // Moves every node of a type with a layout into one new column store per
  // type (compacting first when there are no layouts yet). All nodes of a
  // type and column_stores[type] hold the same ColumnStoreCell. When
  // memory_limit is set and the stores' heap bytes exceed it, the largest
  // stores are spilled to files under a fresh scratch root (recorded in
  // temp_dirs). A graph whose nodes all sit in the current stores is left
  // as it is (one pass over the nodes).
  void enable_columnar();
  // Turns every columnar node back into compact form over its type's layout
  // (extended with keys that were added while columnar) or, without a
  // layout, into map form; empties column_stores. Ids and titles that only
  // the store held are written back into the records.
  void disable_columnar();
  // When columnar: disable_columnar then enable_columnar with memory_limit
  // off for the duration, bringing spilled columns back onto the heap.
  void unspill();
  bool is_columnar() const { return !column_stores.empty(); }

  // ---- disk mode (disk_mode.cpp) ----
  // Moves the graph into a disk graph under a new scratch directory (0700,
  // recorded in temp_dirs): node slots, CSR in both directions (runs in
  // edge id order), edge records and edge properties; node values stay in
  // the column stores, which every type with nodes gets first. The error
  // texts are the Python RuntimeError's; a failure leaves the storage as it
  // was and removes what it created.
  Expected<void, std::string> enable_disk_mode();
  // column_stores -> the disk graph's stores (keyed by the type's key), and
  // back; both do nothing outside disk mode.
  void sync_disk_column_stores();
  void sync_column_stores_from_disk();
  // Types whose nodes have no column store get an (empty) layout, and the
  // stores are rebuilt then.
  void give_every_type_a_store();
  // Sum of ColumnStore::heap_bytes over column_stores.
  uint64_t columnar_heap_bytes() const;

  // ---- vacuum, reindex and auto-vacuum (vacuum.cpp) ----
  // [vacuum section]
  // Rebuilds the storage with contiguous node and edge indices when there
  // are vacant node slots below the highest live node; the result maps every
  // old live index to its new one (empty when nothing was rebuilt). The new
  // storage is always the memory form. See graph/vacuum.h.
  absl::flat_hash_map<uint32_t, uint32_t> vacuum();
  // Rebuilds the type lists and the property, range and composite indexes
  // from the live nodes; forgets id indexes and the connection-type set.
  void reindex();
  // Runs vacuum() when the memory-form graph has more than 100 vacant node
  // slots and their share exceeds auto_vacuum_threshold; true when it ran.
  bool check_auto_vacuum();
  // Replaces the type index by lists of the live nodes, ascending.
  void rebuild_type_indices();
  // Sets auto_vacuum_threshold (none switches it off) and adds 1 to
  // `version`. A value outside [0.0, 1.0] (or NaN) changes nothing and fails
  // with the bare message the Python setter raises as its ValueError.
  Expected<void, std::string> set_auto_vacuum(std::optional<double> threshold);

  // ---- fields ----
  GraphBackend graph;
  TypeIndices type_indices;
  std::optional<SchemaDefinition> schema_definition;
  // [indexes section: index map fields go here, in this order: property_indices, composite_indices]
  PropertyIndexMap property_indices;
  CompositeIndexMap composite_indices;
  std::vector<std::pair<std::string, std::string>> property_index_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> composite_index_keys;
  // [indexes section: range_indices]
  RangeIndexMap range_indices;
  std::vector<std::pair<std::string, std::string>> range_index_keys;
  IdIndices id_indices;
  absl::flat_hash_set<InternedKey> connection_types;
  NodeTypeMetadata node_type_metadata;
  ConnectionTypeMetadata connection_type_metadata;
  uint32_t format_version = 2;
  std::string library_version;
  StringMap id_field_aliases;
  StringMap title_field_aliases;
  StringMap parent_types;
  std::optional<double> auto_vacuum_threshold = kDefaultAutoVacuumThreshold;
  SpatialConfigs spatial_configs;
  std::shared_ptr<WktCache> wkt_cache;
  CacheCell<EdgeTypeCounts> edge_type_counts;
  CacheCell<std::vector<ConnectivityTriple>> type_connectivity;
  EmbeddingStores embeddings;  // (node type, text column) -> vectors
  TimeseriesConfigs timeseries_configs;
  absl::flat_hash_map<uint64_t, NodeTimeseries> timeseries_store;
  TemporalNodeConfigs temporal_node_configs;
  TemporalEdgeConfigs temporal_edge_configs;
  // Per-type column stores, shared with the type's columnar nodes through one
  // cell each; non-empty exactly when the graph is columnar.
  absl::flat_hash_map<std::string, SharedStoreCell> column_stores;
  std::optional<uint64_t> memory_limit;
  std::optional<fs::Path> spill_dir;
  std::shared_ptr<TempDirs> temp_dirs;
  bool read_only = false;
  bool schema_locked = false;
  uint64_t version = 0;
  // The next id Cypher CREATE may hand out: it only grows, so an id stays
  // unique even after deletions vacate slots that new nodes then reuse.
  uint64_t next_created_id = 0;
  StringInterner interner;
  absl::flat_hash_map<std::string, SharedSlots> type_schemas;

 private:
  struct FromGraphTag {};
  DirGraph(FromGraphTag, GraphBackend backend);
  void copy_from(const DirGraph& o);
};

// The node indices of all groups, in group order (repeats kept).
template <class GroupMap>
std::vector<uint32_t> flatten_group_nodes(const GroupMap& groups) {
  std::vector<uint32_t> out;
  for (const auto& [parent, nodes] : groups) out.insert(out.end(), nodes.begin(), nodes.end());
  return out;
}

}  // namespace ombrix
