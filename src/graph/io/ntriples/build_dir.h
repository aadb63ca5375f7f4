// The build directory of one N-Triples load: a scratch directory of its
// own (exclusive, random name "ombrix_build_<pid>_XXXXXX", mode 0700) in the
// graph's spill directory when one is set, else in the temporary directory,
// with a marker file naming the owning process. Its files are created
// exclusively, never through a link someone planted.
//
// Stale directories of crashed loads are swept, but only those that carry
// our marker, belong to this user and whose owning process is gone: a live
// load of another process, a foreign directory and anything behind a link
// are left alone.
#pragma once

#include <string>

#include "common/fs.h"
#include "common/result.h"

namespace ombrix::ntriples {

inline constexpr std::string_view kBuildDirMarker = ".ombrix_build_owner";

// Creates the directory (and its marker) under `parent`.
Expected<fs::ScratchDir, std::string> create_build_dir(const fs::Path& parent);
// Removes stale build directories directly under `parent` (errors ignored).
void sweep_stale_build_dirs(const fs::Path& parent, const fs::Path& own);

}  // namespace ombrix::ntriples
