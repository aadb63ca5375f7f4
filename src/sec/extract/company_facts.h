// XBRL company facts: one companyfacts JSON document flattened into one
// record per reported value, for the wanted concepts only. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ombrix::sec {

struct FactRecord {
  std::string tag;  // "{taxonomy}:{concept}"
  std::string unit;
  std::string start;
  std::string end;
  std::string fp;  // empty when absent or null
  std::string form;
  std::string accn;
  std::string frame;
  double val = 0;
  int64_t fy = 0;  // 0 when absent or null
};

// The concepts the extraction keeps, matched by name under every taxonomy.
extern const std::array<std::string_view, 24> XBRL_CONCEPTS;

// An empty concept list keeps every concept. Errors are
// "companyfacts JSON: {}" with the reader's message; no partial list.
Expected<std::vector<FactRecord>, std::string> company_facts_to_rows(std::string_view json_text,
                                                                     std::span<const std::string_view> concepts);

}  // namespace ombrix::sec
