// An exclusive advisory lock (flock) on a lock file, held for as long as the
// returned descriptor stays open: writers of one file take it around their
// read-modify-write so that none of them loses another's change.
#pragma once

#include "common/fs.h"

namespace ombrix::fs {

// Opens the lock file (created with mode 0600 when missing) and waits for
// the exclusive lock.
Result<UniqueFd> lock_file_exclusive(const Path& path);

}  // namespace ombrix::fs
