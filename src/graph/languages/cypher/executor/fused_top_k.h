// The fused RETURN + ORDER BY + LIMIT operators. Their rows are exactly
// those of the plain clauses, ties at the cut included.
#pragma once

#include <optional>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

ExecResult<ResultSet> execute_order_by_top_k(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                             ResultSet rs);
// The rows of RETURN ... ORDER BY its vector_score column LIMIT k, nodes
// without a vector (a Null score) placed as ORDER BY places Null.
ExecResult<ResultSet> execute_vector_score_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                 ResultSet rs);
// A leading one-node MATCH of a node type (with the WHERE it absorbs)
// feeding the vector-score top-k: the matched nodes scored straight from
// the type's store, rows built only for the k kept; the same rows as the
// MATCH followed by execute_vector_score_top_k. Nothing when the clauses do
// not have that shape (the score call must be on the matched node, with
// arguments the same on every row, and no other item may fail).
std::optional<ExecResult<ResultSet>> scan_vector_score_top_k(const CypherExecutor& ex, const MatchClause& m,
                                                             const Predicate* where,
                                                             const clause::FusedVectorScoreTopK& c);
// The one-node MATCH (with its WHERE) ahead of the RETURN or WITH.
ExecResult<ResultSet> execute_node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                              ResultSet rs);

}  // namespace ombrix::cypher
