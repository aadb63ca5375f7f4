/*
 * Lays out, opens, fills and flushes the CSV tables of a run. write_node_tables must come first;
 * extractors then pick a writer by SecTable and either write rows straight to it, or format them
 * into a string that append_formatted_rows later hands over. Both routes build info rows through
 * with_provenance, so their layout cannot drift apart. One number ties it all together: the value
 * of a SecTable, the position in kTables and the position in writers_ must agree.
 * flush_node_tables closes the sequence after the last row, while write_sic_csv handles its own
 * small file from open to flush.
 */
#include "sec/extract/node_tables.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "absl/container/inlined_vector.h"

namespace ombrix::sec {

namespace {

constexpr size_t kTableBuffer = 524288;
constexpr size_t kSicBuffer = 8192;

// Shared by the direct writes, the count check and the appended text, so a bad row gives the same
// error prefix whichever route it took.
constexpr const char* kIdentityRowWhat = "write identity row: ";
constexpr const char* kInfoRowWhat = "write info row: ";

// Own columns of each table; the blueprint reads these names.
constexpr std::string_view k_company[] = {"cik", "name", "sic", "sic_description", "state_of_incorporation", "fiscal_year_end", "tickers", "exchanges", "entity_type", "former_names"};
// Callers pass fields by position and nothing compares them with these names. Reordering a list
// without its callers puts values under the wrong header, and the count check cannot notice
// because the length stays the same.
constexpr std::string_view k_person[] = {"person_nid", "display_name", "cik"};
constexpr std::string_view k_security[] = {"cusip", "name", "title_of_class"};
constexpr std::string_view k_institutional_manager[] = {"manager_cik", "name"};
constexpr std::string_view k_insider_transaction[] = {"transaction_nid", "person_nid", "issuer_cik", "direction", "security_title", "transaction_date", "transaction_code", "shares", "price_per_share", "total_value", "direct_indirect", "is_derivative", "equity_swap", "footnote_text"};
constexpr std::string_view k_holding[] = {"holding_nid", "person_nid", "issuer_cik", "security_title", "as_of_date", "shares", "percent_of_class", "direct_indirect", "is_derivative"};
constexpr std::string_view k_role[] = {"role_nid", "person_nid", "issuer_cik", "role_type", "officer_title", "since_date"};
constexpr std::string_view k_planned_sale[] = {"planned_sale_nid", "person_nid", "issuer_cik", "security_class", "shares", "approx_sale_date", "broker_name", "aggregate_market_value", "payment_date", "securities_acquired_date", "nature_of_acquisition"};
constexpr std::string_view k_institutional_holding[] = {"institutional_holding_nid", "manager_cik", "cusip", "name_of_issuer", "title_of_class", "figi", "value", "shares", "shares_type", "put_call", "investment_discretion", "voting_sole", "voting_shared", "voting_none", "other_managers", "quarter"};
constexpr std::string_view k_activist_filing[] = {"activist_filing_nid", "filer_nid", "filer_type", "filer_name", "issuer_cik", "security_cusip", "security_class", "aggregate_amount", "percent_of_class", "sole_voting_power", "shared_voting_power", "sole_dispositive_power", "shared_dispositive_power", "type_of_reporting_person", "citizenship", "purpose_text", "source_of_funds", "member_of_group", "is_amendment", "original_filing_accession"};
constexpr std::string_view k_holder_group[] = {"group_link_nid", "filer_a_nid", "filer_b_nid", "issuer_cik"};
constexpr std::string_view k_subsidiary[] = {"subsidiary_nid", "parent_cik", "name", "jurisdiction"};
constexpr std::string_view k_related_party_transaction[] = {"rpt_nid", "issuer_cik", "counterparty_name", "relationship", "year", "amount_usd", "description"};
constexpr std::string_view k_auditor[] = {"auditor_record_nid", "issuer_cik", "auditor_name", "auditor_location", "pcaob_id", "fiscal_year"};
constexpr std::string_view k_corporate_event[] = {"event_nid", "issuer_cik", "item_code", "description", "event_date"};
constexpr std::string_view k_officer_change[] = {"officer_change_nid", "issuer_cik", "person_name", "person_nid", "change_type", "position_title", "effective_date", "reason_summary"};
constexpr std::string_view k_ma_event[] = {"ma_event_nid", "issuer_cik", "counterparty_name", "counterparty_cik", "transaction_type", "effective_date", "consideration_summary", "deal_value_usd"};
constexpr std::string_view k_vote_result[] = {"vote_result_nid", "issuer_cik", "meeting_date", "proposal_number", "proposal_description", "votes_for", "votes_against", "votes_abstain", "broker_non_votes", "outcome"};
constexpr std::string_view k_auditor_change[] = {"auditor_change_nid", "issuer_cik", "prior_auditor", "new_auditor", "change_date", "reason_summary"};
constexpr std::string_view k_restatement[] = {"restatement_nid", "issuer_cik", "filing_date", "period_restated_start", "period_restated_end", "items_affected", "reason_summary"};
constexpr std::string_view k_earnings_release[] = {"earnings_release_nid", "issuer_cik", "period_end_date", "fiscal_period", "revenue", "net_income", "eps_basic", "eps_diluted", "guidance_revenue_low", "guidance_revenue_high", "guidance_eps_low", "guidance_eps_high"};
constexpr std::string_view k_proposal[] = {"proposal_nid", "issuer_cik", "meeting_date", "proposal_number", "description", "board_recommendation", "proposal_type"};
constexpr std::string_view k_compensation[] = {"compensation_nid", "person_name", "person_nid", "issuer_cik", "fiscal_year", "position_title", "salary", "bonus", "stock_awards", "option_awards", "non_equity_incentive", "pension_change", "other_compensation", "total"};
constexpr std::string_view k_pay_vs_performance[] = {"pvp_nid", "issuer_cik", "fiscal_year", "ceo_actual_comp", "ceo_reported_comp", "avg_neo_actual_comp", "avg_neo_reported_comp", "total_shareholder_return", "peer_tsr", "net_income", "company_selected_measure"};
constexpr std::string_view k_ceo_pay_ratio[] = {"ceo_pay_ratio_nid", "issuer_cik", "fiscal_year", "ceo_total_comp", "median_employee_comp", "ratio"};
constexpr std::string_view k_audit_fees[] = {"audit_fees_nid", "issuer_cik", "fiscal_year", "auditor_name", "audit_fees", "audit_related_fees", "tax_fees", "other_fees"};
constexpr std::string_view k_fund_vote[] = {"fund_vote_nid", "manager_cik", "series_id", "issuer_name", "security_cusip", "meeting_date", "proposal_description", "shares_voted", "shares_on_loan", "vote_for", "vote_against", "vote_abstain", "vote_withhold", "management_recommendation", "vote_source"};
constexpr std::string_view k_offering[] = {"offering_nid", "issuer_cik", "offering_type", "shares_offered", "price_per_share", "gross_proceeds", "net_proceeds", "currency", "is_overallotment_exercised"};
constexpr std::string_view k_selling_stockholder[] = {"ss_nid", "person_nid", "holder_name", "issuer_cik", "shares_before", "shares_offered", "shares_after", "pct_before", "pct_after"};
constexpr std::string_view k_underwriter[] = {"underwriter_nid", "underwriter_name", "issuer_cik", "role", "shares_underwritten", "discount_per_share"};
constexpr std::string_view k_use_of_proceeds[] = {"uop_nid", "issuer_cik", "category", "amount_usd", "narrative"};
constexpr std::string_view k_merger[] = {"merger_nid", "target_cik", "target_name", "acquirer_cik", "acquirer_name", "consideration_type", "cash_per_share", "exchange_ratio", "deal_value_usd", "expected_close_date"};
constexpr std::string_view k_metric_fact[] = {"metric_fact_nid", "issuer_cik", "tag", "ddate", "qtrs", "uom", "value", "dimensional_context"};

// Must follow the order of SecTable, whose value is used as the index: SecTable::Holding is 5 and
// kTables[5] is "holding". The name also picks the file through processed_csv, and the flag
// decides whether the provenance columns are added to the header.
constexpr SecTableShape kTables[] = {
    {"company", true, k_company},
    {"person", true, k_person},
    {"security", true, k_security},
    {"institutional_manager", true, k_institutional_manager},
    {"insider_transaction", false, k_insider_transaction},
    {"holding", false, k_holding},
    {"role", false, k_role},
    {"planned_sale", false, k_planned_sale},
    {"institutional_holding", false, k_institutional_holding},
    {"activist_filing", false, k_activist_filing},
    {"holder_group", false, k_holder_group},
    {"subsidiary", false, k_subsidiary},
    {"related_party_transaction", false, k_related_party_transaction},
    {"auditor", false, k_auditor},
    {"corporate_event", false, k_corporate_event},
    {"officer_change", false, k_officer_change},
    {"ma_event", false, k_ma_event},
    {"vote_result", false, k_vote_result},
    {"auditor_change", false, k_auditor_change},
    {"restatement", false, k_restatement},
    {"earnings_release", false, k_earnings_release},
    {"proposal", false, k_proposal},
    {"compensation", false, k_compensation},
    {"pay_vs_performance", false, k_pay_vs_performance},
    {"ceo_pay_ratio", false, k_ceo_pay_ratio},
    {"audit_fees", false, k_audit_fees},
    {"fund_vote", false, k_fund_vote},
    {"offering", false, k_offering},
    {"selling_stockholder", false, k_selling_stockholder},
    {"underwriter", false, k_underwriter},
    {"use_of_proceeds", false, k_use_of_proceeds},
    {"merger", false, k_merger},
    {"metric_fact", false, k_metric_fact},
};
// Catches an entry added or dropped, but not two entries swapped; the order has to be kept by
// hand.
static_assert(std::size(kTables) == kSecTableCount);

// Turns the writer's plain text error into a SecError. The prefix is joined on as it is, so it has
// to bring its own colon and space.
SecStatus write_row(CsvOut& w, std::span<const std::string_view> fields, const char* what) {
  Expected<void, std::string> r = w.write_record(fields);
  if (!r) return unexpected(SecError::malformed(std::string(what) + r.error()));
  return {};
}

// The record is assembled as views on the stack: an info row is the hot
// path of every extractor, and copying the eight provenance texts per row
// cost more than writing them.
template <class Field, class Use>
SecStatus with_provenance(std::span<const Field> fields, const ProvenanceRecord& p, Use&& use) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars always has room; no
  // terminator is stored. Each number needs its own buffer because all three views are alive in
  // the record at once.
  std::array<char, 20> digits[3];
  // An absent number becomes an empty cell, while a present 0 becomes "0", so the two stay
  // distinct in the file. The length comes from the end pointer: 15 fills two characters and gives
  // a view of length 2.
  auto number = [&](size_t slot, const std::optional<uint64_t>& v) -> std::string_view {
    if (!v) return {};
    const auto r = std::to_chars(digits[slot].data(), digits[slot].data() + digits[slot].size(), *v);
    return std::string_view(digits[slot].data(), size_t(r.ptr - digits[slot].data()));
  };
  // The widest info table, activist_filing, has 20 own columns, and with 8 for provenance makes
  // 28, so its record stays within the 32 inline slots. A longer record would still work, but on
  // the heap.
  absl::InlinedVector<std::string_view, 32> record;
  record.reserve(fields.size() + kProvenanceColumns.size());
  for (const Field& f : fields) record.emplace_back(f);
  // The order must match kProvenanceColumns, which supplies the header names; only the position
  // links a value to its name.
  record.insert(record.end(), {p.source_form, p.source_accession, p.source_document, p.source_url,
                               number(0, p.source_lot), number(1, p.source_page), number(2, p.source_paragraph),
                               p.source_extracted_at});
  // The views point into the caller's fields, the provenance record and the local digit buffers.
  // The callback must write or copy them before it returns and must not keep the span.
  return use(std::span<const std::string_view>(record.data(), record.size()));
}

// One body serves fields held as views and fields held as strings, so neither caller has to
// convert its array first.
template <class Field>
SecStatus write_with_provenance(CsvOut& w, std::span<const Field> fields, const ProvenanceRecord& p) {
  return with_provenance(fields, p, [&](std::span<const std::string_view> record) {
    return write_row(w, record, kInfoRowWhat);
  });
}

// A record formatted away from its file is checked against the file's
// header length, as the writer would check it.
SecStatus check_field_count(SecTable table, size_t got, const char* what) {
  // Counts the full header, so callers must include provenance in the count for an info table:
  // holder_group wants 4 + 8 = 12, while the identity table security wants just its own 3.
  const size_t want = table_header(kTables[size_t(table)]).size();
  if (got == want) return {};
  return unexpected(SecError::malformed(std::string(what) + field_count_error(got, want)));
}

}  // namespace

std::span<const SecTableShape> sec_tables() { return kTables; }

// The views refer to string literals for the shapes in kTables, so such a header may outlive the
// call and the shape it was made from.
std::vector<std::string_view> table_header(const SecTableShape& t) {
  std::vector<std::string_view> h(t.columns.begin(), t.columns.end());
  if (!t.identity) h.insert(h.end(), kProvenanceColumns.begin(), kProvenanceColumns.end());
  return h;
}

SecResult<NodeTableWriters> write_node_tables(const SecLayout& layout) {
  // The directories have to exist before the loop below opens files in them.
  OB_TRY(layout.create_dirs());
  NodeTableWriters set;
  // Room for the whole set up front, so the writers already stored are not moved as the vector
  // grows.
  set.writers_.reserve(kSecTableCount);
  for (const SecTableShape& t : kTables) {
    std::filesystem::path path = layout.processed_csv(t.name);
    Expected<CsvOut, std::string> w = CsvOut::create(path, kTableBuffer);
    if (!w) return unexpected(SecError::malformed("open " + path.string() + ": " + w.error()));
    // Pushed in kTables order, which is what lets NodeTableWriters find a writer by the
    // enumerator's value.
    set.writers_.push_back(std::move(w).value());
  }
  // A second pass, so no header is written until every table has opened. An error in either pass
  // returns without a set, and the writers gathered so far are destroyed with it.
  for (size_t i = 0; i < kSecTableCount; ++i) {
    std::vector<std::string_view> header = table_header(kTables[i]);
    Expected<void, std::string> r = set.writers_[i].write_record(header);
    if (!r) return unexpected(SecError::malformed("write header: " + r.error()));
  }
  return set;
}

// The fields are the whole record. Nothing here ties the writer to an identity table or drops
// repeats: the caller picks the right table and consults WrittenIdentities before writing.
SecStatus write_identity_row(CsvOut& w, std::span<const std::string_view> fields) {
  return write_row(w, fields, kIdentityRowWhat);
}

// Takes the table's own columns only, since provenance is added here: a subsidiary row passes 4
// fields and 12 are written.
SecStatus write_info_row(CsvOut& w, std::span<const std::string_view> fields, const ProvenanceRecord& p) {
  return write_with_provenance(w, fields, p);
}

// For callers whose cells are already strings; the record takes views of them, so the texts are
// not copied to build it.
SecStatus write_info_row_owned(CsvOut& w, std::span<const std::string> fields, const ProvenanceRecord& p) {
  return write_with_provenance(w, fields, p);
}

SecStatus format_identity_row(std::string& out, SecTable table, std::span<const std::string_view> fields) {
  // Checked before anything is appended, so a refused row leaves the rows already gathered in the
  // string untouched.
  OB_TRY(check_field_count(table, fields.size(), kIdentityRowWhat));
  append_csv_record(out, fields);
  return {};
}

SecStatus format_info_row(std::string& out, SecTable table, std::span<const std::string_view> fields,
                          const ProvenanceRecord& p) {
  // The sum stands for the finished record, so a bad row is refused before it is assembled. It
  // also stops an identity table used by mistake: 3 fields for security count as 11 against a
  // header of 3.
  OB_TRY(check_field_count(table, fields.size() + kProvenanceColumns.size(), kInfoRowWhat));
  // Appending copies the text into the string, so the views may end with this call. The return
  // type is spelled out because a lambda cannot deduce one from an empty brace return.
  return with_provenance(fields, p, [&](std::span<const std::string_view> record) -> SecStatus {
    append_csv_record(out, record);
    return {};
  });
}

// The text may hold many records. The flag only chooses the error prefix and does not change what
// is written, so it should agree with the kind of table behind the writer.
SecStatus append_formatted_rows(CsvOut& w, std::string_view text, bool identity) {
  Expected<void, std::string> r = w.append_records(text);
  if (!r) return unexpected(SecError::malformed(std::string(identity ? kIdentityRowWhat : kInfoRowWhat) + r.error()));
  return {};
}

// Call once the last row is in. It stops at the first table that fails, so the tables after it are
// not flushed by this call.
SecStatus flush_node_tables(NodeTableWriters& tables) {
  for (size_t i = 0; i < kSecTableCount; ++i) {
    Expected<void, std::string> r = tables[SecTable(i)].flush();
    // A flush failure is reported as an Io error, unlike header and row failures, which come back
    // as malformed.
    if (!r) return unexpected(SecError::io(r.error()));
  }
  return {};
}

// Needs the processed directory to exist already. An empty map still gives a file with its header
// line.
SecStatus write_sic_csv(const SecLayout& layout, const std::map<std::string, std::string>& sic) {
  Expected<CsvOut, std::string> w = CsvOut::create(layout.processed_csv("sic"), kSicBuffer);
  if (!w) return unexpected(SecError::malformed("sic.csv open: " + w.error()));
  const std::string_view header[] = {"sic", "description"};
  if (Expected<void, std::string> r = w->write_record(header); !r) {
    return unexpected(SecError::malformed("sic.csv header: " + r.error()));
  }
  // std::map<std::string> already iterates in byte order, shorter prefix first.
  for (const auto& [code, description] : sic) {
    // Views into the map's own entries, which stay put during the loop, so no text is copied for
    // the row.
    const std::string_view row[] = {code, description};
    if (Expected<void, std::string> r = w->write_record(row); !r) {
      return unexpected(SecError::malformed("sic.csv row: " + r.error()));
    }
  }
  // This writer is not part of the table set, so flush_node_tables never reaches it; flushing here
  // lets a late failure reach the caller.
  if (Expected<void, std::string> r = w->flush(); !r) return unexpected(SecError::io(r.error()));
  return {};
}

}  // namespace ombrix::sec
