// Current reports (8-K and 8-K/A), in two passes over the same documents:
// the item list with its officer changes, then the earnings release.
#include <array>
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

namespace {

// Turns parsed current reports into item, officer-change and earnings rows. The document list is
// selected once and handed to two jobs in turn, each with its own formatter. The formatters run on
// pool workers and add rows only to the DocumentRows they are given, while the calling thread
// appends the finished batches. The earnings pass starts only after the first pass has appended
// its last batch, so a row error in the first pass means no earnings row is written.
constexpr std::array<std::string_view, 2> kForms = {"8-K", "8-K/A"};
constexpr std::string_view kLabel = "8-K";

}  // namespace

// Both passes share `rows` and so one set of counts: a document that parses in both adds 2 to
// files_read.
SecResult<FormStats> extract_eightk(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                    WrittenIdentities& written, std::string_view extracted_at) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    const std::vector<std::string> docs = filings.select(kForms);
    OB_TRY(for_each_parsed(
        docs, filter, rows, per_filing_eightk_task,
        [&](const std::string& path, const FilingOutcome<EightKResults>& o, DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, kLabel, extracted_at);
          for (const parsers::EightKItem& item : o.results.items) {
            OB_TRY(out.info(SecTable::CorporateEvent,
                             {d.accession + "-" + item.item_code, d.cik, item.item_code, item.description, ""},
                             d.provenance));
          }
          for (size_t i = 0; i < o.results.officer_changes.size(); ++i) {
            const parsers::OfficerChangeRecord& c = o.results.officer_changes[i];
            // The id comes from the name alone, so equal slugs share one person row per run,
            // whichever filing they appear in.
            const std::string nid = "p-" + name_slug(c.person_name);
            OB_TRY(out.person(nid, c.person_name));
            // The position keeps ids apart when one officer has several changes: accession A gives
            // A-oc-0, then A-oc-1.
            OB_TRY(out.info(SecTable::OfficerChange,
                             {d.accession + "-oc-" + std::to_string(i), d.cik, c.person_name, nid, c.change_type,
                              c.position_title, c.effective_date, c.reason_summary},
                             d.provenance));
          }
          return {};
        }));
    OB_TRY(for_each_parsed(
        docs, filter, rows, per_filing_earnings_task,
        [&](const std::string& path, const FilingOutcome<parsers::EarningsReleaseRecord>& o,
            DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, kLabel, extracted_at);
          const parsers::EarningsReleaseRecord& e = o.results;
          // One row per parsed document, so a fixed suffix is enough for the id.
          return out.info(SecTable::EarningsRelease,
                           {d.accession + "-earnings", d.cik, e.period_end_date, e.fiscal_period, float_cell(e.revenue),
                            float_cell(e.net_income), float_cell(e.eps_basic), float_cell(e.eps_diluted),
                            float_cell(e.guidance_revenue_low), float_cell(e.guidance_revenue_high),
                            float_cell(e.guidance_eps_low), float_cell(e.guidance_eps_high)},
                           d.provenance);
        }));
    return {};
  });
}

}  // namespace ombrix::sec
