// The related_party_transaction row, the same for annual reports and proxy
// statements.
#pragma once

#include <string>

#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

inline SecStatus write_related_party_row(DocumentRows& out, const DocumentContext& d, size_t i,
                                         const parsers::RelatedPartyRecord& t) {
  return out.info(SecTable::RelatedPartyTransaction,
                   {d.accession + "-rpt-" + std::to_string(i), d.cik, t.counterparty_name, t.relationship, t.year,
                    float_cell(t.amount_usd), t.description},
                   d.provenance);
}

// Shares of an ownership-table holder: the parser reports none as 0.
inline std::string holder_shares_cell(uint64_t shares) { return shares ? std::to_string(shares) : std::string(); }
inline std::string percent_cell(const std::optional<double>& v) { return v ? number_cell(*v) : std::string(); }

}  // namespace ombrix::sec
