// What the form extractors share: the batch loop over a document list and
// the row writes that count themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sec/extract/documents.h"
#include "sec/extract/extract_filter.h"
#include "sec/extract/jobs.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"

namespace ombrix::sec {

// The most documents parsed at once: bounds the parse results held in
// memory while keeping every worker busy.
inline constexpr size_t PARSE_BATCH_SIZE = 256;

// Row writes of one extractor: info rows add to rows_written, identity rows
// are written only when their key is new to the run.
class FormRows {
 public:
  FormRows(NodeTableWriters& tables, WrittenIdentities& written, FormStats& stats)
      : tables_(tables), written_(written), stats_(stats) {}

  SecStatus info(SecTable table, std::initializer_list<std::string_view> cells, const ProvenanceRecord& p) {
    OB_TRY(write_info_row(tables_[table], std::span<const std::string_view>(cells.begin(), cells.size()), p));
    ++stats_.rows_written;
    return {};
  }
  // person: (nid, display name, empty cik)
  SecStatus person(std::string_view nid, std::string_view name) {
    if (!WrittenIdentities::insert(written_.persons, nid)) return {};
    return identity(SecTable::Person, {nid, name, ""});
  }
  SecStatus manager(std::string_view key, std::string_view name) {
    if (!WrittenIdentities::insert(written_.managers, key)) return {};
    return identity(SecTable::InstitutionalManager, {key, name});
  }
  SecStatus security(std::string_view cusip, std::string_view name, std::string_view title) {
    if (!WrittenIdentities::insert(written_.securities, cusip)) return {};
    return identity(SecTable::Security, {cusip, name, title});
  }

 private:
  SecStatus identity(SecTable table, std::initializer_list<std::string_view> cells) {
    return write_identity_row(tables_[table], std::span<const std::string_view>(cells.begin(), cells.size()));
  }

  NodeTableWriters& tables_;
  WrittenIdentities& written_;
  FormStats& stats_;
};

// The frame of every extractor: zero counts when its source directory is
// missing, else `body(rows, stats)` with the counts it leaves.
template <class Body>
SecResult<FormStats> extract_from(const std::filesystem::path& source_dir, NodeTableWriters& tables,
                                  WrittenIdentities& written, Body&& body) {
  FormStats stats;
  if (!is_directory_path(source_dir)) return stats;
  FormRows rows(tables, written, stats);
  OB_TRY(body(rows, stats));
  return stats;
}

inline OutcomeKind outcome_kind(const parsers::InfoTableOutcome& o) {
  using K = parsers::InfoTableOutcome::Kind;
  return o.kind == K::Parsed ? OutcomeKind::Parsed : o.kind == K::Nothing ? OutcomeKind::Nothing : OutcomeKind::Failed;
}
template <class R>
OutcomeKind outcome_kind(const FilingOutcome<R>& o) {
  return o.kind;
}

// Parses `docs` in batches of PARSE_BATCH_SIZE with `job` (all of a batch on
// the pool before any row), then hands each parsed outcome with its path to
// `write` on this thread, in document order.
template <class Job, class Write>
SecStatus for_each_parsed(const std::vector<std::string>& docs, const ExtractFilter& filter, FormStats& stats,
                          Job&& job, Write&& write) {
  for (size_t start = 0; start < docs.size(); start += PARSE_BATCH_SIZE) {
    const size_t end = std::min(docs.size(), start + PARSE_BATCH_SIZE);
    const std::vector<std::string> batch(docs.begin() + start, docs.begin() + end);
    auto outcomes = job(batch, filter);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      switch (outcome_kind(outcomes[i])) {
        case OutcomeKind::Failed:
          ++stats.parse_errors;
          break;
        case OutcomeKind::Nothing:
          break;
        case OutcomeKind::Parsed:
          OB_TRY(write(batch[i], outcomes[i]));
          ++stats.files_read;
          break;
      }
    }
  }
  return {};
}

// Integers and percentages "as numbers": every present value, zero included.
inline std::string int_cell(uint64_t v) { return std::to_string(v); }
inline std::string number_cell(double v) { return float_cell(v); }

}  // namespace ombrix::sec
