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
#include "graph/embedding_store.h"
#include "graph/id_index.h"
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

// Parsed geometries of spatial properties, filled by the spatial functions.
struct ParsedGeometry;
struct WktCache {
  std::shared_mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<const ParsedGeometry>> map;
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

  DirGraph(const DirGraph& o);
  DirGraph& operator=(const DirGraph& o);
  DirGraph(DirGraph&&) noexcept = default;
  DirGraph& operator=(DirGraph&&) noexcept = default;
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
  const SpatialConfig* get_spatial_config(std::string_view type) const;

  // ---- id indexes ----
  void build_id_index_for_type(std::string_view type);
  std::optional<uint32_t> lookup_by_id(std::string_view type, const Value& id) const;

  // ---- fields ----
  GraphBackend graph;
  TypeIndices type_indices;
  std::optional<SchemaDefinition> schema_definition;
  std::vector<std::pair<std::string, std::string>> property_index_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> composite_index_keys;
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
