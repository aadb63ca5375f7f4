// The start of a leading MATCH with a WHERE: the matcher's start nodes
// without those that a conjunct about the first node alone rejects, so
// that no match is walked from them. This is what lets a pattern that the
// planner turned to start from a node with a function condition
// (toLower(i.name) = $x) walk from the few nodes that pass it.
//
// Exact only for a WHERE that cannot fail on any row (planner/infallible.h):
// the rows left out are rows the WHERE rejects, and none of them could have
// stopped the query with an error instead. The remaining matches keep the
// matcher's order, and the WHERE still runs on every one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// None when the shape does not allow it or no conjunct reads the first node
// alone (the matcher then finds its starts itself).
std::optional<std::vector<uint32_t>> narrowed_starts(const CypherExecutor& ex, const MatchContext& ctx,
                                                     const Pattern& pattern, const Predicate& where);

}  // namespace ombrix::cypher
