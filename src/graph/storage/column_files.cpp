/*
 * Turns a column store into one byte buffer, a pack, and turns packs back into stores. A pack is a
 * little-endian 32-bit record count followed by records, each framed as name, type name, payload
 * length and payload. On the way out, write_dir picks one of three writers by whether the store
 * lies over a mapped base or has removals, and the writer patches the count into the front once
 * its records are out. On the way in, open_dir walks the records in order, tests each length
 * before using the bytes, passes column payloads to the loader for their type name and checks the
 * overflow area last. Given a directory, large runs go to side files and are mapped from there
 * instead of being copied to the heap. open_dirs_parallel runs open_dir once per job and gathers
 * the stores in job order.
 */
#include "graph/storage/column_files.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include <tbb/parallel_for.h>

#include "common/bytes.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/text.h"
#include "datatypes/value_codec.h"
#include "graph/io/binrec.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix::column_files {

namespace {

namespace stdfs = std::filesystem;
using OptDir = std::optional<stdfs::path>;


// Bytes go out as they lie in memory, so the byte order of anything wider than one byte is up to
// the caller.
void append_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

GraphError io(std::string text) { return fs::io_error(std::move(text)); }

// The unexpected-end error of a pack that stops inside a field.
GraphError pack_eof(const std::string& where) { return io("unexpected end of file: column pack " + where); }

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// ---- record framing --------------------------------------------------------------

// Appends the name and type name of a record and a zero payload length; the
// returned position is where the length is patched in once the payload is out.
Result<size_t> begin_record(std::vector<uint8_t>& out, std::string_view name, std::string_view type_name) {
  // The length field has two bytes: 65535 fits and 65536 is refused. Both lengths are tested
  // before the first append, so a refused record leaves `out` as it was.
  if (name.size() > 0xFFFF)
    return unexpected(io("column name of " + std::to_string(name.size()) +
                         " bytes does not fit in a column pack (at most 65535 bytes)"));
  if (type_name.size() > 0xFFFF)
    return unexpected(io("column type name of " + std::to_string(type_name.size()) + " bytes is too long"));
  append_le<uint16_t>(out, uint16_t(name.size()));
  append_bytes(out, name.data(), name.size());
  append_le<uint16_t>(out, uint16_t(type_name.size()));
  append_bytes(out, type_name.data(), type_name.size());
  // A position and not a pointer, since `out` may move its storage while the payload is appended.
  const size_t at = out.size();
  append_le<uint64_t>(out, 0);
  return at;
}

// Must run right after the last payload byte, as the length is all that follows the 8-byte field.
// With the field at 20 and `out` at 48 bytes, the payload is 48 - 20 - 8 = 20 bytes.
void end_record(std::vector<uint8_t>& out, size_t at) {
  uint64_t len = binrec_detail::to_little(uint64_t(out.size() - at - 8));
  std::memcpy(out.data() + at, &len, 8);
}

// The first `rows` elements of `part`, then `pad` for each missing one.
template <class T>
void append_part(std::vector<uint8_t>& out, std::span<const T> part, uint64_t rows, T pad) {
  // Elements past `rows` are cut off. A part of 3 elements written for 5 rows gives those 3 and
  // then `pad` twice.
  const uint64_t have = std::min<uint64_t>(part.size(), rows);
  append_bytes(out, part.data(), size_t(have * sizeof(T)));  // little-endian host images
  for (uint64_t i = have; i < rows; ++i) append_le<T>(out, pad);
}

// Exactly `count` offsets taken from `offs`, the last one repeated for
// missing rows (empty records or texts), none beyond `limit`.
std::vector<uint64_t> fitted_offsets(std::span<const uint64_t> offs, uint64_t count, uint64_t limit) {
  // Offsets {0, 4, 9} with count 5 and limit 7 become 0, 4, 7, 7, 7. An empty `offs` gives zeros
  // throughout.
  std::vector<uint64_t> out(static_cast<size_t>(count), 0);
  uint64_t last = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < offs.size()) last = std::min<uint64_t>(offs[i], limit);
    out[i] = last;
  }
  return out;
}

Status write_mixed_payload(std::vector<uint8_t>& out, std::string_view name, std::span<const Value> values,
                           uint64_t rows) {
  // The sum only feeds the reserve below, so that the buffer grows once instead of many times; it
  // does not shape the output.
  uint64_t size = 8;
  const uint64_t have = std::min<uint64_t>(values.size(), rows);
  for (uint64_t i = 0; i < have; ++i) size += binrec_size_of_value(values[i]);
  size += (rows - have) * binrec_size_of_value(Value::null());
  out.reserve(out.size() + size_t(size));
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  (void)enc.count(rows);
  const Value null;
  // Rows past the given values are written as null, so that the list has exactly `rows` entries:
  // load_mixed refuses any other length.
  for (uint64_t i = 0; i < rows; ++i) {
    if (auto st = encode_value(enc, i < have ? values[i] : null); !st)
      return unexpected(io("column " + quoted_name(name) + ": binary record encoding failed: " + st.error().message()));
  }
  return {};
}

// An empty `values` is allowed and writes a column of `rows` nulls, which write_typed_columns uses
// for columns without cells.
Status write_mixed_record(std::vector<uint8_t>& out, std::string_view name, std::span<const Value> values,
                          uint64_t rows) {
  OB_ASSIGN_OR_RETURN(size_t at, begin_record(out, name, "mixed"));
  OB_TRY(write_mixed_payload(out, name, values, rows));
  end_record(out, at);
  return {};
}

// ---- side files --------------------------------------------------------------------

Status write_side_file(const stdfs::path& path, std::span<const uint8_t> run) {
  // The file takes its place only at the commit, so load_part must not open the path before this
  // function has returned.
  OB_ASSIGN_OR_RETURN(auto file, fs::AtomicFile::create(path));
  OB_TRY(file.write(run.data(), run.size()));
  return file.commit(/*sync=*/false);
}

// `count` elements of T from the front of `run` (which holds at least that
// many bytes): the whole run in a side file, mapped, when a directory is given
// and the run is large; else a heap copy.
template <class T>
Result<MmapOrVec<T>> load_part(std::span<const uint8_t> run, uint64_t count, const OptDir& dir,
                               std::string_view name, std::string_view ext, bool as_bytes = false) {
  // Dividing the run's size avoids the product count * sizeof(T), which could wrap for a huge
  // count and let a short run pass.
  if (run.size() / sizeof(T) < count)
    return unexpected(io("column " + quoted_name(name) + ": part ." + std::string(ext) + " holds " +
                         std::to_string(run.size()) + " bytes, " + std::to_string(count * sizeof(T)) + " needed"));
  if (dir && run.size() >= kSideFileMinBytes) {
    const auto path = side_file_path(*dir, name, ext);
    // The whole run is written even when it is longer than the part; the mapping below is then
    // opened for `count` elements.
    OB_TRY(write_side_file(path, run));
    // Compiled for one-byte elements only, where the result can hold an MmapBytes. Only
    // map_column_file sets as_bytes.
    if constexpr (sizeof(T) == 1) {
      if (as_bytes) return MmapBytes::open(path, count);
    }
    OB_ASSIGN_OR_RETURN(auto mapped, MmapVec<T>::open(path, count));
    return MmapOrVec<T>(std::move(mapped));
  }
  std::vector<T> v(static_cast<size_t>(count));
  // An empty vector or span may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (count != 0) std::memcpy(v.data(), run.data(), size_t(count * sizeof(T)));
  return MmapOrVec<T>(std::move(v));
}

template <class T>
Result<TypedColumn> load_fixed(std::span<const uint8_t> payload, uint64_t n, const OptDir& dir,
                               std::string_view type_name, std::string_view name, std::string_view ext) {
  // The payload is n values and then n null flags of one byte. For int64 and 3 rows that is 27
  // bytes: values in 0 to 23, flags in 24 to 26. A longer payload passes and the rest is not read
  // as cells.
  OB_TRY(column_blob_too_small(payload.size(), (sizeof(T) + 1) * n, type_name, name));
  const size_t vbytes = size_t(sizeof(T) * n);
  if constexpr (std::is_same_v<T, int32_t>) {
    // A date cell's day number must name a date: reads would give such a
    // cell as absent while the in-place compares and the null flags count it
    // as a value.
    for (uint64_t i = 0; i < n; ++i) {
      const int32_t days = load_le<int32_t>(payload.data() + 4 * i);
      // Flag 0 marks a cell that holds a value. The day number of a null cell is not tested, so it
      // may be any number.
      if (payload[vbytes + i] == 0 && !date_from_day_number(days))
        return unexpected(io("column " + quoted_name(name) + " (" + std::string(type_name) + "): row " +
                             std::to_string(i) + " holds day " + std::to_string(days) + ", which is not a date"));
    }
  }
  TypedColumn::Fixed<T> col;
  OB_ASSIGN_OR_RETURN(col.values, load_part<T>(payload.first(vbytes), n, dir, name, ext));
  OB_ASSIGN_OR_RETURN(col.null_flags, load_bytes(payload.subspan(vbytes), n, dir, name, "null"));
  return TypedColumn(TypedColumn::Storage(std::move(col)));
}

Result<TypedColumn> load_string(std::span<const uint8_t> payload, uint64_t n, const OptDir& dir,
                                std::string_view name) {
  // The payload is n + 1 offsets, the text bytes and n null flags. The two rows "ab" and "cde"
  // have offsets 0, 2, 5 in 24 bytes, then 5 text bytes and 2 flags, 31 bytes in all.
  const uint64_t off_bytes = 8 * (n + 1);
  if (payload.size() < off_bytes)
    return unexpected(io("column " + quoted_name(name) + " (string): blob too small for offsets (" +
                         std::to_string(payload.size()) + " < " + std::to_string(off_bytes) + ")"));
  const uint64_t text_len = load_le<uint64_t>(payload.data() + 8 * n);
  const uint64_t after = payload.size() - off_bytes;
  // Tested in two steps so that nothing wraps: the subtraction runs only once text_len is known to
  // fit, while the sum text_len + n could overflow for a damaged length.
  if (text_len > after || after - text_len < n)
    return unexpected(io("column " + quoted_name(name) + " (string): blob too small for data+nulls"));
  // The offsets start at 0 and never decrease, so every row's range lies in
  // the text bytes (the last one is the text length itself).
  uint64_t prev = 0;
  // Equal neighbours are allowed and mean an empty text. The loop takes in the offset at n, so the
  // bound tested above for the last one holds for them all.
  for (uint64_t i = 0; i <= n; ++i) {
    const uint64_t o = load_le<uint64_t>(payload.data() + 8 * i);
    if ((i == 0 && o != 0) || o < prev)
      return unexpected(io("column " + quoted_name(name) + " (string): offset " + std::to_string(i) + " is " +
                           std::to_string(o) + (i == 0 ? ", not 0" : ", below the one before it (" + std::to_string(prev) + ")")));
    prev = o;
  }
  // Reads hand a row's bytes out as a String as they are, so each row must be
  // UTF-8 on its own (a valid text cut inside a character is not).
  const char* text = reinterpret_cast<const char*>(payload.data() + off_bytes);
  for (uint64_t i = 0; i < n; ++i) {
    // Here s <= e and both lie inside the text, which the offset loop has just established;
    // without it the view could run outside the payload. Null rows are checked like the others, as
    // the flags are not consulted.
    const uint64_t s = load_le<uint64_t>(payload.data() + 8 * i), e = load_le<uint64_t>(payload.data() + 8 * (i + 1));
    if (auto bad = check_utf8(std::string_view(text + s, size_t(e - s))))
      return unexpected(io("column " + quoted_name(name) + " (string): row " + std::to_string(i) +
                           " is not valid UTF-8: " + bad->describe()));
  }
  TypedColumn::StrCol col;
  // The three parts share the column name and differ by extension ("off", "str", "null"), so their
  // side files do not collide.
  OB_ASSIGN_OR_RETURN(col.offsets, load_offsets(payload.first(size_t(off_bytes)), n + 1, dir, name));
  OB_ASSIGN_OR_RETURN(col.data, map_column_file(payload.subspan(size_t(off_bytes), size_t(text_len)), dir, name, "str"));
  OB_ASSIGN_OR_RETURN(col.null_flags,
                      load_bytes(payload.subspan(size_t(off_bytes + text_len), size_t(n)), n, dir, name, "null"));
  return TypedColumn(TypedColumn::Storage(std::move(col)));
}

// The type name serves only the error texts. `load` sends every name it does not know here, so the
// message shows which tag the pack carried.
Result<TypedColumn> load_mixed(std::span<const uint8_t> payload, uint64_t n, std::string_view type_name,
                               std::string_view name) {
  auto fail = [&](const std::string& why) {
    return unexpected(io("column " + quoted_name(name) + " (" + std::string(type_name) +
                         "): binary record decoding failed: " + why));
  };
  BinrecReader dec(payload);
  auto count = dec.count();
  if (!count) return fail(count.error().message());
  std::vector<Value> list;
  // The count comes from the payload and has not been compared with n yet, so it goes through
  // reserve_cap_for instead of straight into the reserve.
  list.reserve(reserve_cap_for<Value>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto v = decode_value(dec);
    if (!v) return fail(v.error().message());
    list.push_back(std::move(*v));
  }
  // Every column of a store holds one entry per row; a list of another length
  // would misplace every later row.
  if (list.size() != n)
    return unexpected(io("column " + quoted_name(name) + " (" + std::string(type_name) + "): " +
                         std::to_string(list.size()) + " values for " + std::to_string(n) + " rows"));
  return TypedColumn::mixed(std::move(list));
}

// ---- the merged view ------------------------------------------------------------------

// The property keys a pack of `store` writes as columns, in record order.
std::vector<InternedKey> column_keys(const ColumnStore& store) {
  // The layout's keys come first, in slot order, so position i is also the index into the store's
  // columns; pack_columns relies on that.
  std::vector<InternedKey> keys = store.layout()->keys();
  if (const auto& base = store.mapped()) {
    // A key found in both the layout and the base is listed once, at its layout position.
    absl::flat_hash_set<InternedKey> seen(keys.begin(), keys.end());
    std::vector<InternedKey> extra;
    for (const auto& [key, slot] : base->col_map())
      if (!seen.contains(key)) extra.push_back(key);
    std::sort(extra.begin(), extra.end());  // the base map has no order of its own
    keys.insert(keys.end(), extra.begin(), extra.end());
  }
  return keys;
}

// Overflow records gathered row by row: offsets (row_count + 1) and bytes.
struct OverflowOut {
  // The record of row i spans offsets[i] to offsets[i + 1]. Rows with 6, 0 and 4 bytes give 0, 6,
  // 6, 10.
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> data;
  // Stays false when no row had a record; the writers then leave out both overflow records.
  bool any = false;

  void add_row(OverflowRecordBuilder& b) {
    if (!b.empty()) {
      const auto& rec = b.finish();
      data.insert(data.end(), rec.begin(), rec.end());
      any = true;
    }
    // Pushed for rows without a record too, otherwise the offsets of all later rows would shift by
    // one.
    offsets.push_back(data.size());
    // The builder is shared by all rows, so it must be emptied here, after its bytes are copied,
    // or the next row would repeat them.
    b.clear();
  }
};

// Offsets and data are written as a pair, because open_dir checks the overflow area only when it
// has both. `count` rises by two for the same reason.
Status write_overflow_records(std::vector<uint8_t>& out, const std::vector<uint64_t>& offsets,
                              std::span<const uint8_t> data, uint32_t& count) {
  OB_ASSIGN_OR_RETURN(size_t at, begin_record(out, kOverflowOffsetsRecord, "raw"));
  append_bytes(out, offsets.data(), offsets.size() * 8);
  end_record(out, at);
  OB_ASSIGN_OR_RETURN(at, begin_record(out, kOverflowDataRecord, "raw"));
  append_bytes(out, data.data(), data.size());
  end_record(out, at);
  count += 2;
  return {};
}

Status write_typed_columns(std::vector<uint8_t>& out, const ColumnStore& store, const StringInterner& interner,
                           uint32_t& count) {
  const uint64_t n = store.row_count();
  const auto& keys = store.layout()->keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& name = interner.resolve(keys[i]);
    // The layout may list more keys than the store has columns; such a key takes the null-column
    // path below.
    const TypedColumn* col = i < store.columns().size() ? &store.columns()[i] : nullptr;
    // A column that holds no rows while the store has rows (a pack without
    // that column was loaded) reads null everywhere: written as Nulls so the
    // rows line up when it is read back.
    if (col == nullptr || (col->len() == 0 && n > 0)) {
      OB_TRY(write_mixed_record(out, name, {}, n));
    } else {
      OB_TRY(write_record(out, name, *col, n));
    }
    ++count;
  }
  return {};
}

// The id and title columns, when the store has them.
Status write_id_title(std::vector<uint8_t>& out, const ColumnStore& store, uint64_t n, uint32_t& count) {
  // A column the store lacks gets no record and is not counted, so it is also absent after reading
  // back.
  if (store.id_column()) {
    OB_TRY(write_record(out, kIdRecord, *store.id_column(), n));
    ++count;
  }
  if (store.title_column()) {
    OB_TRY(write_record(out, kTitleRecord, *store.title_column(), n));
    ++count;
  }
  return {};
}

Result<std::vector<uint8_t>> write_plain(const ColumnStore& store, const StringInterner& interner) {
  // The first four bytes keep the place of the record count, which is known only at the end.
  std::vector<uint8_t> out(4, 0);
  uint32_t count = 0;
  const uint64_t n = store.row_count();
  OB_TRY(write_typed_columns(out, store, interner, count));
  OB_TRY(write_id_title(out, store, n, count));
  if (store.has_overflow()) {
    // Exactly row_count + 1 offsets, so the reader's check of the area holds.
    auto offs = store.overflow_offsets()->as_slice();
    auto data = store.overflow_data()->as_slice();
    const auto offsets = fitted_offsets(offs, n + 1, data.size());
    OB_TRY(write_overflow_records(out, offsets, data, count));
  }
  // Patched in last, when each write above has added to `count`. A count that differs from the
  // records written would make open_dir stop early or run into the end of the pack.
  uint32_t le = binrec_detail::to_little(count);
  std::memcpy(out.data(), &le, 4);
  return out;
}

// A store without a base whose removals the raw overflow bytes do not know:
// columns as they are, overflow records rebuilt from what the reads show.
Result<std::vector<uint8_t>> write_with_removals(const ColumnStore& store, const StringInterner& interner) {
  std::vector<uint8_t> out(4, 0);
  uint32_t count = 0;
  const uint32_t n = store.row_count();
  OB_TRY(write_typed_columns(out, store, interner, count));
  OB_TRY(write_id_title(out, store, n, count));
  // The raw overflow bytes would bring removed properties back, so each row's record is built anew
  // from row_properties.
  OverflowOut ov;
  OverflowRecordBuilder b;
  absl::flat_hash_set<InternedKey> seen;
  const auto& layout = *store.layout();
  for (uint32_t row = 0; row < n; ++row) {
    seen.clear();
    for (auto& [key, value] : store.row_properties(row)) {
      // The key is marked as seen before the column test below, so a second copy of a property the
      // column already holds cannot slip into the overflow record.
      if (!seen.insert(key).second) continue;
      // Values the row's own column holds are written with that column.
      if (auto slot = layout.slot_of(key); slot && *slot < store.columns().size() && !store.columns()[*slot].is_null(row))
        continue;
      (void)b.add_value(key, value);
    }
    // Called for each row, with or without properties, to keep one offset per row.
    ov.add_row(b);
  }
  // When the removals have emptied every overflow record, the pack has no overflow area at all.
  if (ov.any) OB_TRY(write_overflow_records(out, ov.offsets, ov.data, count));
  uint32_t le = binrec_detail::to_little(count);
  std::memcpy(out.data(), &le, 4);
  return out;
}

// A store over a mapped base: everything the reads show, as "mixed" columns.
Result<std::vector<uint8_t>> write_over_base(const ColumnStore& store, const StringInterner& interner) {
  std::vector<uint8_t> out(4, 0);
  uint32_t count = 0;
  const uint32_t n = store.row_count();
  const auto keys = column_keys(store);
  absl::flat_hash_map<InternedKey, size_t> index;
  // Maps a key to its position in `keys`, which is also its position in `cols`.
  for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);

  // All cells are held in memory at once, since rows are read one by one but columns are written
  // whole. A cell that no row fills stays a default Value, which is written as null.
  std::vector<std::vector<Value>> cols(keys.size(), std::vector<Value>(n));
  OverflowOut ov;
  OverflowRecordBuilder b;
  absl::flat_hash_set<InternedKey> seen;
  for (uint32_t row = 0; row < n; ++row) {
    seen.clear();
    // The merged row: own cells first, then the base's, removals applied; a
    // key that comes twice keeps its first (visible) value.
    for (auto& [key, value] : store.row_properties(row)) {
      if (!seen.insert(key).second) continue;
      // Properties with a column in the layout or the base go to that column; the others go to the
      // row's overflow record. The move is sound because `seen` lets each key through once per
      // row.
      if (auto it = index.find(key); it != index.end()) {
        cols[it->second][row] = std::move(value);
      } else {
        (void)b.add_value(key, value);
      }
    }
    ov.add_row(b);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    OB_TRY(write_mixed_record(out, interner.resolve(keys[i]), cols[i], n));
    ++count;
    // Swapping with an empty vector frees the cells at once, where clear() would keep the storage.
    // Memory use falls as the encoded bytes grow.
    std::vector<Value>().swap(cols[i]);
  }
  std::vector<Value> ids(n), titles(n);
  for (uint32_t row = 0; row < n; ++row) {
    // Rows without an id or title keep the null they started with.
    if (auto v = store.get_id(row)) ids[row] = std::move(*v);
    if (auto v = store.get_title(row)) titles[row] = std::move(*v);
  }
  // Both records are written even when all their values are null, unlike in write_id_title, so
  // `count` always rises by two here.
  OB_TRY(write_mixed_record(out, kIdRecord, ids, n));
  OB_TRY(write_mixed_record(out, kTitleRecord, titles, n));
  count += 2;
  if (ov.any) OB_TRY(write_overflow_records(out, ov.offsets, ov.data, count));
  uint32_t le = binrec_detail::to_little(count);
  std::memcpy(out.data(), &le, 4);
  return out;
}

// A file error keeps its system error number and gains the prefix in its text; any other error
// becomes an I/O error with text only.
GraphError prefixed(const GraphError& e, const std::string& prefix) {
  if (const auto* f = e.get_if<graph_error::FileIo>()) return GraphError::io(IoError{f->error.os_errno, prefix + f->error.text});
  return io(prefix + e.message());
}

}  // namespace

// ---- public: writing ------------------------------------------------------------------

stdfs::path side_file_path(const stdfs::path& dir, std::string_view name, std::string_view ext) {
  // The path depends only on directory, name and extension. Two packs with a column of the same
  // name therefore need separate directories, or one would replace the other's side file.
  return dir / (fs::encode_name_component(name) + "." + std::string(ext));
}

// The payload is framed as it is, without a check against the type name; a mismatch shows only
// when the record is loaded.
Status write_raw_record(std::vector<uint8_t>& out, std::string_view name, std::string_view type_name,
                        std::span<const uint8_t> payload) {
  OB_ASSIGN_OR_RETURN(size_t at, begin_record(out, name, type_name));
  append_bytes(out, payload.data(), payload.size());
  end_record(out, at);
  return {};
}

Status write_record(std::vector<uint8_t>& out, std::string_view name, const TypedColumn& column, uint64_t rows) {
  OB_ASSIGN_OR_RETURN(size_t at, begin_record(out, name, column.type_name()));
  // Carries the result out of the visitor, where a return would leave only the lambda.
  Status st;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TypedColumn::MixedCol>) {
          st = write_mixed_payload(out, name, c.list, rows);
        } else if constexpr (std::is_same_v<C, TypedColumn::StrCol>) {
          // rows + 1 offsets from 0; a missing row is an empty null text.
          auto offs = c.offsets.as_slice();
          auto data = c.data.as_slice();
          // The text is cut at the last fitted offset. A column with offsets {0, 2, 5, 9} written
          // for 2 rows gives 0, 2, 5 and 5 bytes of text.
          const auto offsets = fitted_offsets(offs, rows + 1, data.size());
          const uint64_t text = offsets.back();
          append_part<uint64_t>(out, offsets, rows + 1, 0);
          append_part<uint8_t>(out, data, text, 0);
          append_part<uint8_t>(out, c.null_flags.as_slice(), rows, 1);
        } else {
          using T = typename std::decay_t<decltype(c.values.as_slice())>::value_type;
          // A missing row gets a zero value, but its flag 1 is what makes it null: flag 0 would
          // turn it into a real 0.
          append_part<T>(out, c.values.as_slice(), rows, T{});
          append_part<uint8_t>(out, c.null_flags.as_slice(), rows, 1);
        }
      },
      column.storage());
  OB_TRY(st);
  end_record(out, at);
  return {};
}

Result<std::vector<uint8_t>> write_dir(const ColumnStore& store, const StringInterner& interner) {
  // The base must be tested first. The other two writers take columns from the layout alone, so a
  // store with both a base and removals would lose the columns found only in the base.
  if (store.mapped()) return write_over_base(store, interner);
  if (store.has_removals()) return write_with_removals(store, interner);
  return write_plain(store, interner);
}

std::vector<std::pair<std::string, std::string>> pack_columns(const ColumnStore& store,
                                                              const StringInterner& interner) {
  std::vector<std::pair<std::string, std::string>> out;
  // Has to agree with the choices of write_dir: over a base each column is "mixed", and without
  // one the test for an empty column is the one in write_typed_columns. A change there needs the
  // same change here. Id, title and overflow records are not listed.
  const bool merged = store.mapped() != nullptr;
  const auto keys = column_keys(store);
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string type = "mixed";
    if (!merged && i < store.columns().size() &&
        !(store.columns()[i].len() == 0 && store.row_count() > 0))
      type = std::string(store.columns()[i].type_name());
    out.emplace_back(interner.resolve(keys[i]), std::move(type));
  }
  return out;
}

// ---- public: reading ------------------------------------------------------------------

Status column_blob_too_small(uint64_t have, uint64_t need, std::string_view type_name, std::string_view name) {
  if (have >= need) return {};
  return unexpected(io("column " + quoted_name(name) + " (" + std::string(type_name) + "): blob too small (" +
                       std::to_string(have) + " < " + std::to_string(need) + ")"));
}

Result<MmapOrVec<uint8_t>> load_bytes(std::span<const uint8_t> run, uint64_t count, const OptDir& dir,
                                      std::string_view name, std::string_view ext) {
  return load_part<uint8_t>(run, count, dir, name, ext);
}

// `count` is a number of offsets, not of bytes.
Result<MmapOrVec<uint64_t>> load_offsets(std::span<const uint8_t> run, uint64_t count, const OptDir& dir,
                                         std::string_view name) {
  return load_part<uint64_t>(run, count, dir, name, "off");
}

Result<MmapOrVec<uint8_t>> map_column_file(std::span<const uint8_t> run, const OptDir& dir, std::string_view name,
                                           std::string_view ext) {
  // The count is the run's own length, so the size test in load_part cannot fail here.
  return load_part<uint8_t>(run, run.size(), dir, name, ext, /*as_bytes=*/true);
}

Result<TypedColumn> load(std::string_view type_name, std::span<const uint8_t> payload, uint64_t n,
                         const OptDir& dir, std::string_view name) {
  if (type_name == "int64") return load_fixed<int64_t>(payload, n, dir, type_name, name, "i64");
  if (type_name == "float64") return load_fixed<double>(payload, n, dir, type_name, name, "f64");
  if (type_name == "uniqueid") return load_fixed<uint32_t>(payload, n, dir, type_name, name, "u32");
  if (type_name == "date" || type_name == "datetime")
    return load_fixed<int32_t>(payload, n, dir, type_name, name, "i32");
  if (type_name == "bool" || type_name == "boolean") return load_fixed<uint8_t>(payload, n, dir, type_name, name, "bool");
  if (type_name == "string") return load_string(payload, n, dir, name);
  // Takes "mixed" and every name not matched above.
  return load_mixed(payload, n, type_name, name);
}

Result<ColumnStore> open_dir(SharedSlots layout, const ColumnTypeMap& column_types, const StringInterner& interner,
                             std::span<const uint8_t> pack, uint32_t n, const OptDir& dir) {
  ColumnStore::Parts parts;
  // Starts with the empty columns of the layout. A slot that no record fills keeps its empty
  // column, which write_typed_columns later writes as nulls.
  parts.columns = ColumnStore::create(layout, column_types, interner).columns();
  parts.layout = layout;
  parts.row_count = n;
  parts.deleted.assign(n, 0);

  if (pack.size() < 4) return unexpected(pack_eof("header (" + std::to_string(pack.size()) + " of 4 bytes)"));
  // Serves only as the loop bound. A count that is too high ends in an unexpected-end error from
  // `take`, and bytes after the last counted record are not read.
  const uint32_t records = load_le<uint32_t>(pack.data());
  size_t pos = 4;
  auto take = [&](size_t len, std::span<const uint8_t>& outv, const std::string& what, uint32_t rec) -> Status {
    // `pos` never passes the end of the pack, so the subtraction cannot wrap; pos + len could.
    if (pack.size() - pos < len)
      return unexpected(pack_eof("record " + std::to_string(rec) + ": " + what + " of " + std::to_string(len) +
                                 " bytes, " + std::to_string(pack.size() - pos) + " left"));
    outv = pack.subspan(pos, len);
    pos += len;
    return {};
  };
  for (uint32_t rec = 0; rec < records; ++rec) {
    std::span<const uint8_t> f;
    OB_TRY(take(2, f, "name length", rec));
    std::span<const uint8_t> name_bytes;
    OB_TRY(take(load_le<uint16_t>(f.data()), name_bytes, "name", rec));
    OB_TRY(take(2, f, "type-name length", rec));
    std::span<const uint8_t> type_bytes;
    OB_TRY(take(load_le<uint16_t>(f.data()), type_bytes, "type name", rec));
    OB_TRY(take(8, f, "payload length", rec));
    const uint64_t plen = load_le<uint64_t>(f.data());
    // Compared at 64 bits before the cast to size_t below, which could cut a huge length down to a
    // small one where size_t is narrower.
    if (plen > pack.size() - pos)
      return unexpected(pack_eof("record " + std::to_string(rec) + ": payload of " + std::to_string(plen) +
                                 " bytes, " + std::to_string(pack.size() - pos) + " left"));
    std::span<const uint8_t> payload;
    OB_TRY(take(size_t(plen), payload, "payload", rec));

    const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
    const std::string_view type_name(reinterpret_cast<const char*>(type_bytes.data()), type_bytes.size());
    if (auto bad = check_utf8(name)) return unexpected(io("invalid column name: " + bad->describe()));
    if (auto bad = check_utf8(type_name)) return unexpected(io("invalid type tag: " + bad->describe()));

    // The reserved names are tested before the layout, so a property with such a name never
    // reaches a column slot. If a name comes twice, the later record replaces the earlier one.
    if (name == kIdRecord) {
      OB_ASSIGN_OR_RETURN(auto col, load(type_name, payload, n, dir, name));
      parts.id_column = std::move(col);
    } else if (name == kTitleRecord) {
      OB_ASSIGN_OR_RETURN(auto col, load(type_name, payload, n, dir, name));
      parts.title_column = std::move(col);
    } else if (name == kOverflowDataRecord) {
      OB_ASSIGN_OR_RETURN(auto data, map_column_file(payload, dir, name, "dat"));
      parts.overflow_data = std::move(data);
    } else if (name == kOverflowOffsetsRecord) {
      // Trailing bytes too few for a whole offset are left out. The number of offsets is compared
      // with the rows after the loop, when both overflow records have been seen in whichever order
      // they came.
      OB_ASSIGN_OR_RETURN(auto offs, load_offsets(payload, payload.size() / 8, dir, name));
      parts.overflow_offsets = std::move(offs);
    } else if (auto slot = layout->slot_of(intern_key(name)); slot && *slot < parts.columns.size()) {
      OB_ASSIGN_OR_RETURN(auto col, load(type_name, payload, n, dir, name));
      parts.columns[*slot] = std::move(col);
    }
    // A name without a slot is skipped, its payload unread.
  }

  // The overflow area: row_count + 1 offsets that never decrease and end
  // inside the records.
  if (parts.overflow_offsets && parts.overflow_data) {
    auto offs = parts.overflow_offsets->as_slice();
    // Widened before adding 1, as the 32-bit n + 1 would wrap to 0 for the largest n. Extra
    // offsets are accepted but not checked.
    if (offs.size() < uint64_t(n) + 1)
      return unexpected(io("column pack: overflow area holds " + std::to_string(offs.size()) + " offsets, " +
                           std::to_string(uint64_t(n) + 1) + " needed for " + std::to_string(n) + " rows"));
    uint64_t prev = 0;
    for (uint64_t i = 0; i <= n; ++i) {
      if (offs[i] < prev)
        return unexpected(io("column pack: overflow offset " + std::to_string(i) + " is " + std::to_string(offs[i]) +
                             ", below the one before it (" + std::to_string(prev) + ")"));
      prev = offs[i];
    }
    // The last offset may equal the length, which means the last record ends exactly at the end of
    // the data.
    if (prev > parts.overflow_data->len())
      return unexpected(io("column pack: overflow offsets end at byte " + std::to_string(prev) + " of " +
                           std::to_string(parts.overflow_data->len()) + " bytes of records"));
  }
  return ColumnStore::from_parts(std::move(parts));
}

// ---- public: parallel load ------------------------------------------------------------------

Result<std::vector<ColumnStore>> open_dirs_parallel(const std::vector<PackLoadJob>& jobs,
                                                    const StringInterner& interner) {
  // One place per job: each task writes only its own element, so no lock is needed. The optional
  // leaves the places empty until then.
  std::vector<std::optional<Result<ColumnStore>>> results(jobs.size());
  tbb::parallel_for(size_t(0), jobs.size(), [&](size_t i) {
    const PackLoadJob& job = jobs[i];
    if (job.read_pack) {
      // The bytes live only until this task ends, so the store must not keep a view into the pack.
      // load_part meets this by copying a run or mapping its side file.
      auto bytes = job.read_pack();
      if (!bytes) {
        results[i].emplace(unexpected(std::move(bytes).error()));
        return;
      }
      results[i].emplace(open_dir(job.layout, job.column_types, interner, *bytes, job.row_count, job.dir));
    } else {
      results[i].emplace(open_dir(job.layout, job.column_types, interner, job.pack, job.row_count, job.dir));
    }
  });
  std::vector<ColumnStore> stores;
  stores.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Each path through the task fills its place, so the optional holds a result here.
    auto& r = *results[i];
    // All jobs have finished by now. The error returned is that of the first failed job in job
    // order, not the first in time, so the same failures give the same message on each run.
    if (!r) return unexpected(prefixed(r.error(), "node type " + debug_quote(jobs[i].type_name) + ": "));
    stores.push_back(std::move(*r));
  }
  return stores;
}

}  // namespace ombrix::column_files
