// The rewrite passes of the optimiser table (mod.cpp holds the table and
// the driver). Every pass changes the query in place, never fails and
// leaves a shape it does not recognise as it was; each must keep the rows
// of the query exactly as they were without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {

using NameSet = absl::flat_hash_set<std::string>;

// ---- pushdown of conditions into patterns (rel_predicate_pushdown.cpp) ----

// Moves simple conjuncts of a WHERE into the node patterns of the MATCH
// before it, as property matchers (parameter values substituted).
void push_where_into_match(Query& query, const PassContext& ctx);
// Turns OR chains of equalities on one property into one IN test.
void fold_or_to_in(Query& query, const PassContext& ctx);
Predicate fold_or_to_in_predicate(const Predicate& p);
// Moves conjuncts about one single-hop relationship into its edge filter.
void extract_pushable_rel_predicates(Query& query, const PassContext& ctx);

// ---- clause simplification, hints and flags (simplification.cpp) ----

void fold_pass_through_with(Query& query, const PassContext& ctx);
void desugar_multi_match_return_aggregate(Query& query, const PassContext& ctx);
void push_limit_into_match(Query& query, const PassContext& ctx);
void push_limit_into_aggregate(Query& query, const PassContext& ctx);
void push_distinct_into_match(Query& query, const PassContext& ctx);
// The cheaper operand of every AND and OR of a WHERE first.
void reorder_predicates_by_cost(Query& query, const PassContext& ctx);
Predicate reorder_predicate_by_cost(Predicate p);
uint64_t predicate_cost(const Predicate& p);
uint64_t expression_cost(const Expression& e);
void mark_fast_var_length_paths(Query& query, const PassContext& ctx);
void mark_skip_target_type_check(Query& query, const PassContext& ctx);

// ---- estimates and join order (join_order.cpp) ----

inline constexpr uint64_t kUnboundedEstimate = UINT64_MAX;
uint64_t type_count_estimate(const NodePattern& node, const DirGraph& graph, const NameSet& bound);
void reorder_match_clauses(Query& query, const PassContext& ctx);
void optimize_pattern_start_node(Query& query, const PassContext& ctx);
void reorder_match_patterns(Query& query, const PassContext& ctx);
// The pattern walked from its other end: elements reversed, directions and
// edge-filter anchors flipped.
void reverse_pattern(Pattern& p);

// ---- the start of a leading MATCH run (match_chain.cpp) ----

// Joins a leading MATCH and the MATCH clauses after it that continue it
// from one of its end nodes into one path, so that the start-node choice
// sees the whole path (see match_chain.cpp for when it applies).
void chain_leading_matches(Query& query, const PassContext& ctx);
// Per node variable of the leading MATCH, the number of WHERE conjuncts
// after it that test a function of that one node's properties (and so
// narrow it like an inline equality would); empty when there is no such
// WHERE or it may fail on some row.
struct WhereNarrowing {
  absl::flat_hash_map<std::string, uint32_t> equalities;  // f(n...) = constant, IN
  absl::flat_hash_map<std::string, uint32_t> others;      // bounds, STARTS WITH, ...
};
WhereNarrowing function_narrowing(const Query& query, const PassContext& ctx);

// ---- the spatial join (spatial_fusion.cpp) ----

void fuse_spatial_join(Query& query, const PassContext& ctx);

// ---- fusions of whole counting and one-node aggregate shapes (count_fusions.cpp) ----

void fuse_anchored_edge_count(Query& query, const PassContext& ctx);
void fuse_count_short_circuits(Query& query, const PassContext& ctx);
void fuse_node_scan_aggregate(Query& query, const PassContext& ctx);
// Shared recognisers of the fusion passes. A count call: count(x) with one
// argument, not DISTINCT; a count of v: its argument is * or the bare
// variable v (never with v absent).
bool is_count_call(const Expression& e);
bool is_count_of(const Expression& e, const std::optional<std::string>& variable);
// The item's alias, else the column name it gets as a RETURN item.
std::string item_column_name(const ProjectionItem& item);
// A node without type and inline properties.
bool is_bare_node(const NodePattern& n);
// Clause 0 is a MATCH of one pattern of one node, without path names.
bool starts_with_node_scan(const Query& query);
// One hop of at most one type, directed, without properties or filter.
bool is_plain_relationship(const EdgePattern& e);

// ---- fusions of counting MATCH / OPTIONAL MATCH aggregates (aggregate_fusions.cpp) ----

void fuse_optional_match_aggregate(Query& query, const PassContext& ctx);
void fuse_match_return_aggregate(Query& query, const PassContext& ctx);
void fuse_match_with_aggregate(Query& query, const PassContext& ctx);
void fuse_match_with_aggregate_top_k(Query& query, const PassContext& ctx);

// ---- top-k fusions of RETURN, ORDER BY and LIMIT (topk_fusions.cpp) ----

// Counts of a one-node scan grouped by the node (1 in every group) as the
// literal 1, before an ORDER BY and LIMIT, for the node-scan top-k.
void count_once_per_node(Query& query, const PassContext& ctx);
void fuse_node_scan_top_k(Query& query, const PassContext& ctx);
void fuse_vector_score_order_limit(Query& query, const PassContext& ctx);
void fuse_order_by_top_k(Query& query, const PassContext& ctx);
// An expression as text for comparing items and ORDER BY keys: a variable's
// name, var.prop, name(args) of calls; any other form a structural text
// that no name or call has.
std::string expression_text(const Expression& e);
// k of `LIMIT k` for an integer literal k >= 1, else nothing.
std::optional<size_t> positive_limit(const Clause& c);

// ---- shared walks over the clause tree (simplification.cpp) ----

// The MatchClause of a Match or OptionalMatch clause, else nullptr.
MatchClause* match_body(Clause& c);
const MatchClause* match_body(const Clause& c);
// Written node variables of every pattern of the clause.
void add_node_variables(const MatchClause& m, NameSet& out);
// Every variable an expression or condition reads (lists, comprehensions
// and sub-queries included; a comprehension's own variable too, which only
// ever keeps more names than needed).
void add_expression_variables(const Expression& e, NameSet& out);
void add_predicate_variables(const Predicate& p, NameSet& out);

}  // namespace ombrix::cypher
