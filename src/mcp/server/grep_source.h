// grep over the source roots: the ignore-aware walk, a line search with an
// agent's regular expression, context lines and a cap on the matches.
// Files are searched as text: one that begins with a UTF-16 byte-order
// mark is decoded first, and bytes that are not UTF-8 become U+FFFD, so a
// stray Latin-1 line does not hide the rest of its file. A file with a NUL
// byte in its first 8 KiB (and no UTF-16 mark) is binary: it is not
// searched, only counted in a closing "(skipped N binary files)" line, so
// compiled modules and archives never flood the caller. An output line
// longer than 500 characters is cut there, with a marker giving its length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::mcp {

inline constexpr size_t kMaxLineChars = 500;
inline constexpr size_t kBinaryProbeBytes = 8192;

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

// True for a file's bytes that hold a NUL in their first kBinaryProbeBytes
// and do not begin with a UTF-16 byte-order mark.
bool is_binary_source(std::string_view bytes);

}  // namespace ombrix::mcp
