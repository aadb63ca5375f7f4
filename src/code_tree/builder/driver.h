// One whole code-tree build: the project root and its manifest, the
// directories to parse, the parsing stage, duplicate removal (the last
// record of a key wins), the graph load and the optional save. Runs without
// the interpreter lock and touches no Python object; progress lines go to
// standard error when `verbose` is set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::code_tree {

struct BuildOptions {
  bool verbose = false;
  bool include_tests = true;
  std::optional<std::string> save_to;
  std::optional<uint64_t> max_loc_per_file;
  // For trees that are not the caller's own (a clone): manifest roots whose
  // real path lies outside the project root's real path are dropped.
  bool confine_roots = false;
};

// The graph behind a shared handle: its one caller, the Python build, hands
// it on without seeing the graph's class.
TextResult<std::shared_ptr<DirGraph>> build_code_tree(const std::string& source_path, const BuildOptions& options);

// Keeps the last record of every file path, and every declaration of the
// entity lists (functions, types, enums, traits, constants): the same
// declaration seen twice counts once, and later declarations of a qualified
// name already taken are named "<name>#n" (see driver.cpp). List order kept.
void remove_duplicates(ParseResult& parsed);

}  // namespace ombrix::code_tree
