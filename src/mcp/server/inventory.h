// The workspace inventory: one JSON file recording, for every repository a
// workspace knows, when it was cloned and last used, how often it was
// activated, whether its clone is gone, and the commit (or local
// fingerprint) the post-activate hook last succeeded for.
//
// Loading never fails: a missing or unreadable file is the empty map, and
// an entry that does not have the expected shape is skipped while the rest
// load. Saving replaces the whole file atomically (temporary file + rename);
// a file that is not JSON at all is first copied to "inventory.json.bak" so
// that nothing an operator wrote by hand is lost without a trace.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

namespace ombrix::mcp {

struct InventoryEntry {
  std::string cloned_at;
  std::string last_accessed;
  uint64_t access_count = 0;
  bool stale = false;
  std::optional<std::string> last_built_sha;
};

// Ordered by name in byte order, which is also the order of every listing.
using Inventory = std::map<std::string, InventoryEntry>;

Inventory load_inventory(const std::string& path);
// Errors: "failed to serialise inventory", "failed to write {path}".
Expected<void, std::string> save_inventory(const std::string& path, const Inventory& inventory);
// The pretty JSON text save_inventory writes.
std::string inventory_json(const Inventory& inventory);

// Whole seconds since 1970 (negative counts as 0) as "YYYY-MM-DDTHH:MM:SS".
std::string format_timestamp(int64_t seconds);
std::string timestamp_now();
// Reads a stamp back; none when the fields do not parse or the value is
// before 1970. Separators and anything after the seconds are not examined.
std::optional<int64_t> parse_timestamp(std::string_view text);

}  // namespace ombrix::mcp
