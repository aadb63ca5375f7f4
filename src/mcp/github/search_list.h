// SEARCH and LIST modes of the github_issues tool: a free-text search over
// issues, pull requests and discussions, or the most recent items of a
// kind, as plain text for an agent (a header and one line per hit, a
// sentence when nothing was found, or an error text). Nothing is cached.
//
// Values from the agent (query, state, sort, labels) are percent-encoded
// where they go into a URL, so they cannot add or change query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

struct SearchArgs {
  std::optional<std::string> repo;   // none: the origin remote of "."
  std::optional<std::string> query;  // present: SEARCH, absent: LIST
  std::string kind = "all";          // "issue", "pr", "discussion", anything else = all
  std::string state = "open";
  std::optional<std::string> sort;
  uint64_t limit = 20;               // capped at 100
  std::optional<std::string> labels; // comma-separated
};

std::string search_or_list(const SearchArgs& args);

// The qualifiers appended to a search text.
std::string build_search_query(const std::string& repo, const std::string& kind, const std::string& state,
                               const std::optional<std::string>& labels);

// One line of an issue (or a pull request among issues), and its labels part.
std::string issue_summary_line(const Json& item);
std::string label_suffix(const Json& item);

}  // namespace ombrix::mcp::github
