/*
 * Turns a filings tree into an ordered list of document paths, selects from it by indexed form,
 * and derives the identifying fields a document's rows carry. The catalog joins its two sources by
 * accession: the folder name above a document is cleaned and looked up in the filing index.
 * Listing and per-document work run in parallel, yet each task fills only its own slots, so
 * scheduling cannot change the order. The index must be on disk before the first selection that
 * names a form, because the catalog keeps what it read then.
 */
#include "sec/extract/documents.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "common/text.h"
#include "sec/extract/walk.h"

namespace ombrix::sec {

namespace fsys = std::filesystem;

std::vector<fsys::path> list_dir_sorted(const fsys::path& dir) {
  std::vector<fsys::path> out;
  for (const std::string& name : sorted_names(dir)) out.push_back(dir / name);
  return out;
}

bool is_directory_path(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}

namespace {

// Company and filing folders are real directories: a link below the
// filings root is not followed, so the walk stays inside the work directory.
bool is_real_directory(const fsys::path& p) {
  std::error_code ec;
  // symlink_status describes the link itself, so a link to a directory is not of directory type
  // here. A failed query also yields a non-directory type, and nothing is thrown.
  return fsys::is_directory(fsys::symlink_status(p, ec));
}

// Only `s` is folded, so `suffix` must already be lower case: "A.HTM" matches ".htm", but no name
// could match ".HTM".
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string utf8_name(const fsys::path& p) {
  std::string name = p.native();
  return is_valid_utf8(name) ? name : std::string();
}

}  // namespace

// Company folders are listed on the pool (a filings tree holds thousands),
// then joined in their byte order.
std::vector<fsys::path> walk_filings(const fsys::path& dir) {
  const std::vector<fsys::path> companies = list_dir_sorted(dir);
  // One slot per company lets the workers append without a lock; joining the slots by index
  // restores the order of `companies`.
  std::vector<std::vector<fsys::path>> below(companies.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, companies.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (!is_real_directory(companies[i])) continue;
      for (const fsys::path& filing : list_dir_sorted(companies[i])) {
        if (!is_real_directory(filing)) continue;
        for (fsys::path& doc : list_dir_sorted(filing)) below[i].push_back(std::move(doc));
      }
    }
  });
  std::vector<fsys::path> out;
  size_t n = 0;
  for (const auto& b : below) n += b.size();
  out.reserve(n);
  for (auto& b : below) std::move(b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string document_accession(const fsys::path& document) {
  const fsys::path parent = document.parent_path().filename();
  return extract_util_clean(utf8_name(parent));
}

std::string document_name(const fsys::path& document) { return utf8_name(document.filename()); }

void FilingCatalog::load() {
  if (loaded_) return;
  // Set before the reads, so an empty index is final too and later calls do not look again. The
  // flag is unsynchronised: the first use must not be shared between threads.
  loaded_ = true;
  index_ = read_filing_index(layout_);
  // Without an index no document is ever selected.
  if (index_.empty()) return;
  const std::vector<fsys::path> paths = walk_filings(dir_);
  // Sized before the parallel loop, which assigns by index; growing the vector there would move
  // elements under other workers.
  docs_.resize(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      docs_[i] = Document{paths[i].native(), paths[i].filename().native(), document_accession(paths[i])};
    }
  });
}

std::vector<std::string> FilingCatalog::select(std::span<const std::string_view> forms) {
  std::vector<std::string> out;
  // Returning before load() means a request without forms does not fix the catalog's view of the
  // index.
  if (forms.empty()) return out;
  load();
  for (const Document& d : docs_) {
    const std::string_view name = d.name;
    if (!ends_with_ascii_ci(name, ".htm") && !ends_with_ascii_ci(name, ".html") && !ends_with_ascii_ci(name, ".txt")) {
      continue;
    }
    auto hit = index_.find(d.accession);
    // Forms compare whole: asking for "10-K" does not bring in "10-K/A".
    if (hit != index_.end() && std::find(forms.begin(), forms.end(), hit->second) != forms.end()) {
      out.push_back(d.path);
    }
  }
  return out;
}

std::vector<std::string> select_filings(const SecLayout& layout, const fsys::path& dir,
                                        std::span<const std::string_view> forms) {
  return FilingCatalog(layout, dir).select(forms);
}

DocumentContext document_context(const std::string& path, std::string_view cik_text, std::string_view form,
                                 std::string_view extracted_at) {
  const fsys::path p(path);
  // The provenance slot starts empty because its record is built from the fields set here.
  DocumentContext c{strip_cik_zeros(cik_text), document_accession(p), document_name(p), {}};
  c.provenance = provenance_record(form, c.accession, c.cik, c.document, extracted_at);
  return c;
}

std::string name_slug(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  // U8_NEXT works with int32_t offsets, so the length is capped at INT32_MAX and bytes beyond it
  // are not read.
  const int32_t n = int32_t(std::min<size_t>(name.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // Advances `i` past the whole sequence, which is why the loop has no increment of its own.
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;  // an ill-formed byte sequence carries no letter
    if (c >= 'A' && c <= 'Z') {
      out.push_back(char(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(char(c));
    } else if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      // Runs are not collapsed: "Vice  President, R&D" with two spaces becomes
      // "vice--president-rd".
      out.push_back('-');
    }
  }
  return out;
}

}  // namespace ombrix::sec
