// Keeping the connections of one path apart: within one pattern a
// connection is bound at most once (nodes may repeat).
#pragma once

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
// Whether the graph holds a connection from a node to itself (one pass over
// the connections).
bool has_self_loop(const DirGraph& graph);

// The nodes `edge` reaches from `source` over connection `index` alone, as
// often as the step's walk takes it there: the other end, for the
// directions the step walks that leave `source` along it.
std::vector<uint32_t> step_peers_over(const MatchContext& ctx, uint32_t source, const EdgePattern& edge,
                                      const NodePattern& target, const ConnectionTypeTest& types, uint32_t index);

// pattern_expand for a step after others of the same pattern: `used` lists
// the connections they bound, none of which the step takes.
MatchResult<std::vector<Expansion>> pattern_expand_avoiding(const MatchContext& ctx, uint32_t source,
                                                            const EdgePattern& edge, const NodePattern& target,
                                                            std::optional<size_t> limit,
                                                            const ConnectionTypeTest& types,
                                                            std::span<const uint32_t> used);

}  // namespace ombrix
