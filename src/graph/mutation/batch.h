// Node and connection batches: rows of a load gathered and checked before
// they enter the graph in one pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/values.h"
#include "graph/dir_graph.h"

namespace ombrix {

// ---- node batches [nodes section] ----

// ---- connection batches [connections section] ----

}  // namespace ombrix
