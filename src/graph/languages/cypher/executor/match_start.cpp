/*
 * Builds the list of first nodes from which a pattern is worth walking. The cheap checks on
 * pattern and WHERE come before any node is listed; then the candidates are tested one by one
 * through a single reused row. An empty list is an answer, no start passes, while nullopt means no
 * narrowing was done.
 */
#include "graph/languages/cypher/executor/match_start.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/languages/cypher/executor/stream/count_paths.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
#include "graph/languages/cypher/planner/infallible.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {

namespace {

// With 2500 starts the clock is read at nodes 1024 and 2048; below 1024 it is not read here.
constexpr size_t kDeadlineCheckNodes = 1024;


}  // namespace

std::optional<std::vector<uint32_t>> narrowed_starts(const CypherExecutor& ex, const MatchContext& ctx,
                                                     const Pattern& pattern, const Predicate& where) {
  // A one-node pattern has one row per start: the WHERE tests them anyway.
  if (pattern.elements.size() < 3) return std::nullopt;
  const auto* first = std::get_if<NodePattern>(&pattern.elements[0]);
  if (!first || !first->variable) return std::nullopt;
  for (const auto& [name, node] : ctx.bound_nodes)
    if (name == *first->variable) return std::nullopt;
  if (!predicate_never_fails(where, ex.params())) return std::nullopt;
  std::vector<const Predicate*> parts;
  split_conjuncts(where, parts);
  std::vector<FastCondition> tests;
  for (const Predicate* p : parts) {
    absl::flat_hash_set<std::string> read;
    // For example, a.x = b.y reads two names and a constant conjunct none, so both are left to the
    // WHERE.
    if (!predicate_variables(*p, read) || read.size() != 1 || *read.begin() != *first->variable) continue;
    tests.emplace_back(ex.fold_constant_predicate(*p));
  }
  if (tests.empty()) return std::nullopt;
  auto starts = pattern_start_nodes(ctx, pattern.elements, std::nullopt);
  // The matcher reports its own failure when it runs.
  if (!starts) return std::nullopt;
  std::vector<uint32_t> kept;
  BindingRow row;
  size_t seen = 0;
  for (uint32_t n : *starts) {
    // A partial list would silently lose matches, so a timeout discards it.
    if (++seen % kDeadlineCheckNodes == 0 && ex.check_deadline()) return std::nullopt;
    row.nodes.insert(*first->variable, n);
    bool keep = true;
    for (const FastCondition& t : tests) {
      auto truth = t.evaluate(ex, row);
      // Cannot fail; should it all the same, the node stays for the WHERE.
      if (truth && *truth != Truth::True) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(n);
  }
  return kept;
}

}  // namespace ombrix::cypher
