// Query semantics of values: the loose equality and partial ordering that
// every filter, sort, pattern test and Cypher comparison shares, the value
// arithmetic behind `+` and `-`, and the plain text of a value.
//
// These differ on purpose from Value's own `eq` / `cmp` (datatypes/values.h),
// which are structural and total so that values can key hash maps and sorted
// containers. Here the three numeric kinds meet each other, Null equals
// nothing, and a date may be ordered against a text that holds a date. A
// text is only ever a text: one that spells a list equals no list and no
// element of one.
//
// All functions are pure, keep no state and may run on many threads at once.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "datatypes/date.h"
#include "datatypes/values.h"

namespace ombrix {

// UniqueId, Int64 or Float64, and such a value as a double (UniqueId
// exactly, Int64 rounding to nearest).
bool is_numeric_value(const Value& v);
double numeric_as_double(const Value& v);

// Equality of filter conditions, pattern properties, connection filters and
// Cypher's = and <>. Never true when either side is Null.
bool values_equal(const Value& a, const Value& b);

// Ordering of range conditions, sorts, Cypher comparisons, ORDER BY, MIN and
// MAX. `unordered` when the two values cannot be compared (mixed kinds, NaN,
// a text that is no date against a date, same-kind composites). Null orders
// before every other value and equal to Null.
std::partial_ordering compare_values(const Value& a, const Value& b);

// The date a text holds under the first of "%Y-%m-%d", "%Y/%m/%d",
// "%d-%m-%Y" and "%m/%d/%Y" that matches the whole text; none otherwise.
// Years are an optional sign and digits, months and days one or two digits.
std::optional<Date> parse_loose_date(std::string_view text);

// Integers for arithmetic: Int64, and UniqueId (a node id loaded from an
// integer column) read as the Int64 of the same number.
std::optional<int64_t> integer_operand(const Value& v);

// The error of an integer operation whose exact result lies outside the
// 64-bit range ("integer overflow in +"): integers never wrap round.
std::string integer_overflow(std::string_view op);

// left + right: integers add exactly (an error when the sum leaves the
// 64-bit range), lists join (a list and an element other than Null append or
// prepend it),
// dates move by days or by a duration, texts join with the plain text of the
// other side, other numeric pairs add as doubles; a pairing without meaning
// gives Null. A date moved outside the supported calendar, or by a day count
// outside 32 bits, also gives Null.
Expected<Value, std::string> add_values(const Value& left, const Value& right);

// left - right: integers subtract exactly (an error on overflow), dates move
// back or give the day distance as a Duration, durations subtract field by
// field, other numeric pairs subtract as doubles; everything else gives Null.
Expected<Value, std::string> subtract_values(const Value& left, const Value& right);

// The two plain texts joined; Null when either side is Null.
Expected<Value, std::string> concat_values(const Value& left, const Value& right);

// Every structurally distinct value that values_equal calls equal to `v`,
// for exact-key lookups (hash maps, property indexes) that must find what
// the query equality finds: numbers in each numeric kind. Empty for Null and
// NaN; none when the keys cannot be listed (an integral float from 2^53 up
// equals many integers).
std::optional<std::vector<Value>> loose_equal_keys(const Value& v);

// The plain text of a value: what text joining and Cypher's text conversion
// show ("null" for Null, "2.0" for an integral float, dates as YYYY-MM-DD).
std::string value_to_string(const Value& v);
void append_value_string(std::string& out, const Value& v);

}  // namespace ombrix
