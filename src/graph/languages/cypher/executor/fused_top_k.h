// The fused RETURN + ORDER BY + LIMIT operators. Their rows are exactly
// those of the plain clauses, ties at the cut included.
#pragma once

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

ExecResult<ResultSet> execute_order_by_top_k(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                             ResultSet rs);
// The rows of RETURN ... ORDER BY its vector_score column LIMIT k, nodes
// without a vector (a Null score) placed as ORDER BY places Null.
ExecResult<ResultSet> execute_vector_score_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                 ResultSet rs);
// The one-node MATCH (with its WHERE) ahead of the RETURN.
ExecResult<ResultSet> execute_node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                              ResultSet rs);

}  // namespace ombrix::cypher
