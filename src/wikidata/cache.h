// The local copy of the Wikidata truthy dump, kept current in a working
// directory.
//
// Files: "latest-truthy.nt.bz2" (the complete dump, the only file callers
// get) and "latest-truthy.nt.bz2.part" (a download in progress). A call asks
// the server for its `Last-Modified` time, compares it with the local copy
// and the cooldown, and keeps the copy, resumes the partial file or
// downloads afresh. The dump name only ever holds a complete, single-version
// file: the old dump stays until the rename of a finished download replaces
// it, and a failed or interrupted download leaves only the partial file.
//
// The server root comes from OMBRIX_WIKIDATA_DUMPS_URL (read at each call;
// https, or plain http to a loopback host); the path is fixed. Status lines
// go to standard error when `verbose`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "wikidata/client.h"
#include "wikidata/error.h"
#include "wikidata/text.h"

namespace ombrix::wikidata {

inline constexpr const char* kDumpsUrlVariable = "OMBRIX_WIKIDATA_DUMPS_URL";
inline constexpr const char* kDefaultDumpsUrl = "https://dumps.wikimedia.org";
inline constexpr const char* kDumpPath = "/wikidatawiki/entities/latest-truthy.nt.bz2";
inline constexpr const char* kDumpFileName = "latest-truthy.nt.bz2";
inline constexpr const char* kPartialFileName = "latest-truthy.nt.bz2.part";

// The dump's URL from the setting; a refused setting is `Http`.
Expected<std::string, WikidataError> dump_url();

// The modification time of `path` (following links), or none.
std::optional<UtcTime> file_modified_utc(const std::filesystem::path& path);

// The dump path and a time: the remote `Last-Modified` (none when it could
// not be had), except within the cooldown, where it is the local copy's
// modification time. `stop` is asked between chunks; a true answer ends the
// call with `Interrupted` and keeps the partial file.
Expected<std::pair<std::filesystem::path, std::optional<UtcTime>>, WikidataError> ensure_dump(
    const std::filesystem::path& workdir, int64_t cooldown_days, bool verbose, StopCheck stop = {});

// The remote `Last-Modified` time, or none for any failure. `Interrupted`
// is the only error.
Expected<std::optional<UtcTime>, WikidataError> remote_last_modified(StopCheck stop = {});

}  // namespace ombrix::wikidata
