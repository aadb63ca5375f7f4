// The 33 CSV tables of processed/ that an extraction run writes and the SEC
// blueprint reads, in their fixed order, with their headers; the two row
// operations every extractor writes through; and sic.csv.
//
// Identity tables (company, person, security, institutional_manager) carry
// their own columns only; every other table ends each row with the eight
// provenance columns. One thread uses a set at a time.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sec/extract/csv_out.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

enum class SecTable : uint8_t {
  Company,
  Person,
  Security,
  InstitutionalManager,
  InsiderTransaction,
  Holding,
  Role,
  PlannedSale,
  InstitutionalHolding,
  ActivistFiling,
  HolderGroup,
  Subsidiary,
  RelatedPartyTransaction,
  Auditor,
  CorporateEvent,
  OfficerChange,
  MaEvent,
  VoteResult,
  AuditorChange,
  Restatement,
  EarningsRelease,
  Proposal,
  Compensation,
  PayVsPerformance,
  CeoPayRatio,
  AuditFees,
  FundVote,
  Offering,
  SellingStockholder,
  Underwriter,
  UseOfProceeds,
  Merger,
  MetricFact,
};

inline constexpr size_t kSecTableCount = 33;

struct SecTableShape {
  std::string_view name;
  bool identity;
  std::span<const std::string_view> columns;  // own columns, without provenance
};

// The 33 tables in open / header / flush order.
std::span<const SecTableShape> sec_tables();
inline constexpr std::array<std::string_view, 8> kProvenanceColumns = {
    "source_form", "source_accession",  "source_document",  "source_url",
    "source_lot",  "source_page",       "source_paragraph", "source_extracted_at"};

// The header of a table: its columns, then the provenance columns for an
// info table.
std::vector<std::string_view> table_header(const SecTableShape& t);

class NodeTableWriters {
 public:
  CsvOut& operator[](SecTable t) { return writers_[size_t(t)]; }

 private:
  friend SecResult<NodeTableWriters> write_node_tables(const SecLayout& layout);
  std::vector<CsvOut> writers_;
};

// Creates the work-directory tree, opens (truncating) the 33 files and
// writes their headers.
SecResult<NodeTableWriters> write_node_tables(const SecLayout& layout);

SecStatus write_identity_row(CsvOut& w, std::span<const std::string_view> fields);
SecStatus write_info_row(CsvOut& w, std::span<const std::string_view> fields, const ProvenanceRecord& p);
SecStatus write_info_row_owned(CsvOut& w, std::span<const std::string> fields, const ProvenanceRecord& p);

// The same rows formatted into `out` instead of written, so that workers can
// format them and one thread append them in order; a record of the wrong
// length is refused with the writer's error.
SecStatus format_identity_row(std::string& out, SecTable table, std::span<const std::string_view> fields);
SecStatus format_info_row(std::string& out, SecTable table, std::span<const std::string_view> fields,
                          const ProvenanceRecord& p);
// Rows formatted above, appended to their table; a failed write is the
// error the row writes above give.
SecStatus append_formatted_rows(CsvOut& w, std::string_view text, bool identity);

// Flushes every table in order; the first failure is Io.
SecStatus flush_node_tables(NodeTableWriters& tables);

// processed/sic.csv: "sic","description", one row per code in byte order.
SecStatus write_sic_csv(const SecLayout& layout, const std::map<std::string, std::string>& sic);

}  // namespace ombrix::sec
