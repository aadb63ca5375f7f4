// The filing-index build of an extraction run: reads the company
// submissions documents (single files raw/submissions/CIK{10 digits}.json,
// else entries of raw/submissions/submissions.zip), writes one company row
// per company and one processed/filing_index.csv row per recent filing, and
// collects the SIC codes for sic.csv.
//
// A document that cannot be read or is rejected counts as a parse error and
// the build goes on; only I/O on the output, an unusable archive that is
// needed, or a row write failure end it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sec/extract/extract_filter.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

struct CompanySubmission {
  std::string cik;  // ten digits or more with leading zeros, or empty
  std::string name;
  std::string sic;
  std::string sic_description;
  std::string state_of_incorporation;
  std::string fiscal_year_end;
  std::vector<std::string> tickers;
  std::vector<std::string> exchanges;
  std::string entity_type;
  std::string former_names;  // "Alpha Corp (from 2001-01-01, until 2005-06-30); Beta Inc"
  std::vector<std::string> accession_numbers;
  std::vector<std::string> filing_dates;
  std::vector<std::string> report_dates;
  std::vector<std::string> form_types;
  std::vector<std::string> primary_documents;
};

struct FilingIndexSummary {
  uint64_t companies = 0;
  uint64_t parse_errors = 0;
  uint64_t filing_index_rows = 0;
  std::map<std::string, std::string> sic;  // first description of a code wins
};

// Strict as to types and repeated keys, lenient as to absent keys; the
// error is Decode "submission JSON: {}".
SecResult<CompanySubmission> submissions_to_companies(std::string_view json_text);

// The per-company step: company row (once per run), SIC code, filing rows
// that pass the filter's form and year tests.
SecStatus write_submission_rows(const CompanySubmission& c, const ExtractFilter& filter, CsvOut& company_writer,
                                WrittenIdentities& written, CsvOut& index_writer, FilingIndexSummary& summary);

SecResult<FilingIndexSummary> build_filing_index(const SecLayout& layout, const ExtractFilter& filter,
                                                 NodeTableWriters& tables, WrittenIdentities& written);

// An entry larger than this (uncompressed) is a parse error, never inflated.
inline constexpr uint64_t kMaxSubmissionBytes = uint64_t{64} << 20;

}  // namespace ombrix::sec
