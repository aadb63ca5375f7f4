// Counting the closed paths of three nodes without building them: a
// leading MATCH of (a)-(b)-(c)-(a), or of (a)-(b)-(c) with (a)-(c) as a
// second pattern or as EXISTS { (a)-(c) } in its WHERE, read only by
// count(*). The walk goes a -> b -> c over the matcher's own step tests and
// closes on the bound pair (c, a) by a lookup in a's adjacency, counted
// once per a, so no binding row and no last-hop expansion is made; the
// starts are split over the worker pool and each worker reads the deadline
// every few thousand steps.
//
// WHERE conjuncts that compare one property of two of the nodes (a.id <
// b.id) become comparisons of per-node ranks, tested as soon as both nodes
// are bound. Anything else, a graph with a connection from a node to itself
// (a repeated connection would then be possible) or a property whose values
// have no single order, leaves the query to the row-by-row path.
#pragma once

#include <optional>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// The count of the MATCH at `index` (with its WHERE) and the RETURN count(*)
// after it, covering `covered` clauses; nothing when the shape does not fit.
struct CountedCycles {
  ResultSet rows;
  size_t clauses_covered = 0;
};
std::optional<ExecResult<CountedCycles>> count_closed_triples(const CypherExecutor& ex, const Query& query,
                                                              size_t index);

}  // namespace ombrix::cypher
