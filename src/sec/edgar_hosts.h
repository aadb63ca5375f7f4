// The two EDGAR hosts, as settings read at every call: the archive (filing
// folders, quarterly indexes, bulk files) and the JSON API (company facts,
// per-company submissions). Tests point them at a local server.
#pragma once

#include <string>

#include "common/result.h"

namespace ombrix::sec {

inline constexpr const char* kArchiveUrlVariable = "OMBRIX_SEC_ARCHIVE_URL";
inline constexpr const char* kApiUrlVariable = "OMBRIX_SEC_API_URL";

struct EdgarHosts {
  std::string archive;  // root URL ending in "/", e.g. "https://www.sec.gov/"
  std::string api;      // e.g. "https://data.sec.gov/"
};

// Both settings, each https (plain http only to a loopback host) and ending
// in "/"; otherwise a message naming the variable and the refused value.
Expected<EdgarHosts, std::string> read_edgar_hosts();

}  // namespace ombrix::sec
