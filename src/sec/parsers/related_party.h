// Related-person transactions of an annual report's Item 13 or a proxy
// statement's section on them: one record per sentence that states a dollar
// amount of at least 1000, at most 30, in document order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

struct RelatedPartyRecord {
  std::string counterparty_name;  // always empty: the prose rarely names it reliably
  std::string relationship;       // family member, officer, director, 5% holder, beneficial owner, affiliate, or empty
  std::string year;               // 1990..2099 as written, or empty
  std::optional<double> amount_usd;
  std::string description;
};

namespace related_party {

std::vector<RelatedPartyRecord> parse(std::string_view document);

}  // namespace related_party

}  // namespace ombrix::sec::parsers
