// libFuzzer target over the SEC filing parsers: the HTML-to-text reader,
// each text parser of a filing kind, and the streaming 13F information
// table reader (XML through the SAX reader).
// Invariants:
// - no crash, hang or sanitizer report;
// - the HTML reader takes its own output again;
// - a 13F document read once reads again, and a parsed table has holdings.
//
// Input: a selector byte (the parser, modulo the number of parsers), then
// the document. -max_len=16384.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "sec/parsers/earnings_release.h"
#include "sec/parsers/eightk.h"
#include "sec/parsers/exhibit21.h"
#include "sec/parsers/form13f.h"
#include "sec/parsers/html_text.h"
#include "sec/parsers/offering.h"
#include "sec/parsers/officer_change.h"
#include "sec/parsers/ownership_table.h"
#include "sec/parsers/proxy_governance.h"
#include "sec/parsers/related_party.h"
#include "sec/parsers/sc13d.h"
#include "sec/parsers/summary_compensation.h"

namespace {

using namespace ombrix;
using namespace ombrix::sec::parsers;

void read_13f(std::string_view xml) {
  const fs::Path path = fuzz::input_file("infotable.xml", xml);
  std::vector<InfoTableHolding> holdings;
  const bool ok = read_13f_holdings(path.string(), holdings);
  if (!ok) return;
  for (const auto& h : holdings) {
    (void)h.name_of_issuer.size();
    (void)h.other_managers.size();
  }
  sec::ExtractFilter any;
  auto outcome = parse_13f_info_table(any, path.string());
  OMBRIX_FUZZ_CHECK(outcome.kind != InfoTableOutcome::Kind::Failed, "a document read once fails the second time");
  if (outcome.kind == InfoTableOutcome::Kind::Parsed)
    OMBRIX_FUZZ_CHECK(!outcome.holdings.empty(), "a parsed table without holdings");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 17) {
    case 0: {
      const std::string text = html_text::html_to_text(doc);
      (void)html_text::html_to_text(text);
      (void)html_text::strip_tags(doc, " ");
      (void)html_text::cut_item_sections(text, "1.01");
      break;
    }
    case 1: (void)eightk::parse_items(doc); break;
    case 2: (void)officer_change::parse(doc); break;
    case 3: (void)exhibit21::parse(doc); break;
    case 4: (void)related_party::parse(doc); break;
    case 5: (void)earnings_release::parse(doc); break;
    case 6: {
      auto cover = sc13d::parse(doc);
      (void)cover.purpose_text.size();
      break;
    }
    case 7: (void)proxy_governance::parse_pay_ratio(doc); break;
    case 8: (void)proxy_governance::parse_proposals(doc); break;
    case 9: (void)proxy_governance::parse_audit_fees(doc); break;
    case 10: (void)summary_compensation::parse(doc); break;
    case 11: (void)offering::parse(doc); break;
    case 12: (void)offering::parse_underwriters(doc); break;
    case 13: (void)offering::parse_use_of_proceeds(doc); break;
    case 14: (void)offering::parse_selling_stockholders(doc); break;
    case 15: (void)ownership_table::parse(doc); break;
    default: read_13f(doc); break;
  }
  return 0;
}
