// Drill-down elements: what compaction sets aside from a fetched item, each
// under an id that the shortened text names. They travel in one JSON object
// whose member `_n` numbers them across all kinds (cb_1, patch_2, ...).
#pragma once

#include <string>
#include <string_view>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

// Advances `_n` (a non-negative integer, else taken as 0) and returns the
// new number.
uint64_t next_element_number(Json& elements);

// The id `{prefix}{n}` for the next counter number whose id is not taken
// yet, so an element never replaces one made under another numbering.
std::string next_free_element_id(Json& elements, std::string_view prefix);

// A comment by a collaborator, member or owner.
bool is_maintainer_comment(const Json& comment);

}  // namespace ombrix::mcp::github
