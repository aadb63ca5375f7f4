// The JSON reader of the records stored in graph metadata.
//
// Reading happens in two steps. `parse` turns the text into a tree of
// `json::Value`s that keeps what record readers need and a plain JSON
// library drops: object members in document order with repeated keys kept,
// and the position of every value and key. Record readers then walk the tree
// in document order, so the first error they meet is the first one a
// streaming reader would meet, and report it with the position at which such
// a reader stops:
//
//   "duplicate field `{}` at line {} column {}"   just after the repeated key
//   "missing field `{}` at line {} column {}"     just after the object's '}'
//   "invalid length {}, expected {} at line ..."  just after the array's ']'
//   "invalid type: {}, expected {} at line ..."   after a scalar's last
//                                                 character, or after the
//                                                 '[' / '{' of a container
//
// Lines count from 1; the column is the number of bytes of that line read so
// far (so the column of a character is its 1-based byte position). Syntax
// errors come from the JSON library with the same position suffix.
//
// Every function returns its error as a message text; nothing throws.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/result.h"

namespace ombrix::json {

template <class T>
using ReadResult = Expected<T, std::string>;

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

// One JSON value. Integers that fit are UInt (non-negative) or Int
// (negative, or built that way by a writer); other numbers are Float.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string text;             // String: the content; Float: the number as written
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, repeated keys kept
  Position first;               // after the value's first character
  Position last;                // after the value's last character
  Position start;               // at the value's first character (its 1-based column)

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }

  // Builders for the writers.
  static Value null();
  static Value from_bool(bool b);
  static Value from_int(int64_t v);
  static Value from_uint(uint64_t v);
  static Value from_float(double v);  // written as null when not finite
  static Value from_string(std::string s);
  static Value array();
  static Value object();
  // Appends to an array / object; returns the appended value.
  Value& push(Value v);
  Value& add(std::string key, Value v);
  // The value of the last member named `key`, or null when none.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Value value;
};

inline Value Value::null() { return Value{}; }

// Containers nest at most this deep; deeper input is refused.
inline constexpr size_t kMaxDepth = 128;

struct ParseOptions {
  // Word three syntax errors as document readers do, instead of with the
  // library's text: text after the value is "trailing characters", a comma
  // before a closing bracket "trailing comma", and an early end of the text
  // "EOF while parsing a value" (or "a list", "an object").
  bool name_trailing = false;
};

// Parses one JSON value; white space (space, tab, line feed, carriage return)
// may stand before and after it, nothing else.
ReadResult<Value> parse(std::string_view text, ParseOptions options = {});

// Refuses containers nested `max_depth` levels deep (the outermost value is
// level 1) with "recursion limit exceeded" just after the opening bracket of
// the first such container in document order.
ReadResult<void> check_depth(const Value& v, size_t max_depth);

// ---- messages -------------------------------------------------------------

// `message` followed by " at line {} column {}".
std::string at(std::string_view message, Position pos);
// What a value is, as type errors name it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
// Where a reader that looked at `v` stops: after a scalar, or after the
// opening bracket of a container.
Position stop_position(const Value& v);

std::string invalid_type(const Value& found, std::string_view expected);
// The same message reported at `pos`: for values a reader buffered first and
// reads afterwards, which it reports where the buffered value ends.
std::string invalid_type_at(const Value& found, std::string_view expected, Position pos);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(size_t found, std::string_view expected, Position pos);
std::string missing_field(std::string_view field, Position pos);
std::string duplicate_field(std::string_view field, Position pos);

// ---- readers of plain values ----------------------------------------------
// The expected texts of their type errors: "a string", "a boolean", "u64",
// "u32", "f64", "a sequence", "a map", "a tuple of size 2".

ReadResult<std::string> read_string(const Value& v);
ReadResult<std::optional<std::string>> read_optional_string(const Value& v);  // null: none
ReadResult<bool> read_bool(const Value& v);
ReadResult<uint64_t> read_u64(const Value& v);
ReadResult<uint32_t> read_u32(const Value& v);
ReadResult<double> read_f64(const Value& v);  // any number
ReadResult<std::vector<std::string>> read_string_list(const Value& v);
// Repeated names collapse into one.
ReadResult<absl::flat_hash_set<std::string>> read_string_set(const Value& v);
// An object of string values; a name given twice keeps the later value.
ReadResult<absl::flat_hash_map<std::string, std::string>> read_string_map(const Value& v);
// A two-element array of strings.
ReadResult<std::pair<std::string, std::string>> read_string_pair(const Value& v);

// An object whose member values are read by `read_one`; a name given twice
// keeps the later value.
template <class T, class F>
ReadResult<absl::flat_hash_map<std::string, T>> read_map(const Value& v, F&& read_one) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  absl::flat_hash_map<std::string, T> out;
  out.reserve(v.members.size());
  for (const Member& m : v.members) {
    ReadResult<T> one = read_one(m.value);
    if (!one) return unexpected(std::move(one).error());
    out.insert_or_assign(m.key, std::move(one).value());
  }
  return out;
}

// An array whose elements are read by `read_one`.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const Value& v, F&& read_one) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    ReadResult<T> one = read_one(item);
    if (!one) return unexpected(std::move(one).error());
    out.push_back(std::move(one).value());
  }
  return out;
}

// ---- records ----------------------------------------------------------------

// The shape of a record: its name and its fields in field order.
struct RecordShape {
  std::string_view name;                      // "TemporalConfig"
  std::span<const std::string_view> fields;  // field names in field order (at most 64)
  // Bit i set: field i must be present in the object form.
  uint64_t required = 0;
  // The array form must give at least this many values.
  size_t min_values = 0;
  // Other names of fields, read as the field and named by its main key when
  // the field is given twice.
  struct Alias {
    std::string_view name;
    size_t field;
  };
  std::span<const Alias> aliases = {};
  // An array form longer than the fields fails with "trailing characters" at
  // the first extra value rather than with the invalid-length message.
  bool extra_values_trail = false;
};

// Reads a record given as an object (unknown keys skipped, a repeated known
// key refused, required keys checked in field order once the object ends) or
// as an array of its values in field order (fewer than `min_values` or more
// than there are fields refused with the invalid-length message against
// "struct {name} with {field count} elements"). `on_field(index, value)`
// reads one field and returns ReadResult<void>; the fields not given keep
// whatever the caller set before. Anything else is a type error against
// "struct {name}".
template <class F>
ReadResult<void> read_record(const Value& v, const RecordShape& shape, F&& on_field);

// ---- implementation details -------------------------------------------------

namespace detail {
std::string record_expectation(const RecordShape& shape);  // "struct X with N elements"
std::string record_name(const RecordShape& shape);         // "struct X"
}  // namespace detail

template <class F>
ReadResult<void> read_record(const Value& v, const RecordShape& shape, F&& on_field) {
  assert(shape.fields.size() <= 64);
  if (v.is_object()) {
    uint64_t seen = 0;
    for (const Member& m : v.members) {
      const size_t count = shape.fields.size();
      size_t index = count;
      for (size_t i = 0; i < count; ++i) {
        if (shape.fields[i] == m.key) {
          index = i;
          break;
        }
      }
      if (index == count) {
        for (const RecordShape::Alias& alias : shape.aliases) {
          if (alias.name == m.key) {
            index = alias.field;
            break;
          }
        }
      }
      if (index == count) continue;  // unknown key: skipped
      const uint64_t bit = uint64_t{1} << index;
      if (seen & bit) return unexpected(duplicate_field(shape.fields[index], m.key_end));
      seen |= bit;
      ReadResult<void> r = on_field(index, m.value);
      if (!r) return r;
    }
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      const uint64_t bit = uint64_t{1} << i;
      if ((shape.required & bit) && !(seen & bit)) return unexpected(missing_field(shape.fields[i], v.last));
    }
    return {};
  }
  if (v.is_array()) {
    const size_t given = v.items.size();
    const size_t count = shape.fields.size();
    const size_t n = given < count ? given : count;
    for (size_t i = 0; i < n; ++i) {
      ReadResult<void> r = on_field(i, v.items[i]);
      if (!r) return r;
    }
    if (given > count && shape.extra_values_trail) return unexpected(at("trailing characters", v.items[count].start));
    if (given < shape.min_values || given > count)
      return unexpected(invalid_length(given, detail::record_expectation(shape), v.last));
    return {};
  }
  return unexpected(invalid_type(v, detail::record_name(shape)));
}

}  // namespace ombrix::json
