// The ignore-aware walk over source roots, as a version-control-aware
// search tool does it: entries whose names start with "." are skipped (a
// root itself never is, so a root "." is walked), .ignore files apply
// everywhere, and inside a git repository its .gitignore files, its
// info/exclude and the user's global excludes apply too. Ignore files in
// the parents of a root count. Links are never followed, below a root, and
// every file and directory is opened relative to its parent's descriptor,
// so nothing swapped in during the walk leads outside.
//
// Entries of a directory are visited in byte order of their names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/globs.h"

namespace ombrix::mcp {

struct WalkFile {
  int dir_fd;             // the directory holding the file (or AT_FDCWD for a root file)
  std::string_view name;  // the name to open relative to dir_fd
  const std::string& path;  // root as passed, then the rest
  bool below_root_as_passed;  // false for the file root itself
};

struct WalkOptions {
  // A search glob: a whitelist rule limits the files visited, a negated
  // one excludes files and directories. Matched against the path relative
  // to `glob_base` (or the whole path outside it).
  const GlobRule* glob = nullptr;
  std::string glob_base;
};

// Visits every regular file of the roots, in root order; `visit` returns
// false to end the walk.
void walk_source_roots(const std::vector<std::string>& roots, const WalkOptions& options,
                       const std::function<bool(const WalkFile&)>& visit);

// `path` with `root` removed as a whole-component prefix, or none.
std::optional<std::string_view> strip_root(std::string_view path, std::string_view root);

}  // namespace ombrix::mcp
