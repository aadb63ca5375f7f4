// The terms of a registration statement or prospectus: shares, price and
// proceeds with the kind of offering, the underwriters, the use of proceeds
// and the selling stockholders' table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct OfferingRecord {
  std::optional<double> shares_offered;  // at least 1000
  std::optional<double> price_per_share;
  std::optional<double> gross_proceeds;
  std::optional<double> net_proceeds;
  std::string offering_type;  // "ipo", "shelf", "secondary" or empty
};

struct UnderwriterRecord {
  std::optional<double> shares_underwritten;  // never set
  std::string underwriter_name;
};

struct UseOfProceedsRecord {
  std::optional<double> amount_usd;
  std::string category;  // always empty
  std::string narrative;
};

struct SellingStockholderRecord {
  std::optional<double> shares_before;
  std::optional<double> shares_offered;
  std::optional<double> shares_after;
  std::string holder_name;
};

namespace offering {

std::optional<OfferingRecord> parse(std::string_view document);
std::vector<UnderwriterRecord> parse_underwriters(std::string_view document);
std::optional<UseOfProceedsRecord> parse_use_of_proceeds(std::string_view document);
std::vector<SellingStockholderRecord> parse_selling_stockholders(std::string_view document);

// The first "$" amount of the text, scaled by "billion" or "million" in the
// 12 characters after it.
std::optional<double> amount_with_scale(std::string_view text);

}  // namespace offering

}  // namespace ombrix::sec::parsers
