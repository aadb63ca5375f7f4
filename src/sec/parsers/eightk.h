// The items a current report (Form 8-K) announces: "Item 2.02 Results of
// Operations and Financial Condition" gives ("2.02", "Results of Operations
// and Financial Condition"). Distinct codes, the first title of each, sorted
// by code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct EightKItem {
  std::string item_code;    // "5.02"
  std::string description;  // the title as written
};

namespace eightk {

std::vector<EightKItem> parse_items(std::string_view document);

}  // namespace eightk

}  // namespace ombrix::sec::parsers
