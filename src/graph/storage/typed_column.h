// TypedColumn: one property (or the ids, or the titles) of every node of one
// node type kept in a column store, one entry per row.
//
// A column keeps its values in the narrowest form that fits (i64, f64, u32,
// one byte, i32 day number, or text bytes addressed by u64 offsets) plus one
// null flag per row. A column that must hold values of more than one kind is
// turned into a Mixed column (a plain list of Values) by its store; the kind
// only ever changes towards Mixed. Every part is an MmapOrVec, so it may live
// in process memory or in a mapped file; reads do not care which.
//
// This header also holds the two encodings the column stores share: day
// numbers (signed days from 1970-01-01) and the per-row overflow record of
// properties without a column of their own:
//   u16 entry count (saturating at 65535 while entries are still appended),
//   then entries: u64 InternedKey, u8 tag, payload by tag:
//   0 Null (none) | 1 Int64 i64 | 2 Float64 f64 | 3 UniqueId u32 |
//   4 Boolean u8 | 5 DateTime i32 day number | 6 String u32 length + bytes.
// All integers little-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/date.h"
#include "common/bytes.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

// ---- day numbers --------------------------------------------------------------

inline int32_t day_number_of(Date d) { return d.days_since_epoch(); }
// None when the day lies outside the supported calendar (only damaged files
// hold such numbers).
inline std::optional<Date> date_from_day_number(int64_t days) { return Date::from_days(days); }

// ---- borrowed values ------------------------------------------------------------

// A borrowed view of one property value of the kinds a column file can hold;
// handed to writers without copying text.
struct ValueRef {
  enum class Kind : uint8_t { Null, Bool, Int64, Float64, UniqueId, Str, Date };

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0.0;
  uint32_t u = 0;
  std::string_view s;
  Date d;

  static ValueRef null() { return {}; }
  static ValueRef boolean(bool v) { ValueRef r; r.kind = Kind::Bool; r.b = v; return r; }
  static ValueRef int64(int64_t v) { ValueRef r; r.kind = Kind::Int64; r.i = v; return r; }
  static ValueRef float64(double v) { ValueRef r; r.kind = Kind::Float64; r.f = v; return r; }
  static ValueRef unique_id(uint32_t v) { ValueRef r; r.kind = Kind::UniqueId; r.u = v; return r; }
  static ValueRef str(std::string_view v) { ValueRef r; r.kind = Kind::Str; r.s = v; return r; }
  static ValueRef date(Date v) { ValueRef r; r.kind = Kind::Date; r.d = v; return r; }

  // A view of `v` (its text stays owned by `v`); none for the kinds a column
  // file cannot hold (Point, Duration, List, ...).
  static std::optional<ValueRef> of(const Value& v);
  // An owned Value of the same kind and payload.
  Value to_value() const;
  // "Null", "Boolean", "Int64", "Float64", "UniqueId", "String", "DateTime".
  static const char* kind_name(Kind k);
  const char* kind_name() const { return kind_name(kind); }
};

// ---- overflow records -----------------------------------------------------------

namespace overflow_tag {
inline constexpr uint8_t kNull = 0;
inline constexpr uint8_t kInt64 = 1;
inline constexpr uint8_t kFloat64 = 2;
inline constexpr uint8_t kUniqueId = 3;
inline constexpr uint8_t kBoolean = 4;
inline constexpr uint8_t kDate = 5;
inline constexpr uint8_t kString = 6;
}  // namespace overflow_tag

// Bytes of key + tag at the start of every entry.
inline constexpr size_t kOverflowEntryHeader = 9;

// The value for `key` in an overflow record (lookup walk), or none: absent, a
// payload that does not fit, an unknown tag. Text is decoded with invalid
// UTF-8 replaced by U+FFFD.
std::optional<Value> overflow_lookup(std::span<const uint8_t> record, InternedKey key);
// The same walk, the value borrowed (text as the stored bytes).
std::optional<ValueRef> overflow_find(std::span<const uint8_t> record, InternedKey key);
// Every entry that decodes, in record order (listing walk; a tag-0 entry
// yields Null and is kept; an entry that does not decode is dropped and the
// walk goes on 9 bytes after its start).
std::vector<std::pair<InternedKey, Value>> overflow_entries(std::span<const uint8_t> record);

// Calls `f(key, ValueRef)` for the entries of a record in order, text as a view
// into the record, and returns the first error of `f`. An entry whose payload
// does not fit, or whose tag is unknown, ends the walk without error. A record
// shorter than 2 bytes has no entries.
template <class F>
Status overflow_visit(std::span<const uint8_t> record, F&& f);

// Builds one overflow record in the writer's format. Null values leave no
// entry; the count saturates at 65535 while entries are still appended.
class OverflowRecordBuilder {
 public:
  OverflowRecordBuilder() : bytes_(2, 0) {}
  // False (nothing added) only for a text longer than a u32 length can say.
  bool add(InternedKey key, const ValueRef& v);
  // Adds `v` when a record can hold it (see ValueRef::of); false otherwise.
  bool add_value(InternedKey key, const Value& v);
  uint16_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The record with its count written: 2 bytes + the entries.
  const std::vector<uint8_t>& finish();
  void clear() { bytes_.assign(2, 0); count_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  uint16_t count_ = 0;
};

// ---- the column ------------------------------------------------------------------

enum class ColumnKind : uint8_t { Int64, Float64, UniqueId, Bool, Date, Str, Mixed };

class TypedColumn {
 public:
  template <class T>
  struct Fixed {
    MmapOrVec<T> values;
    MmapOrVec<uint8_t> null_flags;
  };
  using Int64Col = Fixed<int64_t>;
  using Float64Col = Fixed<double>;
  using UniqueIdCol = Fixed<uint32_t>;
  using BoolCol = Fixed<uint8_t>;
  using DateCol = Fixed<int32_t>;  // day numbers
  struct StrCol {
    MmapOrVec<uint64_t> offsets;  // rows + 1 entries, starting with 0
    MmapOrVec<uint8_t> data;
    MmapOrVec<uint8_t> null_flags;
  };
  struct MixedCol {
    std::vector<Value> list;  // Null: the row has no value
  };
  // Alternatives in ColumnKind order.
  using Storage = std::variant<Int64Col, Float64Col, UniqueIdCol, BoolCol, DateCol, StrCol, MixedCol>;

  // An empty Mixed column.
  TypedColumn();
  explicit TypedColumn(Storage s);
  // Copies are heap copies of every part (a mapped part's file is not shared).
  // Construction, copies, moves and destruction are all out of line: each
  // visits the seven column kinds, which a file that only holds or passes
  // columns should not compile again (a column moves as a whole, never per
  // row).
  TypedColumn(const TypedColumn& o);
  TypedColumn& operator=(const TypedColumn& o);
  TypedColumn(TypedColumn&&) noexcept;
  TypedColumn& operator=(TypedColumn&&) noexcept;
  ~TypedColumn();

  // A new empty column of the kind the name selects, after ASCII lower-casing:
  // "int64", "float64", "uniqueid", "bool"/"boolean", "date"/"datetime",
  // "string"; any other name (the empty one included) gives Mixed.
  static TypedColumn new_for_type(std::string_view type_name);
  static TypedColumn new_kind(ColumnKind kind);
  static TypedColumn mixed(std::vector<Value> list);
  static std::optional<ColumnKind> kind_from_type_name(std::string_view type_name);  // none -> Mixed

  ColumnKind kind() const { return static_cast<ColumnKind>(s_.index()); }
  bool is_mixed() const { return kind() == ColumnKind::Mixed; }
  // "int64", "float64", "uniqueid", "bool", "date", "string", "mixed".
  std::string_view type_name() const;
  static std::string_view type_name_of(ColumnKind kind);

  // Row count: length of the null flags (the list for Mixed).
  uint64_t len() const;
  // The row's value; none for a null row or a row beyond the column.
  std::optional<Value> get(uint32_t row) const;
  // A Str column's text bytes without copying; none otherwise.
  std::optional<std::string_view> get_str(uint32_t row) const;
  // Null flag test that works for every kind (Mixed: the entry is Null).
  bool is_null(uint32_t row) const;

  // Appends a value; false (column unchanged) when the kind cannot hold it.
  bool push(const Value& v);
  bool push_null();
  // Overwrites an existing row; false when row >= len or the kind refuses.
  bool set(uint32_t row, const Value& v);

  // Bytes held in heap-form parts (lengths, not capacities); mapped parts 0.
  uint64_t heap_bytes() const;
  // A copy with every part in heap form.
  TypedColumn clone() const { return TypedColumn(*this); }

  // Decodes one overflow payload of tag `tag` at `pos` (advanced past it);
  // none when it does not fit in the record or the tag is unknown. Text is
  // decoded with invalid UTF-8 replaced by U+FFFD.
  static std::optional<Value> cell_value(std::span<const uint8_t> record, size_t& pos, uint8_t tag);

  const Storage& storage() const { return s_; }
  Storage& storage() { return s_; }

 private:
  Storage s_;
};

// ---- template definitions ----------------------------------------------------------

template <class F>
Status overflow_visit(std::span<const uint8_t> rec, F&& f) {
  if (rec.size() < 2) return {};
  const size_t n = load_le<uint16_t>(rec.data());
  size_t p = 2;
  for (size_t k = 0; k < n && rec.size() - p >= kOverflowEntryHeader; ++k) {
    const InternedKey key = load_le<uint64_t>(rec.data() + p);
    const uint8_t tag = rec[p + 8];
    p += kOverflowEntryHeader;
    const size_t left = rec.size() - p;
    ValueRef v;
    switch (tag) {
      case overflow_tag::kNull: break;
      case overflow_tag::kInt64:
        if (left < 8) return {};
        v = ValueRef::int64(load_le<int64_t>(rec.data() + p)); p += 8; break;
      case overflow_tag::kFloat64:
        if (left < 8) return {};
        v = ValueRef::float64(load_le<double>(rec.data() + p)); p += 8; break;
      case overflow_tag::kUniqueId:
        if (left < 4) return {};
        v = ValueRef::unique_id(load_le<uint32_t>(rec.data() + p)); p += 4; break;
      case overflow_tag::kBoolean:
        if (left < 1) return {};
        v = ValueRef::boolean(rec[p] != 0); p += 1; break;
      case overflow_tag::kDate: {
        if (left < 4) return {};
        auto d = date_from_day_number(load_le<int32_t>(rec.data() + p));
        if (!d) return {};
        v = ValueRef::date(*d); p += 4; break;
      }
      case overflow_tag::kString: {
        if (left < 4) return {};
        const uint64_t len = load_le<uint32_t>(rec.data() + p);
        if (left - 4 < len) return {};
        v = ValueRef::str(std::string_view(reinterpret_cast<const char*>(rec.data() + p + 4), len));
        p += 4 + len;
        break;
      }
      default: return {};
    }
    auto st = f(key, v);
    if (!st) return st;
  }
  return {};
}

}  // namespace ombrix
