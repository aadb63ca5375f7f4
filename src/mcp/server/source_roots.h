// Source roots: the directories the source tools may read, given by the
// caller with every request. Requests come from an agent, so every path is
// checked on its canonical form (links, "." and ".." resolved) against the
// canonical roots by whole components (/a/src holds /a/src/x, not /a/srcx),
// and the file is then opened again from the root without following any
// link, so a link swapped in after the check cannot lead out.
//
// A path or root holding a NUL byte is never usable: the system would read
// it only up to the NUL, which is a different path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"

namespace ombrix::mcp {

// realpath of `path`, or none (missing, unreadable, link loop, NUL).
std::optional<std::string> canonical_path(std::string_view path);

// True when `path` is `root` or lies below it, by whole components; both
// are canonical.
bool path_within(std::string_view path, std::string_view root);

// `base` joined with `path`: an absolute `path` replaces `base`, an empty
// one gives `base` itself.
std::string join_path(std::string_view base, std::string_view path);

// A path resolved inside a root: its canonical form and the canonical root
// that holds it.
struct ContainedPath {
  std::string path;
  std::string root;
};

// For list_source: `path` against the primary root; "." is the root itself.
std::optional<ContainedPath> resolve_source_path(std::string_view path, const std::vector<std::string>& roots);

// For read_source: `file_path` against each root in turn, then by itself.
std::optional<ContainedPath> resolve_source_file(std::string_view file_path,
                                                 const std::vector<std::string>& roots);

// Opens a resolved path from its root, refusing every link on the way (the
// path is canonical, so a link found now was swapped in after the check).
// `flags` are open flags (O_CLOEXEC is added). On failure the errno value.
struct OpenResult {
  fs::UniqueFd fd;
  int error = 0;
};
OpenResult open_beneath(const ContainedPath& where, int flags);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace ombrix::mcp
