/*
 * Builds the table that EXPLAIN shows, one row per step with a name and a row estimate. A planning
 * executor decides the steps, and step_estimate then derives a number from the clauses each step
 * covers. Queries that write, and those whose steps cannot be planned, get the per-clause plan
 * instead.
 */
#include "graph/languages/cypher/executor/plan.h"

#include <algorithm>
#include <utility>

#include "graph/languages/cypher/executor/helpers.h"

namespace ombrix::cypher {
namespace {

// The items of a RETURN or WITH, else nullptr.
const std::vector<ProjectionItem>* projection_items(const Clause& c) {
  if (const auto* r = c.as<clause::Return>()) return &r->body.items;
  if (const auto* w = c.as<clause::With>()) return &w->body.items;
  return nullptr;
}

}  // namespace

std::optional<int64_t> step_estimate(std::span<const Clause> clauses, size_t first, size_t count,
                                     const DirGraph& graph) {
  if (first >= clauses.size()) return std::nullopt;
  // Cuts the step at the end of the query: with 6 clauses, first 3 and count 5 leave a count of 3.
  count = std::min(count, clauses.size() - first);
  const Clause& lead = clauses[first];
  if (count <= 1) return estimated_rows(lead, graph);
  const bool match = lead.tag() == ClauseTag::Match || lead.tag() == ClauseTag::OptionalMatch;
  if (match && count == 2 && clauses[first + 1].as<clause::Where>()) return estimated_rows(lead, graph);
  const Clause& last = clauses[first + count - 1];
  if (const auto* lim = last.as<clause::Limit>()) {
    // Only a literal integer of 0 or more is used. A LIMIT given as a parameter or another
    // expression falls through to the projections below.
    const auto* lit = lim->count.as<expr::Literal>();
    if (lit && lit->value.is(ValueTag::Int64) && lit->value.as_int64() >= 0) return lit->value.as_int64();
  }
  // The last RETURN or WITH of the step makes its rows.
  for (size_t k = first + count; k-- > first;) {
    const auto* items = projection_items(clauses[k]);
    if (!items) continue;
    // RETURN count(*) has an aggregate and no grouping item, so it gives 1. RETURN a.city,
    // count(*) has both, and the number of groups is not known here.
    const bool grouped = std::any_of(items->begin(), items->end(),
                                     [](const ProjectionItem& it) { return !contains_aggregate(it.expression); });
    const bool aggregates = std::any_of(items->begin(), items->end(),
                                        [](const ProjectionItem& it) { return contains_aggregate(it.expression); });
    if (aggregates && !grouped) return 1;
    return std::nullopt;
  }
  return estimated_rows(lead, graph);
}

ExplainResult explain_plan(const Query& query, const DirGraph& graph, const PatternParams& params, bool streaming,
                           bool writes) {
  if (writes) return explain_query(query.clauses, graph);
  CypherExecutor ex(graph, params, std::nullopt);
  ex.streaming = streaming;
  ex.planning = true;
  auto steps = ex.plan_steps(query);
  // An error while planning is not reported; the per-clause plan takes its place.
  if (!steps) return explain_query(query.clauses, graph);
  ExplainResult out;
  out.columns = {"step", "operation", "estimated_rows"};
  out.rows.reserve(steps->size());
  for (size_t i = 0; i < steps->size(); ++i) {
    const ClauseProfile& s = (*steps)[i];
    const auto est = step_estimate(query.clauses, s.first_clause, s.clause_count, graph);
    out.rows.push_back({Value::int64(static_cast<int64_t>(i) + 1), Value::string(s.clause),
                        est ? Value::int64(*est) : Value::null()});
  }
  return out;
}

}  // namespace ombrix::cypher
