// Opening a saved graph by what the path holds: a directory (a disk graph)
// or a file recognised by its first four bytes.
#pragma once

#include <memory>
#include <string>

#include "common/fs.h"
#include "common/result.h"

namespace ombrix {

class DirGraph;

// Files of at least this many bytes are mapped instead of read.
inline constexpr uint64_t kLoadMapThreshold = 65536;

// The graph saved at `path`. Every failure is the complete message text
// (an operating-system error as "<description> (os error <n>)"). Touches no
// Python object: callers run it without the interpreter lock.
Expected<DirGraph, std::string> load_graph_path(const fs::Path& path);
// The same graph behind a shared handle, so that a caller that only hands
// the graph on (the Python load) need not see the graph's class.
Expected<std::shared_ptr<DirGraph>, std::string> load_shared_graph_path(const fs::Path& path);

}  // namespace ombrix
