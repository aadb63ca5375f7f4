/*
 * Decodes UTF-8 by byte position and builds trimming, whitespace folding, boundary finding and
 * substring search on top of that. decode_multibyte_at is the base: the scans advance by the
 * length it reports, which is at least 1 even for malformed bytes, so they end on any input.
 * Character classes beyond ASCII come from ICU properties. Functions returning a string_view point
 * into the caller's text, which must outlive the result.
 */
#include "sec/parsers/chars.h"

#include <string.h>
#include <unicode/uchar.h>

namespace ombrix::sec::parsers {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_ascii_upper(c);
  return out;
}

// Bytes outside ASCII must match exactly, so "É" and "é" differ here.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

char32_t decode_multibyte_at(std::string_view s, size_t pos, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The length stays 1 until every check below has passed, so a failed sequence uses up just its
  // first byte and the scan resumes at the next one.
  len = 1;
  size_t need = 0;
  char32_t cp = 0;
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= s.size()) return 0xFFFD;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 80 A6 starts as 2, becomes 0x80, then 0x2026.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused, so a character has one
  // accepted spelling.
  const bool overlong = (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

size_t floor_char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  size_t p = pos;
  // At most three continuation bytes belong to one character.
  while (p > 0 && pos - p < 3 && is_continuation(s[p])) --p;
  size_t len = 0;
  decode_at(s, p, len);
  // If the sequence found by stepping back does not reach `pos`, the byte there is a stray
  // continuation byte and a character of its own: for 'a' followed by 0x80, position 1 stays 1.
  return p + len > pos ? p : pos;
}

size_t ceil_char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  const size_t start = floor_char_boundary(s, pos);
  if (start == pos) return pos;
  size_t len = 0;
  decode_at(s, start, len);
  return start + len;
}

bool is_non_ascii_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_ascii_letter(char(cp)) || is_ascii_digit(char(cp));
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Digits and number signs that are not alphabetic, such as "½", are caught by their general
  // category.
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return is_ascii_letter(char(cp));
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // From the end: step back one character at a time.
  size_t end = s.size();
  while (end > 0) {
    // `end` is just past a character, so end - 1 lies inside the last one and the floor gives its
    // first byte.
    const size_t start = floor_char_boundary(s, end - 1);
    size_t len = 0;
    if (!is_white_space(decode_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, pos, len))) break;
    pos += len;
  }
  return s.substr(pos);
}

std::optional<std::string_view> find_year(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (!is_ascii_digit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_ascii_digit(s[j])) ++j;
    if (j - i == 4) {
      const int year = (s[i] - '0') * 1000 + (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      if (year >= 1990 && year <= 2099) return s.substr(i, 4);
    }
    // Jumping past the whole run keeps part of a longer number from matching: "20231" does not
    // give 2023.
    i = j;
  }
  return std::nullopt;
}

size_t char_prefix_bytes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    size_t len = 0;
    decode_at(s, pos, len);
    pos += len;
  }
  return pos;
}

std::string collapse_whitespace(std::string_view text) {
  // The result cannot outgrow the input, because a space is written only after at least one
  // whitespace byte was skipped. The writes below therefore need no bounds check.
  std::string out(text.size(), '\0');
  char* w = out.data();
  char* const begin = w;
  bool pending = false;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        pending = true;
      } else {
        // The space is held back until a word follows, which drops whitespace at both ends.
        if (pending && w != begin) *w++ = ' ';
        pending = false;
        *w++ = char(b);
      }
      ++pos;
      continue;
    }
    size_t len = 1;
    if (is_white_space(decode_multibyte_at(text, pos, len))) {
      pending = true;
    } else {
      if (pending && w != begin) *w++ = ' ';
      pending = false;
      for (size_t i = 0; i < len; ++i) *w++ = text[pos + i];
    }
    pos += len;
  }
  out.resize(size_t(w - begin));
  return out;
}

std::string summary_text(std::string_view text, size_t max_chars) {
  std::string out = collapse_whitespace(text);
  const size_t keep = char_prefix_bytes(out, max_chars);
  // The limit is applied after folding, and the ellipsis comes on top of it, so a cut text has
  // max_chars + 1 characters.
  if (keep < out.size()) {
    out.resize(keep);
    out += "\u2026";
  }
  return out;
}

size_t find_text(std::string_view hay, std::string_view needle, size_t from) {
  // Without this test the unsigned length hay.size() - from would wrap around.
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? size_t(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = find_text(s, from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    // The search resumes after the match, so inserted text is not searched again. `from` must not
    // be empty, or `pos` would stay where it is and the loop would not end.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace ombrix::sec::parsers
