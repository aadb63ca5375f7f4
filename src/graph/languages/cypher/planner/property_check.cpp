/*
 * Refuses a query whose node patterns test a property key that the graph has no record of for that
 * node type. The clause walk goes through the query in order, hands each pattern to the element
 * check and each condition to the predicate check, and the predicate check in turn brings the
 * patterns of EXISTS back to the element check. An empty result means no complaint. The first
 * message found ends the walk and is passed up unchanged, so a query with several unknown keys
 * reports one.
 */
#include "graph/languages/cypher/planner/property_check.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/validation.h"

namespace ombrix::cypher {

namespace {

// These four keys pass for any node type, whether or not the type's metadata lists them.
bool is_builtin_key(std::string_view k) { return k == "id" || k == "name" || k == "type" || k == "title"; }

}  // namespace

std::optional<std::string> validate_element_properties(const Pattern& pattern, const DirGraph& graph) {
  for (const PatternElement& el : pattern.elements) {
    const auto* node = std::get_if<NodePattern>(&el);
    if (!node || !node->node_type || !node->properties || node->properties->empty()) continue;
    // A type without metadata gives nothing to compare the keys with, so its patterns pass
    // unchecked.
    const TypeNameMap* known = graph.get_node_type_metadata(*node->node_type);
    if (!known || known->empty()) continue;
    // Keys in byte order, so the same query always reports the same key.
    std::vector<std::string_view> keys;
    for (const auto& [k, m] : *node->properties) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
      if (is_builtin_key(key) || known->contains(absl::string_view(key.data(), key.size()))) continue;
      std::vector<std::string> names;
      for (const auto& [name, type] : *known) names.push_back(name);
      const std::string hint = closest_name(key, names);
      std::sort(names.begin(), names.end());
      std::string list;
      // The separator goes before each name but the first: age, city, name.
      for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
      return "Unknown property '" + std::string(key) + "' on " + *node->node_type + "." + hint +
             "\n  Valid properties: " + list;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_predicate_patterns(const Predicate& predicate, const DirGraph& graph) {
  // Only AND / OR / XOR / NOT are entered: their depth is bounded by the parser.
  if (const auto* a = predicate.as<pred::And>()) {
    // The left side is finished first, so with an unknown key on both sides the left one is
    // reported.
    if (auto m = validate_predicate_patterns(*a->left, graph)) return m;
    return validate_predicate_patterns(*a->right, graph);
  }
  if (const auto* o = predicate.as<pred::Or>()) {
    if (auto m = validate_predicate_patterns(*o->left, graph)) return m;
    return validate_predicate_patterns(*o->right, graph);
  }
  if (const auto* x = predicate.as<pred::Xor>()) {
    if (auto m = validate_predicate_patterns(*x->left, graph)) return m;
    return validate_predicate_patterns(*x->right, graph);
  }
  if (const auto* n = predicate.as<pred::Not>()) return validate_predicate_patterns(*n->operand, graph);
  if (const auto* e = predicate.as<pred::Exists>()) {
    for (const Pattern& p : e->patterns)
      if (auto m = validate_element_properties(p, graph)) return m;
    // The nested condition may hold further EXISTS patterns, which are checked only once this
    // one's own patterns have passed.
    if (e->where_clause) return validate_predicate_patterns(**e->where_clause, graph);
  }
  return std::nullopt;
}

std::optional<std::string> validate_pattern_properties(const Query& query, const DirGraph& graph) {
  for (const Clause& c : query.clauses) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<clause::Match>()) m = &x->body;
    else if (const auto* y = c.as<clause::OptionalMatch>()) m = &y->body;
    if (m) {
      for (const Pattern& p : m->patterns)
        if (auto msg = validate_element_properties(p, graph)) return msg;
    } else if (const auto* w = c.as<clause::Where>()) {
      if (auto msg = validate_predicate_patterns(w->predicate, graph)) return msg;
    } else if (const auto* wi = c.as<clause::With>()) {
      if (wi->body.where_clause)
        if (auto msg = validate_predicate_patterns(**wi->body.where_clause, graph)) return msg;
    } else if (const auto* u = c.as<clause::Union>()) {
      // The query held by a UNION is checked as a whole by recursion.
      if (auto msg = validate_pattern_properties(*u->query, graph)) return msg;
    }
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
