// Plain text of a stored filing and the body of one numbered item: the
// steps most filing parsers take before they look for their phrases.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

namespace html_text {

// Markup removed in one pass: a tag (from a "<" that opens one, see
// opens_tag) up to ">" is dropped, every ">" becomes one space, and only
// &amp; &nbsp; &#160; &#8217; &#8216; are decoded. Line breaks stay where
// they are. Never longer than the input.
std::string html_to_text(std::string_view html);

// Tags dropped (a "<" that opens one up to ">"); every ">" becomes
// `gt_replacement` (empty or one space). Nothing else changes.
std::string strip_tags(std::string_view html, std::string_view gt_replacement);

// The body of "Item {number}" (any case): from after the heading up to the
// next "ITEM ", else a line starting "SIGNATURE", else 2000 bytes; leading
// punctuation skipped, whitespace trimmed. None when absent or empty.
std::optional<std::string> cut_item_sections(std::string_view text, std::string_view number);

}  // namespace html_text

// The maximal runs of non-whitespace characters, as slices of `text`.
std::vector<std::string_view> split_whitespace_vec(std::string_view text);

// The next cell from `cursor` on that holds a share count (only digits,
// commas and spaces, no "%", digits reading at least 100), its value; the
// cursor stops just after it, or at the end when no cell passes.
std::optional<double> row_has_share_count(std::span<const std::string_view> cells, size_t& cursor);

}  // namespace ombrix::sec::parsers
