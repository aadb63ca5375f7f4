// Row builders of the insider tables shared by the extractors that write
// "role" and "insider_transaction" rows from ownership reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sec/extract/csv_out.h"
#include "sec/extract/provenance.h"
#include "sec/parsers/form4.h"
#include "sec/sec_error.h"

namespace ombrix::sec {

// What a role row takes from the file being written.
struct InsiderRoleContext {
  std::string_view key;  // the reporting owner's CIK
  std::string_view issuer_cik;
  std::string_view person_nid;
  CsvOut& roles;
  const ProvenanceRecord& provenance;
  uint64_t& rows_written;     // +1 for every row written
  std::string_view since_date;  // initial roles only: the period of report
};

// role_nid "{key}-{issuer}-{role}", an empty since_date.
SecStatus insider_role_row(const InsiderRoleContext& c, std::string_view role_type, std::string_view officer_title);
// role_nid "{key}-{issuer}-initial-{role}", since_date from the context.
SecStatus insider_initial_role_row(const InsiderRoleContext& c, std::string_view role_type,
                                   std::string_view officer_title);

inline constexpr size_t kInsiderTransactionColumns = 14;

// The cells of one "insider_transaction" row in column order:
// transaction_nid "{key}-{direction}", numbers by float_cell, total value
// and derivative flag as the caller computed them.
std::array<std::string, kInsiderTransactionColumns> insider_transaction_cells(
    std::string_view key, std::string_view person_nid, std::string_view issuer_cik,
    const parsers::ReportedTransaction& t, std::string_view total_value, std::string_view is_derivative,
    std::string_view direction);

}  // namespace ombrix::sec
