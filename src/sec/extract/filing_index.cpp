/*
 * Builds the filing index in batches: pool workers read and parse company documents, then the
 * calling thread writes the resulting rows in input order. The input is either a list of companies
 * or each entry of the submissions archive, and both go through the same batch loop. Workers use
 * archive handles of their own, while the output writers, the set of written identities and the
 * summary are touched only on the calling thread and so need no lock. A document whose worker has
 * no archive handle is handed back and redone serially, which is where an archive that cannot be
 * opened becomes the build's error.
 */
#include "sec/extract/filing_index.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/fs.h"
#include "common/text.h"
#include "graph/io/json_reader.h"
#include "sec/extract/submissions_archive.h"
#include "sec/extract/walk.h"

namespace ombrix::sec {

namespace {

constexpr size_t kIndexBuffer = 524288;

using json::ReadResult;
using json::RecordShape;
using json::Value;

// Pads to at least ten digits, so 1234 becomes "0000001234"; a longer number is kept whole.
std::string padded_cik(uint64_t v) {
  std::string d = std::to_string(v);
  return d.size() >= 10 ? d : std::string(10 - d.size(), '0') + d;
}

// Accepts a number or a text, from which all but the digits are dropped: "CIK 0001-234" gives 1234
// and then "0000001234". Digits too large for 64 bits become ten zeros. Text without digits and
// other JSON kinds give an empty CIK, and write_submission_rows passes over such a company.
std::string normalise_cik(const Value& v) {
  if (v.kind == json::Kind::UInt) return padded_cik(v.uint_value);
  if (v.kind == json::Kind::String) {
    std::string digits;
    for (char c : v.text) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.empty()) return {};
    return padded_cik(parse_unsigned_decimal(digits).value_or(0));
  }
  return {};
}

ReadResult<void> into_string(const Value& v, std::string& out) {
  OB_ASSIGN_OR_RETURN(out, json::read_string(v));
  return {};
}

ReadResult<void> into_list(const Value& v, std::vector<std::string>& out) {
  OB_ASSIGN_OR_RETURN(out, json::read_string_list(v));
  return {};
}

constexpr std::string_view kFormerFields[] = {"name", "from", "to"};
constexpr RecordShape kFormerShape{"RawFormerName", kFormerFields};

// The position of a name here is the index its reader receives, so the order must match the `cols`
// array in read_filings. The other field lists are tied to their readers in the same way.
constexpr std::string_view kRecentFields[] = {"accessionNumber", "filingDate", "reportDate", "form",
                                              "primaryDocument"};
constexpr RecordShape kRecentShape{"RawRecent", kRecentFields};

constexpr std::string_view kFileFields[] = {"name"};
constexpr RecordShape kFileShape{"RawFilingFile", kFileFields, 1};

constexpr std::string_view kFilingsFields[] = {"recent", "files"};
constexpr RecordShape kFilingsShape{"RawFilings", kFilingsFields};

constexpr std::string_view kSubmissionFields[] = {"cik",     "name",      "sic",        "sicDescription",
                                                  "stateOfIncorporation", "fiscalYearEnd", "tickers",
                                                  "exchanges", "entityType", "formerNames", "filings"};
constexpr RecordShape kSubmissionShape{"RawSubmission", kSubmissionFields};

// Each date is optional: with only an end date the result reads "Alpha Corp (until 2005-06-30)",
// and with neither there are no brackets.
std::string former_name_text(const std::string& name, const std::string& from, const std::string& to) {
  std::string out = name;
  if (from.empty() && to.empty()) return out;
  out += " (";
  if (!from.empty()) out += "from " + from;
  if (!from.empty() && !to.empty()) out += ", ";
  if (!to.empty()) out += "until " + to;
  out += ")";
  return out;
}

ReadResult<void> read_former_names(const Value& v, std::string& out) {
  if (!v.is_array()) return unexpected(json::invalid_type(v, "a sequence"));
  for (const Value& item : v.items) {
    // Fresh for each item, so a key absent from one former name cannot inherit the value of the
    // item before it.
    std::string fields[3];
    OB_TRY(json::read_record(item, kFormerShape,
                             [&](size_t i, const Value& f) { return into_string(f, fields[i]); }));
    // The separator depends on the text gathered so far, so a leading item that yields no text
    // does not leave a stray "; ".
    if (!out.empty()) out += "; ";
    out += former_name_text(fields[0], fields[1], fields[2]);
  }
  return {};
}

ReadResult<void> read_filings(const Value& v, CompanySubmission& c) {
  return json::read_record(v, kFilingsShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) {
      // The recent filings arrive as parallel columns: element k of each list belongs to filing k.
      // Their lengths are not compared here; write_submission_rows copes with columns that are too
      // short.
      std::vector<std::string>* cols[] = {&c.accession_numbers, &c.filing_dates, &c.report_dates, &c.form_types,
                                          &c.primary_documents};
      return json::read_record(f, kRecentShape, [&](size_t j, const Value& col) { return into_list(col, *cols[j]); });
    }
    // The extra pages are not indexed, but their items must be well formed.
    if (!f.is_array()) return unexpected(json::invalid_type(f, "a sequence"));
    for (const Value& item : f.items) {
      std::string ignored;
      OB_TRY(json::read_record(item, kFileShape, [&](size_t, const Value& n) { return into_string(n, ignored); }));
    }
    return {};
  });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

const std::string& at_or_empty(const std::vector<std::string>& v, size_t i) {
  // Static, because callers keep a reference or a view to the result; a local empty string would
  // be gone by then.
  static const std::string kEmpty;
  return i < v.size() ? v[i] : kEmpty;
}

// The companies whose filings or financial statements were fetched.
std::set<uint64_t> discover_companies(const SecLayout& layout) {
  // The set merges a company found in both places and yields ascending numbers, which becomes the
  // order of the output rows.
  std::set<uint64_t> ciks;
  for (const std::string& n : sorted_names(layout.filings_dir())) {
    std::error_code ec;
    if (!std::filesystem::is_directory(layout.filings_dir() / n, ec)) continue;
    // Folder names that are not plain numbers are ignored, and "0000001234" and "1234" count as
    // the same company.
    if (std::optional<uint64_t> v = parse_unsigned_decimal(n)) ciks.insert(*v);
  }
  constexpr std::string_view kPrefix = "companyfacts_CIK", kSuffix = ".json";
  for (const std::string& n : sorted_names(layout.financials_dir())) {
    std::string_view s = n;
    if (!s.starts_with(kPrefix) || !s.ends_with(kSuffix)) continue;
    // "companyfacts_CIK0000001234.json" has 31 characters; taking off 16 in front and 5 behind
    // leaves "0000001234". The subtraction cannot wrap, since the prefix holds no "." and so
    // cannot overlap the suffix.
    s = s.substr(kPrefix.size(), s.size() - kPrefix.size() - kSuffix.size());
    if (std::optional<uint64_t> v = parse_unsigned_decimal(s)) ciks.insert(*v);
  }
  return ciks;
}

SecError missing_archive(const SecLayout& layout) {
  return SecError::malformed("missing " + layout.submissions_zip().string() + "; run fetch_submissions_bulk first");
}

// The documents of a build are read and parsed this many at a time on the
// pool, then written in their order on the calling thread.
constexpr size_t kLoadBatch = 512;

// What a worker made of one company document.
struct Loaded {
  enum class Kind : uint8_t {
    Skip,        // nothing to write or count
    ParseError,  // counted
    Company,
    Serial,  // needs the build's own archive: done on the calling thread
  };
  Kind kind = Kind::Skip;
  CompanySubmission company;
};

Loaded loaded(Loaded::Kind kind) { return Loaded{kind, {}}; }

Loaded load_text(std::string_view text) {
  // Checked before parsing. Bad encoding and rejected JSON end alike as a counted parse error, and
  // the error text is dropped.
  if (!is_valid_utf8(text)) return loaded(Loaded::Kind::ParseError);
  SecResult<CompanySubmission> c = submissions_to_companies(text);
  if (!c) return loaded(Loaded::Kind::ParseError);
  return Loaded{Loaded::Kind::Company, std::move(c).value()};
}

// A single file: unreadable is skipped, as a fetch that never happened.
Loaded load_single(const std::filesystem::path& path) {
  Result<std::string> text = fs::read_file(path);
  if (!text) return loaded(Loaded::Kind::Skip);
  return load_text(*text);
}

// An archive entry; a missing one counts only when `missing_counts`.
Loaded load_entry(const SubmissionsArchive& archive, uint64_t index, bool missing_counts) {
  Expected<std::string, SubmissionsArchive::EntryError> text = archive.read(index, kMaxSubmissionBytes);
  if (!text) {
    // Only the Missing error depends on the caller. Other read failures, such as an entry over the
    // size limit, count in both modes.
    const bool counts = text.error() != SubmissionsArchive::EntryError::Missing || missing_counts;
    return loaded(counts ? Loaded::Kind::ParseError : Loaded::Kind::Skip);
  }
  return load_text(*text);
}

// Whole-archive mode: entries named CIK*.json; an unreadable name counts.
Loaded load_indexed_entry(const SubmissionsArchive& archive, uint64_t index) {
  std::optional<std::string> name = archive.name(index);
  if (!name) return loaded(Loaded::Kind::ParseError);
  // Other archive members are skipped without being counted; the comparison is case-sensitive.
  if (!std::string_view(*name).starts_with("CIK") || !std::string_view(*name).ends_with(".json")) {
    return loaded(Loaded::Kind::Skip);
  }
  return load_entry(archive, index, /*missing_counts=*/true);
}

// One build: the output writers, the lazily opened archive and the counts.
// Documents are read and parsed on the pool (each worker with its own
// archive handle) and their rows written here, in company or entry order.
class IndexBuild {
 public:
  IndexBuild(const SecLayout& layout, const ExtractFilter& filter, NodeTableWriters& tables,
             WrittenIdentities& written, CsvOut& index)
      : layout_(layout), filter_(filter), tables_(tables), written_(written), index_(index) {}

  SecStatus companies(const std::vector<uint64_t>& ciks) {
    // Without the file no worker tries the archive; the first company that
    // needs it then fails the build here, as it would read alone.
    workers_may_open_ = regular_file_exists(layout_.submissions_zip());
    // The first callback runs on the pool and may answer Serial; the second then repeats that
    // company on the calling thread.
    return in_batches(
        ciks.size(), [&](size_t i) { return load_company(ciks[i]); }, [&](size_t i) { return company(ciks[i]); });
  }

  SecStatus whole_archive() {
    // Opened first because the entry count bounds the loop, and so that an unusable archive ends
    // the build before a document is read.
    OB_TRY(ensure_archive());
    workers_may_open_ = true;
    return in_batches(
        archive_->entry_count(),
        [&](size_t i) {
          // Entry numbers come from the build's handle but are used on the worker's, which works
          // because both open the same file.
          const SubmissionsArchive* a = worker_archive();
          return a ? load_indexed_entry(*a, i) : loaded(Loaded::Kind::Serial);
        },
        [&](size_t i) { return apply(load_indexed_entry(*archive_, i)); });
  }

  FilingIndexSummary& summary() { return summary_; }

 private:
  // Loads `n` documents with `load(i)` on the pool, a batch at a time, and
  // writes them in order; `serial(i)` does one a worker could not.
  template <class Load, class Serial>
  SecStatus in_batches(size_t n, Load&& load, Serial&& serial) {
    std::vector<Loaded> got;
    // Batches bound how many parsed documents are held at once. With 1000 documents the ranges are
    // 0 to 511 and 512 to 999.
    for (size_t start = 0; start < n; start += kLoadBatch) {
      const size_t end = std::min(n, start + kLoadBatch);
      // Resets each slot to Skip, so no result of the previous batch remains.
      got.assign(end - start, Loaded{});
      tbb::parallel_for(tbb::blocked_range<size_t>(start, end), [&](const tbb::blocked_range<size_t>& r) {
        // Each index has its own slot, so workers never write to the same element. The parallel
        // loop returns only when the whole batch is loaded, and the writing below relies on that.
        for (size_t i = r.begin(); i != r.end(); ++i) got[i - start] = load(i);
      });
      for (size_t i = start; i < end; ++i) {
        Loaded& l = got[i - start];
        // Serial documents are redone at their own position, which keeps the output order. The
        // first failure returns at once and leaves the later results unwritten.
        OB_TRY(l.kind == Loaded::Kind::Serial ? serial(i) : apply(std::move(l)));
      }
    }
    return {};
  }

  // On a worker: the company's single file, else its archive entry through
  // the worker's own handle.
  Loaded load_company(uint64_t cik) {
    const std::string name = cik10(cik) + ".json";
    const std::filesystem::path single = layout_.submissions_dir() / name;
    // The single file wins over the archive. If it exists but cannot be read, the company is
    // skipped and the archive is not consulted.
    if (regular_file_exists(single)) return load_single(single);
    const SubmissionsArchive* a = worker_archive();
    // No handle is different from no entry: Serial asks the calling thread to try, while a name
    // missing from an open archive is final and not counted.
    if (!a) return loaded(Loaded::Kind::Serial);
    std::optional<uint64_t> index = a->locate(name);
    if (!index) return loaded(Loaded::Kind::Skip);
    return load_entry(*a, *index, /*missing_counts=*/false);
  }

  // The same on the calling thread, with the build's own archive.
  SecStatus company(uint64_t cik) {
    // Must choose sources as load_company does; otherwise a company's outcome would depend on
    // whether its worker could open the archive.
    const std::string name = cik10(cik) + ".json";
    const std::filesystem::path single = layout_.submissions_dir() / name;
    if (regular_file_exists(single)) return apply(load_single(single));
    OB_TRY(ensure_archive());
    std::optional<uint64_t> index = archive_->locate(name);
    if (!index) return {};
    return apply(load_entry(*archive_, *index, /*missing_counts=*/false));
  }

  SecStatus apply(Loaded&& l) {
    switch (l.kind) {
      case Loaded::Kind::ParseError:
        // A rejected document is only counted, and success is returned so that the batch loop
        // continues.
        ++summary_.parse_errors;
        return {};
      case Loaded::Kind::Company:
        return write_submission_rows(l.company, filter_, tables_[SecTable::Company], written_, index_, summary_);
      case Loaded::Kind::Skip:
      // Serial does not arrive here: in_batches diverts it, and the loaders used on the serial
      // path do not produce it.
      case Loaded::Kind::Serial:
        return {};
    }
    return {};
  }

  SecStatus ensure_archive() {
    // Opens at most once; later calls reuse the handle. A missing file and a failed open both
    // return an error that ends the build.
    if (archive_) return {};
    if (!regular_file_exists(layout_.submissions_zip())) return unexpected(missing_archive(layout_));
    OB_ASSIGN_OR_RETURN(SubmissionsArchive a, open_submissions_archive(layout_.submissions_zip()));
    archive_.emplace(std::move(a));
    return {};
  }

  // This worker's handle, opened on its first use; none when it cannot be
  // opened (the calling thread then reads, and reports what fails).
  const SubmissionsArchive* worker_archive() {
    // TBB creates one entry per thread on first access. The calling thread can take part in the
    // parallel loop too, and it then uses such an entry rather than `archive_`.
    WorkerArchive& w = worker_archives_.local();
    if (!w.tried) {
      // Recorded before the attempt, so a failed open is not repeated for every document. It is
      // also set when opening is not allowed, so `workers_may_open_` must have its value before
      // the first batch starts.
      w.tried = true;
      if (workers_may_open_) {
        SecResult<SubmissionsArchive> a = open_submissions_archive(layout_.submissions_zip());
        if (a) w.archive.emplace(std::move(a).value());
      }
    }
    return w.archive ? &*w.archive : nullptr;
  }

  struct WorkerArchive {
    bool tried = false;
    std::optional<SubmissionsArchive> archive;
  };

  // The references are borrowed: layout, filter, writers and the identity set must outlive the
  // build.
  const SecLayout& layout_;
  const ExtractFilter& filter_;
  NodeTableWriters& tables_;
  WrittenIdentities& written_;
  CsvOut& index_;
  // Used only on the calling thread; workers never share this handle.
  std::optional<SubmissionsArchive> archive_;
  bool workers_may_open_ = false;
  tbb::enumerable_thread_specific<WorkerArchive> worker_archives_;
  FilingIndexSummary summary_;
};

}  // namespace

SecResult<CompanySubmission> submissions_to_companies(std::string_view json_text) {
  CompanySubmission c;
  // The inner lambda gives the parsing steps a common error type, so the conversion to a decode
  // error happens once, below. Fields filled before a failure are discarded with it.
  ReadResult<void> r = [&]() -> ReadResult<void> {
    OB_ASSIGN_OR_RETURN(Value doc, json::parse(json_text, json::ParseOptions{.name_trailing = true}));
    // Checked before the record readers descend into the document, so excess nesting is rejected
    // first.
    OB_TRY(json::check_depth(doc, json::kMaxDepth));
    // Indexed by position in kSubmissionFields. Slot 0 is null because the CIK needs normalising
    // and has its own case.
    std::string* text_fields[] = {nullptr,     &c.name,          &c.sic,     &c.sic_description,
                                  &c.state_of_incorporation, &c.fiscal_year_end};
    return json::read_record(doc, kSubmissionShape, [&](size_t i, const Value& v) -> ReadResult<void> {
      switch (i) {
        case 0:
          c.cik = normalise_cik(v);
          return {};
        case 1: case 2: case 3: case 4: case 5:
          return into_string(v, *text_fields[i]);
        case 6:
          return into_list(v, c.tickers);
        case 7:
          return into_list(v, c.exchanges);
        case 8:
          return into_string(v, c.entity_type);
        case 9:
          return read_former_names(v, c.former_names);
        // Index 10, "filings", is the one field left; a name added to kSubmissionFields needs its
        // own case or it would be read as filings.
        default:
          return read_filings(v, c);
      }
    });
  }();
  if (!r) return unexpected(SecError::decode("submission JSON: " + r.error()));
  return c;
}

SecStatus write_submission_rows(const CompanySubmission& c, const ExtractFilter& filter, CsvOut& company_writer,
                                WrittenIdentities& written, CsvOut& index_writer, FilingIndexSummary& summary) {
  // Absent keys are accepted when parsing, so a document without a CIK or name gets this far; it
  // writes nothing and is not counted.
  if (c.cik.empty() || c.name.empty()) return {};
  if (!filter.accepts_cik(parse_unsigned_decimal(c.cik).value_or(0))) return {};
  const std::string cik = strip_cik_zeros(c.cik);
  // Guards only the company row. A further document for the same CIK still adds to the counts and
  // contributes its filings.
  if (WrittenIdentities::insert(written.companies, cik)) {
    const std::string tickers = joined(c.tickers), exchanges = joined(c.exchanges);
    // The row holds views, so the joined lists are named locals that live until the write is done.
    const std::string_view row[] = {cik,      c.name,        c.sic,         c.sic_description,
                                    c.state_of_incorporation, c.fiscal_year_end, tickers,
                                    exchanges, c.entity_type, c.former_names};
    OB_TRY(write_identity_row(company_writer, row));
  }
  // The count and the SIC code are taken before the form and year tests, so a company with no
  // matching filing still contributes both.
  ++summary.companies;
  if (!c.sic.empty()) summary.sic.emplace(c.sic, c.sic_description);
  // The accession column sets the number of rows. With three accessions and two forms, the third
  // filing has an empty form: it passes when no form filter is set, and otherwise only if the set
  // contains the empty text.
  for (size_t i = 0; i < c.accession_numbers.size(); ++i) {
    const std::string& accession = c.accession_numbers[i];
    if (accession.empty()) continue;
    const std::string& form = at_or_empty(c.form_types, i);
    if (!filter.accepts_form(form)) continue;
    const std::string& filed = at_or_empty(c.filing_dates, i);
    // A missing filing date reads as empty, which fails any year range but passes when none is
    // set.
    if (!filter.accepts_year(filed)) continue;
    const std::string_view row[] = {accession, cik, form, filed, at_or_empty(c.report_dates, i),
                                    at_or_empty(c.primary_documents, i)};
    if (Expected<void, std::string> w = index_writer.write_record(row); !w) {
      return unexpected(SecError::malformed("filing_index.csv row: " + w.error()));
    }
    ++summary.filing_index_rows;
  }
  return {};
}

SecResult<FilingIndexSummary> build_filing_index(const SecLayout& layout, const ExtractFilter& filter,
                                                 NodeTableWriters& tables, WrittenIdentities& written) {
  // The companies first: whole-archive mode needs the archive, and a missing
  // one must fail before filing_index.csv is touched. Per-company mode needs
  // it only for a company without its single file.
  std::vector<uint64_t> ciks;
  // A requested set is used as given, without checking that anything was fetched for those
  // companies.
  if (filter.ciks) {
    ciks.assign(filter.ciks->begin(), filter.ciks->end());
  } else {
    std::set<uint64_t> found = discover_companies(layout);
    ciks.assign(found.begin(), found.end());
  }
  // Only an absent filter with nothing discovered selects the whole archive. A present but empty
  // set wants no company, so it yields a file with just the header.
  const bool whole_archive = !filter.ciks && ciks.empty();
  if (whole_archive && !regular_file_exists(layout.submissions_zip())) return unexpected(missing_archive(layout));

  Expected<CsvOut, std::string> index = CsvOut::create(layout.processed_csv("filing_index"), kIndexBuffer);
  if (!index) return unexpected(SecError::malformed("filing_index.csv open: " + index.error()));
  const std::string_view header[] = {"accession_number", "cik",         "form_type",
                                     "filed_date",       "report_date", "primary_document"};
  if (Expected<void, std::string> h = index->write_record(header); !h) {
    return unexpected(SecError::malformed("filing_index.csv header: " + h.error()));
  }
  IndexBuild build(layout, filter, tables, written, *index);
  OB_TRY(whole_archive ? build.whole_archive() : build.companies(ciks));
  // A write error that shows up only at the flush still fails the build instead of passing for a
  // finished index.
  if (Expected<void, std::string> f = index->flush(); !f) return unexpected(SecError::io(f.error()));
  return std::move(build.summary());
}

}  // namespace ombrix::sec
