// Id indexes: per node type, a map from node id to node index.
//
// IdIndex has a UniqueId form (32-bit keys, used while every id of the type
// is a UniqueId) and a General form (Value keys); the first non-UniqueId id
// converts the whole index to General for good. IdIndices holds the built
// indexes of a graph by type name. The one-off TypeIdMap / ConnectionIdMaps
// are built by a scan for the duration of one call.
//
// Id conversions: a Float64 id converts to an integer only when it is
// integral and lies inside the signed 64-bit range (1e30 converts to
// nothing, never to the largest integer); an Int64 converts to a UniqueId
// only inside 0..4294967295.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

class GraphBackend;
class TypeIndices;

using NodeIdMap = absl::flat_hash_map<Value, uint32_t>;

// The integer of an integral Float64 inside the int64 range, else none.
std::optional<int64_t> exact_i64_of_float(double x);
// "Q42" -> 42, "ab007" -> 7; none unless the text is ASCII letters followed
// by decimal digits whose value fits 32 bits.
std::optional<uint32_t> parse_prefixed_id(std::string_view text);

// The nodes of 32-bit ids. While the ids lie within a span of at most about
// twice their number (or twice the number prepare announced), an array by
// id - base holds them (four bytes a slot); the first id beyond that turns
// it into a hash map for good. A load that
// numbers its nodes 0 .. n-1 so costs four bytes an id, where the map costs
// nine bytes a slot with between 7/16 and 7/8 of its slots filled (nineteen
// bytes an id for a million ids).
class UniqueIdNodes {
 public:
  std::optional<uint32_t> find(uint32_t id) const;
  void insert_or_assign(uint32_t id, uint32_t node);
  size_t size() const { return dense_ ? count_ : map_.size(); }
  // Room for `additional` more ids (see IdIndex::reserve): a map's.
  void reserve(size_t additional);
  // For an empty one about to take `count` ids from lo to hi, in any order:
  // the array of that span when they fill enough of it, else a map of that
  // many.
  void prepare(uint32_t lo, uint32_t hi, size_t count);
  // Every (id, node): ascending ids in the array form, the map's order in
  // the other.
  template <class F>
  void for_each(F&& f) const {
    if (!dense_) {
      for (const auto& [k, n] : map_) f(k, n);
      return;
    }
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i] != kAbsent) f(static_cast<uint32_t>(base_ + i), nodes_[i]);
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;  // no node index is
  static constexpr uint64_t kSmall = 64;
  void to_map();

  bool dense_ = true;
  uint32_t base_ = 0;
  size_t count_ = 0;
  size_t expected_ = 0;  // ids announced by prepare: the array may span twice as many
  std::vector<uint32_t> nodes_;  // by id - base_, kAbsent where no id
  absl::flat_hash_map<uint32_t, uint32_t> map_;
};

class IdIndex {
 public:
  using UniqueMap = UniqueIdNodes;

  // The makers are out of line (id_index.cpp): assigning a form destroys
  // the other, a map of Values, which the files that only look ids up need
  // not compile.
  IdIndex();
  static IdIndex unique_form();

  bool is_unique_id_form() const { return v_.index() == 0; }
  // Stores the id's node, replacing an earlier node of the same id. A NaN id
  // equals nothing and is not stored.
  void insert(Value id, uint32_t node);
  // The node of exactly this id.
  std::optional<uint32_t> get(const Value& id) const;
  // A number looked up as UniqueId n, then as Int64 n.
  std::optional<uint32_t> get_u32(uint32_t n) const;
  size_t size() const;
  // Room for `additional` more ids, so that a batch of inserts does not
  // rehash the map as it fills. The map grows at least twofold when it
  // must grow, so one call per small batch stays amortised.
  void reserve(size_t additional);
  // All (id, node) pairs, in the map's order.
  std::vector<std::pair<Value, uint32_t>> pairs() const;
  // The lookup ladder of the id conversions (see DirGraph::lookup_by_id).
  std::optional<uint32_t> lookup(const Value& id) const;
  // What lookup_id_coerced answers over a map of this index's pairs: the id
  // as given, then its numeric conversions, never a text. The UniqueId form
  // answers with one probe of the id's 32-bit number.
  std::optional<uint32_t> find_coerced(const Value& id) const;
  // A General index over `map` (the decoded form of a file region).
  static IdIndex general(NodeIdMap map);
  // The index of these pairs: the UniqueId form when every id is a
  // UniqueId, sized for their span and number at once (the ids in any
  // order), else General.
  static IdIndex from_pairs(std::vector<std::pair<Value, uint32_t>> pairs);
  // prepare of a UniqueId-form index still empty (else nothing).
  void prepare_unique(uint32_t lo, uint32_t hi, size_t count) {
    if (auto* u = std::get_if<UniqueMap>(&v_)) u->prepare(lo, hi, count);
  }

 private:
  std::variant<UniqueMap, NodeIdMap> v_;
};

// The 32-bit number an id names in a UniqueId-form index (a UniqueId as it
// is, an Int64 or integral Float64 inside 0..4294967295, a prefixed text
// such as "Q42"); none for anything else.
std::optional<uint32_t> id_as_u32(const Value& id);
// The General-form lookup ladder over a bare map.
std::optional<uint32_t> lookup_general(const NodeIdMap& map, const Value& id);

// One type's region of an id_indices.bin file.
struct IdRegion {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t count = 0;
  uint8_t form = 0;  // 0: ascending u32 ids then their u32 nodes; 1: binary records
};

class MappedIdIndices;
using SharedMappedIdIndices = std::shared_ptr<const MappedIdIndices>;

// A whole id_indices.bin mapped read-only, its directory resolved to type
// names. Regions are decoded only when their type is first needed; decoded
// General regions are kept (the map is shared with the lookups that use
// it). The directory never changes; only the cache grows, under its lock.
class MappedIdIndices {
 public:
  using Directory = absl::flat_hash_map<std::string, IdRegion>;

  // Fewer than 32 bytes, another magic or version: none (the file does not
  // apply). A directory that does not fit: "id_indices.bin truncated at
  // directory". Entries whose key the interner lacks, or whose region does
  // not lie inside the file, are passed over: those types have no stored
  // index and are built from their nodes when needed. Node indices read
  // from a region are kept only below `node_bound`.
  static Result<std::optional<SharedMappedIdIndices>> from_bytes(ByteVec bytes, const StringInterner& interner,
                                                                 uint64_t node_bound);
  MappedIdIndices(const MappedIdIndices&) = delete;
  MappedIdIndices& operator=(const MappedIdIndices&) = delete;

  const Directory& directory() const { return directory_; }
  const IdRegion* region(std::string_view type) const;
  // The type's region decoded into an owned index; none when the type is
  // not listed or its region does not decode.
  std::optional<IdIndex> ensure_loaded(std::string_view type) const;
  // A General region decoded (once) into a shared map; none when it does
  // not decode.
  std::shared_ptr<const NodeIdMap> load_type(std::string_view type, const IdRegion& r) const;
  // The lookup of DirGraph::lookup_by_id against the type's region: an
  // ascending region is searched in place, a General one through its cached
  // map. `answered` is false when the region cannot answer (not listed, or a
  // General region that does not decode).
  std::optional<uint32_t> lookup(std::string_view type, const Value& id, bool& answered) const;

 private:
  MappedIdIndices(ByteVec bytes, Directory dir, uint64_t node_bound);

  ByteVec bytes_;
  Directory directory_;
  uint64_t node_bound_ = 0;
  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<std::string, std::shared_ptr<const NodeIdMap>> general_;
};

// Iterator over (id, node index) pairs with an exact remaining count.
class IdPairsIter {
 public:
  explicit IdPairsIter(std::vector<std::pair<Value, uint32_t>> pairs) : pairs_(std::move(pairs)) {}
  std::optional<std::pair<Value, uint32_t>> next() {
    if (pos_ >= pairs_.size()) return std::nullopt;
    return std::move(pairs_[pos_++]);
  }
  size_t remaining() const { return pairs_.size() - pos_; }
  // Skips up to n pairs; returns how many of the n were left over.
  size_t advance_by(size_t n) {
    size_t k = std::min(n, remaining());
    pos_ += k;
    return n - k;
  }

 private:
  std::vector<std::pair<Value, uint32_t>> pairs_;
  size_t pos_ = 0;
};

// The id indexes of a graph, by node type name: built (or decoded) indexes,
// and for a graph opened from a directory the mapped id_indices.bin with a
// set of names whose regions no longer apply. A built index shadows the
// region of the same name; a removed name has no index until one is built.
//
// Readers of a shared graph may add an index through get (which decodes a
// type's region on first use) or get_or_build (which builds it from the
// nodes); every member takes the lock, and an index, once stored, stays at
// its address until a writer (who has the graph to itself) replaces or
// removes it. Copies share the immutable indexes and the mapped part.
class IdIndices {
 public:
  IdIndices() = default;
  IdIndices(const IdIndices& o);
  IdIndices& operator=(const IdIndices& o);
  IdIndices(IdIndices&& o) noexcept;
  IdIndices& operator=(IdIndices&& o) noexcept;

  // Loaded → true; removed → false; else whether the mapped directory lists
  // the type.
  bool contains_type(std::string_view type) const;
  // The type's index; a region of the mapped part is decoded and stored
  // first. None when the type has no index or its region does not decode.
  const IdIndex* get(std::string_view type) const;
  // Only an index already built or decoded.
  const IdIndex* get_loaded(std::string_view type) const;
  // The mapped region's answer for a type that has no built index and is
  // not removed (see MappedIdIndices::lookup); `answered` false otherwise.
  std::optional<uint32_t> lookup_mapped(std::string_view type, const Value& id, bool& answered) const;
  // Opens over a mapped file: nothing built, nothing removed.
  static IdIndices over_mapped(SharedMappedIdIndices mapped);
  // The number of a prefixed text id ("Q42" -> 42), the key it has in an
  // integer region (parse_prefixed_id).
  static std::optional<uint32_t> slice_range(std::string_view text) { return parse_prefixed_id(text); }
  // Every index given, nothing removed, no mapped part.
  void from_parts(absl::flat_hash_map<std::string, IdIndex> parts);
  const SharedMappedIdIndices& mapped() const { return mapped_; }
  // The type's index, built by `build` and stored when missing.
  template <class Build>
  const IdIndex& get_or_build(std::string_view type, Build&& build) const {
    if (const IdIndex* idx = get(type)) return *idx;
    return store_built(type, std::make_shared<IdIndex>(build()));
  }
  // Stores a built index (second name: take_lazy).
  void set_type(std::string type, IdIndex index);
  void take_lazy(std::string type, IdIndex index) { set_type(std::move(type), std::move(index)); }
  // Takes the type's index out (a region is decoded first, so a caller that
  // adds ids and stores the index back keeps the stored ones); the type has
  // no index afterwards. None when it had none or its region does not
  // decode: the caller then leaves the type to be rebuilt from its nodes.
  std::optional<IdIndex> remove(std::string_view type);
  IdPairsIter iter_type(std::string_view type) const;
  // Forgets every index (reindex): built ones go, mapped names are removed.
  void clear();
  // Types that have an index.
  size_t size() const;

 private:
  const IdIndex& store_built(std::string_view type, std::shared_ptr<IdIndex> index) const;
  bool removed_has(std::string_view type) const;

  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<std::string, std::shared_ptr<IdIndex>> built_;
  absl::flat_hash_set<std::string> removed_;
  SharedMappedIdIndices mapped_;
};

struct TypeIdMap {
  std::string node_type;
  NodeIdMap by_id;
  NodeIdMap by_title;
  std::optional<uint32_t> get_by_title(const Value& title) const;
};

struct ConnectionIdMaps {
  std::string source_type;
  std::string target_type;
  NodeIdMap source_ids;
  std::optional<NodeIdMap> target_ids;
  bool same_type = false;
};

// Scans every live node of the type: "Node type cannot be empty" for "".
Expected<TypeIdMap, std::string> build_id_map_for_type(const GraphBackend& backend,
                                                       std::string node_type);
// From built indexes when both types have one, else by a scan.
Expected<ConnectionIdMaps, std::string> build_id_map_for_types(const IdIndices& ids,
                                                               const GraphBackend& backend,
                                                               std::string source_type,
                                                               std::string target_type);
// The ids lookup_id_coerced probes, in its order: the id as given, then its
// numeric conversions (never a String); none for a NaN.
inline constexpr size_t kMaxIdCandidates = 3;
using IdCandidates = absl::InlinedVector<Value, kMaxIdCandidates>;
IdCandidates coerced_id_candidates(const Value& id);
// The id as given, then its numeric conversions (never a String).
std::optional<uint32_t> lookup_id_coerced(const NodeIdMap& map, const Value& id);
// What lookup_id_coerced finds in build_id_map_for_type's table of the type,
// by one scan of the nodes that builds no table: for a caller that looks up
// one id, the same answer at a fraction of the cost. "Node type cannot be
// empty" for "".
Expected<std::optional<uint32_t>, std::string> find_id_coerced(const GraphBackend& backend,
                                                               std::string_view node_type, const Value& id);

// lookup_id_coerced over a map that does not change while it is used: the
// value tags among the map's keys are noted once, so a lookup skips the
// probes that cannot match (keys equal only keys of the same tag). Same
// answers as lookup_id_coerced, fewer hash probes for ids that are new.
class CoercedIdLookup {
 public:
  explicit CoercedIdLookup(const NodeIdMap& map);
  std::optional<uint32_t> operator()(const Value& id) const;

 private:
  bool has(ValueTag tag) const { return (tags_ >> static_cast<uint32_t>(tag)) & 1u; }
  std::optional<uint32_t> find(const Value& id) const;

  const NodeIdMap& map_;
  uint64_t tags_ = 0;  // bit t set: some key has tag t
};

}  // namespace ombrix
