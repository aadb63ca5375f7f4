// Shallow clones of GitHub repositories with the git program, for
// repo_tree. The clone address is OMBRIX_GITHUB_WEB_URL (default
// "https://github.com", read at every call), "/", owner, "/", name, ".git".
//
// A token reaches git only through its environment (an extra HTTP header in
// GIT_CONFIG_*), never its arguments or the remote URL stored in the clone;
// it is masked as "***" in git's error output. git runs without a terminal
// prompt and with standard input on /dev/null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

// Owner and name of "owner/name": each non-empty, of ASCII letters, digits,
// '.', '-' and '_', and neither "." nor "..". Otherwise
// "repo must be in 'org/repo' format, got: \"...\"".
TextResult<std::pair<std::string, std::string>> split_repo_name(std::string_view repo);

// Clones `repo` into base/owner/name, or reuses what is there (nothing is
// fetched). A reused clone on another branch or tag than `branch` is refused
// with both names. Returns the clone's path.
TextResult<std::string> clone_github_repo(std::string_view repo, const std::string& base,
                                          const std::optional<std::string>& branch,
                                          const std::optional<std::string>& token, bool verbose);

// The branch a clone's HEAD names, or for a detached head every branch and
// tag name that points at its commit; read from the .git directory alone.
TextResult<std::vector<std::string>> checked_out_names(const std::string& clone);

}  // namespace ombrix::code_tree
