// Value rules of the Cypher evaluators: `*`, `/`, `%`, comparisons, the
// coercions and the readers of list, map and vector text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "re2/re2.h"

namespace ombrix::cypher {

namespace {

// Applies the evaluators' value semantics: two integers are computed exactly in 64 bits and report
// overflow as an error, other numeric pairs go through double, and operands that are not numbers
// give null. Text is read in layers: scan_list_text finds separators outside quotes and brackets,
// split_list_items cuts at the commas, and parse_scalar_text gives each piece a type;
// value_as_list and map_text_get combine them. The strict number parsers underneath accept no
// surrounding white space, so callers that tolerate it trim first. No function here keeps state
// between calls, and the string views that trimming and splitting return point into the caller's
// text, which must outlive them.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// ---- text scanning ----------------------------------------------------------

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one scalar value at `pos`; a byte that starts no valid sequence is
// taken on its own (as a value no valid sequence yields), so text that is
// not UTF-8 still splits into units and nothing is read past the end.
char32_t next_scalar(std::string_view s, size_t& pos) {
  // Reads s[pos] unchecked, so callers must keep pos below s.size(). Every path moves pos forward
  // by at least one byte, which is what ends the callers' loops.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  // For example, the bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9 and move pos by 2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(pos + 1)) {
    char32_t cp = (char32_t{b0} & 0x1F) << 6 | byte(pos + 1);
    pos += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(pos + 1) && cont(pos + 2)) {
    char32_t cp = (char32_t{b0} & 0x0F) << 12 | byte(pos + 1) << 6 | byte(pos + 2);
    // Rejects overlong three-byte forms and the surrogate range. A rejected sequence falls through
    // to the single-byte case at the end, so its continuation bytes are then taken one by one as
    // well.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      pos += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
    char32_t cp = (char32_t{b0} & 0x07) << 18 | byte(pos + 1) << 12 | byte(pos + 2) << 6 | byte(pos + 3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      pos += 4;
      return cp;
    }
  }
  pos += 1;
  // Lies above 0x10FFFF, the last code point, and differs for each byte value, so a stray byte
  // equals neither a real character nor a different stray byte when levenshtein_distance compares
  // units.
  return 0x110000 + b0;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  // Decodes whole characters instead of testing bytes, because 0x85 and 0xA0 are white space as
  // code points but also occur as continuation bytes inside other characters.
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_unicode_space(next_scalar(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // Walk forward to find where the trailing run of white space starts.
  size_t end = 0, pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_scalar(s, pos);
    // end follows the last character that is not white space, so inner spaces survive: "a b  "
    // stops at 3. Text that is all white space leaves end at 0 and gives an empty view.
    if (!is_unicode_space(c)) end = pos;
  }
  return s.substr(0, end);
}

// Optional sign, then one or more ASCII digits and nothing else.
std::optional<int64_t> parse_strict_int64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value.
  int64_t acc = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which rounds this negative bound up to exactly the smallest acc that still fits. With
    // acc at -922337203685477580, digit 8 gives that same bound and passes, reaching the minimum,
    // while digit 9 gives a bound ending in 579 and is refused.
    if (acc < (kInt64Min + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no positive int64 form, and negating the
    // minimum would overflow.
    if (acc == kInt64Min) return std::nullopt;
    acc = -acc;
  }
  return acc;
}

// "+" or nothing, then ASCII digits, within 32 bits.
std::optional<uint32_t> parse_strict_uint32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
  uint64_t acc = 0;
  for (char c : s) {
    acc = acc * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps acc within 32 bits before the next step, so the 64-bit
    // accumulator cannot wrap however long the text is.
    if (acc > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(acc);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The decimal float syntax: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits],
// or [sign] inf / infinity / nan in any letter case. Nothing around it.
template <class F>
std::optional<F> parse_float_text(std::string_view s) {
  // The sign is taken off here because from_chars does not accept a leading plus. It is put back
  // at the end, so "-0" gives negative zero; a NaN drops its sign.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity"))
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  if (iequals_ascii(s, "nan")) return std::numeric_limits<F>::quiet_NaN();

  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
  // "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  F value{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when the result over- or underflows:
    // decide by the decimal magnitude of the first significant digit.
    const std::string_view mantissa = s.substr(0, mantissa_end);
    // Without a point, find gives npos, and the clamp makes the whole mantissa the integer part.
    // The clamp on the next substr start matters too, since a start past the end would throw.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::string_view int_part = mantissa.substr(0, point);
    const std::string_view frac_part = mantissa.substr(std::min(point + 1, mantissa.size()));
    // The value is 0.d... x 10^(magnitude + exponent).
    long long magnitude = 0;
    if (const size_t nz = int_part.find_first_not_of('0'); nz != std::string_view::npos) {
      // Counts integer digits from the first one that is not zero: "123.4" has magnitude 3, being
      // 0.1234 x 10^3. In the other branch, the zeros after the point count downward, so "0.001"
      // has magnitude -2, being 0.1 x 10^-2.
      magnitude = static_cast<long long>(int_part.size() - nz);
    } else {
      const size_t fz = frac_part.find_first_not_of('0');
      magnitude = -static_cast<long long>(fz == std::string_view::npos ? frac_part.size() : fz);
    }
    long long exponent = 0;
    if (mantissa_end < s.size()) {
      std::string_view e = s.substr(mantissa_end + 1);
      bool eneg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        eneg = e[0] == '-';
        e.remove_prefix(1);
      }
      for (char c : e) {
        // The cap keeps a very long exponent from overflowing the accumulator while leaving it far
        // beyond the range of either float type.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      }
      if (eneg) exponent = -exponent;
    }
    // The range error already says that the value does not fit, so only the direction is left to
    // decide. "1e400" has 1 + 400 > 0 and becomes infinity; "1e-400" has 1 - 400 < 0 and becomes
    // zero.
    value = (magnitude + exponent > 0) ? std::numeric_limits<F>::infinity() : F{0};
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Walks text like a list body: tracks quotes (inside one, a backslash makes
// the next byte ordinary, so the piece "a\\" written by split() closes at its
// quote, as UNWIND reads it) and bracket depth, and calls `at_top` for every
// byte outside quotes at depth 0 (after updating the state for it).
template <class Fn>
void scan_list_text(std::string_view text, Fn&& at_top) {
  // One counter serves all three bracket kinds, so their pairing is not checked. Brackets and
  // quote characters change the state but are not passed to at_top, which therefore cannot use
  // them as separators. at_top returns false to stop the walk early.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // The extra step skips the escaped byte, so the quote in 'it\'s' does not close the piece. A
      // backslash standing last simply ends the loop.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (depth == 0 && !at_top(i, c)) return;
  }
}

}  // namespace

// ---- arithmetic --------------------------------------------------------------

ExecResult<Value> multiply_values(const Value& a, const Value& b) {
  const std::optional<int64_t> x = integer_operand(a), y = integer_operand(b);
  // A pair of integers never falls back to double: a product that does not fit is an error, not a
  // rounded result.
  if (x && y) {
    int64_t product = 0;
    if (__builtin_mul_overflow(*x, *y, &product)) return unexpected(integer_overflow("*"));
    return Value::int64(product);
  }
  if (!is_numeric_value(a) || !is_numeric_value(b)) return Value::null();
  return Value::float64(numeric_as_double(a) * numeric_as_double(b));
}

// Integer pairs divide with truncation toward zero: 7 / 2 is 3 and -7 / 2 is -3. A zero integer
// divisor skips that branch, because dividing by it is undefined in C++, and ends at the divisor
// test below, which gives null for integer and float zero alike.
ExecResult<Value> divide_values(const Value& a, const Value& b) {
  const std::optional<int64_t> x = integer_operand(a), y = integer_operand(b);
  if (x && y && *y != 0) {
    // The one quotient that does not fit: the smallest integer over -1.
    if (*x == kInt64Min && *y == -1) return unexpected(integer_overflow("/"));
    return Value::int64(*x / *y);
  }
  if (!is_numeric_value(a) || !is_numeric_value(b)) return Value::null();
  const double divisor = numeric_as_double(b);
  if (divisor == 0.0) return Value::null();
  return Value::float64(numeric_as_double(a) / divisor);
}

// The result takes the sign of the left operand in both branches, since % and fmod agree on this:
// -7 % 3 is -1 and -7.5 % 2.0 is -1.5. A zero divisor gives null, as in divide_values.
ExecResult<Value> modulo_values(const Value& a, const Value& b) {
  const std::optional<int64_t> x = integer_operand(a), y = integer_operand(b);
  if (x && y && *y != 0) {
    // The remainder of anything by -1 is 0, the smallest integer included
    // (whose quotient would not fit).
    if (*y == -1) return Value::int64(0);
    return Value::int64(*x % *y);
  }
  if (!is_numeric_value(a) || !is_numeric_value(b)) return Value::null();
  const double divisor = numeric_as_double(b);
  if (divisor == 0.0) return Value::null();
  return Value::float64(std::fmod(numeric_as_double(a), divisor));
}

// The smallest integer has no positive counterpart, so negating it is reported as overflow;
// abs_value has the same exception.
ExecResult<Value> negate_value(const Value& v) {
  if (const std::optional<int64_t> i = integer_operand(v)) {
    if (*i == kInt64Min) return unexpected(integer_overflow("unary minus"));
    return Value::int64(-*i);
  }
  if (v.is(ValueTag::Float64)) return Value::float64(-v.as_float64());
  return Value::null();
}

ExecResult<Value> abs_value(const Value& v) {
  if (const std::optional<int64_t> i = integer_operand(v)) {
    if (*i == kInt64Min) return unexpected(integer_overflow("abs()"));
    return Value::int64(*i < 0 ? -*i : *i);
  }
  if (v.is(ValueTag::Float64)) return Value::float64(std::fabs(v.as_float64()));
  return Value::null();
}

// ---- comparison ----------------------------------------------------------------

ExecResult<bool> regex_search_uncached(const std::string& pattern, std::string_view subject) {
  // Silences RE2's own logging, because a bad pattern is reported to the caller through the
  // returned error instead. The pattern is compiled anew on each call.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const re2::RE2 re(pattern, opts);
  if (!re.ok()) return unexpected("Invalid regular expression '" + pattern + "': " + re.error());
  // The match is unanchored: "bc" matches "abcd", and a pattern that must cover the whole subject
  // needs its own ^ and $.
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), re);
}

namespace {

// The node a value stands for, whether a reference or a whole node value.
std::optional<uint32_t> node_identity(const Value& v) {
  if (v.is(ValueTag::NodeRef)) return v.as_node_ref();
  if (v.is(ValueTag::Node)) return v.as_node().id;
  return std::nullopt;
}

}  // namespace

ExecResult<bool> evaluate_comparison(const Value& left, ComparisonOp op, const Value& right,
                                     const CypherExecutor* executor) {
  // Nodes are the same node or not, whichever form each side carries
  // (startNode(r) gives a reference, a node variable a node value).
  if (op == ComparisonOp::Equals || op == ComparisonOp::NotEquals) {
    auto l = node_identity(left), r = node_identity(right);
    // Comparing the two booleans serves both operators: nodes 3 and 5 under NotEquals give false
    // == false, which is true. When only one side is a node, the general equality below decides.
    if (l && r) return (*l == *r) == (op == ComparisonOp::Equals);
  }
  switch (op) {
    case ComparisonOp::Equals: return values_equal(left, right);
    case ComparisonOp::NotEquals: return !values_equal(left, right);
    default: break;
  }
  // Must stay after the equality cases, which let values_equal decide about nulls. For the regex
  // and ordering operators, a null on either side gives false, not null or an error.
  if (left.is_null() || right.is_null()) return false;
  if (op == ComparisonOp::RegexMatch) {
    if (!left.is(ValueTag::String) || !right.is(ValueTag::String)) return false;
    // The right operand is the pattern and the left one the subject, while both search functions
    // take the pattern first. Without an executor the pattern is compiled for this one comparison.
    if (executor) return executor->regex_search(right.as_string(), left.as_string());
    return regex_search_uncached(right.as_string(), left.as_string());
  }
  // Values that cannot be ordered compare as unordered, and then all four operators give false. So
  // a >= b must not be rewritten as the negation of a < b.
  const std::partial_ordering ord = compare_values(left, right);
  switch (op) {
    case ComparisonOp::LessThan: return ord == std::partial_ordering::less;
    case ComparisonOp::LessThanEq: return ord == std::partial_ordering::less || ord == std::partial_ordering::equivalent;
    case ComparisonOp::GreaterThan: return ord == std::partial_ordering::greater;
    case ComparisonOp::GreaterThanEq:
      return ord == std::partial_ordering::greater || ord == std::partial_ordering::equivalent;
    default: return false;
  }
}

// ---- coercions -------------------------------------------------------------------

Value to_string_value(const Value& v) {
  // Null stays null instead of becoming text.
  if (v.is(ValueTag::String) || v.is_null()) return v;
  return Value::string(value_to_string(v));
}

int64_t truncate_to_int64(double d) {
  // Casting a NaN or an out-of-range double to int64_t is undefined, so these cases are settled
  // before the cast. What remains truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(d);
}

// Failure is an error here, where to_float_value answers null. Strings must be whole integers with
// no white space, so "42" converts while "3.7" and " 42" fail, although the float 3.7 gives 3.
ExecResult<int64_t> to_integer_value(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return v.as_int64();
    case ValueTag::Float64: return truncate_to_int64(v.as_float64());
    case ValueTag::String: {
      if (auto n = parse_strict_int64(v.as_string())) return *n;
      return unexpected("Cannot convert '" + v.as_string() + "' to integer");
    }
    default: return unexpected("Expected integer, got " + v.debug_text());
  }
}

Value to_float_value(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return Value::float64(numeric_as_double(v));
    case ValueTag::Float64: return v;
    case ValueTag::String: {
      // The text is not trimmed, so " 1.5" gives null. Words such as "inf" and "nan" do convert,
      // and "1e400" gives infinity.
      if (auto f = parse_float_text<double>(v.as_string())) return Value::float64(*f);
      return Value::null();
    }
    default: return Value::null();
  }
}

Value parse_scalar_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return Value::null();
  // Integers are tried before floats so that whole numbers keep their exact value. Digits beyond
  // the int64 range fail here and are read by the next line as a float, so 9223372036854775808
  // becomes an approximate double.
  if (auto n = parse_strict_int64(t)) return Value::int64(*n);
  if (auto f = parse_float_text<double>(t)) return Value::float64(*f);
  if (t == "true") return Value::boolean(true);
  if (t == "false") return Value::boolean(false);
  if (t == "null") return Value::null();
  // The length test stops a lone quote character from serving as both its opening and its closing
  // quote.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    const std::string_view inner = t.substr(1, t.size() - 2);
    constexpr std::string_view kNodeRef = "__nref:";
    if (inner.size() >= kNodeRef.size() && inner.starts_with(kNodeRef)) {
      // Quoted text such as "__nref:7" reads back as a reference to node 7. If the rest is not a
      // 32-bit number, the piece stays an ordinary string with its prefix.
      if (auto idx = parse_strict_uint32(inner.substr(kNodeRef.size()))) return Value::node_ref(*idx);
    }
    return Value::string(unescape_quoted_text(inner));
  }
  // Bare text is kept as a string, not refused. This covers "TRUE", since the keywords match in
  // lower case only, and nested text such as "[1, 2]", which value_as_list can open later.
  return Value::string(std::string(t));
}

// Escapes have no special meanings: a backslash followed by n yields the letter n, not a line
// break. This mirrors scan_list_text, which also treats the byte after a backslash as ordinary.
std::string unescape_quoted_text(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    // A backslash keeps the next byte as it is; one that stands last stays.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

// Expects the body without its outer brackets and returns untrimmed pieces: 1, [2, 3], 'a,b' gives
// three, the second and third with a leading space.
std::vector<std::string_view> split_list_items(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  scan_list_text(text, [&](size_t i, char c) {
    if (c == ',') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  // The last piece has no comma after it, so it is added here, even when empty. Empty text thus
  // gives one empty item, and callers must handle an empty list themselves.
  items.push_back(text.substr(start));
  return items;
}

ValueList value_as_list(const Value& v) {
  if (v.is(ValueTag::List)) return v.as_list();
  if (!v.is(ValueTag::String)) return {};
  const std::string_view t = trim_unicode(v.as_string());
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return {};
  // Without this exit the empty body would split into one empty item, which parse_scalar_text
  // reads as null, and the list would hold a null instead of nothing.
  if (t == "[]") return {};
  ValueList out;
  for (std::string_view item : split_list_items(t.substr(1, t.size() - 2))) out.push_back(parse_scalar_text(item));
  return out;
}

// No result means that the key was not found or the text is not a readable map; a key present with
// the value null gives a null Value. Pairs are read in order, so the first match wins, and a
// malformed pair ends the search before later pairs are seen.
std::optional<Value> map_text_get(std::string_view text, std::string_view key) {
  const std::string_view t = trim_unicode(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  const std::string_view body = t.substr(1, t.size() - 2);
  if (trim_unicode(body).empty()) return std::nullopt;
  for (std::string_view item : split_list_items(body)) {
    if (item.empty()) return std::nullopt;
    std::optional<size_t> colon;
    // Stops at the first colon outside quotes and brackets, so a quoted key may contain one:
    // 'a:b': 1 splits after the closing quote.
    scan_list_text(item, [&](size_t i, char c) {
      if (c != ':') return true;
      colon = i;
      return false;
    });
    if (!colon) return std::nullopt;
    const Value k = parse_scalar_text(item.substr(0, *colon));
    // Keys go through the scalar reader, so quoted and bare names both match. A bare 1 or true is
    // read as a number or boolean and does not match the text "1" or "true".
    if (k.is(ValueTag::String) && k.as_string() == key) return parse_scalar_text(item.substr(*colon + 1));
  }
  return std::nullopt;
}

// x is the longitude and y the latitude, the reverse of the latitude-first order in which
// Value::point takes them.
Value point_component(const Value& v, std::string_view name) {
  if (!v.is(ValueTag::Point)) return Value::null();
  const Point& p = v.as_point();
  if (name == "x" || name == "lon" || name == "lng" || name == "long" || name == "longitude")
    return Value::float64(p.lon);
  if (name == "y" || name == "lat" || name == "latitude") return Value::float64(p.lat);
  return Value::null();
}

// Counts insertions, deletions and substitutions between decoded characters, not bytes, so
// replacing "é" by "e" costs 1. Only two rows of the distance table are kept, which is why the
// shorter text is made the row.
size_t levenshtein_distance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  auto scalars = [](std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) out.push_back(next_scalar(s, pos));
    return out;
  };
  std::vector<char32_t> x = scalars(a), y = scalars(b);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();
  if (x.size() < y.size()) std::swap(x, y);  // x: the longer, iterated; y: the row
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  // Turning an empty prefix into the first j characters takes j insertions.
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 0; i < x.size(); ++i) {
    cur[0] = i + 1;
    for (size_t j = 0; j < y.size(); ++j) {
      const size_t substitute = prev[j] + (x[i] == y[j] ? 0 : 1);
      // The three choices are dropping x[i], inserting y[j], and keeping or replacing the
      // character. cur[j] must already belong to this row, so j has to run upward.
      cur[j + 1] = std::min({prev[j + 1] + 1, cur[j] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  // The swap after each pass leaves the newest row in prev, so the answer is read from there and
  // not from cur.
  return prev[y.size()];
}

ExecResult<std::vector<float>> parse_vector_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']')
    return unexpected(std::string("vector_score(): query vector must be a list like [1.0, 2.0, ...]"));
  std::vector<float> out;
  if (t == "[]") return out;
  std::string_view body = t.substr(1, t.size() - 2);
  for (;;) {
    // Splits at every comma with no regard for quotes or nesting, since only plain numbers are
    // valid here. An empty piece is an error, so "[1,,2]" and "[1,]" fail, while "[]" has already
    // returned an empty vector.
    const size_t comma = body.find(',');
    const std::string_view piece = trim_unicode(body.substr(0, comma));
    // Parsing directly as float applies the float range: "1e39" becomes infinity, not an error.
    auto f = parse_float_text<float>(piece);
    if (!f) return unexpected("vector_score(): cannot parse '" + std::string(piece) + "' as a number");
    out.push_back(*f);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace ombrix::cypher
