/*
 * Reads the description of mapped column storage from JSON or from a binary record form, writes
 * both forms, and serves typed cells straight out of one shared byte blob. MappedBlobBuilder
 * appends regions to a buffer and records their offset and length in a ColumnTypeMeta per node
 * type. MappedColumnStore::from_type_meta then checks such a record against a ColumnBlob, which is
 * a mapped file or owned bytes, before it returns a store. The reads rely on that check: they test
 * the row and the null byte, then compute addresses from the region offsets. Text columns,
 * fixed-width columns and per-row overflow records have separate layouts, and get tries the column
 * first and the overflow record second.
 */
#include "graph/storage/mapped/column_store.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "common/bytes.h"
#include "common/fs.h"
#include "common/text.h"
#include "graph/io/json_reader.h"
#include "graph/storage/typed_column.h"

namespace ombrix {

// ---- stored column types -----------------------------------------------------

ColType col_type_from_name(std::string_view name) {
  // An unknown name falls through to String instead of failing. from_type_meta builds on this: a
  // fixed column whose name maps to String is refused, and a col_map entry with such a name is
  // looked up among the text columns.
  if (name == "int64") return ColType::Int64;
  if (name == "float64") return ColType::Float64;
  if (name == "uniqueid") return ColType::UniqueId;
  if (name == "bool") return ColType::Bool;
  if (name == "date") return ColType::Date;
  return ColType::String;
}

std::string_view col_type_name(ColType t) {
  switch (t) {
    case ColType::Int64: return "int64";
    case ColType::Float64: return "float64";
    case ColType::UniqueId: return "uniqueid";
    case ColType::Bool: return "bool";
    case ColType::Date: return "date";
    case ColType::String: return "string";
  }
  return "string";
}

// The width is both the stride in value_at and the factor in the size check of from_type_meta, so
// the two must agree: 100 rows of Date need 400 bytes. String has width 0 because its cells are
// found through offsets.
size_t col_type_width(ColType t) {
  switch (t) {
    case ColType::Int64:
    case ColType::Float64: return 8;
    case ColType::UniqueId:
    case ColType::Date: return 4;
    case ColType::Bool: return 1;
    case ColType::String: return 0;
  }
  return 0;
}

namespace {


// ---- JSON records ------------------------------------------------------------------
//
// Read through the metadata JSON reader: objects with their keys in any
// order (unknown keys skipped, repeated ones refused, every field required)
// or arrays of exactly the field values in field order.

template <size_t N>
json::RecordShape shape_of(std::string_view name, const std::array<std::string_view, N>& fields) {
  // The mask has one bit per field, all set: three fields give binary 111. N must stay below 64
  // for the shift to be defined. The shape holds a span over `fields` and no copy, so the array
  // has to outlive it, as the constants below do.
  return json::RecordShape{name, std::span<const std::string_view>(fields), (uint64_t(1) << N) - 1, N};
}

// The position of a name in these arrays is the index the reader callbacks branch on. Reordering
// an array means changing its callback too.
constexpr std::array<std::string_view, 2> kRegionFields = {"offset", "len"};
constexpr std::array<std::string_view, 3> kColMapFields = {"key_u64", "col_type_str", "idx"};
constexpr std::array<std::string_view, 3> kFixedColFields = {"col_type_str", "data", "nulls"};
constexpr std::array<std::string_view, 3> kStrColFields = {"data", "offsets", "nulls"};
// Positions 3 to 9 are the seven id and title regions, which type_meta_from handles as one block.
// The order is also the order of the binary form.
constexpr std::array<std::string_view, 16> kTypeMetaFields = {
    "type_name",     "row_count",   "id_is_string", "id_data",          "id_nulls",      "id_str_data",
    "id_str_offsets", "title_data", "title_offsets", "title_nulls",     "col_map",       "fixed_cols",
    "str_cols",      "overflow_offsets", "overflow_data", "has_overflow"};

// Assigns a successful read to `dst`.
template <class T, class R>
json::ReadResult<void> assign(T& dst, R&& r) {
  // A failed read leaves `dst` untouched and hands the error up, which ends the record.
  if (!r) return unexpected(std::move(r).error());
  dst = std::move(r).value();
  return {};
}

// Only the shape is checked here. Whether the region lies inside a blob is decided in
// from_type_meta, since no blob is known at this point.
json::ReadResult<RegionMeta> region_from(const json::Value& v) {
  RegionMeta r;
  auto st = json::read_record(v, shape_of("RegionMeta", kRegionFields),
                              [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
                                return assign(i == 0 ? r.offset : r.len, json::read_u64(f));
                              });
  if (!st) return unexpected(std::move(st).error());
  return r;
}

// `idx` stays 64 bits wide here and is narrowed only after from_type_meta has compared it with the
// number of columns.
json::ReadResult<ColMapEntry> col_map_entry_from(const json::Value& v) {
  ColMapEntry e;
  auto st = json::read_record(v, shape_of("ColMapEntry", kColMapFields),
                              [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
                                if (i == 0) return assign(e.key_u64, json::read_u64(f));
                                if (i == 1) return assign(e.col_type_str, json::read_string(f));
                                return assign(e.idx, json::read_u64(f));
                              });
  if (!st) return unexpected(std::move(st).error());
  return e;
}

json::ReadResult<FixedColMeta> fixed_col_from(const json::Value& v) {
  FixedColMeta c;
  auto st = json::read_record(v, shape_of("FixedColMeta", kFixedColFields),
                              [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
                                if (i == 0) return assign(c.col_type_str, json::read_string(f));
                                return assign(i == 1 ? c.data : c.nulls, region_from(f));
                              });
  if (!st) return unexpected(std::move(st).error());
  return c;
}

json::ReadResult<StrColMeta> str_col_from(const json::Value& v) {
  StrColMeta c;
  auto st = json::read_record(v, shape_of("StrColMeta", kStrColFields),
                              [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
                                return assign(i == 0 ? c.data : i == 1 ? c.offsets : c.nulls, region_from(f));
                              });
  if (!st) return unexpected(std::move(st).error());
  return c;
}

json::ReadResult<ColumnTypeMeta> type_meta_from(const json::Value& v) {
  ColumnTypeMeta m;
  // Must follow the order of kTypeMetaFields from position 3 on: field 3 (id_data) is entry 0 and
  // field 9 (title_nulls) is entry 6.
  RegionMeta* regions[] = {&m.id_data,    &m.id_nulls,      &m.id_str_data, &m.id_str_offsets,
                           &m.title_data, &m.title_offsets, &m.title_nulls};
  auto st = json::read_record(
      v, shape_of("ColumnTypeMeta", kTypeMetaFields), [&](size_t i, const json::Value& f) -> json::ReadResult<void> {
        switch (i) {
          case 0: return assign(m.type_name, json::read_string(f));
          case 1: return assign(m.row_count, json::read_u32(f));
          case 2: return assign(m.id_is_string, json::read_bool(f));
          case 10: return assign(m.col_map, json::read_list<ColMapEntry>(f, col_map_entry_from));
          case 11: return assign(m.fixed_cols, json::read_list<FixedColMeta>(f, fixed_col_from));
          case 12: return assign(m.str_cols, json::read_list<StrColMeta>(f, str_col_from));
          case 13: return assign(m.overflow_offsets, region_from(f));
          case 14: return assign(m.overflow_data, region_from(f));
          case 15: return assign(m.has_overflow, json::read_bool(f));
          // Reached for fields 3 to 9 only, because the others have their own case. A field added
          // to the list needs a case as well, or i - 3 would run past the seven pointers.
          default: return assign(*regions[i - 3], region_from(f));
        }
      });
  if (!st) return unexpected(std::move(st).error());
  return m;
}

template <class T, class F>
JsonResult<T> parse_then(std::string_view text, F&& read) {
  // The parsed tree is a local that lives until `read` has returned, so `read` must produce a
  // result that does not point into the tree.
  auto tree = json::parse(text);
  if (!tree) return unexpected(std::move(tree).error());
  return read(*tree);
}

// ---- pretty writer ---------------------------------------------------------------

void indent(std::string& out, int level) { out.append(size_t(level) * 2, ' '); }

// The separator goes before a member, not after it, so the last member needs no special handling.
// Key "len" at level 1 with `first` false gives a comma, a line break, two spaces and then the
// quoted key with its colon. The caller passes `first` as true for exactly the first member of an
// object.
void member_start(std::string& out, std::string_view key, int level, bool first) {
  out += first ? "\n" : ",\n";
  indent(out, level);
  append_json_string(out, key);
  out += ": ";
}

}  // namespace

// ---- JSON readers and writers ------------------------------------------------------

JsonResult<std::vector<ColumnTypeMeta>> ColumnTypeMeta::read_json_list(std::string_view text) {
  return parse_then<std::vector<ColumnTypeMeta>>(
      text, [](const json::Value& v) { return json::read_list<ColumnTypeMeta>(v, type_meta_from); });
}

namespace column_meta_json {

JsonResult<RegionMeta> read_region_meta(std::string_view text) {
  return parse_then<RegionMeta>(text, region_from);
}
JsonResult<std::vector<ColMapEntry>> read_col_map(std::string_view text) {
  return parse_then<std::vector<ColMapEntry>>(
      text, [](const json::Value& v) { return json::read_list<ColMapEntry>(v, col_map_entry_from); });
}
JsonResult<std::vector<FixedColMeta>> read_fixed_cols(std::string_view text) {
  return parse_then<std::vector<FixedColMeta>>(
      text, [](const json::Value& v) { return json::read_list<FixedColMeta>(v, fixed_col_from); });
}
JsonResult<std::vector<StrColMeta>> read_str_cols(std::string_view text) {
  return parse_then<std::vector<StrColMeta>>(
      text, [](const json::Value& v) { return json::read_list<StrColMeta>(v, str_col_from); });
}

// The closing brace is left without a line break, because the next member_start or the enclosing
// closer writes it.
void write_region_field_pretty(std::string& out, std::string_view key, const RegionMeta& r, int level,
                               bool first) {
  member_start(out, key, level, first);
  out += "{\n";
  indent(out, level + 1);
  out += "\"offset\": " + std::to_string(r.offset) + ",\n";
  indent(out, level + 1);
  out += "\"len\": " + std::to_string(r.len) + "\n";
  indent(out, level);
  out += "}";
}

// The caller writes the braces around the members. With key "data", offset 8, len 4 and `first`
// true the output is "data":{"offset":8,"len":4}.
void write_region_field_compact(std::string& out, std::string_view key, const RegionMeta& r, bool first) {
  if (!first) out += ",";
  append_json_string(out, key);
  out += ":{\"offset\":" + std::to_string(r.offset) + ",\"len\":" + std::to_string(r.len) + "}";
}

}  // namespace column_meta_json

// Members come out in the order of kTypeMetaFields. Nesting is fixed: list elements at level 1,
// their members at 2, records inside the arrays at 3 and the members of those at 4. The text ends
// without a line break.
std::string ColumnTypeMeta::write_json_pretty(const std::vector<ColumnTypeMeta>& list) {
  using column_meta_json::write_region_field_pretty;
  std::string out;
  // The general path would put a line break between the brackets of an empty list.
  if (list.empty()) return "[]";
  out += "[";
  for (size_t t = 0; t < list.size(); ++t) {
    const auto& m = list[t];
    out += t == 0 ? "\n" : ",\n";
    indent(out, 1);
    out += "{";
    member_start(out, "type_name", 2, true);
    append_json_string(out, m.type_name);
    member_start(out, "row_count", 2, false);
    out += std::to_string(m.row_count);
    member_start(out, "id_is_string", 2, false);
    out += m.id_is_string ? "true" : "false";
    write_region_field_pretty(out, "id_data", m.id_data, 2, false);
    write_region_field_pretty(out, "id_nulls", m.id_nulls, 2, false);
    write_region_field_pretty(out, "id_str_data", m.id_str_data, 2, false);
    write_region_field_pretty(out, "id_str_offsets", m.id_str_offsets, 2, false);
    write_region_field_pretty(out, "title_data", m.title_data, 2, false);
    write_region_field_pretty(out, "title_offsets", m.title_offsets, 2, false);
    write_region_field_pretty(out, "title_nulls", m.title_nulls, 2, false);
    // Arrays of records: one element per line block, "[]" when empty.
    auto array = [&](std::string_view key, size_t n, auto&& element) {
      member_start(out, key, 2, false);
      if (n == 0) {
        out += "[]";
        return;
      }
      out += "[";
      for (size_t i = 0; i < n; ++i) {
        out += i == 0 ? "\n" : ",\n";
        indent(out, 3);
        out += "{";
        // The callback writes only the members and must start with `first` as true. The braces and
        // the line break before the closing one belong to this loop.
        element(i);
        out += "\n";
        indent(out, 3);
        out += "}";
      }
      out += "\n";
      indent(out, 2);
      out += "]";
    };
    array("col_map", m.col_map.size(), [&](size_t i) {
      const auto& e = m.col_map[i];
      member_start(out, "key_u64", 4, true);
      out += std::to_string(e.key_u64);
      member_start(out, "col_type_str", 4, false);
      append_json_string(out, e.col_type_str);
      member_start(out, "idx", 4, false);
      out += std::to_string(e.idx);
    });
    array("fixed_cols", m.fixed_cols.size(), [&](size_t i) {
      const auto& c = m.fixed_cols[i];
      member_start(out, "col_type_str", 4, true);
      append_json_string(out, c.col_type_str);
      write_region_field_pretty(out, "data", c.data, 4, false);
      write_region_field_pretty(out, "nulls", c.nulls, 4, false);
    });
    array("str_cols", m.str_cols.size(), [&](size_t i) {
      const auto& c = m.str_cols[i];
      write_region_field_pretty(out, "data", c.data, 4, true);
      write_region_field_pretty(out, "offsets", c.offsets, 4, false);
      write_region_field_pretty(out, "nulls", c.nulls, 4, false);
    });
    write_region_field_pretty(out, "overflow_offsets", m.overflow_offsets, 2, false);
    write_region_field_pretty(out, "overflow_data", m.overflow_data, 2, false);
    member_start(out, "has_overflow", 2, false);
    out += m.has_overflow ? "true" : "false";
    out += "\n";
    indent(out, 1);
    out += "}";
  }
  out += "\n]";
  return out;
}

// ---- binary record form ------------------------------------------------------------

namespace {

// Reserve caps in bytes per element of the stored records, so that a corrupt
// count reserves at most 1 MiB before the input runs out.
constexpr size_t kTypeMetaElemBytes = 248;
constexpr size_t kColMapElemBytes = 40;
constexpr size_t kFixedColElemBytes = 56;
constexpr size_t kStrColElemBytes = 48;

// Offset first, then length, each a u64. write_region has to keep the same order.
BinrecResult<RegionMeta> read_region(BinrecReader& dec) {
  RegionMeta r;
  OB_ASSIGN_OR_RETURN(r.offset, dec.u64());
  OB_ASSIGN_OR_RETURN(r.len, dec.u64());
  return r;
}

// The binary form carries no field names, so a field is known by its position alone. Any change of
// order or type here has to be made in write_binrec_list too. The first read that fails returns
// its error and drops the partly filled record.
BinrecResult<ColumnTypeMeta> read_type_meta(BinrecReader& dec) {
  ColumnTypeMeta m;
  OB_ASSIGN_OR_RETURN(m.type_name, dec.string());
  OB_ASSIGN_OR_RETURN(m.row_count, dec.u32());
  OB_ASSIGN_OR_RETURN(m.id_is_string, dec.boolean());
  // Same order as in write_binrec_list; swapping two entries would still decode, but into the
  // wrong regions.
  for (RegionMeta* r : {&m.id_data, &m.id_nulls, &m.id_str_data, &m.id_str_offsets, &m.title_data,
                        &m.title_offsets, &m.title_nulls}) {
    OB_ASSIGN_OR_RETURN(*r, read_region(dec));
  }
  OB_ASSIGN_OR_RETURN(uint64_t n_map, dec.count());
  // The cap limits the reservation, not the number of entries: at 40 bytes each, 1 MiB is room for
  // 26214 of them. A larger genuine count makes the vector grow as entries are read, and a false
  // one ends in a read error once the input runs out.
  m.col_map.reserve(reserve_cap(n_map, kColMapElemBytes));
  for (uint64_t i = 0; i < n_map; ++i) {
    ColMapEntry e;
    OB_ASSIGN_OR_RETURN(e.key_u64, dec.u64());
    OB_ASSIGN_OR_RETURN(e.col_type_str, dec.string());
    OB_ASSIGN_OR_RETURN(e.idx, dec.u64());
    m.col_map.push_back(std::move(e));
  }
  OB_ASSIGN_OR_RETURN(uint64_t n_fixed, dec.count());
  m.fixed_cols.reserve(reserve_cap(n_fixed, kFixedColElemBytes));
  for (uint64_t i = 0; i < n_fixed; ++i) {
    FixedColMeta c;
    OB_ASSIGN_OR_RETURN(c.col_type_str, dec.string());
    OB_ASSIGN_OR_RETURN(c.data, read_region(dec));
    OB_ASSIGN_OR_RETURN(c.nulls, read_region(dec));
    m.fixed_cols.push_back(std::move(c));
  }
  OB_ASSIGN_OR_RETURN(uint64_t n_str, dec.count());
  m.str_cols.reserve(reserve_cap(n_str, kStrColElemBytes));
  for (uint64_t i = 0; i < n_str; ++i) {
    StrColMeta c;
    OB_ASSIGN_OR_RETURN(c.data, read_region(dec));
    OB_ASSIGN_OR_RETURN(c.offsets, read_region(dec));
    OB_ASSIGN_OR_RETURN(c.nulls, read_region(dec));
    m.str_cols.push_back(c);
  }
  OB_ASSIGN_OR_RETURN(m.overflow_offsets, read_region(dec));
  OB_ASSIGN_OR_RETURN(m.overflow_data, read_region(dec));
  OB_ASSIGN_OR_RETURN(m.has_overflow, dec.boolean());
  return m;
}

// Counterpart of read_region. The first error is returned before the length is written.
template <class Sink>
BinrecStatus write_region(BinrecEncoder<Sink>& enc, const RegionMeta& r) {
  OB_TRY(enc.u64(r.offset));
  return enc.u64(r.len);
}

}  // namespace

// A count followed by that many records. One bad record fails the whole list, so a caller never
// gets a shortened one.
BinrecResult<std::vector<ColumnTypeMeta>> ColumnTypeMeta::read_binrec_list(std::span<const uint8_t> bytes) {
  BinrecReader dec(bytes);
  OB_ASSIGN_OR_RETURN(uint64_t n, dec.count());
  std::vector<ColumnTypeMeta> out;
  out.reserve(reserve_cap(n, kTypeMetaElemBytes));
  for (uint64_t i = 0; i < n; ++i) {
    OB_ASSIGN_OR_RETURN(ColumnTypeMeta m, read_type_meta(dec));
    out.push_back(std::move(m));
  }
  return out;
}

// Writes field by field what read_type_meta reads, with a count in front of each list. The two
// functions have to change together.
std::vector<uint8_t> ColumnTypeMeta::write_binrec_list(const std::vector<ColumnTypeMeta>& list) {
  std::vector<uint8_t> out;
  VecWriter w{out};
  BinrecEncoder<VecWriter> enc(w);
  // A vector sink never fails.
  (void)enc.count(list.size());
  for (const auto& m : list) {
    (void)enc.str(m.type_name);
    (void)enc.u32(m.row_count);
    (void)enc.boolean(m.id_is_string);
    for (const RegionMeta* r : {&m.id_data, &m.id_nulls, &m.id_str_data, &m.id_str_offsets, &m.title_data,
                                &m.title_offsets, &m.title_nulls})
      (void)write_region(enc, *r);
    (void)enc.count(m.col_map.size());
    for (const auto& e : m.col_map) {
      (void)enc.u64(e.key_u64);
      (void)enc.str(e.col_type_str);
      (void)enc.u64(e.idx);
    }
    (void)enc.count(m.fixed_cols.size());
    for (const auto& c : m.fixed_cols) {
      (void)enc.str(c.col_type_str);
      (void)write_region(enc, c.data);
      (void)write_region(enc, c.nulls);
    }
    (void)enc.count(m.str_cols.size());
    for (const auto& c : m.str_cols) {
      (void)write_region(enc, c.data);
      (void)write_region(enc, c.offsets);
      (void)write_region(enc, c.nulls);
    }
    (void)write_region(enc, m.overflow_offsets);
    (void)write_region(enc, m.overflow_data);
    (void)enc.boolean(m.has_overflow);
  }
  return out;
}

// ---- the blob ----------------------------------------------------------------------

ColumnBlob::~ColumnBlob() {
  // Owned bytes and empty files have no mapping; the former are freed by the vector member. munmap
  // needs the full length that was mapped.
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

// The address range stays mapped, so data pointers and views remain valid; the next access loads
// the page from the file again. Blobs made by from_bytes have no mapping and are left as they are.
void ColumnBlob::release_pages() const {
  // A read-only shared mapping: its pages are the file's, never changed here.
  if (map_ != nullptr) (void)::madvise(map_, map_len_, MADV_DONTNEED);
}

// The mapping does not depend on the descriptor once mmap has succeeded, so `fd` may close on
// return while the blob lives on.
Result<SharedColumnBlob> ColumnBlob::map_file(const std::string& path) {
  OB_ASSIGN_OR_RETURN(fs::UniqueFd fd, fs::open_read(path));
  OB_ASSIGN_OR_RETURN(uint64_t size, fs::file_size(fd.get()));
  // On a 64-bit platform the limit is 2^63 - 1 bytes, which keeps distances within the mapping
  // inside the range of a signed pointer difference.
  if (size > std::numeric_limits<size_t>::max() / 2)
    return unexpected(fs::io_error("column blob too large to map: " + std::to_string(size) + " bytes"));
  std::shared_ptr<ColumnBlob> blob(new ColumnBlob());
  struct stat st {};
  // Device and inode together identify the file. A failing fstat is no error for the mapping: the
  // blob is then just not marked as backed by a file.
  if (::fstat(fd.get(), &st) == 0) {
    blob->mapped_file_ = true;
    blob->dev_ = uint64_t(st.st_dev);
    blob->ino_ = uint64_t(st.st_ino);
  }
  // mmap rejects a length of zero, so an empty file yields a blob without a mapping.
  if (size > 0) {
    void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return unexpected(fs::last_errno_error());
    // Set only after the MAP_FAILED test, so the destructor that runs on the early return never
    // hands MAP_FAILED to munmap.
    blob->map_ = p;
    blob->map_len_ = size_t(size);
    blob->data_ = static_cast<const uint8_t*>(p);
    blob->size_ = size_t(size);
  }
  return SharedColumnBlob(std::move(blob));
}

// The bytes are moved in before data_ is taken, because data_ must point into the blob's own
// vector. owned_ must not be resized afterwards.
SharedColumnBlob ColumnBlob::from_bytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<ColumnBlob> blob(new ColumnBlob());
  blob->owned_ = std::move(bytes);
  blob->data_ = blob->owned_.data();
  blob->size_ = blob->owned_.size();
  return blob;
}

// ---- building and checking the store -------------------------------------------------

namespace {

// Checks the regions of one node type against the blob and words the errors with the type name. It
// holds references only, so the record and the blob must outlive it. The order of calls matters:
// `inside` first, then `rows_fit`, then `monotone`, which reads the blob without a bounds check of
// its own.
class MetaChecker {
 public:
  MetaChecker(const ColumnTypeMeta& m, const ColumnBlob& blob) : m_(m), blob_(blob) {}

  GraphError error(const std::string& what) const {
    return fs::io_error("column blob: node type " + debug_quote(m_.type_name) + ": " + what);
  }
  Status fail(const std::string& what) const { return unexpected(error(what)); }
  static std::string describe(const RegionMeta& r) {
    return "(offset " + std::to_string(r.offset) + ", len " + std::to_string(r.len) + ")";
  }

  Status inside(const RegionMeta& r, const std::string& name) const {
    if (blob_.contains(r)) return {};
    return fail(name + " region " + describe(r) + " lies outside the blob of " + std::to_string(blob_.size()) +
                " bytes");
  }
  // A region that must hold `per_row` bytes for each of `rows` rows.
  Status rows_fit(const RegionMeta& r, uint64_t per_row, const std::string& name) const {
    return rows_fit(r, per_row, m_.row_count, name);
  }
  // A longer region passes, a shorter one fails: 3 rows of 8 bytes need 24. The callers pass at
  // most 8 bytes per row and at most 2^32 rows, so the product stays within 2^35 and cannot
  // overflow.
  Status rows_fit(const RegionMeta& r, uint64_t per_row, uint64_t rows, const std::string& name) const {
    const uint64_t need = per_row * rows;
    if (r.len >= need) return {};
    return fail(name + " region " + describe(r) + " holds " + std::to_string(r.len) + " bytes, " +
                std::to_string(need) + " needed for " + std::to_string(rows) + " rows");
  }
  // The first `count` u64 offsets of `offsets` never decrease, and the last
  // is at most `limit` (the length of the data region they point into).
  Status monotone(const RegionMeta& offsets, uint64_t count, uint64_t limit, const std::string& name) const {
    // Needs a region already known to hold `count` offsets. Offsets 3, 3, 7 with limit 7 pass, the
    // repeated 3 being an empty item; 3, 2 fail at index 1. Because the offsets are ordered,
    // comparing the last one with the limit covers them all. A count of zero passes.
    const uint8_t* p = blob_.data() + offsets.offset;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t o = load_le<uint64_t>(p + 8 * i);
      if (o < prev)
        return fail(name + " offset " + std::to_string(i) + " is " + std::to_string(o) + ", below the one before it (" +
                    std::to_string(prev) + ")");
      prev = o;
    }
    if (prev > limit)
      return fail(name + " ends at byte " + std::to_string(prev) + " of a data region of " + std::to_string(limit) +
                  " bytes");
    return {};
  }
  // A text column of the type's rows: only read when its null region is not
  // empty.
  Status text_column(const RegionMeta& data, const RegionMeta& offsets, const RegionMeta& nulls,
                     const std::string& name) const {
    // is_null reports every row as null when the null region is empty, so the other two regions
    // are never read and need no size check.
    if (nulls.len == 0) return {};
    OB_TRY(rows_fit(nulls, 1, name + " null"));
    OB_TRY(rows_fit(offsets, 8, name + " offsets"));
    return monotone(offsets, m_.row_count, data.len, name);
  }

 private:
  const ColumnTypeMeta& m_;
  const ColumnBlob& blob_;
};

}  // namespace

// Copies the regions into a store and proves what the reads take for granted: regions inside the
// blob, room for every row, ordered offsets and column indexes within range. The first failed
// check returns an error that names the node type, and no store is produced.
Result<MappedColumnStore> MappedColumnStore::from_type_meta(const ColumnTypeMeta& m, SharedColumnBlob blob) {
  // A missing blob becomes an empty one, so the checker and the reads can dereference it without
  // testing.
  if (!blob) blob = ColumnBlob::from_bytes({});
  MetaChecker check(m, *blob);
  const uint64_t n = m.row_count;

  // Every region, used or not, lies inside the blob.
  const std::pair<const RegionMeta*, const char*> named[] = {
      {&m.id_data, "id_data"},         {&m.id_nulls, "id_nulls"},
      {&m.id_str_data, "id_str_data"}, {&m.id_str_offsets, "id_str_offsets"},
      {&m.title_data, "title_data"},   {&m.title_offsets, "title_offsets"},
      {&m.title_nulls, "title_nulls"}, {&m.overflow_offsets, "overflow_offsets"},
      {&m.overflow_data, "overflow_data"}};
  for (auto [r, name] : named) OB_TRY(check.inside(*r, name));

  MappedColumnStore s;
  // The store shares ownership, which keeps the bytes alive for as long as it exists.
  s.blob_ = blob;
  s.row_count_ = m.row_count;
  s.id_is_string_ = m.id_is_string;
  s.id_data_ = m.id_data;
  s.id_nulls_ = m.id_nulls;
  s.id_str_data_ = m.id_str_data;
  s.id_str_offsets_ = m.id_str_offsets;
  s.title_data_ = m.title_data;
  s.title_offsets_ = m.title_offsets;
  s.title_nulls_ = m.title_nulls;
  s.overflow_offsets_ = m.overflow_offsets;
  s.overflow_data_ = m.overflow_data;

  // Ids.
  if (m.id_is_string) {
    OB_TRY(check.text_column(m.id_str_data, m.id_str_offsets, m.id_nulls, "text id"));
  } else if (m.id_nulls.len != 0) {
    OB_TRY(check.rows_fit(m.id_nulls, 1, "id null"));
    // An int64 id column is stored 8 bytes wide; every other integer id
    // column 4 bytes wide. The region's length tells them apart.
    s.id_width_ = (n > 0 && m.id_data.len == 8 * n) ? 8 : 4;
    // With 5 rows, a region of 40 bytes is read 8 bytes wide and one of 20 bytes 4 bytes wide. Any
    // other length counts as 4 wide and passes if it holds at least 20. With no rows the width is
    // 4 and nothing is needed.
    OB_TRY(check.rows_fit(m.id_data, s.id_width_, "id"));
  }
  // Titles.
  OB_TRY(check.text_column(m.title_data, m.title_offsets, m.title_nulls, "title"));

  // Fixed columns.
  s.fixed_cols_.reserve(m.fixed_cols.size());
  for (size_t i = 0; i < m.fixed_cols.size(); ++i) {
    const auto& c = m.fixed_cols[i];
    const std::string name = "fixed column " + std::to_string(i);
    const ColType t = col_type_from_name(c.col_type_str);
    // String stands for unknown names as well. Such a column must stop here, since a width of 0
    // would make the size check below pass for any data region.
    if (t == ColType::String)
      return unexpected(check.error(name + " has the type name " + debug_quote(c.col_type_str) + ", which is not fixed-width"));
    OB_TRY(check.inside(c.data, name + " data"));
    OB_TRY(check.inside(c.nulls, name + " null"));
    // Without null bytes each cell reads as null, so the data region may be too short without
    // harm.
    if (c.nulls.len != 0) {
      OB_TRY(check.rows_fit(c.nulls, 1, name + " null"));
      OB_TRY(check.rows_fit(c.data, col_type_width(t), name + " data"));
    }
    s.fixed_cols_.push_back(FixedCol{t, c.data, c.nulls});
  }
  // Text columns.
  s.str_cols_.reserve(m.str_cols.size());
  for (size_t i = 0; i < m.str_cols.size(); ++i) {
    const auto& c = m.str_cols[i];
    const std::string name = "text column " + std::to_string(i);
    OB_TRY(check.inside(c.data, name + " data"));
    OB_TRY(check.inside(c.offsets, name + " offsets"));
    OB_TRY(check.inside(c.nulls, name + " null"));
    OB_TRY(check.text_column(c.data, c.offsets, c.nulls, name));
    s.str_cols_.push_back(StrCol{c.data, c.offsets, c.nulls});
  }
  // Which column holds which property.
  s.col_map_.reserve(m.col_map.size());
  for (const auto& e : m.col_map) {
    // The type name in the entry only selects the list; the type used for decoding comes from the
    // fixed column itself. Text and fixed columns are numbered separately, so index 0 can validly
    // occur once for each kind.
    const bool is_str = col_type_from_name(e.col_type_str) == ColType::String;
    const size_t limit = is_str ? s.str_cols_.size() : s.fixed_cols_.size();
    // Compared at 64 bits, before the cast below. Otherwise an index of 4294967296 would be cut to
    // 0 and pass for the first column.
    if (e.idx >= limit)
      return unexpected(check.error("col_map entry of key " + std::to_string(e.key_u64) + " names " +
                                    (is_str ? "text" : "fixed") + " column " + std::to_string(e.idx) + " of " +
                                    std::to_string(limit)));
    // When a key occurs more than once, the last entry wins.
    s.col_map_.insert_or_assign(InternedKey(e.key_u64), ColSlot{is_str, uint32_t(e.idx)});
  }
  // Titles of another kind than text: a column under the title key, used
  // only when the title regions hold nothing.
  if (auto it = s.col_map_.find(kTitleColumnKey); it != s.col_map_.end()) {
    // The slot is copied before the erase, which invalidates the iterator. The entry is removed
    // even when the title regions are in use, so that the title never shows up among the
    // properties in row_entries or visit_cells.
    if (m.title_nulls.len == 0) s.title_slot_ = it->second;
    s.col_map_.erase(it);
  }
  // The overflow area: row_count + 1 offsets, never decreasing, ending
  // inside the data. An offsets region of length 0 means no area.
  if (m.has_overflow && m.overflow_offsets.len != 0) {
    // `n` is 64 bits wide, so n + 1 cannot wrap even for the largest row count. Three rows need
    // four offsets, or 32 bytes.
    OB_TRY(check.rows_fit(m.overflow_offsets, 8, n + 1, "overflow offsets"));
    OB_TRY(check.monotone(m.overflow_offsets, n + 1, m.overflow_data.len, "overflow"));
    s.has_overflow_ = true;
  }
  // Keeps the record as it was given, including the title entry that was taken out of col_map_
  // above.
  s.source_meta_ = m;
  return s;
}

// ---- reads ---------------------------------------------------------------------------

namespace {

// Stored text as a String; bytes a damaged file made invalid are replaced
// by U+FFFD, as the other column readers do.
Value text_value(std::string_view text) {
  if (is_valid_utf8(text)) return Value::string(std::string(text));
  return Value::string(lossy_utf8(text));
}

}  // namespace

// One byte per row, where any value but 0 means null. The caller must have checked the row against
// row_count_, since the byte is read without a bounds check.
bool MappedColumnStore::is_null(const RegionMeta& nulls, uint32_t row) const {
  return nulls.len == 0 || blob_->data()[nulls.offset + row] != 0;
}

// Only end offsets are stored, and a row starts where the one before it ends. For the rows "ab",
// "" and "cd" the offsets are 2, 2, 4, so row 2 spans bytes 2 to 4 and row 0 starts at 0 by rule.
// The view points into the blob and must not outlive it.
std::optional<std::string_view> MappedColumnStore::text_at(const RegionMeta& data, const RegionMeta& offsets,
                                                           uint32_t row) const {
  const uint8_t* p = blob_->data() + offsets.offset;
  const uint64_t end = load_le<uint64_t>(p + 8 * uint64_t(row));
  const uint64_t start = row == 0 ? 0 : load_le<uint64_t>(p + 8 * (uint64_t(row) - 1));
  // Checked at open; checked again because a shared mapping may change.
  if (start > end || end > data.len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob_->data() + data.offset + start), size_t(end - start));
}

// `d` is the column's start within the whole blob. Nothing is bounds-checked here: the caller must
// have tested the row and its null byte. Values can start at any byte, so the wider ones are
// loaded with load_le and not through a typed pointer.
std::optional<Value> MappedColumnStore::value_at(std::span<const uint8_t> blob, uint64_t d, ColType t,
                                                 uint32_t row) {
  const uint8_t* base = blob.data() + d;
  switch (t) {
    case ColType::Int64: return Value::int64(load_le<int64_t>(base + 8 * uint64_t(row)));
    case ColType::Float64: return Value::float64(std::bit_cast<double>(load_le<uint64_t>(base + 8 * uint64_t(row))));
    case ColType::UniqueId: return Value::unique_id(load_le<uint32_t>(base + 4 * uint64_t(row)));
    case ColType::Bool: return Value::boolean(base[row] != 0);
    case ColType::Date: {
      auto date = date_from_day_number(load_le<int32_t>(base + 4 * uint64_t(row)));
      // A day number that has no date makes the cell count as absent, just like a null.
      if (!date) return std::nullopt;
      return Value::date(*date);
    }
    case ColType::String: return std::nullopt;
  }
  return std::nullopt;
}

// The only path to text cells: cell and visit_cells both come through here, so the row, index and
// null tests are in one place.
std::optional<std::string_view> MappedColumnStore::str_cell(uint32_t row, uint32_t str_index) const {
  if (row >= row_count_ || str_index >= str_cols_.size()) return std::nullopt;
  const StrCol& c = str_cols_[str_index];
  if (is_null(c.nulls, row)) return std::nullopt;
  return text_at(c.data, c.offsets, row);
}

// An empty result covers a row out of range, an unknown column, a null cell and an unusable value.
// The caller cannot tell these apart.
std::optional<Value> MappedColumnStore::cell(uint32_t row, ColSlot slot) const {
  if (row >= row_count_) return std::nullopt;
  if (slot.is_str) {
    auto text = str_cell(row, slot.index);
    if (!text) return std::nullopt;
    return text_value(*text);
  }
  if (slot.index >= fixed_cols_.size()) return std::nullopt;
  const FixedCol& c = fixed_cols_[slot.index];
  if (is_null(c.nulls, row)) return std::nullopt;
  return value_at(blob_->bytes(), c.data.offset, c.type, row);
}

std::optional<Value> MappedColumnStore::get(uint32_t row, InternedKey key) const {
  if (row >= row_count_) return std::nullopt;
  if (auto it = col_map_.find(key); it != col_map_.end()) {
    // A value in the column takes precedence. The overflow record is consulted only when the cell
    // gives nothing.
    if (auto v = cell(row, it->second)) return v;
  }
  // A key without a column, or a null cell: the overflow record may hold it.
  return get_overflow(row, key);
}

std::optional<Value> MappedColumnStore::get_id(uint32_t row) const {
  // id_nulls_ serves both kinds of id, so this test comes before the kind is looked at.
  if (row >= row_count_ || is_null(id_nulls_, row)) return std::nullopt;
  if (id_is_string_) {
    auto text = text_at(id_str_data_, id_str_offsets_, row);
    if (!text) return std::nullopt;
    return text_value(*text);
  }
  const uint8_t* p = blob_->data() + id_data_.offset;
  // The width found when the store was built also decides the type of the value: 8 bytes give an
  // int64, 4 bytes a unique id.
  if (id_width_ == 8) return Value::int64(load_le<int64_t>(p + 8 * uint64_t(row)));
  return Value::unique_id(load_le<uint32_t>(p + 4 * uint64_t(row)));
}

std::optional<Value> MappedColumnStore::get_title(uint32_t row) const {
  // Has to come first: title_slot_ is set only when the title null region is empty, and in that
  // case the test below would call every title null.
  if (title_slot_) return cell(row, *title_slot_);
  if (row >= row_count_ || is_null(title_nulls_, row)) return std::nullopt;
  auto text = text_at(title_data_, title_offsets_, row);
  if (!text) return std::nullopt;
  return text_value(*text);
}

// Unlike text columns, this area stores a leading start offset, so row r lies between offsets r
// and r + 1. With offsets 0, 0, 5 row 0 has no record and row 1 has bytes 0 to 5. Reading the
// second offset stays in range for the last row because row_count + 1 of them were checked. The
// offsets are tested again here before a span is formed.
std::optional<std::span<const uint8_t>> MappedColumnStore::overflow_record(uint32_t row) const {
  if (!has_overflow_ || row >= row_count_) return std::nullopt;
  const uint8_t* p = blob_->data() + overflow_offsets_.offset + 8 * uint64_t(row);
  const uint64_t s = load_le<uint64_t>(p);
  const uint64_t e = load_le<uint64_t>(p + 8);
  if (s >= e || e > overflow_data_.len) return std::nullopt;
  return std::span<const uint8_t>(blob_->data() + overflow_data_.offset + s, size_t(e - s));
}

std::optional<Value> MappedColumnStore::get_overflow(uint32_t row, InternedKey key) const {
  auto rec = overflow_record(row);
  // A record of fewer than two bytes counts as having no entries; row_entries applies the same
  // limit.
  if (!rec || rec->size() < 2) return std::nullopt;
  return overflow_lookup(*rec, key);
}

// Column values come first, then the overflow entries, and null cells are left out. Keys are not
// compared between the two groups. The order within the columns is that of col_map_ and should not
// be relied on. The reservation covers the columns only.
std::vector<std::pair<InternedKey, Value>> MappedColumnStore::row_entries(uint32_t row) const {
  std::vector<std::pair<InternedKey, Value>> out;
  if (row >= row_count_) return out;
  out.reserve(col_map_.size());
  for (const auto& [key, slot] : col_map_) {
    if (auto v = cell(row, slot)) out.emplace_back(key, std::move(*v));
  }
  if (auto rec = overflow_record(row); rec && rec->size() >= 2) {
    for (auto& entry : overflow_entries(*rec)) out.push_back(std::move(entry));
  }
  return out;
}

// Visits columns only, not the overflow record. Valid text is passed as a view into the blob,
// without a copy. A ValueRef is good only during the call to `f`, and the first error `f` returns
// ends the walk. A row out of range visits nothing and succeeds.
Status MappedColumnStore::visit_cells(uint32_t row,
                                      const std::function<Status(InternedKey, const ValueRef&)>& f) const {
  if (row >= row_count_) return {};
  for (const auto& [key, slot] : col_map_) {
    if (slot.is_str) {
      auto text = str_cell(row, slot.index);
      if (!text) continue;
      if (!is_valid_utf8(*text)) {
        // The repaired text needs a named local, because the ValueRef points at it while `f` runs.
        const std::string fixed = lossy_utf8(*text);
        OB_TRY(f(key, ValueRef::str(fixed)));
        continue;
      }
      OB_TRY(f(key, ValueRef::str(*text)));
      continue;
    }
    auto v = cell(row, slot);
    if (!v) continue;
    // Refers to `v`, which therefore has to stay alive until `f` has returned.
    auto ref = ValueRef::of(*v);
    if (!ref) continue;
    OB_TRY(f(key, *ref));
  }
  return {};
}

// ---- the blob builder -------------------------------------------------------------------

ColumnTypeMeta& MappedBlobBuilder::begin_type(std::string type_name, uint32_t row_count) {
  // Starts the record that the add_ and set_ methods fill through current(), so it has to be
  // called before them for each type. The row count is taken as given; the column methods do not
  // compare their number of rows with it.
  ColumnTypeMeta m;
  m.type_name = std::move(type_name);
  m.row_count = row_count;
  metas_.push_back(std::move(m));
  return metas_.back();
}

RegionMeta MappedBlobBuilder::append(std::span<const uint8_t> bytes) {
  // The offset is the buffer size before the insert, so this line must come first. Regions follow
  // each other without padding: after 5 bytes the next region starts at offset 5.
  RegionMeta r{bytes_.size(), bytes.size()};
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return r;
}

// A null row adds no bytes and repeats the last offset, so the rows "ab", null and "c" give data
// "abc", offsets 2, 2, 3 and null bytes 0, 1, 0. An empty string differs from a null only in its
// null byte.
StrColMeta MappedBlobBuilder::append_text(const std::vector<std::optional<std::string>>& rows) {
  std::vector<uint8_t> data, offsets, nulls;
  for (const auto& r : rows) {
    if (r) data.insert(data.end(), r->begin(), r->end());
    append_le<uint64_t>(offsets, data.size());
    nulls.push_back(r ? 0 : 1);
  }
  StrColMeta c;
  c.data = append(data);
  c.offsets = append(offsets);
  c.nulls = append(nulls);
  return c;
}

// `values` must already be little-endian and packed at col_type_width, with one null byte per row.
// Sizes are not compared here; from_type_meta refuses a column that is too short for its rows.
FixedColMeta MappedBlobBuilder::append_fixed(ColType t, std::span<const uint8_t> values,
                                             std::span<const uint8_t> nulls) {
  FixedColMeta c;
  c.col_type_str = std::string(col_type_name(t));
  c.data = append(values);
  c.nulls = append(nulls);
  return c;
}

void MappedBlobBuilder::add_fixed_column(InternedKey key, ColType t, std::span<const uint8_t> values,
                                         std::span<const uint8_t> nulls) {
  auto c = append_fixed(t, values, nulls);
  auto& m = current();
  // The index is the size of the list before the push, so the entry has to be added first. It also
  // copies the type name, which the move on the next line takes away.
  m.col_map.push_back(ColMapEntry{key, c.col_type_str, m.fixed_cols.size()});
  m.fixed_cols.push_back(std::move(c));
}

void MappedBlobBuilder::add_text_column(InternedKey key, const std::vector<std::optional<std::string>>& rows) {
  auto c = append_text(rows);
  auto& m = current();
  // The name "string" sends the lookup to the text columns, so the index counts within str_cols
  // alone. As above, it is taken before the push.
  m.col_map.push_back(ColMapEntry{key, "string", m.str_cols.size()});
  m.str_cols.push_back(c);
}

void MappedBlobBuilder::set_u32_ids(const std::vector<std::optional<uint32_t>>& ids) {
  std::vector<uint8_t> values, nulls;
  for (const auto& id : ids) {
    // A null id still takes four bytes, which keeps each later id at 4 times its row. The region
    // is then 4 bytes per row, never 8, so from_type_meta settles on the narrow width.
    append_le<uint32_t>(values, id.value_or(0));
    nulls.push_back(id ? 0 : 1);
  }
  auto& m = current();
  m.id_is_string = false;
  m.id_data = append(values);
  m.id_nulls = append(nulls);
}

void MappedBlobBuilder::set_text_ids(const std::vector<std::optional<std::string>>& ids) {
  auto c = append_text(ids);
  auto& m = current();
  // The flag makes from_type_meta and get_id use the text regions; id_data is not touched. The
  // null bytes go into the same id_nulls field that numeric ids use.
  m.id_is_string = true;
  m.id_str_data = c.data;
  m.id_str_offsets = c.offsets;
  m.id_nulls = c.nulls;
}

// With at least one row the null region is not empty, and from_type_meta then ignores any column
// stored under the title key.
void MappedBlobBuilder::set_titles(const std::vector<std::optional<std::string>>& titles) {
  auto c = append_text(titles);
  auto& m = current();
  m.title_data = c.data;
  m.title_offsets = c.offsets;
  m.title_nulls = c.nulls;
}

void MappedBlobBuilder::set_overflow(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> offsets, data;
  // The leading 0 gives one offset more than there are records, as overflow_record expects.
  // Records of 3, 0 and 2 bytes give the offsets 0, 3, 3, 5. `records` needs one item per row of
  // the type, empty where a row has none.
  append_le<uint64_t>(offsets, 0);
  for (const auto& r : records) {
    data.insert(data.end(), r.begin(), r.end());
    append_le<uint64_t>(offsets, data.size());
  }
  auto& m = current();
  m.overflow_offsets = append(offsets);
  m.overflow_data = append(data);
  m.has_overflow = true;
}

}  // namespace ombrix
