/*
 * Holds one property column as typed values with null flags, as text bytes cut by offsets, or as a
 * plain list of Values (Mixed), and reads and writes the byte records that hold overflow values by
 * key. Column methods visit the storage form in use; fixed_payload and fixed_value convert between
 * a Value and its stored form, and a write the column cannot hold returns false and changes
 * nothing. Records are a 2-byte count, then per entry an 8-byte key, a tag byte and the payload.
 * OverflowRecordBuilder writes that layout, and payload_ref decodes each payload with bounds
 * checks.
 */
#include "graph/storage/typed_column.h"

#include <limits>

#include "common/text.h"

namespace ombrix {

namespace {

// Only A to Z change, whatever the locale; the bytes of non-ASCII characters pass through as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Borrows the bytes without a copy or a UTF-8 check, so the view must not outlive them.
std::string_view bytes_view(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The value a fixed column stores for a present row, or none when the column
// cannot hold the value. Null is handled by the callers.
template <class T>
std::optional<T> fixed_payload(const Value& v);

template <>
std::optional<int64_t> fixed_payload<int64_t>(const Value& v) {
  if (v.is(ValueTag::Int64)) return v.as_int64();
  return std::nullopt;
}
// An Int64 is refused too (the store then holds the column as Mixed):
// converting it would change its kind, so strict equality and the indexes
// would no longer find it, and above 2^53 it would lose digits.
template <>
std::optional<double> fixed_payload<double>(const Value& v) {
  if (v.is(ValueTag::Float64)) return v.as_float64();
  return std::nullopt;
}
template <>
std::optional<uint32_t> fixed_payload<uint32_t>(const Value& v) {
  if (v.is(ValueTag::UniqueId)) return v.as_unique_id();
  return std::nullopt;
}
// Stored as 1 or 0, while fixed_value reads any nonzero byte as true.
template <>
std::optional<uint8_t> fixed_payload<uint8_t>(const Value& v) {
  if (v.is(ValueTag::Boolean)) return uint8_t(v.as_boolean() ? 1 : 0);
  return std::nullopt;
}
template <>
std::optional<int32_t> fixed_payload<int32_t>(const Value& v) {
  if (v.is(ValueTag::DateTime)) return day_number_of(v.as_date());
  return std::nullopt;
}

template <class T>
std::optional<Value> fixed_value(T stored);
// The payload's C++ type alone picks the kind of Value, so no two column kinds may share one:
// uint32_t means a unique id, int32_t a date and uint8_t a boolean.
template <>
std::optional<Value> fixed_value(int64_t x) { return Value::int64(x); }
template <>
std::optional<Value> fixed_value(double x) { return Value::float64(x); }
template <>
std::optional<Value> fixed_value(uint32_t x) { return Value::unique_id(x); }
template <>
std::optional<Value> fixed_value(uint8_t x) { return Value::boolean(x != 0); }
template <>
std::optional<Value> fixed_value(int32_t x) {
  auto d = date_from_day_number(x);
  // A day number that converts to no date gives none, and get then answers for that row as it does
  // for a null one.
  if (!d) return std::nullopt;
  return Value::date(*d);
}

// Payload bytes of a tag whose length does not depend on the payload; -1 for
// text (length-prefixed), -2 for an unknown tag.
int fixed_payload_len(uint8_t tag) {
  // These lengths must agree with what payload_ref reads and OverflowRecordBuilder::add writes:
  // overflow_find uses them to step over entries it does not decode, and a wrong one would make it
  // read the next key from the wrong place.
  switch (tag) {
    case overflow_tag::kNull: return 0;
    case overflow_tag::kInt64:
    case overflow_tag::kFloat64: return 8;
    case overflow_tag::kUniqueId:
    case overflow_tag::kDate: return 4;
    case overflow_tag::kBoolean: return 1;
    case overflow_tag::kString: return -1;
    default: return -2;
  }
}

// The borrowed value of one payload at `pos` (advanced); none when it does
// not fit or the tag is unknown.
std::optional<ValueRef> payload_ref(std::span<const uint8_t> rec, size_t& pos, uint8_t tag) {
  // Must come before the subtraction: with pos past the end, `left` would wrap to a huge number
  // and every length check below would pass.
  if (pos > rec.size()) return std::nullopt;
  const size_t left = rec.size() - pos;
  const uint8_t* p = rec.data() + pos;
  switch (tag) {
    case overflow_tag::kNull: return ValueRef::null();
    case overflow_tag::kInt64:
      if (left < 8) return std::nullopt;
      pos += 8;
      return ValueRef::int64(load_le<int64_t>(p));
    case overflow_tag::kFloat64:
      if (left < 8) return std::nullopt;
      pos += 8;
      return ValueRef::float64(load_le<double>(p));
    case overflow_tag::kUniqueId:
      if (left < 4) return std::nullopt;
      pos += 4;
      return ValueRef::unique_id(load_le<uint32_t>(p));
    case overflow_tag::kBoolean:
      if (left < 1) return std::nullopt;
      pos += 1;
      return ValueRef::boolean(p[0] != 0);
    case overflow_tag::kDate: {
      if (left < 4) return std::nullopt;
      auto d = date_from_day_number(load_le<int32_t>(p));
      if (!d) return std::nullopt;
      // Moved only once the date is known to convert. In every case a failure leaves pos where it
      // was, which callers may rely on.
      pos += 4;
      return ValueRef::date(*d);
    }
    case overflow_tag::kString: {
      if (left < 4) return std::nullopt;
      const uint64_t len = load_le<uint32_t>(p);
      // `left` is at least 4 here, so the subtraction cannot wrap. With 10 bytes left the text may
      // have up to 6; a length of 7 is refused.
      if (left - 4 < len) return std::nullopt;
      pos += 4 + len;
      // The view points into `rec`, so the result is good only while the record's bytes stay in
      // place.
      return ValueRef::str(std::string_view(reinterpret_cast<const char*>(p + 4), len));
    }
    default: return std::nullopt;
  }
}

// A decoded overflow value as an owned Value (text made valid UTF-8).
Value owned_from_record(const ValueRef& r) {
  // Record bytes are not checked when read, so text is repaired here, at the point where it
  // becomes an owned Value.
  if (r.kind == ValueRef::Kind::Str) return Value::string(lossy_utf8(r.s));
  return r.to_value();
}

}  // namespace

// ---- ValueRef ---------------------------------------------------------------------

std::optional<ValueRef> ValueRef::of(const Value& v) {
  // Text is borrowed from `v`, which must outlive the result. Tags with no case here give none,
  // which makes add_value return false.
  switch (v.tag()) {
    case ValueTag::Null: return null();
    case ValueTag::Boolean: return boolean(v.as_boolean());
    case ValueTag::Int64: return int64(v.as_int64());
    case ValueTag::Float64: return float64(v.as_float64());
    case ValueTag::UniqueId: return unique_id(v.as_unique_id());
    case ValueTag::String: return str(v.as_string());
    case ValueTag::DateTime: return date(v.as_date());
    default: return std::nullopt;
  }
}

Value ValueRef::to_value() const {
  switch (kind) {
    case Kind::Null: return Value::null();
    case Kind::Bool: return Value::boolean(b);
    case Kind::Int64: return Value::int64(i);
    case Kind::Float64: return Value::float64(f);
    case Kind::UniqueId: return Value::unique_id(u);
    // Copies the text, so the Value no longer depends on the bytes the reference pointed to.
    case Kind::Str: return Value::string(std::string(s));
    case Kind::Date: return Value::date(d);
  }
  return Value::null();
}

// The names follow ValueTag rather than Kind: Bool reads Boolean, Str reads String and Date reads
// DateTime.
const char* ValueRef::kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "Null";
    case Kind::Bool: return "Boolean";
    case Kind::Int64: return "Int64";
    case Kind::Float64: return "Float64";
    case Kind::UniqueId: return "UniqueId";
    case Kind::Str: return "String";
    case Kind::Date: return "DateTime";
  }
  return "Null";
}

// ---- overflow records ------------------------------------------------------------------

std::optional<ValueRef> overflow_find(std::span<const uint8_t> rec, InternedKey key) {
  // Too short to hold even the count: treated as a record without entries.
  if (rec.size() < 2) return std::nullopt;
  const size_t n = load_le<uint16_t>(rec.data());
  size_t p = 2;
  for (size_t k = 0; k < n; ++k) {
    // The first test guards the subtraction, since a text length read from the record can carry p
    // past its end. A record cut short thus ends the search with none.
    if (p > rec.size() || rec.size() - p < kOverflowEntryHeader) return std::nullopt;
    const InternedKey entry_key = load_le<uint64_t>(rec.data() + p);
    const uint8_t tag = rec[p + 8];
    size_t payload = p + kOverflowEntryHeader;
    // The first entry with the key decides: if its payload does not decode the answer is none, and
    // no later entry is tried.
    if (entry_key == key) return payload_ref(rec, payload, tag);
    const int fixed = fixed_payload_len(tag);
    if (fixed >= 0) {
      // An Int64 entry at 2 has a 9-byte header and 8 payload bytes, so the next one starts at 2 +
      // 9 + 8 = 19.
      p = payload + size_t(fixed);
    } else if (fixed == -1) {
      if (rec.size() - payload < 4) {
        // Fewer than 4 bytes are left, less than an entry header, so the check at the top of the
        // next round ends the search.
        p = payload;  // the length field itself does not fit
      } else {
        p = payload + 4 + size_t(load_le<uint32_t>(rec.data() + payload));
      }
    } else {
      p = payload;  // unknown tag: skipped as its header alone
    }
  }
  return std::nullopt;
}

std::optional<Value> overflow_lookup(std::span<const uint8_t> rec, InternedKey key) {
  auto r = overflow_find(rec, key);
  // None stands for a missing key as well as for a payload that does not decode; an entry with the
  // null tag gives a null Value instead.
  if (!r) return std::nullopt;
  return owned_from_record(*r);
}

// Entries come in record order with repeated keys kept, where overflow_find sees only the first of
// them.
std::vector<std::pair<InternedKey, Value>> overflow_entries(std::span<const uint8_t> rec) {
  std::vector<std::pair<InternedKey, Value>> out;
  if (rec.size() < 2) return out;
  const size_t n = load_le<uint16_t>(rec.data());
  size_t p = 2;
  // The same bounds as in overflow_find, but a record cut short still yields the entries read
  // before the cut.
  for (size_t k = 0; k < n && p <= rec.size() && rec.size() - p >= kOverflowEntryHeader; ++k) {
    const InternedKey key = load_le<uint64_t>(rec.data() + p);
    const uint8_t tag = rec[p + 8];
    size_t payload = p + kOverflowEntryHeader;
    if (auto v = payload_ref(rec, payload, tag)) {
      out.emplace_back(key, owned_from_record(*v));
      // payload_ref has moved `payload` past the value, which is where the next entry starts.
      p = payload;
    } else {
      p += kOverflowEntryHeader;
    }
  }
  return out;
}

bool OverflowRecordBuilder::add(InternedKey key, const ValueRef& v) {
  using K = ValueRef::Kind;
  // A null is stored by leaving its entry out, so a later lookup finds none; the call still counts
  // as a success.
  if (v.kind == K::Null) return true;
  // The length field has 4 bytes. Checked before the key is appended, so a refused value leaves no
  // half-written entry behind.
  if (v.kind == K::Str && v.s.size() > std::numeric_limits<uint32_t>::max()) return false;
  append_le<uint64_t>(bytes_, key);
  switch (v.kind) {
    case K::Null: break;
    case K::Int64: bytes_.push_back(overflow_tag::kInt64); append_le<int64_t>(bytes_, v.i); break;
    case K::Float64: bytes_.push_back(overflow_tag::kFloat64); append_le<double>(bytes_, v.f); break;
    case K::UniqueId: bytes_.push_back(overflow_tag::kUniqueId); append_le<uint32_t>(bytes_, v.u); break;
    case K::Bool: bytes_.push_back(overflow_tag::kBoolean); bytes_.push_back(v.b ? 1 : 0); break;
    case K::Date:
      bytes_.push_back(overflow_tag::kDate);
      // Dates are kept as a 4-byte day number, the form payload_ref turns back into a date.
      append_le<int32_t>(bytes_, day_number_of(v.d));
      break;
    case K::Str:
      bytes_.push_back(overflow_tag::kString);
      append_le<uint32_t>(bytes_, uint32_t(v.s.size()));
      bytes_.insert(bytes_.end(), v.s.begin(), v.s.end());
      break;
  }
  if (count_ < std::numeric_limits<uint16_t>::max()) ++count_;
  return true;
}

bool OverflowRecordBuilder::add_value(InternedKey key, const Value& v) {
  auto r = ValueRef::of(v);
  return r && add(key, *r);
}

const std::vector<uint8_t>& OverflowRecordBuilder::finish() {
  // Writes the count over the first two bytes, which bytes_ must already hold. The reference
  // returned is to the builder's own buffer, so it must not outlive the builder, and a later add
  // changes what it shows.
  std::memcpy(bytes_.data(), &count_, 2);
  return bytes_;
}

// ---- TypedColumn --------------------------------------------------------------------------

TypedColumn::TypedColumn() : s_(MixedCol{}) {}
// The parts' copies are heap copies (MmapOrVec's copy is a clone).
TypedColumn::TypedColumn(const TypedColumn& o) = default;
TypedColumn& TypedColumn::operator=(const TypedColumn& o) = default;
TypedColumn::TypedColumn(Storage s) : s_(std::move(s)) {}
TypedColumn::TypedColumn(TypedColumn&&) noexcept = default;
TypedColumn& TypedColumn::operator=(TypedColumn&&) noexcept = default;
TypedColumn::~TypedColumn() = default;

// Takes the list as it is: a null is a null Value in the list, as a Mixed column has no null
// flags.
TypedColumn TypedColumn::mixed(std::vector<Value> list) { return TypedColumn(Storage(MixedCol{std::move(list)})); }

// Case does not matter. Every name type_name_of returns is known here except "mixed", which gives
// none like any unknown name; new_for_type then falls back to Mixed, so that name still leads to
// its own kind.
std::optional<ColumnKind> TypedColumn::kind_from_type_name(std::string_view type_name) {
  const std::string n = ascii_lower(type_name);
  if (n == "int64") return ColumnKind::Int64;
  if (n == "float64") return ColumnKind::Float64;
  if (n == "uniqueid") return ColumnKind::UniqueId;
  if (n == "bool" || n == "boolean") return ColumnKind::Bool;
  if (n == "date" || n == "datetime") return ColumnKind::Date;
  if (n == "string") return ColumnKind::Str;
  return std::nullopt;
}

TypedColumn TypedColumn::new_kind(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int64: return TypedColumn(Storage(Int64Col{}));
    case ColumnKind::Float64: return TypedColumn(Storage(Float64Col{}));
    case ColumnKind::UniqueId: return TypedColumn(Storage(UniqueIdCol{}));
    case ColumnKind::Bool: return TypedColumn(Storage(BoolCol{}));
    case ColumnKind::Date: return TypedColumn(Storage(DateCol{}));
    case ColumnKind::Str: {
      StrCol s;
      // n rows need n + 1 offsets, row r's text lying between offsets r and r + 1. The leading 0
      // starts the first row and gives push a last offset to read while the column is empty.
      s.offsets.push(0);
      return TypedColumn(Storage(std::move(s)));
    }
    case ColumnKind::Mixed: break;
  }
  return TypedColumn(Storage(MixedCol{}));
}

TypedColumn TypedColumn::new_for_type(std::string_view type_name) {
  return new_kind(kind_from_type_name(type_name).value_or(ColumnKind::Mixed));
}

std::string_view TypedColumn::type_name_of(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int64: return "int64";
    case ColumnKind::Float64: return "float64";
    case ColumnKind::UniqueId: return "uniqueid";
    case ColumnKind::Bool: return "bool";
    case ColumnKind::Date: return "date";
    case ColumnKind::Str: return "string";
    case ColumnKind::Mixed: return "mixed";
  }
  return "mixed";
}

std::string_view TypedColumn::type_name() const { return type_name_of(kind()); }

uint64_t TypedColumn::len() const {
  return std::visit(
      [](const auto& c) -> uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          return c.list.size();
        } else {
          // Counts the flags, one per row in every typed form; a Str column's offsets would give
          // one too many.
          return c.null_flags.len();
        }
      },
      s_);
}

// A row past the end counts as null, so a caller that must tell the two apart has to compare with
// len.
bool TypedColumn::is_null(uint32_t row) const {
  return std::visit(
      [row](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          return row >= c.list.size() || c.list[row].is_null();
        } else {
          return row >= c.null_flags.len() || c.null_flags.get(row) != 0;
        }
      },
      s_);
}

// None covers both a null and a row past the end; a null Value is not returned for either.
std::optional<Value> TypedColumn::get(uint32_t row) const {
  return std::visit(
      [row](const auto& c) -> std::optional<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          if (row >= c.list.size() || c.list[row].is_null()) return std::nullopt;
          return c.list[row];
        } else if constexpr (std::is_same_v<C, StrCol>) {
          if (row >= c.null_flags.len() || c.null_flags.get(row) != 0) return std::nullopt;
          // The row is widened before 1 is added, so the largest uint32_t does not wrap to 0.
          const uint64_t s = c.offsets.get(row), e = c.offsets.get(uint64_t(row) + 1);
          auto bytes = c.data.as_slice().subspan(s, e - s);
          // Copies the bytes unchanged, without the UTF-8 repair that overflow values get.
          return Value::string(std::string(bytes_view(bytes)));
        } else {
          if (row >= c.null_flags.len() || c.null_flags.get(row) != 0) return std::nullopt;
          return fixed_value(c.values.get(row));
        }
      },
      s_);
}

// Saves the copy that get makes. The view points into the column's own bytes, so a later push or
// set may invalidate it. A Mixed column gives none even where the row holds text.
std::optional<std::string_view> TypedColumn::get_str(uint32_t row) const {
  const auto* c = std::get_if<StrCol>(&s_);
  if (!c || row >= c->null_flags.len() || c->null_flags.get(row) != 0) return std::nullopt;
  const uint64_t s = c->offsets.get(row), e = c->offsets.get(uint64_t(row) + 1);
  return bytes_view(c->data.as_slice().subspan(s, e - s));
}

// False means the value's kind does not fit, and nothing has been added then, since the kind is
// checked before the first write. Mixed takes any value and every form takes null.
bool TypedColumn::push(const Value& v) {
  return std::visit(
      [&v](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          c.list.push_back(v);
          return true;
        } else if constexpr (std::is_same_v<C, StrCol>) {
          const uint64_t end = c.offsets.as_slice().back();
          if (v.is_null()) {
            // A null row repeats the last offset and so holds no bytes: after offsets 0, 3 a null
            // gives 0, 3, 3, and "ab" after it 0, 3, 3, 5.
            c.offsets.push(end);
            c.null_flags.push(1);
            return true;
          }
          const std::string* s = v.if_string();
          if (!s) return false;
          c.data.extend_from_slice({reinterpret_cast<const uint8_t*>(s->data()), s->size()});
          // Must follow the append, as the new offset is the length of the data with this text in
          // it.
          c.offsets.push(c.data.len());
          c.null_flags.push(0);
          return true;
        } else {
          using T = typename decltype(c.values)::value_type;
          if (v.is_null()) {
            // A filler value keeps values and flags the same length, so one row number serves
            // both; readers check the flag first.
            c.values.push(T{});
            c.null_flags.push(1);
            return true;
          }
          auto x = fixed_payload<T>(v);
          if (!x) return false;
          c.values.push(*x);
          c.null_flags.push(0);
          return true;
        }
      },
      s_);
}

bool TypedColumn::push_null() { return push(Value::null()); }

namespace {

// Replaces the text of row `row` of a Str column by `text`: the bytes after
// the row move by the change in length and so do the later offsets.
void str_replace_row(TypedColumn::StrCol& c, uint32_t row, std::string_view text) {
  // `text` must not point into this column's data, which is cut or overwritten while `text` is
  // still being read.
  const uint64_t s = c.offsets.get(row), e = c.offsets.get(uint64_t(row) + 1);
  const uint64_t old_len = e - s;
  // With the length unchanged no offset moves, so the bytes are overwritten in place; an empty
  // text skips memcpy, as its pointer may be null.
  if (old_len == text.size()) {
    if (!text.empty()) std::memcpy(c.data.as_mut_slice().data() + s, text.data(), text.size());
    return;
  }
  const auto all = c.data.as_slice();
  // Copied out first, because the truncate below drops these bytes. The cost therefore grows with
  // all the text and rows after this one.
  std::vector<uint8_t> tail(all.begin() + e, all.end());
  c.data.truncate(s);
  c.data.extend_from_slice({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  c.data.extend_from_slice(tail);
  // Signed, since the text may shrink: with offsets 0, 5, 9, replacing row 0 by 2 bytes gives a
  // delta of -3 and offsets 0, 2, 6.
  const int64_t delta = int64_t(text.size()) - int64_t(old_len);
  auto offs = c.offsets.as_mut_slice();
  // Starts after the row's own offset, because its text still begins at the same place.
  for (size_t j = size_t(row) + 1; j < offs.size(); ++j) offs[j] = uint64_t(int64_t(offs[j]) + delta);
}

}  // namespace

// Changes existing rows only: a row past the end returns false and the column does not grow. A
// value of the wrong kind also returns false and leaves the old one in place.
bool TypedColumn::set(uint32_t row, const Value& v) {
  return std::visit(
      [row, &v](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          if (row >= c.list.size()) return false;
          c.list[row] = v;
          return true;
        } else if constexpr (std::is_same_v<C, StrCol>) {
          if (row >= c.null_flags.len()) return false;
          if (v.is_null()) {
            // The old text is removed and not just flagged, so a null row has no bytes here
            // either, as after push.
            str_replace_row(c, row, {});
            c.null_flags.set(row, 1);
            return true;
          }
          const std::string* s = v.if_string();
          if (!s) return false;
          str_replace_row(c, row, *s);
          c.null_flags.set(row, 0);
          return true;
        } else {
          using T = typename decltype(c.values)::value_type;
          if (row >= c.values.len()) return false;
          if (v.is_null()) {
            // Resets the slot to the same filler push uses, so the old value does not stay behind
            // the flag.
            c.values.set(row, T{});
            c.null_flags.set(row, 1);
            return true;
          }
          auto x = fixed_payload<T>(v);
          if (!x) return false;
          c.values.set(row, *x);
          c.null_flags.set(row, 0);
          return true;
        }
      },
      s_);
}

uint64_t TypedColumn::heap_bytes() const {
  auto part = [](const auto& v) -> uint64_t {
    using V = std::decay_t<decltype(v)>;
    // Parts not held on the heap count as 0, so a column with no heap parts reports no bytes.
    return v.is_heap() ? v.len() * V::kWidth : 0;
  };
  return std::visit(
      [&part](const auto& c) -> uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedCol>) {
          // A flat 32 bytes per entry, whatever the entry holds; the length of its text does not
          // change the figure.
          return 32 * uint64_t(c.list.size());
        } else if constexpr (std::is_same_v<C, StrCol>) {
          return part(c.offsets) + part(c.data) + part(c.null_flags);
        } else {
          return part(c.values) + part(c.null_flags);
        }
      },
      s_);
}

// For callers that already have the tag: `pos` must be at the payload, not at an entry header. It
// moves past the value on success and stays put on failure. The Value owns its text, so it may
// outlive the record.
std::optional<Value> TypedColumn::cell_value(std::span<const uint8_t> record, size_t& pos, uint8_t tag) {
  auto r = payload_ref(record, pos, tag);
  if (!r) return std::nullopt;
  return owned_from_record(*r);
}

}  // namespace ombrix
