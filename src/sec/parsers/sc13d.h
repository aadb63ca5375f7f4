// The cover pages of a Schedule 13D or 13G: one row per reporting person
// (name, source of funds, citizenship, voting and dispositive power,
// aggregate amount, percent of class, type), the Item 4 purpose, the
// amendment number and the largest percentage in the filing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct ReportingPersonRow {
  std::string filer_name;
  std::string source_of_funds;
  std::string citizenship;
  uint64_t sole_voting_power = 0;
  uint64_t shared_voting_power = 0;
  uint64_t sole_dispositive_power = 0;
  uint64_t shared_dispositive_power = 0;
  uint64_t aggregate_amount = 0;
  double percent_of_class = 0;
  std::string type_of_reporting_person;
};

struct Schedule13Cover {
  std::vector<ReportingPersonRow> reporting_persons;
  std::string purpose_text;  // Item 4, at most 1000 characters and "…"
  std::optional<uint32_t> amendment_number;
  double max_percent = 0;  // the largest 0.1..100 percentage written anywhere
};

namespace sc13d {

Schedule13Cover parse(std::string_view document);

// The number after a row marker such as "(7)" (0 when absent).
uint64_t row_value(std::string_view block, std::string_view marker);
// The rest of the marker's line, from its first letter or digit, at most
// 120 characters.
std::string row_text(std::string_view block, std::string_view marker);

}  // namespace sc13d

}  // namespace ombrix::sec::parsers
