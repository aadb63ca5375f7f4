// Keeping the connections of one path apart: within one pattern a
// connection is bound at most once (nodes may repeat).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"

namespace ombrix {

// Whether one connection could satisfy both edge patterns (their type
// tests overlap). Whoever joins, counts or reorders the steps of a path
// must keep such steps apart.
bool edges_may_share(const EdgePattern& a, const EdgePattern& b);
// Whether two steps of the pattern could take the same connection (a hop
// range keeps its own paths apart itself).
bool pattern_may_repeat_connection(const std::vector<PatternElement>& elements);

// Whether a connection taken twice by the pattern could only be a self-loop:
// every pair of steps that may share a connection is adjacent and walks the
// same direction, (a)-[:T]->(b)-[:T]->(c), so one connection in both places
// would start and end at b.
bool repeat_needs_self_loop(const std::vector<PatternElement>& elements);
// Whether the node types the graph's connections join keep every pair of
// steps that may share a connection (edges_may_share) apart after all: the
// (source type, connection type, target type) triples one step can take,
// from the node types written beside it (a hop range: every triple on a
// walk of its levels from its first node's type to its last node's type,
// level by level for short ranges), share nothing with those of the other
// step. The triples are those the connection-type records allow (each
// type's source types against its target types); without records, false.
bool types_keep_connections_apart(const DirGraph& graph, const std::vector<PatternElement>& elements);
// Whether the graph holds a connection from a node to itself (one pass over
// the connections).
bool has_self_loop(const DirGraph& graph);
// The connections from a node to itself, in storage order (one pass).
std::vector<uint32_t> self_loops(const DirGraph& graph);

// The ways of two single hops, `first` to `middle` and then `second` to
// `end`, that take one connection in both steps: from each node of
// `starts` (a start listed twice counts twice), as often as per-node counts
// of the two steps count them. Adds (start, middle, end) per way to `ways`
// when given. `loops`: the graph's self-loops, when the two steps walk the
// same single direction and so can share nothing else; otherwise every
// connection of each start is looked at. Fails only when the deadline
// passes.
MatchResult<uint64_t> repeated_hop_ways(const MatchContext& ctx, std::span<const uint32_t> starts,
                                        const EdgePattern& first, const NodePattern& middle,
                                        const ConnectionTypeTest& first_types, const EdgePattern& second,
                                        const NodePattern& end, const ConnectionTypeTest& second_types,
                                        const std::vector<uint32_t>* loops,
                                        std::vector<std::array<uint32_t, 3>>* ways);

// pattern_expand for a step after others of the same pattern: `used` lists
// the connections they bound, none of which the step takes.
MatchResult<std::vector<Expansion>> pattern_expand_avoiding(const MatchContext& ctx, uint32_t source,
                                                            const EdgePattern& edge, const NodePattern& target,
                                                            std::optional<size_t> limit,
                                                            const ConnectionTypeTest& types,
                                                            std::span<const uint32_t> used);

}  // namespace ombrix
