// Unicode helpers of the text functions (text_functions.cpp) that callers
// outside the executor share: case mapping, length and trimming by Unicode
// rules, apart from the executor's classes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::cypher {

std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);
// The number of characters the text functions cut a text into (code
// points; a byte that starts no valid sequence counts as one).
size_t unicode_length(std::string_view utf8);
// White space removed at the start and/or end (Unicode White_Space).
std::string_view unicode_trim(std::string_view utf8, bool start, bool end);

}  // namespace ombrix::cypher
