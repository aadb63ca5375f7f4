// Small text helpers shared by messages, debug texts and encoders.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Where a byte string stops being valid UTF-8: `valid_up_to` bytes are good;
// `error_len` is the length of the invalid sequence, or none when the input
// ends in the middle of a sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;
  // "invalid utf-8 sequence of 1 bytes from index 3" /
  // "incomplete utf-8 byte sequence from index 3"
  std::string describe() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes); }

// Bytes as text, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The debug form of a string: between double quotes, with the double quote,
// backslash, tab, carriage return, line feed and NUL escaped by a backslash
// (\" \\ \t \r \n \0) and other non-printable characters as \u{hex}.
// Invalid UTF-8 bytes are shown as \x{hex}.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// Appends a UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);
// Decodes one code point at `pos` of valid UTF-8; advances `pos`.
char32_t next_code_point(std::string_view s, size_t& pos);
// The first `n` characters (Unicode scalar values) of valid UTF-8, or all of
// it when it is shorter; nothing marks the cut.
std::string take_chars(std::string_view s, size_t n);

// Shortest decimal digits of a finite double: the digits without sign or
// point and the decimal exponent of the first digit (1.5e-5 -> "15", -5).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(double x);

// The number text of engine debug output: shortest round-trip digits, always
// with a fractional part in positional form (1.0, 0.25), exponent form (1e16,
// 1.5e-5) when |x| >= 1e16 or 0 < |x| < 1e-4; NaN, inf, -inf.
std::string format_float_debug(double x);

// The number text of the JSON form of values: positional when the exponent of
// the first digit is in -5..15 (1.0, 100.0, 0.00001), otherwise exponent form
// with a sign (1e+16, 2.5e-7). Non-finite values are not numbers in JSON and
// are the caller's concern.
std::string format_float_json(double x);

// Shortest round-trip digits, positional, without exponent and without a
// forced ".0" (2.5, 3, 0.0001, 1e20 as 100000000000000000000); NaN, inf, -inf.
std::string format_float_plain(double x);

// Appends the decimal text of an integer.
template <class Int>
inline void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends `s` as a JSON string literal with standard escaping.
void append_json_string(std::string& out, std::string_view s);

}  // namespace ombrix
