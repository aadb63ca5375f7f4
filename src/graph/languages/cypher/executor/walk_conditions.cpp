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
    compare_.emplace_back(t.comparison, &values_of(t.left_node, t.comparison.left.property),
                          &values_of(t.right_node, t.comparison.right.property));
  }
}

const NodeValues& NodePairConditions::values_of(const NodePattern* node, const std::string& property) {
  for (const Kept& k : kept_)
    if (k.node == node && k.property == property) return *k.values;
  kept_.push_back(Kept{node, property, std::make_unique<NodeValues>(ex_.graph(), property)});
  return *kept_.back().values;
}

ExecResult<void> NodePairConditions::read_ahead() {
  // The values of the nodes the walk can bind, read once; the walk's
  // threads then only look them up.
  for (Kept& k : kept_)
    if (auto done = k.values->fill_type_of(ex_, *k.node); !done) return done;
  return {};
}

Expected<bool, std::string> NodePairConditions::holds(size_t pos, const PatternMatch& partial) const {
  for (size_t i = 0; i < tests_.size(); ++i) {
    const NodePairTest& t = tests_[i];
    if (t.ready_at != pos) continue;
    const std::optional<uint32_t> x = bound_index(partial, t.comparison.left.variable);
    const std::optional<uint32_t> y = bound_index(partial, t.comparison.right.variable);
    if (!x || !y) return false;
    auto b = compare_[i].holds(*x, *y, &ex_);
    if (!b) return unexpected(std::move(b).error());
    if (!*b) return false;
  }
  return true;
}

std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where,
                                               const PatternParams* params) {
  // The element of each node variable's first appearance; a name that also
  // names a connection is left to the row.
  std::vector<std::pair<std::string, size_t>> first_at;
  auto node_at = [&](size_t i) { return &std::get<NodePattern>(pattern.elements[i]); };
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
    std::optional<PairComparison> c = pair_comparison(*p, params);
    std::optional<size_t> x, y;
    if (c) {
      x = position(c->left.variable);
      y = position(c->right.variable);
    }
    if (x && y) {
      const size_t ready = std::max(*x, *y);
      out.tests.push_back(NodePairTest{std::move(*c), ready, node_at(*x), node_at(*y), *x, *y});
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
