// What every info row of the SEC tables carries about where it came from,
// and the small text helpers the extractors share: CIK and accession forms,
// the CIK directory of a stored document, number cells, run counters and the
// identities already written in a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sec/layout.h"

namespace ombrix::sec {

struct ProvenanceRecord {
  std::string source_form;
  std::string source_accession;
  std::string source_document;
  std::string source_url;  // the archive path, no scheme or host
  std::optional<uint64_t> source_lot;
  std::optional<uint64_t> source_page;
  std::optional<uint64_t> source_paragraph;
  std::string source_extracted_at;
};

// "/Archives/edgar/data/{cik without leading zeros}/{accession without
// dashes}/{document}".
std::string source_url_for(std::string_view cik, std::string_view accession, std::string_view document);

ProvenanceRecord provenance_record(std::string_view form, std::string_view accession, std::string_view cik,
                                   std::string_view document, std::string_view extracted_at);

// The eight values in column order; absent numbers are empty texts.
std::vector<std::string> provenance_columns(const ProvenanceRecord& p);

// Without leading "0"s; "0" when nothing is left.
std::string strip_cik_zeros(std::string_view cik);

// The directory name two levels above the document (raw/filings/{cik}/
// {accession}/{doc} gives {cik}); none for shorter paths, a root or prefix
// last component, or a name that is not a plain valid-UTF-8 name.
std::optional<std::string> filing_path_ids(const std::filesystem::path& document);

// 18 ASCII digits become the dashed accession form 0001234567-24-000123;
// anything else is returned unchanged.
std::string extract_util_clean(std::string_view text);

// A number cell: absent is an empty field, every present value (0 included)
// its shortest round-trip text without exponent ("0", "15", "2.5").
std::string float_cell(std::optional<double> v);

// accession number -> form type from processed/filing_index.csv; empty when
// the file cannot be read.
std::map<std::string, std::string> read_filing_index(const SecLayout& layout);

struct FormStats {
  uint64_t files_read = 0;
  uint64_t parse_errors = 0;
  uint64_t rows_written = 0;
  double seconds = 0;
};

// The identity rows already written in a run; insert reports whether new.
struct WrittenIdentities {
  std::set<std::string, std::less<>> companies;
  std::set<std::string, std::less<>> persons;
  std::set<std::string, std::less<>> securities;
  std::set<std::string, std::less<>> managers;

  // A key already there allocates nothing: most keys an extractor meets
  // (a security in every 13F table) are repeats.
  static bool insert(std::set<std::string, std::less<>>& set, std::string_view id) {
    auto at = set.lower_bound(id);
    if (at != set.end() && *at == id) return false;
    set.emplace_hint(at, id);
    return true;
  }
};

}  // namespace ombrix::sec
