// EXPLAIN of a query as the driver would run it: the steps it would take,
// each named as PROFILE names it, so that a fused operator chosen at run
// time (a count without rows, a top-k, a reach, a grouped count, a columnar
// chain) shows in the plan under the name it runs as.
#pragma once

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/planner/explain.h"

namespace ombrix::cypher {

// The plan of an optimised query: for a read query one row per step of the
// driver, decided by the driver itself (CypherExecutor::planning) with the
// call's parameters and streaming choice, the step's name as PROFILE
// records it and the estimate of the clauses it covers; for a query that
// writes, or whose steps could not be decided, one row per clause
// (explain_query). The columns are those of explain_query. Cannot fail.
ExplainResult explain_plan(const Query& query, const DirGraph& graph, const PatternParams& params, bool streaming,
                           bool writes);

// The estimate of a step that covers `count` clauses from `first`: a
// single clause's own; a MATCH with its WHERE, the MATCH's; a fused step,
// the k of the LIMIT it ends in, 1 for an aggregate grouped by nothing,
// else none.
std::optional<int64_t> step_estimate(std::span<const Clause> clauses, size_t first, size_t count,
                                     const DirGraph& graph);

}  // namespace ombrix::cypher
