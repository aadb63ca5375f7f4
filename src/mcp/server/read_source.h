// read_source: a text file under the source roots, whole, as a line range,
// or as the lines matching a pattern with context windows around them.
// Failures are result texts, never exceptions. Only regular files are read
// (a FIFO or device would block the caller), opened from their root without
// following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::mcp {

struct ReadSourceOptions {
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> end_line;
  std::optional<std::string> grep;
  std::optional<uint64_t> grep_context;
  std::optional<uint64_t> max_matches;
  std::optional<uint64_t> max_chars;
};

std::string read_source(const std::string& file_path, const std::vector<std::string>& roots,
                        const ReadSourceOptions& options);

// Cuts `text` to at most `max_chars` bytes on a character boundary and
// appends the truncation note.
void truncate_to_max_chars(std::string& text, std::optional<uint64_t> max_chars, uint64_t match_count);

}  // namespace ombrix::mcp
