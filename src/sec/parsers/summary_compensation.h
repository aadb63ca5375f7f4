// The Summary Compensation Table of a proxy statement: one record per row
// with a fiscal year and at least one amount, read from the table markup
// (rows cut at "</tr", cells at "</td" / "</th").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct CompensationRecord {
  std::optional<double> salary;
  std::optional<double> bonus;
  std::optional<double> stock_awards;
  std::optional<double> option_awards;
  std::optional<double> non_equity_incentive;
  std::optional<double> pension_change;
  std::optional<double> other_compensation;
  std::optional<double> total;
  std::string person_name;
  std::string position_title;
  std::string fiscal_year;
};

namespace summary_compensation {

std::vector<CompensationRecord> parse(std::string_view document);

// Table rows, each the non-empty cell texts of one row.
std::vector<std::vector<std::string>> split_cells(std::string_view markup);
std::vector<std::string> parse_row(std::string_view row_markup);
// Tags dropped, &amp; &nbsp; &#160; &#8212; &#8211; decoded, whitespace runs
// made single spaces.
std::string clean_cell(std::string_view markup);
// The next amount cell from `cursor` on ("1,250,000", "$ 950,000", "—" as
// 0, "(1,234)" as 1234; footnote marks such as "(2)" passed over).
std::optional<double> next_amount(std::span<const std::string> cells, size_t& cursor);

}  // namespace summary_compensation

}  // namespace ombrix::sec::parsers
