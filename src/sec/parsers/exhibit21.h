// The subsidiaries listed in an annual report's exhibit 21, with their
// jurisdictions of organisation, read line by line: "Acme GmbH, Germany",
// "Beta Corp    Delaware", tab-separated lines and table rows whose
// jurisdiction stands in a cell (a line) of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct SubsidiaryRecord {
  std::string name;          // never empty
  std::string jurisdiction;  // as written, or empty
};

namespace exhibit21 {

// Unique names (Unicode lower case), sorted by name, then jurisdiction.
std::vector<SubsidiaryRecord> parse(std::string_view document);

}  // namespace exhibit21

}  // namespace ombrix::sec::parsers
