/*
 * Turns figures as filings print them, with thousands commas and footnote marks, into numbers or
 * bare digit text. read_one_period_number picks its stretch of characters first and leaves the
 * conversion to read_plain_number. figure_digits returns text and scale_word_factor a multiplier,
 * so their callers do the rest of the arithmetic. The two number readers set `consumed` even when
 * they return none.
 */
#include "sec/parsers/amounts.h"

#include <charconv>
#include <string>

#include "sec/parsers/chars.h"

namespace ombrix::sec::parsers {

std::optional<double> read_plain_number(std::string_view text, size_t& consumed) {
  std::string kept;
  size_t i = 0;
  bool digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_digit(c) || c == '.') {
      kept.push_back(c);
      digit = digit || c != '.';
    } else if (c != ',') {
      break;
    }
  }
  consumed = i;
  // Unequal first and last period positions mean two or more: "1.2.3" is read to its end, so
  // `consumed` is 5, and then refused.
  if (!digit || kept.find('.') != kept.rfind('.')) return std::nullopt;
  if (kept.back() == '.') kept.pop_back();  // "5,000." closes a sentence
  if (kept.front() == '.') kept.insert(kept.begin(), '0');
  double value = 0;
  const auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
  // A digit run too large for a double comes back from from_chars as an error, so the result is
  // none and not infinity.
  if (ec != std::errc() || end != kept.data() + kept.size()) return std::nullopt;
  return value;
}

std::optional<std::string> figure_digits(std::string_view cell, bool percent_ok) {
  std::string taken;
  size_t pos = 0;
  while (pos < cell.size()) {
    size_t len = 0;
    const char32_t cp = decode_at(cell, pos, len);
    pos += len;
    if ((cp < 0x80 && is_ascii_digit(char(cp))) || cp == '.') {
      taken.push_back(char(cp));
    } else if (cp == '(' && !taken.empty() && is_ascii_digit(taken.back())) {
      break;
    } else if (!(cp == ' ' || cp == '$' || cp == '(' || cp == ')' || cp == '*' || cp == ',' || cp == 0x2020 ||
                 cp == 0x2021 || (percent_ok && cp == '%'))) {
      return std::nullopt;
    }
  }
  // Periods are not counted here: "1.2.3" comes back unchanged, and "$ -" never gets this far
  // because "-" is no allowed character.
  return taken;
}

std::optional<double> read_one_period_number(std::string_view text, size_t& consumed, bool& had_period) {
  std::string kept;
  had_period = false;
  bool digit = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      kept.push_back(c);
      digit = true;
    } else if (c == ',') {
      continue;
    } else if (c == '.' && !had_period) {
      had_period = true;
      kept.push_back(c);
    } else {
      break;
    }
  }
  consumed = i;
  if (!digit) return std::nullopt;
  size_t used = 0;
  std::optional<double> v = read_plain_number(kept, used);
  if (!v || used != kept.size()) return std::nullopt;
  return v;
}

double scale_word_factor(std::string_view text, size_t window) {
  const std::string near = ascii_lower(text.substr(0, char_prefix_bytes(text, window)));
  // The largest word is tried first, so a window holding both "million" and "billion" gives 1e9
  // whichever stands first.
  if (near.find("billion") != std::string::npos) return 1e9;
  if (near.find("million") != std::string::npos) return 1e6;
  if (near.find("thousand") != std::string::npos) return 1e3;
  return 1;
}

}  // namespace ombrix::sec::parsers
