// Grouping the nodes of a one-node MATCH without building its rows: when an
// aggregating RETURN or WITH groups by properties of the matched node and
// folds count/sum/avg/min/max of its properties, the nodes are read straight
// from the candidate list instead of becoming rows.
//
// Runs of consecutive nodes are folded on the worker pool, each worker into
// groups of its own that remember the position of their first node; the
// merge takes the groups by that position, so they come out (with the key
// their first node shows) as the row-by-row fold orders them. Values come
// from the property columns the graph keeps for the type (built by the
// first large scan that needs them), else from the type's column store or
// compact records; a cell those do not answer
// (null, beyond the column, another store or layout) is read through the
// ordinary property lookup, so every value is the one the row-by-row path
// would read. Integer totals are exact and orderless;
// where the answer could depend on the folding order (a float total, a
// min/max over floats or over values of several kinds) the fold is redone
// in one pass over the nodes in their order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/stream/count_paths.h"

namespace ombrix {
struct NodePropertyColumn;
}

namespace ombrix::cypher {

// The groups of the aggregating clause `items` over the nodes of `match`
// filtered by `where`; nothing when the shape is not one this path takes (or
// a condition failed to evaluate, so the row-by-row path must report it).
std::optional<ExecResult<CountedMatch>> group_match_nodes(const CypherExecutor& ex, const MatchClause& match,
                                                          const Predicate* where,
                                                          const std::vector<ReturnItem>& items, bool distinct,
                                                          const std::vector<size_t>& group_positions,
                                                          const std::vector<size_t>& aggregate_positions,
                                                          const std::vector<AggregateSpec>& specs);

// The property columns the graph keeps for `names` (stored properties of
// node type `type`) over the node list `nodes`, built from the second scan
// that asks for them since the last change; empty when the graph keeps no
// columns or they are not due yet. A name the lookup answers before the
// stored properties (id, name, type) has a null entry. Entry i of a column
// describes nodes[i].
ExecResult<std::vector<std::shared_ptr<const NodePropertyColumn>>> kept_node_columns(
    const CypherExecutor& ex, const std::vector<uint32_t>& nodes, InternedKey type,
    const std::vector<std::string>& names);

}  // namespace ombrix::cypher
