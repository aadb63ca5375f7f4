// The spatial join operator that fuse_spatial_join leaves in a query.
#pragma once

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// One row per (container, contained node) whose container geometry
// contains the contained node's point, filtered by the remainder. The input
// rows are not read.
ExecResult<ResultSet> execute_spatial_join(const CypherExecutor& ex, const clause::SpatialJoin& c, ResultSet rs);

}  // namespace ombrix::cypher
