// The rows of a leading one-step MATCH (a:T)-[:R]->(b:U) whose WHERE is
// nothing but conditions between its two nodes (b.age > a.age + 40), made
// straight from the step's connections: each start node's far ends, taken
// as the matcher takes them (the per-type lists or the step's flags, in
// the matcher's order), tested on the values read ahead, and only the
// pairs that pass become rows. No partial match is built for a pair that
// fails, nor for one that passes.
#pragma once

#include <optional>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/walk_conditions.h"

namespace ombrix::cypher {

// None when `pattern` is not that shape (a start with property tests, a
// connection variable, a variable-length step, one variable on both
// ends); the rows otherwise, in the matcher's order, or the error of a
// condition or of the deadline.
std::optional<ExecResult<std::vector<BindingRow>>> paired_step_rows(const CypherExecutor& ex, const Pattern& pattern,
                                                                    const NodePairConditions& conditions);

}  // namespace ombrix::cypher
