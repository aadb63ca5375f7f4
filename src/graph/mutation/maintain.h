// Row loaders and property updates: the operations that put DataFrame rows
// into a graph (nodes, connections and the placeholder nodes of missing
// endpoints) and that change node properties in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "graph/dir_graph.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/report.h"

namespace ombrix {

// ---- adding nodes from rows [nodes section] ----

// ---- adding connections from rows, placeholder nodes [connections section] ----

// ---- property updates [updates section] ----

}  // namespace ombrix
