// Pushdown of WHERE conditions into the patterns of the MATCH before it:
// property matchers on node patterns (tested while candidates are chosen
// and steps are taken) and edge filters on named single-hop relationships
// (tested while a connection is walked). A condition moves only where the
// matcher decides it exactly as the WHERE would; everything else stays.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/planner/passes.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {

namespace {

using PM = PropertyMatcher;

// ---- splitting a condition into conjuncts and rebuilding what is left ----


// The conjuncts not in `placed`, in the AND shape they were written in.
std::optional<Predicate> remaining_conjuncts(const Predicate& p, const absl::flat_hash_set<const Predicate*>& placed) {
  // Rebuilds the tree bottom-up: an AND that loses one side collapses to the other, and one that
  // loses both disappears. With b placed, a AND (b AND c) becomes a AND c. Empty means that every
  // conjunct was placed.
  if (const auto* a = p.as<pred::And>()) {
    auto l = remaining_conjuncts(*a->left, placed);
    auto r = remaining_conjuncts(*a->right, placed);
    if (l && r) return Predicate(pred::And{PredBox(std::move(*l)), PredBox(std::move(*r))});
    if (l) return l;
    return r;
  }
  // Conjuncts are told apart by address, not by content, so `placed` must point into this very
  // tree and not into a copy of it.
  if (placed.contains(&p)) return std::nullopt;
  return p;
}

// ---- node placements ----

enum class PlacementKind : uint8_t { Equals, In, Bound, EqualsVar, EqualsNodeProp, StartsWith };

// One conjunct turned into a matcher for property `prop` of node `var`. `conjunct` borrows from
// the WHERE's tree and is the key by which the placed condition is later taken out, so the tree
// must stay unchanged until then.
struct Placement {
  std::string var;
  std::string prop;
  PM matcher;
  PlacementKind kind;
  const Predicate* conjunct;
};

// A literal's value, or a present parameter's when `params` is given. A
// Null never becomes a matcher: a comparison with Null is unknown in the
// WHERE, while a stored value would compare with it.
std::optional<Value> constant_value(const Expression& e, const QueryParams* params) {
  if (const auto* l = e.as<expr::Literal>()) {
    if (l->value.is_null()) return std::nullopt;
    return l->value;
  }
  if (const auto* p = e.as<expr::Parameter>(); p && params) {
    auto it = params->find(p->name);
    // A parameter that was not supplied is handled like a Null one: no constant, so the condition
    // stays in the WHERE.
    if (it == params->end() || it->second.is_null()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

struct NameSets {
  NameSet here;      // this MATCH's node variables
  NameSet earlier;   // node variables of earlier MATCH clauses, minus `here`
  NameSet projected; // names of earlier WITH items and UNWIND aliases
};

NameSets name_sets(const Query& q, size_t match_pos) {
  NameSets s;
  add_node_variables(*match_body(q.clauses[match_pos]), s.here);
  for (size_t i = 0; i < match_pos; ++i) {
    const Clause& c = q.clauses[i];
    if (const MatchClause* m = match_body(c)) {
      add_node_variables(*m, s.earlier);
    } else if (const auto* w = c.as<clause::With>()) {
      for (const ProjectionItem& it : w->body.items) {
        if (it.alias) s.projected.insert(*it.alias);
        else if (const auto* v = it.expression.as<expr::Variable>()) s.projected.insert(v->name);
      }
    } else if (const auto* u = c.as<clause::Unwind>()) {
      s.projected.insert(u->alias);
    }
  }
  // A name that this MATCH mentions too counts as its own, so a comparison between two of its
  // nodes is not taken for one with an earlier clause's node.
  for (const std::string& n : s.here) s.earlier.erase(n);
  return s;
}

const expr::PropertyAccess* property_on(const Expression& e, const NameSet& vars) {
  const auto* p = e.as<expr::PropertyAccess>();
  return p && vars.contains(p->variable) ? p : nullptr;
}

// id(n) with n among `vars`: the variable's name.
const std::string* id_call_on(const Expression& e, const NameSet& vars) {
  const auto* f = e.as<expr::FunctionCall>();
  if (!f || f->name != "id" || f->distinct || f->args.size() != 1) return nullptr;
  const auto* v = f->args[0].as<expr::Variable>();
  return v && vars.contains(v->name) ? &v->name : nullptr;
}

// Every operator not listed falls into the >= case, so callers must have let only the four order
// comparisons through, as placement_of does with is_bound_op.
PM bound_matcher(ComparisonOp op, Value v) {
  switch (op) {
    case ComparisonOp::LessThan: return PM{PM::LessThan{std::move(v)}};
    case ComparisonOp::LessThanEq: return PM{PM::LessOrEqual{std::move(v)}};
    case ComparisonOp::GreaterThan: return PM{PM::GreaterThan{std::move(v)}};
    default: return PM{PM::GreaterOrEqual{std::move(v)}};
  }
}


bool is_bound_op(ComparisonOp op) {
  return op == ComparisonOp::LessThan || op == ComparisonOp::LessThanEq || op == ComparisonOp::GreaterThan ||
         op == ComparisonOp::GreaterThanEq;
}

// Tries one reading of an equality, with `l` as the property side; placement_of calls it again
// with the sides swapped. A constant is tried first, then a property of an earlier MATCH's node,
// then a projected name. For n.age = 30 the result is Equals(30) on age of n.
std::optional<Placement> equality_placement(const Expression& l, const Expression& r, const NameSets& s,
                                            const QueryParams& params, const Predicate* c) {
  if (const auto* pa = property_on(l, s.here)) {
    if (auto v = constant_value(r, &params))
      return Placement{pa->variable, pa->property, PM{PM::Equals{std::move(*v)}}, PlacementKind::Equals, c};
    if (const auto* m = r.as<expr::PropertyAccess>(); m && s.earlier.contains(m->variable) && m->variable != pa->variable)
      return Placement{pa->variable, pa->property, PM{PM::EqualsNodeProp{m->variable, m->property}},
                       PlacementKind::EqualsNodeProp, c};
    if (const auto* x = r.as<expr::Variable>(); x && s.projected.contains(x->name))
      return Placement{pa->variable, pa->property, PM{PM::EqualsVar{x->name}}, PlacementKind::EqualsVar, c};
  }
  // id(n) = 7 becomes an Equals matcher under the key id. Only a literal is taken here: a
  // parameter is left in the WHERE, which is why constant_value gets no parameters.
  if (const std::string* n = id_call_on(l, s.here))
    if (r.as<expr::Literal>())
      if (auto v = constant_value(r, nullptr))
        return Placement{*n, "id", PM{PM::Equals{std::move(*v)}}, PlacementKind::Equals, c};
  return std::nullopt;
}

std::optional<Placement> placement_of(const Predicate& p, const NameSets& s, const QueryParams& params) {
  if (const auto* cmp = p.as<pred::Comparison>()) {
    const Expression& l = *cmp->left;
    const Expression& r = *cmp->right;
    if (cmp->op == ComparisonOp::Equals) {
      if (auto pl = equality_placement(l, r, s, params, &p)) return pl;
      return equality_placement(r, l, s, params, &p);
    }
    if (!is_bound_op(cmp->op)) return std::nullopt;
    if (const auto* pa = property_on(l, s.here))
      if (auto v = constant_value(r, &params))
        return Placement{pa->variable, pa->property, bound_matcher(cmp->op, std::move(*v)), PlacementKind::Bound, &p};
    // With the property on the right the operator has to turn round: 5 < n.age is stored as n.age
    // > 5.
    if (const auto* pa = property_on(r, s.here))
      if (auto v = constant_value(l, &params))
        return Placement{pa->variable, pa->property, bound_matcher(mirrored(cmp->op), std::move(*v)),
                         PlacementKind::Bound, &p};
    return std::nullopt;
  }
  if (const auto* in = p.as<pred::In>()) {
    const auto* pa = property_on(*in->expr, s.here);
    if (!pa) return std::nullopt;
    std::vector<Value> values;
    for (const Expression& item : in->list) {
      const auto* lit = item.as<expr::Literal>();
      // One item that is not a literal keeps the entire list in the WHERE, since a matcher with a
      // part of the values would drop rows that the missing ones allow.
      if (!lit) return std::nullopt;
      values.push_back(lit->value);
    }
    return Placement{pa->variable, pa->property, PM{PM::In{std::move(values)}}, PlacementKind::In, &p};
  }
  if (const auto* sw = p.as<pred::StartsWith>()) {
    const auto* pa = property_on(*sw->expr, s.here);
    const auto* lit = sw->pattern->as<expr::Literal>();
    if (!pa || !lit || !lit->value.is(ValueTag::String) || lit->value.as_string().empty()) return std::nullopt;
    return Placement{pa->variable, pa->property, PM{PM::StartsWith{lit->value.as_string()}},
                     PlacementKind::StartsWith, &p};
  }
  return std::nullopt;
}

bool is_lower(const PM& m) { return m.get_if<PM::GreaterThan>() || m.get_if<PM::GreaterOrEqual>(); }
bool is_upper(const PM& m) { return m.get_if<PM::LessThan>() || m.get_if<PM::LessOrEqual>(); }

// Joins two one-sided bounds into one matcher. The caller must have checked `lower` with is_lower
// and `upper` with is_upper, because the else branches dereference the other form without a test.
// From age > 18 and age <= 65 comes a range that leaves 18 out and takes 65 in.
PM range_of(const PM& lower, const PM& upper) {
  PM::Range r;
  if (const auto* g = lower.get_if<PM::GreaterThan>()) {
    r.lower = g->value;
    r.lower_inclusive = false;
  } else {
    r.lower = lower.get_if<PM::GreaterOrEqual>()->value;
    r.lower_inclusive = true;
  }
  if (const auto* l = upper.get_if<PM::LessThan>()) {
    r.upper = l->value;
    r.upper_inclusive = false;
  } else {
    r.upper = upper.get_if<PM::LessOrEqual>()->value;
    r.upper_inclusive = true;
  }
  return PM{std::move(r)};
}

// A variable may occur several times in a MATCH and then stands for the same node, so a matcher on
// its first occurrence is enough. The pointer leads into the MATCH and lets place() change it.
NodePattern* first_node_named(MatchClause& m, const std::string& var) {
  for (Pattern& p : m.patterns)
    for (PatternElement& el : p.elements)
      if (auto* n = std::get_if<NodePattern>(&el); n && n->variable == var) return n;
  return nullptr;
}

// Stores the placement; false when the property is constrained already.
bool place(MatchClause& m, const Placement& pl) {
  NodePattern* node = first_node_named(m, pl.var);
  if (!node) return false;
  if (!node->properties) node->properties.emplace();
  auto it = node->properties->find(pl.prop);
  if (it == node->properties->end()) {
    node->properties->emplace(pl.prop, pl.matcher);
    return true;
  }
  // A property holds one matcher, so a second condition fits only as the opposite bound of the one
  // stored. A finished range is neither lower nor upper, hence a third bound is refused, as is a
  // second lower one: of n.age > 3 AND n.age > 5 the latter stays in the WHERE.
  if (is_lower(pl.matcher) && is_upper(it->second)) {
    it->second = range_of(pl.matcher, it->second);
    return true;
  }
  if (is_upper(pl.matcher) && is_lower(it->second)) {
    it->second = range_of(it->second, pl.matcher);
    return true;
  }
  return false;
}

// ---- OR chains of equalities ----

void flatten_or(const Predicate& p, std::vector<const Predicate*>& out) {
  // Collects the disjuncts from left to right however the OR is nested: (a OR b) OR c and a OR (b
  // OR c) both give a, b, c.
  if (const auto* o = p.as<pred::Or>()) {
    flatten_or(*o->left, out);
    flatten_or(*o->right, out);
  } else {
    out.push_back(&p);
  }
}

bool is_constant_operand(const Expression& e) { return e.as<expr::Literal>() || e.as<expr::Parameter>(); }

// property = literal/parameter in either order: the property side and the
// value side.
std::optional<std::pair<const expr::PropertyAccess*, const Expression*>> equality_term(const Predicate& p) {
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op != ComparisonOp::Equals) return std::nullopt;
  if (const auto* pa = c->left->as<expr::PropertyAccess>(); pa && is_constant_operand(*c->right))
    return std::make_pair(pa, &*c->right);
  if (const auto* pa = c->right->as<expr::PropertyAccess>(); pa && is_constant_operand(*c->left))
    return std::make_pair(pa, &*c->left);
  return std::nullopt;
}

// ---- relationship filters ----

// true = true, the remainder of a split that kept nothing.
Predicate neutral_condition() {
  return Predicate(pred::Comparison{ExprBox(Expression::literal(Value::boolean(true))), ComparisonOp::Equals,
                                    ExprBox(Expression::literal(Value::boolean(true)))});
}

// Recognises the neutral condition by its form, so a true = true written in the query counts too.
bool is_neutral(const Predicate& p) {
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op != ComparisonOp::Equals) return false;
  auto is_true = [](const Expression& e) {
    const auto* l = e.as<expr::Literal>();
    return l && l->value.is(ValueTag::Boolean) && l->value.as_boolean();
  };
  return is_true(*c->left) && is_true(*c->right);
}

// Joins two filters and simplifies on the way. The comparisons with kind.index() rely on True
// being the first alternative of the variant and False the second. Neutral operands vanish and
// deciding ones win: True AND x is x, False AND x is False, True OR x is True.
EdgePredicate edge_combine(EdgePredicate a, EdgePredicate b, bool is_and) {
  using EP = EdgePredicate;
  const size_t unit = is_and ? 0 : 1;   // True for AND, False for OR
  const size_t zero = is_and ? 1 : 0;
  if (a.kind.index() == unit) return b;
  if (b.kind.index() == unit) return a;
  if (a.kind.index() == zero) return a;
  if (b.kind.index() == zero) return b;
  std::vector<EP> items;
  auto add = [&](EP x) {
    if (is_and) {
      if (auto* l = std::get_if<EP::And>(&x.kind)) {
        for (EP& y : l->items) items.push_back(std::move(y));
        return;
      }
    } else if (auto* l = std::get_if<EP::Or>(&x.kind)) {
      for (EP& y : l->items) items.push_back(std::move(y));
      return;
    }
    items.push_back(std::move(x));
  };
  add(std::move(a));
  add(std::move(b));
  if (is_and) return EP{EP::And{std::move(items)}};
  return EP{EP::Or{std::move(items)}};
}

// What a condition may refer to when it is turned into a filter for one relationship: its variable
// `rel` and, when one of the adjoining nodes is named, that node as `peer`.
struct RelCandidate {
  std::string rel;
  std::optional<std::string> peer;
};

bool is_type_call(const Expression& e, const std::string& rel) {
  const auto* f = e.as<expr::FunctionCall>();
  if (!f || f->name != "type" || f->distinct || f->args.size() != 1) return false;
  const auto* v = f->args[0].as<expr::Variable>();
  return v && v->name == rel;
}

std::optional<EdgeCmpOp> edge_op(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Equals: return EdgeCmpOp::Eq;
    case ComparisonOp::NotEquals: return EdgeCmpOp::Ne;
    case ComparisonOp::GreaterThan: return EdgeCmpOp::Gt;
    case ComparisonOp::GreaterThanEq: return EdgeCmpOp::Ge;
    case ComparisonOp::LessThan: return EdgeCmpOp::Lt;
    case ComparisonOp::LessThanEq: return EdgeCmpOp::Le;
    default: return std::nullopt;
  }
}

// Translates one comparison read with the relationship on the left. Three forms are known: type(r)
// against a string, r.prop against a literal, and startnode(r) or endnode(r) against the peer. Any
// other gives nothing, and the caller tries the sides the other way round.
std::optional<EdgePredicate> comparison_to_edge_predicate(const Expression& left, ComparisonOp op,
                                                          const Expression& right, const RelCandidate& c) {
  using EP = EdgePredicate;
  const auto* lit = right.as<expr::Literal>();
  if (is_type_call(left, c.rel)) {
    if (!lit || !lit->value.is(ValueTag::String)) return std::nullopt;
    EP in{EP::TypeIn{{intern_key(lit->value.as_string())}}};
    if (op == ComparisonOp::Equals) return in;
    if (op == ComparisonOp::NotEquals) return EP{EP::Not{Box<EP>(std::move(in))}};
    return std::nullopt;
  }
  if (const auto* pa = left.as<expr::PropertyAccess>(); pa && pa->variable == c.rel) {
    // A comparison with Null is unknown for every connection, so the WHERE
    // keeps none; as a filter it would be decided on the stored value.
    if (!lit || lit->value.is_null()) return std::nullopt;
    auto eop = edge_op(op);
    if (!eop) return std::nullopt;
    return EP{EP::Property{pa->property, *eop, lit->value}};
  }
  if (const auto* f = left.as<expr::FunctionCall>()) {
    if ((f->name != "startnode" && f->name != "endnode") || f->distinct || f->args.size() != 1) return std::nullopt;
    const auto* v = f->args[0].as<expr::Variable>();
    const auto* peer = right.as<expr::Variable>();
    if (!v || v->name != c.rel || op != ComparisonOp::Equals || !c.peer || !peer || peer->name != *c.peer)
      return std::nullopt;
    if (f->name == "startnode") return EP{EP::StartNodeIsPeer{}};
    return EP{EP::EndNodeIsPeer{}};
  }
  return std::nullopt;
}

// Translates a condition entirely or not at all. Under OR or NOT a half-translated condition would
// change the answer, so a single part that is not about the relationship makes the result empty;
// split_rel_predicates is what separates the conjuncts that can go alone.
std::optional<EdgePredicate> predicate_to_edge_predicate(const Predicate& p, const RelCandidate& c) {
  using EP = EdgePredicate;
  if (const auto* cmp = p.as<pred::Comparison>()) {
    if (cmp->op == ComparisonOp::RegexMatch) return std::nullopt;
    if (auto e = comparison_to_edge_predicate(*cmp->left, cmp->op, *cmp->right, c)) return e;
    return comparison_to_edge_predicate(*cmp->right, mirrored(cmp->op), *cmp->left, c);
  }
  if (const auto* a = p.as<pred::And>()) {
    auto l = predicate_to_edge_predicate(*a->left, c);
    if (!l) return std::nullopt;
    auto r = predicate_to_edge_predicate(*a->right, c);
    if (!r) return std::nullopt;
    return edge_combine(std::move(*l), std::move(*r), true);
  }
  if (const auto* o = p.as<pred::Or>()) {
    auto l = predicate_to_edge_predicate(*o->left, c);
    if (!l) return std::nullopt;
    auto r = predicate_to_edge_predicate(*o->right, c);
    if (!r) return std::nullopt;
    return edge_combine(std::move(*l), std::move(*r), false);
  }
  if (const auto* n = p.as<pred::Not>()) {
    auto inner = predicate_to_edge_predicate(*n->operand, c);
    if (!inner) return std::nullopt;
    return EP{EP::Not{Box<EP>(std::move(*inner))}};
  }
  if (const auto* in = p.as<pred::In>()) {
    if (!is_type_call(*in->expr, c.rel)) return std::nullopt;
    EP::TypeIn t;
    for (const Expression& item : in->list) {
      const auto* lit = item.as<expr::Literal>();
      if (!lit || !lit->value.is(ValueTag::String)) return std::nullopt;
      t.types.push_back(intern_key(lit->value.as_string()));
    }
    return EP{std::move(t)};
  }
  if (const auto* in = p.as<pred::InLiteralSet>()) {
    if (!is_type_call(*in->expr, c.rel)) return std::nullopt;
    EP::TypeIn t;
    for (const Value& v : in->values) {
      if (!v.is(ValueTag::String)) return std::nullopt;
      t.types.push_back(intern_key(v.as_string()));
    }
    return EP{std::move(t)};
  }
  return std::nullopt;
}

// (the part of `p` about the relationship, the rest; the neutral condition
// when nothing is left).
std::pair<std::optional<EdgePredicate>, Predicate> split_rel_predicates(const Predicate& p, const RelCandidate& c) {
  // Takes an AND apart and lets each conjunct go its own way. For r, type(r) = 'KNOWS' AND r.since
  // > 2000 AND a.age > 30 yields a filter with the first two and a.age > 30 as the rest.
  if (const auto* a = p.as<pred::And>()) {
    auto [le, lr] = split_rel_predicates(*a->left, c);
    auto [re, rr] = split_rel_predicates(*a->right, c);
    std::optional<EdgePredicate> edge;
    if (le && re) edge = edge_combine(std::move(*le), std::move(*re), true);
    else if (le) edge = std::move(le);
    else edge = std::move(re);
    const bool ln = is_neutral(lr), rn = is_neutral(rr);
    if (ln && rn) return {std::move(edge), neutral_condition()};
    if (ln) return {std::move(edge), std::move(rr)};
    if (rn) return {std::move(edge), std::move(lr)};
    return {std::move(edge), Predicate(pred::And{PredBox(std::move(lr)), PredBox(std::move(rr))})};
  }
  if (auto e = predicate_to_edge_predicate(p, c)) return {std::move(e), neutral_condition()};
  return {std::nullopt, p};
}

}  // namespace

// Looks at each WHERE directly behind a MATCH or OPTIONAL MATCH, stores what it can as matchers on
// that clause's nodes and, when other conjuncts remain, cuts the stored ones out of the WHERE.
void push_where_into_match(Query& query, const PassContext& ctx) {
  for (size_t i = 1; i < query.clauses.size(); ++i) {
    MatchClause* m = match_body(query.clauses[i - 1]);
    auto* where = query.clauses[i].as<clause::Where>();
    if (!m || !where) continue;
    const NameSets sets = name_sets(query, i - 1);
    std::vector<const Predicate*> conjuncts;
    split_conjuncts(where->predicate, conjuncts);
    std::vector<Placement> placements;
    for (const Predicate* c : conjuncts)
      if (auto pl = placement_of(*c, sets, ctx.params)) placements.push_back(std::move(*pl));
    // The order of PlacementKind decides who gets a property that several conjuncts constrain.
    // With n.age > 3 AND n.age = 5 the equality is placed first, and the bound is then refused and
    // stays in the WHERE. Conjuncts of one kind keep their written order.
    std::stable_sort(placements.begin(), placements.end(),
                     [](const Placement& a, const Placement& b) { return a.kind < b.kind; });
    absl::flat_hash_set<const Predicate*> placed;
    for (const Placement& pl : placements)
      if (place(*m, pl)) placed.insert(pl.conjunct);
    // A WHERE wholly placed stays as written: checking it again on the
    // finished rows costs little and keeps the clause for EXPLAIN.
    if (placed.empty() || placed.size() == conjuncts.size()) continue;
    // The remainder is built in full before the WHERE is overwritten, because the pointers in
    // `placed` lead into the old tree.
    auto rest = remaining_conjuncts(where->predicate, placed);
    if (rest) where->predicate = std::move(*rest);
  }
}

// Turns equalities on the same property within an OR into one IN: a.x = 1 OR b.y = 2 OR a.x = 3
// becomes a.x IN [1, 3] OR b.y = 2. AND and NOT are passed through to reach ORs beneath them;
// other conditions come back as copies.
Predicate fold_or_to_in_predicate(const Predicate& p) {
  if (const auto* a = p.as<pred::And>())
    return Predicate(pred::And{PredBox(fold_or_to_in_predicate(*a->left)), PredBox(fold_or_to_in_predicate(*a->right))});
  if (const auto* n = p.as<pred::Not>()) return Predicate(pred::Not{PredBox(fold_or_to_in_predicate(*n->operand))});
  if (!p.as<pred::Or>()) return p;

  std::vector<const Predicate*> disjuncts;
  flatten_or(p, disjuncts);
  struct Group {
    std::string var, prop;
    std::vector<Expression> values;
  };
  std::vector<Group> groups;  // in order of first appearance
  std::vector<Predicate> others;
  for (const Predicate* d : disjuncts) {
    auto term = equality_term(*d);
    if (!term) {
      others.push_back(fold_or_to_in_predicate(*d));
      continue;
    }
    const expr::PropertyAccess* pa = term->first;
    const Expression* value = term->second;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.var == pa->variable && x.prop == pa->property; });
    if (g == groups.end()) {
      groups.push_back(Group{pa->variable, pa->property, {}});
      // push_back may have moved the groups, so the iterator is fetched anew.
      g = groups.end() - 1;
    }
    g->values.push_back(*value);
  }
  std::vector<Predicate> parts;
  for (Group& g : groups) {
    ExprBox prop(Expression::property(g.var, g.prop));
    if (g.values.size() == 1) {
      parts.emplace_back(pred::Comparison{std::move(prop), ComparisonOp::Equals, ExprBox(std::move(g.values[0]))});
    } else {
      parts.emplace_back(pred::In{std::move(prop), std::move(g.values)});
    }
  }
  // The remaining disjuncts follow the groups, so the order may differ from the written one; the
  // result of an OR does not depend on it.
  for (Predicate& o : others) parts.push_back(std::move(o));
  Predicate out = std::move(parts.back());
  // Rebuilds the OR from the back and nested to the right: p0, p1, p2 give p0 OR (p1 OR p2). An OR
  // has at least two disjuncts, so `parts` is never empty.
  for (size_t k = parts.size() - 1; k-- > 0;)
    out = Predicate(pred::Or{PredBox(std::move(parts[k])), PredBox(std::move(out))});
  return out;
}

void fold_or_to_in(Query& query, const PassContext&) {
  for (Clause& c : query.clauses)
    if (auto* w = c.as<clause::Where>()) w->predicate = fold_or_to_in_predicate(w->predicate);
}

// Moves conditions about a relationship into edge filters. OPTIONAL MATCH is not touched, and
// neither is a WHERE that does not directly follow its MATCH. Filters are first collected for all
// the patterns and attached afterwards, while `rest` shrinks with every relationship that takes
// its share.
void extract_pushable_rel_predicates(Query& query, const PassContext&) {
  for (size_t i = 0; i + 1 < query.clauses.size(); ++i) {
    auto* match = query.clauses[i].as<clause::Match>();
    auto* where = query.clauses[i + 1].as<clause::Where>();
    if (!match || !where) continue;
    MatchClause& m = match->body;
    Predicate rest = where->predicate;
    // (relationship, filter, anchor). The filter's peer tests look at the
    // node the step reaches (anchor Source) or the node it leaves from
    // (anchor Target), whichever holds the peer variable.
    std::vector<std::tuple<std::string, EdgePredicate, FilterAnchor>> found;
    for (const Pattern& p : m.patterns) {
      // Elements alternate between nodes and relationships, so the relationships sit at the odd
      // positions and each has a node on either side.
      for (size_t e = 1; e + 1 < p.elements.size(); e += 2) {
        const auto* edge = std::get_if<EdgePattern>(&p.elements[e]);
        // A filter needs a name to be addressed by and a single connection to test, so unnamed
        // relationships and hop ranges are passed over.
        if (!edge || !edge->variable || edge->var_length) continue;
        const auto& after = std::get<NodePattern>(p.elements[e + 1]);
        const auto& before = std::get<NodePattern>(p.elements[e - 1]);
        RelCandidate c{*edge->variable, after.variable ? after.variable : before.variable};
        FilterAnchor anchor = after.variable ? FilterAnchor::Source : FilterAnchor::Target;
        auto [filter, remainder] = split_rel_predicates(rest, c);
        rest = std::move(remainder);
        if (filter) found.emplace_back(*edge->variable, std::move(*filter), anchor);
      }
    }
    // A relationship variable may stand in several patterns, and each occurrence gets the filter.
    for (auto& [rel, filter, anchor] : found) {
      for (Pattern& p : m.patterns) {
        for (PatternElement& el : p.elements) {
          auto* edge = std::get_if<EdgePattern>(&el);
          if (!edge || edge->variable != rel) continue;
          if (!edge->edge_filter) {
            edge->edge_filter = RelEdgeFilter{filter, anchor};
          } else {
            edge->edge_filter->predicate = edge_combine(std::move(edge->edge_filter->predicate), filter, true);
          }
        }
      }
    }
    where->predicate = std::move(rest);
  }
  // WHERE clauses emptied above are removed only now, because erasing inside the loop would shift
  // the positions it counts on. The sweep covers the entire query, so a written true = true goes
  // as well.
  std::erase_if(query.clauses, [](const Clause& c) {
    const auto* w = c.as<clause::Where>();
    return w && is_neutral(w->predicate);
  });
}

}  // namespace ombrix::cypher
