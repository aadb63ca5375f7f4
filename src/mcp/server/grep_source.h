// grep over the source roots: the ignore-aware walk, a line search with an
// agent's regular expression, context lines and a cap on the matches.
// Files are searched as text: one that begins with a UTF-16 byte-order
// mark is decoded first, and bytes that are not UTF-8 become U+FFFD, so a
// stray Latin-1 line does not hide the rest of its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::mcp {

struct GrepOptions {
  std::optional<std::string> glob;
  uint64_t context = 0;
  std::optional<uint64_t> max_results;
  bool case_insensitive = false;
};

std::string grep_source(const std::vector<std::string>& roots, const std::string& pattern,
                        const GrepOptions& options);

// A file's bytes as UTF-8 text: UTF-16 (by its byte-order mark) converted,
// invalid sequences replaced by U+FFFD. The result is `bytes` itself when
// they need no change, else held by `scratch`.
std::string_view decode_source_text(std::string_view bytes, std::string& scratch);

}  // namespace ombrix::mcp
