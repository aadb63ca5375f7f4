// Removal of an entry below a directory that never follows a link, for
// owners of a tree that others can plant links in (a workspace of clones).
#pragma once

#include "common/fs.h"

namespace ombrix::fs {

// Removes the entry `relative` names below the directory `root` (a
// directory with its contents, or a file or link as an entry) without
// following a symbolic link anywhere below `root`: a link or a non-directory
// among the leading components gives ELOOP / ENOTDIR and nothing is removed,
// so a planted link never turns the removal into one outside `root`. Empty,
// absolute, "." and ".." components give EINVAL. A missing entry is success.
Status remove_tree_below(const Path& root, const Path& relative);

}  // namespace ombrix::fs
