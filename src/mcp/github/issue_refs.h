// References to issues and pull requests in a text: links on the GitHub
// web host, owner/repo#N, and a bare #N (the item's own repository).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::mcp::github {

struct IssueRef {
  std::string repo;  // as written, case kept
  uint64_t number = 0;
  auto operator<=>(const IssueRef&) const = default;
};

// The distinct references, sorted by repository (bytes) then number. A bare
// #N counts for `default_repo`.
std::vector<IssueRef> extract_issue_refs(std::string_view text, std::string_view default_repo);

}  // namespace ombrix::mcp::github
