// Shortening the texts of an item record for the size budget: long fenced
// code blocks and <details> sections collapse to a stub plus a few lines,
// bodies and comments are cut to a byte limit on a character boundary.
// With an elements object, what is set aside becomes drill-down elements;
// without one (nullptr) the texts are shortened all the same. Every
// operation is one pass, linear in the text length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

std::string collapse_code_blocks(std::string_view text, Json* elements);

// The collapsed text, cut to `limit` bytes with "…[truncated]" when it
// still does not fit; the flag says whether it was cut.
std::pair<std::string, bool> shorten_text(std::string_view text, size_t limit, Json* elements);

// The item's `body`; sets `_body_truncated` when it was cut.
void truncate_body(Json& item, size_t limit, Json* elements);

// One comment, at most once: sets `_truncated` and, with elements,
// `_element_id` of the element that keeps the full body.
void compact_comment(Json& comment, size_t limit, Json* elements);

void truncate_maintainer_comments(Json& item, size_t limit, Json* elements);
void truncate_other_comments(Json& item, size_t limit, Json* elements);

}  // namespace ombrix::mcp::github
