// EdgePropertyStore: the properties of a disk graph's edges by edge index.
//
// A read-only base (edge_prop_offsets.bin: n+1 u64 heap positions;
// edge_prop_heap.bin: per edge a u64 pair count, then per pair the u64 key
// and the value in the binary record encoding) with an in-memory overlay of
// replaced (a list) and deleted (none) entries on top. Readers see the
// merge. The base is shared between graph copies and never written in place.
// A bulk append of connections adds its records as a further base part
// (the same two arrays for the edges from the previous part's end on), so a
// load keeps its properties in files, not in the overlay; a save writes the
// parts as one base again.
//
// Threads: get() from many readers at once; set/remove/save need the owning
// graph's exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "graph/error.h"
#include "graph/schema.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

struct EdgePropertyStoreMeta {
  uint64_t offsets_len = 0;
  uint64_t heap_len = 0;
  // Sizes of the two files in `dir`; a file that cannot be examined counts 0.
  static EdgePropertyStoreMeta from_files(const fs::Path& dir);
};

class EdgePropertyStore {
 public:
  // A lookup: none, a list borrowed from the overlay, or one decoded from
  // the heap.
  using Found = std::variant<std::monostate, const PropertyPairs*, PropertyPairs>;

  EdgePropertyStore() = default;
  static EdgePropertyStore from_map(absl::flat_hash_map<uint32_t, PropertyPairs> map);
  // A store over base arrays (offsets: n+1 entries, heap: bytes).
  static EdgePropertyStore over_base(MmapOrVec<uint64_t> offsets, MmapOrVec<uint8_t> heap);

  // A corrupt base record reads as none.
  Found get(uint32_t edge) const;
  // The strict form of get: a base record that cannot be decoded is an
  // error naming the edge (compaction must not rewrite it as empty).
  Result<std::optional<PropertyPairs>> get_checked(uint32_t edge) const;
  // An empty list removes.
  void set(uint32_t edge, PropertyPairs list);
  void remove(uint32_t edge);

  // True when some edge may have properties: the base covers an edge or the
  // overlay holds a present list.
  bool has_any() const { return base_edges() > 0 || present_ > 0; }
  // Gives the resident pages of a mapped base back (reads map them in again).
  void release_pages() const;
  // Edges the base covers (the end of its last part, or 0).
  uint64_t base_edges() const;
  // Adds the base of `tail` (one part, over edges [0, n) of its own) as the
  // part for edges base_edges() .. base_edges() + n; the overlay of `tail`
  // is ignored. Overlay entries of this store in that range must not exist.
  void append_base(const EdgePropertyStore& tail);
  // One past the largest edge index in the overlay (0 when empty).
  uint64_t overlay_bound() const;

  // Writes the merged contents of edges [0, n) to edge_prop_offsets.bin and
  // edge_prop_heap.bin in `dir` and makes them the base.
  Status save(const fs::Path& dir, uint64_t n);

  // Encodes one record (u64 count, then key and value per pair).
  static void encode_record(std::vector<uint8_t>& out, std::span<const std::pair<InternedKey, Value>> list);
  static Result<PropertyPairs> decode_record(std::span<const uint8_t> bytes);

 private:
  struct Base {
    MmapOrVec<uint64_t> offsets;
    MmapOrVec<uint8_t> heap;
    uint64_t first = 0;  // the edge of offsets[0]
    uint64_t edges() const { return offsets.len() < 2 ? 0 : offsets.len() - 1; }
  };
  std::optional<std::span<const uint8_t>> base_bytes(uint32_t edge) const;

  // Ascending and contiguous: each part starts where the one before ends.
  std::vector<std::shared_ptr<const Base>> parts_;
  absl::flat_hash_map<uint32_t, std::optional<PropertyPairs>> overlay_;
  uint64_t present_ = 0;  // overlay entries holding a list
};

}  // namespace ombrix
