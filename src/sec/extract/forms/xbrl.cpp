// XBRL company facts: one metric_fact row per fact of the kept concepts,
// each with its own provenance (the fact's form and accession; the company
// document is no filing document).
#include <cmath>
#include <string>

#include "common/text.h"
#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

namespace {

// Quarters a duration fact spans, by its fiscal period; instants span none.
std::string_view qtrs(const FactRecord& f) {
  if (f.start.empty() || f.fp.size() != 2) return "0";
  if (f.fp == "FY") return "4";
  if (f.fp == "Q1" || f.fp == "Q2" || f.fp == "Q3" || f.fp == "Q4") return "1";
  return "0";
}

// Whole values below 10^15 as integers, the rest in plain decimals; a
// reported 0 is a value, written "0".
std::string value_cell(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string(int64_t(v));
  return format_float_plain(v);
}

std::string dimensional_context(const FactRecord& f) {
  if (!f.frame.empty()) return f.frame;
  // An absent fiscal year stays absent rather than reading as year 0.
  return (f.fy != 0 ? std::to_string(f.fy) : std::string()) + f.fp;
}

}  // namespace

SecResult<FormStats> extract_xbrl_financials(const SecLayout& layout, const ExtractFilter& filter,
                                             NodeTableWriters& tables, WrittenIdentities& written,
                                             std::string_view extracted_at) {
  const std::filesystem::path dir = layout.financials_dir();
  return extract_from(dir, tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    std::vector<std::string> docs;
    for (const std::filesystem::path& p : list_dir_sorted(dir)) docs.push_back(p.native());
    OB_TRY(for_each_parsed(
        docs, filter, rows, per_filing_xbrl_task,
        [&](const std::string&, const FilingOutcome<std::vector<FactRecord>>& o, DocumentRows& out) -> SecStatus {
          const std::string cik = strip_cik_zeros(o.cik);
          // Every fact has its own provenance; consecutive facts of one filing
          // share the same one, built once.
          ProvenanceRecord p;
          bool have = false;
          for (size_t i = 0; i < o.results.size(); ++i) {
            const FactRecord& f = o.results[i];
            const std::string_view form = f.form.empty() ? std::string_view("10-K") : std::string_view(f.form);
            if (!have || p.source_form != form || p.source_accession != f.accn) {
              p = provenance_record(form, f.accn, cik, "", extracted_at);
              have = true;
            }
            OB_TRY(out.info(SecTable::MetricFact,
                             {f.accn + "-" + std::to_string(i) + "-" + f.tag, cik, f.tag, f.end, qtrs(f), f.unit,
                              value_cell(f.val), dimensional_context(f)},
                             p));
          }
          return {};
        }));
    return {};
  });
}

}  // namespace ombrix::sec
