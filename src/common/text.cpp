/*
 * Checks and repairs UTF-8, quotes text for messages and JSON, and writes doubles as decimal text.
 * One sequence decoder underlies validation, lossy repair and debug quoting, so these agree on
 * where a bad sequence ends. The float writers share a split into shortest digits and a decimal
 * exponent, and differ in when they switch to exponent form and how they mark whole numbers.
 * Nothing here keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ombrix {

// An absent error_len means the input stopped in the middle of a sequence, which more bytes might
// have completed.
std::string Utf8Error::describe() const {
  char buf[96];
  if (error_len)
    std::snprintf(buf, sizeof buf, "invalid utf-8 sequence of %u bytes from index %zu",
                  unsigned(*error_len), valid_up_to);
  else
    std::snprintf(buf, sizeof buf, "incomplete utf-8 byte sequence from index %zu", valid_up_to);
  return buf;
}

namespace {

// Length of the valid sequence starting at s[i], 0 when invalid; sets
// `incomplete` when the input ends inside an otherwise valid prefix, and
// `bad_len` to the number of bytes that form the invalid prefix.
size_t utf8_seq(std::string_view s, size_t i, bool& incomplete, uint8_t& bad_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  incomplete = false;
  bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the second byte's range depends on the lead byte: after E0 and F0 a higher floor bars
  // overlong forms, after ED a lower top bars surrogates, and after F4 it bars values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) { need = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 3;
  else if (c == 0xED) { need = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 3;
  else if (c == 0xF0) { need = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) { need = 4; hi = 0x8F; }
  else return 0;
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= n) { incomplete = true; return 0; }
    unsigned char b = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The byte that broke the sequence is not counted, so it is read again as a possible start:
    // for E2 82 41, bad_len is 2 and the "A" survives.
    if (b < l || b > h) { bad_len = uint8_t(k); return 0; }
  }
  return need;
}

// A fixed list of controls, invisible format characters, private-use and other high ranges;
// append_debug_quoted escapes what is refused here.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) ||
      (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE0FFF) ||
      (c >= 0xF0000))
    return false;
  return true;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy reads the eight bytes without needing them aligned.
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the code below then steps byte by
      // byte up to it.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    bool incomplete;
    uint8_t bad;
    size_t len = utf8_seq(s, i, incomplete, bad);
    if (len == 0) {
      Utf8Error e;
      e.valid_up_to = i;
      if (!incomplete) e.error_len = bad;
      return e;
    }
    i += len;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    bool incomplete;
    uint8_t bad;
    size_t len = utf8_seq(s, i, incomplete, bad);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      // One U+FFFD stands for the whole invalid prefix, not for each of its bytes; a cut-off
      // sequence at the end also gives just one.
      out += "\xEF\xBF\xBD";
      i += incomplete ? s.size() - i : bad;
    }
  }
  return out;
}

// The value is not checked, so callers must pass a valid code point. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Needs pos below s.size() and at the start of a sequence, as the lead byte alone sets the length.
// On a cut-off sequence the reads stop at the end, but pos still moves by the full length and may
// pass s.size().
char32_t next_code_point(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[pos];
  if (c < 0x80) { ++pos; return c; }
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n && pos + k < s.size(); ++k) cp = (cp << 6) | (p[pos + k] & 0x3F);
  pos += n;
  return cp;
}

std::string take_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t k = 0; k < n && pos < s.size(); ++k) next_code_point(s, pos);
  // The clamp is needed because next_code_point can leave pos past the end of cut-off text.
  return std::string(s.substr(0, std::min(pos, s.size())));
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  char buf[24];
  while (i < s.size()) {
    bool incomplete;
    uint8_t bad;
    size_t len = utf8_seq(s, i, incomplete, bad);
    if (len == 0) {
      // Each byte of an invalid stretch is written as its own hex escape, so no input byte is lost
      // from the message.
      size_t skip = incomplete ? s.size() - i : bad;
      for (size_t k = 0; k < skip; ++k) {
        std::snprintf(buf, sizeof buf, "\\x{%x}", unsigned(static_cast<unsigned char>(s[i + k])));
        out += buf;
      }
      i += skip;
      continue;
    }
    // Decoding moves a copy, since i must still mark the sequence's start when its bytes are
    // appended.
    size_t at = i;
    char32_t cp = next_code_point(s, at);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(s.data() + i, len);
        } else {
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

// The value is digits[0].digits[1..] times 10^exponent, with trailing zeros dropped: 1500 gives
// "15" and 3. x must be finite, as the parsing relies on an "e" in the text.
DecimalDigits shortest_digits(double x) {
  DecimalDigits d;
  d.negative = std::signbit(x);
  double a = std::fabs(x);
  if (a == 0.0) {
    d.digits = "0";
    d.exponent = 0;
    return d;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a "+" is stepped over first.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  d.exponent = exp;
  return d;
}

namespace {

// Positional text of the digits; whole numbers get ".0" when asked.
std::string positional(const DecimalDigits& d, bool point_zero = true) {
  std::string out;
  if (d.negative) out += '-';
  const std::string& g = d.digits;
  int e = d.exponent;
  // The exponent places the point. Digits "12" with exponent -4 give 0.00012, "15" with 3 is
  // padded to 1500, and "125" with 1 is split into 12.5.
  if (e < 0) {
    out += "0.";
    out.append(size_t(-e - 1), '0');
    out += g;
  } else if (size_t(e) + 1 >= g.size()) {
    out += g;
    out.append(size_t(e) + 1 - g.size(), '0');
    if (point_zero) out += ".0";
  } else {
    out.append(g, 0, size_t(e) + 1);
    out += '.';
    out.append(g, size_t(e) + 1);
  }
  return out;
}

std::string exponential(const DecimalDigits& d, bool plus_sign) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  if (d.exponent >= 0 && plus_sign) out += '+';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace

std::string format_float_debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  DecimalDigits d = shortest_digits(x);
  double a = std::fabs(x);
  // Zero is tested apart because it is below 1e-4 yet must print as "0.0"; negative zero keeps its
  // sign.
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) return exponential(d, false);
  return positional(d);
}

// Never uses an exponent, so very large or small values give long text; whole numbers carry no
// ".0".
std::string format_float_plain(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return positional(shortest_digits(x), false);
}

std::string format_float_json(double x) {
  DecimalDigits d = shortest_digits(x);
  // Exponents -5 to 15 stay positional, so 1e-5 prints as 0.00001 here but as 1e-5 in
  // format_float_debug; 1e16 becomes 1e+16. x must be finite, as for shortest_digits.
  if (x != 0.0 && (d.exponent < -5 || d.exponent > 15)) return exponential(d, true);
  return positional(d);
}

// Bytes from 0x80 up are copied unchecked, so the output is valid UTF-8 only if s is.
void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace ombrix
