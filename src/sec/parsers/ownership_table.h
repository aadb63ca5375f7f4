// The beneficial-ownership table of an annual report or proxy statement:
// one row per director, officer, five-percent holder or group, with shares,
// percent of class, the kind of holder and where the row stands (page and
// line from the heading).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct OwnershipTableRow {
  std::string holder_name;
  uint64_t shares = 0;  // at least 1000
  std::optional<double> percent_of_class;
  std::string holder_kind;  // "group_total", "5pct_holder" or "director_officer"
  uint64_t source_page = 1;
  uint64_t source_paragraph = 0;
};

namespace ownership_table {

std::vector<OwnershipTableRow> parse(std::string_view document);
std::string classify_holder(std::string_view name);
// True for text that is no holder's name (table notes, places, long text).
bool is_boilerplate(std::string_view name);

}  // namespace ownership_table

}  // namespace ombrix::sec::parsers
