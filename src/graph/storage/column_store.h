// ColumnStore: the properties, ids and titles of all the nodes of one node
// type, kept in columns instead of per-node maps. A node's row is its position
// in the store, given when its row is appended.
//
// A property is read from, in this order: the store's own TypedColumn for the
// key (one per key of the type's PropertySlots layout, in slot order); then,
// when the cell is null or the key has no column, the read-only mapped base
// (a MappedColumnStore over a disk graph's column blob) or, without a base,
// the row's overflow record. Ids come from the mapped base when there is one,
// titles from the store's own title column when there is one. Ids of rows
// appended after the base was opened live in the store's own id column.
//
// Setting a property to Null over a value that the base or the overflow
// record still holds records a removal for that cell, so the old value does
// not reappear; cells never written keep falling through.
//
// Stores are shared through Cow handles; copying a store (the first write to
// a shared one) copies every column and the overflow area into heap form and
// shares the layout and the mapped base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "common/fs.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/property_slots.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/typed_column.h"

namespace ombrix {

class MappedColumnStore;  // graph/storage/mapped/column_store.h
class TypeWriter;         // graph/mutation/subgraph_streaming_writer.h

// Property name -> column type name of one node type ("int64", "string", ...).
using ColumnTypeMap = absl::flat_hash_map<std::string, std::string>;

class ColumnStore {
 public:
  // Everything a loader fills in directly (column packs, the streaming
  // writer). `columns` follow `layout`'s slots; a column may hold no row at
  // all (it then reads null everywhere and is padded before it is written).
  struct Parts {
    std::vector<TypedColumn> columns;
    std::vector<uint8_t> deleted;
    std::optional<MmapOrVec<uint64_t>> overflow_offsets;
    std::optional<MmapOrVec<uint8_t>> overflow_data;
    std::optional<TypedColumn> id_column;
    std::optional<TypedColumn> title_column;
    SharedSlots layout;
    std::shared_ptr<const MappedColumnStore> mapped;
    uint32_t row_count = 0;
  };

  ColumnStore() = default;
  // A heap copy: columns and overflow copied, layout and base shared.
  ColumnStore(const ColumnStore& o);
  ColumnStore& operator=(const ColumnStore& o);
  ColumnStore(ColumnStore&&) noexcept = default;
  ColumnStore& operator=(ColumnStore&&) noexcept = default;
  ~ColumnStore();

  // An empty store with one column per layout key, typed from `column_types`
  // by the key's name (no entry: Mixed). A key the interner does not know is
  // reported on standard error and named "<unknown>".
  static ColumnStore create(SharedSlots layout, const ColumnTypeMap& column_types,
                            const StringInterner& interner);
  // A store over a mapped base: empty layout of its own, the base's row count.
  static ColumnStore from_mapped(std::shared_ptr<const MappedColumnStore> base);
  // Assembles a store from loaded parts. Shorter-than-row_count columns are
  // kept (and padded with nulls before their next write); an overflow area is
  // kept only when both of its parts are given.
  static ColumnStore from_parts(Parts parts);

  // ---- reads (never fail) ----
  std::optional<Value> get(uint32_t row, InternedKey key) const;
  std::optional<Value> get_overflow(uint32_t row, InternedKey key) const;
  std::optional<Value> get_id(uint32_t row) const;
  std::optional<Value> get_title(uint32_t row) const;
  // The row's properties: its own non-null cells in slot order, then what the
  // base (or, without a base, the overflow record) adds for other keys, less
  // the cells whose removal was recorded.
  std::vector<std::pair<InternedKey, Value>> row_properties(uint32_t row) const;
  bool is_deleted(uint32_t row) const { return row < deleted_.size() && (deleted_[row] & 1) != 0; }
  // Compares the property with `text` in place, without building a Value:
  // 1 it is a String equal to `text`; 0 it is present but not a String or a
  // different one; 2 it is absent (null cell, unknown key, row out of range or
  // deleted).
  uint8_t str_prop_eq(uint32_t row, InternedKey key, std::string_view text) const;

  // Passes every property of a row to the streaming column writer
  // (TypeWriter::push_row_borrowed), stopping at and returning its first error.
  Status row_values(uint32_t row, TypeWriter& writer) const;

  // ---- writes (through a unique handle) ----
  // Sets one cell; a row at or beyond row_count is ignored. A key without a
  // column gets a new Mixed column. Fails only when the layout is full.
  Status set(uint32_t row, InternedKey key, const Value& value);
  void push_id(const Value& value);
  void push_title(const Value& value);
  // Appends a row from (key, value) pairs (a later pair for the same key wins)
  // and returns its number. A key without a slot gets one with a new column;
  // only when the layout is full is it left out (no slot then tells the
  // caller so).
  uint32_t push_row(const std::vector<std::pair<InternedKey, Value>>& pairs);
  void set_title(uint32_t row, const Value& value);
  // Appends `count` rows at once, a column at a time (a bulk load's frame),
  // with what push_id, push_title and push_row would give row by row:
  // value(i, r) is keys[i]'s value in new row r (Null: none), id(r) and
  // title(r) the row's id and title. A key without a slot gets one; a key a
  // full layout cannot take is left out. An id or title column made here
  // takes the kind of its first value, so that integer ids cost their
  // integer. Returns the first new row; none, changing nothing, over a
  // mapped base (whose rows keep their ids in the base).
  std::optional<uint32_t> append_rows(uint32_t count, std::span<const InternedKey> keys,
                                      absl::FunctionRef<Value(size_t, uint32_t)> value,
                                      absl::FunctionRef<Value(uint32_t)> id,
                                      absl::FunctionRef<Value(uint32_t)> title);
  // Rows are never removed; this only sets or clears the row's deleted flag.
  void set_deleted(uint32_t row, bool deleted);

  // Column i becomes Mixed, keeping every row's value.
  static void promote_to_mixed(std::vector<TypedColumn>& columns, size_t i);
  static void promote_to_mixed(TypedColumn& column);

  // ---- memory and files ----
  uint64_t heap_bytes() const;
  // Moves the heap parts of one column into new files "<name>.<ext>" in `dir`
  // (the name is encoded into a safe path component first), each written
  // under a temporary name, renamed into place and mapped. Parts already in
  // files stay. Mixed columns stay in memory. The first failure is returned;
  // parts moved before it stay in their files and the column stays usable.
  static Status spill_to_disk(TypedColumn& column, const std::filesystem::path& dir,
                              std::string_view name);
  // Spills every column in slot order (named by the interner), then the id
  // column as "__id__" and the title column as "__title__", into `dir`.
  Status spill_all(const std::filesystem::path& dir, const StringInterner& interner);
  // Makes this type's spill directory inside `spill_root` (exclusively, mode
  // 0700, named after the encoded type name plus a random suffix) and spills
  // every column into it. The caller keeps the returned handle in the graph's
  // list of scratch directories: the last holder removes the type directory,
  // never `spill_root` itself (which may be a directory the user chose).
  Result<std::shared_ptr<fs::ScratchDir>> spill_type(const std::filesystem::path& spill_root,
                                                     std::string_view type_name,
                                                     const StringInterner& interner);

  ColumnStore clone() const { return ColumnStore(*this); }
  ColumnStore clone_into_heap() const { return clone(); }  // second name of clone

  // ---- accessors ----
  uint32_t row_count() const { return row_count_; }
  const std::vector<TypedColumn>& columns() const { return columns_; }
  const std::vector<uint8_t>& deleted() const { return deleted_; }
  const SharedSlots& layout() const { return layout_; }
  const std::shared_ptr<const MappedColumnStore>& mapped() const { return mapped_; }
  const std::optional<TypedColumn>& id_column() const { return id_column_; }
  const std::optional<TypedColumn>& title_column() const { return title_column_; }
  const std::optional<MmapOrVec<uint64_t>>& overflow_offsets() const { return overflow_offsets_; }
  const std::optional<MmapOrVec<uint8_t>>& overflow_data() const { return overflow_data_; }
  bool has_overflow() const { return overflow_offsets_.has_value() && overflow_data_.has_value(); }
  // The row's overflow record bytes, or none (as get_overflow finds it).
  std::optional<std::span<const uint8_t>> overflow_record(uint32_t row) const;
  // True when some cell set to Null hides a value of the base or overflow:
  // a writer of this store must then write the merged view, not raw parts.
  bool has_removals() const { return !removed_.empty(); }
  bool is_removed(uint32_t row, uint16_t slot) const {
    return removed_.contains(removal_key(row, slot));
  }

 private:
  static uint64_t removal_key(uint32_t row, uint16_t slot) { return (uint64_t(slot) << 32) | row; }
  // What a read of (row, key) finds below the store's own columns.
  std::optional<Value> below_columns(uint32_t row, InternedKey key) const;
  // Pads column i (or the id/title column) with nulls up to `rows`.
  static void pad_to(TypedColumn& column, uint64_t rows);
  static void push_or_promote(TypedColumn& column, const Value& v);

  std::vector<TypedColumn> columns_;
  std::vector<uint8_t> deleted_;
  std::optional<MmapOrVec<uint64_t>> overflow_offsets_;
  std::optional<MmapOrVec<uint8_t>> overflow_data_;
  std::optional<TypedColumn> id_column_;
  std::optional<TypedColumn> title_column_;
  SharedSlots layout_;
  std::shared_ptr<const MappedColumnStore> mapped_;
  uint32_t row_count_ = 0;
  // Cells (slot << 32 | row) set to Null over a value of the base or the
  // overflow record: they read as no value.
  absl::flat_hash_set<uint64_t> removed_;
};

}  // namespace ombrix
