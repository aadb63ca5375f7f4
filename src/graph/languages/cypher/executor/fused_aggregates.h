// The fused counting aggregates: a MATCH (or OPTIONAL MATCH) and the
// grouping RETURN or WITH that only counts its matches. Each gives exactly
// the rows of the clauses it replaced. Where the count of a group is the
// number of connections of one type at the group node, the storage's
// per-node connection counts answer it; every other shape runs the
// replaced clauses through the driver's own steps (which count matches
// per node without building them where they can).
#pragma once

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

ExecResult<ResultSet> execute_match_return_aggregate(const CypherExecutor& ex,
                                                     const clause::FusedMatchReturnAggregate& c, ResultSet rs);
ExecResult<ResultSet> execute_match_with_aggregate(const CypherExecutor& ex, const clause::FusedMatchWithAggregate& c,
                                                   ResultSet rs);
// Whether the storage's per-node connection counts answer `m` grouped by
// `items`; when they do not, the fused clause is the plain MATCH and
// aggregate it replaced.
bool storage_counts_apply(const CypherExecutor& ex, const MatchClause& m, const std::vector<ProjectionItem>& items);
// The groups of `m` under the counting `items` from the storage's per-node
// connection counts (with `hint`, only the groups that can make its top
// k); nothing when those do not answer it.
std::optional<ExecResult<ResultSet>> storage_count_groups(const CypherExecutor& ex, const MatchClause& m,
                                                          const std::vector<ProjectionItem>& items,
                                                          std::optional<ItemTopK> hint);
// The MATCH, RETURN and (for a top-k) ORDER BY and LIMIT that `c` replaced.
Query replaced_clauses(const clause::FusedMatchReturnAggregate& c);
// One OPTIONAL MATCH counted against the rows of the earlier clauses.
ExecResult<ResultSet> execute_optional_match_aggregate(const CypherExecutor& ex,
                                                       const clause::FusedOptionalMatchAggregate& c, ResultSet rs);

}  // namespace ombrix::cypher
