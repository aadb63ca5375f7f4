// Budget compaction: an item or discussion record cut down to a size
// budget. Fixed stages run in order (bot filter, body code blocks, a
// digest of very long threads, per-item limits), then up to nine tiers of
// stronger shortening, each only while the estimated size is still over
// 90% of the budget. What is cut goes into drill-down elements; the notes
// of the stages that acted end up in the item's `_compaction`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

inline constexpr uint64_t kDefaultBudget = 60000;
inline constexpr uint64_t kDefaultPerItemLimit = 15000;

struct CompactedItem {
  std::string text;                    // pretty JSON, keys in byte order
  std::optional<std::string> elements; // compact JSON, when an elements object was given
};

// "Invalid JSON: ..." when the item text does not parse; an elements text
// that does not parse counts as none.
Expected<CompactedItem, std::string> compact_issue(std::string_view item_text,
                                                   const std::optional<std::string>& elements_text,
                                                   uint64_t budget = kDefaultBudget,
                                                   uint64_t per_item_limit = kDefaultPerItemLimit);

// compact_issue on a record already in memory (`elements` an object or
// none): the same result without writing and reading the text.
CompactedItem compact_record(Json item, std::optional<Json> elements, uint64_t budget = kDefaultBudget,
                             uint64_t per_item_limit = kDefaultPerItemLimit);

// Compacts `item` in place and returns the notes.
std::vector<std::string> compact_to_budget(Json& item, Json* elements, uint64_t budget, uint64_t per_item_limit);

// The length of the compact JSON text of `value`, escapes not counted;
// linear in the size of the value.
uint64_t estimate_json_size(const Json& value);

}  // namespace ombrix::mcp::github
