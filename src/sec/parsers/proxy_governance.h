// Governance records of a proxy statement: the CEO pay ratio, the numbered
// voting proposals with the board's recommendation, and the principal
// accountant's fees with the audit firm.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct PayRatioRecord {
  std::optional<double> ceo_total_comp;
  std::optional<double> median_employee_comp;
  std::optional<double> ratio;  // N of "N to 1"
  std::string fiscal_year;      // four digits, or empty
};

struct ProposalRecord {
  std::string proposal_number;       // "1" to "20"
  std::string description;
  std::string board_recommendation;  // "FOR", "AGAINST" or empty
  std::string proposal_type;         // "shareholder" or "company"
};

struct AuditFeeRecord {
  double audit_fees = 0;  // at least 50000
  std::optional<double> audit_related_fees;
  std::optional<double> tax_fees;
  std::optional<double> other_fees;
  std::string fiscal_year;
  std::string auditor_name;  // one of the ten firms, or empty
};

namespace proxy_governance {

std::optional<PayRatioRecord> parse_pay_ratio(std::string_view document);
// At most 20, in document order, numbers unique.
std::vector<ProposalRecord> parse_proposals(std::string_view document);
std::optional<AuditFeeRecord> parse_audit_fees(std::string_view document);

// Tags dropped (">" a space), &amp; &nbsp; &#160; decoded, whitespace runs
// made single spaces, no leading or trailing space.
std::string normalize(std::string_view document);
// The first "$" amount in [pos, pos + window); none when the window's ends
// split a character.
std::optional<double> dollar_amount_at(std::string_view flat, size_t pos, size_t window);
// The largest lone four-digit year 2010..2099 in [start, start + window).
std::optional<std::string> latest_year(std::string_view flat, size_t start, size_t window);

}  // namespace proxy_governance

}  // namespace ombrix::sec::parsers
