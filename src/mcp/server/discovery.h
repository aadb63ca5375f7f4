// Finding a manifest without being told where it is: `<stem>_mcp.yaml`
// beside a graph file, or `workspace_mcp.yaml` in a workspace directory or,
// when the manifest there opts in through workspace.applies_to, one level
// up. Paths are built from the argument as passed, never canonicalised.
//
// The level above a workspace may belong to someone else, and its manifest
// can grant trust, so a parent-level file that others can write, or that
// another user than this one or root owns, is ignored with a warning.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ombrix::mcp {

std::optional<std::string> find_sibling_manifest(const std::string& graph_path);
std::optional<std::string> find_workspace_manifest(const std::string& workspace_dir);

// Whether any pattern, compiled as a glob, matches the whole text; patterns
// that do not compile are skipped.
bool glob_any_match(const std::vector<std::string>& patterns, const std::string& text);

}  // namespace ombrix::mcp
