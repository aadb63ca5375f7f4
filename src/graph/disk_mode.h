// What the container's write operations share about a disk graph.
#pragma once

#include "graph/dir_graph.h"

namespace ombrix {

// Writes the disk graph's records changed in place (node_weight_mut,
// edge_weight_mut) into its stores, so that reads see them, and lets the
// container see the column stores that replaced; nothing in other forms.
// Every write operation ends with it: a disk graph's reads see only what
// was flushed.
void flush_disk_writes(DirGraph& graph);

}  // namespace ombrix
