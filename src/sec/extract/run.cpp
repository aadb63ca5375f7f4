/*
 * Runs a whole extraction in a fixed order: the marker is removed, the tables are opened, the
 * filing index is built, each form stage adds its rows, the tables are flushed and the marker is
 * written again. The marker is thus the sign of a finished run, and a stage that fails returns
 * early and leaves none. The stages run one after another because they share the open tables and
 * the sets of identities already written. They also share one timestamp, and the report collects
 * their counts and times.
 */
#include "sec/extract/run.h"

#include <chrono>
#include <ctime>

#include "common/fs.h"
#include "sec/extract/filing_index.h"
#include "sec/extract/forms/extractors.h"
#include "sec/extract/insider.h"
#include "sec/extract/node_tables.h"

namespace ombrix::sec {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed. Fractions are cut off,
// so 1.9 ms counts as 1.
uint64_t ms_since(Clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

constexpr std::array<std::string_view, 2> kS1Forms = {"S-1", "S-1/A"};
// 424B6 is not a prospectus form EDGAR uses.
constexpr std::array<std::string_view, 7> kProspectusForms = {"424B1", "424B2", "424B3", "424B4",
                                                              "424B5", "424B7", "424B8"};

SecError fs_error(const GraphError& e) { return SecError::io(fs::error_text(e)); }

// The file holds the run's timestamp and a line feed, but run_all only looks at whether it exists.
// The commit comes after a successful write, so a failed write returns before it.
SecStatus write_marker(const std::filesystem::path& path, std::string_view extracted_at) {
  Result<fs::AtomicFile> file = fs::AtomicFile::create(path);
  if (!file) return unexpected(fs_error(file.error()));
  const std::string text = std::string(extracted_at) + "\n";
  if (Status w = file->write(text); !w) return unexpected(fs_error(w.error()));
  if (Status c = file->commit(); !c) return unexpected(fs_error(c.error()));
  return {};
}

// One timed stage of the run.
template <class Stage>
SecResult<FormStats> timed(FormReport& into, Stage&& stage) {
  // The report entry is filled only on success; a failed stage leaves it as it was and passes its
  // error on.
  const Clock::time_point start = Clock::now();
  SecResult<FormStats> r = stage();
  if (!r) return r;
  into.stats = *r;
  into.duration_ms = ms_since(start);
  return r;
}

// The durations the insider extraction measured for its other forms.
uint64_t stats_ms(const FormStats& s) { return s.seconds > 0 ? uint64_t(s.seconds * 1000.0) : 0; }

}  // namespace

// Adds up the form stages only; the index stage has no entry in the list, so its rows are not
// included.
uint64_t ExtractionReport::total_rows() const {
  uint64_t n = 0;
  for (const FormReport& f : forms) n += f.stats.rows_written;
  return n;
}

// UTC to the second. The text takes 20 characters for a four-digit year, well within the buffer,
// and is built from the length strftime returns.
std::string extracted_at_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

SecStatus remove_extraction_marker(const SecLayout& layout) {
  if (Status rm = fs::remove_file(layout.processed_dir() / kExtractionCompleteName); !rm)
    return unexpected(fs_error(rm.error()));
  return {};
}

// Without force, an existing marker ends the call early with a report that holds only the current
// time and no counts. The marker does not record the filter, so a caller who wants a different
// selection passes force.
SecResult<ExtractionReport> run_all(const SecLayout& layout, const ExtractFilter& filter, bool force) {
  const Clock::time_point start = Clock::now();
  OB_TRY(layout.create_dirs());
  ExtractionReport report;
  report.extracted_at = extracted_at_now();
  const std::filesystem::path marker = layout.processed_dir() / kExtractionCompleteName;
  if (!force && regular_file_exists(marker)) return report;
  // From here until the final flush the tables are incomplete.
  OB_TRY(remove_extraction_marker(layout));

  // Opening truncates the old tables, so it has to follow the removal of the marker; otherwise a
  // crash here would leave a marker beside empty files.
  OB_ASSIGN_OR_RETURN(NodeTableWriters tables, write_node_tables(layout));
  // Lives for the whole run, so a company or person written by one stage is recognised as a repeat
  // by the later ones.
  WrittenIdentities written;
  const std::string_view at = report.extracted_at;

  const Clock::time_point identity_start = Clock::now();
  OB_ASSIGN_OR_RETURN(FilingIndexSummary summary, build_filing_index(layout, filter, tables, written));
  OB_TRY(write_sic_csv(layout, summary.sic));
  report.identity_ms = ms_since(identity_start);
  report.submission_parse_errors = summary.parse_errors;
  report.distinct_sic_codes = summary.sic.size();

  // One walk of raw/filings and one read of the index serve every stage.
  FilingCatalog filings(layout);
  {
    const Clock::time_point insider_start = Clock::now();
    OB_ASSIGN_OR_RETURN(InsiderStats insider, extract_insider(filings, filter, tables, written, at));
    report[ReportForm::Form3] = {insider.form3, stats_ms(insider.form3)};
    // One call covers five forms. Form 4 gets the wall time of the whole call and the others their
    // own measured share: with 2 s in total and 0.5 s for Form 3, the entries read 2000 and 500.
    // Their sum is therefore not the stage's time.
    report[ReportForm::Form4] = {insider.form4, ms_since(insider_start)};
    report[ReportForm::Form5] = {insider.form5, stats_ms(insider.form5)};
    report[ReportForm::Form144] = {insider.form144, stats_ms(insider.form144)};
    report[ReportForm::FormD] = {insider.formd, stats_ms(insider.formd)};
  }
  // Binds the shared arguments so that timed can call a stage with none. The extractor is captured
  // by value because the parameter is gone once this lambda returns.
  auto common = [&](auto extractor) {
    return [&, extractor] { return extractor(filings, filter, tables, written, at); };
  };
  // Gives a form without an extractor an entry with zero counts, through the same path as the
  // others.
  auto empty_step = [] { return SecResult<FormStats>(FormStats{}); };
  OB_TRY(timed(report[ReportForm::Form13f], common(extract_13f_holdings)));
  OB_TRY(timed(report[ReportForm::Schedule13], common(extract_schedule13)));
  OB_TRY(timed(report[ReportForm::Def14a], common(extract_proxy)));
  OB_TRY(timed(report[ReportForm::Eightk], common(extract_eightk)));
  OB_TRY(timed(report[ReportForm::TenK], common(extract_ten_k)));
  OB_TRY(timed(report[ReportForm::TenQ], empty_step));
  OB_TRY(timed(report[ReportForm::S1], [&] {
    return extract_offerings(filings, filter, tables, written, at, kS1Forms, "S-1");
  }));
  OB_TRY(timed(report[ReportForm::S3], empty_step));
  OB_TRY(timed(report[ReportForm::S4], empty_step));
  OB_TRY(timed(report[ReportForm::Prospectus], [&] {
    return extract_offerings(filings, filter, tables, written, at, kProspectusForms, "424B");
  }));
  OB_TRY(timed(report[ReportForm::Npx], empty_step));
  OB_TRY(timed(report[ReportForm::Xbrl],
               [&] { return extract_xbrl_financials(layout, filter, tables, written, at); }));

  // Must precede the marker: rows may still sit in the writers' buffers, and a failed flush has to
  // end the run without one.
  OB_TRY(flush_node_tables(tables));
  OB_TRY(write_marker(marker, report.extracted_at));

  // Sizes of the shared sets, so each is a count of distinct keys over all stages, read once no
  // stage can add more.
  report.companies = written.companies.size();
  report.people = written.persons.size();
  report.securities = written.securities.size();
  report.managers = written.managers.size();
  report.total_ms = ms_since(start);
  return report;
}

}  // namespace ombrix::sec
