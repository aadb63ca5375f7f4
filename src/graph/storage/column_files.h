// Column packs: a column store saved as one run of bytes that lists its
// columns as named, typed records, and read back into a new store.
//
// Pack (all integers little-endian):
//   u32 record count, then records back to back:
//   u16 name length, name (UTF-8), u16 type-name length, type name,
//   u64 payload length, payload.
// Names: "__id__", "__title__", "__overflow_offsets__", "__overflow_data__",
// otherwise a property name (its key is the FNV-1a hash of the name).
// Payload of a column of n rows, by type name (matched exactly):
//   "int64" / "float64"   n x 8-byte values, then n null flags
//   "uniqueid"            n x u32, then n null flags
//   "date" / "datetime"   n x i32 day numbers from 1970-01-01, then n flags
//   "bool" / "boolean"    n bytes, then n null flags
//   "string"              n + 1 u64 offsets (first 0), the text bytes, n flags
//   "raw"                 overflow offsets or overflow records as they are
//   anything else         "mixed": u64 count, then binary records of Values
// Null flags: one byte per row, 0 when the row has a value.
//
// The pack carries no row count and no node type: the caller keeps both.
//
// Side files: when the reader is given a directory, every part of at least
// 256 KiB is written there as "<name>.<ext>" (the name passed through the
// file layer's encoder, so no name from a file becomes a path as it stands)
// and mapped instead of copied; ext is that of the column spill files (i64,
// f64, u32, i32, bool, null, off, str) or "dat" for overflow records. Side
// files are written under a temporary name and renamed into place, mode 0600,
// so a file another graph copy still maps is never truncated. Each node type
// needs a directory of its own (two types may share property names).
//
// Reading checks every count, length and offset against the bytes it has
// before it sets memory aside or builds a column; a damaged pack fails with
// an I/O error naming the record, never reads out of bounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/property_slots.h"
#include "graph/storage/column_store.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/typed_column.h"

namespace ombrix::column_files {

// Parts of at least this many bytes go to side files when a directory is given.
inline constexpr uint64_t kSideFileMinBytes = 262144;

inline constexpr std::string_view kIdRecord = "__id__";
inline constexpr std::string_view kTitleRecord = "__title__";
inline constexpr std::string_view kOverflowOffsetsRecord = "__overflow_offsets__";
inline constexpr std::string_view kOverflowDataRecord = "__overflow_data__";

// ---- writing ------------------------------------------------------------------

// The pack of a store (ColumnStore::write_dir).
// - A plain store: one record per layout key in slot order (typed as its
//   column; a column holding no rows while the store has rows is written as
//   a "mixed" record of row_count Nulls), then "__id__", "__title__", then the
//   overflow area as two "raw" records.
// - A store over a mapped base, or one that recorded removals (cells set to
//   Null over a value of the base or of an overflow record): the merged view
//   that the store's reads show, so that every change made over the base
//   survives the save. Over a base, every property of the layout and of the
//   base's col_map is a "mixed" record of ColumnStore::get per row, ids and
//   titles are "mixed" records of get_id / get_title, and the properties the
//   base kept in overflow records go into fresh overflow records (minus the
//   keys written as columns). Without a base, columns keep their kinds and
//   the overflow records are rebuilt without the removed cells.
// Every column record holds exactly row_count rows (shorter columns are
// padded with nulls). A name of 65,536 bytes or more fails the call.
Result<std::vector<uint8_t>> write_dir(const ColumnStore& store, const StringInterner& interner);

// The property columns the pack of `store` holds, as (name, type name) in
// record order: what a reader's layout and column-type map must contain for
// open_dir to keep them (a record without a slot is skipped).
std::vector<std::pair<std::string, std::string>> pack_columns(const ColumnStore& store,
                                                              const StringInterner& interner);

// Appends one record of `column` (TypedColumn::write_record) holding its
// first `rows` rows, padded with nulls when the column is shorter. Fails when
// the name does not fit or a value cannot be written as a binary record.
Status write_record(std::vector<uint8_t>& out, std::string_view name, const TypedColumn& column,
                    uint64_t rows);
inline Status write_record(std::vector<uint8_t>& out, std::string_view name, const TypedColumn& column) {
  return write_record(out, name, column, column.len());
}
// Appends a record with the given type name and payload bytes.
Status write_raw_record(std::vector<uint8_t>& out, std::string_view name, std::string_view type_name,
                        std::span<const uint8_t> payload);

// ---- reading ------------------------------------------------------------------

// A store from a pack (ColumnStore::open_dir): ColumnStore::create(layout,
// column_types, interner), n rows, then the records by name. Property
// records replace the column of their key's slot (names without a slot are
// skipped unread); a later record of a name replaces an earlier one. The
// column keeps the kind the pack's type name gives it.
Result<ColumnStore> open_dir(SharedSlots layout, const ColumnTypeMap& column_types,
                             const StringInterner& interner, std::span<const uint8_t> pack, uint32_t n,
                             const std::optional<std::filesystem::path>& dir);

// One column from its record (TypedColumn::load): type name as written,
// payload, row count, optional side-file directory, record name.
Result<TypedColumn> load(std::string_view type_name, std::span<const uint8_t> payload, uint64_t n,
                         const std::optional<std::filesystem::path>& dir, std::string_view name);

// A part of `count` bytes taken from `run` (TypedColumn::load_bytes): with a
// directory and a run of at least 256 KiB, the whole run goes to
// dir/<name>.<ext> and is mapped as `count` bytes; otherwise the first
// `count` bytes are copied. `run` holds at least `count` bytes.
Result<MmapOrVec<uint8_t>> load_bytes(std::span<const uint8_t> run, uint64_t count,
                                      const std::optional<std::filesystem::path>& dir, std::string_view name,
                                      std::string_view ext);
// The same for u64 offsets, ext "off" (TypedColumn::load_offsets).
Result<MmapOrVec<uint64_t>> load_offsets(std::span<const uint8_t> run, uint64_t count,
                                         const std::optional<std::filesystem::path>& dir,
                                         std::string_view name);
// A run of bytes taken whole (ColumnStore::map_column_file).
Result<MmapOrVec<uint8_t>> map_column_file(std::span<const uint8_t> run,
                                           const std::optional<std::filesystem::path>& dir,
                                           std::string_view name, std::string_view ext);

// Nothing when have >= need, else the error
// "column '{name}' ({type_name}): blob too small ({have} < {need})".
Status column_blob_too_small(uint64_t have, uint64_t need, std::string_view type_name, std::string_view name);

// The side file of a record's part: dir / (encoded name + "." + ext).
std::filesystem::path side_file_path(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view ext);

// ---- parallel load of node types -----------------------------------------------

// One node type's pack to read.
struct PackLoadJob {
  std::string type_name;
  SharedSlots layout;
  ColumnTypeMap column_types;
  // The pack bytes; or, when `read_pack` is set, a function run on the worker
  // thread that reads (and decompresses) them.
  std::span<const uint8_t> pack;
  std::function<Result<std::vector<uint8_t>>()> read_pack;
  uint32_t row_count = 0;
  // This type's own side-file directory, if any.
  std::optional<std::filesystem::path> dir;
};

// Reads every job's pack with open_dir, several types at once on the
// data-parallel worker pool; the jobs share only the interner (read-only).
// The stores come back in job order. When jobs fail, the error of the first
// failing job in job order is returned, its message prefixed with
// "node type {quoted type name}: "; no store is returned then.
Result<std::vector<ColumnStore>> open_dirs_parallel(const std::vector<PackLoadJob>& jobs,
                                                    const StringInterner& interner);

}  // namespace ombrix::column_files
