// Sorted text indexes of a disk graph: per (node type, property), and per
// property across every type (the global index). One index is four files
// beside the graph's arrays:
//   <prefix>_meta.bin     u64 N (entries), u64 K (key bytes), little-endian
//   <prefix>_keys.bin     the N keys concatenated (>= 4096 bytes, zero tail)
//   <prefix>_offsets.bin  N + 1 u64 offsets into the keys (>= 64 values)
//   <prefix>_ids.bin      N u32 node indices (>= 64 values)
// Entries are sorted by key bytes (a prefix before its extensions), then by
// node index. The meta file is written last: an index whose writing stopped
// early has no meta file and does not exist.
//
// Prefixes: "property_index_" + type + "_" + property and "global_index_" +
// property, each name spelled with fs::NameStyle::Joinable, so different
// names never share files and a file name splits back into its names.
//
// Keys: a property that names the title ("title", "name", the type's title
// alias) reads the title, one that names the id ("id", the type's id alias)
// reads the id, the way the pattern matcher reads them. Any other property
// reads its column when the type has one (non-empty strings only), else the
// title, else the id, when they are non-empty strings.
//
// Threads: an opened index is read-only; lookups may run from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "graph/error.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

class DiskGraph;

struct IndexPaths {
  fs::Path meta, keys, offsets, ids;
};

// The four paths of the index of `type` (none: the global index) and
// `property` in `dir`.
IndexPaths index_paths(const fs::Path& dir, const std::optional<std::string>& type, std::string_view property);

// What an index file name in a directory stands for: the type (none for a
// global index) and the property of a "..._meta.bin" name; none for every
// other name.
struct IndexName {
  std::optional<std::string> type;
  std::string property;
};
std::optional<IndexName> parse_index_meta_name(std::string_view file_name);

class PersistentIndex {
 public:
  using Entry = std::pair<std::string, uint32_t>;

  // Sorts the entries and writes the four files; a data file that cannot be
  // created is kept in memory instead (lookups still answer), an error of the
  // meta file is returned.
  static Result<PersistentIndex> write_files(const IndexPaths& paths, std::vector<Entry> entries);
  // The index over the entries, in memory only.
  static PersistentIndex in_memory(std::vector<Entry> entries);
  // None when one of the four files is missing.
  static Result<std::optional<PersistentIndex>> open_files(const IndexPaths& paths);

  uint64_t count() const { return count_; }
  // Key i; a damaged offset reads as a shorter key, never outside the keys.
  std::string_view key_at(uint64_t i) const;
  // Node indices of the entries whose key is `text`, ascending.
  std::vector<uint32_t> lookup_eq(std::string_view text) const;
  // Up to `limit` node indices of the entries whose key starts with
  // `prefix`, in entry order.
  std::vector<uint32_t> lookup_prefix(std::string_view prefix, uint64_t limit) const;

 private:
  uint64_t lower_bound(std::string_view text) const;

  MmapOrVec<uint8_t> keys_;
  MmapOrVec<uint64_t> offsets_;
  MmapOrVec<uint32_t> ids_;
  uint64_t count_ = 0;
};

// Which value of a node an index of (type, property) keys on.
enum class IndexKeySource : uint8_t { Title, Id, ColumnOrTitle };

// The entries of one type's nodes (`type` given) or of every type's nodes.
std::vector<PersistentIndex::Entry> collect_index_entries(const DiskGraph& g, const std::optional<std::string>& type,
                                                          std::string_view property);

// The hits of a lookup of `text` (exact, or as a prefix) that a live node
// of `type` (any type when none) confirms: its text for `property` under
// the key rule matches. Index files are trusted to be fast, not to be
// right: a damaged one may miss nodes but never names a wrong one (each
// node once, in the order given).
std::vector<uint32_t> confirmed_hits(const DiskGraph& g, const std::optional<std::string>& type,
                                     std::string_view property, std::vector<uint32_t> hits, std::string_view text,
                                     bool prefix);

// The opened and built indexes of one disk graph, and what they describe.
// A write bumps the generation of the node type it touched (and the global
// one); an index remembers the generations it was built at, and a lookup
// rebuilds one that is behind before it answers, so no lookup ever answers
// from an index older than the graph.
class PersistentIndexCache {
 public:
  PersistentIndexCache() = default;
  PersistentIndexCache(const PersistentIndexCache& o);
  PersistentIndexCache& operator=(const PersistentIndexCache&) = delete;
  // Becomes a copy of `o` (a graph copy starts with its original's indexes).
  void assign(const PersistentIndexCache& o);

  // The index of (type, property) (type none: global), current for `g`;
  // null when there is none. Files are looked for in `g`'s saved directory.
  std::shared_ptr<const PersistentIndex> get(const DiskGraph& g, const std::optional<std::string>& type,
                                             std::string_view property) const;
  // Installs a newly built index.
  void put(const DiskGraph& g, const std::optional<std::string>& type, std::string_view property,
           std::shared_ptr<const PersistentIndex> index);
  // Every (type, property) that has an index here.
  std::vector<IndexName> known() const;
  void nodes_changed(uint64_t type_key);

 private:
  struct Slot {
    std::shared_ptr<const PersistentIndex> index;  // null: none exists
    uint64_t generation = 0;
  };
  uint64_t generation_of(const DiskGraph& g, const std::optional<std::string>& type) const;

  mutable std::shared_mutex mu_;
  // Keyed by the index's file prefix, which names (type, property) uniquely.
  mutable absl::flat_hash_map<std::string, Slot> slots_;
  absl::flat_hash_map<uint64_t, uint64_t> type_generations_;
  uint64_t global_generation_ = 0;
};

}  // namespace ombrix
