/*
 * Gives dynamically typed values their loose equality, their partial order, the plus, minus and
 * concatenation operators, and their text form. The public functions look at the tags of both
 * operands and pass each accepted pair to a small helper; a pair that an arithmetic operator does
 * not accept yields Null, while an integer result outside 64 bits yields an error text. Ordering a
 * date against a string goes through the loose date parser, and joining with a string goes through
 * the text form. No state is kept between calls. The key listing at the end has to stay in step
 * with the equality rules: a change to one needs the same change in the other.
 */
#include "graph/core/value_operations.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "common/text.h"
#include "datatypes/value_format.h"

namespace ombrix {
namespace {

bool is_numeric(ValueTag t) {
  return t == ValueTag::UniqueId || t == ValueTag::Int64 || t == ValueTag::Float64;
}

// The double of a numeric value: UniqueId exactly, Int64 rounding to nearest.
double as_double(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    // Any tag other than the two integer kinds is read as a float, so callers must have checked
    // is_numeric first.
    default: return v.as_float64();
  }
}

// For an infinity or a NaN the difference is NaN, so both count as not integral.
bool is_integral(double f) { return f - std::trunc(f) == 0.0; }

// The comparison is made in 64 bits, so the integer 4294967296 does not wrap round to match id 0.
bool unique_id_equals_int(uint32_t u, int64_t i) { return i >= 0 && static_cast<uint64_t>(i) == u; }

// Every 32-bit id has an exact double, so no rounding can make two different ids match the same
// float.
bool unique_id_equals_float(uint32_t u, double f) {
  return is_integral(f) && f == static_cast<double>(u);
}

// Numbers of different kinds; false for any other pairing.
bool numbers_equal(const Value& a, const Value& b) {
  // Two values of the same kind also end in false here, which is why values_equal tries Value::eq
  // before calling this.
  ValueTag ta = a.tag(), tb = b.tag();
  if (ta == ValueTag::UniqueId && tb == ValueTag::Int64) return unique_id_equals_int(a.as_unique_id(), b.as_int64());
  if (ta == ValueTag::Int64 && tb == ValueTag::UniqueId) return unique_id_equals_int(b.as_unique_id(), a.as_int64());
  if (ta == ValueTag::UniqueId && tb == ValueTag::Float64)
    return unique_id_equals_float(a.as_unique_id(), b.as_float64());
  if (ta == ValueTag::Float64 && tb == ValueTag::UniqueId)
    return unique_id_equals_float(b.as_unique_id(), a.as_float64());
  // The integer is rounded to the nearest double first, so 9007199254740993 equals the float
  // 9007199254740992.0. loose_equal_keys relies on exactly this conversion.
  if (ta == ValueTag::Int64 && tb == ValueTag::Float64) return static_cast<double>(a.as_int64()) == b.as_float64();
  if (ta == ValueTag::Float64 && tb == ValueTag::Int64) return a.as_float64() == static_cast<double>(b.as_int64());
  return false;
}

template <class T>
std::partial_ordering order_of(T a, T b) {
  // Reports equivalent when neither side is less, which is right only for totally ordered types. A
  // NaN would come out equal to everything, so floats are compared with the built-in operator
  // instead.
  return a < b ? std::partial_ordering::less
               : b < a ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  ValueTag ta = a.tag(), tb = b.tag();
  // One float is enough to compare both sides as doubles; a NaN is then unordered against any
  // number, and large integers are rounded just as in numbers_equal.
  if (ta == ValueTag::Float64 || tb == ValueTag::Float64) return as_double(a) <=> as_double(b);
  if (ta == ValueTag::UniqueId && tb == ValueTag::UniqueId) return order_of(a.as_unique_id(), b.as_unique_id());
  // Ids and integers meet in int64_t, which holds every 32-bit id, so id 5 correctly ranks above
  // -1.
  auto wide = [](const Value& v) -> int64_t {
    return v.is(ValueTag::UniqueId) ? static_cast<int64_t>(v.as_unique_id()) : v.as_int64();
  };
  return order_of(wide(a), wide(b));
}

// ---- strftime-style date texts ----

// Reads between `min` and `max` digits at `pos`; none when fewer than `min`.
std::optional<int64_t> read_digits(std::string_view s, size_t& pos, size_t min, size_t max) {
  // On return pos stands after the last digit taken, even when too few were found. The accumulator
  // has no overflow check and relies on a small max; the callers here pass at most 9.
  size_t start = pos;
  int64_t v = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
  if (pos - start < min) return std::nullopt;
  return v;
}

enum class Field : uint8_t { Year, Month, Day };

// One pattern: three fields with one separator character between them.
std::optional<Date> parse_with(std::string_view s, const Field (&order)[3], char sep) {
  int64_t year = 0, month = 0, day = 0;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // The separator must match exactly, so a text that mixes '-' and '/' fails every pattern.
      if (pos >= s.size() || s[pos] != sep) return std::nullopt;
      ++pos;
    }
    std::optional<int64_t> v;
    switch (order[i]) {
      case Field::Year: {
        bool negative = false;
        // A sign is accepted on the year alone and is consumed before the digits are read.
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
        // Nine digits keep the value far from overflow. A tenth digit stays unread and then fails
        // the separator or end-of-text check.
        v = read_digits(s, pos, 1, 9);
        if (v) year = negative ? -*v : *v;
        break;
      }
      case Field::Month:
        v = read_digits(s, pos, 1, 2);
        if (v) month = *v;
        break;
      case Field::Day:
        v = read_digits(s, pos, 1, 2);
        if (v) day = *v;
        break;
    }
    if (!v) return std::nullopt;
  }
  // Leftover text rejects the pattern, and this is what tells the field orders apart: 05-01-2024
  // read year first takes 20 as the day and leaves 24, so the day-first pattern gets its turn.
  if (pos != s.size()) return std::nullopt;
  // The year is checked while still 64 bits wide, so the narrowing below cannot change it. Month
  // and day have at most two digits and go to from_ymd without a range check here.
  if (year < Date::kMinYear || year > Date::kMaxYear) return std::nullopt;
  return Date::from_ymd(static_cast<int32_t>(year), static_cast<uint32_t>(month), static_cast<uint32_t>(day));
}

// ---- date shifts ----

Value shift_date(Date d, int64_t days) {
  // Limiting the shift to 32 bits first means the 64-bit sum below cannot overflow. Shifts beyond
  // that, and results from_days turns down, become Null rather than an error.
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
    return Value::null();
  std::optional<Date> moved = Date::from_days(int64_t{d.days_since_epoch()} + days);
  return moved ? Value::date(*moved) : Value::null();
}

// A month counts as a flat 30 days and the seconds are ignored, so 2 months and 5 days shift a
// date by 65 days whatever the calendar says.
int64_t duration_days(const Duration& d) { return int64_t{d.months} * 30 + d.days; }

template <class T>
T wrap_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // Signed overflow is undefined, so the sum is taken unsigned and converted back: the largest
  // 32-bit value plus 1 becomes the smallest. Duration parts therefore wrap, unlike plain
  // integers, which report an error.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
T wrap_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

// Narrower than is_numeric: floats are left out, so they never enter the overflow-checked integer
// path.
bool is_integer(ValueTag t) { return t == ValueTag::Int64 || t == ValueTag::UniqueId; }
int64_t integer_of(const Value& v) {
  return v.is(ValueTag::UniqueId) ? int64_t{v.as_unique_id()} : v.as_int64();
}

// A list and a list join; a list and any other value but Null take it as
// one more item at that end.
Value join_lists(const Value& left, const Value& right) {
  ValueList out;
  // Only one level is opened: [1] and [[2], 3] give [1, [2], 3]. A Null would be added as an item,
  // so add_values returns before calling this when either side is Null.
  auto take = [&](const Value& v) {
    if (v.is(ValueTag::List)) out.insert(out.end(), v.as_list().begin(), v.as_list().end());
    else out.push_back(v);
  };
  take(left);
  take(right);
  return Value::list(std::move(out));
}

// An integral double in fixed notation with one decimal: the exact decimal
// expansion, so 1e20 prints all its digits and -0.0 keeps its sign.
void append_fixed_1dp(std::string& out, double x) {
  // The first call only measures the length. The buffer gets one extra byte for the terminator
  // that snprintf writes, and the resize cuts it off again.
  int n = std::snprintf(nullptr, 0, "%.1f", x);
  if (n <= 0) return;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), "%.1f", x);
  buf.resize(static_cast<size_t>(n));
  out += buf;
}

}  // namespace

bool values_equal(const Value& a, const Value& b) {
  // Null equals nothing, not even another Null, whereas compare_values ranks two Nulls as
  // equivalent.
  if (a.is_null() || b.is_null()) return false;
  if (Value::eq(a, b)) return true;
  if (is_numeric(a.tag()) && is_numeric(b.tag())) return numbers_equal(a, b);
  return false;
}

std::partial_ordering compare_values(const Value& a, const Value& b) {
  // Null ranks below every other value. This must come before the tag checks, which would
  // otherwise call Null against a number unordered.
  if (a.is_null()) return b.is_null() ? std::partial_ordering::equivalent : std::partial_ordering::less;
  if (b.is_null()) return std::partial_ordering::greater;
  ValueTag ta = a.tag(), tb = b.tag();
  if (is_numeric(ta) && is_numeric(tb)) return compare_numbers(a, b);
  if (ta != tb) {
    if (ta == ValueTag::DateTime && tb == ValueTag::String) {
      // A string that does not parse as a date is unordered against it, so neither less nor
      // greater holds.
      std::optional<Date> d = parse_loose_date(b.as_string());
      return d ? a.as_date() <=> *d : std::partial_ordering::unordered;
    }
    if (ta == ValueTag::String && tb == ValueTag::DateTime) {
      std::optional<Date> d = parse_loose_date(a.as_string());
      return d ? *d <=> b.as_date() : std::partial_ordering::unordered;
    }
    return std::partial_ordering::unordered;
  }
  switch (ta) {
    case ValueTag::String: {
      // string_view compares as unsigned bytes (char_traits<char>::compare).
      int c = std::string_view(a.as_string()).compare(b.as_string());
      return c < 0 ? std::partial_ordering::less
                   : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
    }
    case ValueTag::Boolean: return order_of(a.as_boolean(), b.as_boolean());
    case ValueTag::DateTime: return a.as_date() <=> b.as_date();
    // Two values of a kind without an order here, such as lists, points or durations, are
    // unordered even when they are equal.
    default: return std::partial_ordering::unordered;
  }
}

std::optional<Date> parse_loose_date(std::string_view text) {
  using F = Field;
  static constexpr F kYmd[3] = {F::Year, F::Month, F::Day};
  static constexpr F kDmy[3] = {F::Day, F::Month, F::Year};
  static constexpr F kMdy[3] = {F::Month, F::Day, F::Year};
  // The first pattern that fits wins, so the order settles ambiguous texts. With slashes the month
  // comes before the day: 1/2/2024 is 2 January, while 1-2-2024 is 1 February.
  if (auto d = parse_with(text, kYmd, '-')) return d;
  if (auto d = parse_with(text, kYmd, '/')) return d;
  if (auto d = parse_with(text, kDmy, '-')) return d;
  return parse_with(text, kMdy, '/');
}

std::optional<int64_t> integer_operand(const Value& v) {
  // A float gives none even when it is integral, so 3.0 is not an integer operand.
  if (!is_integer(v.tag())) return std::nullopt;
  return integer_of(v);
}

std::string integer_overflow(std::string_view op) {
  std::string out = "integer overflow in ";
  out += op;
  out += ": the result lies outside the 64-bit integer range";
  return out;
}

Expected<Value, std::string> add_values(const Value& left, const Value& right) {
  ValueTag tl = left.tag(), tr = right.tag();
  // Two ids also add up to an Int64, so their sum may exceed the 32-bit id range.
  if (is_integer(tl) && is_integer(tr)) {
    int64_t sum = 0;
    if (__builtin_add_overflow(integer_of(left), integer_of(right), &sum)) return unexpected(integer_overflow("+"));
    return Value::int64(sum);
  }
  // Lists are handled before strings, so "a" + [1] gives the list ["a", 1] and not a text.
  if (tl == ValueTag::List || tr == ValueTag::List) {
    if (tl == ValueTag::Null || tr == ValueTag::Null) return Value::null();
    return join_lists(left, right);
  }
  if (tl == ValueTag::Int64 && tr == ValueTag::DateTime) return shift_date(right.as_date(), left.as_int64());
  if (tl == ValueTag::DateTime && tr == ValueTag::Int64) return shift_date(left.as_date(), right.as_int64());
  if (tl == ValueTag::DateTime && tr == ValueTag::Duration)
    return shift_date(left.as_date(), duration_days(right.as_duration()));
  if (tl == ValueTag::Duration && tr == ValueTag::DateTime)
    return shift_date(right.as_date(), duration_days(left.as_duration()));
  if (tl == ValueTag::Duration && tr == ValueTag::Duration) {
    const Duration& a = left.as_duration();
    const Duration& b = right.as_duration();
    return Value::duration(wrap_add(a.months, b.months), wrap_add(a.days, b.days), wrap_add(a.seconds, b.seconds));
  }
  if (tl == ValueTag::String) {
    if (tr == ValueTag::Null) return Value::null();
    std::string out = left.as_string();
    append_value_string(out, right);
    return Value::string(std::move(out));
  }
  // This has to precede the string case below, or Null + "a" would produce the text "nulla".
  if (tl == ValueTag::Null) return Value::null();
  if (tr == ValueTag::String) {
    std::string out = value_to_string(left);
    out += right.as_string();
    return Value::string(std::move(out));
  }
  // Integer pairs have returned above, so at least one side is a float here.
  if (is_numeric(tl) && is_numeric(tr)) return Value::float64(as_double(left) + as_double(right));
  return Value::null();
}

Expected<Value, std::string> subtract_values(const Value& left, const Value& right) {
  ValueTag tl = left.tag(), tr = right.tag();
  if (is_integer(tl) && is_integer(tr)) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(integer_of(left), integer_of(right), &difference))
      return unexpected(integer_overflow("-"));
    return Value::int64(difference);
  }
  if (tl == ValueTag::DateTime && tr == ValueTag::Int64) {
    // Negating INT64_MIN would overflow; it is outside the accepted counts.
    if (right.as_int64() == std::numeric_limits<int64_t>::min()) return Value::null();
    return shift_date(left.as_date(), -right.as_int64());
  }
  if (tl == ValueTag::DateTime && tr == ValueTag::DateTime) {
    int64_t days = int64_t{left.as_date().days_since_epoch()} - right.as_date().days_since_epoch();
    // The difference is checked before it is narrowed to the 32-bit day count of a duration.
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
      return Value::null();
    return Value::duration(0, static_cast<int32_t>(days), 0);
  }
  if (tl == ValueTag::DateTime && tr == ValueTag::Duration)
    return shift_date(left.as_date(), -duration_days(right.as_duration()));
  if (tl == ValueTag::Duration && tr == ValueTag::Duration) {
    const Duration& a = left.as_duration();
    const Duration& b = right.as_duration();
    return Value::duration(wrap_sub(a.months, b.months), wrap_sub(a.days, b.days), wrap_sub(a.seconds, b.seconds));
  }
  if (is_numeric(tl) && is_numeric(tr)) return Value::float64(as_double(left) - as_double(right));
  return Value::null();
}

Expected<Value, std::string> concat_values(const Value& left, const Value& right) {
  // Unlike plus, concatenation turns both sides into text whatever their kind: 1 and 2 give "12",
  // where add_values gives 3.
  if (left.is_null() || right.is_null()) return Value::null();
  std::string out = value_to_string(left);
  append_value_string(out, right);
  return Value::string(std::move(out));
}

void append_value_string(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: append_int(out, v.as_unique_id()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: {
      double f = v.as_float64();
      // An integral float keeps one decimal, so 3.0 prints as "3.0" and stays distinct from the
      // integer 3. Infinities and NaN are not integral and take the other branch.
      if (is_integral(f))
        append_fixed_1dp(out, f);
      else
        out += format_float_plain(f);
      return;
    }
    case ValueTag::String: out += v.as_string(); return;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; return;
    case ValueTag::DateTime: out += format_date(v.as_date()); return;
    case ValueTag::Point:
      out += "point(";
      out += format_float_plain(v.as_point().lat);
      out += ", ";
      out += format_float_plain(v.as_point().lon);
      out += ')';
      return;
    case ValueTag::Null: out += "null"; return;
    case ValueTag::NodeRef:
      out += "node#";
      append_int(out, v.as_node_ref());
      return;
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "duration(M=";
      append_int(out, d.months);
      out += ", D=";
      append_int(out, d.days);
      out += ", S=";
      append_int(out, d.seconds);
      out += ')';
      return;
    }
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: out += format_value(v); return;
  }
}

std::string value_to_string(const Value& v) {
  std::string out;
  append_value_string(out, v);
  return out;
}

bool is_numeric_value(const Value& v) { return is_numeric(v.tag()); }
// The value must be numeric; check is_numeric_value first.
double numeric_as_double(const Value& v) { return as_double(v); }

namespace {
// From this magnitude on, neighbouring integers share a double, so a float no longer names a
// single integer.
constexpr double kKeysTwo53 = 9007199254740992.0;
}  // namespace

// The structurally distinct keys that the loose equality accepts for `v`,
// or none when they cannot be listed (a huge integral float equals many
// integers).
std::optional<std::vector<Value>> loose_equal_keys(const Value& v) {
  // An empty list means that nothing can match, while none means that the matches cannot be
  // listed; callers must keep the two apart.
  std::vector<Value> keys;
  switch (v.tag()) {
    case ValueTag::Null: return keys;  // equals nothing
    case ValueTag::Int64: {
      int64_t i = v.as_int64();
      keys.push_back(v);
      // values_equal converts the integer the same way, so this is the one float it accepts, even
      // when the conversion rounds.
      keys.push_back(Value::float64(static_cast<double>(i)));
      // Without the range check the cast would wrap, and 4294967296 would wrongly list id 0. For
      // -3 the keys are just -3 and -3.0.
      if (i >= 0 && i <= int64_t{std::numeric_limits<uint32_t>::max()}) keys.push_back(Value::unique_id(uint32_t(i)));
      return keys;
    }
    case ValueTag::UniqueId: {
      uint32_t u = v.as_unique_id();
      keys.push_back(v);
      keys.push_back(Value::int64(u));
      keys.push_back(Value::float64(u));
      return keys;
    }
    case ValueTag::Float64: {
      double f = v.as_float64();
      // No number equals a NaN, so its list stays empty.
      if (std::isnan(f)) return keys;
      keys.push_back(v);
      if (f - std::trunc(f) != 0.0) return keys;  // no integer equals it (infinities included)
      if (std::fabs(f) >= kKeysTwo53) return std::nullopt;
      keys.push_back(Value::int64(static_cast<int64_t>(f)));
      // The integral float 7.0 thus lists 7.0, the integer 7 and id 7, while -7.0 gets no id.
      if (f >= 0 && f <= double(std::numeric_limits<uint32_t>::max())) keys.push_back(Value::unique_id(uint32_t(f)));
      return keys;
    }
    // Other kinds have no cross-kind equality in values_equal, so the value itself is the single
    // key.
    default: keys.push_back(v); return keys;
  }
}

}  // namespace ombrix
