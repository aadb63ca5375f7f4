// Counting the matches of a leading MATCH without building them: when the
// only thing that reads the matches is count(*), grouped by nothing or by
// items over one node variable of the pattern, the counts are worked out
// per node instead of per match.
//
// Per position k of the path and node v, the number of ways to complete the
// path from v at k (the suffix count) is the sum of the suffix counts of
// the nodes one step on; each (k, v) is computed once. The matches through
// v at position g then number (ways to reach v at g) x (suffix count of v at
// g), and the ways to reach come from one forward pass that keeps the nodes
// of each position in the order in which the matcher's output would first
// show them, so the groups come out in the same order as when rows are
// folded one by one.
//
// The counts are those of the row-by-row path because the matcher's own
// step tests decide every hop (pattern_expand, or the same tests applied to
// the whole connection table at once, or to the graph's per-type lists in
// their order), and the matcher relates the steps of
// a path only through repeated variables, which this path does not take. Like
// the matcher, it lets a path use one connection more than once. WHERE conditions are taken when each conjunct reads one node
// variable; they become per-node tests at that variable's position. A
// conjunct over the two nodes of one step (b.age > a.age) tests each
// connection the step takes instead, on values read once per node: the
// count from a node still depends on that node alone. Conjuncts over nodes
// further apart leave the count to the rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"

namespace ombrix::cypher {

struct CountedMatch {
  RowStream groups;      // one row per group, as stream_aggregate makes them
  uint64_t matches = 0;  // the rows the MATCH (with its WHERE) would have produced
};

// An ORDER BY whose first key is the count of the aggregating item `item`
// (its other keys read items or properties of a node item, which cannot
// fail), with a LIMIT of k after it: only the groups whose count can make
// the first k rows need to become rows.
struct CountCut {
  size_t item = 0;
  bool descending = false;
  size_t k = 0;
};

// Add the variables a condition or expression reads to `out`; false for
// forms whose variables this walk does not follow (subqueries,
// comprehensions, ...) or that must be evaluated per row (random numbers,
// aggregates).
bool predicate_variables(const Predicate& p, absl::flat_hash_set<std::string>& out);
bool expression_variables(const Expression& e, absl::flat_hash_set<std::string>& out);

// The grouped counts of `match` filtered by `where`, for the aggregating
// clause `items`; nothing when the shape is not one this path takes (or a
// condition failed to evaluate, so the row-by-row path must report it).
// Besides count(*), the aggregates may be count/sum/avg of an expression
// over one node variable at or before the grouping position: its value is
// read once per node and weighted by the number of matches through it
// (integers only; a float total depends on the row order and is left to
// the row fold). With `input`, the MATCH follows earlier clauses: each row
// counts with the pattern's properties resolved from that row, none of
// the pattern's variables bound in it, the groups shared across rows in
// row order. With `cut`, the groups that cannot reach its first k rows
// are left out (the top-k after it still orders the rest).
std::optional<ExecResult<CountedMatch>> count_match_groups(const CypherExecutor& ex, const MatchClause& match,
                                                           const Predicate* where,
                                                           const std::vector<ReturnItem>& items, bool distinct,
                                                           const std::vector<size_t>& group_positions,
                                                           const std::vector<size_t>& aggregate_positions,
                                                           const std::vector<AggregateSpec>& specs,
                                                           const std::vector<BindingRow>* input = nullptr,
                                                           std::optional<CountCut> cut = std::nullopt);

}  // namespace ombrix::cypher
