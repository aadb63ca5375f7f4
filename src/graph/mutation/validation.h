// Small pure helpers shared by the checks that name things in messages:
// the "Did you mean" hint for a misspelt name, the type name of a value,
// the declared property-type spellings a schema accepts, and the two texts
// by which a report names a node.
//
// None of these keep state or fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/values.h"

namespace ombrix {

class DirGraph;

// The text as a sequence of code points, each replaced by its Unicode
// lower-case mapping (one code point may become several, as U+0130 does).
// Invalid UTF-8 bytes count as U+FFFD.
std::u32string lower_case_chars(std::string_view text);
// The same, encoded back to UTF-8.
std::string lower_case(std::string_view text);

// Levenshtein distance of two code-point sequences (insertion, deletion and
// substitution each cost 1).
size_t edit_distance(std::u32string_view a, std::u32string_view b);

// The hint " Did you mean '<candidate>'?" (leading blank) naming the
// candidate closest to `text`, or "" when none qualifies. Names are compared
// lower-cased; a candidate qualifies at a distance of 1 up to
// min(max(bytes of text, 2), 4), so a case-only difference (distance 0) is
// never suggested. On equal distance the earlier candidate wins; the
// candidate is written as given.
std::string closest_name(std::string_view text, std::span<const std::string> candidates);
std::string closest_name(std::string_view text, std::span<const std::string_view> candidates);

// "integer" (UniqueId and Int64), "float", "string", "boolean", "datetime",
// "point", "null", "noderef", "duration", "node", "relationship", "path",
// "list" or "map".
std::string_view value_type_name(ValueTag tag);
inline std::string_view value_type_name(const Value& v) { return value_type_name(v.tag()); }

// Whether a value of kind `tag` fits the declared type name. Declared names
// are compared lower-cased:
//   str string                              -> String
//   int i64 int64 integer uniqueid          -> UniqueId, Int64
//   f64 float float64 double number         -> UniqueId, Int64, Float64
//   bool boolean                            -> Boolean
//   date datetime                           -> DateTime
//   point                                   -> Point
//   null                                    -> Null
// Any other spelling accepts every kind, so a null value fits only "null"
// and unknown spellings.
bool schema_type_accepts(ValueTag tag, std::string_view declared);

// The canonical name of a declared type ("Int" -> "integer",
// "DOUBLE" -> "float"); "null" and unknown spellings come back unchanged, in
// their own letter case.
std::string normalize_schema_type(std::string_view declared);

// How a report names a node.
struct NodeLabel {
  std::string type_name;  // through the interner; "<unknown>" (with the BUG line) for a missing key
  std::string title;      // a String title as is, any other value in its debug form
};

// The node's type name and title text; both "Unknown" when no node lives at
// `node`. A columnar node whose record holds no title reads its store's row.
NodeLabel node_title_and_type(const DirGraph& graph, uint32_t node);

// The title text of a title value: a String as is, anything else (Null
// included) as Value::debug_text() ("Int64(5)", "Null").
std::string title_text(const Value& title);

}  // namespace ombrix
