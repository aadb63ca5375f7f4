#include "graph/languages/cypher/executor/optional_anchor.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {
namespace {

// Below this many rows the walks per row stay: the gathering costs a walk
// and a table of its own.
constexpr size_t kMinRows = 64;
// The walk from the selective end is taken when its start nodes are more
// than this many times fewer than the joined nodes (the start-node choice
// of a MATCH uses the same factor).
constexpr uint64_t kStartFactor = 5;

bool row_binds(const BindingRow& row, const std::string& name) {
  return row.nodes.get(name) || row.edges.get(name) || row.paths.get(name) || row.values.get(name);
}

// The variables the pattern names, node and connection, with how often.
absl::flat_hash_map<std::string, size_t> pattern_names(const Pattern& p) {
  absl::flat_hash_map<std::string, size_t> names;
  for (const PatternElement& el : p.elements)
    std::visit([&](const auto& e) { if (e.variable) ++names[*e.variable]; }, el);
  return names;
}

}  // namespace

std::optional<ExecResult<MatchesByNode>> anchored_optional_matches(const CypherExecutor& ex, const MatchClause& m,
                                                                   const std::vector<BindingRow>& rows) {
  if (rows.size() < kMinRows || m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint ||
      m.distinct_variable)
    return std::nullopt;
  const Pattern& p = m.patterns[0];
  if (p.elements.size() < 3 || pattern_refers_to_row(p)) return std::nullopt;
  const auto* first = std::get_if<NodePattern>(&p.elements.front());
  const auto* last = std::get_if<NodePattern>(&p.elements.back());
  if (!first || !last) return std::nullopt;

  // The joined end: the one end whose variable the first row binds to a
  // node. Every row must bind it to a node and nothing else of the pattern.
  const BindingRow& head = rows.front();
  const bool first_joined = first->variable && head.nodes.get(*first->variable);
  const bool last_joined = last->variable && head.nodes.get(*last->variable);
  if (first_joined == last_joined) return std::nullopt;
  const NodePattern& joined = first_joined ? *first : *last;
  const NodePattern& anchor = first_joined ? *last : *first;
  const std::string& var = *joined.variable;
  auto names = pattern_names(p);
  if (names[var] != 1) return std::nullopt;
  names.erase(var);

  absl::flat_hash_set<uint32_t> distinct;
  for (const BindingRow& row : rows) {
    const uint32_t* n = row.nodes.get(var);
    if (!n) return std::nullopt;
    for (const auto& [name, _] : names)
      if (row_binds(row, name)) return std::nullopt;
    distinct.insert(*n);
  }

  // Costed like a MATCH's start: the selective end's estimated nodes
  // against the joined nodes, each start walked once.
  const uint64_t starts = type_count_estimate(anchor, ex.graph(), NameSet{});
  if (starts > kUnboundedEstimate / kStartFactor || kStartFactor * starts >= distinct.size())
    return std::nullopt;

  Pattern walked = p;
  if (first_joined) reverse_pattern(walked);
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  ctx.anonymous_paths = false;
  auto found = pattern_match(ctx, walked.elements);
  if (!found) return ExecResult<MatchesByNode>(unexpected(std::move(found).error()));

  MatchesByNode out;
  out.variable = var;
  for (PatternMatch& match : *found) {
    std::optional<uint32_t> at;
    for (const auto& [name, b] : match.bindings) {
      if (name != var) continue;
      if (const auto* n = b.get_if<MatchBinding::Node>()) at = n->index;
      else if (const auto* r = b.get_if<MatchBinding::NodeRef>()) at = r->index;
      break;
    }
    // Matches that end at a node no row joins feed nothing.
    if (!at || !distinct.contains(*at)) continue;
    out.matches[*at].push_back(std::move(match));
  }
  return out;
}

}  // namespace ombrix::cypher
