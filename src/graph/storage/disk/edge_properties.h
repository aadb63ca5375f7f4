// EdgePropertyStore: the properties of a disk graph's edges by edge index.
//
// A read-only base (edge_prop_offsets.bin: n+1 u64 heap positions;
// edge_prop_heap.bin: per edge a u64 pair count, then per pair the u64 key
// and the value in the binary record encoding) with an in-memory overlay of
// replaced (a list) and deleted (none) entries on top. Readers see the
// merge. The base is shared between graph copies and never written in place.
// The column form (edge_prop_columns.bin), which a save writes when every
// value is an integer or a float, one kind per key, and every edge lists
// its keys in one common order: "OBEPCOL1", u64 edges n, u64 keys K, then K
// descriptors of 32 bytes (u64 key; u8 kind 1 integer, 2 float; u8 width
// 1, 2, 4 or 8; 6 zero bytes; i64 base; u64 position of the key's data),
// each key's data 8-aligned: ceil(n / 64) u64 presence words (bit e % 64 of
// word e / 64), then n values of `width` bytes (an integer as its unsigned
// distance above base, a float as its eight bytes). An edge's list is the
// present keys in descriptor order.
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
#include "graph/property_pairs.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

struct EdgePropertyStoreMeta {
  uint64_t offsets_len = 0;
  uint64_t heap_len = 0;
  uint64_t columns_len = 0;  // edge_prop_columns.bin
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
  // A store over the bytes of a column file of `edges` edges; a file that
  // does not hold that is an error saying why.
  static Result<EdgePropertyStore> over_columns(MmapOrVec<uint8_t> file, uint64_t edges);
  // Whether the base is one part in the column form.
  bool in_columns() const { return parts_.size() == 1 && parts_[0]->columns; }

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

  // Writes the merged contents of edges [0, n) into `dir` and makes them
  // the base: edge_prop_columns.bin when the column form holds them, else
  // edge_prop_offsets.bin and edge_prop_heap.bin.
  Status save(const fs::Path& dir, uint64_t n);

  // Encodes one record (u64 count, then key and value per pair).
  static void encode_record(std::vector<uint8_t>& out, std::span<const std::pair<InternedKey, Value>> list);
  static Result<PropertyPairs> decode_record(std::span<const uint8_t> bytes);

 private:
  struct Columns {
    struct Key {
      InternedKey key = 0;
      uint8_t kind = 0, width = 0;
      int64_t base = 0;
      uint64_t at = 0;  // the presence words; the values follow them
    };
    MmapOrVec<uint8_t> file;
    uint64_t edges = 0;
    std::vector<Key> keys;
    PropertyPairs pairs(uint64_t i) const;
  };
  struct Base {
    MmapOrVec<uint64_t> offsets;
    MmapOrVec<uint8_t> heap;
    uint64_t first = 0;  // the edge of offsets[0]
    std::shared_ptr<const Columns> columns;  // the column form instead of offsets and heap
    uint64_t edges() const {
      if (columns) return columns->edges;
      return offsets.len() < 2 ? 0 : offsets.len() - 1;
    }
  };
  const Base* part_of(uint32_t edge) const;
  // A record part's bytes of `edge` (empty: damaged); none for no record
  // or an edge of a column part.
  std::optional<std::span<const uint8_t>> base_bytes(uint32_t edge) const;
  // The list of an edge of a column part; none when its part has records.
  std::optional<PropertyPairs> column_pairs(uint32_t edge) const;
  // The column form of edges [0, n) into `dir`; false (nothing written)
  // when the lists do not fit it.
  Result<bool> save_columns(const fs::Path& dir, uint64_t n);
  // The pairs of an edge as the column form holds them, read in place (no
  // list is built): fn(key, kind, raw) per pair in list order, kind 1 an
  // integer (raw: its bits), 2 a float (raw: its eight bytes). False when
  // a value is of another kind, a record does not decode or fn says false.
  // `part` is the edge's base part (part_of), kept by a caller that walks
  // the edges in order.
  template <class F>
  bool numeric_pairs(uint32_t edge, const Base*& part, F&& fn) const;

  // Ascending and contiguous: each part starts where the one before ends.
  std::vector<std::shared_ptr<const Base>> parts_;
  absl::flat_hash_map<uint32_t, std::optional<PropertyPairs>> overlay_;
  uint64_t present_ = 0;  // overlay entries holding a list
};

}  // namespace ombrix
