#include "sec/extract/provenance.h"

#include <fstream>
#include <vector>

#include "common/text.h"

namespace ombrix::sec {

namespace {

std::string without_dashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string optional_number(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// The records of a CSV text in the tables' own dialect (quoted fields may
// hold commas, quotes doubled, line breaks; a CR before LF is dropped), fed
// in pieces of any size: a file is read a buffer at a time and only the
// record at hand is held.
class CsvRecords {
 public:
  template <class OnRow>
  void feed(std::string_view text, OnRow&& on_row) {
    for (const char c : text) {
      if (quoted_) {
        if (!quote_pending_) {
          if (c == '"') {
            quote_pending_ = true;
          } else {
            field_.push_back(c);
          }
          continue;
        }
        quote_pending_ = false;
        if (c == '"') {  // a doubled quote
          field_.push_back('"');
          continue;
        }
        quoted_ = false;  // the quote closed the field; `c` is outside it
      }
      if (c == '"') {
        quoted_ = true;
        any_ = true;
      } else if (c == ',') {
        row_.push_back(std::move(field_));
        field_.clear();
        any_ = true;
      } else if (c == '\n') {
        if (!field_.empty() && field_.back() == '\r') field_.pop_back();
        row_.push_back(std::move(field_));
        field_.clear();
        on_row(row_);
        row_.clear();
        any_ = false;
      } else {
        field_.push_back(c);
        any_ = true;
      }
    }
  }

  // The last record when the text does not end with a line feed.
  template <class OnRow>
  void finish(OnRow&& on_row) {
    if (!any_) return;
    row_.push_back(std::move(field_));
    field_.clear();
    on_row(row_);
    row_.clear();
    any_ = false;
  }

 private:
  std::vector<std::string> row_;
  std::string field_;
  bool quoted_ = false, quote_pending_ = false, any_ = false;
};

}  // namespace

std::string strip_cik_zeros(std::string_view cik) {
  size_t i = cik.find_first_not_of('0');
  return i == std::string_view::npos ? std::string("0") : std::string(cik.substr(i));
}

std::string source_url_for(std::string_view cik, std::string_view accession, std::string_view document) {
  std::string url = "/Archives/edgar/data/";
  // Only the leading zeros go; an all-zero text leaves an empty segment.
  size_t i = cik.find_first_not_of('0');
  if (i != std::string_view::npos) url.append(cik.substr(i));
  url.push_back('/');
  url.append(without_dashes(accession));
  url.push_back('/');
  url.append(document);
  return url;
}

ProvenanceRecord provenance_record(std::string_view form, std::string_view accession, std::string_view cik,
                                   std::string_view document, std::string_view extracted_at) {
  return ProvenanceRecord{std::string(form),
                          std::string(accession),
                          std::string(document),
                          source_url_for(cik, accession, document),
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::string(extracted_at)};
}

std::vector<std::string> provenance_columns(const ProvenanceRecord& p) {
  return {p.source_form,
          p.source_accession,
          p.source_document,
          p.source_url,
          optional_number(p.source_lot),
          optional_number(p.source_page),
          optional_number(p.source_paragraph),
          p.source_extracted_at};
}

std::optional<std::string> filing_path_ids(const std::filesystem::path& document) {
  std::vector<std::filesystem::path> parts(document.begin(), document.end());
  if (parts.size() < 3) return std::nullopt;
  const std::filesystem::path& last = parts.back();
  if (last.empty() || last == "/" || last == "." || last == "..") return std::nullopt;
  const std::string name = parts[parts.size() - 3].native();
  if (name.empty() || name == "/" || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string extract_util_clean(std::string_view text) {
  if (text.size() != 18) return std::string(text);
  for (char c : text) {
    if (c < '0' || c > '9') return std::string(text);
  }
  std::string out;
  out.reserve(20);
  out.append(text.substr(0, 10)).append("-").append(text.substr(10, 2)).append("-").append(text.substr(12));
  return out;
}

std::string float_cell(std::optional<double> v) { return v ? format_float_plain(*v) : std::string(); }

std::map<std::string, std::string> read_filing_index(const SecLayout& layout) {
  std::map<std::string, std::string> out;
  std::ifstream in(layout.processed_csv("filing_index"), std::ios::binary);
  if (!in) return out;
  // Full indexes run to millions of rows: only the map is kept, never the
  // file's text or its rows.
  bool header = true;
  size_t acc = SIZE_MAX, form = SIZE_MAX;
  auto on_row = [&](const std::vector<std::string>& row) {
    if (header) {
      header = false;
      for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] == "accession_number") acc = i;
        if (row[i] == "form_type") form = i;
      }
      return;
    }
    if (acc >= row.size() || form >= row.size() || row[acc].empty() || row[form].empty()) return;
    out[row[acc]] = row[form];
  };
  CsvRecords records;
  std::vector<char> buffer(size_t{1} << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    records.feed(std::string_view(buffer.data(), static_cast<size_t>(got)), on_row);
  }
  records.finish(on_row);
  if (acc == SIZE_MAX || form == SIZE_MAX) return {};
  return out;
}

}  // namespace ombrix::sec
