/*
 * Builds the paths of the work directory and the URLs of filing folders, and checks the outside
 * names that go into them. The path methods only compute; the disk is touched by create_dirs,
 * which makes directories, and by regular_file_exists, through which graph_exists looks for a
 * graph's marker file. accession_digits has to run before filing_dir and filing_base_url, since
 * both append the string as given. In the same way url_path_escape leaves '.' and '/' alone, so
 * ".." components must already have been refused by is_safe_document_name.
 */
#include "sec/layout.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "common/fs.h"

namespace ombrix::sec {

namespace {


// Independent of the locale, unlike tolower, and bytes above 0x7f pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Any stat failure reads as absent, a dangling link or an unsearchable parent directory included.
bool regular_file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SecStatus SecLayout::create_dirs() const {
  // The size is spelled out, so with fewer than seven entries the rest would be empty paths handed
  // to make_directories.
  const std::array<std::filesystem::path, 7> dirs = {
      index_dir(),       submissions_dir(),        root_ / "raw" / "insider", root_ / "raw" / "form13f",
      financials_dir(),  filings_dir(),            processed_dir(),
  };
  for (const std::filesystem::path& d : dirs) {
    Status s = fs::make_directories(d);
    if (!s) return unexpected(SecError::io(fs::error_text(s.error())));
  }
  return {};
}

std::filesystem::path SecLayout::master_idx_path(uint16_t year, uint8_t quarter) const {
  return index_dir() / ("master." + std::to_string(year) + "_QTR" + std::to_string(unsigned(quarter)) + ".idx");
}

std::filesystem::path SecLayout::filing_dir(uint64_t cik, std::string_view accession_digits) const {
  return filings_dir() / std::to_string(cik) / std::string(accession_digits);
}

std::filesystem::path SecLayout::processed_csv(std::string_view table) const {
  return processed_dir() / (std::string(table) + ".csv");
}

std::filesystem::path SecLayout::graph_dir(StorageMode mode) const {
  return root_ / "graph" / std::string(storage_mode_name(mode));
}

std::filesystem::path SecLayout::graph_marker_path(StorageMode mode) const {
  return mode == StorageMode::Disk ? graph_dir(mode) / "disk_graph_meta.json" : graph_file(mode);
}

bool SecLayout::graph_exists(StorageMode mode) const { return regular_file_exists(graph_marker_path(mode)); }

std::string cik10(uint64_t cik) {
  // Ten digits is a minimum width: 1234 gives CIK0000001234, and a longer number is not cut. The
  // longest uint64_t has 20 digits, so 24 bytes with the prefix and the terminator are enough.
  char buf[32];
  std::snprintf(buf, sizeof buf, "CIK%010llu", static_cast<unsigned long long>(cik));
  return buf;
}

std::optional<std::string> accession_digits(std::string_view accession) {
  std::string digits;
  if (accession.size() == 20) {
    // The dashed form is 10 + 1 + 2 + 1 + 6 = 20 characters, which puts the dashes at 10 and 13;
    // the three runs between them join to 18 digits.
    if (accession[10] != '-' || accession[13] != '-') return std::nullopt;
    digits.append(accession.substr(0, 10)).append(accession.substr(11, 2)).append(accession.substr(14));
  } else if (accession.size() == 18) {
    digits.assign(accession);
  } else {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  return digits;
}

bool is_safe_document_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole components are compared, so "a..b" passes while "a/../b" is refused. An empty part
    // comes from "a//b" or from a trailing slash.
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string url_path_escape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Unsigned, because a negative char would index kHex out of range. A space (0x20) becomes %20,
    // and '%' itself becomes %25, so a name that is already escaped gets escaped again.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' ||
                      c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

std::string filing_base_url(std::string_view archive_root, uint64_t cik, std::string_view accession_digits) {
  std::string url(archive_root);
  // No slash is put in front, so archive_root must end with one.
  url += "Archives/edgar/data/";
  url += std::to_string(cik);
  url += '/';
  url += accession_digits;
  url += '/';
  return url;
}

bool is_exhibit21_name(std::string_view name) {
  if (name.empty()) return false;
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  std::string_view l = lower;
  if (!l.ends_with(".htm") && !l.ends_with(".html") && !l.ends_with(".txt")) return false;
  // A substring test on the lowered name: "dEX211.htm" matches through "ex21".
  for (std::string_view needle : {"ex21", "exhibit21", "ex-21", "exhibit-21"}) {
    if (l.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ombrix::sec
