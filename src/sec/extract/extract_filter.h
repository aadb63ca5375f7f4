// The extraction run's filter: which companies, forms and filing years every
// step of a run wants. An absent set wants everything; a present but empty
// set wants nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::sec {

struct ExtractFilter {
  std::optional<std::set<uint64_t>> ciks;
  std::optional<std::set<std::string, std::less<>>> forms;
  std::optional<std::pair<uint16_t, uint16_t>> years;  // inclusive from, to

  bool accepts_cik(uint64_t cik) const { return !ciks || ciks->contains(cik); }
  bool accepts_form(std::string_view form) const { return !forms || forms->contains(form); }
  // The year is the first four characters of the date text ("2024-03-01"),
  // an optional leading "+" allowed; unreadable dates fail any range.
  bool accepts_year(std::string_view date) const;
};

// Unsigned decimal, a leading "+" allowed; none for an empty text, a lone
// sign, any other character or an overflow.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// A CIK text as a number for filtering: a leading "+" is skipped; empty,
// a lone sign, any other character or an overflow reads as 0.
uint64_t cik_number(std::string_view text);

}  // namespace ombrix::sec
