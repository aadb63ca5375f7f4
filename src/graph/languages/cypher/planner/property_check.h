// The check of inline property keys in node patterns: a key that the graph
// does not know for the pattern's node type would silently match nothing,
// so the query is refused with the closest known name and the full list.
// Runs after parsing, before any rewrite; only the keys of labelled node
// patterns of MATCH, OPTIONAL MATCH and EXISTS conditions are looked at.
#pragma once

#include <optional>
#include <string>

#include "graph/languages/cypher/parser/mod.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::cypher {

// None when every key is known (or its type has no known properties), else
// "Unknown property '{}' on {}.{}\n  Valid properties: {}". The caller
// raises it as a schema error, and skips the check on an empty graph.
std::optional<std::string> validate_pattern_properties(const Query& query, const DirGraph& graph);
std::optional<std::string> validate_element_properties(const Pattern& pattern, const DirGraph& graph);
std::optional<std::string> validate_predicate_patterns(const Predicate& predicate, const DirGraph& graph);

}  // namespace ombrix::cypher
