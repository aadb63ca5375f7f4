#include "graph/languages/cypher/executor/walk_conditions.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {
namespace {

std::optional<uint32_t> bound_index(const PatternMatch& m, const std::string& name) {
  for (const auto& [n, b] : m.bindings) {
    if (n != name) continue;
    if (const auto* r = b.get_if<MatchBinding::NodeRef>()) return r->index;
    if (const auto* x = b.get_if<MatchBinding::Node>()) return x->index;
  }
  return std::nullopt;
}

}  // namespace

NodePairConditions::NodePairConditions(const CypherExecutor& ex, std::vector<NodePairTest> tests)
    : ex_(ex), tests_(std::move(tests)) {
  for (const NodePairTest& t : tests_) {
    if (ready_.size() <= t.ready_at) ready_.resize(t.ready_at + 1, false);
    ready_[t.ready_at] = true;
  }
}

Expected<bool, std::string> NodePairConditions::holds(size_t pos, const PatternMatch& partial) const {
  const DirGraph& g = ex_.graph();
  for (const NodePairTest& t : tests_) {
    if (t.ready_at != pos) continue;
    const std::optional<uint32_t> x = bound_index(partial, t.left_variable);
    const std::optional<uint32_t> y = bound_index(partial, t.right_variable);
    if (!x || !y) return false;
    // As the WHERE over a row: a Null side makes the comparison unknown,
    // which keeps nothing.
    const Value left = node_component(g, *x, t.left_property);
    if (left.is_null()) return false;
    const Value right = node_component(g, *y, t.right_property);
    if (right.is_null()) return false;
    auto b = evaluate_comparison(left, t.op, right, &ex_);
    if (!b) return unexpected(std::move(b).error());
    if (!*b) return false;
  }
  return true;
}

std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where) {
  // The element of each node variable's first appearance; a name that also
  // names a connection is left to the row.
  std::vector<std::pair<std::string, size_t>> first_at;
  std::vector<std::string> edge_names;
  for (size_t i = 0; i < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (!n->variable) continue;
      const bool seen = std::any_of(first_at.begin(), first_at.end(), [&](const auto& e) { return e.first == *n->variable; });
      if (!seen) first_at.emplace_back(*n->variable, i);
    } else if (const auto* e = std::get_if<EdgePattern>(&el); e && e->variable) {
      edge_names.push_back(*e->variable);
    }
  }
  auto position = [&](const std::string& v) -> std::optional<size_t> {
    if (std::find(edge_names.begin(), edge_names.end(), v) != edge_names.end()) return std::nullopt;
    for (const auto& [name, at] : first_at)
      if (name == v) return at;
    return std::nullopt;
  };
  std::vector<const Predicate*> parts;
  split_conjuncts(where, parts);
  WalkSplit out;
  for (const Predicate* p : parts) {
    const auto* c = p->as<pred::Comparison>();
    const auto* l = c ? c->left->as<expr::PropertyAccess>() : nullptr;
    const auto* r = c ? c->right->as<expr::PropertyAccess>() : nullptr;
    std::optional<size_t> x, y;
    if (l && r && c->op != ComparisonOp::RegexMatch && l->variable != r->variable) {
      x = position(l->variable);
      y = position(r->variable);
    }
    if (x && y) {
      out.tests.push_back(NodePairTest{l->variable, l->property, r->variable, r->property, c->op, std::max(*x, *y)});
      continue;
    }
    if (!out.rest) {
      out.rest = *p;
    } else {
      out.rest = Predicate(pred::And{PredBox(std::move(*out.rest)), PredBox(*p)});
    }
  }
  if (out.tests.empty()) return std::nullopt;
  return out;
}

}  // namespace ombrix::cypher
