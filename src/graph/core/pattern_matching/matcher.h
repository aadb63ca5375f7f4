// The pattern matcher: runs a parsed Pattern against a graph, breadth-first
// over the pattern. Start nodes come from node_candidates, every partial
// match then advances one connection step at a time through pattern_expand.
// Large unlimited steps (from kParallelExpandThreshold partial matches) run
// on the worker pool; their output keeps the order of the sequential form.
//
// Everything here only reads the graph and the context. Failures are plain
// message strings ("Query timed out", shape errors of hand-built patterns).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/core/pattern_matching/match_records.h"
#include "graph/core/pattern_matching/pattern.h"
#include "graph/storage/typed_adjacency.h"

namespace ombrix {

inline constexpr size_t kParallelExpandThreshold = 8192;
inline constexpr std::string_view kNodeScanTimedOut =
    "Query timed out during node scan. Hint: add an index on a predicate property (create_index), anchor with "
    "MATCH (n {id: ...}), or raise timeout_ms.";

template <class T>
using MatchResult = Expected<T, std::string>;

MatchResult<std::vector<PatternMatch>> pattern_match(const MatchContext& ctx,
                                                     const std::vector<PatternElement>& elements);

// The start nodes of a pattern, at most `start_limit`, in the order the
// matcher walks them (elements[0] must be a node).
MatchResult<std::vector<uint32_t>> pattern_start_nodes(const MatchContext& ctx,
                                                       const std::vector<PatternElement>& elements,
                                                       std::optional<size_t> start_limit);

// Every node that satisfies `node` (type test and property matchers), in the
// order of the strategy that found them. Index answers are always checked
// against the general property test, so an index never changes the result.
MatchResult<std::vector<uint32_t>> node_candidates(const MatchContext& ctx, const NodePattern& node);

// The names under which a global index may hold `key`: the key, then for
// id-like keys id/nid/qid and the id alias columns, for title-like keys
// title/label/name and the title alias columns.
std::vector<std::string> property_name_candidates(std::string_view key, const DirGraph& graph);

// The connection-type test of an edge pattern. Whether a named type is
// known to the graph may cost a pass over the connections, so a matcher
// works it out once per step, not once per expansion.
struct ConnectionTypeTest {
  bool any_known = true;  // false: no named type exists, nothing matches
  bool typed = false;     // false: every connection type passes
  std::optional<InternedKey> single;       // also handed to the storage walk
  std::vector<InternedKey> alternatives;   // when the pattern lists several
  // Every connection the graph can hold passes (an untyped step, or each
  // connection type the graph knows passes), so a walk that tests nothing
  // else on the connection need not read its record.
  bool every_connection = false;

  bool passes(InternedKey t) const {
    if (!typed) return true;
    if (single) return t == *single;
    return std::find(alternatives.begin(), alternatives.end(), t) != alternatives.end();
  }
};
ConnectionTypeTest connection_type_test(const DirGraph& graph, const EdgePattern& edge);

// One step from `source` over `edge` to nodes satisfying `target`. `limit`
// caps single-hop results only.
MatchResult<std::vector<Expansion>> pattern_expand(const MatchContext& ctx, uint32_t source,
                                                   const EdgePattern& edge, const NodePattern& target,
                                                   std::optional<size_t> limit);
MatchResult<std::vector<Expansion>> pattern_expand(const MatchContext& ctx, uint32_t source,
                                                   const EdgePattern& edge, const NodePattern& target,
                                                   std::optional<size_t> limit, const ConnectionTypeTest& types);
// The nodes pattern_expand (unlimited) reaches, in its order, without the
// bindings; `out` is cleared first.
MatchResult<void> pattern_expand_targets(const MatchContext& ctx, uint32_t source, const EdgePattern& edge,
                                         const NodePattern& target, const ConnectionTypeTest& types,
                                         std::vector<uint32_t>& out);
// The number of nodes pattern_expand_targets gives from each of `sources`,
// summed, when the lengths of lists tell it with no look at a target or a
// connection: a single-hop step that tests neither, over the kept per-type
// lists or, in a graph whose every connection passes its type test, the
// nodes' own lists. None otherwise (the caller expands). The lists of the
// sources are asked for ahead of their reads, so their cache misses overlap.
std::optional<uint64_t> pattern_count_targets(const MatchContext& ctx, std::span<const uint32_t> sources,
                                              const EdgePattern& edge, const NodePattern& target,
                                              const ConnectionTypeTest& types);

// The connections a single-hop step takes, decided once for the whole graph
// in one pass over the connection table: per direction of the walk, one
// flag per connection slot (slots past the flags are not taken). Whole-graph
// work pays off when most nodes will be stepped from.
struct StepEdges {
  bool walks_outgoing = false;
  bool walks_incoming = false;
  std::vector<bool> outgoing;  // taken from its stored start towards its end
  std::vector<bool> incoming;  // taken from its stored end towards its start
  std::vector<bool> peers;     // the nodes below node_bound() the step may reach
  // A step over one connection type with no property test walks the
  // graph's per-type lists instead of flags (both set, flags left empty);
  // a far end still has to be among `peers`.
  bool by_type = false;
  std::shared_ptr<const TypedAdjacency> typed_out, typed_in;
};
MatchResult<StepEdges> step_edges(const MatchContext& ctx, const EdgePattern& edge, const NodePattern& target,
                                  const ConnectionTypeTest& types);
// Several steps decided together: the steps that test the connection type
// only share one pass over the connection table.
struct StepRequest {
  const EdgePattern* edge = nullptr;
  const NodePattern* target = nullptr;
  const ConnectionTypeTest* types = nullptr;
};
MatchResult<std::vector<StepEdges>> step_edges(const MatchContext& ctx, const std::vector<StepRequest>& requests);
// The nodes pattern_expand reaches from `source` over a single-hop step, in
// its order, read from the step's flags; `out` is cleared first.
void step_targets(const MatchContext& ctx, const StepEdges& t, uint32_t source, std::vector<uint32_t>& out);

}  // namespace ombrix
