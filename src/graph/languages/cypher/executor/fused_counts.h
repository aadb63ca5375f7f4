// The counting operators that the count fusions leave in a query. Each
// ignores the rows it is given and returns one new table of value rows, or
// the max_rows error of the plain MATCH when the matches counted exceed it;
// only the anchored count visits edges (the anchor's own) and can time out.
#pragma once

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

ExecResult<ResultSet> fused_count_all(const CypherExecutor& ex, const clause::FusedCountAll& c);
ExecResult<ResultSet> fused_count_typed_node(const CypherExecutor& ex, const clause::FusedCountTypedNode& c);
ExecResult<ResultSet> fused_count_typed_edge(const CypherExecutor& ex, const clause::FusedCountTypedEdge& c);
ExecResult<ResultSet> fused_count_anchored_edges(const CypherExecutor& ex, const clause::FusedCountAnchoredEdges& c);
// One row per node type with nodes, in type-index order.
ExecResult<ResultSet> fused_count_by_type(const CypherExecutor& ex, const clause::FusedCountByType& c);
// One row per connection type with connections.
ExecResult<ResultSet> fused_count_edges_by_type(const CypherExecutor& ex, const clause::FusedCountEdgesByType& c);

// The one-node MATCH (with its WHERE) and its aggregating RETURN in one
// scan, rows exactly those of the plain clauses (driver, mod.cpp).
ExecResult<ResultSet> execute_node_scan_aggregate(const CypherExecutor& ex, const clause::FusedNodeScanAggregate& c,
                                                  ResultSet rs);

}  // namespace ombrix::cypher
