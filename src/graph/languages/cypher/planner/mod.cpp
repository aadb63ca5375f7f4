/*
 * Runs a parsed Cypher query through a fixed sequence of rewrites, each changing it in place, so
 * each pass meets the shape the earlier ones left. The same table drives the run, the list of
 * names and the check of a name, so the three cannot disagree. Right-hand queries of a UNION
 * re-enter the driver through the first table entry.
 */
#include "graph/languages/cypher/planner/mod.h"

#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {

namespace {

// The right-hand queries of set operations are optimised whole, with the
// same context, before the outer query's passes run.
void optimize_nested_queries(Query& query, const PassContext& ctx) {
  // The nested run starts with this pass too, so a UNION inside the right-hand query is finished
  // before the query that holds it.
  for (Clause& c : query.clauses)
    if (auto* u = c.as<clause::Union>()) optimize_query(*u->query, ctx.graph, ctx.params, ctx.disabled);
}

// Order matters: the second push_where_into_match sees the IN tests that fold_or_to_in made from
// OR chains. The suffixes .1 and .2 keep the two runs separately switchable.
std::vector<OptimizerPass> build_table() {
  return {
      {"optimize_nested_queries", optimize_nested_queries},
      {"push_where_into_match.1", push_where_into_match},
      {"fold_or_to_in", fold_or_to_in},
      {"push_where_into_match.2", push_where_into_match},
      {"extract_pushable_rel_predicates", extract_pushable_rel_predicates},
      {"fold_pass_through_with", fold_pass_through_with},
      {"desugar_multi_match_return_aggregate", desugar_multi_match_return_aggregate},
      {"fuse_spatial_join", fuse_spatial_join},
      {"reorder_match_clauses", reorder_match_clauses},
      {"optimize_pattern_start_node", optimize_pattern_start_node},
      {"reorder_match_patterns", reorder_match_patterns},
      {"push_limit_into_match", push_limit_into_match},
      {"push_limit_into_aggregate", push_limit_into_aggregate},
      {"push_distinct_into_match", push_distinct_into_match},
      {"fuse_anchored_edge_count", fuse_anchored_edge_count},
      {"fuse_count_short_circuits", fuse_count_short_circuits},
      {"fuse_optional_match_aggregate", fuse_optional_match_aggregate},
      {"fuse_match_return_aggregate", fuse_match_return_aggregate},
      {"fuse_match_with_aggregate", fuse_match_with_aggregate},
      {"fuse_match_with_aggregate_top_k", fuse_match_with_aggregate_top_k},
      {"count_once_per_node", count_once_per_node},
      {"fuse_node_scan_aggregate", fuse_node_scan_aggregate},
      {"fuse_node_scan_top_k", fuse_node_scan_top_k},
      {"fuse_vector_score_order_limit", fuse_vector_score_order_limit},
      {"fuse_order_by_top_k", fuse_order_by_top_k},
      {"reorder_predicates_by_cost", reorder_predicates_by_cost},
      {"mark_fast_var_length_paths", mark_fast_var_length_paths, true},
      {"mark_skip_target_type_check", mark_skip_target_type_check},
  };
}

}  // namespace

const std::vector<OptimizerPass>& optimizer_passes() {
  // Built on the first call and shared from then on; the names are views of string literals, so
  // they stay valid.
  static const std::vector<OptimizerPass> table = build_table();
  return table;
}

std::vector<std::string> optimizer_pass_names() {
  std::vector<std::string> out;
  out.reserve(kOptimizerPassCount);
  for (const auto& p : optimizer_passes()) out.emplace_back(p.name);
  return out;
}

std::optional<std::string> check_pass_name(std::string_view name) {
  // The match is exact: "push_where_into_match" without its suffix is unknown, while a listed pass
  // with a null function is still accepted.
  for (const auto& p : optimizer_passes())
    if (p.name == name) return std::nullopt;
  return "Unknown optimizer pass: " + std::string(name) +
         ". See `ombrix.cypher_pass_names()` for valid names.";
}

const PassNameSet& no_disabled_passes() {
  static const PassNameSet empty;
  return empty;
}

void optimize_query(Query& query, const DirGraph& graph, const QueryParams& params,
                    const PassNameSet& disabled) {
  const PassContext ctx{graph, params, disabled};
  for (const auto& p : optimizer_passes()) {
    if (!p.run) continue;
    // With "mark_fast_var_length_paths" in the set the pass still runs, as its entry sets always;
    // "fold_or_to_in" would be skipped.
    if (!p.always && !disabled.empty() && disabled.contains(absl::string_view(p.name.data(), p.name.size()))) continue;
    p.run(query, ctx);
  }
}

void optimize_query_default(Query& query, const DirGraph& graph, const QueryParams& params) {
  optimize_query(query, graph, params, no_disabled_passes());
}

}  // namespace ombrix::cypher
