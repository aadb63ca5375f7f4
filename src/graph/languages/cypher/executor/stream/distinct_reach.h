// Counting distinct ends of a variable-length step without its rows: for
//
//   [UNWIND ... AS s] MATCH (a {...})-[:T*lo..hi]->(b)
//   RETURN <keys over b>, count(DISTINCT a)      (or keys over a, count(DISTINCT b))
//
// every distinct start walks its ends once (the matcher's own expansion, so
// the same nodes in the same order), and each reached node counts a start
// once however many rows, hop counts or repeated starts lead to it. The
// starts walk side by side on the worker pool; the counts are folded in the
// order of the starts' first appearance, so the groups come out in the order
// the row-by-row fold would first see them.
//
// The fold counts nodes, the row path counts key values: when two nodes show
// the same key (two persons with one id, two NULL ids) or a key is NaN, the
// row path answers instead.
#pragma once

#include <optional>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/stream/count_paths.h"

namespace ombrix::cypher {

// The groups of `items` over `match` (after the `input` rows of earlier
// clauses when there are any); nothing when the shape is not this one or
// the row path has to answer.
std::optional<ExecResult<CountedMatch>> count_distinct_reach(const CypherExecutor& ex, const MatchClause& match,
                                                             const Predicate* where,
                                                             const std::vector<ReturnItem>& items, bool distinct,
                                                             const std::vector<size_t>& group_positions,
                                                             const std::vector<size_t>& aggregate_positions,
                                                             const std::vector<AggregateSpec>& specs,
                                                             const std::vector<BindingRow>* input);

}  // namespace ombrix::cypher
