// The properties of a memory graph's connections, one column per property
// key over the connection slots, instead of a list of pairs per connection.
//
// A column starts sparse (a hash map from slot to value). Once its values
// cover enough of the slot range they span, it turns dense: from a base slot
// on, a bit per slot says whether the slot holds a value, and the values of
// the column's kind (the kind most of them had when it turned dense: an
// integer, a float or a boolean in eight bytes, any other kind as a whole
// value) sit in an array by slot. A value of another kind stays in the map
// beside the array. Integers are held in the fewest bytes (1, 2, 4 or 8)
// that every integer of the array fits, the array widened when one does not;
// booleans in one byte. An integer property of small numbers over ten
// million connections so costs two bytes and a bit each, against a heap
// block of the key and a whole value.
//
// A connection's properties are listed in the order their keys first got a
// column. Reads may run on many threads at once; writes need exclusive
// access. A slot's values stay until the slot is cleared (the graph clears
// a connection's slot when it removes the connection and again when it
// reuses the slot).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"
#include "graph/property_pairs.h"
#include "graph/value_view.h"

namespace ombrix {

// What a dense column's array holds: an integer, a float or a boolean, or
// whole values.
enum class EdgeColumnKind : uint8_t { Int, Float, Bool, Whole };

class EdgePropertyColumns {
 public:
  // The slot's value of the key: a reference to a value held whole, or an
  // owned value read out of an eight-byte column.
  std::optional<ValueView> get(uint32_t slot, InternedKey key) const;
  // Every value of the slot, in column order.
  void for_each(uint32_t slot, absl::FunctionRef<void(InternedKey, const Value&)> f) const;
  PropertyPairs pairs(uint32_t slot) const;
  bool has_any(uint32_t slot) const;

  // Sets, replacing the slot's earlier value of the key.
  void set(uint32_t slot, InternedKey key, Value value);
  // Takes the slot's value of the key out; none when it held none.
  std::optional<Value> take(uint32_t slot, InternedKey key);
  // The slot's pairs, then the slot without values.
  PropertyPairs take_all(uint32_t slot);
  void clear(uint32_t slot);
  // Gives a slot without values the pairs of a record: the first pair of
  // a key is the one kept, as a read of the pair list finds it.
  void fill(uint32_t slot, std::span<std::pair<InternedKey, Value>> pairs);
  // Replaces the slot's values by `pairs` (the first pair of a key wins).
  void assign(uint32_t slot, PropertyPairs pairs);

  // A column as it stands, for a file that keeps the columns as they are:
  // dense, slot base + i holds entry i when bit i of `present` is set
  // (`width` bytes at `bytes` + i * width for Int/Float/Bool, little-endian,
  // an integer sign-extended from them; `wholes` for Whole); `other` holds
  // the values outside the array (every value of a sparse column).
  struct ColumnView {
    InternedKey key;
    bool dense;
    EdgeColumnKind kind;
    uint8_t width;
    uint32_t base;
    std::span<const uint64_t> present;
    std::span<const uint8_t> bytes;
    std::span<const Value> wholes;
    const absl::flat_hash_map<uint32_t, Value>* other;
  };
  std::vector<ColumnView> column_views() const;
  // The same state owned, to build columns from (from_images).
  struct ColumnImage {
    InternedKey key = 0;
    bool dense = false;
    EdgeColumnKind kind = EdgeColumnKind::Whole;
    uint8_t width = 8;
    uint32_t base = 0;
    std::vector<uint64_t> present;
    std::vector<uint8_t> bytes;
    std::vector<Value> wholes;
    std::vector<std::pair<uint32_t, Value>> other;
  };
  // Columns in the order given. The caller vouches for the images: keys
  // distinct, a dense base a multiple of 64, a width of 1, 2, 4 or 8 (8 for
  // floats), `bytes` a whole number of entries, `present` one bit per entry
  // of `bytes` (or `wholes`, the other one empty) rounded up to whole words,
  // no bit past the entries, and no slot of `other` in the array.
  static bool valid_width(EdgeColumnKind kind, uint8_t width) {
    return (width == 1 || width == 2 || width == 4 || width == 8) && (kind != EdgeColumnKind::Float || width == 8);
  }
  static EdgePropertyColumns from_images(std::vector<ColumnImage> images);

 private:
  struct Column {
    InternedKey key = 0;
    bool dense = false;
    EdgeColumnKind kind = EdgeColumnKind::Whole;
    uint8_t width = 8;  // dense Int/Float/Bool: bytes per entry of `bytes`
    uint32_t base = 0;  // dense: slot of bit 0 (a multiple of 64)
    // Sparse: the span of the slots in `other`, for the turn to dense.
    uint32_t lo = UINT32_MAX, hi = 0;
    std::vector<uint64_t> present;  // dense: a bit per slot from `base`
    // Dense Int/Float/Bool: the values by slot from `base`, `width` bytes
    // each (integers sign-extended on reading).
    std::vector<uint8_t> bytes;
    std::vector<Value> wholes;      // dense Whole: the value
    // Sparse: every value. Dense: the values not of `kind` and those of
    // slots below `base`.
    absl::flat_hash_map<uint32_t, Value> other;

    bool in_array(uint32_t slot) const;
    std::optional<ValueView> get(uint32_t slot) const;
    void set(uint32_t slot, Value value);
    std::optional<Value> take(uint32_t slot);
    void maybe_turn_dense();
    uint64_t word(size_t i) const;
    void put_word(size_t i, uint64_t w);
    void widen(uint8_t to);
  };

  const Column* find(InternedKey key) const;
  Column& column(InternedKey key);

  std::vector<Column> columns_;
};

}  // namespace ombrix
