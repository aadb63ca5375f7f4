// The driver of Cypher queries that change the graph (CREATE, MERGE, SET,
// REMOVE, DELETE): clauses run strictly in order over one table of binding
// rows, writes go straight into the graph as each clause runs (only a
// transaction makes a series of writes all or nothing), and the counts of
// what changed come back in the result's stats.
#pragma once

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// `graph` is changed in place. Every failure is a complete message (the
// caller raises it as CypherExecutionError); changes made before it stay.
ExecResult<CypherResult> execute_mutation_query(DirGraph& graph, const Query& query, const PatternParams& params,
                                                Deadline deadline);

}  // namespace ombrix::cypher
