// The extraction run: the stored documents of a work directory become the
// 33 tables of processed/, every row stamped with one extraction time.
//
// A run that ends in success leaves processed/.extraction_complete (its
// time stamp). The marker goes before any table is opened and comes back
// only after the last flush, so a run that failed part way is never taken
// for a finished one: an unforced run returns at once only when the marker
// is there, and otherwise extracts in full.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sec/extract/extract_filter.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

// The report's per-form entries, in report order.
inline constexpr std::array<std::string_view, 17> kReportForms = {
    "form3", "form4", "form5", "form144", "form13f", "schedule13", "def14a", "eightk", "ten_k",
    "ten_q", "s1",    "s3",    "s4",      "prospectus", "formd",    "npx",    "xbrl"};

enum class ReportForm : uint8_t {
  Form3, Form4, Form5, Form144, Form13f, Schedule13, Def14a, Eightk, TenK,
  TenQ, S1, S3, S4, Prospectus, FormD, Npx, Xbrl,
};

struct FormReport {
  FormStats stats;
  uint64_t duration_ms = 0;  // whole milliseconds of the stage, truncated
};

struct ExtractionReport {
  uint64_t companies = 0;
  uint64_t people = 0;
  uint64_t securities = 0;
  uint64_t managers = 0;
  uint64_t identity_ms = 0;
  uint64_t total_ms = 0;
  std::array<FormReport, kReportForms.size()> forms{};
  uint64_t submission_parse_errors = 0;
  uint64_t distinct_sic_codes = 0;
  std::string extracted_at;

  FormReport& operator[](ReportForm f) { return forms[size_t(f)]; }
  const FormReport& operator[](ReportForm f) const { return forms[size_t(f)]; }
  // rows_written over every form; identity rows are not in it.
  uint64_t total_rows() const;
};

// The marker of a finished run, in processed/.
inline constexpr std::string_view kExtractionCompleteName = ".extraction_complete";

// Removes the marker; every writer of processed/ calls it before the tables
// are opened, so a run cut short is never taken for a finished one.
SecStatus remove_extraction_marker(const SecLayout& layout);

// The current UTC time, RFC 3339 with whole seconds: 2024-03-01T12:00:05Z.
std::string extracted_at_now();

// Runs on the calling thread; the extractors parse on the data-parallel
// pool. Without `force` a finished earlier run makes this a no-op that
// reports zeros and a fresh time stamp.
SecResult<ExtractionReport> run_all(const SecLayout& layout, const ExtractFilter& filter, bool force);

}  // namespace ombrix::sec
