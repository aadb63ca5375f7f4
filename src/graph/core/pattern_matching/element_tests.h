// Whether one graph element satisfies one element of a pattern: a stored
// value against a property matcher, a node against a node pattern's type and
// properties, a connection against an edge pattern's properties or against
// the condition tree the planner put on it.
//
// Start-node search, expansion and the Cypher executor's own relationship
// scans all judge elements here, so they agree. Everything only reads the
// graph, never fails and may run on many threads at once.
//
// A Null or missing value satisfies no test, in every property layout:
// equality and set tests because Null equals nothing, ordered tests because
// an unknown value is neither above nor below a bound (a stored Null is not
// "less than everything" here, although it sorts first), and negated
// connection conditions because the negation of an unknown answer is still
// unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/core/pattern_matching/match_records.h"
#include "graph/core/pattern_matching/pattern.h"

namespace ombrix {

class DirGraph;
class GraphBackend;

// The stored value is the left operand of every comparison, the matcher's
// operand the right one. `params` may be nullptr (no parameters).
bool property_matcher_matches(const PatternParams* params, const Value& stored, const PropertyMatcher& matcher);

// Every matcher of `properties` holds on the node. Keys are resolved through
// the type's id and title aliases; "id", "title" / "name" and "type" /
// "label" / "node_type" read the node's id, title and type name. False for a
// node that does not exist.
bool node_matches_pattern(const DirGraph& graph, const PatternParams* params, uint32_t node,
                          const PropertyMatchers& properties);

// node_matches_pattern for the nodes of one type, with the keys resolved
// (aliases, interning) once instead of once per node. A node of another
// type does not match. Holds references to the graph and the matchers.
class NodePropertyTest {
 public:
  NodePropertyTest(const DirGraph& graph, const std::string& type_name, const PropertyMatchers& properties);
  bool matches(const PatternParams* params, uint32_t node) const;

 private:
  struct Entry {
    uint8_t source = 0;
    std::string name;
    InternedKey key{};
    const PropertyMatcher* matcher = nullptr;
  };
  const DirGraph& graph_;
  std::string type_name_;
  InternedKey type_key_;
  std::vector<Entry> entries_;
};

// The node exists and its type is exactly `node_type` (no aliases, no case
// folding).
bool node_type_matches(const DirGraph& graph, uint32_t node, std::string_view node_type);

// Every matcher holds on connection `edge`'s property of that exact name
// (no aliases or pseudo-properties for connections); a missing one fails.
bool edge_properties_match(const PatternParams* params, const GraphBackend& graph, uint32_t edge,
                           const PropertyMatchers& properties);

// The condition tree of a connection filter. `start_is_peer`: the walk
// follows the connection against its stored direction, flipped by the
// caller when the filter is anchored at the target.
bool edge_filter_matches(const EdgePredicate& predicate, InternedKey connection_type, bool start_is_peer,
                         uint32_t start, uint32_t end, const GraphBackend& graph, uint32_t edge);

}  // namespace ombrix
