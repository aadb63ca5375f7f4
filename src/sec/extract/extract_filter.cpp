#include "sec/extract/extract_filter.h"

#include <charconv>

namespace ombrix::sec {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ExtractFilter::accepts_year(std::string_view date) const {
  if (!years) return true;
  // The first four bytes: date texts are ASCII, and a text starting with a
  // multi-byte character fails the number read either way.
  std::optional<uint64_t> year = parse_unsigned_decimal(date.substr(0, 4));
  return year && *year >= years->first && *year <= years->second;
}

uint64_t cik_number(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

}  // namespace ombrix::sec
