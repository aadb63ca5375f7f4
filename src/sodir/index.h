// The dataset index "sodir_index.json" of a work directory: for every dataset
// where its CSV lies, where it came from, its row count, when it was
// downloaded and when its count was last confirmed. Loaded once per refresh,
// saved after every finished dataset. Saves replace the file atomically (a
// temporary file beside it, synced and renamed), so a crash mid-save leaves
// the previous index, never a truncated one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sodir/catalog.h"
#include "sodir/error.h"

namespace ombrix::sodir {

struct DatasetEntry {
  std::string kind;  // "layer", "table", "factmaps" or "user_supplied"
  std::optional<uint32_t> layer_id;
  std::optional<std::string> base_url;
  std::string csv_path;  // "csv/<name>.csv"
  uint64_t row_count = 0;
  std::string fetched_at_iso;
  std::string count_checked_at_iso;
  std::optional<double> fetch_duration_secs;

  static DatasetEntry user_supplied(std::string_view name, uint64_t rows, const std::string& now);
  static DatasetEntry fetched(std::string_view kind, uint32_t layer_id, std::string base_url, std::string_view name,
                              uint64_t rows, double secs, const std::string& now);
};

struct SodirIndex {
  uint32_t schema_version = 1;
  std::string endpoint;
  std::optional<std::string> last_full_check_iso;
  std::map<std::string, DatasetEntry> datasets;  // byte order of the name

  static SodirResult<SodirIndex> load(const Path& workdir);
  static SodirStatus save(const Path& workdir, const SodirIndex& index);
};

inline constexpr std::string_view kIndexFileName = "sodir_index.json";

// Parses the file's text by the reading rules (also used by load).
SodirResult<SodirIndex> parse_index(std::string_view text);
std::string serialize_index(const SodirIndex& index);

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
// A point in time as whole seconds and nanoseconds: timestamps in an index
// may lie centuries away, beyond what 64-bit nanoseconds can hold.
struct Instant {
  int64_t secs = 0;
  int64_t nanos = 0;  // 0..999999999
};
// RFC 3339 in UTC with "+00:00": fraction digits 3, 6 or 9, none when zero.
std::string format_rfc3339(SysNanos t);
std::string now_rfc3339();
// Any RFC 3339 timestamp (offset Z or +hh:mm/-hh:mm); none when malformed.
std::optional<Instant> parse_rfc3339(std::string_view text);
// (now - t) in whole seconds, truncated toward zero, over 86400.
double age_days(Instant t);

}  // namespace ombrix::sodir
