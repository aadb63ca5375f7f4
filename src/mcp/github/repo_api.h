// Repository names "owner/repo", the name of the checkout's origin remote,
// and `git_api`, the generic read-only REST request of the agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::mcp::github {

// None when `name` is two non-empty parts of ASCII letters, digits, ".",
// "-" and "_" around one "/" (and neither part is "." or ".."), so that a
// name placed in a REST path cannot change what the path reaches.
std::optional<std::string> validate_repo_name(std::string_view name);

// The host of the GitHub web site ("github.com"), as clone URLs and links
// write it.
std::string github_web_host();

// "owner/repo" from `git remote get-url origin` run in `dir`, when that
// remote is on the configured web host; none on any failure.
std::optional<std::string> detect_repo_from_git_remote(const std::string& dir);

// GET of `path` (relative to /repos/{repo}/, or top-level) as pretty JSON
// with sorted keys, cut to `truncate_at` bytes on a character boundary; or
// the error text.
std::string git_api(std::string_view repo, std::string_view path, size_t truncate_at);

}  // namespace ombrix::mcp::github
