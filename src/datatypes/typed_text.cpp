/*
 * Writes a Value as text with a one-letter kind prefix and parses that text back. The scalar kinds
 * have readable forms; the rest go through the binary record codec as hex. Parsing is strict: the
 * whole text after the prefix must be consumed, and anything else gives nullopt rather than a
 * partial value. The writer and parser must change together.
 */
#include "datatypes/typed_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "datatypes/date.h"
#include "datatypes/value_codec.h"

namespace ombrix {

namespace {

void append_float(std::string& out, double x) {
  // NaN and the infinities are spelled by hand, because parse_float matches exactly these three
  // words, while to_chars may add a sign or a suffix to a NaN.
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // The shortest round-trip form of a double needs at most 24 characters, so the buffer cannot run
  // out and the error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

std::optional<double> parse_float(std::string_view t) {
  if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (t == "inf") return std::numeric_limits<double>::infinity();
  if (t == "-inf") return -std::numeric_limits<double>::infinity();
  double x = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  // from_chars also accepts other spellings such as "INF" or "infinity"; the isfinite test refuses
  // them. "1e999" fails as out of range, "1.5x" because the end is not reached, and empty text as
  // no number.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(x)) return std::nullopt;
  return x;
}

// The range is that of T: as uint32_t, "4294967296" and "-1" are refused. A leading space or "+"
// is refused too, since from_chars skips neither.
template <class T>
std::optional<T> parse_integer(std::string_view t) {
  T x{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return x;
}

// Gives -1 for anything else, uppercase letters included, matching the lowercase digits the writer
// uses.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Appends to `out` without clearing it, so a caller can build a longer line. Null should be
// handled before the call: it would take the default branch, whose text parse_typed_text refuses.
void append_typed_text(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::String:
      out += "s:";
      out += v.as_string();
      return;
    case ValueTag::Int64:
      out += "i:";
      out += std::to_string(v.as_int64());
      return;
    case ValueTag::UniqueId:
      out += "u:";
      out += std::to_string(v.as_unique_id());
      return;
    case ValueTag::Float64:
      out += "f:";
      append_float(out, v.as_float64());
      return;
    case ValueTag::Boolean:
      out += v.as_boolean() ? "b:true" : "b:false";
      return;
    case ValueTag::DateTime:
      out += "d:";
      out += format_date(v.as_date());
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::vector<uint8_t> bytes;
      append_value_binrec(bytes, v);
      out += "v:";
      for (uint8_t b : bytes) {
        // High half first: byte 47 is written as "2f", since 47 = 2 * 16 + 15.
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return;
    }
  }
}

std::string typed_text(const Value& v) {
  std::string out;
  append_typed_text(out, v);
  return out;
}

std::optional<Value> parse_typed_text(std::string_view text) {
  // Only the first colon matters, so "s:a:b" reads as the string "a:b" and a bare "s:" as the
  // empty string.
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  const std::string_view t = text.substr(2);
  switch (text[0]) {
    case 's': return Value::string(std::string(t));
    case 'i':
      if (auto x = parse_integer<int64_t>(t)) return Value::int64(*x);
      return std::nullopt;
    case 'u':
      if (auto x = parse_integer<uint32_t>(t)) return Value::unique_id(*x);
      return std::nullopt;
    case 'f':
      if (auto x = parse_float(t)) return Value::float64(*x);
      return std::nullopt;
    case 'b':
      if (t == "true") return Value::boolean(true);
      if (t == "false") return Value::boolean(false);
      return std::nullopt;
    case 'd':
      if (auto d = parse_date(t)) return Value::date(*d);
      return std::nullopt;
    case 'v': {
      if (t.size() % 2 != 0) return std::nullopt;
      std::vector<uint8_t> bytes(t.size() / 2);
      for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = hex_digit(t[2 * i]), lo = hex_digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      auto v = value_from_binrec(bytes);
      // A record that decodes to Null is refused like a broken one, because Null has no typed
      // text.
      if (!v || v->is_null()) return std::nullopt;
      return std::move(*v);
    }
    default: return std::nullopt;
  }
}

}  // namespace ombrix
