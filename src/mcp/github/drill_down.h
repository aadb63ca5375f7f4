// Drill-down into one cached element: whole, as a summary (comment
// segments), as a range of lines or items (`lines` "N-M"), or as the lines
// matching an RE2 pattern with context around them (`grep`). Reads the
// cache only; every problem comes back as text. Each thread keeps its last
// compiled pattern, so a series of greps with one pattern compiles it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "mcp/github/element_cache.h"

namespace ombrix::mcp::github {

std::string drill_down(const ElementCache& cache, const FetchRequest& request);

// Match groups of the lines that `regex` finds something in, with `context`
// lines on each side; touching windows join into one group.
Json grep_lines(const std::vector<std::string_view>& lines, const RE2& regex, uint64_t context);

// The match groups in every string inside `value`, each naming its `field`;
// matches inside comments carry the comment's author, time and position.
std::vector<Json> grep_value(const Json& value, const RE2& regex, uint64_t context, const std::string& path);

// One summary (position, author, time, 80-character snippet) per comment.
Json comment_summaries(const Json& comments);

}  // namespace ombrix::mcp::github
