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

// The stored documents below one filings directory as the extractors of a
// run see them: the walk and the filing index are read once, on first use
// (after the identity stage has written the index), and every selection
// comes from them in walk order.
class FilingCatalog {
 public:
  FilingCatalog(const SecLayout& layout, std::filesystem::path dir) : layout_(layout), dir_(std::move(dir)) {}
  explicit FilingCatalog(const SecLayout& layout) : FilingCatalog(layout, layout.filings_dir()) {}

  const SecLayout& layout() const { return layout_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The .htm, .html and .txt documents (ASCII case ignored) whose filing
  // the index lists with one of `forms`, exactly; no forms keeps none.
  std::vector<std::string> select(std::span<const std::string_view> forms);

  // The documents whose name passes `keep` and whose filing the index
  // lists, whatever its form.
  template <class Keep>
  std::vector<std::string> indexed(Keep&& keep) {
    load();
    std::vector<std::string> out;
    for (const Document& d : docs_) {
      if (keep(std::string_view(d.name)) && index_.contains(d.accession)) out.push_back(d.path);
    }
    return out;
  }

 private:
  struct Document {
    std::string path;
    std::string name;       // the file name as stored
    std::string accession;  // document_accession
  };
  void load();

  const SecLayout& layout_;
  std::filesystem::path dir_;
  bool loaded_ = false;
  std::vector<Document> docs_;
  std::map<std::string, std::string> index_;
};

// One selection of a fresh catalog of `dir`.
std::vector<std::string> select_filings(const SecLayout& layout, const std::filesystem::path& dir,
                                        std::span<const std::string_view> forms);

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
