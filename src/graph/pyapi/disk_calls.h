// The few disk-graph calls of Python methods that otherwise need only the
// graph's front (creating a disk graph, building its persistent index,
// folding its connection overflow). Defined in ob_maintain.cpp, which
// compiles the disk graph's class anyway, so the other method files do not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

namespace ombrix {
class DirGraph;      // graph/dir_graph.h
class DiskGraph;     // graph/storage/disk/graph.h
class GraphBackend;  // graph/storage/mod.h
}  // namespace ombrix

namespace ombrix::py {

// The graph's disk form, or null when it is held in memory or mapped.
DiskGraph* disk_form(DirGraph& g);

// A backend over the disk graph at `path` (made there when absent); the
// error is the reason alone (an I/O error's own text), for the caller to
// frame.
Expected<GraphBackend, std::string> disk_backend_at(const fs::Path& path);

// DiskGraph::build_index: the number of nodes indexed, or the error's text.
Expected<uint64_t, std::string> build_disk_index(DiskGraph& disk, const std::optional<std::string>& type,
                                                 std::string_view property);

// After a connection load: the CSR rebuilt, and the overflow folded into it
// once it has grown large (a failed fold leaves it in place, which reads the
// same). Touches no Python object.
void fold_disk_connections(DiskGraph& disk);

}  // namespace ombrix::py
