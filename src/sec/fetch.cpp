/*
 * Downloads SEC EDGAR documents into the folders of the work directory. The per-filing functions
 * turn an accession number into a local and a remote folder, take a document name from the caller
 * or from the filing's index.json, and store that file. They and the two per-company functions
 * report a failure as a skipped tally, not as an error. fetch_raw_tier differs: it brings in the
 * quarterly indexes, the bulk archive and the ticker list in turn, and returns the first error
 * other than a missing quarterly index.
 */
#include "sec/fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"

namespace ombrix::sec {

namespace {


// Folds only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, must be
// equal as they are.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// One filing's local folder and remote folder; none when the accession
// number is not one (then nothing is requested nor written).
struct Filing {
  std::filesystem::path folder;
  // Has to end in a slash, since "index.json" and document names are appended to it directly.
  std::string folder_url;
};

std::optional<Filing> filing_of(const FetchContext& ctx, uint64_t cik, const std::string& accession) {
  std::optional<std::string> digits = accession_digits(accession);
  if (!digits) return std::nullopt;
  return Filing{ctx.layout.filing_dir(cik, *digits), filing_base_url(ctx.hosts.archive, cik, *digits)};
}

// A skipped item, with the message when its download was over the limit.
template <class T>
FetchTally skip_of(const SecResult<T>& r) {
  // A failure counts as a skip whatever its cause; only an exceeded download limit leaves its
  // message behind.
  FetchTally t = FetchTally::skip();
  if (!r && is_over_download_limit(r.error())) t.over_limit.push_back(r.error().message());
  return t;
}

// A download whose only interesting outcome is fetched or not.
FetchTally tally_of(const SecResult<bool>& r) {
  // A value of false means that a stored file was kept, which counts as a skip just as an error
  // does.
  return (r && r.value()) ? FetchTally::fetched() : skip_of(r);
}

// A document of the filing under `local_name` in its folder; unsafe names
// are never requested.
SecResult<bool> download_document(const FetchContext& ctx, const Filing& f, std::string_view remote_name,
                                  const std::filesystem::path& local) {
  // Only the remote name is checked here. `local` is used as given, so a caller that builds it
  // from the same name must check that name first.
  if (!is_safe_document_name(remote_name)) return unexpected(SecError::malformed("unsafe document name"));
  return ctx.client.download_to(f.folder_url + url_path_escape(remote_name), local, true);
}

// One entry of a filing index: its name and type texts (empty when absent or
// not text); none for an entry that is not an object.
struct IndexEntry {
  std::string name;
  std::optional<std::string> type;
};

SecResult<std::vector<IndexEntry>> read_filing_index(const FetchContext& ctx, const Filing& f) {
  OB_ASSIGN_OR_RETURN(std::string body, ctx.client.get(f.folder_url + "index.json"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(SecError::decode(std::string("filing index.json: ") + e.what()));
  }
  // Points into `doc`, so it is valid only while `doc` lives; the texts are copied out below.
  const nlohmann::json* items = nullptr;
  if (doc.is_object()) {
    auto dir = doc.find("directory");
    if (dir != doc.end() && dir->is_object()) {
      auto it = dir->find("item");
      if (it != dir->end() && it->is_array()) items = &*it;
    }
  }
  if (!items) return unexpected(SecError::decode("filing index: missing directory.item"));
  std::vector<IndexEntry> out;
  for (const nlohmann::json& entry : *items) {
    if (!entry.is_object()) continue;
    IndexEntry e;
    // A missing or non-text name leaves an empty string, which choose_13f_table passes over by its
    // length test.
    if (auto n = entry.find("name"); n != entry.end() && n->is_string()) e.name = n->get<std::string>();
    if (auto t = entry.find("type"); t != entry.end() && t->is_string()) e.type = t->get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

// The info-table XML of a 13F index: the first entry typed "information
// table" or named like an info table, else the first other XML that is not
// primary_doc.xml.
std::optional<std::string> choose_13f_table(const std::vector<IndexEntry>& entries) {
  std::optional<std::string> fallback;
  for (const IndexEntry& e : entries) {
    if (e.name.size() < 4 || !e.name.ends_with(".xml")) continue;
    if (e.type && equals_ignore_ascii_case(*e.type, "information table")) return e.name;
    const std::string lower = ascii_lower(e.name);
    if (lower.find("infotable") != std::string::npos || lower.find("info_table") != std::string::npos) return e.name;
    // Remembered, not returned, because a better match may follow: for primary_doc.xml, a.xml,
    // InfoTable.xml the loop remembers a.xml but returns InfoTable.xml.
    if (!fallback && e.name != "primary_doc.xml") fallback = e.name;
  }
  return fallback;
}

FetchTally fetch_company_json(const FetchContext& ctx, const std::filesystem::path& local, const std::string& url,
                              bool force_refetch) {
  if (!ctx.layout.create_dirs()) return FetchTally::skip();
  if (!force_refetch && regular_file_exists(local)) return FetchTally::skip();
  // The existence test has been made above, so download_to is told not to skip; with force_refetch
  // the stored file is fetched anew.
  return tally_of(ctx.client.download_to(url, local, false));
}

bool is_not_found(const SecError& e) { return e.kind == SecError::Kind::BadResponse && e.status == 404; }

}  // namespace

FetchTally fetch_13f_filing(const FetchContext& ctx, uint64_t cik, const std::string& accession) {
  std::optional<Filing> f = filing_of(ctx, cik, accession);
  if (!f) return FetchTally::skip();
  const std::filesystem::path local = f->folder / "13f-infotable.xml";
  // Tested before the index is read, so a rerun over a stored table sends no request at all.
  if (regular_file_exists(local)) return FetchTally::skip();
  SecResult<std::vector<IndexEntry>> entries = read_filing_index(ctx, *f);
  if (!entries) return skip_of(entries);
  std::optional<std::string> name = choose_13f_table(*entries);
  if (!name) return FetchTally::skip();
  return tally_of(download_document(ctx, *f, *name, local));
}

FetchTally fetch_form4_filing(const FetchContext& ctx, uint64_t cik, const std::string& accession,
                              const std::string& primary_document) {
  std::optional<Filing> f = filing_of(ctx, cik, accession);
  if (!f) return FetchTally::skip();
  // Keeps what follows the last slash: "view/doc4.xml" becomes "doc4.xml", and "view/" becomes
  // empty. The file is stored as form4.xml whatever its remote name.
  const size_t slash = primary_document.rfind('/');
  const std::string name = slash == std::string::npos ? primary_document : primary_document.substr(slash + 1);
  // An empty name would address the filing folder itself.
  if (name.empty()) return FetchTally::skip();
  return tally_of(download_document(ctx, *f, name, f->folder / "form4.xml"));
}

FetchTally fetch_primary_document(const FetchContext& ctx, uint64_t cik, const std::string& accession,
                                  const std::string& primary_document) {
  if (primary_document.empty()) return FetchTally::skip();
  std::optional<Filing> f = filing_of(ctx, cik, accession);
  // The check has to come before the local path is joined: with an absolute name, the path
  // operator would drop the folder and yield that name alone.
  if (!f || !is_safe_document_name(primary_document)) return FetchTally::skip();
  return tally_of(download_document(ctx, *f, primary_document, f->folder / primary_document));
}

FetchTally fetch_exhibit21(const FetchContext& ctx, uint64_t cik, const std::string& accession) {
  std::optional<Filing> f = filing_of(ctx, cik, accession);
  if (!f) return FetchTally::skip();
  SecResult<std::vector<IndexEntry>> entries = read_filing_index(ctx, *f);
  if (!entries) return skip_of(entries);
  // Only attachments fetched now count: a rerun over stored exhibits is no
  // new download.
  uint64_t fetched = 0;
  std::vector<std::string> over_limit;
  for (const IndexEntry& e : *entries) {
    if (!is_exhibit21_name(e.name) || !is_safe_document_name(e.name)) continue;
    SecResult<bool> r = download_document(ctx, *f, e.name, f->folder / e.name);
    if (r && r.value()) ++fetched;
    if (!r && is_over_download_limit(r.error())) over_limit.push_back(r.error().message());
  }
  // One filing may yield several exhibits. Limit messages are kept even when nothing was fetched,
  // so they are set after the choice between the two tallies.
  FetchTally t = fetched > 0 ? FetchTally{fetched, 0, {}} : FetchTally::skip();
  t.over_limit = std::move(over_limit);
  return t;
}

FetchTally fetch_company_facts(const FetchContext& ctx, uint64_t cik, bool force_refetch) {
  const std::string file = cik10(cik) + ".json";
  return fetch_company_json(ctx, ctx.layout.financials_dir() / ("companyfacts_" + file),
                            ctx.hosts.api + "api/xbrl/companyfacts/" + file, force_refetch);
}

FetchTally fetch_company_submissions(const FetchContext& ctx, uint64_t cik, bool force_refetch) {
  const std::string file = cik10(cik) + ".json";
  return fetch_company_json(ctx, ctx.layout.submissions_dir() / file, ctx.hosts.api + "submissions/" + file,
                            force_refetch);
}

SecResult<RawTierReport> fetch_raw_tier(const FetchContext& ctx, uint16_t years, uint16_t current_year,
                                        uint8_t current_quarter, bool force_refetch, uint64_t staleness_hours) {
  RawTierReport report;
  // Quarterly indexes; EDGAR's begin with 1993 Q3.
  if (years > 0) {
    OB_TRY(ctx.layout.create_dirs());
    // The current year counts as one: 3 years in 2024 start at 2022, while 40 would give 1985,
    // which is raised to 1993.
    int first = std::max(int(current_year) - (int(years) - 1), 0);
    first = std::max(first, 1993);
    for (int year = first; year <= int(current_year); ++year) {
      for (int quarter = (year == 1993 ? 3 : 1); quarter <= 4; ++quarter) {
        const bool current = year == current_year && quarter == current_quarter;
        const std::string url = ctx.hosts.archive + "Archives/edgar/full-index/" + std::to_string(year) + "/QTR" +
                                std::to_string(quarter) + "/master.idx";
        // The last argument keeps a stored file: true for other quarters, false for the current
        // one, whose index still grows.
        SecResult<bool> r = ctx.client.download_to(
            url, ctx.layout.master_idx_path(uint16_t(year), uint8_t(quarter)), !current);
        if (!r) {
          // Later quarters of the current year are requested as well, so a 404 is tolerated and
          // counted as cached; another error ends the whole call.
          if (!is_not_found(r.error())) return unexpected(std::move(r).error());
          ++report.master_idx_cached;
        } else if (r.value()) {
          ++report.master_idx_downloaded;
        } else {
          ++report.master_idx_cached;
        }
      }
    }
  }
  // The bulk submissions archive (about 1 GB), kept while fresh.
  OB_TRY(ctx.layout.create_dirs());
  const std::filesystem::path zip = ctx.layout.submissions_zip();
  bool fresh = false;
  if (!force_refetch) {
    struct stat st;
    if (::stat(zip.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        const auto age = std::chrono::system_clock::now() - mtime;
        // Saturates instead of wrapping when the hours are too many. With 24 hours the limit is
        // 86400 seconds: an age of 86399 is fresh, 86400 is not.
        const uint64_t limit_s = staleness_hours > UINT64_MAX / 3600 ? UINT64_MAX : staleness_hours * 3600;
        // A file stamped in the future has a negative age, which must not reach the unsigned cast;
        // it stays not fresh and is downloaded again.
        if (age.count() >= 0) {
          fresh = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(age).count()) < limit_s;
        }
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // An absent file only means that a download is due; other stat failures are reported before
      // the large download starts.
      return unexpected(io_error_from_errno(errno));
    }
  }
  if (!fresh) {
    OB_TRY(ctx.client.download_to(ctx.hosts.archive + "Archives/edgar/daily-index/bulkdata/submissions.zip", zip,
                                  false));
    report.submissions_downloaded = true;
  }
  // The tickers file.
  OB_TRY(ctx.layout.create_dirs());
  // Unlike the archive, the ticker file has no age limit: a stored one stays until force_refetch
  // is set.
  OB_ASSIGN_OR_RETURN(report.company_tickers_downloaded,
                      ctx.client.download_to(ctx.hosts.archive + "files/company_tickers.json",
                                             ctx.layout.company_tickers_path(), !force_refetch));
  return report;
}

}  // namespace ombrix::sec
