#include "sec/extract/provenance.h"

#include <fstream>
#include <sstream>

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
// hold commas, quotes doubled, line breaks); a CR before LF is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field.push_back(c);
      any = true;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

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
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::vector<std::string>> rows = parse_csv(ss.str());
  if (rows.empty()) return out;
  size_t acc = SIZE_MAX, form = SIZE_MAX;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    if (rows[0][i] == "accession_number") acc = i;
    if (rows[0][i] == "form_type") form = i;
  }
  if (acc == SIZE_MAX || form == SIZE_MAX) return out;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    if (acc >= row.size() || form >= row.size() || row[acc].empty() || row[form].empty()) continue;
    out[row[acc]] = row[form];
  }
  return out;
}

}  // namespace ombrix::sec
