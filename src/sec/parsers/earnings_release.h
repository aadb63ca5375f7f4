// The headline figures of an earnings press release: revenue, net income,
// basic and diluted earnings per share, the period's end and kind.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::sec::parsers {

struct EarningsReleaseRecord {
  std::string period_end_date;  // as written, or empty
  std::string fiscal_period;    // "first quarter" ... "fiscal year", or empty
  std::optional<double> revenue;
  std::optional<double> net_income;  // a net loss reads as a positive number
  std::optional<double> eps_basic;   // negative when written in parentheses
  std::optional<double> eps_diluted;
  // Guidance is not read: always absent.
  std::optional<double> guidance_revenue_low;
  std::optional<double> guidance_revenue_high;
  std::optional<double> guidance_eps_low;
  std::optional<double> guidance_eps_high;
};

namespace earnings_release {

// None for a document that is no earnings release or has no figures.
std::optional<EarningsReleaseRecord> parse(std::string_view document);

// The first dollar amount within 140 bytes after a keyword (keywords in
// order), scaled by "billion" or "million".
std::optional<double> find_amount(std::string_view text, std::string_view lower,
                                  std::span<const std::string_view> keywords);
// The per-share amount ("$1.02", "$(0.12)") closest to a keyword.
std::optional<double> keyword_window(std::string_view text, std::string_view lower,
                                     std::span<const std::string_view> keywords);

}  // namespace earnings_release

}  // namespace ombrix::sec::parsers
