// The downloads of one item each (a filing's 13F table, ownership XML,
// primary document or exhibit-21 attachments; a company's XBRL facts or
// submissions JSON) and the refresh of the raw tier (quarterly indexes, the
// bulk submissions archive, the tickers file).
//
// Downloads are idempotent by file existence: a file already present is not
// fetched again unless force_refetch or a freshness rule says so. Per-item
// operations never fail: every failure of the item (a missing document, an
// HTTP or file error, an unusable accession number or document name) counts
// it as skipped, and a name that could reach outside the filing folder is
// never requested.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sec/edgar_hosts.h"
#include "sec/layout.h"
#include "sec/sec_client.h"

namespace ombrix::sec {

// (downloaded, skipped) of one item or of a batch, and the messages of the
// downloads refused for their size (skipped too, but the caller is told:
// a limit set too low must not look like documents that do not exist).
struct FetchTally {
  uint64_t downloaded = 0;
  uint64_t skipped = 0;
  std::vector<std::string> over_limit;

  static FetchTally fetched() { return {1, 0, {}}; }
  static FetchTally skip() { return {0, 1, {}}; }
  FetchTally& operator+=(const FetchTally& o) {
    downloaded += o.downloaded;
    skipped += o.skipped;
    over_limit.insert(over_limit.end(), o.over_limit.begin(), o.over_limit.end());
    return *this;
  }
  bool operator==(const FetchTally&) const = default;
};

// What every download of one call shares.
struct FetchContext {
  SecClient client;
  SecLayout layout;
  EdgarHosts hosts;
};

// The info table of a 13F filing, chosen from the filing index, stored as
// 13f-infotable.xml.
FetchTally fetch_13f_filing(const FetchContext& ctx, uint64_t cik, const std::string& accession);
// The ownership XML named by the primary document (a rendered-view prefix
// such as "xslF345X05/" dropped), stored as form4.xml.
FetchTally fetch_form4_filing(const FetchContext& ctx, uint64_t cik, const std::string& accession,
                              const std::string& primary_document);
// The primary document under its own name.
FetchTally fetch_primary_document(const FetchContext& ctx, uint64_t cik, const std::string& accession,
                                  const std::string& primary_document);
// The exhibit-21 attachments of a filing: (attachments fetched in this call,
// 0), or (0, 1) when none was fetched.
FetchTally fetch_exhibit21(const FetchContext& ctx, uint64_t cik, const std::string& accession);
FetchTally fetch_company_facts(const FetchContext& ctx, uint64_t cik, bool force_refetch);
FetchTally fetch_company_submissions(const FetchContext& ctx, uint64_t cik, bool force_refetch);

struct RawTierReport {
  uint64_t master_idx_downloaded = 0;
  uint64_t master_idx_cached = 0;  // left in place, or not published (404)
  bool submissions_downloaded = false;
  bool company_tickers_downloaded = false;
};

// The quarterly indexes of the last `years` years (from 1993 Q3 at the
// earliest; the current quarter always fetched again), the bulk submissions
// archive (fetched again once older than staleness_hours, or always with
// force_refetch) and the tickers file.
SecResult<RawTierReport> fetch_raw_tier(const FetchContext& ctx, uint16_t years, uint16_t current_year,
                                        uint8_t current_quarter, bool force_refetch, uint64_t staleness_hours);

}  // namespace ombrix::sec
