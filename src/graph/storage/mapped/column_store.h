// The mapped column store: read-only access to the ids, titles, property
// columns and overflow records of one node type inside a column blob (the
// seg_000/columns.bin file of a disk graph), plus the column-layout records
// that say where each of those lies.
//
// The blob describes nothing itself. One ColumnTypeMeta per node type names
// its byte regions; the list of them is stored beside the blob as JSON
// (columns_meta.json) or in the binary record encoding (columns_meta.bin.zst).
//
// Unlike a plain reader of a trusted file, from_type_meta checks everything it
// is given before the store exists: every region lies inside the blob, every
// region is long enough for row_count rows, every col_map index names a
// column, and every stored end offset (text columns, titles, text ids, the
// overflow area) is monotone and stays inside its data region. A damaged or
// crafted file therefore fails the load with a message instead of leading a
// later read out of bounds. Reads also guard the few offsets they take from
// the blob, since a shared mapping can change under us after the check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/io/binrec.h"

namespace ombrix {

// ---- stored column types -----------------------------------------------------

// The numbering of stored column types.
enum class ColType : uint8_t {
  Int64 = 0,
  Float64 = 1,
  UniqueId = 2,
  Bool = 3,
  Date = 4,
  String = 5,
};

// "int64", "float64", "uniqueid", "bool" and "date" (exact, case-sensitive)
// give the fixed-width types; every other name is a text column.
ColType col_type_from_name(std::string_view name);
// "int64", "float64", "uniqueid", "bool", "date", "string".
std::string_view col_type_name(ColType t);
// Bytes per row of a fixed-width type (8, 8, 4, 1, 4); 0 for String.
size_t col_type_width(ColType t);

// ---- column-layout records -----------------------------------------------------

// A byte range of the column blob.
struct RegionMeta {
  uint64_t offset = 0;
  uint64_t len = 0;
  friend bool operator==(const RegionMeta&, const RegionMeta&) = default;
};

// Which column holds one property: `idx` indexes str_cols when col_type_str
// names a text column (any name but the five fixed ones), else fixed_cols.
struct ColMapEntry {
  uint64_t key_u64 = 0;
  std::string col_type_str;
  uint64_t idx = 0;
  friend bool operator==(const ColMapEntry&, const ColMapEntry&) = default;
};

// A fixed-width column: its values and its null flags.
struct FixedColMeta {
  std::string col_type_str;
  RegionMeta data;
  RegionMeta nulls;
  friend bool operator==(const FixedColMeta&, const FixedColMeta&) = default;
};

// A text column: its bytes, one u64 end offset per row, its null flags.
struct StrColMeta {
  RegionMeta data;
  RegionMeta offsets;
  RegionMeta nulls;
  friend bool operator==(const StrColMeta&, const StrColMeta&) = default;
};

// Errors of the JSON readers below: the metadata JSON reader's message
// (graph/io/json_reader.h) with its position, e.g.
// "missing field `len` at line 1 column 13", "duplicate field `offset` ...",
// "invalid length 1, expected struct RegionMeta with 2 elements ...".
using JsonReadError = std::string;
template <class T>
using JsonResult = Expected<T, JsonReadError>;

// The column layout of one node type. Fields in the order of both stored forms.
struct ColumnTypeMeta {
  std::string type_name;
  uint32_t row_count = 0;
  bool id_is_string = false;
  RegionMeta id_data;
  RegionMeta id_nulls;
  RegionMeta id_str_data;
  RegionMeta id_str_offsets;
  RegionMeta title_data;
  RegionMeta title_offsets;
  RegionMeta title_nulls;
  std::vector<ColMapEntry> col_map;
  std::vector<FixedColMeta> fixed_cols;
  std::vector<StrColMeta> str_cols;
  RegionMeta overflow_offsets;
  RegionMeta overflow_data;
  bool has_overflow = false;

  friend bool operator==(const ColumnTypeMeta&, const ColumnTypeMeta&) = default;

  // The text of columns_meta.json: one JSON array; each element an object
  // (keys in any order, unknown keys skipped with their values, a repeated
  // key refused, every field required) or an array of exactly the 16 values
  // in field order; nested records alike; only whitespace after the array;
  // nesting deeper than 128 levels is refused.
  static JsonResult<std::vector<ColumnTypeMeta>> read_json_list(std::string_view json);
  // The pretty form (two spaces per level, keys in field order).
  static std::string write_json_pretty(const std::vector<ColumnTypeMeta>& list);

  // The decompressed bytes of columns_meta.bin.zst: a u64 count, then the
  // records field by field. Bytes after the last record are ignored.
  static BinrecResult<std::vector<ColumnTypeMeta>> read_binrec_list(std::span<const uint8_t> bytes);
  // The binary form that read_binrec_list reads (before compression).
  static std::vector<uint8_t> write_binrec_list(const std::vector<ColumnTypeMeta>& list);
};

// JSON readers of the nested records on their own (the list readers take a
// JSON array of records). Same rules as read_json_list.
namespace column_meta_json {
JsonResult<RegionMeta> read_region_meta(std::string_view json);
JsonResult<std::vector<ColMapEntry>> read_col_map(std::string_view json);
JsonResult<std::vector<FixedColMeta>> read_fixed_cols(std::string_view json);
JsonResult<std::vector<StrColMeta>> read_str_cols(std::string_view json);

// Writers of one RegionMeta-valued member of an object being written.
// Pretty: `first` decides between "\n" and ",\n" before the member; `level` is
// the member's indentation level (two spaces each).
void write_region_field_pretty(std::string& out, std::string_view key, const RegionMeta& r,
                               int level, bool first);
// Compact: `"key":{"offset":N,"len":M}`, preceded by a comma unless `first`.
void write_region_field_compact(std::string& out, std::string_view key, const RegionMeta& r,
                                bool first);
}  // namespace column_meta_json

// ---- the blob ------------------------------------------------------------------

// The bytes all regions point into: a read-only mapping of the blob file, or
// bytes held in memory. Shared by the stores of all node types of one blob;
// the mapping lives as long as the last holder.
class ColumnBlob {
 public:
  // Maps the whole file read-only. An empty file gives an empty blob.
  static Result<std::shared_ptr<const ColumnBlob>> map_file(const std::string& path);
  static std::shared_ptr<const ColumnBlob> from_bytes(std::vector<uint8_t> bytes);

  ~ColumnBlob();
  ColumnBlob(const ColumnBlob&) = delete;
  ColumnBlob& operator=(const ColumnBlob&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // The bytes of a region; the caller has checked it lies inside the blob.
  std::span<const uint8_t> region(const RegionMeta& r) const {
    return {data_ + r.offset, size_t(r.len)};
  }
  // Whether [offset, offset + len) lies inside the blob (no overflow).
  bool contains(const RegionMeta& r) const { return r.offset <= size_ && r.len <= size_ - r.offset; }
  // The file a mapped blob was opened from (device and inode), so that a
  // writer can tell that a directory still holds exactly these bytes.
  bool same_file(uint64_t dev, uint64_t ino) const { return mapped_file_ && dev == dev_ && ino == ino_; }
  // Gives a mapped blob's resident pages back (a later read maps them in
  // again from the file); bytes held in memory stay.
  void release_pages() const;

 private:
  ColumnBlob() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;  // munmap target when mapped
  size_t map_len_ = 0;
  bool mapped_file_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  std::vector<uint8_t> owned_;
};

using SharedColumnBlob = std::shared_ptr<const ColumnBlob>;

struct ValueRef;  // graph/storage/typed_column.h

// ---- the store -------------------------------------------------------------------

// The col_map key of a title column whose values are not texts (a type
// whose titles default to its integer ids): the title regions hold only
// text, so such titles are kept as a fixed column under this key, which no
// property can have ("__title__" is the title's record name in column
// packs). The store reads it as the titles, never as a property.
inline constexpr InternedKey kTitleColumnKey = intern_key("__title__");

class MappedColumnStore {
 public:
  // Where a property lives: `is_str` selects str_cols, else fixed_cols.
  struct ColSlot {
    bool is_str = false;
    uint32_t index = 0;
  };
  struct FixedCol {
    ColType type = ColType::Int64;
    RegionMeta data;
    RegionMeta nulls;
  };
  struct StrCol {
    RegionMeta data;
    RegionMeta offsets;
    RegionMeta nulls;
  };
  using ColMap = absl::flat_hash_map<InternedKey, ColSlot>;

  // Builds the store of one node type over `blob` and checks the record
  // against it (see the file comment). Fails with an I/O error (invalid data)
  // whose message names the type and the region at fault. A later col_map
  // entry of the same key replaces an earlier one.
  static Result<MappedColumnStore> from_type_meta(const ColumnTypeMeta& meta, SharedColumnBlob blob);

  uint32_t row_count() const { return row_count_; }
  bool id_is_string() const { return id_is_string_; }
  // Integer ids stored 8 bytes wide (int64 id column) instead of 4; read back
  // as Int64 values. Decided at open from the id_data length.
  bool id_is_int64() const { return id_width_ == 8; }
  bool has_overflow() const { return has_overflow_; }
  const ColMap& col_map() const { return col_map_; }
  const std::vector<FixedCol>& fixed_cols() const { return fixed_cols_; }
  const std::vector<StrCol>& str_cols() const { return str_cols_; }
  const RegionMeta& overflow_offsets_region() const { return overflow_offsets_; }
  const RegionMeta& overflow_data_region() const { return overflow_data_; }
  const SharedColumnBlob& blob() const { return blob_; }
  // The record the store was built from (its regions within blob()).
  const ColumnTypeMeta& source_meta() const { return source_meta_; }

  // The property `key` of `row`: its column's value; a null cell, a column
  // whose null region is empty and a key without column fall back to the
  // row's overflow record. None for a row at or beyond row_count.
  std::optional<Value> get(uint32_t row, InternedKey key) const;
  std::optional<Value> get_id(uint32_t row) const;
  std::optional<Value> get_title(uint32_t row) const;
  // The row's overflow record in place, or none (no overflow area, an empty
  // record).
  std::optional<std::span<const uint8_t>> overflow_record(uint32_t row) const;
  std::optional<Value> get_overflow(uint32_t row, InternedKey key) const;
  // The non-null (key, value) pairs of the row: the columns in col_map order,
  // then the overflow record's entries in record order. row < row_count.
  std::vector<std::pair<InternedKey, Value>> row_entries(uint32_t row) const;

  // One cell without the overflow fallback: none when null.
  std::optional<Value> cell(uint32_t row, ColSlot slot) const;
  // The text of a text column's row in place in the blob, or none.
  std::optional<std::string_view> str_cell(uint32_t row, uint32_t str_index) const;
  // Calls f(key, value) for every col_map entry (map order) whose cell in
  // `row` is not null, text as a view of the blob's bytes; stops at and
  // returns the first error of f. The overflow record is not visited. Nothing
  // is visited for a row at or beyond row_count.
  Status visit_cells(uint32_t row, const std::function<Status(InternedKey, const ValueRef&)>& f) const;

  // The value of row `row` of a fixed column of type `t` whose values start
  // at byte `data_offset` of `blob` (the caller has checked the bounds). A
  // day number outside the calendar gives none.
  static std::optional<Value> value_at(std::span<const uint8_t> blob, uint64_t data_offset, ColType t,
                                       uint32_t row);

 private:
  // Text row `row` of a text column given by its regions (nulls checked by
  // the caller).
  std::optional<std::string_view> text_at(const RegionMeta& data, const RegionMeta& offsets,
                                          uint32_t row) const;
  bool is_null(const RegionMeta& nulls, uint32_t row) const;

  SharedColumnBlob blob_;
  uint32_t row_count_ = 0;
  bool id_is_string_ = false;
  uint8_t id_width_ = 4;
  RegionMeta id_data_, id_nulls_, id_str_data_, id_str_offsets_;
  RegionMeta title_data_, title_offsets_, title_nulls_;
  std::optional<ColSlot> title_slot_;  // titles of another kind than text
  ColMap col_map_;
  std::vector<FixedCol> fixed_cols_;
  std::vector<StrCol> str_cols_;
  RegionMeta overflow_offsets_, overflow_data_;
  bool has_overflow_ = false;
  ColumnTypeMeta source_meta_;
};

using SharedMappedColumnStore = std::shared_ptr<const MappedColumnStore>;

// Lays out the regions of node types one after another in one byte buffer
// and fills their ColumnTypeMeta, in the form the mapped store reads: text
// columns with one u64 end offset per row (no leading 0), null flags one byte
// per row (0: value present). For tests, fixtures and blob writers.
class MappedBlobBuilder {
 public:
  // Starts the record of a new type (regions follow the previous type's).
  ColumnTypeMeta& begin_type(std::string type_name, uint32_t row_count);
  // Appends raw bytes and returns their region.
  RegionMeta append(std::span<const uint8_t> bytes);
  // A text column of `rows` (none: null row): data, then offsets, then nulls.
  StrColMeta append_text(const std::vector<std::optional<std::string>>& rows);
  // A fixed column of `t` from values already encoded little-endian, one
  // per row, and null flags.
  FixedColMeta append_fixed(ColType t, std::span<const uint8_t> values, std::span<const uint8_t> nulls);
  // Adds a property column to the current type: a FixedColMeta or StrColMeta
  // and its ColMapEntry.
  void add_fixed_column(InternedKey key, ColType t, std::span<const uint8_t> values,
                        std::span<const uint8_t> nulls);
  void add_text_column(InternedKey key, const std::vector<std::optional<std::string>>& rows);
  // Ids of the current type: u32 numbers, or texts (id_is_string).
  void set_u32_ids(const std::vector<std::optional<uint32_t>>& ids);
  void set_text_ids(const std::vector<std::optional<std::string>>& ids);
  void set_titles(const std::vector<std::optional<std::string>>& titles);
  // One overflow record per row (empty: none); sets has_overflow.
  void set_overflow(const std::vector<std::vector<uint8_t>>& records);

  ColumnTypeMeta& current() { return metas_.back(); }
  const std::vector<ColumnTypeMeta>& metas() const { return metas_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<ColumnTypeMeta> metas_;
};

}  // namespace ombrix
