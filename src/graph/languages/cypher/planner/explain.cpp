/*
 * Turns a clause list into a printable plan, one row per clause, without running it. explain_query
 * walks the list once and asks display_name for the operator text and estimated_rows for a figure.
 * Both switch on the clause tag, and a tag without a case of its own falls back to the plain
 * clause name and to no estimate. Each clause is judged alone, so an estimate does not take in the
 * rows that earlier clauses produce.
 */
#include "graph/languages/cypher/planner/explain.h"

#include "graph/dir_graph.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace ombrix::cypher {

namespace {

// Counts beyond the int64_t maximum stop at that maximum; a bare cast could turn them negative.
int64_t clamp_count(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(n, kMax));
}

// The node types of every node element of every pattern, in pattern order;
// untyped nodes add nothing.
std::vector<std::string_view> match_node_types(const MatchClause& m) {
  // The views point into the clause's own strings, so they must not outlive the clause or a change
  // to its patterns.
  std::vector<std::string_view> out;
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->node_type) out.push_back(*n->node_type);
  return out;
}

std::string match_name(const char* base, const MatchClause& m) {
  std::string out = base;
  const auto types = match_node_types(m);
  for (size_t i = 0; i < types.size(); ++i) {
    out += i == 0 ? " :" : ", :";
    out += types[i];
  }
  return out;
}

// The smallest type count among the MATCH's node types (a type the index
// does not know counts 0); the total node count when no node is typed.
int64_t match_estimate(const MatchClause& m, const DirGraph& graph) {
  const auto types = match_node_types(m);
  // Without this return an untyped MATCH would leave best at its starting maximum and report the
  // largest int64_t.
  if (types.empty()) return clamp_count(graph.graph.node_count());
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (std::string_view t : types) {
    auto list = graph.type_indices.get(t);
    // With 500 nodes of one type and 20 of another the result is 20. Property conditions and
    // connections play no part.
    best = std::min<uint64_t>(best, list ? list->size() : 0);
  }
  return clamp_count(best);
}

}  // namespace

std::string display_name(const Clause& clause) {
  switch (clause.tag()) {
    case ClauseTag::Match: return match_name("Match", clause.as<clause::Match>()->body);
    case ClauseTag::OptionalMatch: return match_name("OptionalMatch", clause.as<clause::OptionalMatch>()->body);
    case ClauseTag::FusedCountTypedNode:
      return "FusedCountTypedNode :" + clause.as<clause::FusedCountTypedNode>()->node_type;
    case ClauseTag::FusedCountTypedEdge:
      return "FusedCountTypedEdge :" + clause.as<clause::FusedCountTypedEdge>()->connection_type;
    case ClauseTag::FusedCountAnchoredEdges: {
      const auto* c = clause.as<clause::FusedCountAnchoredEdges>();
      // An outgoing clause with anchor 7 and connection type KNOWS reads "FusedCountAnchoredEdges
      // (anchor#7 → :KNOWS)"; without a connection type the last part is ":*".
      std::string out = "FusedCountAnchoredEdges (anchor#" + std::to_string(c->anchor);
      out += c->incoming ? " \u2190 :" : " \u2192 :";
      out += c->connection_type ? *c->connection_type : std::string("*");
      return out + ")";
    }
    case ClauseTag::FusedNodeScanTopK:
      return "FusedNodeScanTopK (k=" + std::to_string(clause.as<clause::FusedNodeScanTopK>()->k) + ")";
    case ClauseTag::SpatialJoin: {
      const auto* c = clause.as<clause::SpatialJoin>();
      return "SpatialJoin :" + c->container_type + " \u2287 :" + c->contained_type;
    }
    default: return clause.name();
  }
}

std::optional<int64_t> estimated_rows(const Clause& clause, const DirGraph& graph) {
  switch (clause.tag()) {
    case ClauseTag::Match: return match_estimate(clause.as<clause::Match>()->body, graph);
    case ClauseTag::OptionalMatch: return match_estimate(clause.as<clause::OptionalMatch>()->body, graph);
    case ClauseTag::FusedOptionalMatchAggregate:
    case ClauseTag::FusedMatchReturnAggregate:
    case ClauseTag::FusedCountAll:
    case ClauseTag::FusedCountTypedEdge:
    case ClauseTag::FusedCountAnchoredEdges: return 1;
    // The limit itself is the estimate, even when the graph holds fewer nodes: k = 10 gives 10 on
    // a graph of three.
    case ClauseTag::FusedVectorScoreTopK: return clamp_count(clause.as<clause::FusedVectorScoreTopK>()->k);
    case ClauseTag::FusedOrderByTopK: return clamp_count(clause.as<clause::FusedOrderByTopK>()->k);
    case ClauseTag::FusedNodeScanTopK: return clamp_count(clause.as<clause::FusedNodeScanTopK>()->k);
    case ClauseTag::FusedCountByType: return clamp_count(graph.type_indices.type_count());
    case ClauseTag::FusedCountTypedNode: {
      auto list = graph.type_indices.get(clause.as<clause::FusedCountTypedNode>()->node_type);
      // The figure is for result rows, not nodes counted: a type with 300 nodes gives 1, an
      // unknown or empty type 0.
      return list && !list->empty() ? 1 : 0;
    }
    default: return std::nullopt;
  }
}

ExplainResult explain_query(std::span<const Clause> clauses, const DirGraph& graph) {
  ExplainResult out;
  out.columns = {"step", "operation", "estimated_rows"};
  out.rows.reserve(clauses.size());
  for (size_t i = 0; i < clauses.size(); ++i) {
    std::vector<Value> row;
    // The cells must be pushed in the order of the column names above, as only their position ties
    // them together.
    row.reserve(3);
    row.push_back(Value::int64(static_cast<int64_t>(i) + 1));
    row.push_back(Value::string(display_name(clauses[i])));
    const auto est = estimated_rows(clauses[i], graph);
    // This tests whether an estimate exists, not its value, so an estimate of 0 stays the integer
    // 0 and only a missing one becomes Null.
    row.push_back(est ? Value::int64(*est) : Value::null());
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace ombrix::cypher
