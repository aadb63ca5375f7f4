// Proxy statements (DEF 14A, DEFA14A and PRE 14A, all labelled "DEF 14A"):
// beneficial owners with their roles, executive compensation, proposals,
// the CEO pay ratio, audit fees and related-party transactions.
#include <array>
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"
#include "sec/extract/forms/related_party_rows.h"

namespace ombrix::sec {

namespace {

// Spreads one parsed proxy statement over several tables. The job parses a document once into a
// single result, and write_proxy_rows walks its parts in a fixed order, on a pool worker, into
// that document's DocumentRows. People are tied to their holding, role and compensation rows by an
// id made from their name, and the other rows hang on the filer's CIK. A refused row stops the
// walk, so the parts after it yield nothing.
constexpr std::array<std::string_view, 3> kForms = {"DEF 14A", "DEFA14A", "PRE 14A"};

// Empty lists and unset optionals simply add no rows; a document with none of them still succeeds
// and counts as read.
SecStatus write_proxy_rows(DocumentRows& out, const DocumentContext& d, const ProxyResults& r) {
  const ProvenanceRecord& p = d.provenance;
  for (size_t i = 0; i < r.ownership.size(); ++i) {
    const parsers::OwnershipTableRow& h = r.ownership[i];
    // Owners and paid executives build their ids the same way, so someone in both tables links to
    // one person row, written once by the run's identity set.
    const std::string nid = "p-" + name_slug(h.holder_name);
    const std::string idx = std::to_string(i);
    OB_TRY(out.person(nid, h.holder_name));
    // Zero shares and an unset percentage become blank cells, so a reader can tell "not given"
    // from a number; a percentage of 0 that is present stays a number.
    OB_TRY(out.info(SecTable::Holding,
                     {d.accession + "-" + idx, nid, d.cik, "Common Stock", "", holder_shares_cell(h.shares),
                      percent_cell(h.percent_of_class), "", "0"},
                     p));
    // Other holder kinds get a holding but no role. The role id reuses the holding's index: row 3
    // of accession A gives A-3 and A-3-<nid>-role.
    if (h.holder_kind == "director_officer") {
      OB_TRY(out.info(SecTable::Role,
                       {d.accession + "-" + idx + "-" + nid + "-role", nid, d.cik, "director_or_officer", "", ""}, p));
    }
  }
  for (size_t i = 0; i < r.compensation.size(); ++i) {
    const parsers::CompensationRecord& c = r.compensation[i];
    const std::string nid = "p-" + name_slug(c.person_name);
    OB_TRY(out.person(nid, c.person_name));
    // Indexed by row, since one person can appear once per fiscal year: three years of one name
    // give three ids and a single person id.
    OB_TRY(out.info(SecTable::Compensation,
                     {d.accession + "-comp-" + std::to_string(i), c.person_name, nid, d.cik, c.fiscal_year,
                      c.position_title, float_cell(c.salary), float_cell(c.bonus), float_cell(c.stock_awards),
                      float_cell(c.option_awards), float_cell(c.non_equity_incentive), float_cell(c.pension_change),
                      float_cell(c.other_compensation), float_cell(c.total)},
                     p));
  }
  for (size_t i = 0; i < r.proposals.size(); ++i) {
    const parsers::ProposalRecord& pr = r.proposals[i];
    OB_TRY(out.info(SecTable::Proposal,
                     {d.accession + "-prop-" + std::to_string(i), d.cik, "", pr.proposal_number, pr.description,
                      pr.board_recommendation, pr.proposal_type},
                     p));
  }
  if (r.pay_ratio) {
    const parsers::PayRatioRecord& pr = *r.pay_ratio;
    OB_TRY(out.info(SecTable::CeoPayRatio,
                     {d.accession + "-payratio", d.cik, pr.fiscal_year, float_cell(pr.ceo_total_comp),
                      float_cell(pr.median_employee_comp), float_cell(pr.ratio)},
                     p));
  }
  if (r.audit_fees) {
    const parsers::AuditFeeRecord& a = *r.audit_fees;
    OB_TRY(out.info(SecTable::AuditFees,
                     {d.accession + "-auditfees", d.cik, a.fiscal_year, a.auditor_name, float_cell(a.audit_fees),
                      float_cell(a.audit_related_fees), float_cell(a.tax_fees), float_cell(a.other_fees)},
                     p));
  }
  // The index goes into the row id, so transactions with the same counterparty stay distinct.
  for (size_t i = 0; i < r.related_party.size(); ++i) OB_TRY(write_related_party_row(out, d, i, r.related_party[i]));
  return {};
}

}  // namespace

SecResult<FormStats> extract_proxy(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                   WrittenIdentities& written, std::string_view extracted_at) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    OB_TRY(for_each_parsed(filings.select(kForms), filter, rows, per_filing_proxy_task,
                           [&](const std::string& path, const FilingOutcome<ProxyResults>& o,
                               DocumentRows& out) -> SecStatus {
                             return write_proxy_rows(out, document_context(path, o.cik, "DEF 14A", extracted_at),
                                                     o.results);
                           }));
    return {};
  });
}

}  // namespace ombrix::sec
