// Registration statements and prospectuses: the offering's terms, its
// selling stockholders, underwriters and use of proceeds. Every row carries
// the caller's label as its form (all 424B forms read "424B").
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

// Turns each parsed offering document into at most one terms row and one proceeds row, plus a row
// per selling stockholder and per underwriter. `forms` only picks the documents, while `label`
// goes into the provenance context, so one call can gather several forms under one name.
// Formatting happens on pool workers, which share `label` and `extracted_at` as views; the text
// behind both must outlive the call. The first refused row ends its document, and the rows already
// made for it are still appended before the error is returned.
SecResult<FormStats> extract_offerings(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                       WrittenIdentities& written, std::string_view extracted_at,
                                       std::span<const std::string_view> forms, std::string_view label) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    const std::vector<std::string> docs = filings.select(forms);
    OB_TRY(for_each_parsed(
        docs, filter, rows, per_filing_offering_task,
        [&](const std::string& path, const FilingOutcome<OfferingResults>& o, DocumentRows& out) -> SecStatus {
          const DocumentContext d = document_context(path, o.cik, label, extracted_at);
          const ProvenanceRecord& p = d.provenance;
          const OfferingResults& r = o.results;
          // The terms are optional: a document without them still yields its other rows and counts
          // as read.
          if (r.offering) {
            const parsers::OfferingRecord& of = *r.offering;
            OB_TRY(out.info(SecTable::Offering,
                             {d.accession + "-offering", d.cik, of.offering_type, float_cell(of.shares_offered),
                              float_cell(of.price_per_share), float_cell(of.gross_proceeds),
                              float_cell(of.net_proceeds), "USD", ""},
                             p));
          }
          for (size_t i = 0; i < r.selling_stockholders.size(); ++i) {
            const parsers::SellingStockholderRecord& s = r.selling_stockholders[i];
            // Same "p-" scheme as the other extractors, so a holder already met elsewhere in the
            // run under this slug gets no second person row.
            const std::string nid = "p-" + name_slug(s.holder_name);
            OB_TRY(out.person(nid, s.holder_name));
            // The list position makes the id, so a holder listed twice keeps both rows: A-ss-0 and
            // A-ss-1.
            OB_TRY(out.info(SecTable::SellingStockholder,
                             {d.accession + "-ss-" + std::to_string(i), nid, s.holder_name, d.cik,
                              float_cell(s.shares_before), float_cell(s.shares_offered), float_cell(s.shares_after), "",
                              ""},
                             p));
          }
          for (size_t i = 0; i < r.underwriters.size(); ++i) {
            const parsers::UnderwriterRecord& u = r.underwriters[i];
            OB_TRY(out.info(SecTable::Underwriter,
                             {d.accession + "-uw-" + std::to_string(i), u.underwriter_name, d.cik, "",
                              float_cell(u.shares_underwritten), ""},
                             p));
          }
          // At most one per document, hence an id without an index.
          if (r.use_of_proceeds) {
            const parsers::UseOfProceedsRecord& u = *r.use_of_proceeds;
            OB_TRY(out.info(SecTable::UseOfProceeds,
                             {d.accession + "-uop", d.cik, u.category, float_cell(u.amount_usd), u.narrative}, p));
          }
          return {};
        }));
    return {};
  });
}

}  // namespace ombrix::sec
