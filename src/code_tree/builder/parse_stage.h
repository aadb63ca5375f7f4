// The parsing stage of a code-tree build: one walk of a directory, the source
// files grouped by language from their extension, the optional line limit,
// and each language's files handed to that language's parser on the parser
// pool. The groups run one after the other in ascending language name, so
// the merged result is the same for two builds of one tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

// The language of a file extension (compared exactly, letter case included):
// "rs" -> "rust", "py"/"pyi" -> "python", ..., none for any other text.
std::optional<std::string_view> language_of_extension(std::string_view ext);

// The extension of a file name: the text after its last "." when that dot is
// not the name's first character.
std::optional<std::string_view> extension_of(std::string_view file_name);

// Directories no walk of the builder enters: names that begin with "." and
// env, venv, target, _build, __pycache__, node_modules, site-packages.
bool is_excluded_dir_name(std::string_view name);

// Walks `dir` (links not followed, excluded directories left out, the
// starting directory included in that rule), parses its source files with
// file paths relative to `root`, and returns the merged records. Files over
// `max_loc_per_file` lines are listed with skip_reason "too_large" and their
// whole line count. With `verbose`, progress and timing lines go to standard
// error. With a `module_root`, module names are formed below it (see
// SourceFile). The one failure is a grammar that cannot be loaded.
TextResult<ParseResult> parse_source_tree(const std::string& dir, const std::string& root, bool verbose,
                                          std::optional<uint64_t> max_loc_per_file,
                                          std::string_view module_root = {});

// Counts the lines of a file through an 8192-byte buffer: none when it
// cannot be opened; `exceeded` when there are more than `limit` lines. The
// count goes on to the end of the file (or the first read error).
struct LineCount {
  uint64_t lines = 0;
  bool exceeded = false;
};
std::optional<LineCount> count_file_lines(const std::string& path, uint64_t limit);

// Seconds since `start` on the monotonic clock (0 when negative).
double seconds_since(int64_t start_ns);
// The monotonic clock in nanoseconds.
int64_t monotonic_ns();

}  // namespace ombrix::code_tree
