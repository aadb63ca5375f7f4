// The stored documents an extractor reads: the three-level walk of
// raw/filings/{cik}/{accession}/{document} (names in byte order at every
// level, so every run over the same files sees the same order), the choice
// by filing-index form, and the context every row of a document carries.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

// A directory at `p` (links followed); false when it cannot be looked at.
bool is_directory_path(const std::filesystem::path& p);

// The entries of `dir` in byte order of their names; unreadable entries are
// passed over, an unreadable `dir` gives none.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir);

// Every entry three levels below `dir` (dir/a/b/document) whose first two
// levels are directories (not links to one), in walk order.
std::vector<std::filesystem::path> walk_filings(const std::filesystem::path& dir);

// The accession of a document: its parent directory's name through
// extract_util_clean; empty when there is none or it is not UTF-8.
std::string document_accession(const std::filesystem::path& document);
// The document's own name; empty when it is not UTF-8.
std::string document_name(const std::filesystem::path& document);

// The .htm, .html and .txt documents (ASCII case ignored) of the walk whose
// filing the index lists with one of `forms`, exactly; no forms keeps none.
std::vector<std::string> select_filings(const SecLayout& layout, const std::filesystem::path& dir,
                                        std::span<const std::string_view> forms);

// The documents of the walk whose name passes `keep` and whose filing is
// listed in the index, whatever its form.
template <class Keep>
std::vector<std::string> indexed_filings(const SecLayout& layout, const std::filesystem::path& dir, Keep&& keep) {
  const std::map<std::string, std::string> index = read_filing_index(layout);
  std::vector<std::string> out;
  if (index.empty()) return out;
  for (const std::filesystem::path& p : walk_filings(dir)) {
    if (keep(std::string_view(p.filename().native())) && index.contains(document_accession(p))) {
      out.push_back(p.native());
    }
  }
  return out;
}

// What every row of one parsed document shares.
struct DocumentContext {
  std::string cik;  // without leading zeros
  std::string accession;
  std::string document;
  ProvenanceRecord provenance;
};

DocumentContext document_context(const std::string& path, std::string_view cik_text, std::string_view form,
                                 std::string_view extracted_at);

// A name as an id part: ASCII letters lower-cased, ASCII digits kept, every
// Unicode White_Space character a "-", everything else dropped.
std::string name_slug(std::string_view name);

}  // namespace ombrix::sec
