/*
 * Turns parsed ownership reports, Form 144 notices and Form D notices into table rows.
 * extract_insider lists the XML files, has them parsed chunk by chunk on the worker pool and hands
 * each recognised file to insider_records, which picks one of three row writers by the variant's
 * alternative. A FileContext carries what the rows of one file share: its provenance parts, the
 * table writers and the identities already written in the run. Rows are written on the calling
 * thread in file order, so the writers, identities and counters need no locks. The first failed
 * write ends the run.
 */
#include "sec/extract/insider.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "sec/extract/documents.h"
#include "sec/extract/insider_rows.h"
#include "sec/extract/jobs.h"

namespace ombrix::sec {

namespace {

using namespace parsers;
namespace stdfs = std::filesystem;

// Works on a copy because the caller reuses the file's provenance for its other rows, each with
// its own lot.
ProvenanceRecord with_lot(const ProvenanceRecord& p, uint64_t lot) {
  ProvenanceRecord copy = p;
  copy.source_lot = lot;
  return copy;
}

std::string dashed(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('-');
  s.append(b);
  return s;
}

// What every row of one file shares.
struct FileContext {
  NodeTableWriters& writers;
  WrittenIdentities& identities;
  std::string accession;
  std::string document;
  // A view, not a copy: the caller's text must outlive the context.
  std::string_view extracted_at;

  ProvenanceRecord provenance(std::string_view form, std::string_view cik) const {
    return provenance_record(form, accession, cik, document, extracted_at);
  }

  // Writes a person once per identity set. The first file to name a person settles the name, and
  // later spellings under the same nid are dropped without an error.
  SecStatus person(const std::string& nid, std::string_view name, std::string_view cik) {
    if (!WrittenIdentities::insert(identities.persons, nid)) return {};
    const std::string_view fields[] = {nid, name, cik};
    return write_identity_row(writers[SecTable::Person], fields);
  }

  template <size_t N>
  SecStatus info(SecTable table, const std::array<std::string, N>& fields, const ProvenanceRecord& p,
                 uint64_t& rows) {
    // A failed write returns here, so the counter holds only rows that were written.
    OB_TRY(write_info_row_owned(writers[table], fields, p));
    ++rows;
    return {};
  }
};

const char* flag_text(bool b) { return b ? "1" : "0"; }

// Writes role rows for each owner, then transactions and holdings. Types "3" and "3/A" count as
// Form 3, "5" and "5/A" as Form 5, and any other type as Form 4. For accession A, transaction 0 of
// a later report gives "A-0-sale" or "A-0-purchase" and "A-0-h", while its separate holding 0
// gives "A-sh-0".
SecStatus ownership_rows(OwnershipDocument&& d, FileContext& c, InsiderStats& stats) {
  const std::string& type = d.document_type;
  const bool initial = type == "3" || type == "3/A";
  FormStats& form = initial ? stats.form3 : (type == "5" || type == "5/A") ? stats.form5 : stats.form4;
  ++form.files_read;
  const std::string issuer = strip_cik_zeros(d.issuer_cik);
  const std::string first_owner = strip_cik_zeros(d.owner_cik);
  // Transactions and holdings are tied to this one owner, even when the report lists several. With
  // two owners, both get role rows, but each holding is written once.
  const std::string first_person = "cik-" + first_owner;
  const ProvenanceRecord prov = c.provenance(type, first_owner);

  // Every reporting owner is a person with its own roles.
  for (const ReportingOwner& o : d.owners) {
    const std::string owner = strip_cik_zeros(o.owner_cik);
    const std::string person = "cik-" + owner;
    OB_TRY(c.person(person, o.owner_name, owner));
    // Holds views of this iteration's strings and a reference to the form's row counter, so it
    // must not outlive the loop body. Role rows are counted through that reference.
    InsiderRoleContext role{owner, issuer, person, c.writers[SecTable::Role], prov, form.rows_written,
                            d.period_of_report};
    // The flags are independent: an owner who is both director and officer gets two role rows, in
    // this order.
    const std::pair<bool, std::string_view> roles[] = {{o.is_director, "director"},
                                                       {o.is_officer, "officer"},
                                                       {o.is_ten_percent_owner, "ten_pct_owner"},
                                                       {o.is_other, "other"}};
    for (const auto& [set, word] : roles) {
      if (!set) continue;
      // Only the officer row carries the title; the other roles leave it empty.
      const std::string_view title = word == "officer" ? std::string_view(o.officer_title) : std::string_view();
      OB_TRY(initial ? insider_initial_role_row(role, word, title) : insider_role_row(role, word, title));
    }
  }

  const std::string& acc = c.accession;
  // Transactions are written for later reports only; an initial report gives just roles and
  // holdings.
  if (!initial) {
    for (size_t i = 0; i < d.transactions.size(); ++i) {
      const ReportedTransaction& t = d.transactions[i];
      const ProvenanceRecord lot = with_lot(prov, i);
      const std::string id = dashed(acc, std::to_string(i));
      const char* derivative = flag_text(t.is_derivative);
      const std::string_view code = t.acquired_disposed_code;
      // Any other code writes no transaction row, but the holding row below is still written. The
      // index, and with it the id and lot, advances either way.
      if (code == "D" || code == "A") {
        // A stated price of 0 (a gift, an award) values the lot at 0.
        const bool valued = t.shares && t.price_per_share && *t.shares >= 0 && *t.price_per_share >= 0;
        // 100 shares at 2.5 give 250. If either number is absent or negative the cell stays empty,
        // which keeps an unknown value apart from a real 0.
        const std::string total = valued ? float_cell(*t.shares * *t.price_per_share) : std::string();
        OB_TRY(c.info(SecTable::InsiderTransaction,
                      insider_transaction_cells(id, first_person, issuer, t, total, derivative,
                                                code == "D" ? "sale" : "purchase"),
                      lot, form.rows_written));
      }
      // The position left after this transaction, dated by the transaction and sharing its lot
      // number.
      OB_TRY(c.info(SecTable::Holding,
                    std::array<std::string, 9>{id + "-h", first_person, issuer, t.security_title, t.transaction_date,
                                               float_cell(t.shares_owned_after), "", t.direct_or_indirect,
                                               derivative},
                    lot, form.rows_written));
    }
  }
  for (size_t j = 0; j < d.holdings.size(); ++j) {
    const ReportedHolding& h = d.holdings[j];
    // The two forms use different infixes, and "-sh-" also keeps these ids apart from the "-h" ids
    // of the positions written with transactions.
    const std::string nid = initial ? acc + "-h-" + std::to_string(j) : acc + "-sh-" + std::to_string(j);
    // Lots continue after the transactions so that no two source entries of a report share one:
    // with 3 transactions, the first holding gets lot 3. An initial report writes no transactions,
    // so its holdings start at 0.
    const uint64_t lot = initial ? j : d.transactions.size() + j;
    OB_TRY(c.info(SecTable::Holding,
                  std::array<std::string, 9>{nid, first_person, issuer, h.security_title, d.period_of_report,
                                             float_cell(h.shares_owned), "", h.direct_or_indirect,
                                             flag_text(h.is_derivative)},
                  with_lot(prov, lot), form.rows_written));
  }
  return {};
}

// Writes one planned_sale row per planned lot, then one insider_transaction row per past sale, all
// under the filer as the person.
SecStatus form144_rows(Form144Notice&& n, FileContext& c, InsiderStats& stats) {
  FormStats& form = stats.form144;
  ++form.files_read;
  const std::string issuer = strip_cik_zeros(n.issuer_cik);
  const std::string filer = strip_cik_zeros(n.filer_cik);
  const std::string person = "cik-" + filer;
  const ProvenanceRecord prov = c.provenance("144", filer);
  OB_TRY(c.person(person, n.person_name, filer));
  const std::string& acc = c.accession;
  for (size_t i = 0; i < n.planned_lots.size(); ++i) {
    const PlannedSaleLot& l = n.planned_lots[i];
    // Broker, aggregate market value and acquisition details belong to the notice and are repeated
    // on each lot. Two lots of a notice worth 1000 both say 1000, so adding up that column counts
    // the value twice.
    OB_TRY(c.info(SecTable::PlannedSale,
                  std::array<std::string, 11>{acc + "-plan-" + std::to_string(i), person, issuer, l.security_class,
                                              float_cell(l.units), l.approx_sale_date, n.broker_name,
                                              float_cell(n.aggregate_market_value), "", n.securities_acquired_date,
                                              n.nature_of_acquisition},
                  with_lot(prov, i), form.rows_written));
  }
  for (size_t j = 0; j < n.past_sales.size(); ++j) {
    const PastSaleLot& s = n.past_sales[j];
    // These cells are listed by hand and must keep the column order of insider_transaction_cells.
    // Gross proceeds fill the total value, and the price per share stays empty.
    OB_TRY(c.info(SecTable::InsiderTransaction,
                  std::array<std::string, kInsiderTransactionColumns>{
                      acc + "-hist-" + std::to_string(j), person, issuer, "sale", s.security_class, s.sale_date, "S",
                      float_cell(s.units_sold), "", float_cell(s.gross_proceeds), "", "0", "", ""},
                  with_lot(prov, n.planned_lots.size() + j), form.rows_written));
  }
  return {};
}

// Writes one offering row per notice and no person row. Both rows here carry the plain file
// provenance, with no lot set.
SecStatus formd_rows(FormDNotice&& n, FileContext& c, InsiderStats& stats) {
  FormStats& form = stats.formd;
  ++form.files_read;
  const std::string cik = strip_cik_zeros(n.cik);
  const ProvenanceRecord prov = c.provenance("D", cik);
  OB_TRY(c.info(SecTable::Offering,
                std::array<std::string, 9>{c.accession + "-d", cik, "private_placement", "", "",
                                           float_cell(n.total_offering_amount), float_cell(n.total_amount_sold), "USD",
                                           "0"},
                prov, form.rows_written));
  // A notice without a summary gets no use_of_proceeds row rather than an empty one.
  if (!n.use_of_proceeds_summary.empty()) {
    OB_TRY(c.info(SecTable::UseOfProceeds,
                  std::array<std::string, 5>{c.accession + "-uop", cik, "general", "", n.use_of_proceeds_summary},
                  prov, form.rows_written));
  }
  return {};
}

}  // namespace

// The accession and document name are taken from the path, so it must be the path this file was
// parsed from.
SecStatus insider_records(ParsedInsiderFile&& file, const stdfs::path& path, NodeTableWriters& writers,
                          WrittenIdentities& identities, std::string_view extracted_at, InsiderStats& stats) {
  FileContext c{writers, identities, document_accession(path), document_name(path), extracted_at};
  // Takes over the parsed content, so it is released when this call returns. The pointers below
  // point into this local, which lives until the row writer is done.
  ParsedInsiderFile taken = std::move(file);
  if (auto* d = std::get_if<OwnershipDocument>(&taken)) return ownership_rows(std::move(*d), c, stats);
  if (auto* n = std::get_if<Form144Notice>(&taken)) return form144_rows(std::move(*n), c, stats);
  if (auto* n = std::get_if<FormDNotice>(&taken)) return formd_rows(std::move(*n), c, stats);
  return {};
}

SecResult<InsiderStats> extract_insider(FilingCatalog& filings, const ExtractFilter& filter,
                                        NodeTableWriters& writers, WrittenIdentities& identities,
                                        std::string_view extracted_at) {
  InsiderStats stats;
  // A missing directory is not an error: the result is all zero counts.
  if (!is_directory_path(filings.dir())) return stats;
  const std::vector<std::string> files =
      filings.indexed([](std::string_view name) { return is_valid_utf8(name) && name.ends_with(".xml"); });
  // Element i of parsed belongs to element i of paths; the consumer relies on that pairing.
  struct Chunk {
    Paths paths;
    std::vector<ParsedInsiderFile> parsed;
  };
  uint64_t unrecognised = 0;
  OB_TRY(overlapped_batches(
      files.size(), kInsiderChunk,
      [&](size_t at) {
        // Runs on the pool while the previous chunk is being written, so it must not touch the
        // writers, identities or stats. The last chunk may be short: 600 files make chunks of 256,
        // 256 and 88.
        Chunk c{Paths(files.begin() + ptrdiff_t(at),
                      files.begin() + ptrdiff_t(std::min(files.size(), at + kInsiderChunk))),
                {}};
        c.parsed = per_filing_ownership_xml_task(c.paths, filter);
        return c;
      },
      [&](Chunk& c) -> SecStatus {
        for (size_t i = 0; i < c.parsed.size(); ++i) {
          // Counted here because insider_records would pass over such a file without a trace.
          if (std::holds_alternative<InsiderUnrecognised>(c.parsed[i])) {
            ++unrecognised;
            continue;
          }
          OB_TRY(insider_records(std::move(c.parsed[i]), c.paths[i], writers, identities, extracted_at, stats));
        }
        return {};
      }));
  // Set only after all chunks are written; a failed write returns its error and no stats.
  stats.form4.parse_errors = unrecognised;
  return stats;
}

SecResult<InsiderStats> extract_insider(const SecLayout& layout, const ExtractFilter& filter,
                                        NodeTableWriters& writers, WrittenIdentities& identities,
                                        std::string_view extracted_at) {
  // This catalog lasts for this call only, so its walk and index are not kept for other
  // extractors.
  FilingCatalog filings(layout);
  return extract_insider(filings, filter, writers, identities, extracted_at);
}

}  // namespace ombrix::sec
