// The per-filing jobs of an extraction run: a list of stored documents read
// and parsed on the worker pool, one outcome per document at its path's
// index. A job writes nothing; the extractor writes rows afterwards on its
// own thread.
#pragma once

#include <tbb/task_group.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sec/extract/company_facts.h"
#include "sec/extract/extract_filter.h"
#include "sec/parsers/earnings_release.h"
#include "sec/parsers/eightk.h"
#include "sec/parsers/exhibit21.h"
#include "sec/parsers/form13f.h"
#include "sec/parsers/form4.h"
#include "sec/parsers/offering.h"
#include "sec/parsers/officer_change.h"
#include "sec/parsers/ownership_table.h"
#include "sec/parsers/proxy_governance.h"
#include "sec/parsers/related_party.h"
#include "sec/parsers/sc13d.h"
#include "sec/parsers/summary_compensation.h"
#include "sec/sec_error.h"

namespace ombrix::sec {

enum class OutcomeKind : uint8_t { Parsed, Nothing, Failed };

template <class Results>
struct FilingOutcome {
  OutcomeKind kind = OutcomeKind::Nothing;
  std::string cik;  // Parsed: as the path or file name gives it
  Results results{};
};

struct ProxyResults {
  std::vector<parsers::OwnershipTableRow> ownership;
  std::vector<parsers::CompensationRecord> compensation;
  std::vector<parsers::ProposalRecord> proposals;
  std::optional<parsers::PayRatioRecord> pay_ratio;
  std::optional<parsers::AuditFeeRecord> audit_fees;
  std::vector<parsers::RelatedPartyRecord> related_party;
};

struct EightKResults {
  std::vector<parsers::EightKItem> items;
  std::vector<parsers::OfficerChangeRecord> officer_changes;
};

struct OfferingResults {
  std::optional<parsers::OfferingRecord> offering;
  std::vector<parsers::SellingStockholderRecord> selling_stockholders;
  std::vector<parsers::UnderwriterRecord> underwriters;
  std::optional<parsers::UseOfProceedsRecord> use_of_proceeds;
};

template <class R>
using Outcomes = std::vector<FilingOutcome<R>>;
using Paths = std::vector<std::string>;

// Batches [0, n) of `size` items: `prepare(start)` makes each batch (on the
// pool, through a job), and `consume(batch)` uses it on this thread, in
// order, while the pool prepares the next one. The first failed `consume`
// ends the loop with its error once the batch in preparation is done (it
// refers to the caller's frame).
template <class Prepare, class Consume>
SecStatus overlapped_batches(size_t n, size_t size, Prepare&& prepare, Consume&& consume) {
  if (n == 0) return {};
  auto current = prepare(size_t{0});
  for (size_t start = 0; start < n; start += size) {
    decltype(current) next;
    tbb::task_group preparing;
    if (start + size < n) preparing.run([&] { next = prepare(start + size); });
    SecStatus consumed = consume(current);
    preparing.wait();
    OB_TRY(consumed);
    current = std::move(next);
  }
  return {};
}

Outcomes<std::vector<parsers::OwnershipTableRow>> per_filing_ownership_task(const Paths& paths, const ExtractFilter& f);
Outcomes<std::vector<parsers::RelatedPartyRecord>> per_filing_related_party_task(const Paths& paths,
                                                                                const ExtractFilter& f);
Outcomes<std::vector<parsers::SubsidiaryRecord>> per_filing_exhibit21_task(const Paths& paths, const ExtractFilter& f);
Outcomes<ProxyResults> per_filing_proxy_task(const Paths& paths, const ExtractFilter& f);
Outcomes<parsers::Schedule13Cover> per_filing_sc13d_task(const Paths& paths, const ExtractFilter& f);
Outcomes<EightKResults> per_filing_eightk_task(const Paths& paths, const ExtractFilter& f);
Outcomes<parsers::EarningsReleaseRecord> per_filing_earnings_task(const Paths& paths, const ExtractFilter& f);
Outcomes<OfferingResults> per_filing_offering_task(const Paths& paths, const ExtractFilter& f);
Outcomes<std::vector<FactRecord>> per_filing_xbrl_task(const Paths& paths, const ExtractFilter& f);
std::vector<parsers::InfoTableOutcome> per_filing_13f_task(const Paths& paths, const ExtractFilter& f);
// Ownership reports, Form 144 and Form D notices: what each file is.
std::vector<parsers::ParsedInsiderFile> per_filing_ownership_xml_task(const Paths& paths, const ExtractFilter& f);

}  // namespace ombrix::sec
