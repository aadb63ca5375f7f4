// An OPTIONAL MATCH joined to the rows of the earlier clauses through one
// node at an end of its only pattern, whose other end is selective (an id,
// an equality, an indexed value, a small type): instead of one walk per
// row from the joined node, the pattern is walked once from the selective
// end and its matches are gathered per node of the joined end. Each row
// then takes the matches of its node, or none, and OPTIONAL MATCH keeps it
// either way.
//
// The switch is costed as a MATCH chooses its start: the walk from the
// selective end is taken only when its estimated start nodes are fewer, by
// the same factor, than the distinct joined nodes of the rows. The matches
// a row gets are exactly those of the walk from its own node; only their
// order within the row may differ.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// The matches of the pattern per node of its joined end.
struct MatchesByNode {
  std::string variable;  // the joined end's, bound to a node in every row
  absl::flat_hash_map<uint32_t, std::vector<PatternMatch>> matches;
};

// The matches of `m` gathered from its selective end for the nodes the
// `rows` bind; nothing when the shape does not apply or one walk per row
// is estimated to be cheaper.
std::optional<ExecResult<MatchesByNode>> anchored_optional_matches(const CypherExecutor& ex, const MatchClause& m,
                                                                   const std::vector<BindingRow>& rows);

}  // namespace ombrix::cypher
