/*
 * Tells whether a WHERE comparison is already settled by an inline matcher of a pattern. The
 * comparison is brought into the form property, operator, constant, then the pattern's nodes are
 * searched for a matcher on that variable and property. Matcher and comparison must agree in kind
 * and constant, not merely imply one another, so false means only "not shown": the conjunct must
 * still be tested.
 */
#include "graph/languages/cypher/planner/decided.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

#include <cmath>

namespace ombrix::cypher {

namespace {

using PM = PropertyMatcher;

// The pointer borrows from the expression or from `params`; a parameter with no entry there gives
// nullptr.
const Value* constant_of(const Expression& e, const QueryParams& params) {
  if (const auto* l = e.as<expr::Literal>()) return &l->value;
  if (const auto* p = e.as<expr::Parameter>()) {
    auto it = params.find(p->name);
    if (it != params.end()) return &it->second;
  }
  return nullptr;
}

// The same value of the same kind; never Null or NaN, which no comparison
// keeps.
bool same_constant(const Value& a, const Value& b) {
  // The tags must agree first, so an integer 1 and a float 1.0 count as different.
  if (a.is_null() || a.tag() != b.tag()) return false;
  if (a.is(ValueTag::Float64) && std::isnan(a.as_float64())) return false;
  return Value::cmp(a, b) == 0;
}


// Whether a node that passes `m` has prop `op` v true.
bool implies(const PM& m, ComparisonOp op, const Value& v, const QueryParams& params) {
  switch (op) {
    case ComparisonOp::Equals:
      if (const auto* e = m.get_if<PM::Equals>()) return same_constant(e->value, v);
      if (const auto* e = m.get_if<PM::EqualsParam>()) {
        auto it = params.find(e->name);
        return it != params.end() && same_constant(it->second, v);
      }
      return false;
    case ComparisonOp::LessThan:
      if (const auto* b = m.get_if<PM::LessThan>()) return same_constant(b->value, v);
      // An exclusive upper bound of 10 decides `< 10` but not `<= 10`, nor the looser `< 20`.
      if (const auto* r = m.get_if<PM::Range>()) return !r->upper_inclusive && same_constant(r->upper, v);
      return false;
    case ComparisonOp::LessThanEq:
      if (const auto* b = m.get_if<PM::LessOrEqual>()) return same_constant(b->value, v);
      if (const auto* r = m.get_if<PM::Range>()) return r->upper_inclusive && same_constant(r->upper, v);
      return false;
    case ComparisonOp::GreaterThan:
      if (const auto* b = m.get_if<PM::GreaterThan>()) return same_constant(b->value, v);
      if (const auto* r = m.get_if<PM::Range>()) return !r->lower_inclusive && same_constant(r->lower, v);
      return false;
    case ComparisonOp::GreaterThanEq:
      if (const auto* b = m.get_if<PM::GreaterOrEqual>()) return same_constant(b->value, v);
      if (const auto* r = m.get_if<PM::Range>()) return r->lower_inclusive && same_constant(r->lower, v);
      return false;
    default: return false;
  }
}

}  // namespace

bool matcher_decides(const Predicate& conjunct, const Pattern& pattern, const QueryParams& params) {
  const auto* c = conjunct.as<pred::Comparison>();
  if (!c) return false;
  ComparisonOp op = c->op;
  const auto* pa = c->left->as<expr::PropertyAccess>();
  const Value* v = constant_of(*c->right, params);
  // For `5 < n.age` the sides swap and the operator turns with them, giving `n.age > 5`.
  if (!pa || !v) {
    pa = c->right->as<expr::PropertyAccess>();
    v = constant_of(*c->left, params);
    op = mirrored(op);
  }
  if (!pa || !v) return false;
  for (const PatternElement& el : pattern.elements) {
    const auto* n = std::get_if<NodePattern>(&el);
    if (!n || n->variable != pa->variable || !n->properties) continue;
    auto it = n->properties->find(pa->property);
    // A miss goes on to the next element, since a variable may recur in the pattern and a matcher
    // on one occurrence suffices.
    if (it != n->properties->end() && implies(it->second, op, *v, params)) return true;
  }
  return false;
}

}  // namespace ombrix::cypher
