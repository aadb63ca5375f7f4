// list_source: a tree-style listing of a directory below the primary
// source root, depth-limited, optionally of directories only or filtered by
// a file-name glob. Paths are shown relative to the primary root. Links are
// listed as files and never entered; every directory is opened from its
// parent's descriptor without following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::mcp {

struct ListSourceOptions {
  std::optional<std::string> glob;
  uint64_t depth = 1;
  bool dirs_only = false;
};

// The whole tool: resolves `path` against the roots, then lists.
std::string list_source(const std::vector<std::string>& roots, const std::string& path,
                        const ListSourceOptions& options);

}  // namespace ombrix::mcp
