// 13F information tables: one institutional_holding row per holding with a
// CUSIP, the manager (the filer's CIK) and each security written once per
// run.
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

namespace {

bool is_info_table_name(std::string_view name) {
  return name.ends_with(".xml") && (name.find("13f") != std::string_view::npos ||
                                    name.find("13F") != std::string_view::npos ||
                                    name.find("infotable") != std::string_view::npos);
}

}  // namespace

SecResult<FormStats> extract_13f_holdings(FilingCatalog& filings, const ExtractFilter& filter,
                                          NodeTableWriters& tables, WrittenIdentities& written,
                                          std::string_view extracted_at) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    // The information table is an attachment of the filing: its form is the
    // filing's, so only the index entry itself is asked for.
    const std::vector<std::string> docs = filings.indexed(is_info_table_name);
    OB_TRY(for_each_parsed(docs, filter, rows, per_filing_13f_task,
                           [&](const std::string& path, const parsers::InfoTableOutcome& o,
                               DocumentRows& out) -> SecStatus {
                             const DocumentContext d = document_context(path, o.cik, "13F-HR", extracted_at);
                             OB_TRY(out.manager(d.cik, d.cik));
                             for (size_t i = 0; i < o.holdings.size(); ++i) {
                               const parsers::InfoTableHolding& h = o.holdings[i];
                               if (h.cusip.empty()) continue;  // the index still advances
                               OB_TRY(out.security(h.cusip, h.name_of_issuer, h.title_of_class));
                               OB_TRY(out.info(SecTable::InstitutionalHolding,
                                                {d.accession + "-" + std::to_string(i) + "-" + h.cusip, d.cik, h.cusip,
                                                 h.name_of_issuer, h.title_of_class, h.figi, float_cell(h.value),
                                                 float_cell(h.shares), h.shares_type, h.put_call,
                                                 h.investment_discretion, float_cell(h.voting_sole),
                                                 float_cell(h.voting_shared), float_cell(h.voting_none),
                                                 h.other_managers, ""},
                                                d.provenance));
                             }
                             return {};
                           }));
    return {};
  });
}

}  // namespace ombrix::sec
