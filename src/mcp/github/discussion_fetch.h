// A discussion read by number through the GraphQL API, turned into the
// discussion record and finished like an issue (related references,
// compaction). Needs a token, as every GraphQL request does.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "mcp/github/budget.h"
#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

Expected<CompactedItem, std::string> fetch_discussion_by_number(const std::string& repo, uint64_t number);

// The record of a GraphQL discussion object (`repo` and `number` as asked).
Json discussion_record(const Json& discussion, const std::string& repo, uint64_t number);

}  // namespace ombrix::mcp::github
