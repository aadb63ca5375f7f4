// Officer and director changes of a current report's Item 5.02, found
// through honorifics ("Mr. John Smith ... resignation as Chief Financial
// Officer, effective March 31, 2024"): one record per person and kind of
// change, at most 25.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct OfficerChangeRecord {
  std::string person_name;
  std::string change_type;  // resignation, retirement, appointment, election, compensation, departure
  std::string position_title;
  std::string effective_date;  // as written, at most 18 bytes, or empty
  std::string reason_summary;  // the window's words, at most 240 characters and "…"
};

namespace officer_change {

std::vector<OfficerChangeRecord> parse(std::string_view document);

// The first "Month ... yyyy" date of the text (months in calendar order,
// each at its first occurrence, a year 1990-2099 within 20 characters).
std::optional<std::string> scan_after_keywords(std::string_view text);

}  // namespace officer_change

}  // namespace ombrix::sec::parsers
