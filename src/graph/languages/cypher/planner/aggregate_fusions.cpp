// The fusions of a MATCH or OPTIONAL MATCH followed by a grouping RETURN
// or WITH that only counts: the counts per group are worked out without
// the matched rows, and a following ORDER BY on the count with a literal
// LIMIT becomes a bounded top-k. A pattern that names one node variable
// twice (a self-loop shape) is never fused: its matches are tied together
// in a way a per-node count does not see.
#include <optional>
#include <string>
#include <utility>

#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {
namespace {

const expr::FunctionCall* call_named(const Expression& e, std::string_view name) {
  const auto* f = e.as<expr::FunctionCall>();
  return f && f->name == name ? f : nullptr;
}

// The direct operands of the arithmetic and concatenation operators and of
// negation; nothing for any other form.
template <class F>
bool for_each_operand(const Expression& e, F&& visit) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, expr::Add> || std::is_same_v<T, expr::Subtract> ||
                      std::is_same_v<T, expr::Multiply> || std::is_same_v<T, expr::Divide> ||
                      std::is_same_v<T, expr::Modulo> || std::is_same_v<T, expr::Concat>) {
          return visit(*x.left) && visit(*x.right);
        } else if constexpr (std::is_same_v<T, expr::Negate>) {
          return visit(*x.operand);
        } else {
          return true;
        }
      },
      e.v);
}

// Every call inside `e` that holds an aggregate is itself a count call.
bool only_count_aggregates(const Expression& e) {
  if (const auto* f = e.as<expr::FunctionCall>()) {
    if (f->name == "count") return true;
    if (contains_aggregate(e)) return false;
    return true;
  }
  bool ok = true;
  auto sub = [&](const Expression& x) {
    ok = ok && only_count_aggregates(x);
    return ok;
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, expr::Add> || std::is_same_v<T, expr::Subtract> ||
                      std::is_same_v<T, expr::Multiply> || std::is_same_v<T, expr::Divide> ||
                      std::is_same_v<T, expr::Modulo> || std::is_same_v<T, expr::Concat>) {
          sub(*x.left);
          sub(*x.right);
        } else if constexpr (std::is_same_v<T, expr::Negate>) {
          sub(*x.operand);
        } else if constexpr (std::is_same_v<T, expr::ExprPropertyAccess>) {
          sub(*x.expr);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (x.operand) sub(**x.operand);
          for (const WhenClause& w : x.when_clauses) {
            if (const auto* c = std::get_if<ExprBox>(&w.condition.v)) sub(**c);
            sub(w.result);
          }
          if (x.else_expr) sub(**x.else_expr);
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          sub(*x.list_expr);
          if (x.map_expr) sub(**x.map_expr);
        } else if constexpr (std::is_same_v<T, expr::IndexAccess>) {
          sub(*x.expr);
          sub(*x.index);
        } else if constexpr (std::is_same_v<T, expr::ListSlice>) {
          sub(*x.expr);
          if (x.start) sub(**x.start);
          if (x.end) sub(**x.end);
        } else if constexpr (std::is_same_v<T, expr::MapLiteral>) {
          for (const auto& entry : x.entries) sub(entry.second);
        }
      },
      e.v);
  return ok;
}

// Every count call is count(*) or count(v) of a variable v in `fresh`, not
// DISTINCT; other calls hold no aggregate and obey the same rule.
bool counts_only_new_variables(const Expression& e, const NameSet& fresh) {
  if (const auto* f = e.as<expr::FunctionCall>()) {
    if (f->name == "count") {
      if (f->distinct || f->args.size() != 1) return false;
      if (f->args[0].as<expr::Star>()) return true;
      const auto* v = f->args[0].as<expr::Variable>();
      return v && fresh.contains(v->name);
    }
    if (contains_aggregate(e)) return false;
    for (const Expression& a : f->args)
      if (!counts_only_new_variables(a, fresh)) return false;
    return true;
  }
  return for_each_operand(e, [&](const Expression& x) { return counts_only_new_variables(x, fresh); });
}

// `e` reads a variable of `vars` outside every count call.
bool references_outside_count(const Expression& e, const NameSet& vars) {
  if (const auto* v = e.as<expr::Variable>()) return vars.contains(v->name);
  if (const auto* p = e.as<expr::PropertyAccess>()) return vars.contains(p->variable);
  if (const auto* f = e.as<expr::FunctionCall>()) {
    if (f->name == "count") return false;
    for (const Expression& a : f->args)
      if (references_outside_count(a, vars)) return true;
    return false;
  }
  bool found = false;
  for_each_operand(e, [&](const Expression& x) {
    found = found || references_outside_count(x, vars);
    return true;
  });
  return found;
}

void add_pattern_variables(const MatchClause& m, NameSet& out) {
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& el : p.elements) {
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) out.insert(*n->variable);
      if (const auto* r = std::get_if<EdgePattern>(&el); r && r->variable) out.insert(*r->variable);
    }
  }
}

// A node variable written twice in one pattern.
bool repeats_node_variable(const Pattern& p) {
  NameSet seen;
  for (const PatternElement& el : p.elements) {
    const auto* n = std::get_if<NodePattern>(&el);
    if (n && n->variable && !seen.insert(*n->variable).second) return true;
  }
  return false;
}

bool any_repeats(const MatchClause& m) {
  for (const Pattern& p : m.patterns)
    if (repeats_node_variable(p)) return true;
  return false;
}

// The variable a bare variable or a property access reads.
const std::string* item_variable(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return &v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return &p->variable;
  return nullptr;
}

const NodePattern* node_at(const Pattern& p, size_t i) { return std::get_if<NodePattern>(&p.elements[i]); }
const EdgePattern* edge_at(const Pattern& p, size_t i) { return std::get_if<EdgePattern>(&p.elements[i]); }

bool same(const std::optional<std::string>& var, const std::string& name) { return var && *var == name; }

// The single pattern of a MATCH without path names, else nullptr.
const Pattern* only_pattern(const MatchClause& m) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty()) return nullptr;
  return &m.patterns[0];
}

// node, relationship, node with the relationship a single hop without
// inline properties.
bool is_single_hop(const Pattern& p) {
  if (p.elements.size() != 3 || !node_at(p, 0) || !edge_at(p, 1) || !node_at(p, 2)) return false;
  const EdgePattern& r = *edge_at(p, 1);
  return !r.var_length && !r.properties;
}

// The group variable of grouping items that are bare variables or property
// accesses of one variable; nothing when they are not, or when there is
// no grouping item. `variables_only`: only bare variables qualify.
std::optional<std::string> group_variable(const std::vector<ProjectionItem>& items, bool variables_only) {
  std::optional<std::string> g;
  for (const ProjectionItem& item : items) {
    if (contains_aggregate(item.expression)) continue;
    const std::string* v = variables_only ? (item.expression.as<expr::Variable>()
                                                 ? &item.expression.as<expr::Variable>()->name
                                                 : nullptr)
                                          : item_variable(item.expression);
    if (!v || (g && *g != *v)) return std::nullopt;
    g = *v;
  }
  return g;
}

// The count items of pass 18 (and of the one-MATCH form of pass 19): each
// aggregate item is a count call of *, or of the other end's or the
// relationship's variable (DISTINCT allowed there). Nothing when an item
// does not qualify or there is none; else whether some count is DISTINCT.
std::optional<bool> count_items(const std::vector<ProjectionItem>& items, const std::optional<std::string>& other,
                                const std::optional<std::string>& rel) {
  bool any = false, distinct = false;
  for (const ProjectionItem& item : items) {
    if (!contains_aggregate(item.expression)) continue;
    const auto* f = call_named(item.expression, "count");
    if (!f || f->args.size() != 1) return std::nullopt;
    if (f->args[0].as<expr::Star>()) {
      if (f->distinct) return std::nullopt;
    } else {
      const auto* v = f->args[0].as<expr::Variable>();
      if (!v || !(same(other, v->name) || same(rel, v->name))) return std::nullopt;
      distinct = distinct || f->distinct;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return distinct;
}

// A DISTINCT count is fused only over one hop grouped at a constrained end.
bool distinct_count_allowed(const Pattern& p, const std::vector<ProjectionItem>& items) {
  if (!is_single_hop(p)) return false;
  const std::string* g = nullptr;
  for (const ProjectionItem& item : items) {
    if (contains_aggregate(item.expression)) continue;
    g = item_variable(item.expression);
    break;
  }
  if (!g) return false;
  const NodePattern* end = nullptr;
  if (same(node_at(p, 0)->variable, *g)) end = node_at(p, 0);
  else if (same(node_at(p, 2)->variable, *g)) end = node_at(p, 2);
  if (!end) return false;
  return end->node_type || (end->properties && !end->properties->empty());
}

WithClause with_shaped(ReturnClause r) {
  WithClause w;
  w.limit_hint = r.limit_hint;
  w.items = std::move(r.items);
  w.where_clause = std::move(r.having);
  w.distinct = r.distinct;
  return w;
}

// The name of a WITH item for the top-k test of pass 20.
std::string with_item_name(const ProjectionItem& item) {
  if (item.alias) return *item.alias;
  return expression_text(item.expression);
}

}  // namespace

void fuse_optional_match_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  NameSet scope;
  for (size_t i = 0; i + 1 < cs.size(); ++i) {
    const Clause& c = cs[i];
    // At the very start there are no incoming rows to count against.
    const auto* om = c.as<clause::OptionalMatch>();
    if (om && i > 0 && !any_repeats(om->body)) {
      NameSet fresh;
      {
        NameSet made;
        add_pattern_variables(om->body, made);
        for (const auto& v : made)
          if (!scope.contains(v)) fresh.insert(v);
      }
      const auto* r = cs[i + 1].as<clause::Return>();
      const auto* w = cs[i + 1].as<clause::With>();
      const std::vector<ProjectionItem>* items = r ? &r->body.items : w ? &w->body.items : nullptr;
      bool ok = items && !items->empty() && !(r ? r->body.distinct : w->body.distinct);
      bool any_aggregate = false;
      for (size_t k = 0; ok && k < items->size(); ++k) {
        const Expression& e = (*items)[k].expression;
        if (contains_aggregate(e)) {
          any_aggregate = true;
          if (!call_named(e, "count"))
            ok = only_count_aggregates(e) && !(r && references_outside_count(e, fresh));
        } else {
          // A grouping key over a variable the OPTIONAL MATCH binds has one
          // group per node it reaches, which the counts per incoming row
          // cannot tell apart.
          const auto* v = e.as<expr::Variable>();
          const auto* p = r ? e.as<expr::PropertyAccess>() : nullptr;
          ok = (v && !fresh.contains(v->name)) || (p && !fresh.contains(p->variable));
        }
        ok = ok && counts_only_new_variables(e, fresh);
      }
      if (ok && any_aggregate) {
        clause::FusedOptionalMatchAggregate fused;
        fused.optional_match = std::move(cs[i].as<clause::OptionalMatch>()->body);
        if (r) {
          fused.projection = with_shaped(std::move(cs[i + 1].as<clause::Return>()->body));
          fused.from_return = true;
        } else {
          fused.projection = std::move(cs[i + 1].as<clause::With>()->body);
        }
        cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(i), cs.begin() + static_cast<std::ptrdiff_t>(i + 2));
        cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(i), Clause(std::move(fused)));
        // The projection's own names make the scope from here on.
        for (const ProjectionItem& item : cs[i].as<clause::FusedOptionalMatchAggregate>()->projection.items) {
          if (item.alias) scope.insert(*item.alias);
          else if (const auto* v = item.expression.as<expr::Variable>()) scope.insert(v->name);
        }
        continue;
      }
    }
    if (const MatchClause* m = match_body(c)) add_pattern_variables(*m, scope);
    if (const auto* wc = c.as<clause::With>()) {
      for (const ProjectionItem& item : wc->body.items) {
        if (item.alias) scope.insert(*item.alias);
        else if (const auto* v = item.expression.as<expr::Variable>()) scope.insert(v->name);
      }
    }
    if (const auto* u = c.as<clause::Unwind>()) scope.insert(u->alias);
  }
}

void fuse_match_return_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  // Phase 1: the leading MATCH and RETURN.
  [&] {
    if (cs.size() < 2) return;
    const auto* m = cs[0].as<clause::Match>();
    const auto* r = cs[1].as<clause::Return>();
    if (!m || !r || r->body.distinct || r->body.items.empty()) return;
    const Pattern* p = only_pattern(m->body);
    if (!p || (p->elements.size() != 3 && p->elements.size() != 5) || repeats_node_variable(*p)) return;
    for (size_t i = 0; i < p->elements.size(); ++i)
      if ((i % 2 == 0) != (node_at(*p, i) != nullptr)) return;
    const size_t last = p->elements.size() - 1;
    const EdgePattern& rel = *edge_at(*p, 1);
    if (rel.var_length || rel.properties) return;
    if (last == 4) {
      const EdgePattern& s = *edge_at(*p, 3);
      if (node_at(*p, 2)->properties || node_at(*p, 4)->properties || s.var_length || s.properties) return;
    }
    const NodePattern& a = *node_at(*p, 0);
    const NodePattern& b = *node_at(*p, last);
    if (!a.variable && !b.variable) return;
    auto g = group_variable(r->body.items, false);
    if (!g) return;
    const NodePattern* other = nullptr;
    if (same(a.variable, *g)) other = &b;
    else if (same(b.variable, *g)) other = &a;
    else return;
    auto distinct = count_items(r->body.items, other->variable, rel.variable);
    if (!distinct) return;
    if (*distinct && !distinct_count_allowed(*p, r->body.items)) return;
    clause::FusedMatchReturnAggregate fused;
    fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
    fused.projection = std::move(cs[1].as<clause::Return>()->body);
    fused.projection.lazy_eligible = false;
    fused.distinct_count = *distinct;
    cs.erase(cs.begin(), cs.begin() + 2);
    cs.insert(cs.begin(), Clause(std::move(fused)));
  }();

  // Phase 2: a following ORDER BY on a count and a literal LIMIT.
  for (size_t j = 0; j + 2 < cs.size(); ++j) {
    auto* f = cs[j].as<clause::FusedMatchReturnAggregate>();
    const auto* ob = cs[j + 1].as<clause::OrderBy>();
    if (!f || f->projection.having || !ob || ob->items.empty()) continue;
    auto k = positive_limit(cs[j + 2]);
    if (!k) continue;
    const OrderItem& key = ob->items[0];
    const auto* nv = key.expression.as<expr::Variable>();
    const std::string text = expression_text(key.expression);
    std::optional<size_t> sort_item;
    for (size_t i = 0; i < f->projection.items.size() && !sort_item; ++i) {
      const ProjectionItem& item = f->projection.items[i];
      if (!contains_aggregate(item.expression)) continue;
      if ((nv && item.alias && *item.alias == nv->name) || expression_text(item.expression) == text) sort_item = i;
    }
    if (!sort_item) continue;
    ItemTopK top{*sort_item, !key.ascending, *k};
    if (ob->items.size() == 1) {
      f->top_k = top;
      f->top_k_key = key;
      cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(j + 1), cs.begin() + static_cast<std::ptrdiff_t>(j + 3));
    } else {
      f->top_k_hint = top;
    }
  }
}

void fuse_match_with_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.size() < 2 || !cs[0].as<clause::Match>()) return;
  const Pattern* p = only_pattern(cs[0].as<clause::Match>()->body);
  if (!p || !is_single_hop(*p) || repeats_node_variable(*p)) return;
  const NodePattern& a = *node_at(*p, 0);
  const NodePattern& b = *node_at(*p, 2);
  const EdgePattern& rel = *edge_at(*p, 1);

  // Two MATCH clauses joined on an end of the first, and a WITH.
  if (cs.size() >= 3 && cs[1].as<clause::Match>() && cs[2].as<clause::With>()) {
    const Pattern* q = only_pattern(cs[1].as<clause::Match>()->body);
    const WithClause& w = cs[2].as<clause::With>()->body;
    if (!q || !is_single_hop(*q) || repeats_node_variable(*q) || w.distinct || w.items.empty()) return;
    const NodePattern& c = *node_at(*q, 0);
    const EdgePattern& s = *edge_at(*q, 1);
    if (!s.variable || !c.variable || !(same(a.variable, *c.variable) || same(b.variable, *c.variable))) return;
    const std::string& join = *c.variable;
    bool any_count = false, any_key = false;
    for (const ProjectionItem& item : w.items) {
      if (contains_aggregate(item.expression)) {
        const auto* f = call_named(item.expression, "count");
        if (!f || f->distinct || f->args.size() != 1) return;
        const auto* v = f->args[0].as<expr::Variable>();
        if (!f->args[0].as<expr::Star>() && !(v && v->name == *s.variable)) return;
        any_count = true;
      } else {
        const std::string* v = item_variable(item.expression);
        if (!v || *v == *s.variable || *v != join) return;
        any_key = true;
      }
    }
    if (!any_count || !any_key) return;
    clause::FusedMatchWithAggregate fused;
    fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
    fused.next_match = std::move(cs[1].as<clause::Match>()->body);
    fused.projection = std::move(cs[2].as<clause::With>()->body);
    cs.erase(cs.begin(), cs.begin() + 3);
    cs.insert(cs.begin(), Clause(std::move(fused)));
    return;
  }

  // One MATCH and a WITH grouping on an end node.
  const auto* wc = cs[1].as<clause::With>();
  if (!wc || wc->body.distinct || wc->body.items.empty() || b.properties || (!a.variable && !b.variable)) return;
  auto g = group_variable(wc->body.items, true);
  if (!g) return;
  const NodePattern* other = same(a.variable, *g) ? &b : same(b.variable, *g) ? &a : nullptr;
  if (!other) return;
  auto distinct = count_items(wc->body.items, other->variable, rel.variable);
  if (!distinct || (*distinct && !distinct_count_allowed(*p, wc->body.items))) return;
  clause::FusedMatchWithAggregate fused;
  fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
  fused.projection = std::move(cs[1].as<clause::With>()->body);
  fused.distinct_count = *distinct;
  cs.erase(cs.begin(), cs.begin() + 2);
  cs.insert(cs.begin(), Clause(std::move(fused)));
}

void fuse_match_with_aggregate_top_k(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  for (size_t i = 0; i + 3 < cs.size(); ++i) {
    auto* f = cs[i].as<clause::FusedMatchWithAggregate>();
    if (!f || f->top_k) continue;
    // A WHERE on the WITH drops groups after they are counted: a cut
    // before it would leave too few rows.
    if (f->projection.where_clause) continue;
    const auto* r = cs[i + 1].as<clause::Return>();
    const auto* ob = cs[i + 2].as<clause::OrderBy>();
    auto k = positive_limit(cs[i + 3]);
    if (!r || !ob || !k || r->body.distinct || ob->items.size() != 1) continue;
    NameSet names, keys;
    std::optional<std::string> aggregate;
    bool one = true;
    for (const ProjectionItem& item : f->projection.items) {
      names.insert(with_item_name(item));
      if (contains_aggregate(item.expression)) {
        one = one && !aggregate;
        aggregate = with_item_name(item);
      } else if (const std::string* v = item_variable(item.expression)) {
        keys.insert(*v);
      }
    }
    if (!one || !aggregate) continue;
    bool ok = true;
    for (const ProjectionItem& item : r->body.items) {
      if (const auto* v = item.expression.as<expr::Variable>()) ok = ok && names.contains(v->name);
      else if (const auto* p = item.expression.as<expr::PropertyAccess>()) ok = ok && keys.contains(p->variable);
      else ok = false;
    }
    const auto* key = ob->items[0].expression.as<expr::Variable>();
    if (!ok || !key || key->name != *aggregate) continue;
    f->top_k = TopK{*k, !ob->items[0].ascending};
  }
}

}  // namespace ombrix::cypher
