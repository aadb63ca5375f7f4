// Character tests and byte-position helpers of the filing parsers.
//
// The parsers work on UTF-8 text by byte position. Letter-case changes are
// ASCII-only, so a case-changed copy keeps the byte layout of its original
// and a position found in the copy is valid in the original. Whitespace is
// the Unicode White_Space property; alphanumeric is Unicode alphabetic or
// numeric.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::sec::parsers {

inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_letter(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char to_ascii_lower(char c) { return is_ascii_upper(c) ? char(c - 'A' + 'a') : c; }
inline char to_ascii_upper(char c) { return is_ascii_lower(c) ? char(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The code point at `pos` and its length in bytes. A byte that does not start
// a well-formed sequence counts as one character of its own (U+FFFD), so
// malformed input never stalls a scan.
char32_t decode_multibyte_at(std::string_view s, size_t pos, size_t& len);
inline char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  return decode_multibyte_at(s, pos, len);
}
// The start of the character that holds byte `pos` (pos itself on a
// boundary; s.size() stays).
size_t floor_char_boundary(std::string_view s, size_t pos);
// The first character boundary at or after `pos`.
size_t ceil_char_boundary(std::string_view s, size_t pos);

bool is_non_ascii_white_space(char32_t cp);
inline bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return is_non_ascii_white_space(cp);
}
bool is_alphanumeric(char32_t cp);
// An ASCII letter or a Unicode alphabetic character.
bool is_letter(char32_t cp);

// Unicode whitespace removed at both ends, or at the start only.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// "<" opens a tag only before an ASCII letter, "/", "!" or "?", so that
// "revenue < $5 million" and "3<4" stay text.
inline bool opens_tag(std::string_view s, size_t lt) {
  if (lt + 1 >= s.size()) return false;
  const char c = s[lt + 1];
  return is_ascii_letter(c) || c == '/' || c == '!' || c == '?';
}

// The first run of exactly four ASCII digits (no digit right before or
// after it) whose value lies in 1990..2099.
std::optional<std::string_view> find_year(std::string_view s);

// The words of `text` joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// The words of `text` joined by single spaces; when longer than `max_chars`
// characters, its first `max_chars` characters followed by "…".
std::string summary_text(std::string_view text, size_t max_chars);

// The byte length of the first `n` characters of `s` (all of it when shorter).
size_t char_prefix_bytes(std::string_view s, size_t n);

// The first occurrence of `needle` in `hay` at or after `from` (npos when
// none): the C library's substring search, much faster than a first-byte
// scan over long filings.
size_t find_text(std::string_view hay, std::string_view needle, size_t from = 0);

// Every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace ombrix::sec::parsers
