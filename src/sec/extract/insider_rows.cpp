/*
 * Builds role rows and insider transaction cells, so that their ids and column order are settled
 * in one place. Role rows are written and counted here, while transaction cells go back to the
 * caller to write.
 */
#include "sec/extract/insider_rows.h"

#include "sec/extract/node_tables.h"

namespace ombrix::sec {

namespace {

// The field order is the column order of the role table. The counter moves only after a successful
// write.
SecStatus role_row(const InsiderRoleContext& c, std::string_view role_nid, std::string_view role_type,
                   std::string_view officer_title, std::string_view since_date) {
  const std::string_view fields[] = {role_nid, c.person_nid, c.issuer_cik, role_type, officer_title, since_date};
  OB_TRY(write_info_row(c.roles, fields, c.provenance));
  ++c.rows_written;
  return {};
}

// Only leading empty parts lose their dash: {"", "5"} gives "5", but {"5", "", "x"} gives "5--x".
std::string join_dashed(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('-');
    out.append(p);
  }
  return out;
}

}  // namespace

// The id holds no accession, so two reports of the same role give the same id.
SecStatus insider_role_row(const InsiderRoleContext& c, std::string_view role_type, std::string_view officer_title) {
  return role_row(c, join_dashed({c.key, c.issuer_cik, role_type}), role_type, officer_title, {});
}

SecStatus insider_initial_role_row(const InsiderRoleContext& c, std::string_view role_type,
                                   std::string_view officer_title) {
  return role_row(c, join_dashed({c.key, c.issuer_cik, "initial", role_type}), role_type, officer_title,
                  c.since_date);
}

std::array<std::string, kInsiderTransactionColumns> insider_transaction_cells(
    std::string_view key, std::string_view person_nid, std::string_view issuer_cik,
    const parsers::ReportedTransaction& t, std::string_view total_value, std::string_view is_derivative,
    std::string_view direction) {
  // The last two columns are left empty for every transaction.
  return {join_dashed({key, direction}),
          std::string(person_nid),
          std::string(issuer_cik),
          std::string(direction),
          t.security_title,
          t.transaction_date,
          t.transaction_code,
          float_cell(t.shares),
          float_cell(t.price_per_share),
          std::string(total_value),
          t.direct_or_indirect,
          std::string(is_derivative),
          std::string(),
          std::string()};
}

}  // namespace ombrix::sec
