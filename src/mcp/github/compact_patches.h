// Shortening the largest parts of a pull-request record for the size
// budget: the patches of its changed files and its inline review comments.
// Each patch becomes a drill-down element named by the file's `patch_id`;
// long patches are replaced by a preview of their first lines, and inline
// review comments by short previews whose full text is an element. Without
// an elements object (nullptr) the same shortening happens, without ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

// The file's existing `patch_id`, or the id of a new patch element for
// `patch` (none without elements).
std::optional<std::string> register_patch(const Json& file, std::string_view patch, uint64_t lines,
                                          Json* elements);

// The first `preview` lines of `patch` and a footer naming the rest.
std::string patch_preview(std::string_view patch, uint64_t lines, uint64_t preview);

// Patches longer than `threshold` lines become a preview of `preview` lines.
void collapse_patches(Json& item, uint64_t threshold, uint64_t preview, Json* elements);

// Every patch and preview leaves the record; its text stays an element.
void remove_patches(Json& item, Json* elements);

// Every patch still present gets an element, unless it has an id already.
void compact_files(Json& item, Json* elements);

// Inline review comments become previews of at most `max_lines` lines and
// `max_chars` characters. A comment already turned into a preview is only
// shortened further and keeps the `_element_id` of its full text.
void compact_review_comments(Json& item, size_t max_lines, size_t max_chars, Json* elements);

}  // namespace ombrix::mcp::github
