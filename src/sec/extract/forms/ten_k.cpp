// Annual reports, in three passes over the stored documents: the
// beneficial-ownership table (every holder a person), the related-party
// transactions, and the subsidiaries of exhibit 21.
#include <array>
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"
#include "sec/extract/forms/related_party_rows.h"

namespace ombrix::sec {

namespace {

// Reads annual reports through three jobs run one after another. The first two go over the same
// list of reports chosen by form, while the third goes over a separate list of exhibits chosen by
// document name. All three write to the same tables and identity sets, but the first two keep
// their counts apart, and only their row total is merged at the end. An error in one pass returns
// at once, so the later passes do not run.
constexpr std::array<std::string_view, 2> kForms = {"10-K", "10-K/A"};
constexpr std::string_view kLabel = "10-K";

}  // namespace

SecResult<FormStats> extract_ten_k(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                   WrittenIdentities& written, std::string_view extracted_at) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    // Passes 1 and 2 add their rows only: the report's file counts are those
    // of the exhibit 21 pass.
    FormStats text_passes;
    // Differs from `rows` only in its counts: the tables and identity sets are shared, so a person
    // is still written once per run.
    FormRows text_rows(tables, written, text_passes);
    const std::vector<std::string> reports = filings.select(kForms);
    OB_TRY(for_each_parsed(
        reports, filter, text_rows, per_filing_ownership_task,
        [&](const std::string& path, const FilingOutcome<std::vector<parsers::OwnershipTableRow>>& o,
            DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, kLabel, extracted_at);
          for (size_t i = 0; i < o.results.size(); ++i) {
            const parsers::OwnershipTableRow& h = o.results[i];
            const std::string nid = "p-" + name_slug(h.holder_name);
            OB_TRY(out.person(nid, h.holder_name));
            // The "-it12-" part sets these ids apart from the holdings of proxies and schedules,
            // which go to the same table.
            OB_TRY(out.info(SecTable::Holding,
                                  {d.accession + "-it12-" + std::to_string(i), nid, d.cik, "Common Stock", "",
                                   holder_shares_cell(h.shares), percent_cell(h.percent_of_class), "", "0"},
                                  d.provenance));
          }
          return {};
        }));
    // Parses the reports again with another job; the ownership results were released batch by
    // batch and are not reused.
    OB_TRY(for_each_parsed(
        reports, filter, text_rows, per_filing_related_party_task,
        [&](const std::string& path, const FilingOutcome<std::vector<parsers::RelatedPartyRecord>>& o,
            DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, kLabel, extracted_at);
          for (size_t i = 0; i < o.results.size(); ++i) OB_TRY(write_related_party_row(out, d, i, o.results[i]));
          return {};
        }));

    const std::vector<std::string> exhibits = filings.indexed(is_exhibit21_name);
    OB_TRY(for_each_parsed(
        exhibits, filter, rows, per_filing_exhibit21_task,
        [&](const std::string& path, const FilingOutcome<std::vector<parsers::SubsidiaryRecord>>& o,
            DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, kLabel, extracted_at);
          for (size_t i = 0; i < o.results.size(); ++i) {
            const parsers::SubsidiaryRecord& s = o.results[i];
            // Subsidiaries get no identity row, only their name and jurisdiction beside the
            // parent's CIK.
            OB_TRY(out.info(SecTable::Subsidiary,
                             {d.cik + "-" + d.accession + "-" + std::to_string(i), d.cik, s.name, s.jurisdiction},
                             d.provenance));
          }
          return {};
        }));
    // Files and parse errors of the first two passes are dropped here. With 10 reports giving 65
    // rows and 8 exhibits giving 300, the result is files_read 8 and rows_written 365.
    stats.rows_written += text_passes.rows_written;
    return {};
  });
}

}  // namespace ombrix::sec
