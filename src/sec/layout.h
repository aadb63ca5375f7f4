// The SEC work directory: every place the downloads, the extraction and the
// graph checks use, and the checks on outside names (accession numbers,
// document names) before they become part of a path or URL.
//
//   raw/index/master.{year}_QTR{q}.idx       quarterly indexes
//   raw/submissions/                         submissions.zip, CIK{10 digits}.json
//   raw/insider/, raw/form13f/               created only
//   raw/financials/                          companyfacts_CIK{10 digits}.json
//   raw/filings/{cik}/{accession digits}/    the documents of one filing
//   raw/company_tickers.json
//   processed/{table}.csv
//   graph/{memory,mapped}/sec.obq, graph/disk/ (a disk-graph directory)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sec/sec_error.h"

namespace ombrix::sec {

class SecLayout {
 public:
  explicit SecLayout(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // raw/index, raw/submissions, raw/insider, raw/form13f, raw/financials,
  // raw/filings, processed, in that order; an existing directory is no
  // error. Stops at the first failure (Io).
  SecStatus create_dirs() const;

  std::filesystem::path index_dir() const { return root_ / "raw" / "index"; }
  std::filesystem::path master_idx_path(uint16_t year, uint8_t quarter) const;
  std::filesystem::path submissions_dir() const { return root_ / "raw" / "submissions"; }
  std::filesystem::path submissions_zip() const { return submissions_dir() / "submissions.zip"; }
  std::filesystem::path financials_dir() const { return root_ / "raw" / "financials"; }
  std::filesystem::path filings_dir() const { return root_ / "raw" / "filings"; }
  std::filesystem::path company_tickers_path() const { return root_ / "raw" / "company_tickers.json"; }
  // raw/filings/{cik}/{accession without dashes}; the accession must have
  // passed accession_digits.
  std::filesystem::path filing_dir(uint64_t cik, std::string_view accession_digits) const;
  std::filesystem::path processed_dir() const { return root_ / "processed"; }
  std::filesystem::path processed_csv(std::string_view table) const;
  std::filesystem::path graph_dir(StorageMode mode) const;
  std::filesystem::path graph_file(StorageMode mode) const { return graph_dir(mode) / "sec.obq"; }
  // The file whose presence says a graph is built: sec.obq for memory and
  // mapped, the disk graph's own disk_graph_meta.json for disk.
  std::filesystem::path graph_marker_path(StorageMode mode) const;
  // The marker is an existing regular file (links followed). Never fails.
  bool graph_exists(StorageMode mode) const;

 private:
  std::filesystem::path root_;
};

// An existing regular file at `p` (symbolic links followed).
bool regular_file_exists(const std::filesystem::path& p);

// "CIK" followed by the CIK zero-padded to ten digits.
std::string cik10(uint64_t cik);

// The 18 digits of an accession number written "0001234567-24-000123" or
// "000123456724000123"; none for anything else (other dash places, other
// characters, another length), which is never requested nor stored.
std::optional<std::string> accession_digits(std::string_view accession);

// A document name that stays inside its filing folder: relative, not empty,
// no empty or ".." component, no backslash, no control character.
bool is_safe_document_name(std::string_view name);

// The name with every byte outside [A-Za-z0-9-._~/] percent-encoded, so that
// it can only ever be a path below the folder URL it is appended to.
std::string url_path_escape(std::string_view name);

// "{archive root}Archives/edgar/data/{cik}/{accession digits}/".
std::string filing_base_url(std::string_view archive_root, uint64_t cik, std::string_view accession_digits);

// A name ending in .htm, .html or .txt that contains ex21, exhibit21, ex-21
// or exhibit-21 (ASCII case ignored).
bool is_exhibit21_name(std::string_view name);

}  // namespace ombrix::sec
