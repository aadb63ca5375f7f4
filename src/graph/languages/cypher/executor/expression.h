// Free helpers of the expression and predicate evaluators
// (CypherExecutor::evaluate_expression, CypherExecutor::evaluate_predicate):
// the list comprehensions over a bound path, the literal-set scan of IN and
// the epoch seconds of a date. All read the graph only.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "datatypes/date.h"
#include "graph/core/pattern_matching/match_records.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// [x IN nodes(p) WHERE filter | map] straight from the path binding: x is
// bound as a node binding of each node of the path in order. Without a map
// expression the items are the nodes' values (Null for a node that is gone).
ExecResult<Value> eval_list_comprehension_over_path_nodes(const CypherExecutor& ex, const std::string& variable,
                                                          const PathBinding& path, const Predicate* filter,
                                                          const Expression* map_expr, const BindingRow& row);

// [r IN relationships(p) WHERE filter | map]: each hop's element is the
// connection the hop took, as a Relationship value; a hop whose connection
// cannot be read gives its connection type name as a String.
ExecResult<Value> eval_list_comprehension_over_path_rels(const CypherExecutor& ex, const std::string& variable,
                                                         const PathBinding& path, const Predicate* filter,
                                                         const Expression* map_expr, const BindingRow& row);

// Whether some member of the set equals `v` by values_equal (members equal
// only under the loose rules, such as 1.0 for 1, are found too).
bool literal_set_any_equal(const absl::flat_hash_set<Value>& values, const Value& v);

// ---- sub-query patterns (EXISTS and COUNT) ----

// The matcher context of a sub-query pattern evaluated for `row`: the row's
// node bindings are the bound variables and nodes come back as refs.
MatchContext subquery_match_context(const CypherExecutor& ex, const BindingRow& row);
// The pattern as written, or with its references to row variables replaced
// by constants read from the row; `storage` holds a resolved copy.
const Pattern& subquery_pattern(const CypherExecutor& ex, const Pattern& pattern, const BindingRow& row,
                                Pattern& storage);
// False when a name the row binds as a node is bound by the match to
// anything but that same node (another node, a connection or a path).
bool match_consistent_with_row(const PatternMatch& match, const BindingRow& row);

// Seconds from 1970-01-01 to the date's midnight (negative before it).
int64_t date_epoch_seconds(Date date);

}  // namespace ombrix::cypher
