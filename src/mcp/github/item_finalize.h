// The last step of every fetch: the item's related references (what its
// texts and its timeline point to, itself left out, the ten smallest in
// order) are attached, and the record goes through budget compaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "mcp/github/budget.h"
#include "mcp/github/issue_refs.h"
#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

inline constexpr size_t kMaxRelatedRefs = 10;

// The references written in the record's texts (body, comments, reviews,
// inline comments and their replies) and its cross-references; unordered
// duplicates removed.
std::vector<IssueRef> collect_related_refs(const Json& record, const std::string& repo);

void attach_related_refs(Json& record, const std::string& repo, uint64_t number);

// The compacted text and elements of the record (elements numbered from
// 1), or "Compaction error: ...".
Expected<CompactedItem, std::string> finalize_item(Json record, const std::string& repo, uint64_t number);

}  // namespace ombrix::mcp::github
