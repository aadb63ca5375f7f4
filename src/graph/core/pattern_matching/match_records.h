// What a pattern match hands back: the options a caller starts the matcher
// with, the records of one match and the builders that fill them.
//
// Records own everything they hold (names, values, maps): nothing points
// into the graph, so a record stays valid after the graph changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"
#include "graph/property_pairs.h"
#include "graph/storage/deadline.h"

namespace ombrix {

class DirGraph;
class GraphBackend;

// Parameter name -> value, for $name constraints.
using PatternParams = absl::flat_hash_map<std::string, Value>;
// Property name -> value; no defined order.
using NamedProperties = absl::flat_hash_map<std::string, Value>;

struct PatternMatch;

// Conditions between nodes of one pattern that the matcher tests while it
// walks: a partial match that has just bound the node at element `pos`
// goes on only when every condition whose nodes are now all bound holds,
// so a rejected candidate is never extended (nor recorded). Shared by the
// worker threads of a run; an error ends the match with its text.
class StepCondition {
 public:
  virtual ~StepCondition() = default;
  // Whether any condition becomes decidable at element `pos`.
  virtual bool tests_at(size_t pos) const = 0;
  // `partial` holds the bindings so far, `node` included.
  virtual Expected<bool, std::string> holds(size_t pos, const PatternMatch& partial) const = 0;
};

// Read-only for the whole run and shared by every worker thread of it.
struct MatchContext {
  const DirGraph* graph = nullptr;
  const PatternParams* params = nullptr;  // nullptr: no parameters
  // Variables the caller bound already (earlier clauses of a query).
  std::vector<std::pair<std::string, uint32_t>> bound_nodes;
  std::optional<size_t> max_results;
  Deadline deadline;
  // Bind nodes as NodeRef instead of full Node records.
  bool refs_only = false;
  // False when the caller never reads the path of a variable-length step
  // that has no variable of its own: such a step then neither records the
  // connections of each path nor binds the path, and reaches the same
  // nodes at the same hop counts in the same order.
  bool anonymous_paths = true;
  // The start nodes when the caller chose them already: a part of the
  // first node's candidates, in the order the matcher would walk them.
  const std::vector<uint32_t>* start_nodes = nullptr;
  // Tested as each step binds a node (nullptr: nothing to test).
  const StepCondition* step_condition = nullptr;
};

// One hop of a walked path. The connection index names the exact connection
// taken, so parallel connections between the same two nodes stay apart and
// later layers can tell along from against its stored direction.
struct PathStep {
  uint32_t node_idx = 0;  // the node the hop reached
  InternedKey connection_type = 0;
  uint32_t edge_index = 0;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

struct MatchBinding {
  struct Node {
    std::string node_type;
    std::string title;
    Value id;
    NamedProperties properties;
    uint32_t index = 0;
  };
  struct NodeRef {
    uint32_t index = 0;
  };
  // source_idx / target_idx follow the pattern (where the step started and
  // where it arrived), whatever the stored direction of the connection.
  struct Edge {
    NamedProperties properties;
    InternedKey connection_type = 0;
    uint32_t source_idx = 0;
    uint32_t target_idx = 0;
    uint32_t edge_index = 0;
  };
  // `path` is empty when the caller needs no path; `hops` is always set.
  struct Path {
    std::vector<PathStep> path;
    uint64_t hops = 0;
    uint32_t source_idx = 0;
    uint32_t target_idx = 0;
  };

  std::variant<Node, NodeRef, Edge, Path> kind;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&kind); }
};

// Bindings in the order the matcher made them: the first node, then per
// step the connection (or its path) and the node reached. Unnamed elements
// leave no pair.
struct PatternMatch {
  std::vector<std::pair<std::string, MatchBinding>> bindings;
};

// One step of an expansion: the node reached and, when the step binds its
// connection side, an Edge (single hop) or Path (variable length) binding.
struct Expansion {
  uint32_t target = 0;
  std::optional<MatchBinding> binding;
};

// NodeRef with the index when `refs_only` (nothing is read); otherwise the
// full record, or type and title "Unknown", id Null and no properties for a
// node that is not live.
MatchBinding build_node_binding(const DirGraph& graph, bool refs_only, uint32_t node);

// Names for the (key, value) pairs of connection `edge`; with repeated or
// unresolvable keys the last pair wins (unknown keys land under "<unknown>"
// after the interner's BUG line).
NamedProperties resolve_edge_property_map(const GraphBackend& graph, uint32_t edge,
                                          const StringInterner& interner);

// The text of a node's title value in match records: integers in decimal,
// floats in shortest form without ".0" (3.0 -> "3"), texts as they are,
// anything else in its debug form (Boolean(true), Null).
std::string binding_title_text(const Value& title);

}  // namespace ombrix
