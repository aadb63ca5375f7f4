// What the form extractors share: the batch loop over a document list, the
// rows of a document formatted on the pool, and the row writes on the
// calling thread that count themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <set>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sec/extract/documents.h"
#include "sec/extract/extract_filter.h"
#include "sec/extract/jobs.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"

namespace ombrix::sec {

// The most documents parsed at once: bounds the parse results held in
// memory while keeping every worker busy.
inline constexpr size_t PARSE_BATCH_SIZE = 256;

// The rows of one parsed document, formatted on a worker: each info table's
// records as CSV text, and the identity rows with their keys, so that the
// calling thread only tests the keys against the run's sets and appends
// bytes. The first row refused ends the document; the rows before it stay.
class DocumentRows {
 public:
  SecStatus info(SecTable table, std::initializer_list<std::string_view> cells, const ProvenanceRecord& p) {
    std::string& text = chunk(table);
    OB_TRY(keep(format_info_row(text, table, std::span<const std::string_view>(cells.begin(), cells.size()), p)));
    ++info_rows_;
    return {};
  }
  // person: (nid, display name, empty cik)
  SecStatus person(std::string_view nid, std::string_view name) {
    return identity(IdentityKind::Person, nid, {nid, name, ""});
  }
  SecStatus manager(std::string_view key, std::string_view name) {
    return identity(IdentityKind::Manager, key, {key, name});
  }
  SecStatus security(std::string_view cusip, std::string_view name, std::string_view title) {
    return identity(IdentityKind::Security, cusip, {cusip, name, title});
  }

  // Ends the document with `e`, unless a refused row already did.
  void fail(SecError e) {
    if (status_) status_ = unexpected(std::move(e));
  }

 private:
  friend class FormRows;
  enum class IdentityKind : uint8_t { Person, Manager, Security };
  struct Identity {
    IdentityKind kind;
    size_t key_at, key_size, row_at, row_size;  // in identity_text_
  };
  struct Chunk {
    SecTable table;
    std::string text;
  };

  static SecTable table_of(IdentityKind k) {
    return k == IdentityKind::Person ? SecTable::Person
           : k == IdentityKind::Manager ? SecTable::InstitutionalManager
                                        : SecTable::Security;
  }

  std::string& chunk(SecTable table) {
    for (Chunk& c : chunks_) {
      if (c.table == table) return c.text;
    }
    return chunks_.emplace_back(Chunk{table, {}}).text;
  }

  SecStatus identity(IdentityKind kind, std::string_view key, std::initializer_list<std::string_view> cells) {
    Identity id{kind, identity_text_.size(), key.size(), 0, 0};
    identity_text_.append(key);
    id.row_at = identity_text_.size();
    OB_TRY(keep(format_identity_row(identity_text_, table_of(kind),
                                    std::span<const std::string_view>(cells.begin(), cells.size()))));
    id.row_size = identity_text_.size() - id.row_at;
    identities_.push_back(id);
    return {};
  }

  SecStatus keep(SecStatus s) {
    if (!s) fail(s.error());
    return s;
  }

  std::vector<Chunk> chunks_;  // in first-use order; one per table
  std::vector<Identity> identities_;
  std::string identity_text_;
  uint64_t info_rows_ = 0;
  SecStatus status_;
};

// Row writes of one extractor, on the calling thread: info rows add to
// rows_written, identity rows are written only when their key is new to the
// run.
class FormRows {
 public:
  FormRows(NodeTableWriters& tables, WrittenIdentities& written, FormStats& stats)
      : tables_(tables), written_(written), stats_(stats) {}

  FormStats& stats() { return stats_; }

  // One document's rows, in the order they were made; then the error of the
  // row that ended it, if one did.
  SecStatus append(const DocumentRows& d) {
    const std::string_view text = d.identity_text_;
    for (const DocumentRows::Identity& id : d.identities_) {
      if (!WrittenIdentities::insert(set_of(id.kind), text.substr(id.key_at, id.key_size))) continue;
      OB_TRY(append_formatted_rows(tables_[DocumentRows::table_of(id.kind)], text.substr(id.row_at, id.row_size),
                                   /*identity=*/true));
    }
    for (const DocumentRows::Chunk& c : d.chunks_) {
      OB_TRY(append_formatted_rows(tables_[c.table], c.text, /*identity=*/false));
    }
    stats_.rows_written += d.info_rows_;
    return d.status_;
  }

 private:
  std::set<std::string, std::less<>>& set_of(DocumentRows::IdentityKind k) {
    using K = DocumentRows::IdentityKind;
    return k == K::Person ? written_.persons : k == K::Manager ? written_.managers : written_.securities;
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

// One batch of documents parsed by a job and its rows formatted, all on the
// pool.
struct ParsedBatch {
  std::vector<OutcomeKind> kinds;
  std::vector<DocumentRows> rows;
};

// Parses `docs` in batches of PARSE_BATCH_SIZE with `job`, and has
// `format(path, outcome, rows)` turn each parsed outcome into its rows on
// the pool; this thread then appends each document's rows in document
// order. While it appends one batch the pool parses the next, so the
// writing overlaps the parsing; a batch's parse results are released on
// the worker that formatted them.
template <class Job, class Format>
SecStatus for_each_parsed(const std::vector<std::string>& docs, const ExtractFilter& filter, FormRows& rows,
                          Job&& job, Format&& format) {
  auto prepare = [&](size_t start) {
    const size_t end = std::min(docs.size(), start + PARSE_BATCH_SIZE);
    const std::vector<std::string> paths(docs.begin() + start, docs.begin() + end);
    auto outcomes = job(paths, filter);
    ParsedBatch b;
    b.kinds.resize(outcomes.size());
    b.rows.resize(outcomes.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, outcomes.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        b.kinds[i] = outcome_kind(outcomes[i]);
        if (b.kinds[i] == OutcomeKind::Parsed) {
          if (SecStatus s = format(paths[i], outcomes[i], b.rows[i]); !s) b.rows[i].fail(s.error());
        }
        outcomes[i] = std::remove_cvref_t<decltype(outcomes[i])>();
      }
    });
    return b;
  };
  FormStats& stats = rows.stats();
  return overlapped_batches(docs.size(), PARSE_BATCH_SIZE, prepare, [&](ParsedBatch& b) -> SecStatus {
    for (size_t i = 0; i < b.kinds.size(); ++i) {
      switch (b.kinds[i]) {
        case OutcomeKind::Failed:
          ++stats.parse_errors;
          break;
        case OutcomeKind::Nothing:
          break;
        case OutcomeKind::Parsed:
          OB_TRY(rows.append(b.rows[i]));
          ++stats.files_read;
          break;
      }
      b.rows[i] = DocumentRows();
    }
    return {};
  });
}

// Integers and percentages "as numbers": every present value, zero included.
inline std::string int_cell(uint64_t v) { return std::to_string(v); }
inline std::string number_cell(double v) { return float_cell(v); }

}  // namespace ombrix::sec
